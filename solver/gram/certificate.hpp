#pragma once

#include <Eigen/Dense>

namespace tamso::gram {

// The worst relative violation of the optimality conditions of  min y'Ay - 2b'y, y >= 0  at y:
// with g = 2(Ay - b), |g_j| where y_j > 0 and max(-g_j, 0) where y_j = 0, each relative to
// 2|b_j| + 2 sum_k |A_jk y_k|, the size of the terms that make up g_j. +inf when y has a
// negative or NaN entry. g is formed from A afresh, in a fixed order, so that the verdict does
// not depend on how y was reached nor on the alignment of the storage. scratch: 3K
// doubles.
double certificate_violation(const Eigen::MatrixXd& A, const double* b, const double* y,
                             double* scratch);

}  // namespace tamso::gram
