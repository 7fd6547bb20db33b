// Big-endian ("xdr_float") bytes of 4-byte reals and back, for tests that
// write data files by hand and read what a program wrote.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

inline std::string be_floats(const std::vector<float>& c) {
    std::string s;
    for (float v : c) {
        std::uint32_t u;
        std::memcpy(&u, &v, 4);
        for (int k = 0; k < 4; ++k) s += static_cast<char>((u >> (24 - 8 * k)) & 0xff);
    }
    return s;
}

inline std::vector<float> from_be(const std::string& s) {
    std::vector<float> c(s.size() / 4);
    for (std::size_t i = 0; i < c.size(); ++i) {
        std::uint32_t u = 0;
        for (int k = 0; k < 4; ++k) u = (u << 8) | static_cast<unsigned char>(s[4 * i + k]);
        std::memcpy(&c[i], &u, 4);
    }
    return c;
}

}  // namespace testsupport
