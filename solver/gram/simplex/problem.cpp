/*
 * Turns a scaled problem into what the rows share: weights, the matrix to solve with, and the
 * weights solved against its factor.
 */
#include "solver/gram/simplex/problem.hpp"

#include <algorithm>
#include <optional>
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
    // Scales 2 and 4 give weights 0.5 and 1; if every diagonal is zero, largest stays 0 but is
    // never divided by.
    for (Eigen::Index j = 0; j < K; ++j) {
        if (scaled.zero_diagonal[static_cast<std::size_t>(j)] == 0) {
            weights[j] = scaled.scale[j] / largest;
        }
    }
    std::optional<ScaledMatrix> core;
    if (std::none_of(scaled.zero_diagonal.begin(), scaled.zero_diagonal.end(),
                     [](std::uint8_t zero) { return zero != 0; })) {
        core = factored(scaled.shared.A + weights * weights.transpose());
    }
    if (!core) {
        // A copy, because scaled moves whole into the result and the certificate still reads its
        // A.
        core = scaled.shared;
    }
    Eigen::VectorXd solved = weights;
    // Forward, then back substitution through U'U, done before core is moved from.
    core->U.transpose().triangularView<Eigen::Lower>().solveInPlace(solved);
    core->U.triangularView<Eigen::Upper>().solveInPlace(solved);
    return Problem{std::move(scaled), std::move(*core), largest, std::move(weights),
                   std::move(solved)};
}

}  // namespace tamso::gram::simplex
