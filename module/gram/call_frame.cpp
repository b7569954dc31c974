#include "module/gram/call_frame.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <stdexcept>
#include <variant>
#include <vector>

#include "module/interpreter_lock.hpp"
#include "module/keyword_defaults.hpp"
#include "module/messages.hpp"
#include "solver/gram/needed_ridge.hpp"
#include "solver/gram/scaled_problem.hpp"
#include "solver/gram/simplex/problem.hpp"
#include "solver/gram/solve_rows.hpp"

namespace tamso {
namespace {

// The rows' storage as the row loop reads it.
gram::StoredRows stored_rows(const FloatingArray& rows) {
    return std::visit([](const auto& a) -> gram::StoredRows { return a.data(); }, rows.array);
}

// The row loop's count of finished rows, which every thread adds to: on a cache line of its
// own, so that the adds do not slow the threads' reads of what lies beside it.
struct alignas(64) RowCount {
    std::atomic<std::int32_t> value{0};
};

GramResult solve_in_frame(InputArray H, FloatingArray C, std::optional<FloatingArray> X0,
                          std::optional<double> jitter, std::int32_t max_iter, double tol,
                          const std::optional<ProgressCallable>& progress, bool sum_to_one) {
    // The package checks every argument first; here only what reading and writing the arrays
    // needs: their shapes, and for the simplex at least one variable.
    const py::buffer_info H_view = H.request();
    const std::int32_t K = square_extent(H_view);
    if (sum_to_one && K == 0) {
        throw std::invalid_argument(messages::kSumToOneEmpty);
    }

    const InputArray H_aligned = aligned(H);
    // Without a jitter, the ridge that H needs, of the default jitter or none.
    std::optional<gram::ScaledProblem> problem =
        jitter ? gram::scaled_problem_from_h(H_aligned.data(), K, *jitter)
               : gram::problem_with_needed_ridge(H_aligned.data(), K, kDefaultJitter).problem;
    if (!problem) {
        throw std::runtime_error(messages::kGramNotPsd);
    }

    const py::buffer_info C_view = C.request();
    const std::int32_t n_rows = rows_of_width(C_view, K);
    const FloatingArray C_aligned = aligned(C);

    std::optional<FloatingArray> X0_aligned;
    if (X0) {
        const py::buffer_info X0_view = X0->request();
        if (X0_view.ndim != 2 || X0_view.shape[0] != C_view.shape[0] ||
            X0_view.shape[1] != C_view.shape[1]) {
            throw std::invalid_argument(messages::kX0Shape);
        }
        X0_aligned = aligned(*X0);
    }

    // Left uninitialised: the row loop writes every element of a finished call. X takes C's
    // precision.
    const py::ssize_t rows = n_rows;
    const std::vector<py::ssize_t> shape{rows, static_cast<py::ssize_t>(K)};
    FloatingArray X{C.single() ? FloatingArray{SingleArray(shape)}
                               : FloatingArray{InputArray(shape)}};
    py::array_t<std::int32_t> iterations(rows);
    py::array_t<std::int8_t> status(rows);
    py::array_t<std::int8_t> path(rows);
    const gram::StoredOutput x_data =
        std::visit([](auto& a) -> gram::StoredOutput { return a.mutable_data(); }, X.array);
    RowCount rows_done;
    const gram::RowsOutput out{x_data, iterations.mutable_data(), status.mutable_data(),
                               path.mutable_data(), &rows_done.value};

    std::exception_ptr progress_failure;
    common::RowLoopEnd end;
    {
        // Safe: the loop reads and writes raw buffers only, kept alive by this frame's
        // references, and touches no Python object outside the poll below.
        ReleasedInterpreterLock released;
        // Asked from the calling thread only, every few tens of milliseconds while the rows are
        // solved, with the lock taken back: pending signals, then progress. What progress
        // raises stops the loop as a signal does and is kept, to be raised once the loop has
        // ended. Once the interpreter is ending there is nobody left to ask: the rows go on.
        const auto poll = [&] {
            bool stop = false;
            released.with_lock([&] {
                if (PyErr_CheckSignals() != 0) {
                    stop = true;
                    return;
                }
                if (!progress) {
                    return;
                }
                try {
                    (*progress)(rows_done.value.load(std::memory_order_relaxed), n_rows);
                } catch (...) {
                    progress_failure = std::current_exception();
                    stop = true;
                }
            });
            return stop;
        };
        // By reference, which std::function keeps without allocating.
        const std::function<bool()> should_stop = std::cref(poll);
        const gram::StoredRows C_data = stored_rows(C_aligned);
        const gram::StoredRows X0_data =
            X0_aligned ? stored_rows(*X0_aligned)
                       : gram::StoredRows{static_cast<const double*>(nullptr)};
        if (!sum_to_one && !X0_aligned) {
            problem->paths = gram::path_choice(problem->shared);
        }
        if (sum_to_one) {
            const gram::simplex::Problem constrained =
                gram::simplex::problem_from(std::move(*problem));
            end = gram::solve_sum_to_one_rows(constrained, C_data, X0_data, n_rows, max_iter, tol,
                                              out, should_stop);
        } else {
            end = gram::solve_rows(*problem, C_data, X0_data, n_rows, max_iter, tol, out,
                                   should_stop);
        }
    }
    if (progress_failure) {
        std::rethrow_exception(progress_failure);
    }
    if (end == common::RowLoopEnd::interrupted) {
        // The signal handler's exception (KeyboardInterrupt for SIGINT) is pending.
        throw py::error_already_set();
    }
    if (progress) {
        (*progress)(n_rows, n_rows);
    }
    return {std::move(X), std::move(iterations), std::move(status), std::move(path)};
}

}  // namespace

GramResult batched_solve_nonneg_qp_gram(InputArray H, FloatingArray C,
                                        std::optional<FloatingArray> X0,
                                        std::optional<double> jitter, std::int32_t max_iter,
                                        double tol, std::optional<ProgressCallable> progress) {
    return solve_in_frame(std::move(H), std::move(C), std::move(X0), jitter, max_iter, tol,
                          progress, false);
}

GramResult batched_solve_nonneg_qp_gram_sum_to_one(InputArray H, FloatingArray C,
                                                   std::optional<FloatingArray> X0,
                                                   std::optional<double> jitter,
                                                   std::int32_t max_iter, double tol,
                                                   std::optional<ProgressCallable> progress) {
    return solve_in_frame(std::move(H), std::move(C), std::move(X0), jitter, max_iter, tol,
                          progress, true);
}

double needed_ridge(InputArray H) {
    const std::int32_t K = square_extent(H.request());
    const InputArray H_aligned = aligned(H);
    return gram::problem_with_needed_ridge(H_aligned.data(), K, kDefaultJitter).ridge;
}

}  // namespace tamso
