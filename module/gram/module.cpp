#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/gram/call_frame.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_tamso_gram, m) {
    m.doc() = "Native (C++) Gram-space method for tamso.solvers.solve_nonneg_qp_batch";
    // The package supplies every argument; progress alone has a default, None (no callable),
    // so that a call without one reads as before.
    m.def("batched_solve_nonneg_qp_gram", &tamso::batched_solve_nonneg_qp_gram, py::arg("H"),
          py::arg("C"), py::arg("X0").none(true), py::arg("jitter"), py::arg("max_iter"),
          py::arg("tol"), py::kw_only(), py::arg("progress") = py::none(),
          "Solve min_x x'Hx + jitter x'diag(H)x - c'x s.t. x>=0 for every row c of C by an "
          "active set in Gram space; return X, each row's iterations and its status. "
          "progress(rows_done, n_rows), if given, is called every few tens of milliseconds "
          "while the rows are solved and once at the end; what it raises ends the call.");
    m.def("batched_solve_nonneg_qp_gram_sum_to_one",
          &tamso::batched_solve_nonneg_qp_gram_sum_to_one, py::arg("H"), py::arg("C"),
          py::arg("X0").none(true), py::arg("jitter"), py::arg("max_iter"), py::arg("tol"),
          py::kw_only(), py::arg("progress") = py::none(),
          "Solve min_x x'Hx + jitter x'diag(H)x - c'x s.t. x>=0, sum(x)=1 for every row c of C "
          "by an active set in Gram space with the equality; return X, each row's iterations "
          "and its status. progress as for batched_solve_nonneg_qp_gram.");
}
