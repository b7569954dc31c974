#include "solver/gram/active_set.hpp"

#include <cmath>
#include <limits>

#include "solver/gram/safeguard_counters.hpp"

namespace tamso::gram {
namespace {

using safeguard_counters::Event;
using safeguard_counters::record;

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
// An entering column whose component independent of the passive ones has d^2 <= this * A_jj is
// refused: above the rounding of A_jj - r'r (about p eps) and below any jitter the caller adds
// (1e-10), so that a jittered problem never loses a variable it needs.
constexpr double kDependence = 256.0 * kEpsilon;
// A dual value counts only above this much of the size of the terms it is made of: below, it
// is rounding, and letting it in could make a variable enter and leave forever.
constexpr double kNoiseFloor = 32.0 * kEpsilon;
// A passive residual above this much of its terms' size means the factor has drifted (or the
// passive block is ill-conditioned): the factor is rebuilt, or the point refined once.
constexpr double kResidual = 64.0 * kEpsilon;
// Candidates kept from one full computation of the dual: several entering per O(K p) pass,
// at the price of a few more steps on rank-deficient A.
constexpr std::int32_t kMaxCandidates = 8;
// A later candidate enters only while its dual value keeps this share of the best one's:
// lower shares let in weak variables that leave again (measured on rank-deficient A).
constexpr double kStillGood = 0.6;
// Updates, as a multiple of K, after which the factor is rebuilt from A before it drifts.
constexpr std::int32_t kUpdatesPerRebuild = 2;

// One row's solve. Everything it touches lives in the thread's workspace or is shared and
// read-only; all of it is written before it is read, so the path depends only on A, U, b, x0.
class RowSolve {
   public:
    RowSolve(const ScaledMatrix& shared, Workspace& workspace, std::int32_t max_iter)
        : shared_(shared),
          A_(shared.A),
          K_(shared.K),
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
          candidates_(workspace.candidates()),
          max_iter_(max_iter) {}

    RowOutcome run(const double* b, const double* x0, double* x_out) {
        for (std::int32_t j = 0; j < K_; ++j) {
            b_[j] = b[j];
            x_[j] = 0.0;
            passive_[j] = 0;
            refused_at_[j] = 0;
        }
        const bool converged = start(x0) && iterate();
        for (std::int32_t j = 0; j < K_; ++j) {
            x_out[j] = x_[j];
        }
        const RowEnd end = converged   ? RowEnd::converged
                           : unproven_ ? RowEnd::unproven
                                       : RowEnd::capped;
        return RowOutcome{iterations_, end};
    }

   private:
    // A row never reports more steps than the cap allowed it.
    bool count_step() {
        if (iterations_ < max_iter_) {
            ++iterations_;
            return true;
        }
        record(Event::cap_reached);
        return false;
    }

    // The starting passive set, factored in ascending order, then shrunk until its
    // least-squares point is positive: a feasible point from which the main loop descends.
    bool start(const double* x0) {
        factor_.clear();
        if (x0 != nullptr) {
            for (std::int32_t j = 0; j < K_; ++j) {
                // Written so that NaN stays out.
                if (x0[j] > 0.0) {
                    append_at_start(j);
                }
            }
        } else if (shared_.unconstrained_start) {
            Eigen::Map<Eigen::VectorXd> u(step_, K_);
            u = Eigen::Map<const Eigen::VectorXd>(b_, K_);
            shared_.U.transpose().triangularView<Eigen::Lower>().solveInPlace(u);
            shared_.U.triangularView<Eigen::Upper>().solveInPlace(u);
            for (std::int32_t j = 0; j < K_; ++j) {
                if (step_[j] > 0.0) {
                    append_at_start(j);
                }
            }
        }
        factor_.mark_built();
        for (;;) {
            const std::int32_t p = factor_.size();
            factor_.solve(s_);
            std::int32_t n_removals = 0;
            for (std::int32_t m = 0; m < p; ++m) {
                if (!(s_[m] > 0.0)) {
                    removals_[n_removals++] = m;
                    passive_[factor_.variable(m)] = 0;
                }
            }
            if (n_removals == 0) {
                break;
            }
            if (!count_step()) {
                return false;
            }
            remove_positions(n_removals);
        }
        take_passive_point();
        return true;
    }

