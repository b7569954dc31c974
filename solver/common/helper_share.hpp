#pragma once

#include <cstdint>

namespace tamso::common {

// The work a helper must get to be worth waking, at least: measured on a busy machine, a
// helper asked for began its first chunk after 20 us (median; 150 us at the 99th percentile)
// when it was the only one, and a team of 15 was complete after about 200 us; its storage
// takes a few microseconds more to build. A helper that comes late only finds less to do.
inline constexpr double kLeastShareMicroseconds = 40.0;

// How many threads, the calling one included, a call of `work_microseconds` (its expected
// time on one thread) is worth: no more than give each a share of `share_microseconds`, at
// most `most_threads`. A call worth less than two shares runs on the calling thread alone and
// asks the helper pool for nothing.
std::int32_t threads_worth_waking(double work_microseconds, double share_microseconds,
                                  std::int32_t most_threads);

// The share for work that a thread holds for long once it has begun, such as a chunk of rows:
// the least share, or the delay that helpers have lately taken to begin where that is longer,
// as it is on a machine with more threads ready to run than cores.
double recent_helper_share_microseconds() noexcept;

// Called by each helper as it begins such work, with the microseconds since the call asked
// for it: kept as a running average for the process.
void record_helper_delay(double microseconds) noexcept;

}  // namespace tamso::common
