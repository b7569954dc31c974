#include "solver/gram/active_set.hpp"

#include <cmath>

#include "solver/gram/active_set_loop.hpp"
#include "solver/gram/active_set_steps.hpp"
#include "solver/gram/safeguard_counters.hpp"

namespace tamso::gram {
namespace {

using safeguard_counters::Event;
using safeguard_counters::record;

// Candidates kept from one full computation of the dual: several entering per O(K p) pass,
// at the price of a few more steps on rank-deficient A.
constexpr std::int32_t kMaxCandidates = 8;
// A later candidate enters only while its dual value keeps this share of the best one's:
// lower shares let in weak variables that leave again (measured on rank-deficient A).
constexpr double kStillGood = 0.6;

// One row's run of the active set without the equality: the passive set's solution is its
// least-squares point, and several candidates may enter per full computation of the dual.
class PlainRun final : public ActiveSetSteps<PlainRun> {
   public:
    PlainRun(const ScaledMatrix& shared, Workspace& workspace, RowStop& stop, std::int32_t max_iter)
        : ActiveSetSteps(shared.A, workspace, stop, max_iter, false), shared_(shared) {}

    RowOutcome run(const double* b, const double* start, double* x_out) {
        begin(b);
        const bool converged = start_from(start) && run_active_set(*this);
        for (std::int32_t j = 0; j < K_; ++j) {
            x_out[j] = ws_.x()[j];
        }
        return steps_.outcome(converged, unproven_);
    }

    bool solve_passive() {
        factor_.solve(ws_.s());
        return true;
    }

    // s <- x_P + A_PP^-1 (b_P - A_PP x_P), the residual taken from the dual values.
    void refine() {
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

    // The dual is computed in full (O(K p)) only to rank the candidates; each candidate's own
    // dual value is then taken afresh at the current point (O(p)) before it enters, so that
    // several can enter per full computation and each still enters with a positive dual value.
    Entering enter_from_dual(std::int32_t& point) {
        const std::int32_t n_candidates = rank_candidates(point);
        bool moved = false;
        for (std::int32_t c = 0; c < n_candidates; ++c) {
            const std::int32_t j = ws_.candidates()[c];
            double scale_j;
            const double w_j = dual_value(j, &scale_j);
            // Once the point has moved, a candidate whose dual value has fallen far below the
            // best one's at the ranking waits for the next full computation.
            if (moved && !(w_j >= kStillGood * ws_.w()[ws_.candidates()[0]])) {
                continue;
            }
            if (!above_noise_floor(j, point, w_j, scale_j)) {
                continue;
            }
            if (!steps_.take()) {
                return Entering::stopped;
            }
            if (!append_entering(j, point)) {
                continue;
            }
            if (!descend()) {
                return Entering::stopped;
            }
            ++point;
            moved = true;
        }
        if (moved) {
            return Entering::entered;
        }
        return n_candidates == kMaxCandidates ? Entering::retry : Entering::none;
    }

   private:
    // The starting passive set: the support of `start` if given, else of the unconstrained
    // minimiser if the call prefers it, factored in ascending order, then shrunk until its
    // least-squares point is positive.
    bool start_from(const double* start) {
        std::int32_t n = 0;
        if (start != nullptr) {
            // Listed without a branch on the start's signs, which no predictor guesses. Written
            // so that NaN stays out.
            for (std::int32_t j = 0; j < K_; ++j) {
                ws_.kept()[n] = j;
                n += start[j] > 0.0 ? 1 : 0;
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
        factor_start(n);
        return shrink_to_positive();
    }

    // The non-passive variables with the largest positive dual values, not refused at this
    // point, best first (ties to the lower index): at most kMaxCandidates of them. Notes
    // whether any of the others has a NaN dual value.
    std::int32_t rank_candidates(std::int32_t point) {
        dual_undefined_ = false;
        std::int32_t n = 0;
        for (std::int32_t j = 0; j < K_; ++j) {
            const double wj = ws_.w()[j];
            // Decided without a branch on the passive set, whose pattern no predictor guesses:
            // near the optimum, almost no variable is a candidate.
            const bool open = (ws_.passive()[j] == 0) & (ws_.refused_at()[j] != point);
            dual_undefined_ = dual_undefined_ | (open & std::isnan(wj));
            if (!(open & (wj > 0.0))) {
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
};

}  // namespace

RowOutcome solve_active_set(const ScaledMatrix& shared, const double* b, const double* start,
                            std::int32_t max_iter, Workspace& workspace, RowStop& stop, double* x) {
    PlainRun run(shared, workspace, stop, max_iter);
    return run.run(b, start, x);
}

}  // namespace tamso::gram
