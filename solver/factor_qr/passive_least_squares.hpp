// The decomposition and the reflector application below follow Eigen step for step: the
// column-pivoting QR of Eigen/src/QR/ColPivHouseholderQR.h (computeInPlace) and the reflector
// updates of Eigen/src/Householder/Householder.h and HouseholderSequence.h. This file is
// therefore covered by Eigen's licence, the MPL 2.0, and keeps the copyright lines of those files.
//
// From ColPivHouseholderQR.h:
// Copyright (C) 2008-2009 Gael Guennebaud <gael.guennebaud@inria.fr>
// Copyright (C) 2009 Benoit Jacob <jacob.benoit.1@gmail.com>
// From Householder.h:
// Copyright (C) 2010 Benoit Jacob <jacob.benoit.1@gmail.com>
// Copyright (C) 2009 Gael Guennebaud <gael.guennebaud@inria.fr>
// From HouseholderSequence.h:
// Copyright (C) 2009 Gael Guennebaud <gael.guennebaud@inria.fr>
// Copyright (C) 2010 Benoit Jacob <jacob.benoit.1@gmail.com>
// Adaptation: Copyright (C) 2026 The tamso developers
//
// This Source Code Form is subject to the terms of the Mozilla Public
// License, v. 2.0. If a copy of the MPL was not distributed with this
// file, You can obtain one at http://mozilla.org/MPL/2.0/.

#pragma once

#include <cmath>
#include <limits>
#include <utility>

#include <Eigen/Dense>

#include "solver/common/padded.hpp"

namespace tamso::factor_qr {

// The least-squares point s of  A_P s = z, where A_P gathers the passive columns of U.
//
// It is computed as Eigen's  ColPivHouseholderQR<MatrixXd>(A_P).solve(z)  computes it: a new
// decomposition every time, the same Eigen kernels called in the same order on storage of the
// same layout and alignment, so the result is the same bit for bit. What differs is where the
// storage lives. Eigen's class allocates its matrix and six vectors whenever the column count
// changes, which is at nearly every inner iteration, and copies A_P once more into its own
// matrix; here the columns are gathered straight into the caller's storage for one row's solve.
class PassiveLeastSquares {
   public:
    // Sizes of the storage that the caller lends: values must be aligned as Eigen aligns the
    // storage of its own vectors.
    static Eigen::Index values_size(Eigen::Index K) {
        return common::padded(K * K) + kVectors * common::padded(K);
    }
    static Eigen::Index indices_size(Eigen::Index K) { return 2 * K; }

    PassiveLeastSquares(Eigen::Index K, double* values, Eigen::Index* indices)
        : K_(K), values_(values), indices_(indices) {}

    // Writes s[0..n) for the n ascending column indices p[0..n) of U, 1 <= n <= K.
    void solve(const Eigen::MatrixXd& U, const Eigen::Index* p, Eigen::Index n,
               const Eigen::VectorXd& z, double* s) {
        Eigen::Map<Eigen::MatrixXd> qr(values_, K_, n);
        for (Eigen::Index k = 0; k < n; ++k) {
            qr.col(k) = U.col(p[k]);
        }
        const Eigen::Index nonzero_pivots = decompose(qr);
        Eigen::Index* const permutation = indices_ + K_;
        for (Eigen::Index k = 0; k < n; ++k) {
            permutation[k] = k;
        }
        for (Eigen::Index k = 0; k < n; ++k) {
            std::swap(permutation[k], permutation[transpositions()[k]]);
        }
        if (nonzero_pivots == 0) {
            for (Eigen::Index k = 0; k < n; ++k) {
                s[k] = 0.0;
            }
            return;
        }

        Eigen::Map<Eigen::VectorXd> c(vector(kRightHandSide), K_);
        c = z;
        apply_reflectors_transposed(qr, h_coeffs(n), nonzero_pivots, c);
        qr.topLeftCorner(nonzero_pivots, nonzero_pivots)
            .triangularView<Eigen::Upper>()
            .solveInPlace(c.topRows(nonzero_pivots));
        for (Eigen::Index i = 0; i < nonzero_pivots; ++i) {
            s[permutation[i]] = c[i];
        }
        for (Eigen::Index i = nonzero_pivots; i < n; ++i) {
            s[permutation[i]] = 0.0;
        }
    }

   private:
    enum Vector {
        kHouseholderCoeffs,
        kApplyWorkspace,
        kNormsUpdated,
        kNormsDirect,
        kRightHandSide
    };
    static constexpr Eigen::Index kVectors = 5;

