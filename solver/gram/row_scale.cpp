/*
 * Turns a row c into a right-hand side b of unit size and keeps the divisors that unscale needs to
 * undo it. The constructor finds once which variables A couples; each scale call then tries one
 * divisor for the whole row and falls back to a pair of divisors per block when the products leave
 * the comfortable double range. Every scale call overwrites these divisors, so unscale must finish
 * with one row before the next is scaled, and threads cannot share an object. The weigh method
 * touches none of that state.
 */
#include "solver/gram/row_scale.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tamso::gram {
namespace {

// Numbers the connected components of the graph of A's off-diagonal non-zeros over the
// variables with H_jj > 0 (the others get -1).
std::vector<std::int32_t> blocks_of(const ScaledProblem& problem) {
    const std::int32_t K = problem.shared.K;
    const Eigen::MatrixXd& A = problem.shared.A;
    std::vector<std::int32_t> block(static_cast<std::size_t>(K), -1);
    std::vector<std::int32_t> queue;
    queue.reserve(static_cast<std::size_t>(K));
    std::int32_t n_blocks = 0;
    for (std::int32_t root = 0; root < K; ++root) {
        if (block[static_cast<std::size_t>(root)] >= 0 ||
            problem.zero_diagonal[static_cast<std::size_t>(root)] != 0) {
            continue;
        }
        block[static_cast<std::size_t>(root)] = n_blocks;
        queue.assign(1, root);
        // Breadth-first search; the queue grows inside the loop, hence an index and a size read
        // afresh each time.
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const std::int32_t i = queue[head];
            for (std::int32_t j = 0; j < K; ++j) {
                // Only column i is read, so A needs both triangles filled. The test is exact: even
                // a tiny entry couples two variables.
                if (block[static_cast<std::size_t>(j)] < 0 && A(j, i) != 0.0 &&
                    problem.zero_diagonal[static_cast<std::size_t>(j)] == 0) {
                    block[static_cast<std::size_t>(j)] = n_blocks;
                    queue.push_back(j);
                }
            }
        }
        ++n_blocks;
    }
    return block;
}

}  // namespace

// Holds the problem by reference, so it must outlive this object. There are at most K blocks, so K
// entries suffice.
RowScale::RowScale(const ScaledProblem& problem)
    : problem_(problem),
      block_(blocks_of(problem)),
      largest_c_(static_cast<std::size_t>(problem.shared.K)),
      largest_t_(static_cast<std::size_t>(problem.shared.K)) {}

void RowScale::weigh(const double* c, double factor, double* b) const {
    const std::int32_t K = problem_.shared.K;
    for (std::int32_t j = 0; j < K; ++j) {
        b[j] = problem_.zero_diagonal[static_cast<std::size_t>(j)] != 0
                   ? 0.0
                   : (problem_.scale[j] * c[j]) * factor;
    }
}

bool RowScale::scale(const double* c, double* b) {
    const std::int32_t K = problem_.shared.K;
    weigh(c, 1.0, b);
    // The largest |b_j| and the smallest non-zero one, in one pass without branches.
    double s = 0.0;
    double least = std::numeric_limits<double>::infinity();
    for (std::int32_t j = 0; j < K; ++j) {
        const double size = std::abs(b[j]);
        const double non_zero[2] = {size, std::numeric_limits<double>::infinity()};
        s = std::max(s, size);
        // A zero entry selects infinity and so never counts as the least.
        least = std::min(least, non_zero[size == 0.0 ? 1 : 0]);
    }
    // Every non-zero b_j / s must be a normal double, and so must b_j itself.
    const double smallest =
        std::max(std::numeric_limits<double>::min(), s * std::numeric_limits<double>::min());
    // For s = 1e10 the bound is about 2.2e-298: an entry of 1e-300 would become 1e-310, which is
    // subnormal, so the row goes by blocks.
    by_blocks_ = !(std::isfinite(s) && least >= smallest);
    if (by_blocks_) {
        return scale_by_blocks(c, b);
    }
    // An all-zero row ends here, before half_s_ is set, so unscale has no meaning after false.
    if (s == 0.0) {
        return false;
    }
    for (std::int32_t j = 0; j < K; ++j) {
        b[j] /= s;
    }
    half_s_ = s / 2.0;
    return true;
}

// Rebuilds all of b from c, so no infinity left by weigh survives. With c = (4, 2) and D = (1, 3)
// in one block, m = 4, t = (1, 1.5) and b = (2/3, 1).
bool RowScale::scale_by_blocks(const double* c, double* b) {
    const std::int32_t K = problem_.shared.K;
    std::fill(largest_c_.begin(), largest_c_.end(), 0.0);
    std::fill(largest_t_.begin(), largest_t_.end(), 0.0);
    for (std::int32_t j = 0; j < K; ++j) {
        const std::int32_t k = block_[static_cast<std::size_t>(j)];
        if (k >= 0) {
            double& largest = largest_c_[static_cast<std::size_t>(k)];
            largest = std::max(largest, std::abs(c[j]));
        }
    }
    bool non_zero = false;
    for (std::int32_t j = 0; j < K; ++j) {
        const std::int32_t k = block_[static_cast<std::size_t>(j)];
        if (k < 0 || largest_c_[static_cast<std::size_t>(k)] == 0.0) {
            b[j] = 0.0;
            continue;
        }
        // |c_j / m| <= 1 and D_j is below 2^538 for any positive double H_jj: t_j is finite.
        b[j] = problem_.scale[j] * (c[j] / largest_c_[static_cast<std::size_t>(k)]);
        double& largest = largest_t_[static_cast<std::size_t>(k)];
        largest = std::max(largest, std::abs(b[j]));
        non_zero = true;
    }
    for (std::int32_t j = 0; j < K; ++j) {
        const std::int32_t k = block_[static_cast<std::size_t>(j)];
        // Skips blocks whose c is all zero, which would otherwise give 0/0.
        if (k >= 0 && largest_t_[static_cast<std::size_t>(k)] != 0.0) {
            b[j] /= largest_t_[static_cast<std::size_t>(k)];
        }
    }
    return non_zero;
}

// Non-zero mantissas lie in [0.5, 1), so their product stays above 1/16 in size while the
// exponents add as integers; the -1 is the halving. For 2^1000, 2^100, 2^-600, 2^-600: mantissa
// 2^-4, exponent -97, result 2^-101.
double RowScale::product(double a, double b, double c, double d) {
    int ea = 0;
    int eb = 0;
    int ec = 0;
    int ed = 0;
    const double mantissa =
        std::frexp(a, &ea) * std::frexp(b, &eb) * std::frexp(c, &ec) * std::frexp(d, &ed);
    return std::ldexp(mantissa, ea + eb + ec + ed - 1);
}

}  // namespace tamso::gram
