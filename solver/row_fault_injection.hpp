#pragma once

// Test-only hook, compiled in only for the fault-injection test module: makes one chosen row
// fail as if memory had run out, so that failure inside the row loop can be shown
// deterministically.
#ifdef TAMSO_ROW_FAULT_INJECTION

#include <cstdint>
#include <new>

namespace tamso::row_fault_injection {

// -1 for none. Written with the interpreter lock held between calls, only read during a call.
inline std::int32_t failing_row = -1;

inline void before_solve(std::int32_t row) {
    if (row == failing_row) {
        throw std::bad_alloc();
    }
}

}  // namespace tamso::row_fault_injection

#endif
