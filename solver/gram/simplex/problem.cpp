#include "solver/gram/simplex/problem.hpp"

#include <utility>

namespace tamso::gram::simplex {

Problem problem_from(ScaledProblem scaled) {
    const Eigen::Index K = scaled.shared.K;
    double largest = 0.0;
    for (Eigen::Index j = 0; j < K; ++j) {
        if (scaled.zero_diagonal[static_cast<std::size_t>(j)] == 0 && scaled.scale[j] > largest) {
            largest = scaled.scale[j];
        }
    }
    Eigen::VectorXd weights = Eigen::VectorXd::Zero(K);
    for (Eigen::Index j = 0; j < K; ++j) {
        if (scaled.zero_diagonal[static_cast<std::size_t>(j)] == 0) {
            weights[j] = scaled.scale[j] / largest;
        }
    }
    Eigen::VectorXd solved = weights;
    scaled.shared.U.transpose().triangularView<Eigen::Lower>().solveInPlace(solved);
    scaled.shared.U.triangularView<Eigen::Upper>().solveInPlace(solved);
    return Problem{std::move(scaled), largest, std::move(weights), std::move(solved)};
}

}  // namespace tamso::gram::simplex
