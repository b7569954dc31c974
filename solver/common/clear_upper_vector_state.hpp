#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace tamso::common {

#if defined(__x86_64__) && defined(__GNUC__)
namespace detail {
__attribute__((target("avx"))) inline void zero_upper_halves() { _mm256_zeroupper(); }
}  // namespace detail
#endif

// Code that used 256-bit vectors and did not clear their upper halves afterwards leaves the
// thread in a state where every SSE instruction of ours pays for a transition. Some libraries
// leave OpenMP's pooled threads that way, and rows then took half as long again on them. The
// upper halves hold nothing of ours, so clearing them changes no result; the instruction
// exists only where the processor has AVX.
inline void clear_upper_vector_state() {
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_cpu_supports("avx")) {
        detail::zero_upper_halves();
    }
#endif
}

}  // namespace tamso::common
