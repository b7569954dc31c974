#pragma once

#include <cstdint>

#include "solver/common/helper_share.hpp"
#include "solver/common/thread_limit.hpp"
#include "solver/gram/scaled_problem.hpp"
#include "solver/gram/simplex/problem.hpp"

namespace tamso::gram {

// How one call's rows are shared out: on how many threads (the calling one included), in
// chunks of how many consecutive rows.
struct RowTeam {
    std::int32_t threads;
    std::int32_t chunk;
};

// What a row of this problem is expected to cost on one thread, in microseconds: a rough
// model of this method's measured times, from K and the start rule (an unconstrained start,
// a warm start or none) and whether the sum of x is fixed.
double estimated_row_microseconds(const ScaledProblem& problem, bool warm);
double estimated_row_microseconds(const simplex::Problem& problem, bool warm);

// The row loops keep the thread limit, and the record of helpers' delays, that the products of
// many rows keep.
using common::most_row_threads;
using common::record_helper_delay;

// As many threads as the rows' expected work is worth in shares of the helpers' recent delay
// (common::recent_helper_share_microseconds): a helper that begins late may still take a
// chunk and make the call wait for it. Chunks
// take long enough that handing them out costs little beside solving them, and are small
// enough that the threads end together.
RowTeam row_team(std::int32_t n_rows, double row_microseconds, std::int32_t most_threads);

}  // namespace tamso::gram
