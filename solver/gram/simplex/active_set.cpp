#include "solver/gram/simplex/active_set.hpp"

#include <cmath>
#include <limits>

#include "solver/gram/active_set_loop.hpp"
#include "solver/gram/active_set_steps.hpp"
#include "solver/gram/safeguard_counters.hpp"

namespace tamso::gram::simplex {
namespace {

using safeguard_counters::Event;
using safeguard_counters::record;

// Each move onto the equality leaves about eps of the last one's residual: from the largest
// double's residual, 1 is reached in about twenty.
constexpr std::int32_t kMostEqualityMoves = 32;

// One row's run of the active set with the equality d'y + z = 1: the passive set's solution
// is the minimiser on it with the equality, and the slack z, where there is one, is a variable
// of its own outside the factor.
class SimplexRun final : public ActiveSetSteps<SimplexRun> {
   public:
    SimplexRun(const Problem& problem, const Row& row, std::int32_t max_iter, FactorUse factor_use,
               Workspace& workspace, RowStop& stop)
        : ActiveSetSteps(problem.core.A, workspace, stop, max_iter,
                         factor_use == FactorUse::refactored),
          problem_(problem),
          d_(problem.weights.data()),
          has_slack_(row.has_slack),
          gain_(row.slack_gain) {}

    RowOutcome run(const Row& row, double* y, double* slack) {
        begin(row.b);
        const bool converged = start(row) && run_active_set(*this);
        for (std::int32_t j = 0; j < K_; ++j) {
            y[j] = ws_.x()[j];
        }
        *slack = slack_value_;
        return steps_.outcome(converged, unproven_);
    }

    // s (by position), slack_new_ and nu_ for the current passive set: the minimiser on it
    // with the equality. u = R^-1 R^-T b_P comes from the factor's own right-hand side, and
    // e = R^-T d_P gives d'A_PP^-1 d = e'e and v = R^-1 e. False when the passive set is empty.
    bool solve_passive() {
        double* const s = ws_.s();
        double* const step = ws_.step();
        const std::int32_t p = factor_.size();
        factor_.solve(s);
        if (p > 0) {
            for (std::int32_t m = 0; m < p; ++m) {
                step[m] = d_[factor_.variable(m)];
            }
            factor_.solve_transposed_in_place(step, p);
        }
        if (slack_passive_) {
            nu_ = gain_;
        } else {
            if (p == 0) {
                return false;
            }
            double du = 0.0;
            double ee = 0.0;
            for (std::int32_t m = 0; m < p; ++m) {
                du += d_[factor_.variable(m)] * s[m];
                ee += step[m] * step[m];
            }
            nu_ = (du - 1.0) / ee;
        }
        factor_.solve_in_place(step, p);
        double weight = 0.0;
        for (std::int32_t m = 0; m < p; ++m) {
            s[m] -= nu_ * step[m];
            weight += d_[factor_.variable(m)] * s[m];
        }
        if (slack_passive_) {
            slack_new_ = 1.0 - weight;
            return true;
        }
        restore_equality(1.0 - weight);
        return true;
    }

    // One step of iterative refinement of the passive set's point and multiplier: with the
    // reduced duals r_P (the residual of  A_PP y_P + nu d_P = b_P), solve  A_PP dy + dnu d_P =
    // r_P with d_P'dy = 1 - d_P'y_P (dnu = 0 while the slack is passive; it takes up the change).
    void refine() {
        double* const s = ws_.s();
        double* const step = ws_.step();
        const std::int32_t p = factor_.size();
        for (std::int32_t m = 0; m < p; ++m) {
            const std::int32_t j = factor_.variable(m);
            s[m] = ws_.w()[j] - nu_ * d_[j];
            step[m] = d_[j];
        }
        factor_.solve_transposed_in_place(s, p);
        factor_.solve_transposed_in_place(step, p);
        double dnu = 0.0;
        if (!slack_passive_) {
            double de = 0.0;
            double ee = 0.0;
            for (std::int32_t m = 0; m < p; ++m) {
                de += step[m] * s[m];
                ee += step[m] * step[m];
            }
            dnu = (de - equality_residual()) / ee;
        }
        factor_.solve_in_place(s, p);
        factor_.solve_in_place(step, p);
        double weight = 0.0;
        for (std::int32_t m = 0; m < p; ++m) {
            const std::int32_t j = factor_.variable(m);
            s[m] = ws_.x()[j] + (s[m] - dnu * step[m]);
            weight += d_[j] * s[m];
        }
        nu_ += dnu;
        if (slack_passive_) {
            slack_new_ = 1.0 - weight;
        } else {
            restore_equality(1.0 - weight);
        }
    }

