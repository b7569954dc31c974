#include "solver/gram/solve_rows.hpp"

#include <chrono>
#include <optional>

#include <omp.h>

#include "solver/common/clear_upper_vector_state.hpp"
#include "solver/common/row_loop_control.hpp"
#include "solver/common/row_team_size.hpp"
#include "solver/gram/row_solver.hpp"

namespace tamso::gram {
namespace {

// Often enough that an interrupt feels immediate, rarely enough that asking costs nothing.
constexpr std::chrono::milliseconds kPollInterval{25};

}  // namespace

common::RowLoopEnd solve_rows(const ScaledProblem& problem, const double* C, const double* X0,
                              std::int32_t n_rows, std::int32_t max_iter, double tol,
                              const RowsOutput& out, const std::function<bool()>& should_stop) {
    if (n_rows <= 0) {
        return common::RowLoopEnd::finished;
    }
    const std::int64_t K = problem.shared.K;
    common::RowLoopControl control;
    // Written by the calling thread only, read after the region's closing barrier.
    bool interrupted = false;

#pragma omp parallel num_threads(common::row_team_size(n_rows))
    {
        common::clear_upper_vector_state();
        // The thread's storage lives for this call; if it cannot be had, the loop stops and
        // this thread takes no row.
        std::optional<RowSolver> solver;
        control.guard([&] { solver.emplace(problem); });
        const bool polls = omp_get_thread_num() == 0;
        auto next_poll = std::chrono::steady_clock::now() + kPollInterval;

        common::share_rows(n_rows, control, [&](std::int32_t row) {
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
        return common::RowLoopEnd::interrupted;
    }
    control.rethrow_failure();
    return common::RowLoopEnd::finished;
}

}  // namespace tamso::gram
