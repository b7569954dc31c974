#include "solver/common/helper_share.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace tamso::common {
namespace {

// The work a helper must get to be worth waking, at least. Measured on a busy machine, a
// helper asked for began its first chunk after 20 us (median; 150 us at the 99th percentile)
// when it was the only one, and a team of 15 was complete after about 200 us; its storage
// takes a few microseconds more to build. A helper that comes late only finds less to do.
constexpr double kShareMicroseconds = 40.0;
// On a machine with more threads ready to run than cores, helpers begin later and lose their
// core more often: the share is then the helpers' recent delay, averaged over the last few
// tens of them, in which a single delay counts for at most kLongestDelay. A call of 64 rows at
// K = 20 took 1.3 times as long on the team as on its calling thread alone with 40 us shares,
// on a machine with nine threads ready for each core, and as long with these.
constexpr double kDelayWeight = 1.0 / 32.0;
constexpr double kLongestDelayMicroseconds = 2000.0;
std::atomic<double> average_helper_delay{kShareMicroseconds};

}  // namespace

std::int32_t threads_worth_waking(double work_microseconds, std::int32_t most_threads) {
    const double share =
        std::max(kShareMicroseconds, average_helper_delay.load(std::memory_order_relaxed));
    return static_cast<std::int32_t>(std::clamp(std::floor(work_microseconds / share), 1.0,
                                                static_cast<double>(std::max(most_threads, 1))));
}

void record_helper_delay(double microseconds) noexcept {
    // Updates that race lose one another's sample, which an average can afford.
    const double sample = std::min(microseconds, kLongestDelayMicroseconds);
    const double average = average_helper_delay.load(std::memory_order_relaxed);
    average_helper_delay.store(average + kDelayWeight * (sample - average),
                               std::memory_order_relaxed);
}

}  // namespace tamso::common
