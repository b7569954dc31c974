#pragma once

#include <cstdint>
#include <functional>

#include "solver/factor_qr/shared_factor.hpp"

namespace tamso::factor_qr {

// Solves row i of C (n_rows x K, row-major) into row i of out, rows spread over an OpenMP team.
// Touches no interpreter object, so it may run with the interpreter lock released. An
// exception raised by a row (only std::bad_alloc is possible) stops the remaining rows and is
// rethrown once the team has finished; out is then incomplete. So it is, without an exception,
// once should_stop (asked from the calling thread every RowStop::kPollInterval) answers true.
void solve_rows_parallel(double* out, const double* C, std::int32_t n_rows,
                         const SharedFactor& factor, std::int32_t max_outer_iter, double tol,
                         const std::function<bool()>& should_stop);

}  // namespace tamso::factor_qr
