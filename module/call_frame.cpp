#include "call_frame.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "../solver/factor_with_jitter.hpp"
#include "../solver/solve_rows_parallel.hpp"

namespace tamso {
namespace {

// The solver counts rows and columns in 32 bits; a larger extent must not wrap around.
std::int32_t checked_count(py::ssize_t extent, const char* too_large_message) {
    if (extent > std::numeric_limits<std::int32_t>::max()) {
        throw std::invalid_argument(too_large_message);
    }
    return static_cast<std::int32_t>(extent);
}

// NumPy accepts float64 arrays that start off an 8-byte boundary (a buffer unpickled in place,
// a view at a byte offset) as C-contiguous float64. Reading doubles there is undefined, so such
// an array is copied into fresh storage; aligned arrays, the usual case, are read in place.
InputArray aligned(InputArray array) {
    if (reinterpret_cast<std::uintptr_t>(array.data()) % alignof(double) == 0) {
        return array;
    }
    InputArray copy(std::vector<py::ssize_t>(array.shape(), array.shape() + array.ndim()));
    std::memcpy(copy.mutable_data(), array.data(), static_cast<std::size_t>(array.nbytes()));
    return copy;
}

}  // namespace

py::array_t<double> batched_solve_nonneg_qp(InputArray H, InputArray C, double jitter,
                                            std::int32_t max_outer_iter, double tol) {
    const py::buffer_info H_view = H.request();
    if (H_view.ndim != 2 || H_view.shape[0] != H_view.shape[1]) {
        throw std::invalid_argument("H must be a square 2D array");
    }
    const std::int32_t K =
        checked_count(H_view.shape[0], "H is too large: K must be less than 2**31");

    const InputArray H_aligned = aligned(H);
    const std::optional<SharedFactor> factor = factor_with_jitter(H_aligned.data(), K, jitter);
    if (!factor) {
        throw std::runtime_error("batched_solve_nonneg_qp: H is not PSD even after jitter");
    }

    const py::buffer_info C_view = C.request();
    if (C_view.ndim != 2 || C_view.shape[1] != K) {
        throw std::invalid_argument("C must be (n_rows, K) matching H's K");
    }
    const std::int32_t n_rows =
        checked_count(C_view.shape[0], "C has too many rows: n_rows must be less than 2**31");
    const InputArray C_aligned = aligned(C);

    // Left uninitialised: the row loop writes every element.
    py::array_t<double> out({static_cast<py::ssize_t>(n_rows), static_cast<py::ssize_t>(K)});
    double* const out_data = out.mutable_data();
    {
        // Safe: the loop reads and writes raw buffers only, kept alive by this frame's
        // references, and touches no Python object.
        const py::gil_scoped_release release;
        solve_rows_parallel(out_data, C_aligned.data(), n_rows, *factor, max_outer_iter, tol);
    }
    return out;
}

}  // namespace tamso