    // The variable (or the slack) of largest reduced dual enters, one per computation of the
    // dual; one refused goes out of the running until the point moves.
    Entering enter_from_dual(std::int32_t& point) {
        const std::int32_t j = best_candidate(point);
        if (j == kNone) {
            return Entering::none;
        }
        if (!steps_.take()) {
            return Entering::stopped;
        }
        const double nu = nu_;
        const bool entered = j == kSlack ? enter_slack(point) : append_entering(j, point);
        if (unproven_) {
            return Entering::stopped;
        }
        if (!entered) {
            nu_ = nu;
            return Entering::retry;
        }
        if (!descend()) {
            return Entering::stopped;
        }
        ++point;
        return Entering::entered;
    }

    // The hooks of the equality and its slack. Without a slack the core's matrix is
    // A + d d' (see Problem), whose null directions keep d'y: the point may move along them.
    bool may_step_along_null_direction() const { return !has_slack_; }
    bool nothing_passive() const { return factor_.size() == 0 && !slack_passive_; }
    bool slack_leaves() const { return slack_passive_ && !(slack_new_ > 0.0); }
    void release_slack() { slack_passive_ = false; }
    bool slack_positive() const { return !slack_passive_ || slack_new_ > 0.0; }
    void limit_step_by_slack(double& alpha) const {
        if (slack_passive_ && !(slack_new_ > 0.0)) {
            alpha = std::fmin(alpha, ratio(slack_value_, slack_new_));
        }
    }
    void move_slack(double alpha) {
        if (slack_passive_) {
            slack_value_ = moved(slack_value_, slack_new_, alpha);
            if (!(slack_value_ > 0.0)) {
                slack_value_ = 0.0;
                slack_passive_ = false;
            }
        }
    }
    void take_slack() { slack_value_ = slack_new_; }
    double constraint(std::int32_t j) const { return nu_ * d_[j]; }
    bool equality_off() const {
        return !(std::abs(equality_residual()) <= active_set_thresholds::kResidual);
    }

    // The vertex of least objective: y_j = 1 / d_j, objective A_jj / d_j^2 - 2 b_j / d_j, or
    // the slack alone at -2 slack_gain. Ties go to the lower index, then to the slack.
    void start_at_best_vertex() {
        double best = std::numeric_limits<double>::infinity();
        std::int32_t best_j = -1;
        for (std::int32_t j = 0; j < K_; ++j) {
            if (!in_solve(j)) {
                continue;
            }
            const double yj = 1.0 / d_[j];
            const double value = (A_(j, j) * yj - 2.0 * ws_.b()[j]) * yj;
            if (value < best) {
                best = value;
                best_j = j;
            }
        }
        if (has_slack_ && (best_j < 0 || -2.0 * gain_ < best)) {
            slack_passive_ = true;
        } else if (factor_.append(A_, best_j, ws_.b()[best_j],
                                  active_set_thresholds::kDependence)) {
            ws_.passive()[best_j] = 1;
        } else {
            record(Event::dependent_column_refused);
        }
        factor_.mark_built();
        solve_passive();
    }

   private:
    static constexpr std::int32_t kNone = -1;
    static constexpr std::int32_t kSlack = -2;

    // Brings s, whose d's misses 1 by `residual`, onto the equality by moving along v (in
    // step), which changes d's alone at the passive set's stationarity and so only nu. u - nu v
    // cancels where nu v is large, by the rounding of those terms: far beyond 1 where b is
    // large against A (the linear term dominates). Each move leaves the rounding of the last
    // one, about eps of it, so the moves repeat while the residual shrinks.
    void restore_equality(double residual) {
        double* const s = ws_.s();
        const double* const v = ws_.step();
        const std::int32_t p = factor_.size();
        double dv = 0.0;
        for (std::int32_t m = 0; m < p; ++m) {
            dv += d_[factor_.variable(m)] * v[m];
        }
        for (std::int32_t move = 1;; ++move) {
            const double shift = residual / dv;
            for (std::int32_t m = 0; m < p; ++m) {
                s[m] += shift * v[m];
            }
            nu_ -= shift;
            // A residual within rounding leaves only rounding after one move.
            if (!(std::abs(residual) > active_set_thresholds::kResidual) ||
                move == kMostEqualityMoves) {
                break;
            }
            double weight = 0.0;
            for (std::int32_t m = 0; m < p; ++m) {
                weight += d_[factor_.variable(m)] * s[m];
            }
            const double next = 1.0 - weight;
            if (!(std::abs(next) < std::abs(residual))) {
                break;
            }
            residual = next;
        }
        slack_new_ = 0.0;
    }

    bool in_solve(std::int32_t j) const { return d_[j] > 0.0; }

