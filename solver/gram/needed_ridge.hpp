#pragma once

#include <cstdint>

namespace tamso::gram {

// The relative ridge that a call should add to H's diagonal when its caller asks only for the
// ridge the problem needs: 0 where the scaled A = D H D is positive definite with a smallest
// eigenvalue of at least jitter, else jitter. H as for scaled_problem_from_h; an H that cannot
// be positive semi-definite gets the jitter, and the call then refuses it as usual.
double needed_ridge(const double* H, std::int32_t K, double jitter);

}  // namespace tamso::gram
