// Test-only module: the products' real call frames over a common room built without the AVX2
// kernels, whatever the processor has.
#include <pybind11/pybind11.h>

#include "module/gram/product_frames.hpp"
#include "module/interpreter_lock.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_tamso_baseline_products, m) {
    tamso::watch_for_interpreter_end();
    m.def("row_block_times", &tamso::row_block_times, py::arg("A"), py::arg("B"));
    m.def("row_block_cross", &tamso::row_block_cross, py::arg("A"), py::arg("B"));
    m.def("row_block_residual_norms", &tamso::row_block_residual_norms, py::arg("X"), py::arg("A"),
          py::arg("B"));
}
