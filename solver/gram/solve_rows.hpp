#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "solver/common/row_loop_control.hpp"
#include "solver/gram/scaled_problem.hpp"
#include "solver/gram/sum_to_one_problem.hpp"

namespace tamso::gram {

// Where the row loop writes: row i of x (n_rows x K, row-major), and entry i of the others.
struct RowsOutput {
    double* x;
    std::int32_t* iterations;
    std::int8_t* status;  // a RowStatus
    // Rows finished so far, counted up (relaxed) as each row's results are written, for the
    // calling thread to read while the loop runs: a count to show, not a fence for the rows.
    std::atomic<std::int32_t>* rows_done;
};

// Solves every row of C (n_rows x K, row-major; X0 alike, or null) by the Gram-space method,
// rows spread over an OpenMP team of at most n_rows threads. Touches no interpreter object.
//
// The calling thread asks should_stop() every few tens of milliseconds, between the steps of
// its rows and while it waits for the other threads' last rows; once it answers true, every
// thread gives up its row at its next step, skips the rows it has not started, and the loop
// ends `interrupted`, with the output incomplete. An exception raised by a row (std::bad_alloc)
// likewise stops the loop and is rethrown once the team has finished, unless the loop was
// interrupted: the caller then has an error of its own to report.
common::RowLoopEnd solve_rows(const ScaledProblem& problem, const double* C, const double* X0,
                              std::int32_t n_rows, std::int32_t max_iter, double tol,
                              const RowsOutput& out, const std::function<bool()>& should_stop);

// The same loop for the rows' problems with the constraint sum_j x_j = 1.
common::RowLoopEnd solve_sum_to_one_rows(const SumToOneProblem& problem, const double* C,
                                         const double* X0, std::int32_t n_rows,
                                         std::int32_t max_iter, double tol, const RowsOutput& out,
                                         const std::function<bool()>& should_stop);

}  // namespace tamso::gram
