#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tamso::common {

// Rows 0 .. n_rows-1 of one call, handed out in chunks of consecutive rows to whichever thread
// asks next, and counted as they are finished, so that the calling thread can return as soon as
// every row is done whichever threads did them: a thread that comes late finds nothing to
// claim. Claimed rows must be finished, solved or skipped, for the call to end.
class RowClaims {
   public:
    struct Range {
        std::int32_t begin;
        std::int32_t end;
        explicit operator bool() const { return begin < end; }
    };

    RowClaims(std::int32_t n_rows, std::int32_t chunk) : n_rows_(n_rows), chunk_(chunk) {}

    // The next chunk, or an empty range once every row has been claimed.
    Range claim() noexcept {
        const std::int64_t begin = next_.fetch_add(chunk_, std::memory_order_relaxed);
        if (begin >= n_rows_) {
            return {n_rows_, n_rows_};
        }
        const std::int64_t end = std::min<std::int64_t>(begin + chunk_, n_rows_);
        return {static_cast<std::int32_t>(begin), static_cast<std::int32_t>(end)};
    }

    // Counts a claimed range as done. Its writes are then visible to the thread that sees every
    // row finished; the thread that finishes the last wakes it.
    void finish(Range range) noexcept {
        const std::int32_t count = range.end - range.begin;
        if (done_.fetch_add(count, std::memory_order_acq_rel) + count == n_rows_) {
            const std::lock_guard lock(mutex_);
            all_done_.notify_all();
        }
    }

    bool finished() const noexcept { return done_.load(std::memory_order_acquire) == n_rows_; }

    // Whether every row is finished, waiting up to `timeout` for it.
    bool wait_finished(std::chrono::microseconds timeout) const {
        std::unique_lock lock(mutex_);
        return all_done_.wait_for(lock, timeout, [&] { return finished(); });
    }

   private:
    const std::int32_t n_rows_;
    const std::int32_t chunk_;
    // Apart, so that finishing rows does not slow down claiming them.
    alignas(64) std::atomic<std::int64_t> next_{0};
    alignas(64) std::atomic<std::int32_t> done_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable all_done_;
};

}  // namespace tamso::common
