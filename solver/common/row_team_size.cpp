#include "solver/common/row_team_size.hpp"

#include <algorithm>

#include <omp.h>

#include "solver/common/fork_safety.hpp"

namespace tamso::common {

std::int32_t row_team_size(std::int32_t n_rows) {
    // A forked child whose runtime kept its dead workers must not wait for them.
    if (openmp_team_lost_in_fork()) {
        return 1;
    }
    return std::max<std::int32_t>(1, std::min<std::int32_t>(n_rows, omp_get_max_threads()));
}

}  // namespace tamso::common