    void append_at_start(std::int32_t j) {
        if (factor_.append(A_, j, b_[j], kDependence)) {
            passive_[j] = 1;
        } else {
            record(Event::dependent_column_refused);
        }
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
                const std::int32_t j = candidates_[c];
                double scale_j;
                const double w_j = dual_value(j, &scale_j);
                // Once the point has moved, a candidate whose dual value has fallen far below
                // the best one's at the ranking waits for the next full computation.
                if (moved && !(w_j >= kStillGood * w_[candidates_[0]])) {
                    continue;
                }
                if (!(w_j > kNoiseFloor * scale_j)) {
                    refused_at_[j] = point;
                    if (w_j > 0.0) {
                        record(Event::below_noise_floor);
                    }
                    continue;
                }
                if (!count_step()) {
                    return false;
                }
                if (!factor_.append(A_, j, b_[j], kDependence)) {
                    refused_at_[j] = point;
                    refused_with_positive_dual_ = point;
                    record(Event::dependent_column_refused);
                    continue;
                }
                factor_.solve(s_);
                // In exact arithmetic a variable with a positive dual value enters with a
                // positive value; if rounding says otherwise, entering it would not descend.
                const bool forced_undo =
                    safeguard_counters::first_entering_undone() && !entered_once_;
                entered_once_ = true;
                if (!(s_[factor_.size() - 1] > 0.0) || forced_undo) {
                    factor_.remove_last();
                    refused_at_[j] = point;
                    refused_with_positive_dual_ = point;
                    record(Event::entering_undone);
                    continue;
                }
                passive_[j] = 1;
                if (!descend()) {
                    return false;
                }
                ++point;
                repairs = 0;
                moved = true;
            }
            if (moved || n_candidates == kMaxCandidates) {
                continue;
            }
            // No variable may enter: optimal, unless the passive point itself is inaccurate.
            if (repairs < 2 && passive_residual_too_large()) {
                // First rebuild a drifted factor; if the factor is fresh, refine the point.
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
            // A variable that should enter but could not leaves the point unproven: the caller
            // solves the row by the other method.
            if (refused_with_positive_dual_ == point) {
                record(Event::unresolved_refusal);
                unproven_ = true;
                return false;
            }
            return true;
        }
    }

    // From the current point (positive on P) towards the least-squares point s: step to the
    // first bound that blocks, free the variables that reach zero, and repeat until s > 0.
    bool descend() {
        for (;;) {
            const std::int32_t p = factor_.size();
            bool all_positive = true;
            for (std::int32_t m = 0; m < p; ++m) {
                if (!(s_[m] > 0.0)) {
                    all_positive = false;
                    break;
                }
            }
            if (all_positive) {
                take_passive_point();
                return true;
            }
            if (!count_step()) {
                return false;
            }
            double alpha = 1.0;
            for (std::int32_t m = 0; m < p; ++m) {
                if (!(s_[m] > 0.0)) {
                    const double xm = x_[factor_.variable(m)];
                    const double q = xm / (xm - s_[m]);
                    if (q < alpha) {
                        alpha = q;
                    }
                }
            }
            std::int32_t n_removals = 0;
            for (std::int32_t m = 0; m < p; ++m) {
                const std::int32_t j = factor_.variable(m);
                double xm = x_[j];
                if (!(s_[m] > 0.0) && xm / (xm - s_[m]) <= alpha) {
                    xm = 0.0;  // the blocking variable lands exactly on its bound
                } else {
                    xm += alpha * (s_[m] - xm);
                }
                if (!(xm > 0.0)) {
                    xm = 0.0;
                    passive_[j] = 0;
                    removals_[n_removals++] = m;
                }
                x_[j] = xm;
            }
            remove_positions(n_removals);
            factor_.solve(s_);
        }
    }

