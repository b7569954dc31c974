#include <pybind11/native_enum.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/gram/call_frame.hpp"
#include "module/gram/product_frames.hpp"
#include "module/interpreter_lock.hpp"
#include "module/keyword_defaults.hpp"
#include "module/messages.hpp"
#include "solver/common/helper_pool.hpp"
#include "solver/gram/row_path.hpp"
#include "solver/gram/row_status.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kRowStatusDoc =
    "How a row of method=\"gram_updates\" ended (SolveInfo.status holds one value per row, as "
    "int8). With sum_to_one, a fallback's result is the second attempt's from the row's best "
    "vertex.\n"
    "\n"
    "CONVERGED: solved by the Gram-space method and certified optimal.\n"
    "CAP_FALLBACK: the iteration cap was reached; the row holds the factor_qr method's result "
    "on the scaled problem under the same cap.\n"
    "CHECK_FALLBACK: the final optimality check failed, or a variable that should have entered "
    "could not (its column numerically dependent on the free ones); the row holds the "
    "factor_qr method's result.\n"
    "NON_FINITE: the row of C or X0 holds a NaN or an infinity; the row of X is all NaN.\n"
    "UNBOUNDED: a variable with a zero diagonal entry of H has a positive c_j, so the objective "
    "has no lower bound. That entry of X is +inf; the others are solved as usual. Never with "
    "sum_to_one.\n"
    "OVERFLOW: the optimum has entries beyond the largest float64 (H's diagonal tiny against "
    "c): those entries of X are +inf; the others are solved as usual.";

constexpr const char* kRowPathDoc =
    "Where a row of method=\"gram_updates\" started its active set (SolveInfo.path holds one "
    "value per row, as int8). A row that falls back (CAP_FALLBACK, CHECK_FALLBACK) reports the "
    "start of its first attempt; the fallback starts its own way. Cold rows choose their path "
    "from H's conditioning and the signs of their unconstrained minimiser x0; with sum_to_one "
    "only WARM, PRIMAL_FROM_UNCONSTRAINED and PRIMAL_FROM_EMPTY occur.\n"
    "\n"
    "NONE: no active set ran: the row is NON_FINITE, or c is zero on every variable with "
    "H_jj > 0 (X is zero there), or, with sum_to_one, every H_jj is zero.\n"
    "WARM: the primal from the positive entries of X0's row.\n"
    "PRIMAL_FROM_UNCONSTRAINED: the primal from the positive entries of x0 (with sum_to_one: "
    "of the minimiser with the equality but without the bounds).\n"
    "PRIMAL_FROM_EMPTY: the primal from nothing (with sum_to_one: from the best vertex).\n"
    "DUAL: the dual active set from x0's negative entries named the zeros; the primal finished "
    "from the other variables and certified the row.\n"
    "DUAL_GIVEN_UP: the dual did not finish within its share of the steps (which count towards "
    "the row's iterations); the primal then started as the call's rows do without a path: from "
    "x0's positive entries, or from nothing where some variable is nearly a combination of "
    "the others in the scaled H.";

}  // namespace

