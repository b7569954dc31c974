#include "solver/gram/solve_rows_gram.hpp"

#include <chrono>
#include <optional>

#include <omp.h>

#include "solver/common/clear_upper_vector_state.hpp"
#include "solver/gram/gram_row_solver.hpp"
#include "solver/common/row_loop_control.hpp"
#include "solver/common/row_team_size.hpp"

namespace tamso {
namespace {

// Often enough that an interrupt feels immediate, rarely enough that asking costs nothing.
constexpr std::chrono::milliseconds kPollInterval{25};

}  // namespace

RowLoopEnd solve_rows_gram(const ScaledGram& problem, const double* C, const double* X0,
                           std::int32_t n_rows, std::int32_t max_iter, double tol,
                           const GramRowsOutput& out, const std::function<bool()>& should_stop) {
    if (n_rows <= 0) {
        return RowLoopEnd::finished;
    }
    const std::int64_t K = problem.shared.K;
    RowLoopControl control;
    // Written by the calling thread only, read after the region's closing barrier.
    bool interrupted = false;

#pragma omp parallel num_threads(row_team_size(n_rows))
    {
        clear_upper_vector_state();
        // The thread's storage lives for this call; if it cannot be had, the loop stops and
        // this thread takes no row.
        std::optional<GramRowSolver> solver;
        control.guard([&] { solver.emplace(problem); });
        const bool polls = omp_get_thread_num() == 0;
        auto next_poll = std::chrono::steady_clock::now() + kPollInterval;

        share_rows(n_rows, control, [&](std::int32_t row) {
            const std::int64_t offset = row * K;
            const GramRowResult result = solver->solve(
                C + offset, X0 == nullptr ? nullptr : X0 + offset, max_iter, tol, out.x + offset);
            out.iterations[row] = result.iterations;
            out.status[row] = static_cast<std::int8_t>(result.status);
            if (polls) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= next_poll) {
                    next_poll = now + kPollInterval;
                    if (should_stop()) {
                        interrupted = true;
                        control.stop();
                    }
                }
            }
        });
    }

    if (interrupted) {
        return RowLoopEnd::interrupted;
    }
    control.rethrow_failure();
    return RowLoopEnd::finished;
}

}  // namespace tamso
