#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "solver/common/row_loop_control.hpp"
#include "solver/gram/float64_rows.hpp"
#include "solver/gram/scaled_problem.hpp"
#include "solver/gram/simplex/problem.hpp"

namespace tamso::gram {

// Where the row loop writes: row i of x (n_rows x K, row-major, float64 or float32), and
// entry i of the others.
struct RowsOutput {
    StoredOutput x;
    std::int32_t* iterations;
    std::int8_t* status;  // a RowStatus
    std::int8_t* path;    // a RowPath
    // Rows finished so far, counted up (relaxed) as each chunk's results are written, for the
    // calling thread to read while the loop runs: a count to show, not a fence for the rows.
    std::atomic<std::int32_t>* rows_done;
};

// Solves every row of C (n_rows x K, row-major; X0 alike, or null) by the Gram-space method.
// Touches no interpreter object. The calling thread solves rows itself, in chunks claimed
// beside helpers of the process's pool, as many as the call's estimated work is worth (none
// for a small call) within OpenMP's limit for the calling thread; it returns as soon as every
// row is done, never waiting for a helper that got no row. Each row's bits are the same
// whichever thread solves it. Each row is solved in float64, float32 rows widened as they are
// loaded (Float64Rows).
//
// The calling thread asks should_stop() every few tens of milliseconds, between the steps of
// its rows and while it waits for the helpers' last rows; once it answers true, every
// thread gives up its row at its next step, skips the rows it has not started, and the loop
// ends `interrupted`, with the output incomplete. An exception raised by a row (std::bad_alloc)
// likewise stops the loop and is rethrown once the team has finished, unless the loop was
// interrupted: the caller then has an error of its own to report.
common::RowLoopEnd solve_rows(const ScaledProblem& problem, StoredRows C, StoredRows X0,
                              std::int32_t n_rows, std::int32_t max_iter, double tol,
                              const RowsOutput& out, const std::function<bool()>& should_stop);

// The same loop for the rows' problems with the constraint sum_j x_j = 1.
common::RowLoopEnd solve_sum_to_one_rows(const simplex::Problem& problem, StoredRows C,
                                         StoredRows X0, std::int32_t n_rows, std::int32_t max_iter,
                                         double tol, const RowsOutput& out,
                                         const std::function<bool()>& should_stop);

}  // namespace tamso::gram