PYBIND11_MODULE(_tamso_gram, m) {
    m.doc() = "Native (C++) Gram-space method for tamso.solvers.solve_nonneg_qp_batch";
    tamso::watch_for_interpreter_end();
    using tamso::gram::RowStatus;
    py::native_enum<RowStatus>(m, "RowStatus", "enum.IntEnum", kRowStatusDoc)
        .value("CONVERGED", RowStatus::converged)
        .value("CAP_FALLBACK", RowStatus::cap_fallback)
        .value("CHECK_FALLBACK", RowStatus::check_fallback)
        .value("NON_FINITE", RowStatus::non_finite)
        .value("UNBOUNDED", RowStatus::unbounded)
        .value("OVERFLOW", RowStatus::overflow)
        .finalize();
    using tamso::gram::RowPath;
    py::native_enum<RowPath>(m, "RowPath", "enum.IntEnum", kRowPathDoc)
        .value("NONE", RowPath::none)
        .value("WARM", RowPath::warm)
        .value("PRIMAL_FROM_UNCONSTRAINED", RowPath::primal_from_unconstrained)
        .value("PRIMAL_FROM_EMPTY", RowPath::primal_from_empty)
        .value("DUAL", RowPath::dual)
        .value("DUAL_GIVEN_UP", RowPath::dual_given_up)
        .finalize();
    // The package's keyword defaults, for both methods, are batched_solve_nonneg_qp's (the
    // Gram-space method's jitter the ridge of needed_ridge, which adds this one only where H
    // needs it): read from here, they cannot drift from the native function whose bits its
    // default call gives.
    m.attr("DEFAULT_JITTER") = tamso::kDefaultJitter;
    m.attr("DEFAULT_MAX_OUTER_ITER") = tamso::kDefaultMaxOuterIter;
    m.attr("DEFAULT_TOL") = tamso::kDefaultTol;
    // The call frames' sentences for malformed arrays, which the package raises too (its shape
    // errors go on with the shapes received), and the row loop's for a call that a fork left
    // without its helpers.
    namespace messages = tamso::messages;
    py::dict messages_by_name;
    messages_by_name["H_SHAPE"] = messages::kHShape;
    messages_by_name["K_TOO_LARGE"] = messages::kKTooLarge;
    messages_by_name["C_SHAPE"] = messages::kCShape;
    messages_by_name["TOO_MANY_ROWS"] = messages::kTooManyRows;
    messages_by_name["X0_SHAPE"] = messages::kX0Shape;
    messages_by_name["SUM_TO_ONE_EMPTY"] = messages::kSumToOneEmpty;
    messages_by_name["NOT_PSD"] = messages::kNotPsd;
    messages_by_name["GRAM_NOT_PSD"] = messages::kGramNotPsd;
    messages_by_name["COMPLEX"] = messages::kComplex;
    messages_by_name["FORKED_DURING_CALL"] = tamso::common::ForkedDuringCall::kMessage;
    m.attr("MESSAGES") = messages_by_name;
    // The package supplies every argument, checked; progress alone has a default, None (no
    // callable), as most calls report no progress.
    m.def("batched_solve_nonneg_qp_gram", &tamso::batched_solve_nonneg_qp_gram, py::arg("H"),
          py::arg("C"), py::arg("X0").none(true), py::arg("jitter").none(true), py::arg("max_iter"),
          py::arg("tol"), py::kw_only(), py::arg("progress") = py::none(),
          "Solve min_x x'Hx + jitter x'diag(H)x - c'x s.t. x>=0 for every row c of C by an "
          "active set in Gram space (jitter None: the ridge of needed_ridge(H)); return X (float32 "
          "for a float32 C, read in place, each row "
          "solved in float64), each row's iterations, its status and its start path. "
          "progress(rows_done, n_rows), if given, is called every few tens of milliseconds "
          "while the rows are solved and once at the end; what it raises ends the call.");
    m.def("batched_solve_nonneg_qp_gram_sum_to_one",
          &tamso::batched_solve_nonneg_qp_gram_sum_to_one, py::arg("H"), py::arg("C"),
          py::arg("X0").none(true), py::arg("jitter").none(true), py::arg("max_iter"),
          py::arg("tol"), py::kw_only(), py::arg("progress") = py::none(),
          "Solve min_x x'Hx + jitter x'diag(H)x - c'x s.t. x>=0, sum(x)=1 for every row c of C "
          "by an active set in Gram space with the equality (jitter None: the ridge of "
          "needed_ridge(H)); return X (float32 for a float32 C, "
          "read in place, each row solved in float64), each row's iterations, its status and its "
          "start path. progress as for batched_solve_nonneg_qp_gram.");
    m.def("needed_ridge", &tamso::needed_ridge, py::arg("H"),
          "The relative ridge that either solver adds to H's diagonal when its jitter is None: "
          "0.0 where H scaled to a unit diagonal, D H D, is positive definite with "
          "a smallest eigenvalue of at least DEFAULT_JITTER (bounded below by 1/trace((D H "
          "D)^-1)), else DEFAULT_JITTER.");
    // The products around the package's least-squares steps, on the same pool of threads as
    // the rows, so that no thread of another pool spins beside the solve that follows.
    m.def("row_block_times", &tamso::row_block_times, py::arg("A"), py::arg("B"),
          "A @ B for A of many rows (float32 read in place) and a small B, on the solver's "
          "threads; a row's entries are the same bits wherever it lies in A and on any number "
          "of threads.");
    m.def("row_block_cross", &tamso::row_block_cross, py::arg("A"), py::arg("B"),
          "A.T @ B for A and B of the same many rows, on the solver's threads, summed over the "
          "rows in an order fixed by the shapes: the same bits on any number of threads.");
    m.def("row_block_inner", &tamso::row_block_inner, py::arg("A"), py::arg("B"),
          "The sum of A * B for A and B of the same shape, on the solver's threads, summed in an "
          "order fixed by the shapes.");
    m.def("row_block_residual_norms", &tamso::row_block_residual_norms, py::arg("X"), py::arg("A"),
          py::arg("B"),
          "||A x - b|| for every row x of X and b of B (float32 read in place), on the solver's "
          "threads; a row's norm is the same bits wherever it lies and on any number of "
          "threads.");
}
