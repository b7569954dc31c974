#pragma once

#include <cstdint>
#include <optional>

#include "solver/factor_qr/shared_factor.hpp"

namespace tamso::factor_qr {

// Factors H + jitter * I, reading H's row-major buffer in place. Only H's diagonal and upper
// triangle are read. Returns nothing when a pivot is <= 0 (not positive definite).
std::optional<SharedFactor> factor_with_jitter(const double* H, std::int32_t K, double jitter);

}  // namespace tamso::factor_qr
