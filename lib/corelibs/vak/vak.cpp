/*
 * Gives C++ programs typed access to command-line parameters, history values and data of tagged
 * data sets, on top of the library's C-style routines with trailing underscores. Most scalar
 * getters are one-line calls of number, flag or text: these ask lookup for the value, fall back on
 * the default or end the program, and echo values of some sources into a history. Array getters
 * add a second attempt by element name. The whole-array routines check counts and bytes first,
 * then call sreed_ or srite_ and treat a short transfer as fatal. The echo switches are
 * process-wide state without locking.
 */
#include "vak.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "vak3d_axes.h"
#include "vak_history.h"
#include "vak_start.h"
#include "vak_surface.h"

namespace vak {

namespace {

// Module state: the echo switch, the alternate-echo switch and its tag.
std::array<char, 10> putch_no{};
// The fields start as zero bytes, which match neither "no putch" nor "YeS", so a program begins
// with the echo on and directed to "out".
std::array<char, 10> alt_putch{};
// Blank-padded and passed on as a tag with its full 256 characters.
std::array<char, 256> altfile{};

// Blank-pads like a Fortran character assignment and cuts what does not fit: "YeS" in a field of
// 10 is followed by 7 blanks.
template <std::size_t N>
void set_field(std::array<char, N>& f, std::string_view s) {
    f.fill(' ');
    std::memcpy(f.data(), s.data(), std::min(N, s.size()));
}

// Anything but "no putch" counts as on, so the exact text stored by set_yes_putch does not matter.
bool echo_on() {
    return !core::blank_padded_equal(std::string_view(putch_no.data(), putch_no.size()),
                                     "no putch");
}
// Compares the first 3 characters. Nothing in this unit clears the field again, so the alternate
// echo stays on once chosen.
bool alternate_on() { return std::memcmp(alt_putch.data(), "YeS", 3) == 0; }

// The C-style routines take string lengths as separate trailing arguments, unsigned for some and
// signed for others, so a view can be passed without a terminating zero.
std::uint32_t len32(std::string_view s) { return static_cast<std::uint32_t>(s.size()); }
std::int32_t slen32(std::string_view s) { return static_cast<std::int32_t>(s.size()); }

// The fatal path: the message (trailing blanks dropped), status 23.
[[noreturn]] void fatal(const std::string& message) {
    // Callers count on this not returning: number, flag and text dereference the default right
    // after a check that ends here when it is null.
    erexit_(message.data(), len32(message));
}

// The parts may view temporaries such as a std::to_string result, since these live until the end
// of the full expression holding the call.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (std::string_view p : parts) s.append(p);
    return s;
}

// Fortran-style integer in a field of w characters (asterisks when it does
// not fit).
std::string int_field(long long v, int w) {
    // Large enough for a 64-bit number with its sign at the widths used here, 9 at most.
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%*lld", w, v);
    // snprintf widens the field rather than cutting the number, so a count above w means it did
    // not fit: 12345 in 3 characters gives "***".
    if (n > w) return std::string(static_cast<std::size_t>(w), '*');
    return std::string(buf);
}

// Digits of an element index: one below 10, two below 100, ..., at most
// max_digits (asterisks past that).
std::string index_digits(int i, int max_digits) {
    // With max_digits 3, index 7 gives "7", 42 gives "42" and 1000 gives "***"; with 4 the last
    // one gives "1000".
    int w = 1;
    for (long long lim = 10; w < max_digits && i >= lim; lim *= 10) ++w;
    return int_field(i, w);
}

// Builds the name of one array element, such as "w12" from "w" and 12; callers count from 1.
std::string element_name(std::string_view name, int i, int max_digits) {
    return std::string(name) + index_digits(i, max_digits);
}

// A real as Fortran writes it with E14.6: 0.dddddd and a signed two-digit
// exponent, right-justified in 14 characters.
std::string e14_6(float v) {
    std::string body;
    if (std::isnan(v)) {
        body = "NaN";
    } else if (std::isinf(v)) {
        body = v < 0 ? "-Infinity" : "Infinity";
    } else if (v == 0.0f) {
        // Zero needs its own case, because the general branch raises the exponent by one and would
        // write E+01.
        body = std::signbit(v) ? "-0.000000E+00" : "0.000000E+00";
    } else {
        // C writes one digit before the point and Fortran none, so the digits are joined and the
        // exponent goes up by one: 1234.5 prints as 1.23450e+03 and becomes 0.123450E+04.
        char buf[32];
        // Letting snprintf round also carries into the exponent: 9.999999 prints as 1.00000e+01
        // and becomes 0.100000E+02.
        std::snprintf(buf, sizeof buf, "%.5e", static_cast<double>(std::fabs(v)));
        // buf: d.dddddde[+-]XX
        std::string digits = std::string(1, buf[0]) + std::string(buf + 2, 5);
        int exp = std::atoi(std::strchr(buf, 'e') + 1) + 1;
        char out[32];
        std::snprintf(out, sizeof out, "%s0.%sE%c%02d", v < 0 ? "-" : "", digits.c_str(),
                      exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        body = out;
    }
    // The longest finite result, a negative one, has 13 characters, so at least one blank always
    // leads.
    if (body.size() < 14) body.insert(0, 14 - body.size(), ' ');
    return body;
}

// Takes out blanks anywhere in the text, not just at its ends.
std::string remove_blanks(std::string s) {
    std::erase(s, ' ');
    return s;
}

// A tag copied into a field of width characters; a longer tag would name
// another data set, so it is refused.
std::string tag_field(std::string_view tag, std::size_t width, const char* who) {
    std::string t(tag);
    // Trailing blanks do not count towards the length, so a tag that is already padded passes. The
    // resize below can therefore cut off nothing but blanks.
    std::size_t n = t.size();
    while (n > 0 && t[n - 1] == ' ') --n;
    if (n > width)
        fatal(cat({who, ": tag longer than ", std::to_string(width), " characters: ",
                   std::string_view(t.data(), n)}));
    t.resize(width, ' ');
    return t;
}

// ---- writers through the surface ----

int put_value(std::string_view name, const char* type, const void* value, std::size_t vlen) {
    // A string travels with its own length vlen and a type length of 1. For other types the last
    // argument is the type's length and vlen is ignored, which is why callers pass 0.
    std::string_view t(type);
    if (vak_surface::is_string_type(type))
        return putch_(name.data(), type, value, slen32(name), 1,
                      static_cast<std::int32_t>(vlen));
    return putch_(name.data(), type, value, slen32(name), static_cast<std::int32_t>(t.size()));
}

// Same rule as put_value, with the tag as last pointer and its length as last argument, after that
// of a string value.
int auxput_value(std::string_view name, const char* type, const void* value, std::size_t vlen,
                 std::string_view tag) {
    std::string_view t(type);
    if (vak_surface::is_string_type(type))
        return auxputch_(name.data(), type, value, tag.data(), slen32(name), 1,
                         static_cast<std::int32_t>(vlen), slen32(tag));
    return auxputch_(name.data(), type, value, tag.data(), slen32(name),
                     static_cast<std::int32_t>(t.size()), slen32(tag));
}

// The echo of a value read: into the alternate tag's history when that
// switch is on, else into "out"; nothing while the echo is off.
void echo(std::string_view prefix, std::string_view name, const char* type, const void* value,
          std::size_t vlen = 0) {
    if (!echo_on()) return;
    // The prefix becomes part of the name written, so a parameter n1 appears in the history as
    // "From par: n1".
    std::string key = cat({prefix, name});
    if (alternate_on())
        auxput_value(key, type, value, vlen, std::string_view(altfile.data(), altfile.size()));
    else
        put_value(key, type, value, vlen);
}

// Fills the whole field and adds no terminating zero: "abc" in a field of 8 becomes "abc" and 5
// blanks, and a longer default is cut to the field.
void assign_default(CharVar v, std::string_view def) {
    std::size_t n = std::min(v.size, def.size());
    std::memcpy(v.data, def.data(), n);
    if (n < v.size) std::memset(v.data + n, ' ', v.size - n);
}

// ---- one value of each kind, from one source ----

enum class Source { param, history, aux, either, old };

// A positive result means the value was found; callers take zero and below as missing. room counts
// elements for numbers and characters for strings, and keeps the routine within val. file matters
// for Source::aux alone.
int lookup(Source src, std::string_view name, const char* type, void* val, std::size_t room,
           std::string_view file = {}) {
    switch (src) {
        case Source::param: return vak_surface::getch_room(name, type, val, room);
        case Source::history: return vak_surface::hetch_room(name, type, val, room);
        case Source::aux: return vak_surface::auxpar_room(name, type, val, room, file);
        case Source::either: return vak_surface::fetch_room(name, type, val, room);
        case Source::old: return vak_surface::tetch_room(name, type, val, room);
    }
    // Reached just for a value outside the enumeration, which then counts as missing.
    return 0;
}

// Builds the text for fatal, so its cost arises only when the program is about to end.
std::string missing_message(Source src, std::string_view name, std::string_view file) {
    switch (src) {
        case Source::param: return cat({"missing parameter value: ", name});
        case Source::history: return cat({"missing history value: ", name});
        case Source::aux: {
            std::string m = cat({"missing history value: ", name, " from file: ", file});
            // An update data set whose history had nothing in it: say so.
            const std::string why =
                vakstr_empty_history_line(vak_surface::copied(file.data(), file.size()).c_str());
            if (why.empty()) return m;
            // The file name may be blank-padded; the padding is dropped before the explanation is
            // put on a second line.
            m.erase(m.find_last_not_of(' ') + 1);
            return m + "\n" + why;
        }
        case Source::either: return cat({"missing either value: ", name});
        case Source::old: return cat({"missing old value: ", name});
    }
    return std::string();
}

// Null means that values of this source are not echoed, which holds for history, aux and old.
const char* echo_prefix(Source src) {
    if (src == Source::param) return "From par: ";
    if (src == Source::either) return "From either: ";
    return nullptr;
}

// Reads one int or float. A null def makes the value required. The echo comes last, so it records
// the value in effect, even when that is the default.
template <class T>
void number(Source src, std::string_view name, const char* type, T& value, const T* def,
            std::string_view file = {}) {
    if (lookup(src, name, type, &value, 1, file) <= 0) {
        if (!def) fatal(missing_message(src, name, file));
        value = *def;
    }
    if (const char* p = echo_prefix(src)) echo(p, name, type, &value);
}

// Same order as number, but through a 4-byte integer, the form in which the library stores
// logicals, because a C++ bool is smaller and would be overrun.
void flag(Source src, std::string_view name, const char* type, bool& value, const bool* def,
          std::string_view file = {}) {
    std::int32_t v = value ? 1 : 0;
    if (lookup(src, name, type, &v, 1, file) <= 0) {
        if (!def) fatal(missing_message(src, name, file));
        v = *def ? 1 : 0;
    }
    // The lowest bit decides: 1, 3 and -1 are true, 0 and 2 are false.
    value = (v & 1) != 0;
    if (const char* p = echo_prefix(src)) echo(p, name, "l", &v);
}

// Same order as number for a character field. The field's size is the limit for the lookup, and
// the echo writes the whole field with its padding.
void text(Source src, std::string_view name, CharVar value, const std::string_view* def,
          std::string_view file = {}) {
    if (lookup(src, name, "s", value.data, value.size, file) <= 0) {
        if (!def) fatal(missing_message(src, name, file));
        assign_default(value, *def);
    }
    if (const char* p = echo_prefix(src)) echo(p, name, "s", value.data, value.size);
}

// ---- arrays ----

template <class T>
void param_array(std::string_view name, const char* type, std::span<T> value,
                 const std::span<const T>* def, int max_digits) {
    // First tries the plain name for a list. A positive count settles the matter: neither element
    // names nor defaults are tried after it.
    if (vak_surface::getch_room(name, type, value.data(), value.size()) > 0) {
        // The list is written to "out" by the array writers, which do not consult the echo
        // switches; the single elements further down go through echo, which does.
        std::string key = cat({"From par: ", name});
        if constexpr (std::is_same_v<T, int>)
            to_history_int_array(key, value);
        else
            to_history_real_array(key, value);
        return;
    }
    // Without a list each element is looked up under its own name, counted from 1, and can take
    // its own default.
    for (std::size_t k = 0; k < value.size(); ++k) {
        std::string ename = element_name(name, static_cast<int>(k + 1), max_digits);
        if (vak_surface::getch_room(ename, type, &value[k], 1) <= 0) {
            // A default list shorter than the array covers just its own elements: with 2 defaults
            // for 3 elements, a missing third one is fatal.
            if (!def || k >= def->size()) fatal(cat({"missing parameter value: ", ename}));
            value[k] = (*def)[k];
        }
        echo("From par: ", ename, type, &value[k]);
    }
}

// Works like param_array, list first and then element by element, for history sources. Nothing is
// echoed, and element names have up to 4 digits.
template <class T>
void history_array(Source src, std::string_view file, std::string_view name, const char* type,
                   std::span<T> values, const std::span<const T>* defaults) {
    if (lookup(src, name, type, values.data(), values.size(), file) > 0) return;
    for (std::size_t k = 0; k < values.size(); ++k) {
        std::string ename = element_name(name, static_cast<int>(k + 1), 4);
        if (lookup(src, ename, type, &values[k], 1, file) > 0) continue;
        // The message names the single element, not the array, so the user sees which one is
        // absent.
        if (!defaults || k >= defaults->size()) fatal(missing_message(src, ename, file));
        values[k] = (*defaults)[k];
    }
}

// ---- element size ----

// n times factor; a product past a 4-byte integer is fatal, never a wrap.
void scale_length(int& n, int factor) {
    // The product is formed in 64 bits and compared before it is narrowed: 1200000000 * 2 =
    // 2400000000 exceeds 2147483647 and ends the program.
    long long p = static_cast<long long>(n) * factor;
    if (p > std::numeric_limits<int>::max() || p < std::numeric_limits<int>::min())
        fatal("axis length overflows a 4-byte integer");
    n = static_cast<int>(p);
}

// Compares the element size h of the data set with what the caller accepts. No esize means 4. With
// rule48 the value 48 means "4 or 8": for 8-byte elements n1 is doubled, so 100 such elements
// become 200 values of 4 bytes. Without rule48, 48 is an ordinary size that h must equal.
void esize_rule(int h, std::optional<int> esize, bool rule48, int& n1) {
    if (!esize) {
        if (h != 4) fatal("esize /= 4");
        return;
    }
    if (rule48 && *esize == 48) {
        if (h == 8)
            scale_length(n1, 2);
        else if (h != 4)
            fatal("esize /= 4 or 8");
        return;
    }
    if (h != *esize) fatal("wrong esize");
}

// A length that is 1 when absent.
void length_or_one(Source src, std::string_view key, int& n, std::string_view file = {}) {
    // The default can be a local variable because number copies it before returning.
    int one = 1;
    number(src, key, "i", n, &one, file);
}

}  // namespace

// ---- start-up and command-line parameters -------------------------------

void vak_init() {
    initpar_();
    noieeeinterupt_();
}

// The text goes to doc_ after the start-up calls, and its length travels with it.
void vak_init(std::string_view source) {
    vak_init();
    doc_(source.data(), len32(source));
}

// Takes the arguments from the caller, where the version without parameters leaves finding them to
// initpar_.
void vak_init(int argc, char* const* argv) {
    initpar_main(argc, argv);
    noieeeinterupt_();
}

void vak_init(int argc, char* const* argv, std::string_view source) {
    vak_init(argc, argv);
    doc_(source.data(), len32(source));
}

// Without a default the getter passes a null pointer, which makes the parameter required. The
// template argument must be spelled out there, since T cannot be deduced from nullptr. With a
// default the address of the by-value parameter is passed, which is valid for the whole call.
void from_param_int(std::string_view name, int& value) { number<int>(Source::param, name, "i", value, nullptr); }
void from_param_int(std::string_view name, int& value, int def) { number(Source::param, name, "i", value, &def); }
void from_param_real(std::string_view name, float& value) { number<float>(Source::param, name, "r", value, nullptr); }
void from_param_real(std::string_view name, float& value, float def) { number(Source::param, name, "r", value, &def); }
void from_param_bool(std::string_view name, bool& value) { flag(Source::param, name, "l", value, nullptr); }
void from_param_bool(std::string_view name, bool& value, bool def) { flag(Source::param, name, "l", value, &def); }
void from_param_char(std::string_view name, CharVar value) { text(Source::param, name, value, nullptr); }
void from_param_char(std::string_view name, CharVar value, std::string_view def) { text(Source::param, name, value, &def); }

// For single values the from_par names just forward to from_param; the two families differ for
// arrays.
void from_par_int(std::string_view name, int& value) { from_param_int(name, value); }
void from_par_int(std::string_view name, int& value, int def) { from_param_int(name, value, def); }
void from_par_real(std::string_view name, float& value) { from_param_real(name, value); }
void from_par_real(std::string_view name, float& value, float def) { from_param_real(name, value, def); }
void from_par_bool(std::string_view name, bool& value) { from_param_bool(name, value); }
void from_par_bool(std::string_view name, bool& value, bool def) { from_param_bool(name, value, def); }
void from_par_char(std::string_view name, CharVar value) { from_param_char(name, value); }
void from_par_char(std::string_view name, CharVar value, std::string_view def) { from_param_char(name, value, def); }

// The last argument limits the digits in element names: from_param arrays stop at 3, so element
// 1000 is looked up with "***" as its number, while from_par arrays allow 4 and use "1000".
void from_param_int_array(std::string_view name, std::span<int> value) { param_array<int>(name, "i", value, nullptr, 3); }
void from_param_int_array(std::string_view name, std::span<int> value, std::span<const int> def) { param_array<int>(name, "i", value, &def, 3); }
void from_param_real_array(std::string_view name, std::span<float> value) { param_array<float>(name, "r", value, nullptr, 3); }
void from_param_real_array(std::string_view name, std::span<float> value, std::span<const float> def) { param_array<float>(name, "r", value, &def, 3); }
void from_par_int_array(std::string_view name, std::span<int> value) { param_array<int>(name, "i", value, nullptr, 4); }
void from_par_int_array(std::string_view name, std::span<int> value, std::span<const int> def) { param_array<int>(name, "i", value, &def, 4); }
void from_par_real_array(std::string_view name, std::span<float> value) { param_array<float>(name, "r", value, nullptr, 4); }
void from_par_real_array(std::string_view name, std::span<float> value, std::span<const float> def) { param_array<float>(name, "r", value, &def, 4); }

// Without a file the value is written only while the echo is on, and the alternate tag is not
// consulted. The versions with a file write whatever the switches say.
void to_history_int(std::string_view name, int value) {
    if (echo_on()) put_value(name, "i", &value, 0);
}
void to_history_int(std::string_view name, int value, std::string_view file) {
    auxput_value(name, "i", &value, 0, file);
}
void to_history_real(std::string_view name, float value) {
    if (echo_on()) put_value(name, "r", &value, 0);
}
void to_history_real(std::string_view name, float value, std::string_view file) {
    auxput_value(name, "r", &value, 0, file);
}
void to_history_bool(std::string_view name, bool value) {
    // Logicals go out as a 4-byte 0 or 1 under type "l", matching what flag reads.
    std::int32_t v = value ? 1 : 0;
    if (echo_on()) put_value(name, "l", &v, 0);
}
void to_history_bool(std::string_view name, bool value, std::string_view file) {
    std::int32_t v = value ? 1 : 0;
    auxput_value(name, "l", &v, 0, file);
}
// The length goes along, so the value needs no terminating zero and its trailing blanks are passed
// on too.
void to_history_char(std::string_view name, std::string_view value) {
    if (echo_on()) put_value(name, "s", value.data(), value.size());
}
void to_history_char(std::string_view name, std::string_view value, std::string_view file) {
    auxput_value(name, "s", value.data(), value.size(), file);
}

// Unlike the single-value writers without a file, this one writes to "out" even when the echo is
// off.
void to_history_int_array(std::string_view name, std::span<const int> value) {
    to_history_int_array(name, value, "out");
}

void to_history_int_array(std::string_view name, std::span<const int> value,
                          std::string_view tag) {
    std::string t = tag_field(tag, 128, "to_history_int_array");
    // Up to 20 values share one line, so 3, 5, 7 become "name=3,5,7" after 8 blanks. A longer
    // array gets one entry per element: name1, name2 and so on.
    if (value.size() <= 20) {
        std::string list;
        for (std::size_t k = 0; k < value.size(); ++k) {
            if (k) list += ',';
            // Nine characters is the widest value that keeps its digits; 1234567890 comes out as
            // asterisks.
            list += int_field(value[k], 9);
        }
        // Blanks are removed from the list alone, so those in front of the line and inside the
        // name stay.
        std::string line = cat({"        ", name, "=", remove_blanks(list)});
        auxputlin_(t.data(), line.data(), len32(t), len32(line));
        return;
    }
    for (std::size_t k = 0; k < value.size(); ++k) {
        std::string ename = element_name(name, static_cast<int>(k + 1), 4);
        int v = value[k];
        auxput_value(ename, "i", &v, 0, t);
    }
}

void to_history_real_array(std::string_view name, std::span<const float> value) {
    to_history_real_array(name, value, "out");
}

// Writes all values on a single line and has no per-element form, which is why the length is
// limited.
void to_history_real_array(std::string_view name, std::span<const float> value,
                           std::string_view tag) {
    std::string t = tag_field(tag, 1024, "to_history_real_array");
    std::string line = cat({name, "="});
    for (std::size_t k = 0; k < value.size(); ++k) {
        if (k) line += ',';
        line += e14_6(value[k]);
    }
    // The limit is tested before blanks are removed, at 14 characters a value plus commas. With a
    // one-letter name 68 values take 2 + 68 * 15 - 1 = 1021 characters and pass; 69 take 1036 and
    // are fatal.
    if (line.size() > 1024)
        fatal(cat({"to_history_real_array: line of ", std::to_string(line.size()),
                   " characters for ", name, " does not fit in 1024"}));
    // Here the whole line is stripped, name included, so a name such as "From par: x" is written
    // as "Frompar:x".
    line = remove_blanks(line);
    auxputlin_(t.data(), line.data(), len32(t), len32(line));
}

// Stops the echo and also the to_history writers for single values without a file, until
// set_yes_putch is called.
void set_no_putch() { set_field(putch_no, "no putch"); }
void set_yes_putch() { set_field(putch_no, "yes it"); }
void set_alternate_putch(std::string_view tag) {
    // Checked before either field changes, so a refused tag never becomes half of the state.
    std::string t = tag_field(tag, altfile.size(), "set_alternate_putch");
    set_field(alt_putch, "YeS");
    set_field(altfile, t);
}

// Tells whether a parameter of this name was given; it does not look for a file on disk. The value
// lands in a scratch field and is dropped.
bool exist_file(std::string_view name) {
    char field[80];
    return vak_surface::getch_room(name, "s", field, sizeof field) > 0;
}

// Closes the gaps in place and refills the end with blanks, so the size stays: "a b c " becomes
// "abc   ". Writing over the source is fine because j never runs ahead of k.
void strip_blanks(CharVar string) {
    std::size_t j = 0;
    for (std::size_t k = 0; k < string.size; ++k)
        if (string.data[k] != ' ') string.data[j++] = string.data[k];
    if (j < string.size) std::memset(string.data + j, ' ', string.size - j);
}

int number_grid_axes() { return number_grid_axes("in"); }

// Asks for the axis count with the tag padded to 80 characters. Status 1 and 2 end the program,
// each with its own message; otherwise the count, 0 unless the routine sets it, is returned.
int number_grid_axes(std::string_view file) {
    std::string f = tag_field(file, 80, "number_grid_axes");
    int n = 0;
    int status = vak_get_number_grid_axes_(f.data(), &n, len32(f));
    if (status == 1) fatal("Error: No VAK history file!");
    if (status == 2) fatal("Error: VAK77, NEED VAK90!");
    return n;
}

// ---- history values ------------------------------------------------------

void from_history_int(std::string_view name, int& value) { number<int>(Source::history, name, "i", value, nullptr); }
void from_history_int(std::string_view name, int& value, int def) { number(Source::history, name, "i", value, &def); }
void from_history_real(std::string_view name, float& value) { number<float>(Source::history, name, "r", value, nullptr); }
void from_history_real(std::string_view name, float& value, float def) { number(Source::history, name, "r", value, &def); }
void from_history_char(std::string_view name, CharVar value) { text(Source::history, name, value, nullptr); }
void from_history_char(std::string_view name, CharVar value, std::string_view def) { text(Source::history, name, value, &def); }

// Here the tag comes first among the arguments but last in the call, and it is also named in the
// message for a missing value.
void from_aux_int(std::string_view file, std::string_view name, int& value) { number<int>(Source::aux, name, "i", value, nullptr, file); }
void from_aux_int(std::string_view file, std::string_view name, int& value, int def) { number(Source::aux, name, "i", value, &def, file); }
void from_aux_real(std::string_view file, std::string_view name, float& value) { number<float>(Source::aux, name, "r", value, nullptr, file); }
void from_aux_real(std::string_view file, std::string_view name, float& value, float def) { number(Source::aux, name, "r", value, &def, file); }
void from_aux_bool(std::string_view file, std::string_view name, bool& value) { flag(Source::aux, name, "1", value, nullptr, file); }
void from_aux_bool(std::string_view file, std::string_view name, bool& value, bool def) { flag(Source::aux, name, "1", value, &def, file); }
void from_aux_char(std::string_view file, std::string_view name, CharVar value) { text(Source::aux, name, value, nullptr, file); }
void from_aux_char(std::string_view file, std::string_view name, CharVar value, std::string_view def) { text(Source::aux, name, value, &def, file); }

// Values from this source are echoed like parameters, under the prefix "From either: ".
void from_either_int(std::string_view name, int& value) { number<int>(Source::either, name, "i", value, nullptr); }
void from_either_int(std::string_view name, int& value, int def) { number(Source::either, name, "i", value, &def); }
void from_either_real(std::string_view name, float& value) { number<float>(Source::either, name, "r", value, nullptr); }
void from_either_real(std::string_view name, float& value, float def) { number(Source::either, name, "r", value, &def); }
void from_either_bool(std::string_view name, bool& value) { flag(Source::either, name, "l", value, nullptr); }
void from_either_bool(std::string_view name, bool& value, bool def) { flag(Source::either, name, "l", value, &def); }
void from_either_char(std::string_view name, CharVar value) { text(Source::either, name, value, nullptr); }
void from_either_char(std::string_view name, CharVar value, std::string_view def) { text(Source::either, name, value, &def); }

// Reads through tetch_room, without echo.
void from_old_int(std::string_view name, int& value) { number<int>(Source::old, name, "i", value, nullptr); }
void from_old_int(std::string_view name, int& value, int def) { number(Source::old, name, "i", value, &def); }
void from_old_real(std::string_view name, float& value) { number<float>(Source::old, name, "r", value, nullptr); }
void from_old_real(std::string_view name, float& value, float def) { number(Source::old, name, "r", value, &def); }

namespace {

// Reads one name from two sources. With flag_ true, value1 comes from the history and value2 from
// the old source; with false the roles are swapped. The history value is required, so its default
// goes unused, while the old one falls back on its own default.
template <class T>
void conj(bool flag_, std::string_view name, const char* type, T& value1, T def1, T& value2,
          T def2) {
    T& hist = flag_ ? value1 : value2;
    T& old = flag_ ? value2 : value1;
    T old_def = flag_ ? def2 : def1;
    number<T>(Source::history, name, type, hist, nullptr);
    number<T>(Source::old, name, type, old, &old_def);
    // The old value is the one written, under the plain name without a prefix, and only while the
    // echo is on.
    if (echo_on()) put_value(name, type, &old, 0);
}

}  // namespace

void from_conj_int(bool flag_, std::string_view name, int& value1, int def1, int& value2,
                   int def2) {
    conj<int>(flag_, name, "i", value1, def1, value2, def2);
}
void from_conj_real(bool flag_, std::string_view name, float& value1, float def1, float& value2,
                    float def2) {
    conj<float>(flag_, name, "r", value1, def1, value2, def2);
}

// The empty tag stands in for the file argument, which lookup does not use for this source.
void from_history_int_array(std::string_view name, std::span<int> values) { history_array<int>(Source::history, {}, name, "i", values, nullptr); }
void from_history_int_array(std::string_view name, std::span<int> values, std::span<const int> defaults) { history_array<int>(Source::history, {}, name, "i", values, &defaults); }
void from_history_real_array(std::string_view name, std::span<float> values) { history_array<float>(Source::history, {}, name, "r", values, nullptr); }
void from_history_real_array(std::string_view name, std::span<float> values, std::span<const float> defaults) { history_array<float>(Source::history, {}, name, "r", values, &defaults); }
void from_aux_int_array(std::string_view file, std::string_view name, std::span<int> values) { history_array<int>(Source::aux, file, name, "i", values, nullptr); }
void from_aux_int_array(std::string_view file, std::string_view name, std::span<int> values, std::span<const int> defaults) { history_array<int>(Source::aux, file, name, "i", values, &defaults); }
void from_aux_real_array(std::string_view file, std::string_view name, std::span<float> values) { history_array<float>(Source::aux, file, name, "r", values, nullptr); }
void from_aux_real_array(std::string_view file, std::string_view name, std::span<float> values, std::span<const float> defaults) { history_array<float>(Source::aux, file, name, "r", values, &defaults); }

// n1 and esize must be in the history; absent n2, n3 and n4 count as 1, and a null pointer skips
// that axis. With esize 48 and 8-byte elements n1 comes back doubled.
void from_history_dim(int& n1, int* n2, int* n3, int* n4, std::optional<int> esize,
                      std::optional<bool> compress) {
    number<int>(Source::history, "n1", "i", n1, nullptr);
    if (n2) length_or_one(Source::history, "n2", *n2);
    if (n3) length_or_one(Source::history, "n3", *n3);
    if (n4) length_or_one(Source::history, "n4", *n4);
    int h = 0;
    number<int>(Source::history, "esize", "i", h, nullptr);
    esize_rule(h, esize, true, n1);
    // Folds the axes from the second on into n2, or into n1 if the caller gave no n2. A 100 x 20 x
    // 5 data set yields n1 = 100, n2 = 100, n3 = 1, or n1 = 10000 on its own.
    if (compress && *compress) {
        // The lengths read above are reset to 1, or n2 would enter the product twice.
        for (int* n : {n2, n3, n4})
            if (n) *n = 1;
        int nd = vak_dimension("in");
        for (int k = 2; k <= nd; ++k) {
            core::FixStr<3> key = axisname(k);
            int len = 0;
            // Has no default: an axis counted by vak_dimension must have its length in the
            // history.
            number<int>(Source::history, key.view(), "i", len, nullptr);
            scale_length(n2 ? *n2 : n1, len);
        }
    }
}

// Here even the first length is 1 when absent, in contrast to from_history_dim, where n1 is
// required.
void from_history_dim_array(std::span<int> n, std::optional<int> esize) {
    for (std::size_t k = 0; k < n.size(); ++k)
        length_or_one(Source::history, axisname(static_cast<int>(k + 1)).view(), n[k]);
    int h = 0;
    number<int>(Source::history, "esize", "i", h, nullptr);
    // Takes the place of n[0] for an empty span, so the element size is still checked and there is
    // somewhere to put a doubled length.
    int dummy = 0;
    esize_rule(h, esize, true, n.empty() ? dummy : n[0]);
}

// Like from_history_dim for another tag, except that 48 has no special meaning here and must match
// the stored size literally.
void from_aux_dim(std::string_view file, int& n1, int* n2, int* n3, std::optional<int> esize) {
    number<int>(Source::aux, "n1", "i", n1, nullptr, file);
    if (n2) length_or_one(Source::aux, "n2", *n2, file);
    if (n3) length_or_one(Source::aux, "n3", *n3, file);
    int h = 0;
    number<int>(Source::aux, "esize", "i", h, nullptr, file);
    esize_rule(h, esize, false, n1);
}

// Accepts 48 and may double n[0], which from_aux_dim does not.
void from_aux_dim_array(std::string_view file, std::span<int> n, std::optional<int> esize) {
    for (std::size_t k = 0; k < n.size(); ++k)
        length_or_one(Source::aux, axisname(static_cast<int>(k + 1)).view(), n[k], file);
    int h = 0;
    number<int>(Source::aux, "esize", "i", h, nullptr, file);
    int dummy = 0;
    esize_rule(h, esize, true, n.empty() ? dummy : n[0]);
}

// Each length asked for must be present, since no default of 1 is passed, and each is echoed. The
// esize is compared without the rule for 48.
void from_either_dim(int& n1, int* n2, int* n3, std::optional<int> esize) {
    from_either_int("n1", n1);
    if (n2) from_either_int("n2", *n2);
    if (n3) from_either_int("n3", *n3);
    int h = 0;
    from_either_int("esize", h);
    esize_rule(h, esize, false, n1);
}

int vak_dimension() { return vak_dimension("in"); }

// Any status other than 0 is fatal, so the returned count can be used without a check.
int vak_dimension(std::string_view file) {
    int n = 0;
    if (vak_get_number_data_axes_(file.data(), &n, len32(file)) != 0)
        fatal("Trouble obtaining number of data axes");
    return n;
}

// Joins var and the number, so "n" with 2 gives "n2" and with 12 gives "n12". Three characters
// hold a one-letter var and two digits; an index of 100 or more turns into "**".
core::FixStr<3> axisname(int i, std::string_view var) {
    return core::FixStr<3>(std::string(var) + int_field(i, i < 10 ? 1 : 2));
}

void vak_close() { hclose_(); }

// ---- whole arrays --------------------------------------------------------

namespace {

// Settles the element counts of a transfer: a dimension left out takes the array's extent, and a
// negative one is fatal. A count above the extent is not refused here; the callers check it
// against the array's size.
template <class T, std::size_t R>
std::array<std::int64_t, R> counts(const core::FArray<T, R>& data, const std::array<opt, R>& dims,
                                   const char* who, std::string_view tag) {
    std::array<std::int64_t, R> n{};
    for (std::size_t d = 0; d < R; ++d) {
        n[d] = dims[d] ? *dims[d] : data.extent(d);
        if (n[d] < 0)
            fatal(cat({who, ": negative dimension for tag ", tag}));
    }
    return n;
}

// Without esize the element size is that of the array's type. An explicit 0 is allowed and leads
// to a transfer of no bytes.
std::int64_t element_bytes(opt esize, std::size_t natural, const char* who, std::string_view tag) {
    std::int64_t e = esize ? *esize : static_cast<std::int64_t>(natural);
    if (e < 0) fatal(cat({who, ": negative esize for tag ", tag}));
    return e;
}

// The last check before a transfer: the bytes must fit the array and also the 4-byte count of
// sreed_ and srite_. Asking for 100 values of 4 bytes with an array of 50 floats means 400 against
// 200 and is fatal.
int byte_count(std::int64_t bytes, std::int64_t room, const char* who, std::string_view tag) {
    if (bytes > room)
        fatal(cat({who, ": ", std::to_string(bytes), " bytes asked of an array of ",
                   std::to_string(room), " bytes, tag ", tag}));
    if (bytes > std::numeric_limits<int>::max())
        fatal(cat({who, ": byte count ", std::to_string(bytes), " too large, tag ", tag}));
    return static_cast<int>(bytes);
}

// Reads everything in one call into consecutive memory from the array's start. A dimension smaller
// than the extent therefore leaves no gaps: 4 x 5 values read into a 10 x 5 array fill its first
// 20 elements, not 4 in each column.
template <class T, std::size_t R>
void read_array(core::FArray<T, R>& data, std::string_view file, const std::array<opt, R>& dims,
                opt esize, const char* who) {
    auto n = counts(data, dims, who, file);
    std::int64_t bytes = element_bytes(esize, sizeof(T), who, file);
    for (std::int64_t v : n) {
        // Divides before multiplying, so the product cannot overflow. A zero length skips the
        // division and makes the byte count 0.
        if (v != 0 && bytes > std::numeric_limits<std::int64_t>::max() / v)
            fatal(cat({who, ": byte count too large, tag ", file}));
        bytes *= v;
    }
    int nb = byte_count(bytes, static_cast<std::int64_t>(data.size() * sizeof(T)), who, file);
    int got = sreed_(file.data(), data.data(), &nb, len32(file));
    // Compares for equality, so an error code from the read is caught along with a short count.
    if (got != nb)
        fatal(cat({who, ": short read of tag ", file, ": ", std::to_string(got), " of ",
                   std::to_string(nb), " bytes"}));
}

// Writes one run of bytes. Any other result than nb ends the program, so callers need no result to
// check.
void write_block(std::string_view tag, const void* buf, int nb, const char* who) {
    int put = srite_(tag.data(), buf, &nb, len32(tag));
    if (put != nb)
        fatal(cat({who, ": short write of tag ", tag, ": ", std::to_string(put), " of ",
                   std::to_string(nb), " bytes"}));
}

// A vector is contiguous, so it goes out in a single write.
template <class T>
void write_rank1(const core::FArray<T, 1>& data, std::string_view file, opt dim, opt esize,
                 const char* who) {
    auto n = counts(data, std::array<opt, 1>{dim}, who, file);
    std::int64_t e = element_bytes(esize, sizeof(T), who, file);
    // Tested before the multiplication in the next step; the test for zero avoids a division by
    // zero.
    if (n[0] != 0 && e > std::numeric_limits<std::int64_t>::max() / n[0])
        fatal(cat({who, ": byte count too large, tag ", file}));
    int nb = byte_count(n[0] * e, static_cast<std::int64_t>(data.size() * sizeof(T)), who, file);
    write_block(file, data.data(), nb, who);
}

// Writes one block for each column, so the data set stays dense even when the first dimension is
// shorter than the array's. For 4 x 5 out of a 10 x 5 array this makes 5 writes of 4 elements,
// starting at elements 0, 10, 20, 30 and 40.
template <class T, std::size_t R>
void write_columns(const core::FArray<T, R>& data, std::string_view file,
                   const std::array<opt, R>& dims, opt esize, const char* who) {
    std::string tag = tag_field(file, 80, who);
    auto n = counts(data, dims, who, tag);
    std::int64_t e = element_bytes(esize, sizeof(T), who, tag);
    // The slower axes must stay within the array, or the offsets computed below would point
    // outside it. The first axis is checked in bytes for each column instead.
    for (std::size_t d = 1; d < R; ++d)
        if (n[d] > data.extent(d))
            fatal(cat({who, ": dimension ", std::to_string(d + 1), " exceeds the array, tag ",
                       file}));
    std::int64_t total = static_cast<std::int64_t>(data.size() * sizeof(T));
    if (n[0] != 0 && e > std::numeric_limits<std::int64_t>::max() / n[0])
        fatal(cat({who, ": byte count too large, tag ", file}));
    std::int64_t column_bytes = n[0] * e;
    std::array<std::int64_t, R> idx{};  // 0-based indices of axes 2..R
    // A zero among the slower dimensions makes this 0, and nothing is written.
    std::int64_t columns = 1;
    for (std::size_t d = 1; d < R; ++d) columns *= n[d];
    const auto* base = reinterpret_cast<const unsigned char*>(data.data());
    for (std::int64_t c = 0; c < columns; ++c) {
        std::int64_t off = 0;
        for (std::size_t d = 1; d < R; ++d) off += idx[d] * data.stride(d);
        // Positions in memory follow the array's own element type, even when esize names another
        // size for the bytes written.
        std::int64_t start = off * static_cast<std::int64_t>(sizeof(T));
        // The room runs from this column's start to the end of the array, so it shrinks from one
        // column to the next.
        int nb = byte_count(column_bytes, total - start, who, file);
        write_block(tag, base + start, nb, who);
        // Counts like an odometer with axis 2 fastest. With 2 and 3 as second and third dimension
        // the indices run (0,0), (1,0), (0,1), (1,1), (0,2), (1,2), which is the order of the data
        // set.
        for (std::size_t d = 1; d < R; ++d) {
            if (++idx[d] < n[d]) break;
            idx[d] = 0;
        }
    }
}

}  // namespace

// The readers differ in rank and type alone. The name passed last appears in the error messages,
// so it must match the function.
void vak_read_1d(core::FArray<float, 1>& data, std::string_view file, opt dim, opt esize) {
    read_array<float, 1>(data, file, {dim}, esize, "vak_read_1d");
}
void vak_read_2d(core::FArray<float, 2>& data, std::string_view file, opt dim1, opt dim2,
                 opt esize) {
    read_array<float, 2>(data, file, {dim1, dim2}, esize, "vak_read_2d");
}
void vak_read_3d(core::FArray<float, 3>& data, std::string_view file, opt dim1, opt dim2,
                 opt dim3, opt esize) {
    read_array<float, 3>(data, file, {dim1, dim2, dim3}, esize, "vak_read_3d");
}
void vak_read_4d(core::FArray<float, 4>& data, std::string_view file, opt dim1, opt dim2,
                 opt dim3, opt dim4, opt esize) {
    read_array<float, 4>(data, file, {dim1, dim2, dim3, dim4}, esize, "vak_read_4d");
}
void vak_read_5d(core::FArray<float, 5>& data, std::string_view file, opt dim1, opt dim2,
                 opt dim3, opt dim4, opt dim5, opt esize) {
    read_array<float, 5>(data, file, {dim1, dim2, dim3, dim4, dim5}, esize, "vak_read_5d");
}
// For complex arrays the dimensions count complex elements, and a missing esize means
// sizeof(cfloat).
void vak_read_complex_1d(core::FArray<cfloat, 1>& data, std::string_view file, opt dim,
                         opt esize) {
    read_array<cfloat, 1>(data, file, {dim}, esize, "vak_read_complex_1d");
}
void vak_read_complex_2d(core::FArray<cfloat, 2>& data, std::string_view file, opt dim1,
                         opt dim2, opt esize) {
    read_array<cfloat, 2>(data, file, {dim1, dim2}, esize, "vak_read_complex_2d");
}
void vak_read_complex_3d(core::FArray<cfloat, 3>& data, std::string_view file, opt dim1,
                         opt dim2, opt dim3, opt esize) {
    read_array<cfloat, 3>(data, file, {dim1, dim2, dim3}, esize, "vak_read_complex_3d");
}
void vak_read_complex_4d(core::FArray<cfloat, 4>& data, std::string_view file, opt dim1,
                         opt dim2, opt dim3, opt dim4, opt esize) {
    read_array<cfloat, 4>(data, file, {dim1, dim2, dim3, dim4}, esize, "vak_read_complex_4d");
}
void vak_read_complex_5d(core::FArray<cfloat, 5>& data, std::string_view file, opt dim1,
                         opt dim2, opt dim3, opt dim4, opt dim5, opt esize) {
    read_array<cfloat, 5>(data, file, {dim1, dim2, dim3, dim4, dim5}, esize,
                          "vak_read_complex_5d");
}

// Rank 1 takes the path with one single write, and its tag is passed on without padding.
void vak_write_1d(const core::FArray<float, 1>& data, std::string_view file, opt dim,
                  opt esize) {
    write_rank1(data, file, dim, esize, "vak_write_1d");
}
// From rank 2 on the data go out column by column, under a tag padded to 80 characters; a longer
// tag is fatal.
void vak_write_2d(const core::FArray<float, 2>& data, std::string_view file, opt dim1, opt dim2,
                  opt esize) {
    write_columns<float, 2>(data, file, {dim1, dim2}, esize, "vak_write_2d");
}
void vak_write_3d(const core::FArray<float, 3>& data, std::string_view file, opt dim1, opt dim2,
                  opt dim3, opt esize) {
    write_columns<float, 3>(data, file, {dim1, dim2, dim3}, esize, "vak_write_3d");
}
void vak_write_4d(const core::FArray<float, 4>& data, std::string_view file, opt dim1, opt dim2,
                  opt dim3, opt dim4, opt esize) {
    write_columns<float, 4>(data, file, {dim1, dim2, dim3, dim4}, esize, "vak_write_4d");
}
void vak_write_5d(const core::FArray<float, 5>& data, std::string_view file, opt dim1, opt dim2,
                  opt dim3, opt dim4, opt dim5, opt esize) {
    write_columns<float, 5>(data, file, {dim1, dim2, dim3, dim4, dim5}, esize, "vak_write_5d");
}
// The complex writers share the templates of the real ones, so the same checks and the same order
// of elements apply.
void vak_write_complex_1d(const core::FArray<cfloat, 1>& data, std::string_view file, opt dim,
                          opt esize) {
    write_rank1(data, file, dim, esize, "vak_write_complex_1d");
}
void vak_write_complex_2d(const core::FArray<cfloat, 2>& data, std::string_view file, opt dim1,
                          opt dim2, opt esize) {
    write_columns<cfloat, 2>(data, file, {dim1, dim2}, esize, "vak_write_complex_2d");
}
void vak_write_complex_3d(const core::FArray<cfloat, 3>& data, std::string_view file, opt dim1,
                          opt dim2, opt dim3, opt esize) {
    write_columns<cfloat, 3>(data, file, {dim1, dim2, dim3}, esize, "vak_write_complex_3d");
}
void vak_write_complex_4d(const core::FArray<cfloat, 4>& data, std::string_view file, opt dim1,
                          opt dim2, opt dim3, opt dim4, opt esize) {
    write_columns<cfloat, 4>(data, file, {dim1, dim2, dim3, dim4}, esize,
                             "vak_write_complex_4d");
}
void vak_write_complex_5d(const core::FArray<cfloat, 5>& data, std::string_view file, opt dim1,
                          opt dim2, opt dim3, opt dim4, opt dim5, opt esize) {
    write_columns<cfloat, 5>(data, file, {dim1, dim2, dim3, dim4, dim5}, esize,
                             "vak_write_complex_5d");
}

}  // namespace vak
