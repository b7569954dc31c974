#pragma once

#include <cmath>
#include <cstdint>

#include <Eigen/Dense>

namespace tamso::gram {

// The upper Cholesky factor R of A_PP for a passive set P kept in insertion order, with
// y = R^-T b_P beside it, updated as variables enter (a new last column) and leave (Givens
// rotations restore the triangle). Columns live in fixed slots of ld doubles and a position maps
// to its slot, so that a removal moves no column data: it only rotates rows.
//
// All storage is lent by the caller (the row's workspace). Every slot and vector starts on a
// 64-byte boundary, so every dot product here sees the same alignment whichever thread runs
// the row, and gives the same bits.
class PassiveCholesky {
   public:
    PassiveCholesky(std::int32_t K, double* slots, std::int32_t ld, double* y, double* scratch,
                    std::int32_t* variable_at, std::int32_t* slot_at, std::int32_t* free_slots)
        : K_(K),
          ld_(ld),
          slots_(slots),
          y_(y),
          scratch_(scratch),
          variable_at_(variable_at),
          slot_at_(slot_at),
          free_slots_(free_slots) {}

    void clear() {
        size_ = 0;
        for (std::int32_t k = 0; k < K_; ++k) {
            free_slots_[k] = K_ - 1 - k;
        }
        free_count_ = K_;
    }

    std::int32_t size() const { return size_; }
    std::int32_t variable(std::int32_t position) const { return variable_at_[position]; }
    // Updates since the factor was last built from A alone: the drift that a rebuild clears.
    std::int32_t updates_since_built() const { return updates_; }
    void mark_built() { updates_ = 0; }

    // Appends variable j with right-hand side b_j. Refuses it, and changes nothing, when its
    // column is numerically dependent on the passive ones: d^2 <= delta * A_jj.
    bool append(const Eigen::MatrixXd& A, std::int32_t j, double b_j, double delta) {
        const std::int32_t p = size_;
        const double* const a = A.data() + static_cast<std::ptrdiff_t>(j) * A.rows();
        double* const r = scratch_;
        for (std::int32_t i = 0; i < p; ++i) {
            r[i] = a[variable_at_[i]];
        }
        solve_transposed_in_place(r, p);
        const Eigen::Map<const Eigen::VectorXd> r_vector(r, p);
        const double d2 = a[j] - r_vector.squaredNorm();
        // Written so that NaN refuses.
        if (!(d2 > delta * a[j])) {
            return false;
        }
        const double d = std::sqrt(d2);
        const std::int32_t slot = free_slots_[--free_count_];
        double* const column = slot_data(slot);
        for (std::int32_t i = 0; i < p; ++i) {
            column[i] = r[i];
        }
        column[p] = d;
        const Eigen::Map<const Eigen::VectorXd> y_vector(y_, p);
        y_[p] = (b_j - r_vector.dot(y_vector)) / d;
        variable_at_[p] = j;
        slot_at_[p] = slot;
        size_ = p + 1;
        ++updates_;
        return true;
    }

    // Undoes the last append exactly: the earlier columns and y never changed.
    void remove_last() {
        --size_;
        free_slots_[free_count_++] = slot_at_[size_];
        --updates_;
    }

    // Removes the variable at `position`. The columns after it shift one position left; each
    // then has one entry below the diagonal, zeroed by a rotation of two rows that is applied
    // to the later columns and to y as well, so R^T y = b_P still holds.
    void remove(std::int32_t position) {
        const std::int32_t p = size_;
        free_slots_[free_count_++] = slot_at_[position];
        for (std::int32_t m = position; m + 1 < p; ++m) {
            slot_at_[m] = slot_at_[m + 1];
            variable_at_[m] = variable_at_[m + 1];
        }
        for (std::int32_t i = position; i + 1 < p; ++i) {
            double* const column = slot_data(slot_at_[i]);
            const double f = column[i];
            const double g = column[i + 1];
            // Not Eigen's makeGivens: this rotation keeps the diagonal positive.
            const double h = std::sqrt(f * f + g * g);
            const double c = f / h;
            const double s = g / h;
            column[i] = h;
            for (std::int32_t m = i + 1; m + 1 < p; ++m) {
                double* const later = slot_data(slot_at_[m]);
                const double u = later[i];
                const double v = later[i + 1];
                later[i] = c * u + s * v;
                later[i + 1] = c * v - s * u;
            }
            const double u = y_[i];
            const double v = y_[i + 1];
            y_[i] = c * u + s * v;
            y_[i + 1] = c * v - s * u;
        }
        size_ = p - 1;
        ++updates_;
    }

    // s[0..p) = R^-1 y: the least-squares point of the passive variables, by position.
    void solve(double* s) const {
        for (std::int32_t i = 0; i < size_; ++i) {
            s[i] = y_[i];
        }
        solve_in_place(s, size_);
    }

    // v <- R^-1 v, v of the factor's size.
    void solve_in_place(double* v, std::int32_t p) const {
        // Column-oriented, four columns a pass over the entries above them: a quarter of the
        // loads and stores of v. Each entry is updated alone (no sum is split), so its bits do
        // not depend on alignment.
        std::int32_t i = p - 1;
        for (; i >= 3; i -= 4) {
            const double* const c0 = slot_data(slot_at_[i]);
            const double* const c1 = slot_data(slot_at_[i - 1]);
            const double* const c2 = slot_data(slot_at_[i - 2]);
            const double* const c3 = slot_data(slot_at_[i - 3]);
            const double v0 = v[i] / c0[i];
            const double v1 = (v[i - 1] - v0 * c0[i - 1]) / c1[i - 1];
            const double v2 = ((v[i - 2] - v0 * c0[i - 2]) - v1 * c1[i - 2]) / c2[i - 2];
            const double v3 =
                (((v[i - 3] - v0 * c0[i - 3]) - v1 * c1[i - 3]) - v2 * c2[i - 3]) / c3[i - 3];
            v[i] = v0;
            v[i - 1] = v1;
            v[i - 2] = v2;
            v[i - 3] = v3;
            for (std::int32_t k = 0; k < i - 3; ++k) {
                v[k] = (((v[k] - v0 * c0[k]) - v1 * c1[k]) - v2 * c2[k]) - v3 * c3[k];
            }
        }
        for (; i >= 0; --i) {
            const double* const column = slot_data(slot_at_[i]);
            const double vi = v[i] / column[i];
            v[i] = vi;
            for (std::int32_t k = 0; k < i; ++k) {
                v[k] -= vi * column[k];
            }
        }
    }

    // v <- R^-T v for the leading p positions.
    void solve_transposed_in_place(double* v, std::int32_t p) const {
        for (std::int32_t i = 0; i < p; ++i) {
            const double* const column = slot_data(slot_at_[i]);
            const double dot = Eigen::Map<const Eigen::VectorXd>(column, i).dot(
                Eigen::Map<const Eigen::VectorXd>(v, i));
            v[i] = (v[i] - dot) / column[i];
        }
    }

   private:
    double* slot_data(std::int32_t slot) const {
        return slots_ + static_cast<std::ptrdiff_t>(slot) * ld_;
    }

    std::int32_t K_;
    std::int32_t ld_;
    double* slots_;
    double* y_;
    double* scratch_;
    std::int32_t* variable_at_;
    std::int32_t* slot_at_;
    std::int32_t* free_slots_;
    std::int32_t size_ = 0;
    std::int32_t free_count_ = 0;
    std::int32_t updates_ = 0;
};

}  // namespace tamso::gram
