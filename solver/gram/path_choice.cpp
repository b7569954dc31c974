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
// On nearly singular A the primal from nothing takes about two steps per positive entry of
// the optimum, of which there are at most rank = K - null dimension; the dual from x0's
// negative entries takes about as many steps as those differ from the optimum's zeros, of
// which there are at least the null dimension. A row goes to the dual when x0 is negative in
// at most this share of the null dimension: it has few bounds to add.
constexpr double kFewNegativesShare = 0.75;
// A row with more negative entries still goes to the dual where b has a negative entry,
// the null space is at least this share of K, x0's negative entries exceed the null dimension
// by at most this share of the rank and the rank is at least this large (measured on fits of
// rank K/4 and K/2 by Gaussian columns, K = 10 to 200: 1.2x to 2x faster on those rows).
// A b >= 0 (non-negative data and sources) is typically an inexact fit whose optimum has far
// fewer positive entries than the rank: the primal from nothing reaches it in few steps, while
// the dual factors blocks of about K/2 twice (exactly duplicated columns, K = 200: 2.8x slower
// by the dual). With a smaller null space the optimum has many more zeros than the null dimension
// and the dual, adding them one at a time, is slower than the primal and often given up (fits
// of rank 3K/4: up to 2x slower); with more negative entries, or a rank below this, the primal
// from nothing has the fewer steps (up to 1.9x slower by the dual).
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

StartPath choose_path(const PathChoice& paths, const double* b, const double* x0) {
    const std::int32_t K = paths.dual.K;
    std::int32_t negative = 0;
    std::int32_t positive = 0;
    bool b_has_negative = false;
    for (std::int32_t j = 0; j < K; ++j) {
        negative += x0[j] < 0.0 ? 1 : 0;
        positive += x0[j] > 0.0 ? 1 : 0;
        b_has_negative = b_has_negative || b[j] < 0.0;
    }
    if (negative == 0) {
        return StartPath::primal_from_unconstrained;  // x0 is the optimum
    }
    if (paths.well_conditioned) {
        return !paths.support_trusted && negative < positive ? StartPath::dual
                                                             : StartPath::primal_from_unconstrained;
    }
    const double null_dimension = paths.null_dimension;
    if (negative <= kFewNegativesShare * null_dimension) {
        return StartPath::dual;
    }
    const std::int32_t rank = K - paths.null_dimension;
    const bool dual_pays = b_has_negative && rank >= kSmallestRankForTheDual &&
                           null_dimension >= kLargeNullShare * K &&
                           negative <= null_dimension + kExtraNegativesShare * rank;
    return dual_pays ? StartPath::dual : StartPath::primal_from_empty;
}

std::int32_t dual_step_bound(const PathChoice& paths) {
    const std::int32_t K = paths.dual.K;
    return paths.well_conditioned ? K : paths.null_dimension + K / 8 + 4;
}

}  // namespace tamso::gram
