// Big-endian conversion of whole buffers: the on-disk form of "xdr_float" and
// "xdr_int" (4-byte IEEE values and two's-complement integers, most
// significant byte first). Takes the place of XDR memory streams.
#pragma once

#include <cstddef>

namespace vakxdr {

// True when the machine stores values least significant byte first.
constexpr bool host_is_little() {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return false;
#else
    return true;
#endif
}

// Copies nvalues 4-byte values from src to dst, turning machine order into
// big-endian order (encode) or back (decode). src and dst may be the same
// buffer; otherwise they must not overlap. Bytes beyond whole values are not
// touched.
void encode32(const void* src, void* dst, std::size_t nvalues);
void decode32(const void* src, void* dst, std::size_t nvalues);

}  // namespace vakxdr