    // The starting passive set: the warm start's, or else the support of the minimiser without
    // the bounds, factored afresh in ascending order and shrunk until its equality-constrained
    // point is positive; the best vertex when nothing is left.
    bool start(const Row& row) {
        std::int32_t n = 0;
        if (row.warm != nullptr) {
            for (std::int32_t j = 0; j < K_; ++j) {
                // Written so that NaN stays out.
                if (in_solve(j) && row.warm[j] > 0.0) {
                    ws_.kept()[n++] = j;
                }
            }
            slack_passive_ = has_slack_ && row.slack_start;
        } else if (problem_.core.unconstrained_start && !always_refactor_) {
            n = unconstrained_support();
        }
        factor_start(n);
        return shrink_to_positive();
    }

    // y = A^-1 (b - nu d) with d'y + z = 1: nu = slack_gain with a slack, else from d'y = 1.
    // Lists its positive entries in kept() and returns their count; makes the slack passive if they
    // leave it a share.
    std::int32_t unconstrained_support() {
        const auto& U = problem_.core.U;
        double* const u = ws_.step();
        Eigen::Map<Eigen::VectorXd> u_vector(u, K_);
        u_vector = Eigen::Map<const Eigen::VectorXd>(ws_.b(), K_);
        U.transpose().triangularView<Eigen::Lower>().solveInPlace(u_vector);
        U.triangularView<Eigen::Upper>().solveInPlace(u_vector);
        const double* const v = problem_.solved_weights.data();
        double nu = gain_;
        if (!has_slack_) {
            double du = 0.0;
            double dv = 0.0;
            for (std::int32_t j = 0; j < K_; ++j) {
                du += d_[j] * u[j];
                dv += d_[j] * v[j];
            }
            nu = (du - 1.0) / dv;
        }
        double weight = 0.0;
        std::int32_t n = 0;
        for (std::int32_t j = 0; j < K_; ++j) {
            if (in_solve(j) && u[j] - nu * v[j] > 0.0) {
                weight += d_[j] * (u[j] - nu * v[j]);
                ws_.kept()[n++] = j;
            }
        }
        slack_passive_ = has_slack_ && weight < 1.0;
        return n;
    }

    // Frees the slack and solves; undoes it when the slack comes out without a positive share,
    // for in exact arithmetic it would have one.
    bool enter_slack(std::int32_t point) {
        slack_passive_ = true;
        solve_passive();
        if (slack_new_ > 0.0) {
            return true;
        }
        slack_passive_ = false;
        slack_refused_at_ = point;
        refused_with_positive_dual_ = point;
        record(Event::entering_undone);
        return false;
    }

    // The variable outside the passive set (or the slack) of largest reduced dual
    // w_j - nu d_j above rounding, ties to the lower index and then to the slack; kNone when
    // there is none. Notes whether a reduced dual is NaN.
    std::int32_t best_candidate(std::int32_t point) {
        for (;;) {
            dual_undefined_ = false;
            std::int32_t best = kNone;
            double best_value = 0.0;
            for (std::int32_t j = 0; j < K_; ++j) {
                if (ws_.passive()[j] != 0 || !in_solve(j) || ws_.refused_at()[j] == point) {
                    continue;
                }
                const double r = ws_.w()[j] - nu_ * d_[j];
                if (r > best_value) {
                    best_value = r;
                    best = j;
                }
                dual_undefined_ = dual_undefined_ || std::isnan(r);
            }
            if (has_slack_ && !slack_passive_ && slack_refused_at_ != point) {
                const double r = gain_ - nu_;
                if (r > best_value &&
                    r > active_set_thresholds::kNoiseFloor * (std::abs(gain_) + std::abs(nu_))) {
                    return kSlack;
                }
            }
            if (best == kNone) {
                return kNone;
            }
            double scale;
            const double r = dual_value(best, &scale);
            if (above_noise_floor(best, point, r, scale)) {
                return best;
            }
        }
    }

    // 1 - d'y - z at the current point.
    double equality_residual() const {
        double weight = slack_value_;
        const std::int32_t p = factor_.size();
        for (std::int32_t m = 0; m < p; ++m) {
            const std::int32_t j = factor_.variable(m);
            weight += d_[j] * ws_.x()[j];
        }
        return 1.0 - weight;
    }

    const Problem& problem_;
    const double* const d_;
    const bool has_slack_;
    const double gain_;
    bool slack_passive_ = false;
    double slack_value_ = 0.0;  // the slack at the current point
    double slack_new_ = 0.0;    // the slack at the passive set's solution
    double nu_ = 0.0;           // the multiplier of the passive set's solution
    std::int32_t slack_refused_at_ = 0;
};

}  // namespace

RowOutcome solve_active_set(const Problem& problem, const Row& row, std::int32_t max_iter,
                            FactorUse factor_use, Workspace& workspace, RowStop& stop, double* y,
                            double* slack) {
    SimplexRun run(problem, row, max_iter, factor_use, workspace, stop);
    return run.run(row, y, slack);
}

}  // namespace tamso::gram::simplex
