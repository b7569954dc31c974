#include "module/gram/product_frames.hpp"

#include <stdexcept>
#include <string>

#include "module/interpreter_lock.hpp"
#include "solver/common/row_block_products.hpp"
#include "solver/gram/row_team.hpp"

namespace tamso {
namespace {

using common::ConstRowMajorMap;
using common::RowMajorMap;

std::string shape_text(const InputArray& a) {
    std::string text = "(";
    for (py::ssize_t axis = 0; axis < a.ndim(); ++axis) {
        text += (axis ? ", " : "") + std::to_string(a.shape(axis));
    }
    return text + (a.ndim() == 1 ? ",)" : ")");
}

void check_matrix(const InputArray& a, const char* name) {
    if (a.ndim() != 2) {
        throw std::invalid_argument(std::string(name) + " must be a 2D array, got shape " +
                                    shape_text(a));
    }
}

void check_matching(bool matching, const char* relation, const InputArray& A, const InputArray& B) {
    if (!matching) {
        throw std::invalid_argument(std::string(relation) + ", got shapes " + shape_text(A) +
                                    " and " + shape_text(B));
    }
}

ConstRowMajorMap view(const InputArray& a) { return {a.data(), a.shape(0), a.shape(1)}; }

// A rows × cols product of A and B, formed into a new array by `product` without the
// interpreter lock.
template <class Product>
InputArray formed(InputArray A, InputArray B, py::ssize_t rows, py::ssize_t cols, Product product) {
    A = aligned(std::move(A));
    B = aligned(std::move(B));
    InputArray out({rows, cols});
    const ReleasedInterpreterLock released;
    product(view(A), view(B), RowMajorMap(out.mutable_data(), rows, cols),
            gram::most_row_threads());
    return out;
}

}  // namespace

InputArray row_block_times(InputArray A, InputArray B) {
    check_matrix(A, "A");
    check_matrix(B, "B");
    check_matching(A.shape(1) == B.shape(0), "A's columns must match B's rows", A, B);
    const py::ssize_t rows = A.shape(0), cols = B.shape(1);
    return formed(std::move(A), std::move(B), rows, cols, common::row_block_times);
}

InputArray row_block_cross(InputArray A, InputArray B) {
    check_matrix(A, "A");
    check_matrix(B, "B");
    check_matching(A.shape(0) == B.shape(0), "A and B must have the same rows", A, B);
    const py::ssize_t rows = A.shape(1), cols = B.shape(1);
    return formed(std::move(A), std::move(B), rows, cols, common::row_block_cross);
}

double row_block_inner(InputArray A, InputArray B) {
    check_matrix(A, "A");
    check_matrix(B, "B");
    check_matching(A.shape(0) == B.shape(0) && A.shape(1) == B.shape(1),
                   "A and B must have the same shape", A, B);
    A = aligned(std::move(A));
    B = aligned(std::move(B));
    const ReleasedInterpreterLock released;
    return common::row_block_inner(view(A), view(B), gram::most_row_threads());
}

}  // namespace tamso
