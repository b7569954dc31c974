#include "module/gram/product_frames.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <variant>

#include "module/interpreter_lock.hpp"
#include "module/messages.hpp"
#include "solver/common/row_block_products.hpp"
#include "solver/common/thread_limit.hpp"

namespace tamso {
namespace {

using common::ConstRowMajorMap;
using common::ConstRowsMap;
using common::RowLoopEnd;
using common::RowMajorMap;

template <class Array>
Array real(RealInput<Array> input, const char* name) {
    if (input.complex) {
        throw py::type_error(std::string(name) + messages::kComplex);
    }
    return std::move(input.array);
}

std::string shape_text(const py::buffer_info& a) {
    std::string text = "(";
    for (py::ssize_t axis = 0; axis < a.ndim; ++axis) {
        text += (axis ? ", " : "") + std::to_string(a.shape[static_cast<std::size_t>(axis)]);
    }
    return text + (a.ndim == 1 ? ",)" : ")");
}

void check_matrix(const py::buffer_info& a, const char* name) {
    if (a.ndim != 2) {
        throw std::invalid_argument(std::string(name) + " must be a 2D array, got shape " +
                                    shape_text(a));
    }
}

void check_matching(bool matching, const char* relation, const py::buffer_info& A,
                    const py::buffer_info& B) {
    if (!matching) {
        throw std::invalid_argument(std::string(relation) + ", got shapes " + shape_text(A) +
                                    " and " + shape_text(B));
    }
}

template <class Real>
ConstRowsMap<Real> view(const py::array_t<Real, py::array::c_style | py::array::forcecast>& a) {
    return {a.data(), a.shape(0), a.shape(1)};
}

// Runs a product with the interpreter lock released, looking at signals as it runs; a
// signal's exception is raised once the product has given up.
template <class Product>
void without_lock(Product product) {
    RowLoopEnd end;
    {
        // Safe: the products read and write raw buffers only, kept alive by the caller's
        // references, and touch no Python object outside the poll below.
        ReleasedInterpreterLock released;
        // Pending signals, with the lock taken back, as the row loops look at them; once the
        // call is abandoned (the interpreter is ending), the product is given up.
        const auto poll = [&] {
            bool raised = false;
            return !released.with_lock([&] { raised = PyErr_CheckSignals() != 0; }) || raised;
        };
        const std::function<bool()> should_stop = std::cref(poll);
        end = product(common::most_row_threads(), should_stop);
    }
    if (end == RowLoopEnd::interrupted) {
        throw py::error_already_set();
    }
}

// The two matrices of a product, real and aligned, with their views.
template <class ArrayA, class ArrayB>
struct Operands {
    ArrayA A;
    ArrayB B;
    py::buffer_info A_view, B_view;
};

// A and B made real and aligned, checked to be matrices whose shapes `match` (the shapes as
// vectors), or refused with `relation` as the reason.
template <class ArrayA, class ArrayB, class Match>
Operands<ArrayA, ArrayB> operands(RealInput<ArrayA> A_in, RealInput<ArrayB> B_in,
                                  const char* relation, Match match) {
    Operands<ArrayA, ArrayB> operands{
        aligned(real(std::move(A_in), "A")), aligned(real(std::move(B_in), "B")), {}, {}};
    operands.A_view = operands.A.request();
    operands.B_view = operands.B.request();
    check_matrix(operands.A_view, "A");
    check_matrix(operands.B_view, "B");
    check_matching(match(operands.A_view.shape, operands.B_view.shape), relation, operands.A_view,
                   operands.B_view);
    return operands;
}

// A rows x cols result allocated by NumPy and written by `product` without the lock.
template <class Product>
InputArray matrix_product(py::ssize_t rows, py::ssize_t cols, Product product) {
    InputArray out({rows, cols});
    const RowMajorMap out_map(out.mutable_data(), rows, cols);
    without_lock([&](std::int32_t threads, const std::function<bool()>& should_stop) {
        return product(out_map, threads, should_stop);
    });
    return out;
}

}  // namespace

InputArray row_block_times(RealInput<FloatingArray> A_in, RealInput<InputArray> B_in) {
    const auto m = operands(std::move(A_in), std::move(B_in), "A's columns must match B's rows",
                            [](const auto& A, const auto& B) { return A[1] == B[0]; });
    return std::visit(
        [&](const auto& rows_of_A) {
            return matrix_product(m.A_view.shape[0], m.B_view.shape[1],
                                  [&](const RowMajorMap& out, std::int32_t threads,
                                      const std::function<bool()>& should_stop) {
                                      return common::row_block_times(view(rows_of_A), view(m.B),
                                                                     out, threads, should_stop);
                                  });
        },
        m.A.array);
}

InputArray row_block_cross(RealInput<InputArray> A_in, RealInput<InputArray> B_in) {
    const auto m = operands(std::move(A_in), std::move(B_in), "A and B must have the same rows",
                            [](const auto& A, const auto& B) { return A[0] == B[0]; });
    return matrix_product(m.A_view.shape[1], m.B_view.shape[1],
                          [&](const RowMajorMap& out, std::int32_t threads,
                              const std::function<bool()>& should_stop) {
                              return common::row_block_cross(view(m.A), view(m.B), out, threads,
                                                             should_stop);
                          });
}

double row_block_inner(RealInput<InputArray> A_in, RealInput<InputArray> B_in) {
    const auto m = operands(std::move(A_in), std::move(B_in), "A and B must have the same shape",
                            [](const auto& A, const auto& B) { return A == B; });
    double total = 0.0;
    without_lock([&](std::int32_t threads, const std::function<bool()>& should_stop) {
        return common::row_block_inner(view(m.A), view(m.B), &total, threads, should_stop);
    });
    return total;
}

InputArray row_block_residual_norms(RealInput<InputArray> X_in, RealInput<InputArray> A_in,
                                    RealInput<FloatingArray> B_in) {
    const InputArray X = aligned(real(std::move(X_in), "X"));
    const InputArray A = aligned(real(std::move(A_in), "A"));
    const FloatingArray B = aligned(real(std::move(B_in), "B"));
    const py::buffer_info X_view = X.request(), A_view = A.request(), B_view = B.request();
    check_matrix(X_view, "X");
    check_matrix(A_view, "A");
    check_matrix(B_view, "B");
    check_matching(X_view.shape[1] == A_view.shape[1], "X and A must have the same columns", X_view,
                   A_view);
    check_matching(X_view.shape[0] == B_view.shape[0] && B_view.shape[1] == A_view.shape[0],
                   "B must have X's rows and A's rows as columns", X_view, B_view);
    InputArray norms(X_view.shape[0]);
    double* norms_data = norms.mutable_data();
    std::visit(
        [&](const auto& rows_of_B) {
            without_lock([&](std::int32_t threads, const std::function<bool()>& should_stop) {
                return common::row_block_residual_norms(view(X), view(A), view(rows_of_B),
                                                        norms_data, threads, should_stop);
            });
        },
        B.array);
    return norms;
}

}  // namespace tamso
