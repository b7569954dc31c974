#include "solver/gram/certificate.hpp"

#include <cmath>
#include <limits>

namespace tamso::gram {

double certificate_violation(const Eigen::MatrixXd& A, const double* b, const double* y) {
    const Eigen::Index K = A.cols();
    for (Eigen::Index k = 0; k < K; ++k) {
        if (!(y[k] >= 0.0)) {
            return std::numeric_limits<double>::infinity();
        }
    }
    double worst = 0.0;
    for (Eigen::Index j = 0; j < K; ++j) {
        // A is symmetric: its column j is row j, in contiguous storage.
        const double* const a = A.col(j).data();
        double sum = 0.0;
        double size = 0.0;
        for (Eigen::Index k = 0; k < K; ++k) {
            const double term = a[k] * y[k];
            sum += term;
            size += std::abs(term);
        }
        const double g = 2.0 * (sum - b[j]);
        // Written so that a NaN g is a violation.
        const double violation = y[j] > 0.0 ? std::abs(g) : (!(g >= 0.0) ? -g : 0.0);
        if (violation == 0.0) {
            continue;
        }
        const double relative = violation / (2.0 * std::abs(b[j]) + 2.0 * size);
        if (!(relative <= worst)) {
            if (std::isnan(relative)) {
                return std::numeric_limits<double>::infinity();
            }
            worst = relative;
        }
    }
    return worst;
}

}  // namespace tamso::gram
