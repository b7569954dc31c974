#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "solver/gram/row_path.hpp"
#include "solver/gram/scaled_matrix.hpp"

namespace tamso::gram {

// A^-1 with both triangles stored and no factor of its own, formed by the first row of a call
// that takes the dual: a call whose rows all stay in the primal never pays its K^3.
class DualMatrix {
   public:
    // A^-1 of `primal`, the same matrix on every call; safe from any thread.
    const ScaledMatrix& of(const ScaledMatrix& primal) const;

   private:
    mutable std::mutex forming_;
    mutable std::atomic<bool> formed_{false};
    mutable ScaledMatrix inverse_{0, Eigen::MatrixXd(), Eigen::MatrixXd(), false};
};

// How a cold row is started, chosen per row from what one call shares. The dual of
// min y'Ay - 2b'y, y >= 0 is again a non-negative problem: with multipliers l >= 0 of the
// bounds, y = u + A^-1 l for the unconstrained point u = A^-1 b, and l minimises
// l'A^-1 l + 2 u'l. The same active set on it starts at u's negative entries and adds bounds;
// it factors a block of A^-1 as large as the optimum's zeros, where the primal from u's
// positive entries factors a block of A as large as its positive entries. Each row takes the
// smaller side. On nearly singular A, u is large and of mixed sign: there rows go to the dual
// when u is negative in about as many entries as the null space's dimension, or fewer, and
// otherwise start the primal from nothing (about two steps per positive entry). The dual's
// point y is then certified from A and b; where it fails, the primal finishes from the dual's
// free set, so that a wrong choice costs time, never accuracy.
struct PathChoice {
    std::unique_ptr<DualMatrix> dual = std::make_unique<DualMatrix>();
    bool well_conditioned = true;
    bool support_trusted = true;      // u's support is a good start for small K
    std::int32_t null_dimension = 0;  // variables left with almost nothing of their own in U
};

// From A and its factor U, what the choice needs; A^-1 is left to the first row that needs it.
PathChoice path_choice(const ScaledMatrix& primal);

// The path for a row b whose unconstrained point is u: primal_from_unconstrained (the support
// of u), primal_from_empty, or dual (from the negative entries of u, then the primal).
RowPath choose_path(const PathChoice& paths, std::int32_t K, const double* b, const double* u);

// Steps the dual may take before the primal takes over from its usual start: about as many as
// bounds it should add, plus a margin.
std::int32_t dual_step_bound(const PathChoice& paths, std::int32_t K);

}  // namespace tamso::gram
