#pragma once

#include <cstdint>

namespace tamso::common {

// How many threads, the calling one included, a call of `work_microseconds` (its expected
// time on one thread) is worth: no more than give each a share of the work worth waking a
// helper for, at most `most_threads`. A call worth less than two shares runs on the calling
// thread alone and asks the helper pool for nothing. The share grows with the delay that
// helpers have lately taken to begin, which is long on a busy machine.
std::int32_t threads_worth_waking(double work_microseconds, std::int32_t most_threads);

// Called by each helper as it begins a call's work, with the microseconds since the call
// asked for it: kept as a running average for the process.
void record_helper_delay(double microseconds) noexcept;

}  // namespace tamso::common
