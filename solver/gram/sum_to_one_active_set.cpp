#include "solver/gram/sum_to_one_active_set.hpp"

#include <cmath>
#include <limits>

#include "solver/gram/active_set_thresholds.hpp"
#include "solver/gram/safeguard_counters.hpp"
#include "solver/gram/step_budget.hpp"

namespace tamso::gram {
namespace {

using safeguard_counters::Event;
using safeguard_counters::record;
// The thresholds of the problem without the equality, for the same reasons.
using namespace active_set_thresholds;

// One row's solve; like the core without the equality, everything it touches lives in the
// thread's workspace or is shared and read-only, and is written before it is read.
class SumToOneSolve {
   public:
    SumToOneSolve(const SumToOneProblem& problem, const SumToOneRow& row, std::int32_t max_iter,
                  FactorUse factor_use, Workspace& workspace, RowStop& stop)
        : problem_(problem),
          steps_(stop, max_iter),
          A_(problem.scaled.shared.A),
          d_(problem.weights.data()),
          K_(problem.scaled.shared.K),
          factor_(workspace.factor()),
          b_(workspace.b()),
          x_(workspace.x()),
          w_(workspace.w()),
          s_(workspace.s()),
          step_(workspace.step()),
          passive_(workspace.passive()),
          refused_at_(workspace.refused_at()),
          removals_(workspace.removals()),
          kept_(workspace.kept()),
          has_slack_(row.has_slack),
          gain_(row.slack_gain),
          refactor_(factor_use == FactorUse::refactored) {
        for (std::int32_t j = 0; j < K_; ++j) {
            b_[j] = row.b[j];
            x_[j] = 0.0;
            passive_[j] = 0;
            refused_at_[j] = 0;
        }
    }

    RowOutcome run(const SumToOneRow& row, double* y, double* slack) {
        const bool converged = start(row) && iterate();
        for (std::int32_t j = 0; j < K_; ++j) {
            y[j] = x_[j];
        }
        *slack = slack_value_;
        return steps_.outcome(converged, unproven_);
    }

   private:
    bool in_solve(std::int32_t j) const { return d_[j] > 0.0; }

    // The starting free set: the warm start's, or else the support of the minimiser without
    // the bounds, factored afresh in ascending order and shrunk until its equality-constrained
    // point is positive; the best vertex when nothing is left.
    bool start(const SumToOneRow& row) {
        std::int32_t n = 0;
        if (row.x0 != nullptr) {
            for (std::int32_t j = 0; j < K_; ++j) {
                // Written so that NaN stays out.
                if (in_solve(j) && row.x0[j] > 0.0) {
                    kept_[n++] = j;
                }
            }
            slack_free_ = has_slack_ && row.slack_start;
        } else if (problem_.scaled.shared.unconstrained_start && !refactor_) {
            n = unconstrained_support();
        }
        factor_.factor_afresh(A_, kept_, n, b_, kDependence,
                              [](std::int32_t) { record(Event::dependent_column_refused); });
        for (std::int32_t m = 0; m < factor_.size(); ++m) {
            passive_[factor_.variable(m)] = 1;
        }
        for (;;) {
            if (factor_.size() == 0 && !slack_free_) {
                start_at_best_vertex();
                break;
            }
            solve_passive();
            const std::int32_t p = factor_.size();
            std::int32_t n_removals = 0;
            for (std::int32_t m = 0; m < p; ++m) {
                if (!(s_[m] > 0.0)) {
                    removals_[n_removals++] = m;
                    passive_[factor_.variable(m)] = 0;
                }
            }
            const bool slack_leaves = slack_free_ && !(slack_new_ > 0.0);
            if (n_removals == 0 && !slack_leaves) {
                break;
            }
            if (!steps_.take()) {
                return false;
            }
            slack_free_ = slack_free_ && !slack_leaves;
            remove_positions(n_removals);
        }
        take_passive_point();
        return true;
    }

