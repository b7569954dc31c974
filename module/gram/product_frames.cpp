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
        // interpreter is ending there is nobody left to ask, and the product goes on.
        const auto poll = [&] {
            bool raised = false;
            released.with_lock([&] { raised = PyErr_CheckSignals() != 0; });
            return raised;
        };
        const std::function<bool()> should_stop = std::cref(poll);
        end = product(common::most_row_threads(), should_stop);
    }
    if (end == RowLoopEnd::interrupted) {
        throw py::error_already_set();
    }
}

}  // namespace

InputArray row_block_times(RealInput<FloatingArray> A_in, RealInput<InputArray> B_in) {
    const FloatingArray A = aligned(real(std::move(A_in), "A"));
    const InputArray B = aligned(real(std::move(B_in), "B"));
    const py::buffer_info A_view = A.request(), B_view = B.request();
    check_matrix(A_view, "A");
    check_matrix(B_view, "B");
    check_matching(A_view.shape[1] == B_view.shape[0], "A's columns must match B's rows", A_view,
                   B_view);
    const py::ssize_t rows = A_view.shape[0], cols = B_view.shape[1];
    InputArray out({rows, cols});
    const RowMajorMap out_map(out.mutable_data(), rows, cols);
    std::visit(
        [&](const auto& rows_of_A) {
            without_lock([&](std::int32_t threads, const std::function<bool()>& should_stop) {
                return common::row_block_times(view(rows_of_A), view(B), out_map, threads,
                                               should_stop);
            });
        },
        A.array);
    return out;
}

InputArray row_block_cross(RealInput<InputArray> A_in, RealInput<InputArray> B_in) {
    const InputArray A = aligned(real(std::move(A_in), "A"));
    const InputArray B = aligned(real(std::move(B_in), "B"));
    const py::buffer_info A_view = A.request(), B_view = B.request();
    check_matrix(A_view, "A");
    check_matrix(B_view, "B");
    check_matching(A_view.shape[0] == B_view.shape[0], "A and B must have the same rows", A_view,
                   B_view);
    const py::ssize_t rows = A_view.shape[1], cols = B_view.shape[1];
    InputArray out({rows, cols});
    const RowMajorMap out_map(out.mutable_data(), rows, cols);
    without_lock([&](std::int32_t threads, const std::function<bool()>& should_stop) {
        return common::row_block_cross(view(A), view(B), out_map, threads, should_stop);
    });
    return out;
}

double row_block_inner(RealInput<InputArray> A_in, RealInput<InputArray> B_in) {
    const InputArray A = aligned(real(std::move(A_in), "A"));
    const InputArray B = aligned(real(std::move(B_in), "B"));
    const py::buffer_info A_view = A.request(), B_view = B.request();
    check_matrix(A_view, "A");
    check_matrix(B_view, "B");
    check_matching(A_view.shape[0] == B_view.shape[0] && A_view.shape[1] == B_view.shape[1],
                   "A and B must have the same shape", A_view, B_view);
    double total = 0.0;
    without_lock([&](std::int32_t threads, const std::function<bool()>& should_stop) {
        return common::row_block_inner(view(A), view(B), &total, threads, should_stop);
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
