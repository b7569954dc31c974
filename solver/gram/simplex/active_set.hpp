#pragma once

#include <cstdint>

#include "solver/gram/active_set.hpp"
#include "solver/gram/simplex/problem.hpp"
#include "solver/gram/workspace.hpp"

namespace tamso::gram::simplex {

// One row of the scaled problem
//     min  y'Ay - 2b'y - 2 slack_gain z   subject to  y >= 0, z >= 0, d'y + z = 1,
// where the slack z >= 0 exists only with has_slack: it stands for the variables with H_jj = 0,
// whose objective is linear, and carries the share of the one of them with the largest c_j.
struct Row {
    const double* b;  // K entries; 0 where d_j = 0
    bool has_slack;
    double slack_gain;
    const double* warm;  // may be null: the warm start, whose positive y_j start as passive
    bool slack_start;    // the warm start makes the slack passive too
};

// How the passive block's factor follows a variable that leaves: by rotations (or afresh when
// that is cheaper), or always factored afresh from A, for the slower second attempt at a row.
enum class FactorUse { updated, refactored };

// Primal active set with the equality: on the passive set P, A_PP u = b_P and A_PP v = d_P by the
// updated Cholesky factor of A_PP, then y_P = u - nu v with the multiplier nu that makes
// d'y + z = 1 (nu = slack_gain while the slack is passive). From a feasible start, the variable of
// largest reduced dual  b_j - (Ay)_j - nu d_j  enters and a ratio test steps back to y >= 0.
// Writes y[0..K) and *slack; the point satisfies the bounds and the equality whatever the end.
// stop() is asked before every step; once it answers true the row ends `stopped`.
RowOutcome solve_active_set(const Problem& problem, const Row& row, std::int32_t max_iter,
                            FactorUse factor_use, Workspace& workspace, RowStop& stop, double* y,
                            double* slack);

}  // namespace tamso::gram::simplex
