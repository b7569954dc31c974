#include "solver/common/row_block_products.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "solver/common/helper_pool.hpp"
#include "solver/common/row_claims.hpp"
#include "solver/common/row_loop_control.hpp"

namespace tamso::common {
namespace {

// Runs work(block) for every block of one product, shared between the calling thread and up
// to most_threads - 1 helpers. A helper that comes after the last block was claimed touches
// nothing of the call, which may then have returned.
template <class Work>
class BlockJob final : public HelpedJob {
   public:
    BlockJob(std::int32_t n_blocks, Work work) : claims(n_blocks, 1), work_(std::move(work)) {}

    void help() noexcept override {
        RowClaims::Range range = claims.claim();
        while (range) {
            if (!control.stopped()) {
                control.guard([&] { work_(range.begin); });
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

constexpr std::chrono::microseconds kWaitSlice{1000};

std::int32_t block_count(Eigen::Index rows) {
    return static_cast<std::int32_t>((rows + kProductBlockRows - 1) / kProductBlockRows);
}

template <class Work>
void for_each_block(std::int32_t n_blocks, std::int32_t most_threads, Work work) {
    if (n_blocks <= 0) {
        return;
    }
    const auto job = std::make_shared<BlockJob<Work>>(n_blocks, std::move(work));
    {
        const std::int32_t helpers = std::min(most_threads, n_blocks) - 1;
        std::optional<HelpRequest> request;
        if (helpers > 0) {
            request.emplace(job, helpers);
        }
        job->help();
        while (!job->claims.wait_finished(kWaitSlice)) {
        }
    }
    job->control.rethrow_failure();
}

// Rows of one block of a matrix of many rows.
Eigen::Index first_row(std::int32_t block) { return block * kProductBlockRows; }
Eigen::Index rows_in(std::int32_t block, Eigen::Index rows) {
    return std::min<Eigen::Index>(kProductBlockRows, rows - first_row(block));
}

}  // namespace

void row_block_times(ConstRowMajorMap A, ConstRowMajorMap B, RowMajorMap out,
                     std::int32_t most_threads) {
    const Eigen::Index rows = A.rows();
    for_each_block(block_count(rows), most_threads, [&](std::int32_t block) {
        const Eigen::Index begin = first_row(block), count = rows_in(block, rows);
        out.middleRows(begin, count).noalias() = A.middleRows(begin, count) * B;
    });
}

void row_block_cross(ConstRowMajorMap A, ConstRowMajorMap B, RowMajorMap out,
                     std::int32_t most_threads) {
    const Eigen::Index rows = A.rows(), a = A.cols();
    const std::int32_t n_blocks = block_count(rows);
    RowMajorMatrix partial(static_cast<Eigen::Index>(n_blocks) * a, B.cols());
    for_each_block(n_blocks, most_threads, [&](std::int32_t block) {
        const Eigen::Index begin = first_row(block), count = rows_in(block, rows);
        partial.middleRows(block * a, a).noalias() =
            A.middleRows(begin, count).transpose() * B.middleRows(begin, count);
    });
    out.setZero();
    for (std::int32_t block = 0; block < n_blocks; ++block) {
        out += partial.middleRows(block * a, a);
    }
}

double row_block_inner(ConstRowMajorMap A, ConstRowMajorMap B, std::int32_t most_threads) {
    const Eigen::Index rows = A.rows();
    const std::int32_t n_blocks = block_count(rows);
    Eigen::VectorXd partial(n_blocks);
    for_each_block(n_blocks, most_threads, [&](std::int32_t block) {
        const Eigen::Index begin = first_row(block), count = rows_in(block, rows);
        partial[block] = A.middleRows(begin, count).cwiseProduct(B.middleRows(begin, count)).sum();
    });
    double total = 0.0;
    for (std::int32_t block = 0; block < n_blocks; ++block) {
        total += partial[block];
    }
    return total;
}

}  // namespace tamso::common
