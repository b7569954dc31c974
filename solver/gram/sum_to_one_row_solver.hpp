#pragma once

#include <cstdint>

#include <Eigen/Dense>

#include "solver/gram/row_solver.hpp"
#include "solver/gram/sum_to_one_problem.hpp"
#include "solver/gram/workspace.hpp"

namespace tamso::gram {

// One thread's means of solving rows with the constraint sum_j x_j = 1, as RowSolver is for
// the problem without it: the core's workspace and the row's vectors, allocated once.
class SumToOneRowSolver {
   public:
    explicit SumToOneRowSolver(const SumToOneProblem& problem);

    // Solves  min x'(H + jitter diag(H))x - c'x  subject to  x >= 0, sum_j x_j = 1  for one
    // row c, writing x. x0 (may be null) is the warm start: its positive entries start as free.
    // tol is the certificate's relative tolerance. A row whose fast solve fails the
    // certificate or reaches its cap is solved again from its best vertex with the free
    // block factored afresh whenever a variable leaves, within the same cap. Once stop()
    // answers true the row is abandoned and x is not to be used.
    GramRowResult solve(const double* c, const double* x0, std::int32_t max_iter, double tol,
                        RowStop& stop, double* x);

   private:
    const SumToOneProblem& problem_;
    Workspace workspace_;
    Eigen::VectorXd b_;
    Eigen::VectorXd x0_;
    Eigen::VectorXd y_;
    Eigen::VectorXd scratch_;
};

}  // namespace tamso::gram
