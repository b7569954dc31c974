#pragma once

#include <cstdint>

#include <Eigen/Core>

namespace tamso::common {

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstRowMajorMap = Eigen::Map<const RowMajorMatrix>;
using RowMajorMap = Eigen::Map<RowMajorMatrix>;

// Products of a matrix of many rows, formed block by block of this many rows on the helper
// pool's threads. Sums over rows add the blocks' partial sums in block order, so the result is
// the same bits on any number of threads.
inline constexpr std::int64_t kProductBlockRows = 1024;

// out = A B, for A of many rows (n × a) and a small B (a × b); out is n × b.
void row_block_times(ConstRowMajorMap A, ConstRowMajorMap B, RowMajorMap out,
                     std::int32_t most_threads);

// out = A' B, for A (n × a) and B (n × b) of the same many rows; out is a × b.
void row_block_cross(ConstRowMajorMap A, ConstRowMajorMap B, RowMajorMap out,
                     std::int32_t most_threads);

// The sum of the entries of A .* B, for A and B of the same shape.
double row_block_inner(ConstRowMajorMap A, ConstRowMajorMap B, std::int32_t most_threads);

}  // namespace tamso::common
