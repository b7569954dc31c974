#pragma once

#include <cstdint>

#include <Eigen/Dense>

namespace tamso::factor_qr {

// The Cholesky factor shared by every row of one call. U is stored densely, with explicit
// zeros below the diagonal, because the active-set solver gathers whole columns of it.
struct SharedFactor {
    std::int32_t K;
    Eigen::MatrixXd U;  // upper triangular, U^T U = H + jitter * I
};

}  // namespace tamso::factor_qr
