#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vak_rawio.h"
#include "vak_xdr.h"

namespace {

std::string hex(const void* p, std::size_t n) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", static_cast<const unsigned char*>(p)[i]);
        if (i) s += ' ';
        s += b;
    }
    return s;
}

std::string format_name(int n) {
    char* p = get_format_name(n);
    std::string s = p;
    std::free(p);
    return s;
}

}  // namespace

TEST(Formats, NamesAndNumbers) {
    const char* names[] = {"xdr_float", "xdr_int", "xdr_byte", "native_float",
                           "native_byte", "figra", "tmc_float", "tmc_byte"};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(get_format_num(names[i]), i);
        EXPECT_EQ(format_name(i), names[i]);
    }
    EXPECT_EQ(get_format_num("XDR_FLOAT"), -1);
    EXPECT_EQ(get_format_num("xdr_float "), -1);
    EXPECT_EQ(get_format_num(""), -1);
    EXPECT_EQ(get_format_num(nullptr), -1);
    EXPECT_EQ(format_name(-1), "unknown");
    EXPECT_EQ(format_name(8), "unknown");
}

// Byte images of each format, and the way back.
TEST(Formats, ConversionBytesAndRoundTrip) {
    const float f[3] = {1.0f, -2.5f, 3.0e-39f};  // the last is denormal
    const std::int32_t i[2] = {1, -2};
    struct Case {
        int fmt;
        const void* src;
        std::size_t n;
        std::string want;
    };
    const bool little = vakxdr::host_is_little();
    const Case cases[] = {
        {0, f, 4, "3F 80 00 00"},
        {0, f + 1, 4, "C0 20 00 00"},
        {1, i, 8, "00 00 00 01 FF FF FF FE"},
        {2, "\x01\x02\x03", 3, "01 02 03"},
        {3, f, 4, little ? "00 00 80 3F" : "3F 80 00 00"},
        {4, "\x01\x02\x03", 3, "01 02 03"},
        {5, f, 4, little ? "00 00 80 3F" : "3F 80 00 00"},
        {6, f, 4, little ? "00 00 80 3F" : "3F 80 00 00"},
        {7, "\x09", 1, "09"},
        {-1, f, 4, little ? "00 00 80 3F" : "3F 80 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmt);
        std::vector<unsigned char> enc(c.n);
        vakraw::encode(c.fmt, c.src, enc.data(), c.n);
        EXPECT_EQ(hex(enc.data(), c.n), c.want);
        vakraw::decode_in_place(c.fmt, enc.data(), c.n);
        EXPECT_EQ(0, std::memcmp(enc.data(), c.src, c.n));
    }
    // Whole values only; trailing bytes pass unchanged. Denormals survive.
    std::vector<unsigned char> enc(14);
    const unsigned char tail[2] = {0xAB, 0xCD};
    std::vector<unsigned char> src(14);
    std::memcpy(src.data(), f, 12);
    std::memcpy(src.data() + 12, tail, 2);
    vakraw::encode(0, src.data(), enc.data(), 14);
    EXPECT_EQ(hex(enc.data() + 12, 2), "AB CD");
    vakraw::decode_in_place(0, enc.data(), 14);
    EXPECT_EQ(0, std::memcmp(enc.data(), src.data(), 14));
}
