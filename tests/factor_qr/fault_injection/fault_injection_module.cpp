// Test-only module: the real call frame over a solver built with the row fault hook, plus a
// function to choose the row that fails.
#include <pybind11/pybind11.h>

#include "module/interpreter_lock.hpp"
#include "module/keyword_defaults.hpp"
#include "module/native/call_frame.hpp"
#include "solver/factor_qr/row_fault_injection.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_tamso_fault_injection, m) {
    tamso::watch_for_interpreter_end();
    m.def("batched_solve_nonneg_qp", &tamso::batched_solve_nonneg_qp, py::arg("H"), py::arg("C"),
          py::arg("jitter") = tamso::kDefaultJitter,
          py::arg("max_outer_iter") = tamso::kDefaultMaxOuterIter,
          py::arg("tol") = tamso::kDefaultTol);
    m.def(
        "set_failing_row",
        [](std::int32_t row) { tamso::factor_qr::row_fault_injection::failing_row = row; },
        py::arg("row"), "Make the solve of this row raise std::bad_alloc; -1 for none.");
}
