#include "solver/gram/row_solver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "solver/factor_qr/nnls_active_set.hpp"
#include "solver/gram/active_set.hpp"
#include "solver/gram/certificate.hpp"

namespace tamso::gram {

namespace {

// Whether v[0..K) is finite, without a branch per entry.
bool all_finite(const double* v, std::int32_t K) {
    bool finite = true;
    for (std::int32_t j = 0; j < K; ++j) {
        finite = finite & (std::abs(v[j]) <= std::numeric_limits<double>::max());
    }
    return finite;
}

}  // namespace

bool rejects_non_finite(const double* c, const double* warm, std::int32_t K, double* x) {
    if (all_finite(c, K) && (warm == nullptr || all_finite(warm, K))) {
        return false;
    }
    std::fill(x, x + K, std::numeric_limits<double>::quiet_NaN());
    return true;
}

RowSolver::RowSolver(const ScaledProblem& problem)
    : problem_(problem),
      scale_(problem),
      workspace_(problem.shared.K),
      b_(problem.shared.K),
      start_(problem.shared.K),
      y_(problem.shared.K),
      unconstrained_(problem.shared.K),
      dual_b_(problem.shared.K),
      multipliers_(problem.shared.K),
      scratch_(3 * static_cast<Eigen::Index>(problem.shared.K)),
      any_zero_diagonal_(std::find(problem.zero_diagonal.begin(), problem.zero_diagonal.end(),
                                   std::uint8_t{1}) != problem.zero_diagonal.end()) {}

GramRowResult RowSolver::solve(const double* c, const double* warm, std::int32_t max_iter,
                               double tol, RowStop& stop, double* x) {
    const std::int32_t K = problem_.shared.K;
    if (rejects_non_finite(c, warm, K, x)) {
        return {0, RowStatus::non_finite, RowPath::none};
    }
    GramRowResult result{0, RowStatus::converged, RowPath::none};
    if (!scale_.scale(c, b_.data())) {
        y_.setZero();
    } else {
        result = solve_scaled(warm, max_iter, tol, stop);
        if (result.status != RowStatus::converged) {
            // A stopped core ends as capped; its row is not worth a fallback.
            if (stop.stopped()) {
                return result;
            }
            fall_back(max_iter, tol, stop);
        }
    }
    return unscale(c, result, x);
}

bool RowSolver::zero_diagonal(std::int32_t j) const {
    return problem_.zero_diagonal[static_cast<std::size_t>(j)] != 0;
}

// The fast method on the scaled row, from the warm start's support when given; its result in
// y, certified.
GramRowResult RowSolver::solve_scaled(const double* warm, std::int32_t max_iter, double tol,
                                      RowStop& stop) {
    const std::int32_t K = problem_.shared.K;
    const double* start = nullptr;
    std::int32_t dual_steps = 0;
    RowPath path = RowPath::warm;
    if (warm != nullptr && !any_zero_diagonal_) {
        start = warm;
    } else if (warm != nullptr) {
        for (std::int32_t j = 0; j < K; ++j) {
            start_[j] = zero_diagonal(j) ? 0.0 : warm[j];
        }
        start = start_.data();
    } else {
        start = cold_start(max_iter, stop, &dual_steps, &path);
        if (stop.stopped()) {
            return {dual_steps, RowStatus::cap_fallback, path};
        }
    }
    const RowOutcome outcome = solve_active_set(problem_.shared, b_.data(), start,
                                                max_iter - dual_steps, workspace_, stop, y_.data());
    GramRowResult result{dual_steps + outcome.iterations, RowStatus::converged, path};
    if (outcome.end == RowEnd::capped || outcome.end == RowEnd::stopped) {
        result.status = RowStatus::cap_fallback;
    } else if (outcome.end == RowEnd::unproven) {
        result.status = RowStatus::check_fallback;
    } else if (!(certificate_violation(problem_.shared.A, b_.data(), y_.data(), scratch_.data()) <=
                 tol)) {
        result.status = RowStatus::check_fallback;
    }
    return result;
}

// The dual names the set of zeros; the primal then starts from the other variables. A dual
// that does not finish within its share of the steps leaves the row to the core's own start.
const double* RowSolver::cold_start(std::int32_t max_iter, RowStop& stop, std::int32_t* steps,
                                    RowPath* path) {
    const std::int32_t K = problem_.shared.K;
    if (K == 0 || !problem_.paths) {
        *path = core_start();
        return nullptr;
    }
    unconstrained_ = b_;
    problem_.shared.U.transpose().triangularView<Eigen::Lower>().solveInPlace(unconstrained_);
    problem_.shared.U.triangularView<Eigen::Upper>().solveInPlace(unconstrained_);
    const PathChoice& paths = *problem_.paths;
    *path = choose_path(paths, b_.data(), unconstrained_.data());
    if (*path == RowPath::primal_from_unconstrained) {
        return unconstrained_.data();
    }
    if (*path == RowPath::primal_from_empty) {
        start_.setZero();
        return start_.data();
    }
    const double largest = unconstrained_.cwiseAbs().maxCoeff();
    for (std::int32_t j = 0; j < K; ++j) {
        dual_b_[j] = -unconstrained_[j] / largest;
        start_[j] = unconstrained_[j] < 0.0 ? 1.0 : 0.0;
    }
    const std::int32_t cap = std::min(max_iter / 2, dual_step_bound(paths));
    const RowOutcome dual = solve_active_set(paths.dual, dual_b_.data(), start_.data(), cap,
                                             workspace_, stop, multipliers_.data());
    *steps = dual.iterations;
    if (dual.end != RowEnd::converged) {
        *path = RowPath::dual_given_up;
        return nullptr;
    }
    for (std::int32_t j = 0; j < K; ++j) {
        start_[j] = multipliers_[j] == 0.0 && !zero_diagonal(j) ? 1.0 : 0.0;
    }
    return start_.data();
}

RowPath RowSolver::core_start() const {
    return problem_.shared.unconstrained_start ? RowPath::primal_from_unconstrained
                                               : RowPath::primal_from_empty;
}

// The shipped method on the same scaled row, overwriting y:
// ||U y - z||^2 = y'Ay - 2b'y + z'z  with  U^T z = b. The row's cap bounds its outer
// (entering) iterations as it bounds the fast method's steps, so that no cap makes a row
// dearer than the fast method would have been without one.
void RowSolver::fall_back(std::int32_t max_iter, double tol, RowStop& stop) {
    Eigen::VectorXd z = b_;
    problem_.shared.U.transpose().triangularView<Eigen::Lower>().solveInPlace(z);
    y_ = factor_qr::nnls_active_set(problem_.shared.U, z, max_iter, std::max(tol, 0.0),
                                    [&stop] { return stop(); });
}

// x from y in the caller's variables. A variable with H_jj = 0 decouples: its term is
// -c_j x_j alone, so it is +inf where c_j > 0 and 0 otherwise.
GramRowResult RowSolver::unscale(const double* c, GramRowResult result, double* x) const {
    const std::int32_t K = problem_.shared.K;
    bool unbounded = false;
    bool overflow = false;
    if (!any_zero_diagonal_) {
        for (std::int32_t j = 0; j < K; ++j) {
            x[j] = scale_.unscale(j, y_[j]);
            overflow = overflow | std::isinf(x[j]);
        }
        if (overflow) {
            result.status = RowStatus::overflow;
        }
        return result;
    }
    for (std::int32_t j = 0; j < K; ++j) {
        if (zero_diagonal(j)) {
            unbounded = unbounded || c[j] > 0.0;
            x[j] = c[j] > 0.0 ? std::numeric_limits<double>::infinity() : 0.0;
        } else {
            x[j] = scale_.unscale(j, y_[j]);
            overflow = overflow || std::isinf(x[j]);
        }
    }
    if (unbounded) {
        result.status = RowStatus::unbounded;
    } else if (overflow) {
        result.status = RowStatus::overflow;
    }
    return result;
}

}  // namespace tamso::gram
