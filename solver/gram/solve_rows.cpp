#include "solver/gram/solve_rows.hpp"

#include <atomic>
#include <optional>
#include <thread>

#include <omp.h>

#include "solver/common/clear_upper_vector_state.hpp"
#include "solver/common/row_loop_control.hpp"
#include "solver/common/row_team_size.hpp"
#include "solver/gram/row_solver.hpp"
#include "solver/gram/row_stop.hpp"
#include "solver/gram/sum_to_one_row_solver.hpp"

namespace tamso::gram {
namespace {

// The loop for either row solver; Solver is built from Problem once per thread.
template <class Solver, class Problem>
common::RowLoopEnd solve_rows_by(const Problem& problem, std::int64_t K, const double* C,
                                 const double* X0, std::int32_t n_rows, std::int32_t max_iter,
                                 double tol, const RowsOutput& out,
                                 const std::function<bool()>& should_stop) {
    if (n_rows <= 0) {
        return common::RowLoopEnd::finished;
    }
    common::RowLoopControl control;
    // Written by the calling thread only, read after the region's closing barrier.
    bool interrupted = false;
    // Threads still solving rows: the calling thread keeps asking should_stop until none is.
    // Counted from the team size asked for; the calling thread takes off the threads that the
    // runtime did not give before it waits.
    const int team = common::row_team_size(n_rows);
    std::atomic<int> solving{team};

#pragma omp parallel num_threads(team)
    {
        common::clear_upper_vector_state();
        const bool calling_thread = omp_get_thread_num() == 0;
        if (calling_thread) {
            solving.fetch_sub(team - omp_get_num_threads(), std::memory_order_relaxed);
        }
        RowStop stop(control, calling_thread ? &should_stop : nullptr);
        // The thread's storage lives for this call; if it cannot be had, the loop stops and
        // this thread takes no row.
        std::optional<Solver> solver;
        control.guard([&] { solver.emplace(problem); });

        common::share_rows(n_rows, control, [&](std::int32_t row) {
            const std::int64_t offset = row * K;
            const GramRowResult result =
                solver->solve(C + offset, X0 == nullptr ? nullptr : X0 + offset, max_iter, tol,
                              stop, out.x + offset);
            out.iterations[row] = result.iterations;
            out.status[row] = static_cast<std::int8_t>(result.status);
            out.rows_done->fetch_add(1, std::memory_order_relaxed);
            stop();
        });
        solving.fetch_sub(1, std::memory_order_acq_rel);
        if (calling_thread) {
            while (solving.load(std::memory_order_acquire) > 0 && !stop()) {
                std::this_thread::yield();
            }
            interrupted = stop.interrupted();
        }
    }

    if (interrupted) {
        return common::RowLoopEnd::interrupted;
    }
    control.rethrow_failure();
    return common::RowLoopEnd::finished;
}

}  // namespace

common::RowLoopEnd solve_rows(const ScaledProblem& problem, const double* C, const double* X0,
                              std::int32_t n_rows, std::int32_t max_iter, double tol,
                              const RowsOutput& out, const std::function<bool()>& should_stop) {
    return solve_rows_by<RowSolver>(problem, problem.shared.K, C, X0, n_rows, max_iter, tol, out,
                                    should_stop);
}

common::RowLoopEnd solve_sum_to_one_rows(const SumToOneProblem& problem, const double* C,
                                         const double* X0, std::int32_t n_rows,
                                         std::int32_t max_iter, double tol, const RowsOutput& out,
                                         const std::function<bool()>& should_stop) {
    return solve_rows_by<SumToOneRowSolver>(problem, problem.scaled.shared.K, C, X0, n_rows,
                                            max_iter, tol, out, should_stop);
}

}  // namespace tamso::gram
