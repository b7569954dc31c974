#pragma once

#include <Eigen/Core>

namespace tamso::common {

// Vectors carved out of one aligned block each start on a 64-byte boundary, as a vector with
// storage of its own would: Eigen's vectorised reductions split their sums by alignment, so the
// bits of a result depend on it.
inline Eigen::Index padded(Eigen::Index size) { return (size + 7) / 8 * 8; }

}  // namespace tamso::common
