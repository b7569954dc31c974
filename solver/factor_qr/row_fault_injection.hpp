#pragma once

#include <cstdint>
#include <new>

// Test-only hook: the fault-injection test module is built with TAMSO_ROW_FAULT_INJECTION and
// can make one chosen row fail as if memory had run out, so that a failure inside the row loop
// can be shown deterministically. In the real module the hook is an empty inline function.
namespace tamso::factor_qr::row_fault_injection {

#ifdef TAMSO_ROW_FAULT_INJECTION

// -1 for none. Written with the interpreter lock held between calls, only read during a call.
inline std::int32_t failing_row = -1;

inline void before_solve(std::int32_t row) {
    if (row == failing_row) {
        throw std::bad_alloc();
    }
}

#else

inline void before_solve(std::int32_t) {}

#endif

}  // namespace tamso::factor_qr::row_fault_injection
