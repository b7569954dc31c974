#include "solver/common/product_kernels.hpp"

#include <cstdint>
#include <cstring>

// A test build defines TAMSO_BASELINE_KERNELS_ONLY, to hold the AVX2 loops' bits against these.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(TAMSO_BASELINE_KERNELS_ONLY)
#define TAMSO_HAS_AVX2_KERNELS 1
#endif

namespace tamso::common {
namespace {

using Index = Eigen::Index;

#if defined(__GNUC__)
#define TAMSO_INLINE inline __attribute__((always_inline))
#else
#define TAMSO_INLINE inline
#endif

// The helpers below pass vectors by value; they are always inlined, so the calling convention
// for wide vectors outside AVX code, of which GCC warns, never applies.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// Vectors of doubles as GCC and Clang build them: each operation is the scalar one lane by
// lane, so a vector of any width gives every entry the bits the scalar code gives it. A plain
// double is a vector of one lane, for the columns that do not fill one.
template <class V>
constexpr int kLanes = static_cast<int>(sizeof(V) / sizeof(double));

template <class V>
TAMSO_INLINE V load(const double* p) {
    V v;
    std::memcpy(&v, p, sizeof(V));
    return v;
}

template <class V>
TAMSO_INLINE void store(double* p, V v) {
    std::memcpy(p, &v, sizeof(V));
}

template <class V>
TAMSO_INLINE V splat(double s) {
    double lanes[kLanes<V>];
    for (double& lane : lanes) {
        lane = s;
    }
    return load<V>(lanes);
}

// A vector of copies of *p, read from memory as such (no shuffle).
template <class V>
TAMSO_INLINE V splat_at(const double* p) {
    return splat<V>(*p);
}

using Pair = double __attribute__((vector_size(16)));
using Quad = double __attribute__((vector_size(32)));

#ifdef TAMSO_HAS_AVX2_KERNELS
// Written out, since the compilers merge neighbouring broadcasts into one load and shuffles,
// which take the pipes that the multiplications and additions need.
template <>
TAMSO_INLINE Quad splat_at<Quad>(const double* p) {
    Quad v;
    asm("vbroadcastsd %1, %0" : "=x"(v) : "m"(*p));
    return v;
}
#endif

// Asks for the cache line of the entry `ahead` entries after p, which may lie beyond the
// array: the address is formed as a number, and a prefetch never faults.
template <class Real>
TAMSO_INLINE void ask_for(const Real* p, Index ahead) {
    const std::uintptr_t address =
        reinterpret_cast<std::uintptr_t>(p) + static_cast<std::uintptr_t>(ahead) * sizeof(Real);
    __builtin_prefetch(reinterpret_cast<const void*>(address));
}

// out[r, j] = sum over k of A[r, k] B[k, j] for R rows and N vectors of columns, the sums
// kept in registers.
template <int R, int N, class V, class Real>
TAMSO_INLINE void times_tile(const Real* A, Index lda, const double* B, Index ldb, Index a,
                             double* out, Index ldo) {
    V sum[R][N];
    for (int r = 0; r < R; ++r) {
        for (int n = 0; n < N; ++n) {
            sum[r][n] = splat<V>(0.0);
        }
    }
    for (Index k = 0; k < a; ++k) {
        V b[N];
        for (int n = 0; n < N; ++n) {
            b[n] = load<V>(B + k * ldb + n * kLanes<V>);
        }
        for (int r = 0; r < R; ++r) {
            const V y = splat<V>(static_cast<double>(A[r * lda + k]));
            for (int n = 0; n < N; ++n) {
                sum[r][n] += y * b[n];
            }
        }
    }
    for (int r = 0; r < R; ++r) {
        for (int n = 0; n < N; ++n) {
            store(out + r * ldo + n * kLanes<V>, sum[r][n]);
        }
    }
}

// R rows of A times all of B's b columns: tiles of two vectors of V, then one, then one of W
// (narrower, or V again), then single columns.
template <class V, class W, int R, class Real>
TAMSO_INLINE void times_row_group(const Real* A, Index lda, const double* B, Index a, Index b,
                                  double* out, Index ldo) {
    constexpr int L = kLanes<V>;
    constexpr int M = kLanes<W>;
    Index j = 0;
    for (; j + 2 * L <= b; j += 2 * L) {
        times_tile<R, 2, V>(A, lda, B + j, b, a, out + j, ldo);
    }
    for (; j + L <= b; j += L) {
        times_tile<R, 1, V>(A, lda, B + j, b, a, out + j, ldo);
    }
    for (; j + M <= b; j += M) {
        times_tile<R, 1, W>(A, lda, B + j, b, a, out + j, ldo);
    }
    for (; j < b; ++j) {
        times_tile<R, 1, double>(A, lda, B + j, b, a, out + j, ldo);
    }
}

// Rows of at most this many bytes have the next group's rows asked for while a group is
// formed: the prefetchers, which learn a run from its first lines, fall behind on runs this
// short, and follow longer ones by themselves.
constexpr Index kShortRowBytes = 2048;

template <class V, class W, class Real>
TAMSO_INLINE void times_rows_by(const Real* A, Index lda, Index rows, const double* B, Index a,
                                Index b, double* out, Index ldo) {
    constexpr int kGroup = 4;
    constexpr auto kLine = static_cast<Index>(64 / sizeof(Real));
    const bool short_rows = a * static_cast<Index>(sizeof(Real)) <= kShortRowBytes;
    Index r = 0;
    for (; r + kGroup <= rows; r += kGroup) {
        if (short_rows) {
            for (Index k = 0; k < kGroup * lda; k += kLine) {
                ask_for(A, (r + kGroup) * lda + k);
            }
        }
        times_row_group<V, W, kGroup>(A + r * lda, lda, B, a, b, out + r * ldo, ldo);
    }
    for (; r < rows; ++r) {
        times_row_group<V, W, 1>(A + r * lda, lda, B, a, b, out + r * ldo, ldo);
    }
}

// sum_t[j, i] += sum over rows of A[r, i] B[r, j] for N vectors of A's row (entries i, each
// in its lane, contiguous in A) and J entries of B's, kept in registers; the sums are stored
// by j, so that a vector of them is contiguous.
template <int J, int N, class V>
TAMSO_INLINE void cross_tile(const double* A, Index lda, const double* B, Index ldb, Index rows,
                             double* sum_t, Index lds) {
    constexpr int L = kLanes<V>;
    V acc[J][N];
    for (int j = 0; j < J; ++j) {
        for (int n = 0; n < N; ++n) {
            acc[j][n] = load<V>(sum_t + j * lds + n * L);
        }
    }
    for (Index r = 0; r < rows; ++r) {
        V x[N];
        for (int n = 0; n < N; ++n) {
            x[n] = load<V>(A + r * lda + n * L);
        }
        for (int j = 0; j < J; ++j) {
            const V y = splat_at<V>(B + r * ldb + j);
            for (int n = 0; n < N; ++n) {
                acc[j][n] += x[n] * y;
            }
        }
    }
    for (int j = 0; j < J; ++j) {
        for (int n = 0; n < N; ++n) {
            store(sum_t + j * lds + n * L, acc[j][n]);
        }
    }
}

// N vectors of A's entries against all tj of B's: groups of four, then two, then one.
template <int N, class V>
TAMSO_INLINE void cross_column_of_tiles(const double* A, Index lda, const double* B, Index ldb,
                                        Index rows, Index tj, double* sum_t, Index lds) {
    Index j = 0;
    for (; j + 4 <= tj; j += 4) {
        cross_tile<4, N, V>(A, lda, B + j, ldb, rows, sum_t + j * lds, lds);
    }
    for (; j + 2 <= tj; j += 2) {
        cross_tile<2, N, V>(A, lda, B + j, ldb, rows, sum_t + j * lds, lds);
    }
    for (; j < tj; ++j) {
        cross_tile<1, N, V>(A, lda, B + j, ldb, rows, sum_t + j * lds, lds);
    }
}

// The rows are taken a few at a time: the chunk's rows stay in the first-level cache while
// every tile of sums reads them, so that memory is read in a few sequential runs, which the
// prefetchers follow, and each tile's sums go through the registers once per chunk.
constexpr Index kCrossChunkRows = 8;
// The rows this far ahead are asked for while a chunk is formed: the prefetchers alone, which
// see a run per row, fall behind.
constexpr Index kCrossRowsAhead = 2 * kCrossChunkRows;

// Vectors of A's entries of V, then of W (narrower, or V again), then single entries.
// Where only the upper half counts, a vector of A's entries from i on starts at B's entry i.
template <class V, class W>
TAMSO_INLINE void cross_rows_by(const double* A, Index lda, const double* B, Index ldb, Index rows,
                                Index ti, Index tj, double* sum_t, Index lds, bool upper) {
    constexpr int L = kLanes<V>;
    constexpr int M = kLanes<W>;
    for (Index r = 0; r < rows; r += kCrossChunkRows) {
        const Index count = rows - r < kCrossChunkRows ? rows - r : kCrossChunkRows;
        const double* A_r = A + r * lda;
        const double* B_r = B + r * ldb;
        Index i = 0;
        for (; i + 2 * L <= ti; i += 2 * L) {
            for (Index q = 0; q < kCrossChunkRows; ++q) {
                ask_for(A_r, (kCrossRowsAhead + q) * lda + i);
            }
            const Index j = upper ? i : 0;
            cross_column_of_tiles<2, V>(A_r + i, lda, B_r + j, ldb, count, tj - j,
                                        sum_t + j * lds + i, lds);
        }
        for (; i + L <= ti; i += L) {
            const Index j = upper ? i : 0;
            cross_column_of_tiles<1, V>(A_r + i, lda, B_r + j, ldb, count, tj - j,
                                        sum_t + j * lds + i, lds);
        }
        for (; i + M <= ti; i += M) {
            const Index j = upper ? i : 0;
            cross_column_of_tiles<1, W>(A_r + i, lda, B_r + j, ldb, count, tj - j,
                                        sum_t + j * lds + i, lds);
        }
        for (; i < ti; ++i) {
            const Index j = upper ? i : 0;
            cross_column_of_tiles<1, double>(A_r + i, lda, B_r + j, ldb, count, tj - j,
                                             sum_t + j * lds + i, lds);
        }
    }
}

// Vectors of two doubles on SSE2, the build's baseline; of four on AVX2.
void times_rows_baseline(const double* A, Index lda, Index rows, const double* B, Index a, Index b,
                         double* out, Index ldo) {
    times_rows_by<Pair, Pair>(A, lda, rows, B, a, b, out, ldo);
}
void times_rows_baseline(const float* A, Index lda, Index rows, const double* B, Index a, Index b,
                         double* out, Index ldo) {
    times_rows_by<Pair, Pair>(A, lda, rows, B, a, b, out, ldo);
}
void cross_rows_baseline(const double* A, Index lda, const double* B, Index ldb, Index rows,
                         Index ti, Index tj, double* sum_t, Index lds, bool upper) {
    cross_rows_by<Pair, Pair>(A, lda, B, ldb, rows, ti, tj, sum_t, lds, upper);
}

#ifdef TAMSO_HAS_AVX2_KERNELS
__attribute__((target("avx2"))) void times_rows_avx2(const double* A, Index lda, Index rows,
                                                     const double* B, Index a, Index b, double* out,
                                                     Index ldo) {
    times_rows_by<Quad, Pair>(A, lda, rows, B, a, b, out, ldo);
}
__attribute__((target("avx2"))) void times_rows_avx2(const float* A, Index lda, Index rows,
                                                     const double* B, Index a, Index b, double* out,
                                                     Index ldo) {
    times_rows_by<Quad, Pair>(A, lda, rows, B, a, b, out, ldo);
}
__attribute__((target("avx2"))) void cross_rows_avx2(const double* A, Index lda, const double* B,
                                                     Index ldb, Index rows, Index ti, Index tj,
                                                     double* sum_t, Index lds, bool upper) {
    cross_rows_by<Quad, Pair>(A, lda, B, ldb, rows, ti, tj, sum_t, lds, upper);
}

bool has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
#endif

}  // namespace

template <class Real>
void times_rows(const Real* A, Index lda, Index rows, const double* B, Index a, Index b,
                double* out, Index ldo) {
#ifdef TAMSO_HAS_AVX2_KERNELS
    if (has_avx2()) {
        times_rows_avx2(A, lda, rows, B, a, b, out, ldo);
        return;
    }
#endif
    times_rows_baseline(A, lda, rows, B, a, b, out, ldo);
}

template void times_rows(const double*, Index, Index, const double*, Index, Index, double*, Index);
template void times_rows(const float*, Index, Index, const double*, Index, Index, double*, Index);

void cross_rows(const double* A, Index lda, const double* B, Index ldb, Index rows, Index ti,
                Index tj, double* sum_t, Index lds, bool upper) {
#ifdef TAMSO_HAS_AVX2_KERNELS
    if (has_avx2()) {
        cross_rows_avx2(A, lda, B, ldb, rows, ti, tj, sum_t, lds, upper);
        return;
    }
#endif
    cross_rows_baseline(A, lda, B, ldb, rows, ti, tj, sum_t, lds, upper);
}

}  // namespace tamso::common
