#include "solver/gram/row_solver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "solver/factor_qr/nnls_active_set.hpp"
#include "solver/gram/active_set.hpp"
#include "solver/gram/certificate.hpp"
#include "solver/gram/safeguard_counters.hpp"

namespace tamso::gram {
namespace {

// The dual's point is taken as the row's solution only this close to optimal, whatever the
// caller's tolerance: formed through A^-1, it can be accurate to far less than the primal's,
// and a row that lacks the digits is polished by the primal instead.
constexpr double kDualPointAccepted = 1e-14;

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
    ColdStart cold{nullptr, 0, RowPath::warm, false};
    if (warm != nullptr && !any_zero_diagonal_) {
        cold.start = warm;
    } else if (warm != nullptr) {
        for (std::int32_t j = 0; j < K; ++j) {
            start_[j] = zero_diagonal(j) ? 0.0 : warm[j];
        }
        cold.start = start_.data();
    } else {
        cold = cold_start(max_iter, tol, stop);
        if (stop.stopped()) {
            return {cold.steps, RowStatus::cap_fallback, cold.path};
        }
        if (cold.solved) {
            return {cold.steps, RowStatus::converged, cold.path};
        }
    }
    const RowOutcome outcome = solve_active_set(problem_.shared, b_.data(), cold.start,
                                                max_iter - cold.steps, workspace_, stop, y_.data());
    GramRowResult result{cold.steps + outcome.iterations, RowStatus::converged, cold.path};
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

// The dual names the set of zeros and gives y with them; the primal finishes from the other
// variables only where the certificate refuses that y. A dual that does not finish within its
// share of the steps leaves the row to the core's own start.
RowSolver::ColdStart RowSolver::cold_start(std::int32_t max_iter, double tol, RowStop& stop) {
    const std::int32_t K = problem_.shared.K;
    if (K == 0 || !problem_.paths) {
        return {nullptr, 0, core_start(), false};
    }
    unconstrained_ = b_;
    problem_.shared.U.transpose().triangularView<Eigen::Lower>().solveInPlace(unconstrained_);
    problem_.shared.U.triangularView<Eigen::Upper>().solveInPlace(unconstrained_);
    const PathChoice& paths = *problem_.paths;
    const RowPath path = choose_path(paths, K, b_.data(), unconstrained_.data());
    if (path == RowPath::primal_from_unconstrained) {
        return {unconstrained_.data(), 0, path, false};
    }
    if (path == RowPath::primal_from_empty) {
        start_.setZero();
        return {start_.data(), 0, path, false};
    }
    const double largest = unconstrained_.cwiseAbs().maxCoeff();
    for (std::int32_t j = 0; j < K; ++j) {
        dual_b_[j] = -unconstrained_[j] / largest;
        start_[j] = unconstrained_[j] < 0.0 ? 1.0 : 0.0;
    }
    const ScaledMatrix& dual = paths.dual->of(problem_.shared);
    const std::int32_t cap = std::min(max_iter / 2, dual_step_bound(paths, K));
    // u's negative entries miss about a third of a well-conditioned row's zeros, which then
    // join at once; on nearly singular A they are about as many as the optimum's.
    const auto dual_run = paths.well_conditioned ? solve_growing_active_set : solve_active_set;
    const RowOutcome outcome =
        dual_run(dual, dual_b_.data(), start_.data(), cap, workspace_, stop, multipliers_.data());
    if (outcome.end != RowEnd::converged) {
        return {nullptr, outcome.iterations, RowPath::dual_given_up, false};
    }
    if (take_dual_point(dual, largest, tol) && !safeguard_counters::polish_every_dual_point()) {
        return {nullptr, outcome.iterations, path, true};
    }
    safeguard_counters::record(safeguard_counters::Event::dual_point_polished);
    for (std::int32_t j = 0; j < K; ++j) {
        start_[j] = multipliers_[j] == 0.0 && !zero_diagonal(j) ? 1.0 : 0.0;
    }
    return {start_.data(), outcome.iterations, path, false};
}

// y = u + A^-1 l from the dual's multipliers l (scaled by 1 / largest |u_j|), zero where a
// bound holds and where rounding leaves a free entry below zero. True when the certificate
// accepts it at the caller's tolerance and at kDualPointAccepted.
bool RowSolver::take_dual_point(const ScaledMatrix& dual, double largest, double tol) {
    const std::int32_t K = problem_.shared.K;
    std::int32_t* const bounds = workspace_.kept();
    std::int32_t n = 0;
    for (std::int32_t k = 0; k < K; ++k) {
        if (multipliers_[k] > 0.0) {
            bounds[n++] = k;
        }
    }
    double* const y = y_.data();
    for (std::int32_t j = 0; j < K; ++j) {
        y[j] = unconstrained_[j];
    }
    const auto column = [&dual](std::int32_t k) {
        return dual.A.data() + std::ptrdiff_t{k} * dual.K;
    };
    // Four columns a pass, each entry's sum in the order of k.
    std::int32_t m = 0;
    for (; m + 3 < n; m += 4) {
        const double* const a0 = column(bounds[m]);
        const double* const a1 = column(bounds[m + 1]);
        const double* const a2 = column(bounds[m + 2]);
        const double* const a3 = column(bounds[m + 3]);
        const double l0 = largest * multipliers_[bounds[m]];
        const double l1 = largest * multipliers_[bounds[m + 1]];
        const double l2 = largest * multipliers_[bounds[m + 2]];
        const double l3 = largest * multipliers_[bounds[m + 3]];
        for (std::int32_t j = 0; j < K; ++j) {
            y[j] = (((y[j] + l0 * a0[j]) + l1 * a1[j]) + l2 * a2[j]) + l3 * a3[j];
        }
    }
    for (; m < n; ++m) {
        const double* const a = column(bounds[m]);
        const double l = largest * multipliers_[bounds[m]];
        for (std::int32_t j = 0; j < K; ++j) {
            y[j] += l * a[j];
        }
    }
    for (std::int32_t j = 0; j < K; ++j) {
        if (multipliers_[j] > 0.0 || !(y_[j] > 0.0)) {
            y_[j] = 0.0;
        }
    }
    return certificate_violation(problem_.shared.A, b_.data(), y_.data(), scratch_.data()) <=
           std::min(tol, kDualPointAccepted);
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
