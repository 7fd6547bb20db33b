// Free-format console lines of the numerical code: the items in order, each
// preceded by one blank, strings as given, integers in decimal, reals in %g
// with enough digits to read back; written on standard error as one line.
#pragma once

#include <concepts>
#include <cstdio>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

namespace core {

namespace detail {
inline void append_item(std::string& s, std::string_view v) { s += ' '; s += v; }
inline void append_item(std::string& s, const char* v) { s += ' '; s += v; }
inline void append_item(std::string& s, const std::string& v) { s += ' '; s += v; }
inline void append_item(std::string& s, char v) { s += ' '; s += v; }
inline void append_item(std::string& s, bool v) { s += v ? " T" : " F"; }
template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
void append_item(std::string& s, I v) { s += ' '; s += std::to_string(v); }
inline void append_item(std::string& s, float v) {
    char b[48]; std::snprintf(b, sizeof b, " %.9g", static_cast<double>(v)); s += b;
}
inline void append_item(std::string& s, double v) {
    char b[48]; std::snprintf(b, sizeof b, " %.17g", v); s += b;
}
template <class T>
    requires requires(const T& t) { t.trimmed(); }
void append_item(std::string& s, const T& v) { s += ' '; s += v.view(); }
// A list of numbers: every element in turn.
template <std::ranges::input_range R>
    requires(std::is_arithmetic_v<std::ranges::range_value_t<R>> &&
             !std::same_as<std::ranges::range_value_t<R>, char>)
void append_item(std::string& s, const R& r) {
    for (const auto& v : r) append_item(s, v);
}
}  // namespace detail

template <class... A>
std::string console_text(const A&... a) {
    std::string s;
    (detail::append_item(s, a), ...);
    return s;
}

// One line on standard error, written in one call.
template <class... A>
void console_line(const A&... a) {
    std::string s = console_text(a...);
    s += '\n';
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

}  // namespace core
