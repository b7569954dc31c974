#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include <Eigen/Dense>

#include "solver/gram/active_set_thresholds.hpp"
#include "solver/gram/row_stop.hpp"
#include "solver/gram/safeguard_counters.hpp"
#include "solver/gram/step_budget.hpp"
#include "solver/gram/workspace.hpp"

namespace tamso::gram {

// What a variant's entering step did with the dual just computed.
enum class Entering {
    entered,  // the point has moved: a variable entered and the point descended
    retry,    // nothing entered yet, but a fresh dual may admit a candidate
    none,     // no variable may enter
    stopped,  // the row ends here (the cap, a stop, or no point left to descend from)
};

// The steps of one row's Lawson-Hanson active set on the updatable Cholesky factor of the
// passive block, shared by the problem without the equality (active_set.cpp) and the one with
// it (simplex/active_set.cpp); the loop over them is run_active_set (active_set_loop.hpp).
// Variant derives from this class and supplies
//   bool solve_passive()             s (by position) for the passive set; false if none is left
//   void refine()                    one step of iterative refinement of s
//   Entering enter_from_dual(point)  the entering step on the dual just computed
// and, where the equality and its slack change them, the hooks defined here as they are
// without it (slack_positive to equality_off). Everything it touches lives in the thread's
// workspace or is shared and read-only, and is written before it is read, so that the path
// depends only on A, b and the start.
template <class Variant>
class ActiveSetSteps {
   public:
    // With always_refactor the factor is built afresh whenever a variable leaves.
    ActiveSetSteps(const Eigen::MatrixXd& A, Workspace& workspace, RowStop& stop,
                   std::int32_t max_iter, bool always_refactor)
        : A_(A),
          K_(static_cast<std::int32_t>(A.cols())),
          ws_(workspace),
          factor_(workspace.factor()),
          steps_(stop, max_iter),
          always_refactor_(always_refactor) {}

    // Copies b and clears the point and the passive set.
    void begin(const double* b) {
        for (std::int32_t j = 0; j < K_; ++j) {
            ws_.b()[j] = b[j];
            ws_.x()[j] = 0.0;
            ws_.passive()[j] = 0;
            ws_.refused_at()[j] = 0;
        }
    }

    // Factors the first n variables of kept() afresh in that order, as the passive set.
    void factor_start(std::int32_t n) {
        factor_.factor_afresh(
            A_, ws_.kept(), n, ws_.b(), active_set_thresholds::kDependence, [](std::int32_t) {
                safeguard_counters::record(safeguard_counters::Event::dependent_column_refused);
            });
        for (std::int32_t m = 0; m < factor_.size(); ++m) {
            ws_.passive()[factor_.variable(m)] = 1;
        }
    }

    // Drops the variables that are not positive at s until s is: a feasible point from which
    // the loop descends. With nothing passive the variant starts at its best vertex.
    bool shrink_to_positive() {
        for (;;) {
            if (self().nothing_passive()) {
                self().start_at_best_vertex();
                break;
            }
            self().solve_passive();
            const std::int32_t p = factor_.size();
            std::int32_t n_removals = 0;
            for (std::int32_t m = 0; m < p; ++m) {
                if (!(ws_.s()[m] > 0.0)) {
                    ws_.removals()[n_removals++] = m;
                    ws_.passive()[factor_.variable(m)] = 0;
                }
            }
            const bool slack_leaves = self().slack_leaves();
            if (n_removals == 0 && !slack_leaves) {
                break;
            }
            if (!steps_.take()) {
                return false;
            }
            if (slack_leaves) {
                self().release_slack();
            }
            remove_positions(n_removals);
        }
        take_passive_point();
        return true;
    }

