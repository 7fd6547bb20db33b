#include "vak_xdr.h"

#include <cstdint>
#include <cstring>

namespace vakxdr {

namespace {

void swap32(const void* src, void* dst, std::size_t n) {
    const auto* s = static_cast<const unsigned char*>(src);
    auto* d = static_cast<unsigned char*>(dst);
    if constexpr (!host_is_little()) {
        if (s != d) std::memmove(d, s, n * 4);
        return;
    }
    // Whole-word loads and stores let the compiler vectorise the swap.
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t v;
        std::memcpy(&v, s + 4 * i, 4);
        v = __builtin_bswap32(v);
        std::memcpy(d + 4 * i, &v, 4);
    }
}

}  // namespace

void encode32(const void* src, void* dst, std::size_t nvalues) { swap32(src, dst, nvalues); }
void decode32(const void* src, void* dst, std::size_t nvalues) { swap32(src, dst, nvalues); }

}  // namespace vakxdr
