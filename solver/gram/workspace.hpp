#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "solver/common/padded.hpp"
#include "solver/gram/passive_cholesky.hpp"

namespace tamso::gram {

// All the storage one thread needs to solve rows of the Gram-space method for one K, taken in
// one block when the thread starts, so that a row allocates nothing. Every vector and every
// factor column starts on a 64-byte boundary of that block: Eigen's vectorised sums split at
// alignment boundaries, and this way a row's bits are the same whichever thread solves it.
// Construction throws std::bad_alloc when the block cannot be had.
class Workspace {
   public:
    explicit Workspace(std::int32_t K)
        : K_(K),
          ld_(static_cast<std::int32_t>(common::padded(K))),
          values_(allocate_values(K)),
          indices_(allocate_indices(K)),
          factor_(K, values_.get(), ld_, vector(kY), vector(kScratch), vector(kPanel),
                  index_array(kVariableAt), index_array(kSlotAt), index_array(kFreeSlots)),
          b_(vector(kB)),
          x_(vector(kX)),
          w_(vector(kW)),
          s_(vector(kS)),
          step_(vector(kStep)),
          passive_(index_array(kPassive)),
          refused_at_(index_array(kRefusedAt)),
          removals_(index_array(kRemovals)),
          kept_(index_array(kKept)),
          candidates_(index_array(kCandidates)) {}

    PassiveCholesky& factor() { return factor_; }

    double* b() const { return b_; }        // the row's b, copied to aligned storage
    double* x() const { return x_; }        // the iterate, all K variables
    double* w() const { return w_; }        // dual values b - A x
    double* s() const { return s_; }        // passive least-squares point, by position
    double* step() const { return step_; }  // a correction or the unconstrained point
    // 1 for a variable in the passive set, else 0.
    std::int32_t* passive() const { return passive_; }
    // The number of the last point at which a variable was refused entry; see the solve.
    std::int32_t* refused_at() const { return refused_at_; }
    std::int32_t* removals() const { return removals_; }  // positions leaving at once
    std::int32_t* kept() const { return kept_; }          // variables a rebuild keeps
    // Variables that may enter, best first, from the last full computation of the dual.
    std::int32_t* candidates() const { return candidates_; }

   private:
    // The factor's panel takes PassiveCholesky::kPanel vectors.
    enum Vector {
        kY,
        kScratch,
        kPanel,
        kB = kPanel + PassiveCholesky::kPanel,
        kX,
        kW,
        kS,
        kStep,
        kVectors
    };
    enum IndexArray {
        kVariableAt,
        kSlotAt,
        kFreeSlots,
        kPassive,
        kRefusedAt,
        kRemovals,
        kKept,
        kCandidates,
        kIndexArrays
    };
    static constexpr std::size_t kAlignment = 64;

    struct AlignedDelete {
        void operator()(double* p) const { ::operator delete[](p, std::align_val_t{kAlignment}); }
    };

    static std::size_t values_size(std::int32_t K) {
        // K factor slots of ld doubles, then the vectors.
        return static_cast<std::size_t>((K + kVectors) * common::padded(K));
    }

    static std::unique_ptr<double[], AlignedDelete> allocate_values(std::int32_t K) {
        const std::size_t n = values_size(K);
        auto* raw = static_cast<double*>(
            ::operator new[](n * sizeof(double), std::align_val_t{kAlignment}));
        // Defined contents: the solve reads nothing it has not written, but a reader of a
        // dump should not have to prove that.
        std::memset(raw, 0, n * sizeof(double));
        return std::unique_ptr<double[], AlignedDelete>(raw);
    }

    static std::unique_ptr<std::int32_t[]> allocate_indices(std::int32_t K) {
        return std::unique_ptr<std::int32_t[]>(
            new std::int32_t[static_cast<std::size_t>(kIndexArrays) *
                             static_cast<std::size_t>(K)]());
    }

    double* vector(Vector v) { return values_.get() + static_cast<std::ptrdiff_t>(K_ + v) * ld_; }
    std::int32_t* index_array(IndexArray a) {
        return indices_.get() + static_cast<std::ptrdiff_t>(a) * K_;
    }

    std::int32_t K_;
    std::int32_t ld_;
    std::unique_ptr<double[], AlignedDelete> values_;
    std::unique_ptr<std::int32_t[]> indices_;
    PassiveCholesky factor_;
    // Where each vector and index array starts in the blocks above, worked out once.
    double* b_;
    double* x_;
    double* w_;
    double* s_;
    double* step_;
    std::int32_t* passive_;
    std::int32_t* refused_at_;
    std::int32_t* removals_;
    std::int32_t* kept_;
    std::int32_t* candidates_;
};

}  // namespace tamso::gram
