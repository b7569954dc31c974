#include "solver/gram/simplex/row_solver.hpp"

#include <algorithm>
#include <cmath>

#include "solver/gram/simplex/active_set.hpp"
#include "solver/gram/simplex/certificate.hpp"

namespace tamso::gram::simplex {
RowSolver::RowSolver(const Problem& problem)
    : problem_(problem),
      scale_(problem.scaled),
      workspace_(problem.scaled.shared.K),
      b_(problem.scaled.shared.K),
      warm_(problem.scaled.shared.K),
      y_(problem.scaled.shared.K),
      scratch_(2 * static_cast<Eigen::Index>(problem.scaled.shared.K)) {}

GramRowResult RowSolver::solve(const double* c, const double* warm, std::int32_t max_iter,
                               double tol, RowStop& stop, double* x) {
    const std::int32_t K = problem_.scaled.shared.K;
    if (rejects_non_finite(c, warm, K, x)) {
        return {0, RowStatus::non_finite, RowPath::none};
    }
    const double* const d = problem_.weights.data();
    const double L = problem_.largest_scale;

    // With x_j = d_j y_j the objective is (y'Ay - 2b'y) / L^2 with b_j = D_j c_j L / 2. The
    // variables with H_jj = 0 have the linear objective -c_j x_j; on the simplex only the one
    // with the largest c_j (the lowest index among equals) can gain, and its share is the slack
    // z, whose objective -c_j z is -2 gain z / L^2 with gain = c_j L^2 / 2.
    scale_.weigh(c, 0.5 * L, b_.data());
    std::int32_t slack_variable = -1;
    for (std::int32_t j = 0; j < K; ++j) {
        if (!(d[j] > 0.0) && (slack_variable < 0 || c[j] > c[slack_variable])) {
            slack_variable = j;
        }
    }
    std::fill(x, x + K, 0.0);
    if (!(L > 0.0)) {
        // Every variable has H_jj = 0: the whole share goes to the slack's variable.
        x[slack_variable] = 1.0;
        return {0, RowStatus::converged, RowPath::none};
    }
    const bool has_slack = slack_variable >= 0;
    const double gain = has_slack ? (c[slack_variable] * L) * (0.5 * L) : 0.0;

    Row row{b_.data(), has_slack, gain, nullptr, false};
    if (warm != nullptr) {
        for (std::int32_t j = 0; j < K; ++j) {
            warm_[j] = d[j] > 0.0 ? warm[j] : 0.0;
            row.slack_start = row.slack_start || (!(d[j] > 0.0) && warm[j] > 0.0);
        }
        row.warm = warm_.data();
    }

    double z = 0.0;
    const RowOutcome outcome = solve_active_set(problem_, row, max_iter, FactorUse::updated,
                                                workspace_, stop, y_.data(), &z);
    // The start the core took: X0's, or the one that the call's H gives every cold row.
    const RowPath path = warm != nullptr                     ? RowPath::warm
                         : problem_.core.unconstrained_start ? RowPath::primal_from_unconstrained
                                                             : RowPath::primal_from_empty;
    GramRowResult result{outcome.iterations, RowStatus::converged, path};
    if (outcome.end == RowEnd::stopped) {
        return result;
    }
    if (outcome.end == RowEnd::capped) {
        result.status = RowStatus::cap_fallback;
    } else if (outcome.end == RowEnd::unproven) {
        result.status = RowStatus::check_fallback;
    } else {
        if (!(certificate_violation(problem_.scaled.shared.A, d, b_.data(), has_slack, gain,
                                    y_.data(), z, scratch_.data()) <= tol)) {
            result.status = RowStatus::check_fallback;
        }
    }
    if (result.status != RowStatus::converged) {
        const Row fresh{b_.data(), has_slack, gain, nullptr, false};
        solve_active_set(problem_, fresh, max_iter, FactorUse::refactored, workspace_, stop,
                         y_.data(), &z);
    }

    // The point meets the equality to rounding; dividing by its sum makes the caller's sum 1
    // to the last places whatever the cancellation in the multiplier, and a vertex exactly 1.
    double sum = 0.0;
    for (std::int32_t j = 0; j < K; ++j) {
        if (d[j] > 0.0) {
            x[j] = d[j] * y_[j];
        }
        sum += x[j];
    }
    if (has_slack) {
        x[slack_variable] = z;
        sum += z;
    }
    for (std::int32_t j = 0; j < K; ++j) {
        x[j] /= sum;
    }
    return result;
}

}  // namespace tamso::gram::simplex
