#include "solver/gram/solve_rows.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "solver/common/clear_upper_vector_state.hpp"
#include "solver/common/helper_pool.hpp"
#include "solver/common/row_claims.hpp"
#include "solver/common/row_loop_control.hpp"
#include "solver/gram/row_solver.hpp"
#include "solver/gram/row_stop.hpp"
#include "solver/gram/row_team.hpp"
#include "solver/gram/simplex/row_solver.hpp"

namespace tamso::gram {
namespace {

// What the rows of one call read and write: the call's own memory, which a thread may touch only
// while it holds a claimed range, since the call cannot end before that range is finished.
template <class Problem>
struct CallRows {
    const Problem& problem;
    std::int32_t K;
    StoredRows C;
    StoredRows X0;
    std::int32_t max_iter;
    double tol;
    RowsOutput out;
};

// What every thread of one call shares and a late helper may still reach after the call has
// returned: owned jointly by the call and by each helper that took it.
template <class Solver, class Problem>
class RowJob final : public common::HelpedJob {
   public:
    RowJob(const CallRows<Problem>& call, std::int32_t n_rows, std::int32_t chunk)
        : claims(n_rows, chunk), call_(call) {}

    // Claims chunks until none is left, solving them with a solver and a float64 view of the
    // rows of this thread's, built at its first claim: a thread that finds nothing to claim
    // touches nothing of the call.
    void work_on_rows(RowStop& stop) noexcept {
        common::clear_upper_vector_state();
        std::optional<Solver> solver;
        std::optional<Float64Rows> rows;
        common::RowClaims::Range range = claims.claim();
        while (range) {
            solve_range(range, solver, rows, stop);
            const common::RowClaims::Range next = claims.claim();
            if (!next) {
                // The storage goes while the call still waits.
                solver.reset();
                rows.reset();
            }
            claims.finish(range);  // after this, the call may have returned
            range = next;
        }
    }

    void help() noexcept override {
        record_helper_delay(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - asked_at_)
                .count());
        RowStop stop(control, nullptr);
        work_on_rows(stop);
    }

    common::RowClaims claims;
    common::RowLoopControl control;

   private:
    void solve_range(common::RowClaims::Range range, std::optional<Solver>& solver,
                     std::optional<Float64Rows>& rows, RowStop& stop) noexcept {
        if (!solver && !control.stopped()) {
            // If the storage cannot be had, the loop stops and this thread solves no row.
            control.guard([&] {
                solver.emplace(call_.problem);
                rows.emplace(call_.K, call_.C, call_.X0, call_.out.x);
            });
        }
        std::int32_t solved = 0;
        for (std::int32_t row = range.begin; row < range.end && !control.stopped(); ++row) {
            control.guard([&] {
                const GramRowResult result = solver->solve(
                    rows->c(row), rows->x0(row), call_.max_iter, call_.tol, stop, rows->x(row));
                call_.out.iterations[row] = result.iterations;
                call_.out.status[row] = static_cast<std::int8_t>(rows->store(row, result.status));
                call_.out.path[row] = static_cast<std::int8_t>(result.path);
                ++solved;
            });
        }
        // Once a chunk, which is sized to tens of microseconds: an atomic addition and a look
        // at the clock per row would cost a short row a tenth of its time. A row that takes
        // steps asks at each of them.
        call_.out.rows_done->fetch_add(solved, std::memory_order_relaxed);
        stop();
    }

    const CallRows<Problem>& call_;
    const std::chrono::steady_clock::time_point asked_at_ = std::chrono::steady_clock::now();
};

// When the calling thread finds no row left to claim, the helpers' last chunks are usually a
// few microseconds from done: it yields to them for this long before it sleeps, since a sleep
// costs a wake-up that can take far longer on a busy machine.
constexpr std::chrono::microseconds kYieldWhileWaiting{50};
// How long it then sleeps between its looks at should_stop; RowStop decides how often it
// really asks.
constexpr std::chrono::microseconds kWaitSlice{2000};

// Returns once every row is finished, asking `stop` meanwhile, or once the helpers are found
// left behind by a fork that `stop` made: the rows they hold will never be finished here.
void wait_for_rows(const common::RowClaims& claims, RowStop& stop,
                   const std::optional<common::HelpRequest>& helpers) {
    const auto yield_until = std::chrono::steady_clock::now() + kYieldWhileWaiting;
    while (!claims.finished()) {
        if (std::chrono::steady_clock::now() >= yield_until) {
            while (!(helpers && helpers->left_behind()) && !claims.wait_finished(kWaitSlice)) {
                stop();
            }
            return;
        }
        std::this_thread::yield();
    }
}

// The loop for either row solver; Solver is built from Problem once per thread.
template <class Solver, class Problem>
common::RowLoopEnd solve_rows_by(const Problem& problem, bool warm, std::int32_t K, StoredRows C,
                                 StoredRows X0, std::int32_t n_rows, std::int32_t max_iter,
                                 double tol, const RowsOutput& out,
                                 const std::function<bool()>& should_stop) {
    if (n_rows <= 0) {
        return common::RowLoopEnd::finished;
    }
    const RowTeam team =
        row_team(n_rows, estimated_row_microseconds(problem, warm), most_row_threads());
    const CallRows<Problem> call{problem, K, C, X0, max_iter, tol, out};
    const auto job = std::make_shared<RowJob<Solver, Problem>>(call, n_rows, team.chunk);
    std::optional<common::HelpRequest> helpers;
    // A progress callback or signal handler that forks leaves the child's call without its
    // helpers: there the loop stops at once.
    const auto poll = [&] {
        const bool asked = should_stop();
        if (helpers && helpers->left_behind()) {
            job->control.stop();
        }
        return asked;
    };
    const std::function<bool()> poll_here = std::cref(poll);
    RowStop stop(job->control, &poll_here);
    if (team.threads > 1) {
        helpers.emplace(job, team.threads - 1);
    }
    job->work_on_rows(stop);
    // Only rows that helpers hold are left: each ends within one step once stopped.
    wait_for_rows(job->claims, stop, helpers);
    if (helpers && helpers->left_behind()) {
        throw common::ForkedDuringCall();
    }
    helpers.reset();
    if (stop.interrupted()) {
        return common::RowLoopEnd::interrupted;
    }
    job->control.rethrow_failure();
    return common::RowLoopEnd::finished;
}

}  // namespace

common::RowLoopEnd solve_rows(const ScaledProblem& problem, StoredRows C, StoredRows X0,
                              std::int32_t n_rows, std::int32_t max_iter, double tol,
                              const RowsOutput& out, const std::function<bool()>& should_stop) {
    return solve_rows_by<RowSolver>(problem, !is_absent(X0), problem.shared.K, C, X0, n_rows,
                                    max_iter, tol, out, should_stop);
}

common::RowLoopEnd solve_sum_to_one_rows(const simplex::Problem& problem, StoredRows C,
                                         StoredRows X0, std::int32_t n_rows, std::int32_t max_iter,
                                         double tol, const RowsOutput& out,
                                         const std::function<bool()>& should_stop) {
    return solve_rows_by<simplex::RowSolver>(problem, !is_absent(X0), problem.scaled.shared.K, C,
                                             X0, n_rows, max_iter, tol, out, should_stop);
}

}  // namespace tamso::gram
