// Run-time choice of the x86-64 vector paths. SSE2 is part of the x86-64
// baseline; AVX2 code is compiled with a target attribute (MIROVEX_AVX2) and
// only run when has_avx2() says the machine can.
#pragma once

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>
#define MIROVEX_HAVE_AVX2_PATH 1
#define MIROVEX_AVX2 __attribute__((target("avx2")))
#endif

namespace mirovex::cpu {

// True when the processor and the operating system both support AVX2
// (the YMM state is saved); asked once per process.
inline bool has_avx2() {
#if defined(MIROVEX_HAVE_AVX2_PATH)
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return supported;
#else
    return false;
#endif
}

}  // namespace mirovex::cpu
