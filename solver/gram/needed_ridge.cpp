#include "solver/gram/needed_ridge.hpp"

#include <optional>
#include <utility>

#include <Eigen/Dense>

#include "solver/gram/scaled_problem.hpp"

namespace tamso::gram {
namespace {

// trace(A^-1) for A = U'U: the sum of squares of U^-1, whose column j is zero below row j.
double inverse_trace(const Eigen::MatrixXd& U) {
    const Eigen::Index K = U.rows();
    Eigen::VectorXd column(K);
    double trace = 0.0;
    for (Eigen::Index j = 0; j < K; ++j) {
        auto top = column.head(j + 1);
        top.setZero();
        top[j] = 1.0;
        U.topLeftCorner(j + 1, j + 1).triangularView<Eigen::Upper>().solveInPlace(top);
        trace += top.squaredNorm();
    }
    return trace;
}

}  // namespace

RidgedProblem problem_with_needed_ridge(const double* H, std::int32_t K, double jitter) {
    // The ridged A + jitter I has a smallest eigenvalue of at least jitter for any PSD H, and
    // the row steps' thresholds are set for such matrices. A is taken as it is where it is no
    // worse: where 1 / trace(A^-1), a lower bound of its smallest eigenvalue (at most K times
    // too small), is at least jitter. Its rows then meet nothing that the ridge would spare
    // them, and their answers are the problem's own, not moved by up to jitter times A's
    // condition number.
    std::optional<ScaledProblem> exact = scaled_problem_from_h(H, K, 0.0);
    if (exact && jitter * inverse_trace(exact->shared.U) <= 1.0) {
        return {std::move(exact), 0.0};
    }
    return {scaled_problem_from_h(H, K, jitter), jitter};
}

}  // namespace tamso::gram