    // Removes the listed positions (ascending) from the factor, by rotations or, when that is
    // dearer, by factoring the rest afresh. The callers have already cleared their flags.
    void remove_positions(std::int32_t n_removals) {
        const std::int32_t p = factor_.size();
        const std::int32_t remaining = p - n_removals;
        double rotation_cost = 0.0;
        for (std::int32_t i = 0; i < n_removals; ++i) {
            const double tail = static_cast<double>(p - removals_[i]);
            rotation_cost += 18.0 * tail * tail;
        }
        const double rebuild_cost = static_cast<double>(remaining) * remaining * remaining;
        if (rotation_cost <= rebuild_cost) {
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
        factor_.solve(s_);
    }

    // Factors A over kept_[0..n) in that order. A column that has become dependent leaves the
    // passive set at zero; the point stays feasible.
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

    // s <- x_P + A_PP^-1 (b_P - A_PP x_P), the residual taken from the dual values.
    void refine() {
        record(Event::refined);
        const std::int32_t p = factor_.size();
        for (std::int32_t m = 0; m < p; ++m) {
            step_[m] = w_[factor_.variable(m)];
        }
        factor_.solve_transposed_in_place(step_, p);
        factor_.solve_in_place(step_, p);
        for (std::int32_t m = 0; m < p; ++m) {
            s_[m] = x_[factor_.variable(m)] + step_[m];
        }
    }

    void take_passive_point() {
        const std::int32_t p = factor_.size();
        for (std::int32_t m = 0; m < p; ++m) {
            x_[factor_.variable(m)] = s_[m];
        }
    }

    // w = b - A x, summed over the passive columns in position order.
    void compute_dual() {
        const std::int32_t K = K_;
        for (std::int32_t i = 0; i < K; ++i) {
            w_[i] = b_[i];
        }
        const std::int32_t p = factor_.size();
        const double* const A = A_.data();
        double* const w = w_;
        std::int32_t m = 0;
        // Four columns a pass cut the traffic to w; the sums keep their order.
        for (; m + 3 < p; m += 4) {
            const double x0 = x_[factor_.variable(m)];
            const double x1 = x_[factor_.variable(m + 1)];
            const double x2 = x_[factor_.variable(m + 2)];
            const double x3 = x_[factor_.variable(m + 3)];
            const double* const a0 = column(A, factor_.variable(m));
            const double* const a1 = column(A, factor_.variable(m + 1));
            const double* const a2 = column(A, factor_.variable(m + 2));
            const double* const a3 = column(A, factor_.variable(m + 3));
            for (std::int32_t i = 0; i < K; ++i) {
                w[i] = (((w[i] - x0 * a0[i]) - x1 * a1[i]) - x2 * a2[i]) - x3 * a3[i];
            }
        }
        for (; m < p; ++m) {
            const double x0 = x_[factor_.variable(m)];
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
        double w = b_[j];
        double size = std::abs(b_[j]);
        const std::int32_t p = factor_.size();
        for (std::int32_t m = 0; m < p; ++m) {
            const std::int32_t k = factor_.variable(m);
            const double term = a[k] * x_[k];
            w -= term;
            size += std::abs(term);
        }
        *scale = size;
        return w;
    }

    bool passive_residual_too_large() const {
        if (safeguard_counters::passive_residual_distrusted()) {
            return true;
        }
        const std::int32_t p = factor_.size();
        for (std::int32_t m = 0; m < p; ++m) {
            const std::int32_t j = factor_.variable(m);
            // |b_j| + A_jj x_j is a lower bound of the terms' size: most pass on it alone.
            const double lower = std::abs(b_[j]) + A_(j, j) * x_[j];
            if (std::abs(w_[j]) <= kResidual * lower) {
                continue;
            }
            double scale_j;
            dual_value(j, &scale_j);
            if (!(std::abs(w_[j]) <= kResidual * scale_j)) {
                return true;
            }
        }
        return false;
    }

    // The non-passive variables with the largest positive dual values, not refused at this
    // point, best first (ties to the lower index): at most kMaxCandidates of them.
    std::int32_t rank_candidates(std::int32_t point) {
        std::int32_t n = 0;
        for (std::int32_t j = 0; j < K_; ++j) {
            const double wj = w_[j];
            if (passive_[j] != 0 || !(wj > 0.0) || refused_at_[j] == point) {
                continue;
            }
            if (n == kMaxCandidates && !(wj > w_[candidates_[n - 1]])) {
                continue;
            }
            std::int32_t c = n < kMaxCandidates ? n++ : n - 1;
            for (; c > 0 && wj > w_[candidates_[c - 1]]; --c) {
                candidates_[c] = candidates_[c - 1];
            }
            candidates_[c] = j;
        }
        return n;
    }

    const ScaledMatrix& shared_;
    const Eigen::MatrixXd& A_;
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
    std::int32_t* const candidates_;
    const std::int32_t max_iter_;
    std::int32_t iterations_ = 0;
    bool unproven_ = false;
    std::int32_t refused_with_positive_dual_ = 0;  // the last point with such a refusal
    bool entered_once_ = false;  // only for the test switch that undoes the first entering
};

}  // namespace

RowOutcome solve_active_set(const ScaledMatrix& shared, const double* b, const double* x0,
                            std::int32_t max_iter, Workspace& workspace, double* x) {
    RowSolve solve(shared, workspace, max_iter);
    return solve.run(b, x0, x);
}

}  // namespace tamso::gram
