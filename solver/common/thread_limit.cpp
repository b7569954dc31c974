/*
 * Reduces two OpenMP limits to one usable thread count.
 */
#include "solver/common/thread_limit.hpp"

#include <algorithm>

#include <omp.h>

namespace tamso::common {

std::int32_t most_row_threads() {
    // omp_get_max_threads can exceed the thread limit: 16 against 4 gives 4.
    return std::max(1, std::min(omp_get_max_threads(), omp_get_thread_limit()));
}

}  // namespace tamso::common
