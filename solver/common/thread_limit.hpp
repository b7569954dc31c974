#pragma once

#include <cstdint>

namespace tamso::common {

// OpenMP's limit for the calling thread (OMP_NUM_THREADS, omp_set_num_threads, which
// threadpoolctl sets, and OMP_THREAD_LIMIT): the most threads a call may use.
std::int32_t most_row_threads();

}  // namespace tamso::common
