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
    // Rows of the panel that a fresh factorisation eliminates at once.
    static constexpr std::int32_t kPanel = 4;

    // panel: kPanel rows of ld doubles.
    PassiveCholesky(std::int32_t K, double* slots, std::int32_t ld, double* y, double* scratch,
                    double* panel, std::int32_t* variable_at, std::int32_t* slot_at,
                    std::int32_t* free_slots)
        : K_(K),
          ld_(ld),
          slots_(slots),
          y_(y),
          scratch_(scratch),
          panel_(panel),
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

    // Factors A afresh over the n variables listed, in that order, with right-hand sides b
    // (indexed by variable): the same factor as n appends, a variable refused on the same test,
    // by a right-looking Cholesky that eliminates kPanel rows at a time. Each refused variable
    // is passed to on_refused(j). The factor counts as built.
    template <class OnRefused>
    void factor_afresh(const Eigen::MatrixXd& A, const std::int32_t* variables, std::int32_t n,
                       const double* b, double delta, OnRefused on_refused) {
        clear();
        // Each position's slot holds its column of A_PP above and on the diagonal; y holds b_P.
        for (std::int32_t m = 0; m < n; ++m) {
            const std::int32_t j = variables[m];
            const double* const a = A.data() + static_cast<std::ptrdiff_t>(j) * A.rows();
            const std::int32_t slot = free_slots_[--free_count_];
            double* const column = slot_data(slot);
            for (std::int32_t i = 0; i <= m; ++i) {
                column[i] = a[variables[i]];
            }
            variable_at_[m] = j;
            slot_at_[m] = slot;
            y_[m] = b[j];
        }
        size_ = n;
        for (std::int32_t k = 0; k < size_;) {
            const std::int32_t rows = factor_diagonal_block(A, k, delta, on_refused);
            eliminate_panel(k, rows);
            k += rows;
        }
        updates_ = 0;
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
    // Position m's column; position size_ is y, the right-hand side carried along.
    double* column_at(std::int32_t m) const { return m < size_ ? slot_data(slot_at_[m]) : y_; }

    // Factors the diagonal block of the rows from k on, up to kPanel of them, left-looking
    // within the block; the rows before k are eliminated already. A position whose pivot fails
    // the dependence test leaves the factor, and the next one takes its place. Returns the
    // rows factored.
    template <class OnRefused>
    std::int32_t factor_diagonal_block(const Eigen::MatrixXd& A, std::int32_t k, double delta,
                                       OnRefused& on_refused) {
        std::int32_t t = 0;
        while (t < kPanel && k + t < size_) {
            const std::int32_t m = k + t;
            double* const c = column_at(m);
            double d2 = c[m];
            for (std::int32_t s = 0; s < t; ++s) {
                const double* const pivot = column_at(k + s);
                double v = c[k + s];
                for (std::int32_t u = 0; u < s; ++u) {
                    v -= pivot[k + u] * c[k + u];
                }
                v /= pivot[k + s];
                c[k + s] = v;
                d2 -= v * v;
            }
            const std::int32_t j = variable_at_[m];
            // Written so that NaN refuses.
            if (!(d2 > delta * A(j, j))) {
                drop_position(m);
                on_refused(j);
                continue;
            }
            c[m] = std::sqrt(d2);
            ++t;
        }
        return t;
    }

    // Removes position m before its row is eliminated: later columns lose their entry m, and
    // its slot is free again.
    void drop_position(std::int32_t m) {
        free_slots_[free_count_++] = slot_at_[m];
        for (std::int32_t i = m + 1; i <= size_; ++i) {
            double* const c = column_at(i);
            for (std::int32_t r = m; r < i; ++r) {
                c[r] = c[r + 1];
            }
        }
        for (std::int32_t i = m; i + 1 < size_; ++i) {
            variable_at_[i] = variable_at_[i + 1];
            slot_at_[i] = slot_at_[i + 1];
        }
        --size_;
    }

    // With the block of rows k..k+rows factored: solves those rows of every later column (y
    // included) and takes their contribution from the rest of it, a column at a time in
    // ascending order. The solved rows go to the panel as they come, so that every update runs
    // down contiguous storage. A block of fewer than kPanel rows is the last one: only y is
    // left.
    void eliminate_panel(std::int32_t k, std::int32_t rows) {
        if (rows < kPanel) {
            for (std::int32_t s = 0; s < rows; ++s) {
                const double* const pivot = column_at(k + s);
                double v = y_[k + s];
                for (std::int32_t u = 0; u < s; ++u) {
                    v -= pivot[k + u] * y_[k + u];
                }
                y_[k + s] = v / pivot[k + s];
            }
            return;
        }
        const double* const c1 = column_at(k + 1);
        const double* const c2 = column_at(k + 2);
        const double* const c3 = column_at(k + 3);
        const double r01 = c1[k];
        const double r02 = c2[k];
        const double r12 = c2[k + 1];
        const double r03 = c3[k];
        const double r13 = c3[k + 1];
        const double r23 = c3[k + 2];
        const double inverse0 = 1.0 / column_at(k)[k];
        const double inverse1 = 1.0 / c1[k + 1];
        const double inverse2 = 1.0 / c2[k + 2];
        const double inverse3 = 1.0 / c3[k + 3];
        double* const p0 = panel_;
        double* const p1 = panel_ + ld_;
        double* const p2 = panel_ + 2 * static_cast<std::ptrdiff_t>(ld_);
        double* const p3 = panel_ + 3 * static_cast<std::ptrdiff_t>(ld_);
        const std::int32_t end = k + kPanel;
        // Rows k..k+3 of column c solved; into the panel at index m unless c is y.
        const auto solve_rows = [&](double* c, std::int32_t m) {
            const double v0 = c[k] * inverse0;
            const double v1 = (c[k + 1] - r01 * v0) * inverse1;
            const double v2 = ((c[k + 2] - r02 * v0) - r12 * v1) * inverse2;
            const double v3 = (((c[k + 3] - r03 * v0) - r13 * v1) - r23 * v2) * inverse3;
            c[k] = v0;
            c[k + 1] = v1;
            c[k + 2] = v2;
            c[k + 3] = v3;
            if (m < size_) {
                p0[m] = v0;
                p1[m] = v1;
                p2[m] = v2;
                p3[m] = v3;
            }
        };
        const auto update = [&](double* c, std::int32_t from, std::int32_t last) {
            const double v0 = c[k];
            const double v1 = c[k + 1];
            const double v2 = c[k + 2];
            const double v3 = c[k + 3];
            for (std::int32_t i = from; i <= last; ++i) {
                c[i] = (((c[i] - p0[i] * v0) - p1[i] * v1) - p2[i] * v2) - p3[i] * v3;
            }
        };
        for (std::int32_t m = end; m <= size_; ++m) {
            double* const c = column_at(m);
            solve_rows(c, m);
            update(c, end, m < size_ ? m : size_ - 1);
        }
    }

    std::int32_t K_;
    std::int32_t ld_;
    double* slots_;
    double* y_;
    double* scratch_;
    double* panel_;
    std::int32_t* variable_at_;
    std::int32_t* slot_at_;
    std::int32_t* free_slots_;
    std::int32_t size_ = 0;
    std::int32_t free_count_ = 0;
    std::int32_t updates_ = 0;
};

}  // namespace tamso::gram
