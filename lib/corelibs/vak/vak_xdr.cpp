#include "vak_xdr.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VAKXDR_X86 1
#endif

namespace vakxdr {

namespace {

void swap32_plain(const unsigned char* s, unsigned char* d, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t v;
        std::memcpy(&v, s + 4 * i, 4);
        v = __builtin_bswap32(v);
        std::memcpy(d + 4 * i, &v, 4);
    }
}

#ifdef VAKXDR_X86
// 32 bytes per shuffle; the conversion must run well ahead of the copy from
// the page cache for window reads to keep up with plain reads.
__attribute__((target("avx2"))) void swap32_avx2(const unsigned char* s, unsigned char* d, std::size_t n) {
    const __m256i mask = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7,
                                          6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int k = 0; k < 4; ++k) {
            auto* src = reinterpret_cast<const __m256i*>(s + 4 * (i + 8 * k));
            auto* dst = reinterpret_cast<__m256i*>(d + 4 * (i + 8 * k));
            _mm256_storeu_si256(dst, _mm256_shuffle_epi8(_mm256_loadu_si256(src), mask));
        }
    }
    swap32_plain(s + 4 * i, d + 4 * i, n - i);
}

const bool have_avx2 = __builtin_cpu_supports("avx2");
#endif

void swap32(const void* src, void* dst, std::size_t n) {
    const auto* s = static_cast<const unsigned char*>(src);
    auto* d = static_cast<unsigned char*>(dst);
    if constexpr (!host_is_little()) {
        if (s != d) std::memmove(d, s, n * 4);
        return;
    }
#ifdef VAKXDR_X86
    if (have_avx2) return swap32_avx2(s, d, n);
#endif
    swap32_plain(s, d, n);
}

}  // namespace

void encode32(const void* src, void* dst, std::size_t nvalues) { swap32(src, dst, nvalues); }
void decode32(const void* src, void* dst, std::size_t nvalues) { swap32(src, dst, nvalues); }

}  // namespace vakxdr
