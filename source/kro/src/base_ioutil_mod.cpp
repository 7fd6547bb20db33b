#include "base_ioutil_mod.h"

#include <cstdint>
#include <string>

#include "vak.h"
#include "vak_start.h"

namespace base_ioutil_mod {

namespace {

constexpr std::size_t kKeyField = 128;

// The key of axis ndim: the letter and the digit. An axis number of more
// than one digit has no key.
std::string axis_name(char letter, int ndim) {
    if (ndim < 1 || ndim > 9) {
        const std::string m = "axis number out of range 1 to 9: " + std::to_string(ndim);
        erexit(m.c_str());
    }
    return {letter, static_cast<char>('0' + ndim)};
}

// The key in its 128-character work field (the width its messages show).
std::string axis_key(char letter, int ndim) {
    std::string key = axis_name(letter, ndim);
    key.resize(kKeyField, ' ');
    return key;
}

}  // namespace

void hinaxis(std::string_view filetag, base_struct_mod::axis& ax, int ndim,
             std::optional<int> ndefault, std::optional<float> ddefault,
             std::optional<float> odefault) {
    int n = ax.n;
    const std::string kn = axis_key('n', ndim);
    if (ndefault) vak::from_aux_int(filetag, kn, n, *ndefault);
    else vak::from_aux_int(filetag, kn, n);
    ax.n = n;

    const std::string kd = axis_key('d', ndim);
    if (ddefault) vak::from_aux_real(filetag, kd, ax.d, *ddefault);
    else vak::from_aux_real(filetag, kd, ax.d);

    const std::string ko = axis_key('o', ndim);
    if (odefault) vak::from_aux_real(filetag, ko, ax.o, *odefault);
    else vak::from_aux_real(filetag, ko, ax.o);
}

void houaxis(std::string_view filetag, const base_struct_mod::axis& ax, int ndim) {
    vak::to_history_int(axis_name('n', ndim), ax.n, filetag);
    vak::to_history_real(axis_name('d', ndim), ax.d, filetag);
    vak::to_history_real(axis_name('o', ndim), ax.o, filetag);
}

}  // namespace base_ioutil_mod
