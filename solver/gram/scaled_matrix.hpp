#pragma once

#include <cstdint>

#include <Eigen/Dense>

namespace tamso::gram {

// What every row of one call of the Gram-space method shares. The rows are solved in scaled
// variables x = D x_hat with D = diag(H)^(-1/2), so that no threshold depends on the problem's
// units: A = D H D + jitter I has a unit diagonal plus the jitter. A variable whose diagonal
// entry of H is zero has D = 1 and a row and column of A that are zero but for a unit diagonal;
// the caller decides its value. Built once per call, read-only while the rows are solved.
struct ScaledMatrix {
    std::int32_t K;
    Eigen::MatrixXd A;         // symmetric, both triangles stored
    Eigen::MatrixXd U;         // upper triangular, U^T U = A
    bool unconstrained_start;  // start each row from its unconstrained minimiser's support
};

}  // namespace tamso::gram
