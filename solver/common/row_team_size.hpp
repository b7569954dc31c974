#pragma once

#include <cstdint>

namespace tamso::common {

// The number of threads a row loop opens its region with: OpenMP's current limit for the
// calling thread, but no more threads than rows, and at least one. Waking threads that would
// find no row costs a small call more than its rows.
std::int32_t row_team_size(std::int32_t n_rows);

}  // namespace tamso::common