    double* vector(Vector v) { return values_ + common::padded(K_ * K_) + v * common::padded(K_); }
    Eigen::Map<Eigen::VectorXd> h_coeffs(Eigen::Index n) {
        return Eigen::Map<Eigen::VectorXd>(vector(kHouseholderCoeffs), n);
    }
    Eigen::Index* transpositions() { return indices_; }

    // c <- Q' c for the first `count` reflectors, as Eigen's HouseholderSequence applies them to
    // one vector (its unblocked path, through the inner-product form of the reflector update),
    // without the temporary vector that Eigen's update allocates for each reflector.
    static void apply_reflectors_transposed(const Eigen::Map<Eigen::MatrixXd>& qr,
                                            const Eigen::Map<Eigen::VectorXd>& h,
                                            Eigen::Index count, Eigen::Map<Eigen::VectorXd>& c) {
        const Eigen::Index rows = qr.rows();
        for (Eigen::Index k = 0; k < count; ++k) {
            const double tau = h[k];
            if (k == rows - 1) {
                c[k] *= 1.0 - tau;
            } else if (tau != 0.0) {
                const auto essential = qr.col(k).tail(rows - k - 1);
                auto bottom = c.tail(rows - k - 1);
                double tmp = 0.0;  // Eigen's product starts from a zeroed destination
                tmp += essential.dot(bottom);
                tmp += c[k];
                c[k] -= tau * tmp;
                bottom -= tmp * (tau * essential);
            }
        }
    }

    // Householder QR with column pivoting in place, step for step as Eigen's computeInPlace;
    // returns the number of pivots above Eigen's default threshold.
    Eigen::Index decompose(Eigen::Map<Eigen::MatrixXd>& qr) {
        using Eigen::numext::abs2;
        const Eigen::Index rows = qr.rows();
        const Eigen::Index cols = qr.cols();
        const double epsilon = std::numeric_limits<double>::epsilon();
        Eigen::Map<Eigen::VectorXd> h = h_coeffs(cols);
        Eigen::Map<Eigen::VectorXd> norms_updated(vector(kNormsUpdated), cols);
        Eigen::Map<Eigen::VectorXd> norms_direct(vector(kNormsDirect), cols);
        double* const workspace = vector(kApplyWorkspace);

        for (Eigen::Index k = 0; k < cols; ++k) {
            norms_direct[k] = qr.col(k).norm();
            norms_updated[k] = norms_direct[k];
        }
        const double threshold_helper =
            abs2(norms_updated.maxCoeff() * epsilon) / static_cast<double>(rows);
        const double norm_downdate_threshold = std::sqrt(epsilon);

        Eigen::Index nonzero_pivots = cols;
        for (Eigen::Index k = 0; k < cols; ++k) {
            Eigen::Index biggest;
            const double biggest_sq_norm = abs2(norms_updated.tail(cols - k).maxCoeff(&biggest));
            biggest += k;
            if (nonzero_pivots == cols &&
                biggest_sq_norm < threshold_helper * static_cast<double>(rows - k)) {
                nonzero_pivots = k;
            }
            transpositions()[k] = biggest;
            if (k != biggest) {
                qr.col(k).swap(qr.col(biggest));
                std::swap(norms_updated[k], norms_updated[biggest]);
                std::swap(norms_direct[k], norms_direct[biggest]);
            }

            double beta;
            qr.col(k).tail(rows - k).makeHouseholderInPlace(h[k], beta);
            qr(k, k) = beta;
            qr.bottomRightCorner(rows - k, cols - k - 1)
                .applyHouseholderOnTheLeft(qr.col(k).tail(rows - k - 1), h[k], workspace + k + 1);

            // LAPACK's stable downdate of the remaining column norms (xGEQPF), recomputed
            // directly once it has become too inaccurate.
            for (Eigen::Index j = k + 1; j < cols; ++j) {
                if (norms_updated[j] != 0.0) {
                    double temp = std::abs(qr(k, j)) / norms_updated[j];
                    temp = (1.0 + temp) * (1.0 - temp);
                    temp = temp < 0.0 ? 0.0 : temp;
                    const double temp2 = temp * abs2(norms_updated[j] / norms_direct[j]);
                    if (temp2 <= norm_downdate_threshold) {
                        norms_direct[j] = qr.col(j).tail(rows - k - 1).norm();
                        norms_updated[j] = norms_direct[j];
                    } else {
                        norms_updated[j] *= std::sqrt(temp);
                    }
                }
            }
        }
        return nonzero_pivots;
    }

    Eigen::Index K_;
    double* values_;
    Eigen::Index* indices_;
};

}  // namespace tamso::factor_qr
