#pragma once

#include <cstdint>

#include <pybind11/numpy.h>

#include "module/input_arrays.hpp"

namespace tamso {

// The body of batched_solve_nonneg_qp: checks, factorisation, output array, and the row loop
// with the interpreter lock released.
py::array_t<double> batched_solve_nonneg_qp(InputArray H, InputArray C, double jitter,
                                            std::int32_t max_outer_iter, double tol);

}  // namespace tamso
