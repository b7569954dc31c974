#pragma once

#include <chrono>
#include <functional>

#include "solver/common/row_loop_control.hpp"

namespace tamso::common {

// Whether the work in hand is to be given up: asked by the row core at every step, by the
// fallback at every iteration and by the products of many rows between their blocks, so that a
// stop takes effect within one step wherever the loop is. On every thread it is the loop's stop
// flag (one relaxed load); on the calling thread it also asks the caller's should_stop (which looks
// at pending signals and may report progress) every kPollInterval, and once that answers true it
// stops the loop.
class RowStop {
   public:
    // Often enough that an interrupt feels immediate, rarely enough that asking costs nothing.
    static constexpr std::chrono::milliseconds kPollInterval{25};

    // should_stop: null on every thread but the calling one.
    RowStop(RowLoopControl& control, const std::function<bool()>* should_stop)
        : control_(control),
          should_stop_(should_stop),
          next_poll_(std::chrono::steady_clock::now() + kPollInterval) {}

    bool operator()() {
        if (control_.stopped()) {
            return true;
        }
        if (should_stop_ == nullptr) {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now < next_poll_) {
            return false;
        }
        next_poll_ = now + kPollInterval;
        if ((*should_stop_)()) {
            interrupted_ = true;
            control_.stop();
            return true;
        }
        return false;
    }

    // Whether the loop has been stopped, without asking should_stop: after work that asked at
    // its steps, whether it ended by a stop, for the price of one relaxed load.
    bool stopped() const { return control_.stopped(); }

    // Whether should_stop answered true: the loop ends interrupted.
    bool interrupted() const { return interrupted_; }

   private:
    RowLoopControl& control_;
    const std::function<bool()>* should_stop_;
    std::chrono::steady_clock::time_point next_poll_;
    bool interrupted_ = false;
};

}  // namespace tamso::common
