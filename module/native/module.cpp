/*
 * Binds the solver's call frame to Python, with keyword defaults taken from the shared constants.
 */
#include <pybind11/pybind11.h>

#include "module/interpreter_lock.hpp"
#include "module/keyword_defaults.hpp"
#include "module/native/call_frame.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_tamso_native, m) {
    m.doc() = "Native (C++) accelerator for tamso.solvers.solve_nonneg_qp_batch";
    // Without this, nothing here would set `ending`, and a call finishing during finalization
    // would try to take the lock back.
    tamso::watch_for_interpreter_end();
    m.def("batched_solve_nonneg_qp", &tamso::batched_solve_nonneg_qp, py::arg("H"), py::arg("C"),
          py::arg("jitter") = tamso::kDefaultJitter,
          py::arg("max_outer_iter") = tamso::kDefaultMaxOuterIter,
          py::arg("tol") = tamso::kDefaultTol,
          "Solve min_x x'Hx - c'x s.t. x>=0 for every row c of C, sharing H's Cholesky factor.");
}
