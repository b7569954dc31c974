#include "solver/gram/active_set.hpp"

#include <cmath>
#include <limits>

#include "solver/gram/active_set_thresholds.hpp"
#include "solver/gram/safeguard_counters.hpp"
#include "solver/gram/step_budget.hpp"

namespace tamso::gram {
namespace {

using safeguard_counters::Event;
using safeguard_counters::record;
using namespace active_set_thresholds;

// Candidates kept from one full computation of the dual: several entering per O(K p) pass,
// at the price of a few more steps on rank-deficient A.
constexpr std::int32_t kMaxCandidates = 8;
// A later candidate enters only while its dual value keeps this share of the best one's:
// lower shares let in weak variables that leave again (measured on rank-deficient A).
constexpr double kStillGood = 0.6;

// One row's solve. Everything it touches lives in the thread's workspace or is shared and
// read-only; all of it is written before it is read, so the path depends only on A, U, b, x0.
class RowSolve {
   public:
    RowSolve(const ScaledMatrix& shared, Workspace& workspace, RowStop& stop, std::int32_t max_iter)
        : shared_(shared),
          A_(shared.A),
          K_(shared.K),
          ws_(workspace),
          factor_(workspace.factor()),
          steps_(stop, max_iter) {}

    RowOutcome run(const double* b, const double* x0, double* x_out) {
        for (std::int32_t j = 0; j < K_; ++j) {
            ws_.b()[j] = b[j];
            ws_.x()[j] = 0.0;
            ws_.passive()[j] = 0;
            ws_.refused_at()[j] = 0;
        }
        const bool converged = start(x0) && iterate();
        for (std::int32_t j = 0; j < K_; ++j) {
            x_out[j] = ws_.x()[j];
        }
        return steps_.outcome(converged, unproven_);
    }

   private:
    // The starting passive set, factored in ascending order, then shrunk until its
    // least-squares point is positive: a feasible point from which the main loop descends.
    bool start(const double* x0) {
        std::int32_t n = 0;
        if (x0 != nullptr) {
            for (std::int32_t j = 0; j < K_; ++j) {
                // Written so that NaN stays out.
                if (x0[j] > 0.0) {
                    ws_.kept()[n++] = j;
                }
            }
        } else if (shared_.unconstrained_start) {
            Eigen::Map<Eigen::VectorXd> u(ws_.step(), K_);
            u = Eigen::Map<const Eigen::VectorXd>(ws_.b(), K_);
            shared_.U.transpose().triangularView<Eigen::Lower>().solveInPlace(u);
            shared_.U.triangularView<Eigen::Upper>().solveInPlace(u);
            for (std::int32_t j = 0; j < K_; ++j) {
                if (ws_.step()[j] > 0.0) {
                    ws_.kept()[n++] = j;
                }
            }
        }
        factor_.factor_afresh(A_, ws_.kept(), n, ws_.b(), kDependence,
                              [](std::int32_t) { record(Event::dependent_column_refused); });
        for (std::int32_t m = 0; m < factor_.size(); ++m) {
            ws_.passive()[factor_.variable(m)] = 1;
        }
        for (;;) {
            const std::int32_t p = factor_.size();
            factor_.solve(ws_.s());
            std::int32_t n_removals = 0;
            for (std::int32_t m = 0; m < p; ++m) {
                if (!(ws_.s()[m] > 0.0)) {
                    ws_.removals()[n_removals++] = m;
                    ws_.passive()[factor_.variable(m)] = 0;
                }
            }
            if (n_removals == 0) {
                break;
            }
            if (!steps_.take()) {
                return false;
            }
            remove_positions(n_removals);
        }
        take_passive_point();
        return true;
    }