    // y = A^-1 (b - nu d) with d'y + z = 1: nu = slack_gain with a slack, else from d'y = 1.
    // Lists its positive entries in kept_ and returns their count; frees the slack if they
    // leave it a share.
    std::int32_t unconstrained_support() {
        const auto& U = problem_.scaled.shared.U;
        Eigen::Map<Eigen::VectorXd> u(step_, K_);
        u = Eigen::Map<const Eigen::VectorXd>(b_, K_);
        U.transpose().triangularView<Eigen::Lower>().solveInPlace(u);
        U.triangularView<Eigen::Upper>().solveInPlace(u);
        const double* const v = problem_.solved_weights.data();
        double nu = gain_;
        if (!has_slack_) {
            double du = 0.0;
            double dv = 0.0;
            for (std::int32_t j = 0; j < K_; ++j) {
                du += d_[j] * step_[j];
                dv += d_[j] * v[j];
            }
            nu = (du - 1.0) / dv;
        }
        double weight = 0.0;
        std::int32_t n = 0;
        for (std::int32_t j = 0; j < K_; ++j) {
            if (in_solve(j) && step_[j] - nu * v[j] > 0.0) {
                weight += d_[j] * (step_[j] - nu * v[j]);
                kept_[n++] = j;
            }
        }
        slack_free_ = has_slack_ && weight < 1.0;
        return n;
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
            const double value = (A_(j, j) * yj - 2.0 * b_[j]) * yj;
            if (value < best) {
                best = value;
                best_j = j;
            }
        }
        if (has_slack_ && (best_j < 0 || -2.0 * gain_ < best)) {
            slack_free_ = true;
        } else {
            append_at_start(best_j);
        }
        factor_.mark_built();
        solve_passive();
    }

    void append_at_start(std::int32_t j) {
        if (factor_.append(A_, j, b_[j], kDependence)) {
            passive_[j] = 1;
        } else {
            record(Event::dependent_column_refused);
        }
    }

    // s (by position), slack_new_ and nu_ for the current free set: the minimiser on it with
    // the equality. u = R^-1 R^-T b_F comes from the factor's own right-hand side, and
    // e = R^-T d_F gives d'A_FF^-1 d = e'e and v = R^-1 e. False when the free set is empty.
    bool solve_passive() {
        const std::int32_t p = factor_.size();
        factor_.solve(s_);
        if (p > 0) {
            for (std::int32_t m = 0; m < p; ++m) {
                step_[m] = d_[factor_.variable(m)];
            }
            factor_.solve_transposed_in_place(step_, p);
        }
        if (slack_free_) {
            nu_ = gain_;
        } else {
            if (p == 0) {
                return false;
            }
            double du = 0.0;
            double ee = 0.0;
            for (std::int32_t m = 0; m < p; ++m) {
                du += d_[factor_.variable(m)] * s_[m];
                ee += step_[m] * step_[m];
            }
            nu_ = (du - 1.0) / ee;
        }
        factor_.solve_in_place(step_, p);
        double weight = 0.0;
        for (std::int32_t m = 0; m < p; ++m) {
            s_[m] -= nu_ * step_[m];
            weight += d_[factor_.variable(m)] * s_[m];
        }
        if (slack_free_) {
            slack_new_ = 1.0 - weight;
            return true;
        }
        // u - nu v cancels where nu v is large: d's misses 1 by the rounding of those terms.
        // Moving along v, which changes d's alone at the free set's stationarity, restores it.
        double dv = 0.0;
        for (std::int32_t m = 0; m < p; ++m) {
            dv += d_[factor_.variable(m)] * step_[m];
        }
        const double shift = (1.0 - weight) / dv;
        for (std::int32_t m = 0; m < p; ++m) {
            s_[m] += shift * step_[m];
        }
        nu_ -= shift;
        slack_new_ = 0.0;
        return true;
    }

    // From a point that is optimal on its free set, the free variable or slack of largest
    // reduced dual enters, until none has one above rounding.
    bool iterate() {
        // Points are numbered so that a refusal holds only until the point moves.
        std::int32_t point = 1;
        std::int32_t repairs = 0;
        for (;;) {
            if (factor_.updates_since_built() > kUpdatesPerRebuild * K_) {
                rebuild_in_place(Event::refactored_after_updates);
                if (!descend()) {
                    return false;
                }
            }
            compute_dual();
            const std::int32_t j = best_candidate(point);
            if (j == kNone) {
                // No variable may enter: optimal, unless the free set's point is inaccurate.
                if (repairs < kRepairs && passive_residual_too_large()) {
                    // First rebuild a drifted factor; with a fresh one, refine the point.
                    if (factor_.updates_since_built() > 0) {
                        rebuild_in_place(Event::refactored_for_residual);
                    } else {
                        refine();
                    }
                    ++repairs;
                    if (!descend()) {
                        return false;
                    }
                    continue;
                }
                // A variable that should enter but could not leaves the point unproven.
                if (refused_with_positive_dual_ == point) {
                    record(Event::unresolved_refusal);
                    unproven_ = true;
                    return false;
                }
                return true;
            }
            if (!steps_.take()) {
                return false;
            }
            if (!enter(j, point)) {
                continue;
            }
            if (!descend()) {
                return false;
            }
            ++point;
            repairs = 0;
        }
    }

