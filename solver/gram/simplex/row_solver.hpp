#pragma once

#include <cstdint>

#include <Eigen/Dense>

#include "solver/gram/row_scale.hpp"
#include "solver/gram/row_solver.hpp"
#include "solver/gram/simplex/problem.hpp"
#include "solver/gram/workspace.hpp"

namespace tamso::gram::simplex {

// One thread's means of solving rows with the constraint sum_j x_j = 1, as RowSolver is for
// the problem without it: the core's workspace and the row's vectors, allocated once.
class RowSolver {
   public:
    explicit RowSolver(const Problem& problem);

    // Solves  min x'(H + jitter diag(H))x - c'x  subject to  x >= 0, sum_j x_j = 1  for one
    // row c, writing x. warm (may be null) is the warm start: its positive entries start passive.
    // tol is the certificate's relative tolerance. A row whose fast solve fails the
    // certificate or reaches its cap is solved again from its best vertex with the passive
    // block factored afresh whenever a variable leaves, within the same cap. Once stop()
    // answers true the row is abandoned and x is not to be used.
    GramRowResult solve(const double* c, const double* warm, std::int32_t max_iter, double tol,
                        RowStop& stop, double* x);

   private:
    const Problem& problem_;
    RowScale scale_;
    Workspace workspace_;
    Eigen::VectorXd b_;
    Eigen::VectorXd warm_;  // the warm start, zero where H_jj = 0
    Eigen::VectorXd y_;
    Eigen::VectorXd scratch_;
};

}  // namespace tamso::gram::simplex
