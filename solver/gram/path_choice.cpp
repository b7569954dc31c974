#include "solver/gram/path_choice.hpp"

namespace tamso::gram {
namespace {

// U_jj^2 / A_jj below this: variable j is nearly a combination of those before it.
constexpr double kNearlyDependent = 1e-8;
// A condition number of A below this counts as well conditioned; estimated as
// ||A||_1 ||A^-1||_1, which bounds the 2-norm condition within a factor of K.
constexpr double kWellConditioned = 1e8;
// Below this condition x0's support is a good guess of the optimum's (a few primal steps from
// it, measured on NMF-like and dense A); above, the dual from x0's negative entries is shorter
// whenever they are the fewer.
constexpr double kSupportTrusted = 1e5;
// On nearly singular A, a row whose x0 is negative in more than this share of the null
// space's dimension is an inexact fit whose optimum has many zeros: the primal from nothing
// reaches it in about as many steps as it has positive entries.
constexpr double kInexactFitShare = 0.75;

double one_norm(const Eigen::MatrixXd& M) { return M.cwiseAbs().colwise().sum().maxCoeff(); }

}  // namespace

PathChoice path_choice(const ScaledMatrix& primal) {
    const std::int32_t K = primal.K;
    PathChoice paths{ScaledMatrix{K, Eigen::MatrixXd::Identity(K, K), Eigen::MatrixXd(), false},
                     true, true, 0};
    if (K == 0) {
        return paths;
    }
    Eigen::MatrixXd& inverse = paths.dual.A;
    // U^-1, then U^-1 U^-T, made exactly symmetric.
    primal.U.triangularView<Eigen::Upper>().solveInPlace(inverse);
    const Eigen::MatrixXd product = inverse * inverse.transpose();
    inverse = (product + product.transpose()) / 2.0;
    const double condition = one_norm(primal.A) * one_norm(inverse);
    paths.well_conditioned = condition < kWellConditioned;
    paths.support_trusted = condition < kSupportTrusted;
    for (std::int32_t j = 0; j < K; ++j) {
        if (primal.U(j, j) * primal.U(j, j) < kNearlyDependent * primal.A(j, j)) {
            ++paths.null_dimension;
        }
    }
    return paths;
}

StartPath choose_path(const PathChoice& paths, const double* x0) {
    const std::int32_t K = paths.dual.K;
    std::int32_t negative = 0;
    std::int32_t positive = 0;
    for (std::int32_t j = 0; j < K; ++j) {
        negative += x0[j] < 0.0 ? 1 : 0;
        positive += x0[j] > 0.0 ? 1 : 0;
    }
    if (negative == 0) {
        return StartPath::primal_from_unconstrained;  // x0 is the optimum
    }
    if (paths.well_conditioned) {
        return !paths.support_trusted && negative < positive ? StartPath::dual
                                                             : StartPath::primal_from_unconstrained;
    }
    return negative > kInexactFitShare * paths.null_dimension ? StartPath::primal_from_empty
                                                              : StartPath::dual;
}

std::int32_t dual_step_bound(const PathChoice& paths) {
    const std::int32_t K = paths.dual.K;
    return paths.well_conditioned ? K : paths.null_dimension + K / 8 + 4;
}

}  // namespace tamso::gram
