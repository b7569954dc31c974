#pragma once

#include <cstdint>

namespace tamso {

// The keyword defaults of batched_solve_nonneg_qp, for every module that exposes it, and the
// package's own: _tamso_gram hands them to the package, whose default call keeps giving the
// native function's bits.
inline constexpr double kDefaultJitter = 1e-10;
inline constexpr std::int32_t kDefaultMaxOuterIter = 200;
inline constexpr double kDefaultTol = 1e-10;

}  // namespace tamso
