#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <variant>
#include <vector>

#include <pybind11/numpy.h>

#include "module/messages.hpp"

namespace tamso {

namespace py = pybind11;

// Arrays the call frames read: a conforming array (C-contiguous float64) arrives as it is,
// anything else is converted by pybind11 first.
using InputArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A float32 array of rows, read in place when it is C-contiguous.
using SingleArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Rows that the Gram-space method reads or returns in their own precision: a float32 array
// stays float32 (made C-contiguous by NumPy if it is not), anything else is an InputArray.
struct FloatingArray {
    std::variant<InputArray, SingleArray> array;

    bool single() const { return std::holds_alternative<SingleArray>(array); }
    py::buffer_info request() const {
        return std::visit([](const auto& a) { return a.request(); }, array);
    }
};

// The solver counts rows and columns in 32 bits; a larger extent must not wrap around.
inline std::int32_t checked_count(py::ssize_t extent, const char* too_large_message) {
    if (extent > std::numeric_limits<std::int32_t>::max()) {
        throw std::invalid_argument(too_large_message);
    }
    return static_cast<std::int32_t>(extent);
}

// K, from the view of an H that must be square and two-dimensional.
inline std::int32_t square_extent(const py::buffer_info& H) {
    if (H.ndim != 2 || H.shape[0] != H.shape[1]) {
        throw std::invalid_argument(messages::kHShape);
    }
    return checked_count(H.shape[0], messages::kKTooLarge);
}

// n_rows, from the view of a C that must be two-dimensional with K columns.
inline std::int32_t rows_of_width(const py::buffer_info& C, std::int32_t K) {
    if (C.ndim != 2 || C.shape[1] != K) {
        throw std::invalid_argument(messages::kCShape);
    }
    return checked_count(C.shape[0], messages::kTooManyRows);
}

// NumPy accepts float64 arrays that start off an 8-byte boundary (a buffer unpickled in place,
// a view at a byte offset) as C-contiguous float64. Reading doubles there is undefined, so such
// an array is copied into fresh storage; aligned arrays, the usual case, are read in place.
template <class Real, int Flags>
py::array_t<Real, Flags> aligned(py::array_t<Real, Flags> array) {
    if (reinterpret_cast<std::uintptr_t>(array.data()) % alignof(Real) == 0) {
        return array;
    }
    py::array_t<Real, Flags> copy(
        std::vector<py::ssize_t>(array.shape(), array.shape() + array.ndim()));
    std::memcpy(copy.mutable_data(), array.data(), static_cast<std::size_t>(array.nbytes()));
    return copy;
}

inline FloatingArray aligned(const FloatingArray& rows) {
    return std::visit([](const auto& a) { return FloatingArray{aligned(a)}; }, rows.array);
}

}  // namespace tamso

namespace pybind11::detail {

// A float32 ndarray is taken as a SingleArray, anything else as an InputArray would be; a
// FloatingArray is returned as its array.
template <>
struct type_caster<tamso::FloatingArray> {
    PYBIND11_TYPE_CASTER(
        tamso::FloatingArray,
        io_name("typing.Annotated[numpy.typing.ArrayLike, numpy.float32 | numpy.float64]",
                "numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.float64]"));

    bool load(handle src, bool convert) {
        if (isinstance<array>(src) &&
            reinterpret_borrow<array>(src).dtype().num() == dtype::num_of<float>()) {
            make_caster<tamso::SingleArray> single;
            if (!single.load(src, convert)) {
                return false;
            }
            value.array = cast_op<tamso::SingleArray&&>(std::move(single));
            return true;
        }
        make_caster<tamso::InputArray> other;
        if (!other.load(src, convert)) {
            return false;
        }
        value.array = cast_op<tamso::InputArray&&>(std::move(other));
        return true;
    }

    static handle cast(const tamso::FloatingArray& src, return_value_policy, handle) {
        return std::visit([](const auto& a) { return a.inc_ref(); }, src.array);
    }
};

}  // namespace pybind11::detail
