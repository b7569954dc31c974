#pragma once

#include <cstdint>

namespace tamso {

// The keyword defaults of batched_solve_nonneg_qp, for every module that exposes it.
inline constexpr double kDefaultJitter = 1e-10;
inline constexpr std::int32_t kDefaultMaxOuterIter = 200;
inline constexpr double kDefaultTol = 1e-10;

}  // namespace tamso