    // Repairs of an inaccurate point before it is given up to the certificate: a rebuild and
    // two refinements cover the cancellation that weights d of many decades bring.
    static constexpr std::int32_t kRepairs = 3;

    // One step of iterative refinement of the free set's point and multiplier: with the
    // reduced duals r_F (the residual of  A_FF y_F + nu d_F = b_F), solve  A_FF dy + dnu d_F = r_F
    // with d_F'dy = 1 - d_F'y_F (dnu = 0 while the slack is free; it takes up the change).
    void refine() {
        record(Event::refined);
        const std::int32_t p = factor_.size();
        for (std::int32_t m = 0; m < p; ++m) {
            const std::int32_t j = factor_.variable(m);
            s_[m] = w_[j] - nu_ * d_[j];
            step_[m] = d_[j];
        }
        factor_.solve_transposed_in_place(s_, p);
        factor_.solve_transposed_in_place(step_, p);
        double dnu = 0.0;
        if (!slack_free_) {
            double de = 0.0;
            double ee = 0.0;
            for (std::int32_t m = 0; m < p; ++m) {
                de += step_[m] * s_[m];
                ee += step_[m] * step_[m];
            }
            dnu = (de - equality_residual()) / ee;
        }
        factor_.solve_in_place(s_, p);
        factor_.solve_in_place(step_, p);
        double weight = 0.0;
        for (std::int32_t m = 0; m < p; ++m) {
            const std::int32_t j = factor_.variable(m);
            s_[m] = x_[j] + (s_[m] - dnu * step_[m]);
            weight += d_[j] * s_[m];
        }
        nu_ += dnu;
        slack_new_ = slack_free_ ? 1.0 - weight : 0.0;
    }

    static constexpr std::int32_t kNone = -1;
    static constexpr std::int32_t kSlack = -2;

    // Frees j (or the slack) and solves; undoes it when rounding refuses the column or gives
    // the new variable no positive value, for in exact arithmetic it would have one.
    bool enter(std::int32_t j, std::int32_t point) {
        const double nu = nu_;
        if (j == kSlack) {
            slack_free_ = true;
            solve_passive();
            if (slack_new_ > 0.0) {
                return true;
            }
            slack_free_ = false;
            slack_refused_at_ = point;
        } else {
            if (!factor_.append(A_, j, b_[j], kDependence)) {
                refused_at_[j] = point;
                refused_with_positive_dual_ = point;
                record(Event::dependent_column_refused);
                return false;
            }
            solve_passive();
            if (s_[factor_.size() - 1] > 0.0) {
                passive_[j] = 1;
                return true;
            }
            factor_.remove_last();
            refused_at_[j] = point;
        }
        refused_with_positive_dual_ = point;
        record(Event::entering_undone);
        nu_ = nu;
        return false;
    }

