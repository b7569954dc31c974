#include "solver/gram/path_choice.hpp"

namespace tamso::gram {
namespace {

// U_jj^2 / A_jj below this: variable j is nearly a combination of those before it.
constexpr double kNearlyDependent = 1e-8;
// A condition number of A below this counts as well conditioned; estimated as
// ||A||_1 ||A^-1||_1, which bounds the 2-norm condition within a factor of K.
constexpr double kWellConditioned = 1e8;
// Below this condition u's support is a good guess of the optimum's (a few primal steps from
// it on NMF-like and dense A); above, the dual from u's negative entries is shorter whenever
// they are the fewer.
constexpr double kSupportTrusted = 1e5;
// On nearly singular A the primal from nothing takes about two steps per positive entry of
// the optimum, of which there are at most rank = K - null dimension; the dual from u's
// negative entries takes about as many steps as those differ from the optimum's zeros, of
// which there are at least the null dimension. A row goes to the dual when u is negative in
// at most this share of the null dimension: it has few bounds to add.
constexpr double kFewNegativesShare = 0.75;
// A row with more negative entries still goes to the dual where its optimum is likely to keep
// about as many positive entries as the rank, so that the dual's zeros are few against the
// primal's entering steps: b has a negative entry (a b >= 0, non-negative data and sources,
// is typically an inexact fit with far fewer positive entries than the rank, which the primal
// from nothing reaches in few steps), the null space is at least kLargeNullShare of K (with a
// smaller one the optimum has many more zeros than the null dimension, which the dual adds one
// at a time), u's negative entries exceed the null dimension by at most kExtraNegativesShare
// of the rank, and the rank is at least kSmallestRankForTheDual (below, the primal from
// nothing has the fewer steps). The shares are those that divide the two paths' step counts
// on fits of rank K/4 to 3K/4 by Gaussian and by duplicated columns, K = 10 to 200.
constexpr double kLargeNullShare = 3.0 / 8.0;
constexpr double kExtraNegativesShare = 1.0 / 8.0;
constexpr std::int32_t kSmallestRankForTheDual = 5;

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

RowPath choose_path(const PathChoice& paths, const double* b, const double* u) {
    const std::int32_t K = paths.dual.K;
    std::int32_t negative = 0;
    std::int32_t positive = 0;
    bool b_has_negative = false;
    for (std::int32_t j = 0; j < K; ++j) {
        negative += u[j] < 0.0 ? 1 : 0;
        positive += u[j] > 0.0 ? 1 : 0;
        b_has_negative = b_has_negative || b[j] < 0.0;
    }
    if (negative == 0) {
        return RowPath::primal_from_unconstrained;  // u is the optimum
    }
    if (paths.well_conditioned) {
        return !paths.support_trusted && negative < positive ? RowPath::dual
                                                             : RowPath::primal_from_unconstrained;
    }
    const double null_dimension = paths.null_dimension;
    if (negative <= kFewNegativesShare * null_dimension) {
        return RowPath::dual;
    }
    const std::int32_t rank = K - paths.null_dimension;
    const bool dual_pays = b_has_negative && rank >= kSmallestRankForTheDual &&
                           null_dimension >= kLargeNullShare * K &&
                           negative <= null_dimension + kExtraNegativesShare * rank;
    return dual_pays ? RowPath::dual : RowPath::primal_from_empty;
}

std::int32_t dual_step_bound(const PathChoice& paths) {
    const std::int32_t K = paths.dual.K;
    return paths.well_conditioned ? K : paths.null_dimension + K / 8 + 4;
}

}  // namespace tamso::gram
