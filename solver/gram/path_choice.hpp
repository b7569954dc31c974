#pragma once

#include <cstdint>

#include "solver/gram/row_path.hpp"
#include "solver/gram/scaled_matrix.hpp"

namespace tamso::gram {

// How a cold row is started, chosen per row from what one call shares. The dual of
// min y'Ay - 2b'y, y >= 0 is again a non-negative problem: with multipliers l >= 0 of the
// bounds, y = u + A^-1 l for the unconstrained point u = A^-1 b, and l minimises
// l'A^-1 l + 2 u'l. The same active set on it starts at u and adds bounds; where a row's
// optimum has fewer zeros than positive entries, or A is nearly singular and u is negative in
// about as many entries as its null space's dimension, or fewer, (a primal active set then
// needs about two steps per positive entry), that is the shorter way. The dual only
// names the set of zeros; the primal then finishes from a fresh factor of the rest and
// certifies the row, so a wrong choice costs time, never accuracy.
struct PathChoice {
    ScaledMatrix dual;  // A^-1, both triangles stored; no factor of its own
    bool well_conditioned;
    bool support_trusted;         // u's support is a good start
    std::int32_t null_dimension;  // variables left with almost nothing of their own in A's factor
};

// From A and its factor U: A^-1 and what the choice needs.
PathChoice path_choice(const ScaledMatrix& primal);

// The path for a row b whose unconstrained point is u: primal_from_unconstrained (the support
// of u), primal_from_empty, or dual (from the negative entries of u, then the primal).
RowPath choose_path(const PathChoice& paths, const double* b, const double* u);

// Steps the dual may take before the primal takes over from its usual start: about as many as
// bounds it should add, plus a margin.
std::int32_t dual_step_bound(const PathChoice& paths);

}  // namespace tamso::gram
