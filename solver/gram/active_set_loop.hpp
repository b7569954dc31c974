#pragma once

#include <cstdint>

#include "solver/gram/active_set_steps.hpp"
#include "solver/gram/active_set_thresholds.hpp"
#include "solver/gram/safeguard_counters.hpp"

namespace tamso::gram {

// Lawson-Hanson from a feasible point whose passive values are its passive set's solution:
// the dual is computed in full, the variant lets variables enter from it and the point
// descends, until none may enter. Then the point is optimal, unless its passive residual shows
// it inaccurate (it is repaired, at most kRepairs times in a row) or a variable that should
// have entered could not (the row is unproven, and its caller solves it another way). True
// when the point is optimal; false when the row ends otherwise (see run.steps_ and
// run.unproven_).
template <class Run>
bool run_active_set(Run& run) {
    using active_set_thresholds::kRepairs;
    using active_set_thresholds::kUpdatesPerRebuild;
    // Points are numbered so that a refusal holds only until the point moves.
    std::int32_t point = 1;
    std::int32_t repairs = 0;
    for (;;) {
        if (run.factor_.updates_since_built() > kUpdatesPerRebuild * run.K_) {
            run.rebuild_in_place(safeguard_counters::Event::refactored_after_updates);
            if (!run.descend()) {
                return false;
            }
        }
        run.compute_dual();
        switch (run.enter_from_dual(point)) {
            case Entering::entered:
                repairs = 0;
                continue;
            case Entering::retry:
                continue;
            case Entering::stopped:
                return false;
            case Entering::none:
                break;
        }
        // No variable may enter: optimal, unless the passive point itself is inaccurate.
        if (repairs < kRepairs && run.passive_residual_too_large()) {
            ++repairs;
            if (!run.repair_passive_point()) {
                return false;
            }
            continue;
        }
        // A variable that should enter but could not, or a dual value that is NaN, leaves
        // the point unproven.
        if (run.refused_with_positive_dual_ == point || run.dual_undefined_) {
            safeguard_counters::record(safeguard_counters::Event::unresolved_refusal);
            run.unproven_ = true;
            return false;
        }
        return true;
    }
}

}  // namespace tamso::gram
