#pragma once

#include <Eigen/Core>

namespace tamso::common {

// The inner loops of the products of many rows. Each entry of a result is one chain of
// products added in the order of the rows or columns it sums over, from +0, by the same
// operations whatever the shapes, the tiling, the thread or the processor's vector width: no
// fused multiply-add (the build forbids contraction), no regrouping. A row's results are
// therefore the same bits wherever it lies and on any machine. Where the processor has AVX2,
// the loops run on its wider vectors, to the same bits.

// out (rows × b, ldo apart) = A (rows × a, lda apart) B (a × b, row-major, b apart); float32
// rows are widened entry by entry.
template <class Real>
void times_rows(const Real* A, Eigen::Index lda, Eigen::Index rows, const double* B, Eigen::Index a,
                Eigen::Index b, double* out, Eigen::Index ldo);

// sum_t (tj × ti, lds apart) += (A' B)' = B' A, for A (rows × ti, lda apart) and B (rows × tj,
// ldb apart): each entry adds the rows' products in row order. The sums are kept transposed so
// that the entries of a row of A, contiguous in memory, sum into contiguous entries. With
// `upper`, for a tile on the diagonal of A' A, entries (i, j) below the diagonal may be left as
// they are.
void cross_rows(const double* A, Eigen::Index lda, const double* B, Eigen::Index ldb,
                Eigen::Index rows, Eigen::Index ti, Eigen::Index tj, double* sum_t,
                Eigen::Index lds, bool upper);

}  // namespace tamso::common
