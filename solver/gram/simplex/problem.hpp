#pragma once

#include <Eigen/Dense>

#include "solver/gram/scaled_problem.hpp"

namespace tamso::gram::simplex {

// What every row of one call with the constraint sum_j x_j = 1 shares. With x = D x_hat and
// x_hat = y / largest_scale, x_j = d_j y_j for the weights d_j = D_j / largest_scale, which lie
// in (0, 1]: the constraint reads d'y = 1 in the scaled variables, and d and the row's b are
// unchanged when H and c are multiplied by the same factor, so the solve never sees the units.
// A variable with H_jj = 0 has d_j = 0 and takes no part in the solve; the row solver gives it
// its share through a slack (see the core). Built once per call, read-only while rows run.
//
// The core solves with A + d d' in place of A where no variable has H_jj = 0: on d'y = 1 the two
// objectives differ by the constant 1, so the optimum is the same, and A + d d' is positive
// definite wherever A is singular but the problem with the equality is not (a null vector n of
// A with d'n != 0), where A's factor could not take the column that must enter. With a slack,
// d'y = 1 - z varies, and the core keeps A.
struct Problem {
    ScaledProblem scaled;
    ScaledMatrix core;               // the matrix the core solves with, and its factor
    double largest_scale;            // max D_j over the variables with H_jj > 0; 0 without any
    Eigen::VectorXd weights;         // d
    Eigen::VectorXd solved_weights;  // core.A^-1 d, for the rows' unconstrained start
};

Problem problem_from(ScaledProblem scaled);

}  // namespace tamso::gram::simplex
