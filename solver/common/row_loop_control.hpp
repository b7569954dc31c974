#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>

namespace tamso::common {

// How a row loop ended: every row solved, or stopped early by the caller's request.
enum class RowLoopEnd { finished, interrupted };

// What the threads of one row loop share besides their rows: the first exception that any of
// them raised, kept here because no exception may leave a parallel region or a helper thread's
// work, and a flag that makes every thread skip its remaining rows. While rows succeed the flag
// costs one relaxed load per row.
class RowLoopControl {
   public:
    // Runs f; an exception it raises is kept if it is the first, and stops the loop.
    template <class F>
    void guard(F&& f) noexcept {
        try {
            f();
        } catch (...) {
            keep(std::current_exception());
        }
    }

    // Makes every thread skip the rows it has not started; also for reasons other than failure.
    void stop() noexcept { stopped_.store(true, std::memory_order_relaxed); }
    bool stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }

    // Once every thread is done with the loop (after the region's closing barrier, or once
    // every row is finished), which makes the kept exception visible here.
    void rethrow_failure() const {
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }

   private:
    void keep(std::exception_ptr failure) noexcept {
        {
            const std::lock_guard lock(failure_mutex_);
            if (!failure_) {
                failure_ = failure;
            }
        }
        stop();
    }

    // A mutex rather than an OpenMP critical section: the threads need not be OpenMP's.
    std::mutex failure_mutex_;
    std::exception_ptr failure_;
    std::atomic<bool> stopped_{false};
};

// Called by every thread of a parallel region: hands rows 0 .. n_rows-1 out one at a time to
// whichever thread is free, and runs solve(row) for each until the control is stopped. Ends
// without a barrier of its own: the region's closing one suffices when nothing follows, and a
// second one costs a small call a wake-up of the whole team.
template <class Solve>
void share_rows(std::int32_t n_rows, RowLoopControl& control, Solve&& solve) {
#pragma omp for schedule(dynamic, 1) nowait
    for (std::int32_t row = 0; row < n_rows; ++row) {
        if (control.stopped()) {
            continue;
        }
        control.guard([&] { solve(row); });
    }
}

}  // namespace tamso::common
