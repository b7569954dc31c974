#include "solver/gram/certificate.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace tamso::gram {
namespace {

// Rows of g formed in one pass over y's support: independent sums that the processor overlaps,
// each still summed in the order of k.
constexpr Eigen::Index kRowsAPass = 4;

double violation_of(double y_j, double sum, double size, double b_j) {
    const double g = 2.0 * (sum - b_j);
    // Written so that a NaN g is a violation.
    const double violation = y_j > 0.0 ? std::abs(g) : (!(g >= 0.0) ? -g : 0.0);
    if (violation == 0.0) {
        return 0.0;
    }
    const double relative = violation / (2.0 * std::abs(b_j) + 2.0 * size);
    return std::isnan(relative) ? std::numeric_limits<double>::infinity() : relative;
}

}  // namespace

double certificate_violation(const Eigen::MatrixXd& A, const double* b, const double* y,
                             std::int32_t* support) {
    const Eigen::Index K = A.cols();
    // y's support, ascending: a zero y_k adds a zero term, which changes no sum.
    Eigen::Index n = 0;
    for (Eigen::Index k = 0; k < K; ++k) {
        if (!(y[k] >= 0.0)) {
            return std::numeric_limits<double>::infinity();
        }
        if (y[k] != 0.0) {
            support[n++] = static_cast<std::int32_t>(k);
        }
    }
    double worst = 0.0;
    const auto keep = [&worst](double relative) {
        if (!(relative <= worst)) {
            worst = relative;
        }
    };
    Eigen::Index j = 0;
    // A is symmetric: its column j is row j, in contiguous storage.
    for (; j + kRowsAPass <= K; j += kRowsAPass) {
        const double* const a0 = A.col(j).data();
        const double* const a1 = A.col(j + 1).data();
        const double* const a2 = A.col(j + 2).data();
        const double* const a3 = A.col(j + 3).data();
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        double z0 = 0.0, z1 = 0.0, z2 = 0.0, z3 = 0.0;
        for (Eigen::Index m = 0; m < n; ++m) {
            const std::int32_t k = support[m];
            const double t0 = a0[k] * y[k], t1 = a1[k] * y[k], t2 = a2[k] * y[k], t3 = a3[k] * y[k];
            s0 += t0, s1 += t1, s2 += t2, s3 += t3;
            z0 += std::abs(t0), z1 += std::abs(t1), z2 += std::abs(t2), z3 += std::abs(t3);
        }
        keep(violation_of(y[j], s0, z0, b[j]));
        keep(violation_of(y[j + 1], s1, z1, b[j + 1]));
        keep(violation_of(y[j + 2], s2, z2, b[j + 2]));
        keep(violation_of(y[j + 3], s3, z3, b[j + 3]));
    }
    for (; j < K; ++j) {
        const double* const a = A.col(j).data();
        double sum = 0.0;
        double size = 0.0;
        for (Eigen::Index m = 0; m < n; ++m) {
            const double term = a[support[m]] * y[support[m]];
            sum += term;
            size += std::abs(term);
        }
        keep(violation_of(y[j], sum, size, b[j]));
    }
    return worst;
}

}  // namespace tamso::gram
