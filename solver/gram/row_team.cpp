#include "solver/gram/row_team.hpp"

#include <algorithm>
#include <cmath>

namespace tamso::gram {
namespace {

// Measured on one thread (Xeon at 2.0 GHz, a busy machine): a cold row takes about 0.5 us plus
// 0.01 K^2 us on well-conditioned H; started from nothing (nearly singular H) about twice the
// steps.
constexpr double kFixedMicroseconds = 0.5;
constexpr double kMicrosecondsPerSquareK = 0.01;
constexpr double kEmptyStartFactor = 2.0;
constexpr double kSumToOneFactor = 1.3;

// A claim and its count when finished are two atomic additions on lines that every thread
// writes, up to a few hundred nanoseconds when all of them do; neighbouring chunks share a
// cache line of the iterations and statuses. Chunks of this length keep both to about a
// percent (at K = 5, 15 threads reached 0.82 of what 15 one-thread processes did, against 0.61
// with chunks of 10 us), and a thread that ends last ends this much after the others at most.
constexpr double kChunkMicroseconds = 30.0;
// At least this many chunks per thread, so that no thread ends far behind the others.
constexpr std::int32_t kChunksPerThread = 4;

double row_cost(std::int32_t K, bool empty_start) {
    const double k = static_cast<double>(K);
    const double cost = kFixedMicroseconds + kMicrosecondsPerSquareK * k * k;
    return empty_start ? kEmptyStartFactor * cost : cost;
}

}  // namespace

double estimated_row_microseconds(const ScaledProblem& problem, bool warm) {
    return row_cost(problem.shared.K, !warm && !problem.shared.unconstrained_start);
}

double estimated_row_microseconds(const simplex::Problem& problem, bool warm) {
    return kSumToOneFactor * estimated_row_microseconds(problem.scaled, warm);
}

RowTeam row_team(std::int32_t n_rows, double row_microseconds, std::int32_t most_threads) {
    const std::int32_t threads =
        common::threads_worth_waking(static_cast<double>(n_rows) * row_microseconds,
                                     common::recent_helper_share_microseconds(), most_threads);
    const auto rows_per_chunk = static_cast<std::int32_t>(
        std::clamp(std::ceil(kChunkMicroseconds / row_microseconds), 1.0, 1e6));
    const std::int32_t balanced = std::max(1, n_rows / (kChunksPerThread * threads));
    return {threads, std::min(rows_per_chunk, balanced)};
}

}  // namespace tamso::gram
