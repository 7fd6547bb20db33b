// shotrand: a randomly phase-encoded source data set from one source spectrum.
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>

#include "console_line.h"
#include "delay_io_mod.h"
#include "farray.h"
#include "fixstr.h"
#include "guarded_exit.h"
#include "keep_6_outputs.h"
#include "shotrand_rng.h"
#include "vak.h"
#include "vak3d_desc.h"
#include "vak_main.h"
#include "vak_start.h"
#include "vak_stream.h"

namespace {

using cfloat = std::complex<float>;

void put_int(const core::FixStr<256>& tag, const char* name, int v) { vak::to_history_int(name, v, tag.trimmed()); }

void put_real(const core::FixStr<256>& tag, const char* name, float v) {
    vak::to_history_real(name, v, tag.trimmed());
}

struct Axis {
    int n;
    float d, o;
};

// n1..n5, d1..d5, o1..o5 of the five axes and the element size.
void put_axes(const core::FixStr<256>& tag, const std::array<Axis, 5>& axes) {
    for (std::size_t i = 0; i < axes.size(); ++i) {
        const std::string k = std::to_string(i + 1);
        put_int(tag, ("n" + k).c_str(), axes[i].n);
        put_real(tag, ("d" + k).c_str(), axes[i].d);
        put_real(tag, ("o" + k).c_str(), axes[i].o);
    }
    put_int(tag, "esize", 8);
}

// Sizes that leave every shot window empty or invalid, negative shot counts
// and seeds that keep the generator at one value stop the run before the
// output exists. No shots at all (nsx or nsy of 0) is a valid request.
void check_request(int nws, int ngx, int ngy, int nsx, int nsy) {
    const struct {
        const char* text;
        int value, least;
    } counts[] = {{"ERROR: n1 of soufnc has to be at least 1:", nws, 1},
                  {"ERROR: ngx has to be at least 1:", ngx, 1},
                  {"ERROR: ngy has to be at least 1:", ngy, 1},
                  {"ERROR: nsx has to be at least 0:", nsx, 0},
                  {"ERROR: nsy has to be at least 0:", nsy, 0}};
    for (const auto& c : counts)
        if (c.value < c.least) core::stop_program([&c] { core::console_line(c.text, c.value); });
    // The seed itself is read (and required) after the summary lines.
    int iseed = 1;
    vak::from_param_int("iseed", iseed, 1);
    if (shotrand_rng::ParkMiller::constant_from(iseed))
        core::stop_program([iseed] {
            core::console_line("ERROR: iseed is a multiple of 2147483647, the generator would be constant:", iseed);
        });
}

void job() {
    const core::FixStr<256> soufnc_tag = "soufnc";
    const core::FixStr<256> output_tag = "output";
    // A file the run creates from here on is removed again by a stop; its
    // input is put right and read under a shared lock.
    vakkeep_begin();
    auxin(soufnc_tag.str().c_str());

    int nws = 0;
    float dws = 0.f, ows = 0.f;
    vak::from_aux_int(soufnc_tag.trimmed(), "n1", nws);
    vak::from_aux_real(soufnc_tag.trimmed(), "d1", dws);
    vak::from_aux_real(soufnc_tag.trimmed(), "o1", ows);

    int ngx, ngy, nsx, nsy;
    float dgx, ogx, dgy, ogy, dsx, osx, dsy, osy;
    vak::from_param_int("ngx", ngx, 1);
    vak::from_param_real("dgx", dgx, 1.0f);
    vak::from_param_real("ogx", ogx, 0.0f);
    vak::from_param_int("ngy", ngy, 1);
    vak::from_param_real("dgy", dgy, 1.0f);
    vak::from_param_real("ogy", ogy, 0.0f);
    vak::from_param_int("nsx", nsx, 1);
    vak::from_param_real("dsx", dsx, 1.0f);
    vak::from_param_real("osx", osx, 0.0f);
    vak::from_param_int("nsy", nsy, 1);
    vak::from_param_real("dsy", dsy, 1.0f);
    vak::from_param_real("osy", osy, 0.0f);

    check_request(nws, ngx, ngy, nsx, nsy);
    auxout(output_tag.str().c_str());

    auto ext = [](int n) { return n > 0 ? n : 0; };
    core::FArray<cfloat, 1> soufnc;
    alloc_array(soufnc, "the source spectrum (n1 of soufnc)", ext(nws));
    core::FArray<cfloat, 3> data;
    alloc_array(data, "one shot (ngx*ngy*n1 of soufnc complex samples)", ext(ngx), ext(ngy), ext(nws));
    vak::vak_read_complex_1d(soufnc, soufnc_tag.trimmed(), nws, 8);

    core::console_line("ngx, ngy, nws, nsx, nsy", ngx, ngy, nws, nsx, nsy);
    core::console_line("ogx, ogy, ows, osx, osy", ogx, ogy, ows, osx, osy);
    core::console_line("dgx, dgy, dws, dsx, dsy", dgx, dgy, dws, dsx, dsy);

    int iseed = 0;
    vak::from_param_int("iseed", iseed);
    shotrand_rng::ParkMiller gen;
    gen.srand(iseed);

    // Nothing can be added to a streamed history after its data: there the
    // axes go first, into a file after the shots.
    const std::array<Axis, 5> axes{
        {{ngx, dgx, ogx}, {ngy, dgy, ogy}, {nws, dws, ows}, {nsx, dsx, osx}, {nsy, dsy, osy}}};
    const bool streamed = vak_tag_is_pipe(std::string(output_tag.trimmed()).c_str()) != 0;
    // From here on the output is kept: a run that stops puts it back.
    vakstr_keep(output_tag.str().c_str());
    if (streamed) put_axes(output_tag, axes);

    const float pi = 3.14159274f;
    for (int isy = 1; isy <= nsy; ++isy) {
        for (int isx = 1; isx <= nsx; ++isx) {
            for (int iws = 1; iws <= nws; ++iws) {
                const float a = soufnc(iws).real();
                const float b = soufnc(iws).imag();
                for (int igy = 1; igy <= ngy; ++igy) {
                    for (int igx = 1; igx <= ngx; ++igx) {
                        const float r = gen.rand();
                        const float phi = (r + r) * pi;
                        const float c = std::cos(phi);
                        const float s = std::sin(phi);
                        const float ac = a * c, bs = b * s, bc = b * c, as = a * s;
                        data(igx, igy, iws) = cfloat(ac - bs, bc + as);
                    }
                }
            }
            core::console_line("isx,isy", isx, isy);
            delay_io_mod::iodata(output_tag.trimmed(), data, ngx, ngy, nws, nsx, nsy, isx, isy, "rite");
        }
    }

    if (!streamed) put_axes(output_tag, axes);
    vakkeep_release();
}

}  // namespace

int main(int argc, char** argv) {
    return vak_main::run_program(argc, argv, vak_main::program_doc_path(WEMVA_DOC_NAME, WEMVA_DOC_SOURCE), job);
}
