#pragma once

#include <cstdint>

#include <Eigen/Dense>

#include "solver/gram/row_path.hpp"
#include "solver/gram/row_scale.hpp"
#include "solver/gram/row_status.hpp"
#include "solver/gram/row_stop.hpp"
#include "solver/gram/scaled_problem.hpp"
#include "solver/gram/workspace.hpp"

namespace tamso::gram {

struct GramRowResult {
    std::int32_t iterations;  // the fast method's steps; 0 where it did not run
    RowStatus status;
    RowPath path;
};

// A row whose c or warm start (may be null) has a non-finite entry is not solved: x is NaN and
// the row NON_FINITE. True for such a row.
bool rejects_non_finite(const double* c, const double* warm, std::int32_t K, double* x);

// One thread's means of solving rows of one call: the core's workspace and the row's vectors,
// allocated when the thread starts. Each vector has storage of its own, aligned as Eigen aligns
// it, so that a row's bits are the same whichever thread solves it and wherever its c lies.
class RowSolver {
   public:
    explicit RowSolver(const ScaledProblem& problem);

    // Solves  min x'(H + jitter diag(H))x - c'x  subject to  x >= 0  for one row c, writing x.
    // warm (may be null) is the warm start: its positive entries give the starting passive set.
    // tol is the certificate's relative tolerance; max_iter caps the fast method's steps and
    // the fallback's outer iterations alike. Once stop() answers true the row is abandoned:
    // neither x nor the result is to be used.
    GramRowResult solve(const double* c, const double* warm, std::int32_t max_iter, double tol,
                        RowStop& stop, double* x);

   private:
    bool zero_diagonal(std::int32_t j) const;
    GramRowResult solve_scaled(const double* warm, std::int32_t max_iter, double tol,
                               RowStop& stop);
    // A cold row's start: fills start_ and returns it, or null for the core's own start; the
    // steps of a dual run, if one is taken, go to `steps`, and the path taken to `path`.
    const double* cold_start(std::int32_t max_iter, RowStop& stop, std::int32_t* steps,
                             RowPath* path);
    // The path of a row that the core starts its own way.
    RowPath core_start() const;
    void fall_back(std::int32_t max_iter, double tol, RowStop& stop);
    GramRowResult unscale(const double* c, GramRowResult result, double* x) const;

    const ScaledProblem& problem_;
    RowScale scale_;
    Workspace workspace_;
    Eigen::VectorXd b_;              // the scaled row, max |b_j| = 1
    Eigen::VectorXd start_;          // the start's support: the warm start, zero where H_jj = 0,
                                     // or a cold start's set
    Eigen::VectorXd y_;              // the scaled row's solution
    Eigen::VectorXd unconstrained_;  // A^-1 b
    Eigen::VectorXd dual_b_;         // -A^-1 b, max |entry| = 1: the dual's right-hand side
    Eigen::VectorXd multipliers_;    // the dual's solution, the bounds' multipliers
    Eigen::VectorXd scratch_;        // the certificate's
    const bool any_zero_diagonal_;   // whether some H_jj = 0: most calls need no test per entry
};

}  // namespace tamso::gram