    // Lawson-Hanson from a feasible point whose passive values are its least-squares point.
    // The dual is computed in full (O(K p)) only to rank the candidates; each candidate's own
    // dual value is then taken afresh at the current point (O(p)) before it enters, so that
    // several can enter per full computation and each still enters with a positive dual value.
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
            const std::int32_t n_candidates = rank_candidates(point);
            bool moved = false;
            for (std::int32_t c = 0; c < n_candidates; ++c) {
                const Entry entry = try_to_enter(ws_.candidates()[c], point, moved);
                if (entry == Entry::stopped) {
                    return false;
                }
                if (entry == Entry::entered) {
                    ++point;
                    repairs = 0;
                    moved = true;
                }
            }
            if (moved || n_candidates == kMaxCandidates) {
                continue;
            }
            // No variable may enter: optimal, unless the passive point itself is inaccurate.
            if (repairs < 2 && passive_residual_too_large()) {
                ++repairs;
                if (!repair_passive_point()) {
                    return false;
                }
                continue;
            }
            // A variable that should enter but could not, or a dual value that is NaN, leaves
            // the point unproven: the caller solves the row by the other method.
            if (refused_with_positive_dual_ == point || dual_undefined_) {
                record(Event::unresolved_refusal);
                unproven_ = true;
                return false;
            }
            return true;
        }
    }

    enum class Entry {
        entered,  // j is passive and the point has descended
        passed,   // j stays out: refused at this point, or left for the next ranking
        stopped,  // the row ends here (the cap)
    };

    // Candidate j enters if its dual value at the current point is still clearly positive, its
    // column is independent of the passive ones and its passive value comes out positive; the
    // point then descends. `moved`: the point has moved since the ranking.
    Entry try_to_enter(std::int32_t j, std::int32_t point, bool moved) {
        double scale_j;
        const double w_j = dual_value(j, &scale_j);
        // Once the point has moved, a candidate whose dual value has fallen far below the best
        // one's at the ranking waits for the next full computation.
        if (moved && !(w_j >= kStillGood * ws_.w()[ws_.candidates()[0]])) {
            return Entry::passed;
        }
        if (!(w_j > kNoiseFloor * scale_j)) {
            ws_.refused_at()[j] = point;
            if (w_j > 0.0) {
                record(Event::below_noise_floor);
            }
            return Entry::passed;
        }
        if (!steps_.take()) {
            return Entry::stopped;
        }
        if (!factor_.append(A_, j, ws_.b()[j], kDependence)) {
            refuse_with_positive_dual(j, point, Event::dependent_column_refused);
            return Entry::passed;
        }
        factor_.solve(ws_.s());
        if (!entered_value_positive()) {
            factor_.remove_last();
            refuse_with_positive_dual(j, point, Event::entering_undone);
            return Entry::passed;
        }
        ws_.passive()[j] = 1;
        return descend() ? Entry::entered : Entry::stopped;
    }

    // In exact arithmetic a variable with a positive dual value enters with a positive value;
    // if rounding says otherwise, entering it would not descend.
    bool entered_value_positive() {
        const bool forced_undo = forced_.undo_entering();
        return ws_.s()[factor_.size() - 1] > 0.0 && !forced_undo;
    }

    void refuse_with_positive_dual(std::int32_t j, std::int32_t point, Event reason) {
        ws_.refused_at()[j] = point;
        refused_with_positive_dual_ = point;
        record(reason);
    }

    // First rebuilds a drifted factor; if the factor is fresh, refines the point. Then descends.
    bool repair_passive_point() {
        if (factor_.updates_since_built() > 0) {
            rebuild_in_place(Event::refactored_for_residual);
        } else {
            refine();
        }
        return descend();
    }

