#include "solver/gram/simplex/certificate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tamso::gram::simplex {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The larger of worst and the violation relative to size; NaN counts as infinite.
double worse(double worst, double violation, double size) {
    if (violation == 0.0) {
        return worst;
    }
    const double relative = violation / size;
    return std::isnan(relative) ? kInfinity : std::max(worst, relative);
}

}  // namespace

double certificate_violation(const Eigen::MatrixXd& A, const double* d, const double* b,
                             bool has_slack, double gain, const double* y, double z,
                             double* scratch) {
    const Eigen::Index K = A.cols();
    if (!(z >= 0.0) || (!has_slack && z != 0.0)) {
        return kInfinity;
    }
    for (Eigen::Index k = 0; k < K; ++k) {
        if (!(y[k] >= 0.0) || (d[k] == 0.0 && y[k] != 0.0)) {
            return kInfinity;
        }
    }
    double* const g = scratch;
    double* const size = scratch + K;
    double weight = z;
    double largest_weight = 0.0;  // of d_j / size_j over the positive entries
    for (Eigen::Index j = 0; j < K; ++j) {
        if (d[j] == 0.0) {
            continue;
        }
        // A is symmetric: its column j is row j, in contiguous storage.
        const double* const a = A.col(j).data();
        double sum = 0.0;
        double terms = std::abs(b[j]);
        for (Eigen::Index k = 0; k < K; ++k) {
            const double term = a[k] * y[k];
            sum += term;
            terms += std::abs(term);
        }
        g[j] = sum - b[j];
        size[j] = terms;
        weight += d[j] * y[j];
        if (y[j] > 0.0) {
            largest_weight = std::max(largest_weight, d[j] / terms);
        }
    }
    double nu = gain;
    if (!(z > 0.0)) {
        if (!(largest_weight > 0.0)) {
            return kInfinity;  // no positive entry: the equality cannot hold
        }
        // The fit's weights taken relative to the largest, so that their squares stay normal
        // whatever the size of the terms.
        double fit_num = 0.0;
        double fit_den = 0.0;
        for (Eigen::Index j = 0; j < K; ++j) {
            if (d[j] != 0.0 && y[j] > 0.0) {
                const double dj = (d[j] / size[j]) / largest_weight;
                fit_num -= dj * (g[j] / size[j]);
                fit_den += dj * dj;
            }
        }
        nu = fit_num / fit_den / largest_weight;
    }
    double worst = worse(0.0, std::abs(weight - 1.0), weight);
    for (Eigen::Index j = 0; j < K; ++j) {
        if (d[j] == 0.0) {
            continue;
        }
        const double constraint = nu * d[j];
        const double gj = g[j] + constraint;
        const double violation = y[j] > 0.0 ? std::abs(gj) : std::max(-gj, 0.0);
        worst = worse(worst, violation, size[j] + std::abs(constraint));
    }
    if (has_slack && !(z > 0.0)) {
        worst = worse(worst, std::max(gain - nu, 0.0), std::abs(gain) + std::abs(nu));
    }
    return worst;
}

}  // namespace tamso::gram::simplex
