#pragma once

#include <Eigen/Dense>

namespace tamso::gram::simplex {

// The worst relative violation of the optimality conditions of
//     min y'Ay - 2b'y - 2 gain z   subject to  y >= 0, z >= 0, d'y + z = 1
// at (y, z), where the slack z exists only with has_slack (else z must be 0) and the variables
// with d_j = 0 must be 0. With g = Ay - b + nu d, the conditions are g_j = 0 where y_j > 0 and
// g_j >= 0 where y_j = 0, and likewise for nu - gain and z. The multiplier nu is the slack's gain
// when z > 0, else the least-squares fit of g_F = 0 over the positive entries, each relative to
// the size of its terms |b_j| + sum_k |A_jk y_k|; each violation is taken relative to that size
// plus |nu d_j|, and the equality's residual relative to sum_j d_j y_j + z. +inf when an entry is
// negative or NaN. g is formed from A afresh in a fixed order; scratch holds 2 K doubles.
double certificate_violation(const Eigen::MatrixXd& A, const double* d, const double* b,
                             bool has_slack, double gain, const double* y, double z,
                             double* scratch);

}  // namespace tamso::gram::simplex
