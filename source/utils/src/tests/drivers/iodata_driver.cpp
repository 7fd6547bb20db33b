// Runs delay_io_mod::iodata on tag "cube" (ngx=2, ngy=1, nws=2, nsx=2, nsy=3)
// as the parameter "case" says, printing what it read.
#include <complex>
#include <cstdio>
#include <string>

#include "delay_io_mod.h"
#include "farray.h"
#include "fixstr.h"
#include "vak.h"
#include "vak_main.h"
#include "vak_surface.h"

namespace {

// A text parameter: its characters up to the NUL the library stores after it.
template <std::size_t N>
std::string word(const core::FixStr<N>& f) {
    const std::string_view v = f.view();
    return std::string(v.substr(0, v.find('\0')));
}

void job() {
    core::FixStr<16> which;
    vak::from_param_char("case", which);
    int isx = 1, isy = 1;
    vak::from_param_int("isx", isx, 1);
    vak::from_param_int("isy", isy, 1);
    std::string flag = "rite";
    core::FixStr<8> f;
    vak::from_param_char("flag", f, "rite");
    flag = word(f);
    core::FArray<std::complex<float>, 3> data(2, 1, 2);
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = {static_cast<float>(10 * isx + isy), static_cast<float>(k)};
    if (word(which) == "read") {
        auxin_("cube", 4);
        for (auto& v : data) v = {-1.f, -1.f};
        delay_io_mod::iodata("cube", data, 2, 1, 2, 2, 3, isx, isy, "reed");
    } else {
        auxout_("cube", 4);
        delay_io_mod::iodata("cube", data, 2, 1, 2, 2, 3, isx, isy, flag);
        int n = 2;
        auxputch_("n1", "i", &n, "cube", 2, 1, 4);
    }
    for (const auto& v : data) std::printf("%g,%g ", v.real(), v.imag());
    std::printf("returned\n");
}

}  // namespace

int main(int argc, char** argv) { return vak_main::run_program(argc, argv, "", job); }
