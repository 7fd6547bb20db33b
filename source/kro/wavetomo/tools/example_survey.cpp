// example_survey: velocity, image perturbation and receiver data on the
// geometry of an encoded source cube, for the wavetomo example.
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
using survey_axes::get_axis;
using survey_axes::put_axes;

float square(float v) { return v * v; }

// The trace, frequency and shot axes come from csou, so crec matches it sample for sample; the
// remaining axes are fixed here.
void job() {
    auxin_("csou", 4);
    for (const char* t : {"bvel", "dimg", "crec"}) auxout_(t, static_cast<std::uint32_t>(std::strlen(t)));

    const Axis gx = get_axis("csou", 1), gy = get_axis("csou", 2), fw = get_axis("csou", 3);
    const Axis sx = get_axis("csou", 4), sy = get_axis("csou", 5);
    // The grid spans 0 to 320 in x, 0 to 160 in y and 0 to 300 in z, so the lens below sits at the
    // middle of x and y.
    const Axis vx{33, 10.0f, 0.0f}, vy{17, 10.0f, 0.0f}, vz{31, 10.0f, 0.0f};
    const Axis hx{3, 10.0f, -10.0f}, hy{1, 10.0f, 0.0f};

    core::FArray<float, 3> vel(vx.n, vy.n, vz.n);
    for (int iz = 1; iz <= vz.n; ++iz)
        for (int iy = 1; iy <= vy.n; ++iy)
            for (int ix = 1; ix <= vx.n; ++ix) {
                // lens is 1 at (160, 80, 120), grid point (17, 9, 13), and decays away from it.
                // The velocity there is 1800 + 120 - 300 = 1620.
                const float lens = std::exp(-(square(vx.at(ix) - 160.0f) + square(vy.at(iy) - 80.0f)) /
                                                (2.0f * 50.0f * 50.0f) -
                                            square(vz.at(iz) - 120.0f) / (2.0f * 40.0f * 40.0f));
                vel(ix, iy, iz) = 1800.0f + vz.at(iz) - 300.0f * lens;
            }
    vak::vak_write_3d(vel, "bvel");
    put_axes("bvel", {vx, vy, vz});

    // The value is odd along hx: its samples -10, 0 and 10 give factors 1, 0 and -1. The depth
    // factor peaks at 200, sample 21 of vz, and nothing varies with x or y. hy has one sample,
    // hence the fixed index 1.
    core::FArray<float, 5> img(hx.n, hy.n, vx.n, vy.n, vz.n);
    for (int iz = 1; iz <= vz.n; ++iz)
        for (int iy = 1; iy <= vy.n; ++iy)
            for (int ix = 1; ix <= vx.n; ++ix)
                for (int ih = 1; ih <= hx.n; ++ih)
                    img(ih, 1, ix, iy, iz) =
                        -hx.at(ih) / 10.0f * std::exp(-square(vz.at(iz) - 200.0f) / (2.0f * 15.0f * 15.0f));
    vak::vak_write_5d(img, "dimg");
    put_axes("dimg", {hx, hy, vx, vy, vz});

    // Every source trace sits at a receiver position: the reflection from
    // each of them to each receiver, summed.
    core::FArray<cfloat, 5> sou(gx.n, gy.n, fw.n, sx.n, sy.n), rec(gx.n, gy.n, fw.n, sx.n, sy.n);
    vak::vak_read_complex_5d(sou, "csou");
    // A flat reflector at depth 200 is handled by its mirror image: down and up again equals one
    // straight path with a vertical leg of 400. At zero distance dist is 400, giving amplitude 1
    // and delay 400 / 2000 = 0.2. The constant v0 applies here, not vel.
    const double v0 = 2000.0, depth2 = 400.0;
    for (int isy = 1; isy <= sy.n; ++isy)
        for (int isx = 1; isx <= sx.n; ++isx)
            for (int iw = 1; iw <= fw.n; ++iw) {
                const double w = 2.0 * std::numbers::pi * fw.at(iw);
                for (int ry = 1; ry <= gy.n; ++ry)
                    for (int rx = 1; rx <= gx.n; ++rx) {
                        std::complex<double> sum = 0.0;
                        for (int ky = 1; ky <= gy.n; ++ky)
                            for (int kx = 1; kx <= gx.n; ++kx) {
                                const double dist = std::hypot(gx.at(rx) - gx.at(kx), gy.at(ry) - gy.at(ky), depth2);
                                sum += std::complex<double>(sou(kx, ky, iw, isx, isy)) *
                                       std::polar(depth2 / dist, -w * dist / v0);
                            }
                        rec(rx, ry, iw, isx, isy) = cfloat(sum);
                    }
            }
    vak::vak_write_complex_5d(rec, "crec");
    put_axes("crec", {gx, gy, fw, sx, sy});
    // put_axes leaves out the element size; a complex sample is two 4-byte floats.
    vak::to_history_int("esize", 8, "crec");
}

}  // namespace

int main(int argc, char** argv) {
    return vak_main::run_program(argc, argv, vak_main::program_doc_path(WEMVA_DOC_NAME, WEMVA_DOC_SOURCE), job);
}
