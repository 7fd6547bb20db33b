// Fixed-width, blank-padded string: assigned with truncation, compared as
// fixed-length words (a shorter operand counts as padded with blanks).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// Equality of two words with the shorter padded by blanks.
inline bool blank_padded_equal(std::string_view a, std::string_view b) {
    if (a.size() < b.size()) std::swap(a, b);
    if (a.substr(0, b.size()) != b) return false;
    return a.substr(b.size()).find_first_not_of(' ') == std::string_view::npos;
}

// A blank-padded word without its trailing blanks, as a name for the library.
inline std::string trailing_blanks_dropped(std::string_view s) {
    const std::size_t n = s.find_last_not_of(' ');
    return std::string(s.substr(0, n == std::string_view::npos ? 0 : n + 1));
}

template <std::size_t N>
class FixStr {
public:
    FixStr() { buf_.fill(' '); }
    FixStr(std::string_view s) { assign(s); }
    FixStr(const char* s) { assign(std::string_view(s)); }
    FixStr(const std::string& s) { assign(std::string_view(s)); }

    FixStr& operator=(std::string_view s) { assign(s); return *this; }
    FixStr& operator=(const char* s) { assign(std::string_view(s)); return *this; }
    FixStr& operator=(const std::string& s) { assign(std::string_view(s)); return *this; }

    void assign(std::string_view s) {
        buf_.fill(' ');
        std::copy_n(s.begin(), std::min(N, s.size()), buf_.begin());
    }

    static constexpr std::size_t width() { return N; }
    // All N characters, blanks included.
    std::string_view view() const { return std::string_view(buf_.data(), N); }
    // Without trailing blanks.
    std::string_view trimmed() const {
        std::size_t n = N;
        while (n > 0 && buf_[n - 1] == ' ') --n;
        return std::string_view(buf_.data(), n);
    }
    std::string str() const { return std::string(trimmed()); }
    char* data() { return buf_.data(); }
    const char* data() const { return buf_.data(); }
    char& operator[](std::size_t i) { return buf_[i]; }
    char operator[](std::size_t i) const { return buf_[i]; }

    friend bool operator==(const FixStr& a, std::string_view b) { return blank_padded_equal(a.view(), b); }
    friend bool operator==(const FixStr& a, const char* b) { return blank_padded_equal(a.view(), std::string_view(b)); }
    template <std::size_t M>
    friend bool operator==(const FixStr& a, const FixStr<M>& b) { return blank_padded_equal(a.view(), b.view()); }

private:
    std::array<char, N> buf_;
};


}  // namespace core
