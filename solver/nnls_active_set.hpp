#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

namespace tamso {

// Lawson-Hanson active-set solver for  min ||U x - z||^2  s.t.  x >= 0.
//
// Every comparison below is written so that NaN fails it: a NaN dual value never enters, a NaN
// passive value fails the positivity test, never limits the step and is never clamped. Both
// iteration caps are silent; the caller gets the iterate as it stands.
inline Eigen::VectorXd nnls_active_set(const Eigen::MatrixXd& U, const Eigen::VectorXd& z,
                                       std::int32_t max_outer_iter, double tol) {
    constexpr double kMinBlockingDenominator = 1e-300;
    constexpr double kClampLevel = 1e-12;

    const Eigen::Index K = U.cols();
    // 64-bit so that K + 1 cannot overflow.
    const std::int64_t max_inner_iter = static_cast<std::int64_t>(K) + 1;

    Eigen::VectorXd x = Eigen::VectorXd::Zero(K);
    std::vector<bool> passive(static_cast<std::size_t>(K), false);

    for (std::int32_t t = 0; t < max_outer_iter; ++t) {
        const Eigen::VectorXd r = z - U * x;
        const Eigen::VectorXd w = U.transpose() * r;

        double best = tol;
        Eigen::Index entering = -1;
        for (Eigen::Index j = 0; j < K; ++j) {
            if (!passive[static_cast<std::size_t>(j)] && w[j] > best) {
                best = w[j];
                entering = j;
            }
        }
        if (entering < 0) {
            return x;
        }
        passive[static_cast<std::size_t>(entering)] = true;

        for (std::int64_t h = 0; h < max_inner_iter; ++h) {
            std::vector<Eigen::Index> p;
            for (Eigen::Index j = 0; j < K; ++j) {
                if (passive[static_cast<std::size_t>(j)]) {
                    p.push_back(j);
                }
            }
            const Eigen::Index n = static_cast<Eigen::Index>(p.size());

            Eigen::VectorXd s(n);
            if (n > 0) {
                Eigen::MatrixXd A_P(K, n);
                for (Eigen::Index k = 0; k < n; ++k) {
                    A_P.col(k) = U.col(p[k]);
                }
                // Solved against z itself, not the residual: s is the least-squares point of
                // the free variables with every other variable held at zero.
                s = Eigen::ColPivHouseholderQR<Eigen::MatrixXd>(A_P).solve(z);
            }

            bool all_positive = true;
            for (Eigen::Index k = 0; k < n; ++k) {
                if (!(s[k] > 0.0)) {
                    all_positive = false;
                    break;
                }
            }
            if (all_positive) {
                x.setZero();
                for (Eigen::Index k = 0; k < n; ++k) {
                    x[p[k]] = s[k];
                }
                break;
            }

            double alpha = 1.0;
            for (Eigen::Index k = 0; k < n; ++k) {
                if (s[k] <= 0.0) {
                    const double d = x[p[k]] - s[k];
                    if (d > kMinBlockingDenominator) {
                        const double q = x[p[k]] / d;
                        if (q < alpha) {
                            alpha = q;
                        }
                    }
                }
            }

            for (Eigen::Index k = 0; k < n; ++k) {
                x[p[k]] = x[p[k]] + alpha * (s[k] - x[p[k]]);
            }

            for (Eigen::Index k = 0; k < n; ++k) {
                if (x[p[k]] <= kClampLevel) {
                    x[p[k]] = 0.0;
                    passive[static_cast<std::size_t>(p[k])] = false;
                }
            }
        }
    }
    return x;
}

}  // namespace tamso
