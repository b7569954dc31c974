#include "solver/gram/path_choice.hpp"

#include <algorithm>
#include <cmath>

namespace tamso::gram {
namespace {

// U_jj^2 / A_jj below this: variable j is nearly a combination of those before it.
constexpr double kNearlyDependent = 1e-8;
// A condition number of A below this counts as well conditioned; estimated as
// ||A||_1 est(||A^-1||_1), which bounds the 2-norm condition within a factor of about K.
constexpr double kWellConditioned = 1e8;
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
// Below this K, on A of condition below kSupportTrusted, a row stays in the primal from u's
// positive entries whatever its signs: a handful of variables is factored in less time than
// the dual's detour through A^-1 and the certificate of its point takes (measured on NMF-like
// and dense A). On worse conditioned A, u's support is a poorer guess and the dual pays at
// every K.
constexpr std::int32_t kSmallestKForTheDual = 16;
constexpr double kSupportTrusted = 1e5;
// Rounds of the 1-norm estimator; it usually settles in two or three.
constexpr int kEstimatorRounds = 5;

double one_norm(const Eigen::MatrixXd& M) { return M.cwiseAbs().colwise().sum().maxCoeff(); }

// x <- A^-1 x through the factor.
void solve(const ScaledMatrix& primal, Eigen::VectorXd& x) {
    primal.U.transpose().triangularView<Eigen::Lower>().solveInPlace(x);
    primal.U.triangularView<Eigen::Upper>().solveInPlace(x);
}

// A lower estimate of ||A^-1||_1, usually exact, from a few solves with the factor (Hager's
// estimator with Higham's extra vector; A^-1 is symmetric, so its transpose solves the same).
double inverse_one_norm_estimate(const ScaledMatrix& primal) {
    const Eigen::Index K = primal.K;
    Eigen::VectorXd x = Eigen::VectorXd::Constant(K, 1.0 / static_cast<double>(K));
    Eigen::VectorXd y(K);
    double estimate = 0.0;
    Eigen::Index previous = -1;
    for (int round = 0; round < kEstimatorRounds; ++round) {
        y = x;
        solve(primal, y);
        estimate = std::max(estimate, y.lpNorm<1>());
        Eigen::VectorXd z = y.unaryExpr([](double v) { return v >= 0.0 ? 1.0 : -1.0; });
        solve(primal, z);
        Eigen::Index j = 0;
        const double largest = z.cwiseAbs().maxCoeff(&j);
        if (largest <= z.dot(x) || j == previous) {
            break;
        }
        x.setZero();
        x[j] = 1.0;
        previous = j;
    }
    // Alternating signs of growing size catch what the unit vectors miss.
    for (Eigen::Index i = 0; i < K; ++i) {
        const double size =
            1.0 + static_cast<double>(i) / static_cast<double>(std::max<Eigen::Index>(K - 1, 1));
        x[i] = (i % 2 == 0 ? 1.0 : -1.0) * size;
    }
    solve(primal, x);
    return std::max(estimate, 2.0 * x.lpNorm<1>() / (3.0 * static_cast<double>(K)));
}

}  // namespace

const ScaledMatrix& DualMatrix::of(const ScaledMatrix& primal) const {
    if (!formed_.load(std::memory_order_acquire)) {
        const std::lock_guard<std::mutex> lock(forming_);
        if (!formed_.load(std::memory_order_relaxed)) {
            const std::int32_t K = primal.K;
            Eigen::MatrixXd inverse = Eigen::MatrixXd::Identity(K, K);
            // U^-1, then U^-1 U^-T, made exactly symmetric.
            primal.U.triangularView<Eigen::Upper>().solveInPlace(inverse);
            const Eigen::MatrixXd product = inverse * inverse.transpose();
            inverse_ =
                ScaledMatrix{K, (product + product.transpose()) / 2.0, Eigen::MatrixXd(), false};
            formed_.store(true, std::memory_order_release);
        }
    }
    return inverse_;
}

PathChoice path_choice(const ScaledMatrix& primal) {
    const std::int32_t K = primal.K;
    PathChoice paths;
    if (K == 0) {
        return paths;
    }
    const double condition = one_norm(primal.A) * inverse_one_norm_estimate(primal);
    paths.well_conditioned = condition < kWellConditioned;
    paths.support_trusted = condition < kSupportTrusted;
    for (std::int32_t j = 0; j < K; ++j) {
        if (primal.U(j, j) * primal.U(j, j) < kNearlyDependent * primal.A(j, j)) {
            ++paths.null_dimension;
        }
    }
    return paths;
}

RowPath choose_path(const PathChoice& paths, std::int32_t K, const double* b, const double* u) {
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
        return (K >= kSmallestKForTheDual || !paths.support_trusted) && negative <= positive
                   ? RowPath::dual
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

std::int32_t dual_step_bound(const PathChoice& paths, std::int32_t K) {
    return paths.well_conditioned ? K : paths.null_dimension + K / 8 + 4;
}

}  // namespace tamso::gram