    // From the current point towards the free set's solution s: step to the first bound that
    // blocks, fix what reaches zero, and repeat until s > 0. Both ends satisfy the equality, so
    // every point between does.
    bool descend() {
        for (;;) {
            const std::int32_t p = factor_.size();
            bool all_positive = !slack_free_ || slack_new_ > 0.0;
            for (std::int32_t m = 0; all_positive && m < p; ++m) {
                all_positive = s_[m] > 0.0;
            }
            if (all_positive) {
                take_passive_point();
                return true;
            }
            if (!steps_.take()) {
                return false;
            }
            double alpha = 1.0;
            for (std::int32_t m = 0; m < p; ++m) {
                if (!(s_[m] > 0.0)) {
                    alpha = std::fmin(alpha, ratio(x_[factor_.variable(m)], s_[m]));
                }
            }
            if (slack_free_ && !(slack_new_ > 0.0)) {
                alpha = std::fmin(alpha, ratio(slack_value_, slack_new_));
            }
            std::int32_t n_removals = 0;
            for (std::int32_t m = 0; m < p; ++m) {
                const std::int32_t j = factor_.variable(m);
                x_[j] = moved(x_[j], s_[m], alpha);
                if (!(x_[j] > 0.0)) {
                    x_[j] = 0.0;
                    passive_[j] = 0;
                    removals_[n_removals++] = m;
                }
            }
            if (slack_free_) {
                slack_value_ = moved(slack_value_, slack_new_, alpha);
                if (!(slack_value_ > 0.0)) {
                    slack_value_ = 0.0;
                    slack_free_ = false;
                }
            }
            remove_positions(n_removals);
            if (!solve_passive()) {
                // Rounding fixed every variable at zero: no point is left to descend from.
                unproven_ = true;
                return false;
            }
        }
    }

    // The share of the way from x to s at which x reaches zero (s <= 0).
    static double ratio(double x, double s) { return x / (x - s); }

    // x moved the share alpha towards s; exactly zero for the variable that blocks.
    static double moved(double x, double s, double alpha) {
        if (!(s > 0.0) && ratio(x, s) <= alpha) {
            return 0.0;
        }
        return x + alpha * (s - x);
    }

    // Removes the listed positions (ascending) by rotations or, when that is dearer or the
    // factor must not be updated, by factoring the rest afresh. Flags are already cleared.
    void remove_positions(std::int32_t n_removals) {
        if (n_removals == 0) {
            return;
        }
        const std::int32_t p = factor_.size();
        const std::int32_t remaining = p - n_removals;
        double rotation_cost = 0.0;
        for (std::int32_t i = 0; i < n_removals; ++i) {
            const double tail = static_cast<double>(p - removals_[i]);
            rotation_cost += 18.0 * tail * tail;
        }
        const double rebuild_cost = static_cast<double>(remaining) * remaining * remaining;
        if (!refactor_ && rotation_cost <= rebuild_cost) {
            for (std::int32_t i = n_removals - 1; i >= 0; --i) {
                factor_.remove(removals_[i]);
            }
            return;
        }
        std::int32_t n_kept = 0;
        for (std::int32_t m = 0; m < p; ++m) {
            const std::int32_t j = factor_.variable(m);
            if (passive_[j] != 0) {
                kept_[n_kept++] = j;
            }
        }
        rebuild(n_kept, Event::refactored_after_removals);
    }

    void rebuild_in_place(Event reason) {
        const std::int32_t p = factor_.size();
        for (std::int32_t m = 0; m < p; ++m) {
            kept_[m] = factor_.variable(m);
        }
        rebuild(p, reason);
        solve_passive();
    }

    // Factors A over kept_[0..n) in that order. A column that has become dependent leaves at
    // zero; the descent that follows brings the point back onto the equality. By appends, not
    // the start's blocked factor: on rows from the best vertex (benchmarks/sum_to_one.py's
    // endmembers), whose fresh factors are these rebuilds, the blocked one was slower.
    void rebuild(std::int32_t n, Event reason) {
        record(reason);
        factor_.clear();
        for (std::int32_t i = 0; i < n; ++i) {
            const std::int32_t j = kept_[i];
            if (!factor_.append(A_, j, b_[j], kDependence)) {
                passive_[j] = 0;
                x_[j] = 0.0;
                record(Event::dependent_column_refused);
            }
        }
        factor_.mark_built();
    }

    void take_passive_point() {
        const std::int32_t p = factor_.size();
        for (std::int32_t m = 0; m < p; ++m) {
            x_[factor_.variable(m)] = s_[m];
        }
        slack_value_ = slack_new_;
    }

    // w = b - A y, summed over the free columns in position order.
    void compute_dual() {
        for (std::int32_t i = 0; i < K_; ++i) {
            w_[i] = b_[i];
        }
        const std::int32_t p = factor_.size();
        for (std::int32_t m = 0; m < p; ++m) {
            const std::int32_t k = factor_.variable(m);
            const double xk = x_[k];
            const double* const a = column(k);
            for (std::int32_t i = 0; i < K_; ++i) {
                w_[i] -= xk * a[i];
            }
        }
    }

