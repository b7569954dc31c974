/*
 * Polls for signals under a briefly held lock; off Python's main thread the answer is false.
 */
#include "module/signal_poll.hpp"

#include <pybind11/pybind11.h>

namespace tamso {

bool signal_raised() {
    const pybind11::gil_scoped_acquire acquire;
    return PyErr_CheckSignals() != 0;
}

}  // namespace tamso
