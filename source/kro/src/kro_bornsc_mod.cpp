/*
 * Holds the settings of the Born scattering in one shared object and supplies the loops that the
 * header's templates call. Init stores the settings and picks the series coefficients, then
 * prepare may choose each point's reference velocity; the per-frequency work only reads that
 * object, so threads can share it. For each reference velocity, the Fourier method runs a
 * wavenumber pass over the slice and then a space pass row by row. The resulting slice is the
 * factor that scatter_op applies, forward or adjoint.
 */
#include "kro_bornsc_mod.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "console_line.h"
#include "guarded_exit.h"

namespace kro_bornsc_mod {

namespace {

// What kro_bornsc_prepare chose for one depth slice.
struct slice_map {
    // Compared as an address only, never read through.
    const float* bvel = nullptr;  // the slice it belongs to (null: none)
    std::vector<float> vref;      // its first nvrf reference velocities
    std::vector<std::int32_t> map;  // reference of each point (empty: one reference)
};

// The settings and the prepared slice.
struct module_state : state {
    slice_map prep;
};

module_state st;

[[noreturn]] void stop(const char* msg) {
    core::stop_program([msg] { core::console_line(msg); });
}

}  // namespace

void kro_phsscr_coef(std::array<float, 4>& cc_out, const core::FixStr<6>& bsccoe_in, std::int32_t bscnop_in) {
    if (bsccoe_in == "taylor") {
        // Each entry is the one before times (2k - 1) / (2k): 0.5 * 3/4 = 0.375, then * 5/6 =
        // 0.3125, then * 7/8 = 0.2734375.
        cc_out = {0.5f, 0.375f, 0.3125f, 0.2734375f};
        if (bscnop_in > 4) stop("ERROR: bscnop <= 4, Taylor coef");
    } else if (bsccoe_in == "optimz") {
        // Unlike the Taylor list, a shorter set is not the start of a longer one, so each bscnop
        // has its own values.
        if (bscnop_in == 2) {
            cc_out[0] = 0.43727168f;
            cc_out[1] = 0.7435989f;
        } else if (bscnop_in == 3) {
            cc_out[0] = 0.64686465f;
            cc_out[1] = -0.65050834f;
            cc_out[2] = 2.020601f;
        } else {
            stop("ERROR: 2 =< bscnop <= 3, Optimized coef");
        }
    } else {
        stop("bsccoe has to be either <taylor> or <optimz>");
    }
}

std::int32_t kro_bornsc_init(const core::FArray<float, 1>& kx2_in, const core::FArray<float, 1>& ky2_in, float dx_in,
                             float dy_in, float dz_in, std::int32_t nx_in, std::int32_t ny_in, std::int32_t nvrf_in,
                             std::int32_t bscnop_in, std::string_view bsctyp_in, std::string_view bsccoe_in) {
    st.kx2 = &kx2_in;
    st.ky2 = &ky2_in;
    st.dx = dx_in;
    st.dy = dy_in;
    st.dz = dz_in;
    st.nx = nx_in;
    st.ny = ny_in;
    st.nvrf = nvrf_in;
    st.bscnop = bscnop_in;
    st.bsctyp = bsctyp_in;
    st.bsccoe = bsccoe_in;
    // A map made under the former sizes or references must not be found again.
    st.prep.bvel = nullptr;
    kro_phsscr_coef(st.cc, st.bsccoe, st.bscnop);
    return 0;
}

std::int32_t kro_bornsc_clos() {
    st.kx2 = nullptr;
    st.ky2 = nullptr;
    st.dx = 0.0f;
    st.dy = 0.0f;
    st.dz = 0.0f;
    st.nx = 0;
    st.ny = 0;
    st.bscnop = 0;
    st.bsctyp = "";
    st.bsccoe = "";
    st.prep.bvel = nullptr;
    return 0;
}

void kro_bornsc_prepare(const core::FArray<float, 2>& bvel, const core::FArray<float, 1>& vref) {
    slice_map& p = st.prep;
    // Cleared first and set again only once the map is complete, so an early return leaves no
    // slice prepared.
    p.bvel = nullptr;
    const std::int32_t nx = st.nx, ny = st.ny, nvrf = st.nvrf;
    if (st.bsctyp != "fourie" || nvrf < 1 || bvel.empty() || bvel.extent(0) != nx || bvel.extent(1) != ny ||
        static_cast<std::int64_t>(vref.size()) < nvrf)
        return;  // oper chooses the references itself
    p.vref.assign(vref.data(), vref.data() + nvrf);
    p.map.clear();
    if (nvrf > 1) {
        p.map.resize(bvel.size());
        const float* v = bvel.data();
        // Gives an index from 1. With references 1500, 2000 and 3000, v = 1900 gives 2 (100 away
        // against 400, and 3000 is farther); a tie such as v = 1750 moves on to the later one,
        // also 2.
        for (std::size_t k = 0; k < p.map.size(); ++k) p.map[k] = select_vref(v[k], vref, nvrf);
    }
    p.bvel = bvel.data();
}

namespace {

// a where c, else b, chosen by the bits: no branch for the compiler to move
// the arithmetic of a into, so that the loops vectorise.
inline float pick(bool c, float a, float b) {
    const std::uint32_t m = -static_cast<std::uint32_t>(c);
    return std::bit_cast<float>((std::bit_cast<std::uint32_t>(a) & m) | (std::bit_cast<std::uint32_t>(b) & ~m));
}

// detail::fourie_row: mapped, only the points of ivrf are made; last, every
// point times isdz as detail::mul does it.
template <bool mapped, bool last>
void scatter_row(cmplx* g, const cmplx* w, const std::int32_t* map, std::int32_t nx, std::int32_t ivrf, float f,
                 float si, cmplx isdz) {
    float* gf = reinterpret_cast<float*>(g);
    const float* wf = reinterpret_cast<const float*>(w);
    const float sr = isdz.real(), sm = isdz.imag();
    for (std::int32_t ix = 0; ix < nx; ++ix) {
        float re = f * (wf[2 * ix] / si), im = f * (wf[2 * ix + 1] / si);
        if constexpr (mapped) {
            const bool mine = map[ix] == ivrf;
            // Points of another reference keep what g holds; each gets its value in the pass of
            // its own reference.
            re = pick(mine, re, gf[2 * ix]);
            im = pick(mine, im, gf[2 * ix + 1]);
        }
        // Only the last pass multiplies, when every point has its value; doing it in each pass
        // would apply isdz several times.
        if constexpr (last) {
            const float r = re * sr - im * sm;
            im = re * sm + im * sr;
            re = r;
        }
        gf[2 * ix] = re;
        gf[2 * ix + 1] = im;
    }
}

}  // namespace

namespace detail {

prepared_map prepared(const float* bvel, std::int64_t nx, std::int64_t ny, const float* vref, std::int64_t nref) {
    const slice_map& p = st.prep;
    // The velocity slice must be the same array, but the references are matched by value, so an
    // equal copy of them will do. On a mismatch the caller fills vmap itself.
    if (p.bvel == nullptr || p.bvel != bvel || nx != st.nx || ny != st.ny ||
        nref != static_cast<std::int64_t>(p.vref.size()) || !std::equal(p.vref.begin(), p.vref.end(), vref))
        return {};
    return {true, p.map.empty() ? nullptr : p.map.data()};
}

void fourie_spectrum(cmplx* w, const float* kx2, const float* ky2, std::int32_t nx, std::int32_t ny, float ws,
                     float v2, float sf) {
    for (std::int32_t iky = 0; iky < ny; ++iky) {
        const float ky = ky2[iky];
        float* row = reinterpret_cast<float*>(w + std::int64_t{iky} * nx);
        for (std::int32_t ikx = 0; ikx < nx; ++ikx) {
            const float kk2 = kx2[ikx] + ky;
            // With kk2 = 9, ws = 10 and v2 = 4 this is 1 - 0.36 = 0.64, so the value is divided by
            // 0.8. At ws = 0 it is minus infinity or NaN, the test below fails and the output is
            // zero.
            const float kz2 = 1.0f - ((kk2 / ws) / ws) * v2;
            // Steeper than the cut: the quotients (of a negative kz2 too) are
            // dropped.
            const bool keep = kz2 >= kz2max;
            const float s = std::sqrt(kz2);
            const float re = row[2 * ikx] / sf / s;
            const float im = row[2 * ikx + 1] / sf / s;
            row[2 * ikx] = pick(keep, re, 0.0f);
            row[2 * ikx + 1] = pick(keep, im, 0.0f);
        }
    }
}

void fourie_row(cmplx* g, const cmplx* w, const std::int32_t* map, std::int32_t nx, std::int32_t ivrf, bool last,
                float f, float si, cmplx isdz) {
    // The caller passes no map only for a single reference, whose pass is also the last, so last
    // need not be tested here.
    if (map == nullptr)
        scatter_row<false, true>(g, w, map, nx, ivrf, f, si, isdz);
    else if (last)
        scatter_row<true, true>(g, w, map, nx, ivrf, f, si, isdz);
    else
        scatter_row<true, false>(g, w, map, nx, ivrf, f, si, isdz);
}

}  // namespace detail

const state& current() { return st; }

void scatter_op::operator()(bool adj, bool add, std::span<float> dvel, std::span<cmplx> wfld) const {
    const std::size_t n = g_.size();
    if (dvel.size() < n || wfld.size() < n)
        stop("ERROR: kro_bornsc_mod::scatter_op: slice shorter than the scattered background");
    const float* g = reinterpret_cast<const float*>(g_.data());
    float* w = reinterpret_cast<float*>(wfld.data());
    float* v = dvel.data();
    // The output read before add picks it or 0, so that the loops vectorise.
    if (!adj) {
        for (std::size_t k = 0; k < n; ++k) {
            const float wr = w[2 * k], wi = w[2 * k + 1];
            const float dv = v[k];
            w[2 * k] = (add ? wr : 0.0f) + dv * g[2 * k];
            w[2 * k + 1] = (add ? wi : 0.0f) + dv * g[2 * k + 1];
        }
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            const float dv = v[k];
            // For g = 2 + 3i, dv = 0.5 gives w = 1 + 1.5i forward, and that w gives 2 + 4.5 = 6.5
            // here; both inner products are 3.25, as an adjoint pair requires.
            v[k] = (add ? dv : 0.0f) + (w[2 * k] * g[2 * k] + w[2 * k + 1] * g[2 * k + 1]);
        }
    }
}

void bad_bsctyp() { stop("bsctyp has to be either <fourie> or <tayexp>"); }

}  // namespace kro_bornsc_mod
