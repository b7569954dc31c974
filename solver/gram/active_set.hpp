#pragma once

#include <cstdint>

#include "solver/gram/row_stop.hpp"
#include "solver/gram/scaled_matrix.hpp"
#include "solver/gram/workspace.hpp"

namespace tamso::gram {

enum class RowEnd {
    converged,  // x is the optimum
    capped,     // the step cap was reached; x is not to be used
    unproven,   // a variable that should enter could not (its column is numerically
                // dependent, or it came out non-positive); x is not to be used
    stopped,    // stop() answered true; the row is abandoned
};

struct RowOutcome {
    std::int32_t iterations;  // entering and leaving steps taken, start included
    RowEnd end;
};

// Lawson-Hanson active set in Gram space for one row:  min x'Ax - 2b'x  subject to  x >= 0,
// with max |b_j| = 1. The passive block's Cholesky factor is updated as variables enter and
// leave. start (may be null) gives the starting passive set: the j with start[j] > 0; without
// it the call's usual start is taken. Writes x[0..K).
// The workspace belongs to the calling thread; its contents never affect the result. stop() is
// asked before every step.
RowOutcome solve_active_set(const ScaledMatrix& shared, const double* b, const double* start,
                            std::int32_t max_iter, Workspace& workspace, RowStop& stop, double* x);

// The same from a start that misses many of the optimum's passive variables (the dual from the
// unconstrained point's negative entries): its point first takes in every variable with a
// positive dual value at once, a few rounds, before the usual loop.
RowOutcome solve_growing_active_set(const ScaledMatrix& shared, const double* b,
                                    const double* start, std::int32_t max_iter,
                                    Workspace& workspace, RowStop& stop, double* x);

}  // namespace tamso::gram
