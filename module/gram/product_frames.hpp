#pragma once

#include <utility>

#include <pybind11/numpy.h>

#include "module/input_arrays.hpp"

namespace tamso {

// An argument of the products: converted as Array converts, except that a complex array is
// kept apart, to be refused by its name rather than cast with its imaginary part dropped.
template <class Array>
struct RealInput {
    Array array;
    bool complex = false;
};

// The bodies of row_block_times, row_block_cross, row_block_inner and
// row_block_residual_norms: shapes checked, the output allocated by NumPy, the products
// formed with the interpreter lock released on at most OpenMP's thread limit for the calling
// thread (the limit the row loops keep), signals looked at as they run.
InputArray row_block_times(RealInput<FloatingArray> A, RealInput<InputArray> B);
InputArray row_block_cross(RealInput<InputArray> A, RealInput<InputArray> B);
double row_block_inner(RealInput<InputArray> A, RealInput<InputArray> B);
InputArray row_block_residual_norms(RealInput<InputArray> X, RealInput<InputArray> A,
                                    RealInput<FloatingArray> B);

}  // namespace tamso

namespace pybind11::detail {

template <class Array>
struct type_caster<tamso::RealInput<Array>> {
    PYBIND11_TYPE_CASTER(tamso::RealInput<Array>, make_caster<Array>::name);

    bool load(handle src, bool convert) {
        // Whatever NumPy makes of it (a list of complex numbers too), before any cast.
        const array natural = array::ensure(src);
        if (natural && natural.dtype().kind() == 'c') {
            value.complex = true;
            return true;
        }
        make_caster<Array> real;
        if (!real.load(natural ? handle(natural) : src, convert)) {
            return false;
        }
        value.array = cast_op<Array&&>(std::move(real));
        return true;
    }
};

}  // namespace pybind11::detail
