#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "solver/gram/scaled_problem.hpp"

namespace tamso::gram {

// How a row c becomes the core's right-hand side b, and the core's solution y the caller's x.
//
// In the scaled variables x = D x_hat the objective is  x_hat'A x_hat - (Dc)'x_hat; with
// b = Dc / s it is (s^2 / 4)(y'Ay - 2b'y) at x_hat = (s / 2) y, s = max |D_j c_j|, so that the
// core sees a problem of unit size whatever the units of H and c. A variable with H_jj = 0
// takes no part (b_j = 0).
//
// Where D_j c_j overflows, or some b_j would lose digits below the smallest normal double, the
// row is scaled without forming D_j c_j: each block of variables that A couples (a connected
// component of its graph) is divided by its own largest |c_j| first and then by its own
// largest |D_j c_j / m|, and x is put together from the factors by exponent and mantissa. So a
// finite optimum comes back finite, and an entry beyond the double range as +inf, whatever
// the units of the other blocks.
class RowScale {
   public:
    explicit RowScale(const ScaledProblem& problem);

    // Writes b[0..K) for row c (finite); returns false when b is zero.
    bool scale(const double* c, double* b);

    // b_j = D_j c_j times `factor`, 0 where H_jj = 0: the row in the scaled variables, which the
    // problem with the equality takes as it is (its y is fixed by d'y = 1, not free to scale).
    void weigh(const double* c, double factor, double* b) const;

    // x_j for a variable with H_jj > 0 from y_j, after scale.
    double unscale(std::int32_t j, double y_j) const {
        if (!by_blocks_) {
            return problem_.scale[j] * (half_s_ * y_j);
        }
        const auto k = static_cast<std::size_t>(block_[static_cast<std::size_t>(j)]);
        return product(largest_c_[k], largest_t_[k], problem_.scale[j], y_j);
    }

   private:
    bool scale_by_blocks(const double* c, double* b);
    // a * b * c * d / 2 rounded once to the double range: no overflow or underflow on the way.
    static double product(double a, double b, double c, double d);

    const ScaledProblem& problem_;
    std::vector<std::int32_t> block_;  // the block of each variable with H_jj > 0
    std::vector<double> largest_c_;    // per block: max |c_j|
    std::vector<double> largest_t_;    // per block: max |D_j c_j / largest_c|
    double half_s_ = 0.0;
    bool by_blocks_ = false;
};

}  // namespace tamso::gram
