#include "vak_rawio.h"

#include <cstdlib>
#include <cstring>

#include "vak_xdr.h"

int get_format_num(const char* name) {
    if (!name) return -1;
    for (int i = 0; i < kNumFormats; ++i)
        if (std::strcmp(name, kFormatNames[i]) == 0) return i;
    return -1;
}

char* get_format_name(int num) {
    return strdup(num >= 0 && num < kNumFormats ? kFormatNames[num] : "unknown");
}

namespace vakraw {

// "xdr_float" and "xdr_int" hold big-endian 4-byte values; "xdr_byte" holds
// the bytes unchanged (byte i of the data is byte i of the caller's buffer).
// Every other format moves the bytes as they are.
void decode_in_place(int fmt, void* buf, std::int64_t nbytes) {
    if ((fmt == 0 || fmt == 1) && nbytes >= 4)
        vakxdr::decode32(buf, buf, static_cast<std::size_t>(nbytes / 4));
}

void encode(int fmt, const void* src, void* dst, std::int64_t nbytes) {
    std::int64_t whole = 0;
    if (fmt == 0 || fmt == 1) {
        whole = nbytes / 4 * 4;
        vakxdr::encode32(src, dst, static_cast<std::size_t>(nbytes / 4));
    }
    if (nbytes > whole)
        std::memcpy(static_cast<char*>(dst) + whole, static_cast<const char*>(src) + whole,
                    static_cast<std::size_t>(nbytes - whole));
}

}  // namespace vakraw
