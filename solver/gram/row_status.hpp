#pragma once

#include <cstdint>

namespace tamso::gram {

// How a row of the Gram-space method was solved, as the caller receives it (one int8 per row).
enum class RowStatus : std::int8_t {
    converged = 0,       // the fast method converged and its result passed the certificate
    cap_fallback = 1,    // the fast method reached its cap; the result is the fallback's
    check_fallback = 2,  // the fast method's result failed the certificate, or could not be
                         // proven optimal; the result is the fallback's
    non_finite = 3,      // the row's c (or warm start) was not finite; the result is NaN
    unbounded = 4,       // a variable with H_jj = 0 and c_j > 0 is +inf; the others are solved
    overflow = 5,        // the optimum has entries beyond the double range: those are +inf, the
                         // others are solved
};

}  // namespace tamso::gram
