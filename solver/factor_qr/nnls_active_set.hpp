#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "solver/common/padded.hpp"
#include "solver/factor_qr/passive_least_squares.hpp"

namespace tamso::factor_qr {

// The default of nnls_active_set's should_stop: never, at no cost.
struct NeverStop {
    constexpr bool operator()() const noexcept { return false; }
};

// Lawson-Hanson active-set solver for  min ||U x - z||^2  s.t.  x >= 0.
//
// should_stop() is asked before every outer and inner iteration; once it answers true the
// solve ends at once with the iterate as it stands, which the caller then abandons.
//
// Every comparison below is written so that NaN fails it: a NaN dual value never enters, a NaN
// passive value fails the positivity test, never limits the step and is never clamped. Both
// iteration caps are silent; the caller gets the iterate as it stands.
//
// All working storage is allocated once here and lives for this one solve; the inner
// iterations allocate nothing. The passive list is kept sorted as variables enter and leave,
// which is the order in which a scan of the passive flags would list them.
template <class ShouldStop = NeverStop>
Eigen::VectorXd nnls_active_set(const Eigen::MatrixXd& U, const Eigen::VectorXd& z,
                                std::int32_t max_outer_iter, double tol,
                                const ShouldStop& should_stop = ShouldStop{}) {
    constexpr double kMinBlockingDenominator = 1e-300;
    constexpr double kClampLevel = 1e-12;

    const Eigen::Index K = U.cols();
    // 64-bit so that K + 1 cannot overflow.
    const std::int64_t max_inner_iter = static_cast<std::int64_t>(K) + 1;

    Eigen::VectorXd x = Eigen::VectorXd::Zero(K);
    if (max_outer_iter <= 0) {
        return x;
    }
    // One block of values and one of indices hold everything else that the solve works on.
    Eigen::VectorXd values(3 * common::padded(K) + PassiveLeastSquares::values_size(K));
    std::vector<Eigen::Index> indices(
        static_cast<std::size_t>(2 * K + PassiveLeastSquares::indices_size(K)));
    Eigen::Map<Eigen::VectorXd> r(values.data(), K);
    Eigen::Map<Eigen::VectorXd> w(values.data() + common::padded(K), K);
    double* const s = values.data() + 2 * common::padded(K);
    Eigen::Index* const passive = indices.data();  // 1 for a variable in P, else 0
    Eigen::Index* const p = passive + K;           // the members of P, ascending
    Eigen::Index n = 0;
    PassiveLeastSquares passive_least_squares(K, values.data() + 3 * common::padded(K), p + K);

    for (std::int32_t t = 0; t < max_outer_iter; ++t) {
        if (should_stop()) {
            return x;
        }
        r.noalias() = z - U * x;
        w.noalias() = U.transpose() * r;

        double best = tol;
        Eigen::Index entering = -1;
        for (Eigen::Index j = 0; j < K; ++j) {
            if (passive[j] == 0 && w[j] > best) {
                best = w[j];
                entering = j;
            }
        }
        if (entering < 0) {
            return x;
        }
        passive[entering] = 1;
        Eigen::Index position = n++;
        for (; position > 0 && p[position - 1] > entering; --position) {
            p[position] = p[position - 1];
        }
        p[position] = entering;

        for (std::int64_t h = 0; h < max_inner_iter; ++h) {
            if (should_stop()) {
                return x;
            }
            // Solved against z itself, not the residual: s is the least-squares point of the
            // free variables with every other variable held at zero.
            if (n > 0) {
                passive_least_squares.solve(U, p, n, z, s);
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

            Eigen::Index kept = 0;
            for (Eigen::Index k = 0; k < n; ++k) {
                const Eigen::Index j = p[k];
                if (x[j] <= kClampLevel) {
                    x[j] = 0.0;
                    passive[j] = 0;
                } else {
                    p[kept++] = j;
                }
            }
            n = kept;
        }
    }
    return x;
}

}  // namespace tamso::factor_qr
