#include "base_ioutil_mod.h"

#include <cstdint>
#include <string>

#include "vak.h"
#include "vak_surface.h"

namespace base_ioutil_mod {

namespace {

constexpr std::size_t kKeyField = 128;

// The key of axis ndim in its 128-character work field: the letter, the
// digit, blanks. An axis number of more than one digit has no key.
std::string axis_key(char letter, int ndim) {
    if (ndim < 1 || ndim > 9) {
        const std::string m = "axis number out of range 1 to 9: " + std::to_string(ndim);
        vakerr_(m.data(), static_cast<std::uint32_t>(m.size()));
    }
    std::string key(kKeyField, ' ');
    key[0] = letter;
    key[1] = static_cast<char>('0' + ndim);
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
    const auto ltag = static_cast<std::int32_t>(filetag.size());
    const std::int32_t n = ax.n;
    const float d = ax.d;
    const float o = ax.o;
    const std::string kn = axis_key('n', ndim);
    auxputch_(kn.data(), "i", &n, filetag.data(), kKeyField, 1, ltag);
    const std::string kd = axis_key('d', ndim);
    auxputch_(kd.data(), "r", &d, filetag.data(), kKeyField, 1, ltag);
    const std::string ko = axis_key('o', ndim);
    auxputch_(ko.data(), "r", &o, filetag.data(), kKeyField, 1, ltag);
}

}  // namespace base_ioutil_mod
