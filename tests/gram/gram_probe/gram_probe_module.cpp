// Test-only module: the Gram-space call frame over a solver built with the safeguard counters,
// plus functions to read and reset them and to set the switches that make three safeguards act.
#include <array>
#include <cstdint>
#include <map>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/gram/call_frame.hpp"
#include "module/interpreter_lock.hpp"
#include "solver/gram/safeguard_counters.hpp"

namespace py = pybind11;
namespace counters = tamso::gram::safeguard_counters;

namespace {

// In the order of counters::Event.
constexpr std::array<const char*, counters::kEvents> kEventNames = {
    "dependent_column_refused",  "entering_undone",
    "refactored_after_removals", "refactored_after_updates",
    "refactored_for_residual",   "refined",
    "below_noise_floor",         "cap_reached",
    "unresolved_refusal",        "stepped_along_null_direction",
    "dual_point_polished",
};
// A name for every event: an event added without one leaves a null entry at the end.
static_assert(kEventNames.back() != nullptr);

}  // namespace

PYBIND11_MODULE(_tamso_gram_probe, m) {
    tamso::watch_for_interpreter_end();
    m.def("batched_solve_nonneg_qp_gram", &tamso::batched_solve_nonneg_qp_gram, py::arg("H"),
          py::arg("C"), py::arg("X0").none(true), py::arg("jitter"), py::arg("max_iter"),
          py::arg("tol"), py::kw_only(), py::arg("progress") = py::none());
    m.def("counts", [] {
        std::map<std::string, std::int64_t> counts;
        for (int e = 0; e < counters::kEvents; ++e) {
            counts[kEventNames[static_cast<std::size_t>(e)]] = counters::counts[e].load();
        }
        return counts;
    });
    m.def("reset", [] { counters::reset(); });
    m.def(
        "set_switches",
        [](bool distrust_passive_residual, bool undo_first_entering, bool distrust_dual_point) {
            counters::distrust_passive_residual = distrust_passive_residual;
            counters::undo_first_entering = undo_first_entering;
            counters::distrust_dual_point = distrust_dual_point;
        },
        py::arg("distrust_passive_residual"), py::arg("undo_first_entering"),
        py::arg("distrust_dual_point") = false);
}
