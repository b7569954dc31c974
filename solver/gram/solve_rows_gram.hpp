#pragma once

#include <cstdint>
#include <functional>

#include "solver/gram/gram_shared_from_h.hpp"

namespace tamso {

// Where the row loop writes: row i of x (n_rows x K, row-major), and entry i of the others.
struct GramRowsOutput {
    double* x;
    std::int32_t* iterations;
    std::int8_t* status;  // a GramRowStatus
};

enum class RowLoopEnd { finished, interrupted };

// Solves every row of C (n_rows x K, row-major; X0 alike, or null) by the Gram-space method,
// rows spread over an OpenMP team of at most n_rows threads. Touches no interpreter object.
//
// The calling thread asks should_stop() every few tens of milliseconds, between its rows; once
// it answers true, every thread skips the rows it has not started and the loop ends
// `interrupted`, with the output incomplete. An exception raised by a row (std::bad_alloc)
// likewise stops the loop and is rethrown once the team has finished, unless the loop was
// interrupted: the caller then has an error of its own to report.
RowLoopEnd solve_rows_gram(const ScaledGram& problem, const double* C, const double* X0,
                           std::int32_t n_rows, std::int32_t max_iter, double tol,
                           const GramRowsOutput& out, const std::function<bool()>& should_stop);

}  // namespace tamso
