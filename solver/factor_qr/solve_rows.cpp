#include "solver/factor_qr/solve_rows.hpp"

#include <omp.h>

#include "solver/common/clear_upper_vector_state.hpp"
#include "solver/common/fork_safety.hpp"
#include "solver/common/row_loop_control.hpp"
#include "solver/common/row_stop.hpp"
#include "solver/factor_qr/nnls_active_set.hpp"
#include "solver/factor_qr/row_fault_injection.hpp"

namespace tamso::factor_qr {
namespace {

void solve_row(std::int32_t row, double* out, const double* C, const SharedFactor& factor,
               std::int32_t max_outer_iter, double tol) {
    const std::int64_t offset = static_cast<std::int64_t>(row) * factor.K;
    const Eigen::Map<const Eigen::VectorXd> c(C + offset, factor.K);

    // Minimising x'Ax - c'x over x >= 0 is  min ||U x - z||^2  with  U^T z = c / 2.
    Eigen::VectorXd z = c / 2.0;
    factor.U.transpose().triangularView<Eigen::Lower>().solveInPlace(z);
    row_fault_injection::before_solve(row);
    const Eigen::VectorXd x = nnls_active_set(factor.U, z, max_outer_iter, tol);
    Eigen::Map<Eigen::VectorXd>(out + offset, factor.K) = x;
}

}  // namespace

void solve_rows_parallel(double* out, const double* C, std::int32_t n_rows,
                         const SharedFactor& factor, std::int32_t max_outer_iter, double tol,
                         const std::function<bool()>& should_stop) {
    common::RowLoopControl control;
    // In a forked child whose runtime kept its dead workers, the region runs on this thread
    // alone; elsewhere on the runtime's default team. No row's result depends on the team.
#pragma omp parallel if (!common::openmp_team_lost_in_fork())
    {
        if (n_rows >= 1) {
            common::clear_upper_vector_state();
            // The calling thread is the team's first.
            common::RowStop stop(control, omp_get_thread_num() == 0 ? &should_stop : nullptr);
            common::share_rows(n_rows, control, [&](std::int32_t row) {
                if (!stop()) {
                    solve_row(row, out, C, factor, max_outer_iter, tol);
                }
            });
        }
    }
    control.rethrow_failure();
}

}  // namespace tamso::factor_qr
