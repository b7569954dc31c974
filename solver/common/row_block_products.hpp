#pragma once

#include <cstdint>
#include <functional>

#include <Eigen/Core>

#include "solver/common/row_loop_control.hpp"

namespace tamso::common {

template <class Real>
using ConstRowsMap =
    Eigen::Map<const Eigen::Matrix<Real, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;
using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstRowMajorMap = ConstRowsMap<double>;
using RowMajorMap = Eigen::Map<RowMajorMatrix>;

// Products of matrices of many rows, formed on the helper pool's threads, at most
// most_threads of them, the calling thread among them. Each ends early, `interrupted`, once
// should_stop (asked from the calling thread only, every RowStop::kPollInterval) answers true;
// the output is then incomplete. Every sum is taken in an order fixed by the shapes alone, so
// the results are the same bits on any number of threads.

// The rows of a matrix of many rows are taken in blocks of this many.
inline constexpr std::int64_t kProductBlockRows = 1024;

// out = A B, for A of many rows (n × a) and a small B (a × b); out is n × b. Each entry is
// summed over a in order, by the same code for every row: a row gets the same bits wherever it
// lies in A, so a batch split into pieces gets the bits of the whole. A float32 A is widened
// entry by entry, never copied.
RowLoopEnd row_block_times(ConstRowsMap<double> A, ConstRowMajorMap B, RowMajorMap out,
                           std::int32_t most_threads, const std::function<bool()>& should_stop);
RowLoopEnd row_block_times(ConstRowsMap<float> A, ConstRowMajorMap B, RowMajorMap out,
                           std::int32_t most_threads, const std::function<bool()>& should_stop);

// out = A' B, for A (n × a) and B (n × b) of the same many rows; out is a × b. A' A (B the
// same storage as A) is formed as its upper half, and mirrored.
RowLoopEnd row_block_cross(ConstRowMajorMap A, ConstRowMajorMap B, RowMajorMap out,
                           std::int32_t most_threads, const std::function<bool()>& should_stop);

// The sum of the entries of A .* B, for A and B of the same shape, into *out.
RowLoopEnd row_block_inner(ConstRowMajorMap A, ConstRowMajorMap B, double* out,
                           std::int32_t most_threads, const std::function<bool()>& should_stop);

// norms[i] = ||A x_i - b_i|| for the rows x_i of X (n × K) and b_i of B (n × m), A (m × K);
// as row_block_times, the same bits for a row wherever it lies.
RowLoopEnd row_block_residual_norms(ConstRowMajorMap X, ConstRowMajorMap A, ConstRowsMap<double> B,
                                    double* norms, std::int32_t most_threads,
                                    const std::function<bool()>& should_stop);
RowLoopEnd row_block_residual_norms(ConstRowMajorMap X, ConstRowMajorMap A, ConstRowsMap<float> B,
                                    double* norms, std::int32_t most_threads,
                                    const std::function<bool()>& should_stop);

}  // namespace tamso::common