    // From the current point (positive on P) towards s: step to the first bound that blocks,
    // drop the variables that reach zero, and repeat until s > 0.
    bool descend() {
        for (;;) {
            const std::int32_t p = factor_.size();
            bool all_positive = self().slack_positive();
            for (std::int32_t m = 0; all_positive && m < p; ++m) {
                all_positive = ws_.s()[m] > 0.0;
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
                if (!(ws_.s()[m] > 0.0)) {
                    const double q = ratio(ws_.x()[factor_.variable(m)], ws_.s()[m]);
                    if (q < alpha) {
                        alpha = q;
                    }
                }
            }
            self().limit_step_by_slack(alpha);
            std::int32_t n_removals = 0;
            for (std::int32_t m = 0; m < p; ++m) {
                const std::int32_t j = factor_.variable(m);
                const double xm = moved(ws_.x()[j], ws_.s()[m], alpha);
                ws_.x()[j] = xm > 0.0 ? xm : 0.0;
                if (!(xm > 0.0)) {
                    ws_.passive()[j] = 0;
                    ws_.removals()[n_removals++] = m;
                }
            }
            self().move_slack(alpha);
            remove_positions(n_removals);
            if (!self().solve_passive()) {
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

    // Appends j to the passive set and solves, if its column is independent of the passive
    // ones and its value comes out positive, as in exact arithmetic a variable with a positive
    // dual value does; else undoes it and refuses j at this point.
    bool append_entering(std::int32_t j, std::int32_t point) {
        if (!factor_.append(A_, j, ws_.b()[j], active_set_thresholds::kDependence)) {
            if (self().may_step_along_null_direction() && step_along_null_direction(j)) {
                return true;
            }
            refuse_with_positive_dual(j, point,
                                      safeguard_counters::Event::dependent_column_refused);
            return false;
        }
        self().solve_passive();
        const bool forced_undo = forced_.undo_entering();
        if (!(ws_.s()[factor_.size() - 1] > 0.0) || forced_undo) {
            factor_.remove_last();
            refuse_with_positive_dual(j, point, safeguard_counters::Event::entering_undone);
            return false;
        }
        ws_.passive()[j] = 1;
        return true;
    }

    // Where A has no curvature along n = e_j - alpha, A_PP alpha = a_Pj (j's column depends on
    // the passive ones) and j's dual value is positive, the objective falls along n without
    // end but for the bounds: the point moves along n until the passive variables with
    // alpha_m > 0 first reach zero, those leave, and j enters in their place with the share
    // reached, independent of the rest now. Then s is solved for the new set, from which the
    // loop descends. False, with nothing changed, when no passive variable blocks; false with
    // the row unproven when j still cannot enter.
    bool step_along_null_direction(std::int32_t j) {
        const std::int32_t p = factor_.size();
        double* const alpha = ws_.step();
        for (std::int32_t m = 0; m < p; ++m) {
            alpha[m] = A_(factor_.variable(m), j);
        }
        factor_.solve_transposed_in_place(alpha, p);
        factor_.solve_in_place(alpha, p);
        double t = std::numeric_limits<double>::infinity();
        for (std::int32_t m = 0; m < p; ++m) {
            if (alpha[m] > 0.0) {
                t = std::fmin(t, ws_.x()[factor_.variable(m)] / alpha[m]);
            }
        }
        if (!(t < std::numeric_limits<double>::infinity())) {
            return false;
        }
        std::int32_t n_removals = 0;
        for (std::int32_t m = 0; m < p; ++m) {
            const std::int32_t k = factor_.variable(m);
            const bool blocks = alpha[m] > 0.0 && ws_.x()[k] / alpha[m] <= t;
            const double xk = blocks ? 0.0 : ws_.x()[k] - t * alpha[m];
            ws_.x()[k] = xk > 0.0 ? xk : 0.0;
            if (!(xk > 0.0)) {
                ws_.passive()[k] = 0;
                ws_.removals()[n_removals++] = m;
            }
        }
        ws_.x()[j] = t;
        safeguard_counters::record(safeguard_counters::Event::stepped_along_null_direction);
        remove_positions(n_removals);
        if (!factor_.append(A_, j, ws_.b()[j], active_set_thresholds::kDependence)) {
            unproven_ = true;
            return false;
        }
        ws_.passive()[j] = 1;
        self().solve_passive();
        return true;
    }

    // Whether dual value r of terms of size `scale` is clearly positive; if not, j is refused
    // until the point moves.
    bool above_noise_floor(std::int32_t j, std::int32_t point, double r, double scale) {
        if (r > active_set_thresholds::kNoiseFloor * scale) {
            return true;
        }
        ws_.refused_at()[j] = point;
        if (r > 0.0) {
            safeguard_counters::record(safeguard_counters::Event::below_noise_floor);
        }
        return false;
    }

    void refuse_with_positive_dual(std::int32_t j, std::int32_t point,
                                   safeguard_counters::Event reason) {
        ws_.refused_at()[j] = point;
        refused_with_positive_dual_ = point;
        safeguard_counters::record(reason);
    }

    // First rebuilds a drifted factor; if the factor is fresh, refines the point. Then descends.
    bool repair_passive_point() {
        if (factor_.updates_since_built() > 0) {
            rebuild_in_place(safeguard_counters::Event::refactored_for_residual);
        } else {
            safeguard_counters::record(safeguard_counters::Event::refined);
            self().refine();
        }
        return descend();
    }

    // Removes the listed positions (ascending) from the factor, by rotations or, when that is
    // dearer or the factor must not be updated, by factoring the rest afresh. The callers
    // have already cleared their flags.
    void remove_positions(std::int32_t n_removals) {
        if (n_removals == 0) {
            return;
        }
        const std::int32_t p = factor_.size();
        const std::int32_t remaining = p - n_removals;
        double rotation_cost = 0.0;
        for (std::int32_t i = 0; i < n_removals; ++i) {
            const double tail = static_cast<double>(p - ws_.removals()[i]);
            rotation_cost += active_set_thresholds::kRotationCost * tail * tail;
        }
        const double rebuild_cost = static_cast<double>(remaining) * remaining * remaining;
        if (!always_refactor_ && rotation_cost <= rebuild_cost) {
            for (std::int32_t i = n_removals - 1; i >= 0; --i) {
                factor_.remove(ws_.removals()[i]);
            }
            return;
        }
        std::int32_t n_kept = 0;
        for (std::int32_t m = 0; m < p; ++m) {
            const std::int32_t j = factor_.variable(m);
            if (ws_.passive()[j] != 0) {
                ws_.kept()[n_kept++] = j;
            }
        }
        rebuild(n_kept, safeguard_counters::Event::refactored_after_removals);
    }

    void rebuild_in_place(safeguard_counters::Event reason) {
        const std::int32_t p = factor_.size();
        for (std::int32_t m = 0; m < p; ++m) {
            ws_.kept()[m] = factor_.variable(m);
        }
        rebuild(p, reason);
        self().solve_passive();
    }

    // Factors A over the first n kept variables in that order. A column that has become
    // dependent leaves the passive set at zero; the descent that follows keeps the point
    // feasible.
    void rebuild(std::int32_t n, safeguard_counters::Event reason) {
        safeguard_counters::record(reason);
        factor_.factor_afresh(
            A_, ws_.kept(), n, ws_.b(), active_set_thresholds::kDependence, [this](std::int32_t j) {
                ws_.passive()[j] = 0;
                ws_.x()[j] = 0.0;
                safeguard_counters::record(safeguard_counters::Event::dependent_column_refused);
            });
    }

    void take_passive_point() {
        const std::int32_t p = factor_.size();
        for (std::int32_t m = 0; m < p; ++m) {
            ws_.x()[factor_.variable(m)] = ws_.s()[m];
        }
        self().take_slack();
    }

    // w = b - A x, summed over the passive columns in position order.
    void compute_dual() {
        const std::int32_t K = K_;
        for (std::int32_t i = 0; i < K; ++i) {
            ws_.w()[i] = ws_.b()[i];
        }
        const std::int32_t p = factor_.size();
        double* const w = ws_.w();
        std::int32_t m = 0;
        // Four columns a pass cut the traffic to w; the sums keep their order.
        for (; m + 3 < p; m += 4) {
            const double x0 = ws_.x()[factor_.variable(m)];
            const double x1 = ws_.x()[factor_.variable(m + 1)];
            const double x2 = ws_.x()[factor_.variable(m + 2)];
            const double x3 = ws_.x()[factor_.variable(m + 3)];
            const double* const a0 = column(factor_.variable(m));
            const double* const a1 = column(factor_.variable(m + 1));
            const double* const a2 = column(factor_.variable(m + 2));
            const double* const a3 = column(factor_.variable(m + 3));
            for (std::int32_t i = 0; i < K; ++i) {
                w[i] = (((w[i] - x0 * a0[i]) - x1 * a1[i]) - x2 * a2[i]) - x3 * a3[i];
            }
        }
        for (; m < p; ++m) {
            const double x0 = ws_.x()[factor_.variable(m)];
            const double* const a0 = column(factor_.variable(m));
            for (std::int32_t i = 0; i < K; ++i) {
                w[i] -= x0 * a0[i];
            }
        }
    }

    const double* column(std::int32_t k) const {
        return A_.data() + static_cast<std::ptrdiff_t>(k) * K_;
    }

    // Variable j's dual value afresh at the current point, the equality's term included, and
    // the size of the terms it is made of, |b_j| + sum |A_jk x_k| + |constraint|, in O(p): the
    // column of j read at the passive rows. Its sum has the order of compute_dual's.
    double dual_value(std::int32_t j, double* scale) const {
        const double* const a = column(j);
        double w = ws_.b()[j];
        double size = std::abs(ws_.b()[j]);
        const std::int32_t p = factor_.size();
        for (std::int32_t m = 0; m < p; ++m) {
            const std::int32_t k = factor_.variable(m);
            const double term = a[k] * ws_.x()[k];
            w -= term;
            size += std::abs(term);
        }
        const double constraint = self().constraint(j);
        *scale = size + std::abs(constraint);
        return w - constraint;
    }

    bool passive_residual_too_large() const {
        if (forced_.distrust_residual() || self().equality_off()) {
            return true;
        }
        const std::int32_t p = factor_.size();
        for (std::int32_t m = 0; m < p; ++m) {
            const std::int32_t j = factor_.variable(m);
            // w_j has dual_value's bits, and |b_j| + A_jj x_j + |constraint| is a lower bound
            // of its terms' size: most pass on it alone.
            const double constraint = self().constraint(j);
            const double r = ws_.w()[j] - constraint;
            const double lower =
                std::abs(ws_.b()[j]) + A_(j, j) * ws_.x()[j] + std::abs(constraint);
            if (std::abs(r) <= active_set_thresholds::kResidual * lower) {
                continue;
            }
            double scale_j;
            const double r_j = dual_value(j, &scale_j);
            if (!(std::abs(r_j) <= active_set_thresholds::kResidual * scale_j)) {
                return true;
            }
        }
        return false;
    }

    // The hooks as they are without the equality: no slack, no constraint term.
    bool nothing_passive() const { return false; }
    bool may_step_along_null_direction() const { return false; }
    void start_at_best_vertex() {}
    bool slack_leaves() const { return false; }
    void release_slack() {}
    bool slack_positive() const { return true; }
    void limit_step_by_slack(double&) const {}
    void move_slack(double) {}
    void take_slack() {}
    double constraint(std::int32_t) const { return 0.0; }
    bool equality_off() const { return false; }

    Variant& self() { return static_cast<Variant&>(*this); }
    const Variant& self() const { return static_cast<const Variant&>(*this); }

    const Eigen::MatrixXd& A_;
    const std::int32_t K_;
    Workspace& ws_;
    PassiveCholesky& factor_;
    StepBudget steps_;
    const bool always_refactor_;
    bool unproven_ = false;
    std::int32_t refused_with_positive_dual_ = 0;  // the last point with such a refusal
    bool dual_undefined_ = false;                  // a NaN dual value at the last ranking
    safeguard_counters::ForcedSafeguards forced_;  // none in the real build
};

}  // namespace tamso::gram
