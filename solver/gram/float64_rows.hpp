#pragma once

#include <cmath>
#include <cstdint>
#include <variant>
#include <vector>

#include "solver/gram/row_status.hpp"

namespace tamso::gram {

// A matrix of n_rows x K values, row-major, as the caller stores it: float64 or float32. A
// null float64 pointer stands for an absent matrix (no warm start).
using StoredRows = std::variant<const double*, const float*>;
using StoredOutput = std::variant<double*, float*>;

// Whether `rows` stands for an absent matrix.
inline bool is_absent(StoredRows rows) {
    const double* const* values = std::get_if<const double*>(&rows);
    return values != nullptr && *values == nullptr;
}

// One thread's float64 view of a call's rows. A float64 row is read and written where it is
// stored; a float32 row is widened into this thread's buffers when it is loaded, and its
// solution rounded into the output when it is stored, so that a row is solved in float64
// exactly as its widened values would be, and no float64 copy of the matrices is made.
class Float64Rows {
   public:
    // Throws std::bad_alloc when the buffers cannot be had.
    Float64Rows(std::int32_t K, StoredRows C, StoredRows X0, StoredOutput x)
        : K_(K), C_(C), X0_(X0), x_(x) {
        const auto buffer = [K](bool wanted) {
            return std::vector<double>(wanted ? static_cast<std::size_t>(K) : 0);
        };
        c_ = buffer(std::holds_alternative<const float*>(C));
        x0_ = buffer(std::holds_alternative<const float*>(X0));
        solution_ = buffer(std::holds_alternative<float*>(x));
    }

    // Row `row` of C; of X0, or null without a warm start.
    const double* c(std::int64_t row) { return load(C_, row, c_); }
    const double* x0(std::int64_t row) { return load(X0_, row, x0_); }

    // Where the solver writes row `row`'s solution.
    double* x(std::int64_t row) {
        if (auto* const* stored = std::get_if<double*>(&x_)) {
            return *stored + row * K_;
        }
        return solution_.data();
    }

    // Moves row `row`'s solution into a float32 output, if that is where it goes, and gives
    // the row's status: OVERFLOW for a solved row with an entry beyond float32's range.
    RowStatus store(std::int64_t row, RowStatus status) {
        auto* const* stored = std::get_if<float*>(&x_);
        if (stored == nullptr) {
            return status;
        }
        float* const out = *stored + row * K_;
        bool overflow = false;
        for (std::int32_t j = 0; j < K_; ++j) {
            const double value = solution_[static_cast<std::size_t>(j)];
            out[j] = static_cast<float>(value);
            overflow = overflow || (std::isinf(out[j]) && std::isfinite(value));
        }
        const bool solved = status == RowStatus::converged || status == RowStatus::cap_fallback ||
                            status == RowStatus::check_fallback;
        return overflow && solved ? RowStatus::overflow : status;
    }

   private:
    const double* load(StoredRows stored, std::int64_t row, std::vector<double>& buffer) const {
        if (const double* const* values = std::get_if<const double*>(&stored)) {
            return *values == nullptr ? nullptr : *values + row * K_;
        }
        const float* const values = std::get<const float*>(stored) + row * K_;
        for (std::int32_t j = 0; j < K_; ++j) {
            buffer[static_cast<std::size_t>(j)] = values[j];
        }
        return buffer.data();
    }

    std::int64_t K_;
    StoredRows C_;
    StoredRows X0_;
    StoredOutput x_;
    std::vector<double> c_;
    std::vector<double> x0_;
    std::vector<double> solution_;
};

}  // namespace tamso::gram
