#include "solver/gram/certificate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tamso::gram {
namespace {

// b where `pick`, else a, by index rather than by a branch that the signs of y and g would make
// unpredictable.
double choose(bool pick, double a, double b) {
    const double options[2] = {a, b};
    return options[pick ? 1 : 0];
}

}  // namespace

double certificate_violation(const Eigen::MatrixXd& A, const double* b, const double* y,
                             double* scratch) {
    const Eigen::Index K = A.cols();
    for (Eigen::Index k = 0; k < K; ++k) {
        if (!(y[k] >= 0.0)) {
            return std::numeric_limits<double>::infinity();
        }
    }
    // sum and size, then the columns of y's non-zero entries (as doubles, exact), listed
    // without a branch on y.
    double* const sum = scratch;
    double* const size = scratch + K;
    double* const columns = scratch + 2 * K;
    Eigen::Index n = 0;
    for (Eigen::Index k = 0; k < K; ++k) {
        sum[k] = 0.0;
        size[k] = 0.0;
        columns[n] = static_cast<double>(k);
        n += y[k] != 0.0 ? 1 : 0;
    }
    // A column at a time over the non-zero entries of y, every j at once: each sum still takes
    // its terms in ascending k, and a zero y_k would add exactly nothing (a sum that starts at
    // +0 never becomes -0), so the bits are those of the sums taken row by row.
    for (Eigen::Index c = 0; c < n; ++c) {
        const auto k = static_cast<Eigen::Index>(columns[c]);
        const double y_k = y[k];
        const double* const a = A.col(k).data();
        for (Eigen::Index j = 0; j < K; ++j) {
            const double term = a[j] * y_k;
            sum[j] += term;
            size[j] += std::abs(term);
        }
    }
    // Each relative violation on its own first, so that no chain of choices runs through the
    // entries, into sum's storage.
    double* const relative = sum;
    for (Eigen::Index j = 0; j < K; ++j) {
        const double g = 2.0 * (sum[j] - b[j]);
        // max(-g, 0), but NaN where g is NaN, which is a violation.
        const double violation = choose(y[j] > 0.0, choose(-g < 0.0, -g, 0.0), std::abs(g));
        // A zero violation counts as none even where its terms are all zero: +0, never -0.
        relative[j] =
            choose(violation != 0.0, 0.0, violation / (2.0 * std::abs(b[j]) + 2.0 * size[j]));
    }
    // Every relative violation is +0, positive, +inf or NaN of either sign: read as unsigned
    // integers, the first three keep their order and every NaN lies above +inf.
    std::uint64_t worst = 0;
    for (Eigen::Index j = 0; j < K; ++j) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &relative[j], sizeof bits);
        worst = std::max(worst, bits);
    }
    double value = 0.0;
    std::memcpy(&value, &worst, sizeof value);
    return std::isnan(value) ? std::numeric_limits<double>::infinity() : value;
}

}  // namespace tamso::gram
