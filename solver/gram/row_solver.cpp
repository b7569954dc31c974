#include "solver/gram/row_solver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "solver/factor_qr/nnls_active_set.hpp"
#include "solver/gram/active_set.hpp"
#include "solver/gram/certificate.hpp"

namespace tamso::gram {
namespace {

bool all_finite(const double* v, Eigen::Index n) {
    for (Eigen::Index j = 0; j < n; ++j) {
        if (!std::isfinite(v[j])) {
            return false;
        }
    }
    return true;
}

// The shipped method's cap counts entering steps; three per variable, as SciPy's nnls allows,
// and never fewer than its default of 200, so that the fallback is not the weaker method.
std::int32_t fallback_outer_iterations(std::int32_t K) {
    const std::int64_t cap = std::max<std::int64_t>(200, 3 * static_cast<std::int64_t>(K));
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(cap, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

RowSolver::RowSolver(const ScaledProblem& problem)
    : problem_(problem),
      workspace_(problem.shared.K),
      b_(problem.shared.K),
      x0_(problem.shared.K),
      y_(problem.shared.K) {}

GramRowResult RowSolver::solve(const double* c, const double* x0, std::int32_t max_iter, double tol,
                               double* x) {
    const std::int32_t K = problem_.shared.K;
    if (!all_finite(c, K) || (x0 != nullptr && !all_finite(x0, K))) {
        std::fill(x, x + K, std::numeric_limits<double>::quiet_NaN());
        return {0, RowStatus::non_finite};
    }
    const double s = scale(c);
    GramRowResult result{0, RowStatus::converged};
    if (s == 0.0) {
        y_.setZero();
    } else {
        result = solve_scaled(x0, max_iter, tol);
        if (result.status != RowStatus::converged) {
            fall_back(tol);
        }
    }
    return unscale(c, s, result, x);
}

bool RowSolver::zero_diagonal(std::int32_t j) const {
    return problem_.zero_diagonal[static_cast<std::size_t>(j)] != 0;
}

// In the scaled variables x = D x_hat the objective is  x_hat'A x_hat - (Dc)'x_hat. A variable
// with H_jj = 0 decouples: its term is -c_j x_j alone, and it takes no part in the solve
// (b_j = 0 with A's unit diagonal gives it 0 there). With b = Dc / s the objective is
// (s^2 / 4)(y'Ay - 2b'y) at x_hat = (s / 2) y: the core sees a problem of unit size whatever
// the units of H and c. Writes b and returns s, 0 when b is zero.
double RowSolver::scale(const double* c) {
    const std::int32_t K = problem_.shared.K;
    double s = 0.0;
    for (std::int32_t j = 0; j < K; ++j) {
        if (zero_diagonal(j)) {
            b_[j] = 0.0;
        } else {
            b_[j] = problem_.scale[j] * c[j];
            s = std::max(s, std::abs(b_[j]));
        }
    }
    if (s != 0.0) {
        b_ /= s;
    }
    return s;
}

// The fast method on the scaled row, from x0's support when given; its result in y, certified.
GramRowResult RowSolver::solve_scaled(const double* x0, std::int32_t max_iter, double tol) {
    const std::int32_t K = problem_.shared.K;
    const double* start = nullptr;
    if (x0 != nullptr) {
        for (std::int32_t j = 0; j < K; ++j) {
            x0_[j] = zero_diagonal(j) ? 0.0 : x0[j];
        }
        start = x0_.data();
    }
    const RowOutcome outcome =
        solve_active_set(problem_.shared, b_.data(), start, max_iter, workspace_, y_.data());
    GramRowResult result{outcome.iterations, RowStatus::converged};
    if (outcome.end == RowEnd::capped) {
        result.status = RowStatus::cap_fallback;
    } else if (outcome.end == RowEnd::unproven) {
        result.status = RowStatus::check_fallback;
    } else if (!(certificate_violation(problem_.shared.A, b_.data(), y_.data()) <= tol)) {
        result.status = RowStatus::check_fallback;
    }
    return result;
}

// The shipped method on the same scaled row, overwriting y:
// ||U y - z||^2 = y'Ay - 2b'y + z'z  with  U^T z = b.
void RowSolver::fall_back(double tol) {
    const std::int32_t K = problem_.shared.K;
    Eigen::VectorXd z = b_;
    problem_.shared.U.transpose().triangularView<Eigen::Lower>().solveInPlace(z);
    y_ = factor_qr::nnls_active_set(problem_.shared.U, z, fallback_outer_iterations(K),
                                    std::max(tol, 0.0));
}

// x = D (s / 2) y in the caller's variables; a variable with H_jj = 0 is +inf where c_j > 0.
GramRowResult RowSolver::unscale(const double* c, double s, GramRowResult result, double* x) const {
    const std::int32_t K = problem_.shared.K;
    const double half_s = s / 2.0;
    bool unbounded = false;
    for (std::int32_t j = 0; j < K; ++j) {
        if (zero_diagonal(j)) {
            unbounded = unbounded || c[j] > 0.0;
            x[j] = c[j] > 0.0 ? std::numeric_limits<double>::infinity() : 0.0;
        } else {
            x[j] = problem_.scale[j] * (half_s * y_[j]);
        }
    }
    if (unbounded) {
        result.status = RowStatus::unbounded;
    }
    return result;
}

}  // namespace tamso::gram
