#include "solver/common/row_block_products.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "solver/common/helper_pool.hpp"
#include "solver/common/helper_share.hpp"
#include "solver/common/product_kernels.hpp"
#include "solver/common/row_claims.hpp"
#include "solver/common/row_stop.hpp"

namespace tamso::common {
namespace {

// Runs work(unit, stop) for every unit of one product, shared between the calling thread and
// up to most_threads - 1 helpers; work asks stop() between its pieces and gives up when it
// answers true. A helper that comes after the last unit was claimed touches nothing of the
// call, which may then have returned.
template <class Work>
class UnitJob final : public HelpedJob {
   public:
    UnitJob(std::int32_t n_units, Work work) : claims(n_units, 1), work_(std::move(work)) {}

    void help() noexcept override {
        RowStop stop(control, nullptr);
        run(stop);
    }

    void run(RowStop& stop) noexcept {
        RowClaims::Range range = claims.claim();
        while (range) {
            if (!control.stopped()) {
                control.guard([&] { work_(range.begin, stop); });
            }
            claims.finish(range);  // after this, the call may have returned
            range = claims.claim();
        }
    }

    RowClaims claims;
    RowLoopControl control;

   private:
    Work work_;
};

// How long the calling thread sleeps between its looks at should_stop while helpers finish.
constexpr std::chrono::microseconds kWaitSlice{2000};

// What a product costs on one thread, in microseconds, from its multiply-adds and the entries
// it reads. Measured on one thread (Xeon at 2.0 GHz, a busy machine): Y H' and Y'W took 0.09 to
// 0.18 ns per multiply-add, and <A, B> 0.4 to 0.5 ns per pair of entries.
constexpr double kMicrosecondsPerMultiplyAdd = 1e-4;
constexpr double kMicrosecondsPerEntryRead = 2e-4;

double product_microseconds(Eigen::Index rows, Eigen::Index multiply_adds_per_row,
                            Eigen::Index entries_read_per_row) {
    return static_cast<double>(rows) *
           (kMicrosecondsPerMultiplyAdd * static_cast<double>(multiply_adds_per_row) +
            kMicrosecondsPerEntryRead * static_cast<double>(entries_read_per_row));
}

// Shares a product of `work_microseconds` on one thread among as many threads as it is worth
// (a small one stays on the calling thread, and asks the pool for nothing), in shares of the
// least length whatever the helpers' recent delay: a product's units are short, and a helper
// that begins late only finds fewer of them.
template <class Work>
RowLoopEnd for_each_unit(std::int32_t n_units, std::int32_t most_threads, double work_microseconds,
                         const std::function<bool()>& should_stop, Work work) {
    if (n_units <= 0) {
        return RowLoopEnd::finished;
    }
    const auto job = std::make_shared<UnitJob<Work>>(n_units, std::move(work));
    RowStop stop(job->control, &should_stop);
    {
        const std::int32_t threads =
            threads_worth_waking(work_microseconds, kLeastShareMicroseconds, most_threads);
        const std::int32_t helpers = std::min(threads, n_units) - 1;
        std::optional<HelpRequest> request;
        if (helpers > 0) {
            request.emplace(job, helpers);
        }
        job->run(stop);
        while (!job->claims.wait_finished(kWaitSlice)) {
            stop();
        }
    }
    if (stop.interrupted()) {
        return RowLoopEnd::interrupted;
    }
    job->control.rethrow_failure();
    return RowLoopEnd::finished;
}

std::int32_t block_count(Eigen::Index rows) {
    return static_cast<std::int32_t>((rows + kProductBlockRows - 1) / kProductBlockRows);
}

// Rows of one block of a matrix of many rows.
Eigen::Index first_row(std::int32_t block) { return block * kProductBlockRows; }
Eigen::Index rows_in(std::int32_t block, Eigen::Index rows) {
    return std::min<Eigen::Index>(kProductBlockRows, rows - first_row(block));
}

// A block's rows are formed a few at a time between two looks at the stop, at most this many
// and fewer where a row costs much, so that a stop comes within milliseconds.
constexpr Eigen::Index kRowsBetweenStops = 64;
constexpr double kProductsBetweenStops = 1 << 22;

Eigen::Index rows_between_stops(Eigen::Index a, Eigen::Index b) {
    const double per_row = static_cast<double>(a) * static_cast<double>(b);
    return static_cast<Eigen::Index>(std::clamp(kProductsBetweenStops / std::max(per_row, 1.0), 1.0,
                                                static_cast<double>(kRowsBetweenStops)));
}

template <class Real>
RowLoopEnd times_by_blocks(ConstRowsMap<Real> A, ConstRowMajorMap B, RowMajorMap out,
                           std::int32_t most_threads, const std::function<bool()>& should_stop) {
    const Eigen::Index rows = A.rows(), a = A.cols(), b = B.cols();
    const Eigen::Index piece = rows_between_stops(a, b);
    const double work = product_microseconds(rows, a * b, a + b);
    return for_each_unit(
        block_count(rows), most_threads, work, should_stop, [&](std::int32_t block, RowStop& stop) {
            const Eigen::Index end = first_row(block) + rows_in(block, rows);
            for (Eigen::Index r = first_row(block); r < end && !stop(); r += piece) {
                times_rows(A.data() + r * a, a, std::min(piece, end - r), B.data(), a, b,
                           out.data() + r * b, b);
            }
        });
}

template <class Real>
RowLoopEnd residual_norms_by_blocks(ConstRowMajorMap X, ConstRowMajorMap A, ConstRowsMap<Real> B,
                                    double* norms, std::int32_t most_threads,
                                    const std::function<bool()>& should_stop) {
    const Eigen::Index rows = X.rows(), K = X.cols(), m = B.cols();
    const RowMajorMatrix At = A.transpose();
    const Eigen::Index piece = rows_between_stops(K, m);
    const double work = product_microseconds(rows, (K + 1) * m, K + m);
    return for_each_unit(
        block_count(rows), most_threads, work, should_stop, [&](std::int32_t block, RowStop& stop) {
            RowMajorMatrix fitted(piece, m);
            const Eigen::Index end = first_row(block) + rows_in(block, rows);
            for (Eigen::Index r = first_row(block); r < end && !stop(); r += piece) {
                const Eigen::Index count = std::min(piece, end - r);
                times_rows(X.data() + r * K, K, count, At.data(), K, m, fitted.data(), m);
                for (Eigen::Index i = 0; i < count; ++i) {
                    const Real* b = B.data() + (r + i) * m;
                    double squares = 0.0;
                    for (Eigen::Index j = 0; j < m; ++j) {
                        const double residual = fitted(i, j) - static_cast<double>(b[j]);
                        squares += residual * residual;
                    }
                    norms[r + i] = std::sqrt(squares);
                }
            }
        });
}

// A' B is formed in tiles of the output of at most kCrossTileEntries entries, each summed over
// the rows in order: tiles of kCrossTile columns of B, or all of them where B has fewer, and as
// many of A's as the entries allow. Small enough that a tile's sums stay in cache while it is
// formed, large enough that each row read serves many products; where B is narrow (the NMF's
// factors) a tile takes all of A's columns, so that each row is read once, in one piece.
constexpr Eigen::Index kCrossTile = 128;
constexpr Eigen::Index kCrossTileEntries = kCrossTile * kCrossTile;
// A' B gets at least this many units of work (tiles times spans of rows), enough for any team.
constexpr std::int32_t kCrossUnits = 64;

struct Tile {
    Eigen::Index row;
    Eigen::Index col;
    Eigen::Index rows;
    Eigen::Index cols;
};

// Square tiles of kCrossTile where the upper half alone is formed.
std::vector<Tile> output_tiles(Eigen::Index a, Eigen::Index b, bool upper_only) {
    const Eigen::Index width = std::min(kCrossTile, b);
    const Eigen::Index height =
        upper_only ? width : std::max(kCrossTile, kCrossTileEntries / width);
    std::vector<Tile> tiles;
    for (Eigen::Index i = 0; i < a; i += height) {
        for (Eigen::Index j = upper_only ? i : 0; j < b; j += width) {
            tiles.push_back({i, j, std::min(height, a - i), std::min(width, b - j)});
        }
    }
    return tiles;
}

}  // namespace

RowLoopEnd row_block_times(ConstRowsMap<double> A, ConstRowMajorMap B, RowMajorMap out,
                           std::int32_t most_threads, const std::function<bool()>& should_stop) {
    return times_by_blocks(A, B, out, most_threads, should_stop);
}

RowLoopEnd row_block_times(ConstRowsMap<float> A, ConstRowMajorMap B, RowMajorMap out,
                           std::int32_t most_threads, const std::function<bool()>& should_stop) {
    return times_by_blocks(A, B, out, most_threads, should_stop);
}

RowLoopEnd row_block_residual_norms(ConstRowMajorMap X, ConstRowMajorMap A, ConstRowsMap<double> B,
                                    double* norms, std::int32_t most_threads,
                                    const std::function<bool()>& should_stop) {
    return residual_norms_by_blocks(X, A, B, norms, most_threads, should_stop);
}

RowLoopEnd row_block_residual_norms(ConstRowMajorMap X, ConstRowMajorMap A, ConstRowsMap<float> B,
                                    double* norms, std::int32_t most_threads,
                                    const std::function<bool()>& should_stop) {
    return residual_norms_by_blocks(X, A, B, norms, most_threads, should_stop);
}

// The rows are cut into spans, as many as give kCrossUnits units with the tiles, each a run of
// whole blocks; a span's tile sums its blocks in order, and the spans are added in order. The
// first span sums into out, each other into a partial product of its own: memory beside the
// output is (spans - 1) a b, at most about 2 kCrossUnits kCrossTileEntries entries, since spans
// only grow beyond one where tiles are few, and a tile's transposed sums on each thread.
RowLoopEnd row_block_cross(ConstRowMajorMap A, ConstRowMajorMap B, RowMajorMap out,
                           std::int32_t most_threads, const std::function<bool()>& should_stop) {
    const Eigen::Index rows = A.rows(), a = A.cols(), b = B.cols();
    if (a == 0 || b == 0) {
        return RowLoopEnd::finished;
    }
    const bool symmetric = A.data() == B.data() && a == b;
    const std::vector<Tile> tiles = output_tiles(a, b, symmetric);
    const auto n_tiles = static_cast<std::int32_t>(tiles.size());
    const std::int32_t n_blocks = block_count(rows);
    const std::int32_t spans =
        std::clamp((kCrossUnits + n_tiles - 1) / n_tiles, 1, std::max(n_blocks, 1));
    RowMajorMatrix partial((spans - 1) * a, b);
    const double work =
        product_microseconds(rows, symmetric ? a * (a + 1) / 2 : a * b, symmetric ? a : a + b);
    const auto sum_of = [&](std::int32_t span) {
        return RowMajorMap(span == 0 ? out.data() : partial.data() + (span - 1) * a * b, a, b);
    };
    const RowLoopEnd end = for_each_unit(
        spans * n_tiles, most_threads, work, should_stop, [&](std::int32_t unit, RowStop& stop) {
            const std::int32_t span = unit / n_tiles;
            const Tile& t = tiles[static_cast<std::size_t>(unit % n_tiles)];
            // The kernels sum into the tile's transpose; it is turned into place at the end.
            RowMajorMatrix sum_t = RowMajorMatrix::Zero(t.cols, t.rows);
            const std::int32_t last =
                static_cast<std::int32_t>(static_cast<std::int64_t>(n_blocks) * (span + 1) / spans);
            for (auto block =
                     static_cast<std::int32_t>(static_cast<std::int64_t>(n_blocks) * span / spans);
                 block < last && !stop(); ++block) {
                const Eigen::Index begin = first_row(block), count = rows_in(block, rows);
                cross_rows(A.data() + begin * a + t.row, a, B.data() + begin * b + t.col, b, count,
                           t.rows, t.cols, sum_t.data(), t.rows, symmetric && t.row == t.col);
            }
            sum_of(span).block(t.row, t.col, t.rows, t.cols) = sum_t.transpose();
        });
    if (end == RowLoopEnd::interrupted) {
        return end;
    }
    for (std::int32_t span = 1; span < spans; ++span) {
        for (const Tile& t : tiles) {
            out.block(t.row, t.col, t.rows, t.cols) +=
                sum_of(span).block(t.row, t.col, t.rows, t.cols);
        }
    }
    if (symmetric) {
        for (Eigen::Index i = 1; i < a; ++i) {
            for (Eigen::Index j = 0; j < i; ++j) {
                out(i, j) = out(j, i);
            }
        }
    }
    return RowLoopEnd::finished;
}

RowLoopEnd row_block_inner(ConstRowMajorMap A, ConstRowMajorMap B, double* out,
                           std::int32_t most_threads, const std::function<bool()>& should_stop) {
    const Eigen::Index rows = A.rows();
    const std::int32_t n_blocks = block_count(rows);
    Eigen::VectorXd partial(n_blocks);
    const RowLoopEnd end = for_each_unit(
        n_blocks, most_threads, product_microseconds(rows, A.cols(), 2 * A.cols()), should_stop,
        [&](std::int32_t block, RowStop& stop) {
            const Eigen::Index begin = first_row(block), count = rows_in(block, rows);
            if (!stop()) {
                partial[block] =
                    A.middleRows(begin, count).cwiseProduct(B.middleRows(begin, count)).sum();
            }
        });
    if (end == RowLoopEnd::interrupted) {
        return end;
    }
    double total = 0.0;
    for (std::int32_t block = 0; block < n_blocks; ++block) {
        total += partial[block];
    }
    *out = total;
    return RowLoopEnd::finished;
}

}  // namespace tamso::common
