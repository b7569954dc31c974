#include "solver/factor_qr/factor_with_jitter.hpp"

namespace tamso::factor_qr {

std::optional<SharedFactor> factor_with_jitter(const double* H, std::int32_t K, double jitter) {
    // The row-major buffer read as a column-major matrix is H^T, so LLT's lower triangle is
    // H's upper triangle.
    const Eigen::Map<const Eigen::MatrixXd> H_transposed(H, K, K);
    const Eigen::LLT<Eigen::MatrixXd> llt(H_transposed + jitter * Eigen::MatrixXd::Identity(K, K));
    if (llt.info() != Eigen::Success) {
        return std::nullopt;
    }
    // Formed densely once so that rows never touch the factorisation object.
    return SharedFactor{K, llt.matrixU()};
}

}  // namespace tamso::factor_qr
