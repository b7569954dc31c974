#pragma once

#include <pybind11/numpy.h>

#include "module/input_arrays.hpp"

namespace tamso {

// The bodies of row_block_times, row_block_cross and row_block_inner: shapes checked, the
// output allocated by NumPy, the products formed with the interpreter lock released on at most
// OpenMP's thread limit for the calling thread (the limit the row loops keep).
InputArray row_block_times(InputArray A, InputArray B);
InputArray row_block_cross(InputArray A, InputArray B);
double row_block_inner(InputArray A, InputArray B);

}  // namespace tamso
