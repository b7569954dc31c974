#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <Eigen/Dense>

#include "solver/gram/path_choice.hpp"
#include "solver/gram/scaled_matrix.hpp"

namespace tamso::gram {

// Everything one call of the Gram-space method shares: the scaled matrix and its factor, and
// what it takes to go between the scaled variables and the caller's.
struct ScaledProblem {
    ScaledMatrix shared;
    Eigen::VectorXd scale;                    // D_j = H_jj^(-1/2), or 1 where H_jj = 0
    std::vector<std::uint8_t> zero_diagonal;  // 1 where H_jj = 0: the row and column are zero
    // How cold rows start: absent when no row of the call starts cold (every row warm, or the
    // problem with the equality, which starts its own way), as it costs a K x K inverse.
    std::optional<PathChoice> paths;
};

// Builds A = D H D + jitter I and its Cholesky factor, not yet the paths, from H's row-major
// buffer, read in place; only H's diagonal and upper triangle are read. Returns nothing when H
// cannot be positive semi-definite (a negative or non-finite diagonal entry, a zero one whose row
// is not zero) or when A is not finite or not positive definite.
std::optional<ScaledProblem> scaled_problem_from_h(const double* H, std::int32_t K, double jitter);

// A symmetric A with its Cholesky factor and the start its rows prefer; nothing when A is not
// positive definite.
std::optional<ScaledMatrix> factored(Eigen::MatrixXd A);

}  // namespace tamso::gram