    // From the current point (positive on P) towards the least-squares point s: step to the
    // first bound that blocks, free the variables that reach zero, and repeat until s > 0.
    bool descend() {
        for (;;) {
            const std::int32_t p = factor_.size();
            bool all_positive = true;
            for (std::int32_t m = 0; m < p; ++m) {
                if (!(ws_.s()[m] > 0.0)) {
                    all_positive = false;
                    break;
                }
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
                    const double xm = ws_.x()[factor_.variable(m)];
                    const double q = xm / (xm - ws_.s()[m]);
                    if (q < alpha) {
                        alpha = q;
                    }
                }
            }
            std::int32_t n_removals = 0;
            for (std::int32_t m = 0; m < p; ++m) {
                const std::int32_t j = factor_.variable(m);
                double xm = ws_.x()[j];
                if (!(ws_.s()[m] > 0.0) && xm / (xm - ws_.s()[m]) <= alpha) {
                    xm = 0.0;  // the blocking variable lands exactly on its bound
                } else {
                    xm += alpha * (ws_.s()[m] - xm);
                }
                if (!(xm > 0.0)) {
                    xm = 0.0;
                    ws_.passive()[j] = 0;
                    ws_.removals()[n_removals++] = m;
                }
                ws_.x()[j] = xm;
            }
            remove_positions(n_removals);
            factor_.solve(ws_.s());
        }
    }

    // Removes the listed positions (ascending) from the factor, by rotations or, when that is
    // dearer, by factoring the rest afresh. The callers have already cleared their flags.
    void remove_positions(std::int32_t n_removals) {
        const std::int32_t p = factor_.size();
        const std::int32_t remaining = p - n_removals;
        double rotation_cost = 0.0;
        for (std::int32_t i = 0; i < n_removals; ++i) {
            const double tail = static_cast<double>(p - ws_.removals()[i]);
            rotation_cost += 18.0 * tail * tail;
        }
        const double rebuild_cost = static_cast<double>(remaining) * remaining * remaining;
        if (rotation_cost <= rebuild_cost) {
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
        rebuild(n_kept, Event::refactored_after_removals);
    }

    void rebuild_in_place(Event reason) {
        const std::int32_t p = factor_.size();
        for (std::int32_t m = 0; m < p; ++m) {
            ws_.kept()[m] = factor_.variable(m);
        }
        rebuild(p, reason);
        factor_.solve(ws_.s());
    }

    // Factors A over the first n kept variables in that order. A column that has become
    // dependent leaves the passive set at zero; the point stays feasible.
    void rebuild(std::int32_t n, Event reason) {
        record(reason);
        factor_.factor_afresh(A_, ws_.kept(), n, ws_.b(), kDependence, [this](std::int32_t j) {
            ws_.passive()[j] = 0;
            ws_.x()[j] = 0.0;
            record(Event::dependent_column_refused);
        });
    }

    // s <- x_P + A_PP^-1 (b_P - A_PP x_P), the residual taken from the dual values.
    void refine() {
        record(Event::refined);
        const std::int32_t p = factor_.size();
        for (std::int32_t m = 0; m < p; ++m) {
            ws_.step()[m] = ws_.w()[factor_.variable(m)];
        }
        factor_.solve_transposed_in_place(ws_.step(), p);
        factor_.solve_in_place(ws_.step(), p);
        for (std::int32_t m = 0; m < p; ++m) {
            ws_.s()[m] = ws_.x()[factor_.variable(m)] + ws_.step()[m];
        }
    }

    void take_passive_point() {
        const std::int32_t p = factor_.size();
        for (std::int32_t m = 0; m < p; ++m) {
            ws_.x()[factor_.variable(m)] = ws_.s()[m];
        }
    }

    // w = b - A x, summed over the passive columns in position order.
    void compute_dual() {
        const std::int32_t K = K_;
        for (std::int32_t i = 0; i < K; ++i) {
            ws_.w()[i] = ws_.b()[i];
        }
        const std::int32_t p = factor_.size();
        const double* const A = A_.data();
        double* const w = ws_.w();
        std::int32_t m = 0;
        // Four columns a pass cut the traffic to w; the sums keep their order.
        for (; m + 3 < p; m += 4) {
            const double x0 = ws_.x()[factor_.variable(m)];
            const double x1 = ws_.x()[factor_.variable(m + 1)];
            const double x2 = ws_.x()[factor_.variable(m + 2)];
            const double x3 = ws_.x()[factor_.variable(m + 3)];
            const double* const a0 = column(A, factor_.variable(m));
            const double* const a1 = column(A, factor_.variable(m + 1));
            const double* const a2 = column(A, factor_.variable(m + 2));
            const double* const a3 = column(A, factor_.variable(m + 3));
            for (std::int32_t i = 0; i < K; ++i) {
                w[i] = (((w[i] - x0 * a0[i]) - x1 * a1[i]) - x2 * a2[i]) - x3 * a3[i];
            }
        }
        for (; m < p; ++m) {
            const double x0 = ws_.x()[factor_.variable(m)];
            const double* const a0 = column(A, factor_.variable(m));
            for (std::int32_t i = 0; i < K; ++i) {
                w[i] -= x0 * a0[i];
            }
        }
    }

    const double* column(const double* A, std::int32_t k) const {
        return A + static_cast<std::ptrdiff_t>(k) * K_;
    }

    // Variable j's dual value at the current point, and the size of the terms it is made of,
    // |b_j| + sum |A_jk x_k|, in O(p): the column of j read at the passive rows.
    double dual_value(std::int32_t j, double* scale) const {
        const double* const a = column(A_.data(), j);
        double w = ws_.b()[j];
        double size = std::abs(ws_.b()[j]);
        const std::int32_t p = factor_.size();
        for (std::int32_t m = 0; m < p; ++m) {
            const std::int32_t k = factor_.variable(m);
            const double term = a[k] * ws_.x()[k];
            w -= term;
            size += std::abs(term);
        }
        *scale = size;
        return w;
    }

    bool passive_residual_too_large() const {
        if (forced_.distrust_residual()) {
            return true;
        }
        const std::int32_t p = factor_.size();
        for (std::int32_t m = 0; m < p; ++m) {
            const std::int32_t j = factor_.variable(m);
            // |b_j| + A_jj x_j is a lower bound of the terms' size: most pass on it alone.
            const double lower = std::abs(ws_.b()[j]) + A_(j, j) * ws_.x()[j];
            if (std::abs(ws_.w()[j]) <= kResidual * lower) {
                continue;
            }
            double scale_j;
            dual_value(j, &scale_j);
            if (!(std::abs(ws_.w()[j]) <= kResidual * scale_j)) {
                return true;
            }
        }
        return false;
    }

    // The non-passive variables with the largest positive dual values, not refused at this
    // point, best first (ties to the lower index): at most kMaxCandidates of them. Notes
    // whether any of the others has a NaN dual value.
    std::int32_t rank_candidates(std::int32_t point) {
        dual_undefined_ = false;
        std::int32_t n = 0;
        for (std::int32_t j = 0; j < K_; ++j) {
            const double wj = ws_.w()[j];
            if (ws_.passive()[j] != 0 || ws_.refused_at()[j] == point) {
                continue;
            }
            if (!(wj > 0.0)) {
                dual_undefined_ = dual_undefined_ || std::isnan(wj);
                continue;
            }
            if (n == kMaxCandidates && !(wj > ws_.w()[ws_.candidates()[n - 1]])) {
                continue;
            }
            std::int32_t c = n < kMaxCandidates ? n++ : n - 1;
            for (; c > 0 && wj > ws_.w()[ws_.candidates()[c - 1]]; --c) {
                ws_.candidates()[c] = ws_.candidates()[c - 1];
            }
            ws_.candidates()[c] = j;
        }
        return n;
    }

    const ScaledMatrix& shared_;
    const Eigen::MatrixXd& A_;
    const std::int32_t K_;
    Workspace& ws_;
    PassiveCholesky& factor_;
    StepBudget steps_;
    bool unproven_ = false;
    std::int32_t refused_with_positive_dual_ = 0;  // the last point with such a refusal
    bool dual_undefined_ = false;                  // a NaN dual value at the last ranking
    safeguard_counters::ForcedSafeguards forced_;  // none in the real build
};

}  // namespace

RowOutcome solve_active_set(const ScaledMatrix& shared, const double* b, const double* x0,
                            std::int32_t max_iter, Workspace& workspace, RowStop& stop, double* x) {
    RowSolve solve(shared, workspace, stop, max_iter);
    return solve.run(b, x0, x);
}

}  // namespace tamso::gram
