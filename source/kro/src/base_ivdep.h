// WEMVA_IVDEP before a loop: its iterations carry no dependence through
// memory (its outputs never alias its inputs), so the compiler vectorises it
// without run-time overlap tests.
#pragma once

#if defined(__clang__)
#define WEMVA_IVDEP _Pragma("clang loop vectorize(assume_safety)")
#else
#define WEMVA_IVDEP _Pragma("GCC ivdep")
#endif
