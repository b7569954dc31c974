#include "solver/common/helper_share.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace tamso::common {
namespace {

// The helpers' recent delay is averaged over the last few tens of them, in which a single
// delay counts for at most kLongestDelay. A call of 64 rows at K = 20 took 1.3 times as long
// on the team as on its calling thread alone with shares of the least length, on a machine
// with nine threads ready for each core, and as long with the recent delay's.
constexpr double kDelayWeight = 1.0 / 32.0;
constexpr double kLongestDelayMicroseconds = 2000.0;
std::atomic<double> average_helper_delay{kLeastShareMicroseconds};

}  // namespace

std::int32_t threads_worth_waking(double work_microseconds, double share_microseconds,
                                  std::int32_t most_threads) {
    return static_cast<std::int32_t>(std::clamp(std::floor(work_microseconds / share_microseconds),
                                                1.0,
                                                static_cast<double>(std::max(most_threads, 1))));
}

double recent_helper_share_microseconds() noexcept {
    return std::max(kLeastShareMicroseconds, average_helper_delay.load(std::memory_order_relaxed));
}

void record_helper_delay(double microseconds) noexcept {
    // Updates that race lose one another's sample, which an average can afford.
    const double sample = std::min(microseconds, kLongestDelayMicroseconds);
    const double average = average_helper_delay.load(std::memory_order_relaxed);
    average_helper_delay.store(average + kDelayWeight * (sample - average),
                               std::memory_order_relaxed);
}

}  // namespace tamso::common
