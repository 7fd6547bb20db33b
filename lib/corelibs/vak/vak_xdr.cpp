#include "vak_xdr.h"

#include <cstdint>
#include <cstring>

#include "vak_clones.h"

namespace vakxdr {

namespace {

// Byte swaps of 4-byte values, in place or between buffers that do not
// overlap: two loops, so that each vectorises (a byte shuffle per vector
// with AVX2) without a run-time overlap test. The conversion must run well
// ahead of the copy from the page cache for window reads to keep up with
// plain reads.
WEMVA_CLONES_AVX2 void swap32_in_place(unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t v;
        std::memcpy(&v, p + 4 * i, 4);
        v = __builtin_bswap32(v);
        std::memcpy(p + 4 * i, &v, 4);
    }
}

WEMVA_CLONES_AVX2 void swap32_copy(const unsigned char* __restrict s, unsigned char* __restrict d, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t v;
        std::memcpy(&v, s + 4 * i, 4);
        v = __builtin_bswap32(v);
        std::memcpy(d + 4 * i, &v, 4);
    }
}

void swap32(const void* src, void* dst, std::size_t n) {
    const auto* s = static_cast<const unsigned char*>(src);
    auto* d = static_cast<unsigned char*>(dst);
    if constexpr (!host_is_little()) {
        if (s != d) std::memmove(d, s, n * 4);
        return;
    }
    if (s == d)
        swap32_in_place(d, n);
    else
        swap32_copy(s, d, n);
}

}  // namespace

void encode32(const void* src, void* dst, std::size_t nvalues) { swap32(src, dst, nvalues); }
void decode32(const void* src, void* dst, std::size_t nvalues) { swap32(src, dst, nvalues); }

}  // namespace vakxdr
