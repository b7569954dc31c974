#pragma once

#include <cstdint>

namespace tamso::gram {

// Where a row's Gram-space active set started, as the caller receives it (one int8 per row).
// A row that then falls back keeps the start of its first attempt.
enum class RowPath : std::int8_t {
    none = 0,                       // no active set ran: a non-finite row, or x = 0 at once
    warm = 1,                       // the primal from X0's positive entries
    primal_from_unconstrained = 2,  // the primal from the support of the minimiser without bounds
    primal_from_empty = 3,          // the primal from nothing (with the equality: a vertex)
    dual = 4,                       // the dual from x0's negative entries, then the primal
    dual_given_up = 5,              // a dual that did not finish within its steps, then the
                                    // primal from the call's usual start
};

}  // namespace tamso::gram
