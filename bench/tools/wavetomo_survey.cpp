// wavetomo_survey: histories and data of a survey of given size for the
// wavetomo benchmark (one source, a flat reflector, a depth gradient).
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <numbers>

#include "farray.h"
#include "survey_axes.h"
#include "vak.h"
#include "vak_main.h"
#include "vak_surface.h"

namespace {

using cfloat = std::complex<float>;

using survey_axes::Axis;
using survey_axes::put_axes;

float square(float v) { return v * v; }

// Builds the four outputs in turn. The order of axes given to put_axes follows the dimension order
// of each array, so a change to one needs the same change to the other.
void job() {
    int n = 256, nz = 101, nw = 16;
    vak::from_param_int("n", n, 256);
    vak::from_param_int("nz", nz, 101);
    vak::from_param_int("nw", nw, 16);
    // strlen leaves out the terminating null, so "csou" is passed with length 4.
    for (const char* t : {"csou", "crec", "bvel", "dimg"}) auxout_(t, static_cast<std::uint32_t>(std::strlen(t)));

    const Axis gx{n, 10.0f, 0.0f}, gy{n, 10.0f, 0.0f}, fw{nw, 0.5f, 5.0f};
    // The single-sample source axes carry the source position as their origin, taken at index n /
    // 2 + 1 (129 for n = 256), the same index that holds the spike in sou.
    const Axis sx{1, 1.0f, gx.at(n / 2 + 1)}, sy{1, 1.0f, gy.at(n / 2 + 1)};
    const Axis vz{nz, 10.0f, 0.0f}, hx{1, 10.0f, 0.0f}, hy{1, 10.0f, 0.0f};

    core::FArray<cfloat, 5> sou(n, n, nw, 1, 1), rec(n, n, nw, 1, 1);
    const double v0 = 2000.0, depth2 = 800.0;
    for (int iw = 1; iw <= nw; ++iw) {
        const double w = 2.0 * std::numbers::pi * fw.at(iw);
        sou(n / 2 + 1, n / 2 + 1, iw, 1, 1) = cfloat(1.0f, 0.0f);
        for (int ry = 1; ry <= n; ++ry)
            for (int rx = 1; rx <= n; ++rx) {
                const double dist = std::hypot(gx.at(rx) - sx.o, gy.at(ry) - sy.o, depth2);
                // Amplitude falls as depth2 / dist and phase is minus w times traveltime; directly
                // at the source position dist is 800, giving amplitude 1 and a delay of 0.4 s.
                rec(rx, ry, iw, 1, 1) = cfloat(std::polar(depth2 / dist, -w * dist / v0));
            }
    }
    vak::vak_write_complex_5d(sou, "csou");
    put_axes("csou", {gx, gy, fw, sx, sy});
    // Eight bytes is one complex<float> sample.
    vak::to_history_int("esize", 8, "csou");
    vak::vak_write_complex_5d(rec, "crec");
    put_axes("crec", {gx, gy, fw, sx, sy});
    vak::to_history_int("esize", 8, "crec");

    core::FArray<float, 3> vel(n, n, nz);
    for (int iz = 1; iz <= nz; ++iz)
        for (int iy = 1; iy <= n; ++iy)
            for (int ix = 1; ix <= n; ++ix) vel(ix, iy, iz) = 1800.0f + vz.at(iz);
    // The gradient equals v0 = 2000 at depth 200, where the image below peaks.
    vak::vak_write_3d(vel, "bvel");
    put_axes("bvel", {gx, gy, vz});

    core::FArray<float, 5> img(1, 1, n, n, nz);
    for (int iz = 1; iz <= nz; ++iz)
        for (int iy = 1; iy <= n; ++iy)
            for (int ix = 1; ix <= n; ++ix)
                img(1, 1, ix, iy, iz) = std::exp(-square(vz.at(iz) - 200.0f) / (2.0f * 15.0f * 15.0f));
    // The image is a Gaussian in depth, identical at each ix and iy: 1 at 200, about 0.80 at 10
    // away.
    vak::vak_write_5d(img, "dimg");
    put_axes("dimg", {hx, hy, gx, gy, vz});
}

}  // namespace

int main(int argc, char** argv) {
    return vak_main::run_program(argc, argv, vak_main::program_doc_path(WEMVA_DOC_NAME, WEMVA_DOC_SOURCE), job);
}
