#include "module/native/call_frame.hpp"

#include <functional>
#include <optional>
#include <stdexcept>

#include "module/interpreter_lock.hpp"
#include "module/messages.hpp"
#include "solver/factor_qr/factor_with_jitter.hpp"
#include "solver/factor_qr/solve_rows.hpp"

namespace tamso {

py::array_t<double> batched_solve_nonneg_qp(InputArray H, InputArray C, double jitter,
                                            std::int32_t max_outer_iter, double tol) {
    const py::buffer_info H_view = H.request();
    const std::int32_t K = square_extent(H_view);

    const InputArray H_aligned = aligned(H);
    const std::optional<factor_qr::SharedFactor> factor =
        factor_qr::factor_with_jitter(H_aligned.data(), K, jitter);
    if (!factor) {
        throw std::runtime_error(messages::kNotPsd);
    }

    const py::buffer_info C_view = C.request();
    const std::int32_t n_rows = rows_of_width(C_view, K);
    const InputArray C_aligned = aligned(C);

    // Left uninitialised: the row loop writes every element.
    py::array_t<double> out({static_cast<py::ssize_t>(n_rows), static_cast<py::ssize_t>(K)});
    double* const out_data = out.mutable_data();
    {
        // Safe: the loop reads and writes raw buffers only, kept alive by this frame's
        // references, and touches no Python object.
        const ReleasedInterpreterLock released;
        // Nothing stops the rows but the interpreter's end, which abandons the call.
        const auto abandoned = [&] { return released.abandoned(); };
        factor_qr::solve_rows_parallel(out_data, C_aligned.data(), n_rows, *factor, max_outer_iter,
                                       tol, std::cref(abandoned));
    }
    return out;
}

}  // namespace tamso
