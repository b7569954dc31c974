#include "solver/gram/scaled_problem.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace tamso::gram {
namespace {

// Decides, from A alone, whether rows start from their unconstrained minimiser's support.
bool prefers_unconstrained_start(const Eigen::MatrixXd& A, const Eigen::MatrixXd& U) {
    // U_jj^2 is what is left of variable j's unit diagonal once the variables before it are
    // accounted for. When every one keeps a fair share, the unconstrained minimiser is a good
    // guess of the support; when some are nearly dependent, it is large and of mixed sign, and
    // an empty start is cheaper.
    const Eigen::Index K = A.rows();
    double smallest = std::numeric_limits<double>::infinity();
    for (Eigen::Index j = 0; j < K; ++j) {
        const double d = U(j, j) * U(j, j) / A(j, j);
        if (d < smallest) {
            smallest = d;
        }
    }
    return K > 0 && smallest > 1e-6;
}

}  // namespace

std::optional<ScaledProblem> scaled_problem_from_h(const double* H, std::int32_t K, double jitter) {
    const Eigen::Index n = K;
    const auto h = [H, n](Eigen::Index i, Eigen::Index j) { return H[i * n + j]; };

    ScaledProblem scaled{ScaledMatrix{K, Eigen::MatrixXd(), Eigen::MatrixXd(), false},
                         Eigen::VectorXd(n), std::vector<std::uint8_t>(static_cast<std::size_t>(n)),
                         std::nullopt};
    for (Eigen::Index j = 0; j < n; ++j) {
        const double d = h(j, j);
        if (!(d >= 0.0) || std::isinf(d)) {
            return std::nullopt;
        }
        const bool zero = d == 0.0;
        scaled.zero_diagonal[static_cast<std::size_t>(j)] = zero ? 1 : 0;
        scaled.scale[j] = zero ? 1.0 : 1.0 / std::sqrt(d);
    }

    // A zero diagonal entry allows a PSD H only with a zero row and column; the variable then
    // decouples, and its unit diagonal keeps A positive definite without changing the others.
    Eigen::MatrixXd A(n, n);
    for (Eigen::Index j = 0; j < n; ++j) {
        const bool zero_j = scaled.zero_diagonal[static_cast<std::size_t>(j)] != 0;
        for (Eigen::Index i = 0; i < j; ++i) {
            const double h_ij = h(i, j);
            if ((zero_j || scaled.zero_diagonal[static_cast<std::size_t>(i)] != 0) && h_ij != 0.0) {
                return std::nullopt;
            }
            const double a = scaled.scale[i] * h_ij * scaled.scale[j];
            A(i, j) = a;
            A(j, i) = a;
        }
        // D_j H_jj D_j is 1 but for rounding; taken exactly, it is the same whatever the units.
        A(j, j) = zero_j ? 1.0 : 1.0 + jitter;
    }
    if (!A.allFinite()) {
        return std::nullopt;
    }

    std::optional<ScaledMatrix> shared = factored(std::move(A));
    if (!shared) {
        return std::nullopt;
    }
    scaled.shared = std::move(*shared);
    return scaled;
}

std::optional<ScaledMatrix> factored(Eigen::MatrixXd A) {
    const Eigen::LLT<Eigen::MatrixXd> llt(A);
    if (llt.info() != Eigen::Success) {
        return std::nullopt;
    }
    ScaledMatrix shared{static_cast<std::int32_t>(A.rows()), std::move(A), llt.matrixU(), false};
    shared.unconstrained_start = prefers_unconstrained_start(shared.A, shared.U);
    return shared;
}

}  // namespace tamso::gram
