// Versions of a function per instruction set, chosen once by the loader.
//
// WEMVA_CLONES (AVX-512F, AVX2 and the baseline) and WEMVA_CLONES_AVX2 (AVX2
// and the baseline) go only on functions local to their file (in an unnamed
// namespace), called from that file: an exported clone declared in a header
// without the attribute gets no resolver from clang 14, which then puts the
// AVX-512 version alone under the plain name. A public entry point is a plain
// function that calls its local clone. Elsewhere than x86-64 the baseline is
// the only version. scripts/check-isa.sh checks the built objects for this.
#pragma once

#if defined(__x86_64__)
#define WEMVA_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#define WEMVA_CLONES_AVX2 __attribute__((target_clones("avx2", "default")))
#else
#define WEMVA_CLONES
#define WEMVA_CLONES_AVX2
#endif
