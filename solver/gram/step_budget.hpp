#pragma once

#include <cstdint>

#include "solver/gram/active_set.hpp"
#include "solver/gram/row_stop.hpp"
#include "solver/gram/safeguard_counters.hpp"

namespace tamso::gram {

// A row's entering and leaving steps, shared by both active sets: counted against the row's
// cap, and none once the loop stops, so that a row never reports more steps than its cap
// allowed it.
class StepBudget {
   public:
    StepBudget(RowStop& stop, std::int32_t max_iter) : stop_(stop), max_iter_(max_iter) {}

    // Whether one more step may be taken; if so, it is counted.
    bool take() {
        if (stop_()) {
            stopped_ = true;
            return false;
        }
        if (taken_ < max_iter_) {
            ++taken_;
            return true;
        }
        safeguard_counters::record(safeguard_counters::Event::cap_reached);
        return false;
    }

    // How the row ended: converged, or else stopped, unproven or capped, in that order.
    RowOutcome outcome(bool converged, bool unproven) const {
        const RowEnd end = converged  ? RowEnd::converged
                           : stopped_ ? RowEnd::stopped
                           : unproven ? RowEnd::unproven
                                      : RowEnd::capped;
        return RowOutcome{taken_, end};
    }

   private:
    RowStop& stop_;
    const std::int32_t max_iter_;
    std::int32_t taken_ = 0;
    bool stopped_ = false;
};

}  // namespace tamso::gram
