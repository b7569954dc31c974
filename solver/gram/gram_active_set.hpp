#pragma once

#include <cstdint>

#include "solver/gram/gram_shared.hpp"
#include "solver/gram/gram_workspace.hpp"

namespace tamso {

enum class GramRowEnd {
    converged,  // x is the optimum
    capped,     // the step cap was reached; x is not to be used
    unproven,   // a variable that should enter could not (its column is numerically
                // dependent, or it came out non-positive); x is not to be used
};

struct GramRowOutcome {
    std::int32_t iterations;  // entering and leaving steps taken, start included
    GramRowEnd end;
};

// Decides, from A alone, whether rows start from their unconstrained minimiser's support.
bool prefers_unconstrained_start(const Eigen::MatrixXd& A, const Eigen::MatrixXd& U);

// Lawson-Hanson active set in Gram space for one row:  min x'Ax - 2b'x  subject to  x >= 0,
// with max |b_j| = 1. The passive block's Cholesky factor is updated as variables enter and
// leave. x0 (may be null) gives the starting passive set: the j with x0[j] > 0. Writes x[0..K).
// The workspace belongs to the calling thread; its contents never affect the result.
GramRowOutcome gram_active_set(const GramShared& shared, const double* b, const double* x0,
                               std::int32_t max_iter, GramWorkspace& workspace, double* x);

}  // namespace tamso