    const double* column(std::int32_t k) const {
        return A_.data() + static_cast<std::ptrdiff_t>(k) * K_;
    }

    // Variable j's reduced dual afresh at the current point, and the size of its terms,
    // |b_j| + sum |A_jk y_k| + |nu d_j|, in O(p).
    double reduced_dual(std::int32_t j, double* scale) const {
        const double* const a = column(j);
        double w = b_[j];
        double size = std::abs(b_[j]);
        const std::int32_t p = factor_.size();
        for (std::int32_t m = 0; m < p; ++m) {
            const std::int32_t k = factor_.variable(m);
            const double term = a[k] * x_[k];
            w -= term;
            size += std::abs(term);
        }
        const double constraint = nu_ * d_[j];
        *scale = size + std::abs(constraint);
        return w - constraint;
    }

    // The fixed variable (or the slack) of largest reduced dual w_j - nu d_j above rounding,
    // ties to the lower index and then to the slack; kNone when there is none. A candidate
    // that is rounding alone is refused until the point moves.
    std::int32_t best_candidate(std::int32_t point) {
        for (;;) {
            std::int32_t best = kNone;
            double best_value = 0.0;
            for (std::int32_t j = 0; j < K_; ++j) {
                if (passive_[j] != 0 || !in_solve(j) || refused_at_[j] == point) {
                    continue;
                }
                const double r = w_[j] - nu_ * d_[j];
                if (r > best_value) {
                    best_value = r;
                    best = j;
                }
            }
            if (has_slack_ && !slack_free_ && slack_refused_at_ != point) {
                const double r = gain_ - nu_;
                if (r > best_value && r > kNoiseFloor * (std::abs(gain_) + std::abs(nu_))) {
                    return kSlack;
                }
            }
            if (best == kNone) {
                return kNone;
            }
            double scale;
            const double r = reduced_dual(best, &scale);
            if (r > kNoiseFloor * scale) {
                return best;
            }
            refused_at_[best] = point;
            if (r > 0.0) {
                record(Event::below_noise_floor);
            }
        }
    }

    // 1 - d'y - z at the current point.
    double equality_residual() const {
        double weight = slack_value_;
        const std::int32_t p = factor_.size();
        for (std::int32_t m = 0; m < p; ++m) {
            const std::int32_t j = factor_.variable(m);
            weight += d_[j] * x_[j];
        }
        return 1.0 - weight;
    }

    bool passive_residual_too_large() const {
        if (!(std::abs(equality_residual()) <= kResidual)) {
            return true;
        }
        const std::int32_t p = factor_.size();
        for (std::int32_t m = 0; m < p; ++m) {
            const std::int32_t j = factor_.variable(m);
            double scale;
            const double r = reduced_dual(j, &scale);
            if (!(std::abs(r) <= kResidual * scale)) {
                return true;
            }
        }
        return false;
    }

    const SumToOneProblem& problem_;
    StepBudget steps_;
    const Eigen::MatrixXd& A_;
    const double* const d_;
    const std::int32_t K_;
    PassiveCholesky& factor_;
    double* const b_;
    double* const x_;
    double* const w_;
    double* const s_;
    double* const step_;
    std::int32_t* const passive_;
    std::int32_t* const refused_at_;
    std::int32_t* const removals_;
    std::int32_t* const kept_;
    const bool has_slack_;
    const double gain_;
    const bool refactor_;
    bool slack_free_ = false;
    double slack_value_ = 0.0;  // the slack at the current point
    double slack_new_ = 0.0;    // the slack at the free set's solution
    double nu_ = 0.0;           // the multiplier of the free set's solution
    std::int32_t slack_refused_at_ = 0;
    bool unproven_ = false;
    std::int32_t refused_with_positive_dual_ = 0;  // the last point with such a refusal
};

}  // namespace

RowOutcome solve_sum_to_one_active_set(const SumToOneProblem& problem, const SumToOneRow& row,
                                       std::int32_t max_iter, FactorUse factor_use,
                                       Workspace& workspace, RowStop& stop, double* y,
                                       double* slack) {
    SumToOneSolve solve(problem, row, max_iter, factor_use, workspace, stop);
    return solve.run(row, y, slack);
}

}  // namespace tamso::gram
