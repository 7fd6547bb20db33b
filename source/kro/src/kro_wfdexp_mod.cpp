/*
 * Carries out one depth step of a slice by the scheme the stored keyword names, reusing work made
 * once per depth slice where it can. Init fills the shared state st, prepare adds the cache of one
 * slice, and the stepping calls read both, so neither may run while threads are stepping.
 * kro_wfdexp_oper wraps its arguments in a step_op, whose apply looks up the cache, tries the
 * single-reference schemes and, if there is none for the keyword, goes on to the multi-reference
 * step. A cache that does not match is passed over and the values are made again.
 */
#include "kro_wfdexp_mod.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "console_line.h"
#include "fixstr.h"
#include "guarded_exit.h"
#include "kro_extrpl_mod.h"
#include "kro_ssrepi_mod.h"
#include "kro_velref_mod.h"

namespace kro_wfdexp_mod {

namespace {

// What kro_wfdexp_prepare made of one depth slice.
struct slice_cache {
    // The address serves as both the key and the validity flag of the cache, so values changed in
    // place behind the same address go unnoticed until the next prepare.
    const float* vmod = nullptr;  // the slice it belongs to (null: none)
    const float* vref = nullptr;
    // A copy of the list: the caller may refill the same array with other references, which the
    // address alone would not show.
    std::vector<float> vref_values;
    float vmin = 0.0f, vavr = 0.0f;
    kro_velref_mod::slice_stats stats{};
    core::FArray<std::int32_t, 2> map;  // reference of each point ("phspi", "ssfpi")
    std::vector<float> ratio;           // vref / v - 1 ("ssfou", "foufd", "ssfpi")
    kro_extrpl_mod::damp_levels levels;  // the local damping's ("impfd", "foufd")
    // Points into ratio and levels above, so it holds only until those are next refilled.
    kro_extrpl_mod::slice_prep prep;
};

// The set-up stored by init and the prepared slice; setups counts the
// calls of init.
struct state : settings {
    slice_cache cache;
    std::uint64_t setups = 0;
};

state st;

kind keyword(const core::FixStr<5>& oper) {
    if (oper == "phsft") return kind::phsft;
    if (oper == "ssfou") return kind::ssfou;
    if (oper == "impfd") return kind::impfd;
    if (oper == "foufd") return kind::foufd;
    if (oper == "phspi") return kind::phspi;
    if (oper == "ssfpi") return kind::ssfpi;
    return kind::none;
}

[[noreturn]] void unknown_oper() {
    core::stop_program([] {
        core::console_line("ERROR: oper has to be one of <phsft>, <ssfou>, <impfd>, <foufd>, <phspi>, <ssfpi>");
    });
}

// Minimum and mean of a velocity slice as the selector takes them; returns
// the maximum.
float statistics(const kro_velref_mod::slice_stats& v, float& vmin, float& vavr) {
    vmin = v.vmin;
    // Two float divisions in a row can round differently from the single division by the point
    // count in kro_velref_few. kro_wfdexp_single compares means exactly, so a mean formed the
    // other way may miss the cache.
    vavr = v.vsum / static_cast<float>(st.geom.nx) / static_cast<float>(st.geom.ny);
    return v.vmax;
}

// The prepared values of the velocity slice, whatever its reference
// velocities (the single-reference steps read none), or null.
const slice_cache* prepared(const core::FArray<float, 2>& vmod_slice) {
    const slice_cache& c = st.cache;
    // The extents are compared with the geometry in force as well, because the map and the ratios
    // are laid out for nx by ny points.
    if (c.vmod == nullptr || c.vmod != vmod_slice.data() || vmod_slice.extent(0) != st.geom.nx ||
        vmod_slice.extent(1) != st.geom.ny)
        return nullptr;
    return &c;
}

// The prepared values of this slice and its reference velocities, or null.
const slice_cache* prepared(const core::FArray<float, 2>& vmod_slice, const core::FArray<float, 1>& vref_slice) {
    const slice_cache* c = prepared(vmod_slice);
    // The size is compared first, which keeps std::equal from reading past the end of a shorter
    // list.
    if (!c || c->vref != vref_slice.data() || c->vref_values.size() != vref_slice.size() ||
        !std::equal(c->vref_values.begin(), c->vref_values.end(), vref_slice.begin()))
        return nullptr;
    return c;
}

// kro_wfdexp_single, with the prepared values c of the slice where not null.
bool single(bool adj, std::int32_t opsign, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
            float ws, float vmin, float vavr, const slice_cache* c, core::FArray<float, 1>& rwrk1d,
            core::FArray<cmplx, 1>& cwrk1d, const plan_t& plan_2dxf, const plan_t& plan_2dxi) {
    // Going through the accessor rather than st stops the run here when no maps are set, before
    // they are dereferenced below.
    const settings& s = kro_wfdexp_settings();
    // Must stay the same expression as the reference in kro_wfdexp_prepare: the prepared ratios of
    // "foufd" are made for this velocity.
    const float vffd = 0.99f * vmin;
    const auto& kx2 = *s.kx2;
    const auto& ky2 = *s.ky2;
    const std::int32_t nx = s.geom.nx, ny = s.geom.ny;
    switch (s.op) {
        case kind::phsft:
            kro_extrpl_mod::ssr_phs(adj, wfld_slice, vmod_slice, kx2, ky2, vavr, ws, s.dz, nx, ny, opsign, plan_2dxf,
                                    plan_2dxi);
            return true;
        case kind::ssfou:
            if (c)
                kro_extrpl_mod::ssr_ssf_prepared(adj, wfld_slice, vmod_slice, c->prep, kx2, ky2, vavr, ws, s.dz, nx,
                                                 ny, opsign, plan_2dxf, plan_2dxi);
            else
                kro_extrpl_mod::ssr_ssf(adj, wfld_slice, vmod_slice, kx2, ky2, vavr, ws, s.dz, nx, ny, opsign,
                                        plan_2dxf, plan_2dxi);
            return true;
        case kind::impfd:
            // Both FD steps keep their band apart and damp locally.
            if (c)
                kro_extrpl_mod::ssr_ifd_prepared(adj, wfld_slice, vmod_slice, c->prep, kx2, ky2, vmin, ws, s.dz,
                                                 s.geom, s.extrap.fd, opsign, rwrk1d, cwrk1d, plan_2dxf, plan_2dxi,
                                                 true);
            else
                kro_extrpl_mod::ssr_ifd(adj, wfld_slice, vmod_slice, kx2, ky2, vmin, ws, s.dz, s.geom, s.extrap.fd,
                                        opsign, rwrk1d, cwrk1d, plan_2dxf, plan_2dxi, true);
            return true;
        case kind::foufd:
            if (c)
                kro_extrpl_mod::ssr_ffd_prepared(adj, wfld_slice, vmod_slice, c->prep, kx2, ky2, vffd, ws, s.dz,
                                                 s.geom, s.extrap.fd, opsign, rwrk1d, cwrk1d, plan_2dxf, plan_2dxi,
                                                 true);
            else
                kro_extrpl_mod::ssr_ffd(adj, wfld_slice, vmod_slice, kx2, ky2, vffd, ws, s.dz, s.geom, s.extrap.fd,
                                        opsign, rwrk1d, cwrk1d, plan_2dxf, plan_2dxi, true);
            return true;
        // Returns before anything has touched the slice, so the caller can still run the
        // multi-reference step on the unchanged input.
        case kind::phspi:
        case kind::ssfpi:
            return false;
        case kind::none:
            break;
    }
    // Reached only for kind::none. The function is [[noreturn]], which is why no value is returned
    // after it.
    unknown_oper();
}

}  // namespace

void kro_wfdexp_prepare(const core::FArray<float, 2>& vmod_slice, const core::FArray<float, 1>& vref_slice) {
    slice_cache& c = st.cache;
    // Cleared first and set again only in the last line, so each early return leaves the cache
    // marked as absent rather than half filled.
    c.vmod = nullptr;
    const kind k = st.op;
    if (st.kx2 == nullptr || k == kind::none || vmod_slice.extent(0) != st.geom.nx ||
        vmod_slice.extent(1) != st.geom.ny || vmod_slice.empty())
        return;  // oper makes its values itself (or stops)
    const std::size_t n = vmod_slice.size();
    const float* v = vmod_slice.data();
    // Drops the pointers and flags of the previous slice; a scheme that makes no ratios or levels
    // then leaves those fields at their defaults.
    c.prep = {};
    c.stats = kro_velref_mod::kro_velref_stats(vmod_slice);
    c.prep.vmax = statistics(c.stats, c.vmin, c.vavr);
    bool valid = true;  // a local flag: the pass runs in vectors
    // A NaN fails x > 0 and an infinity fails isfinite, so one such value, or a zero or negative
    // velocity, makes the whole slice invalid.
    for (float x : vmod_slice) valid &= x > 0.0f && std::isfinite(x);
    c.prep.valid = valid;
    static std::atomic<std::uint64_t> prepared{0};
    // Each pass through here takes a new number, the first being 1, so two prepared slices can be
    // told apart even when they share an address.
    c.prep.serial = ++prepared;
    const std::int32_t nvrf = st.extrap.nvrf;
    // With one reference no map is needed: apply leaves that case to ssr_epi, which makes a single
    // call with the first reference.
    const bool multi = (k == kind::phspi || k == kind::ssfpi) && nvrf >= 2;
    if (multi) {
        if (static_cast<std::int64_t>(vref_slice.size()) < nvrf) return;  // oper stops
        c.map.resize(st.geom.nx, st.geom.ny);
        kro_ssrepi_mod::ssr_epi_nearest(vmod_slice, vref_slice, nvrf, c.map);
    }
    // An empty vector is also a signal: apply takes it to mean that no ratios were made, as for
    // "phspi".
    c.ratio.clear();
    // The pointer is taken after the resize, which may move the storage. A reference of 2000 at a
    // point of velocity 2500 gives 2000 / 2500 - 1 = -0.2.
    auto ratios = [&](auto vref_of) {
        c.ratio.resize(n);
        for (std::size_t j = 0; j < n; ++j) c.ratio[j] = vref_of(j) / v[j] - 1.0f;
        c.prep.ratio = c.ratio.data();
    };
    if (k == kind::ssfou) ratios([&](std::size_t) { return c.vavr; });
    if (k == kind::foufd) ratios([&](std::size_t) { return 0.99f * c.vmin; });
    c.prep.vmin = c.vmin;
    // Levels are made for valid slices only; otherwise prep.levels keeps its default.
    if ((k == kind::impfd || k == kind::foufd) && valid) {
        kro_extrpl_mod::damp_levels_of(vmod_slice, c.vmin, c.prep.vmax, c.levels);
        c.prep.levels = &c.levels;
    }
    // Relies on the map filled above. Its entries count from 1, hence the - 1: entry 3 reads
    // element 2 of the list.
    if (k == kind::ssfpi && multi) ratios([&](std::size_t j) { return vref_slice.data()[c.map.data()[j] - 1]; });
    c.vref = vref_slice.data();
    c.vref_values.assign(vref_slice.begin(), vref_slice.end());
    c.vmod = vmod_slice.data();
}

kro_velref_mod::slice_stats kro_wfdexp_stats(const core::FArray<float, 2>& vmod_slice) {
    if (const slice_cache* c = prepared(vmod_slice)) return c->stats;
    return kro_velref_mod::kro_velref_stats(vmod_slice);
}

void kro_wfdexp_check(const base_struct_mod::extrap_settings& extrap) {
    const kind k = keyword(extrap.oper);
    if (k == kind::none) unknown_oper();
    if ((k == kind::phspi || k == kind::ssfpi) && extrap.nvrf < 1)
        core::stop_program([] { core::console_line("ERROR: nvrf has to be at least 1 for <phspi> and <ssfpi>"); });
    if (k == kind::impfd) {
        kro_extrpl_mod::coef_t alph, beta;
        std::int32_t nstep = 0;
        // The coefficients are thrown away; the call is made so that a dip the scheme does not
        // accept stops the run during set-up and not inside the frequency loop.
        kro_extrpl_mod::ifd_coeffts(alph, beta, nstep, extrap.fd.pdip);
    } else if (k == kind::foufd) {
        float alph = 0.0f, beta = 0.0f;
        kro_extrpl_mod::ffd_coeffts(alph, beta, 1.0f, extrap.fd.pdip);
    }
}

std::int32_t kro_wfdexp_init(const core::FArray<float, 1>& kx2_in, const core::FArray<float, 1>& ky2_in,
                             const base_struct_mod::slice_geom& geom_in, float dz_in,
                             const base_struct_mod::extrap_settings& extrap_in) {
    // Runs before anything is stored, so rejected settings never reach st.
    kro_wfdexp_check(extrap_in);
    st.kx2 = &kx2_in;
    st.ky2 = &ky2_in;
    st.geom = geom_in;
    st.dz = dz_in;
    st.extrap = extrap_in;
    st.op = keyword(extrap_in.oper);
    // The cached values depend on the geometry and the keyword, so they must not outlive a new
    // set-up even if the next slice has the same address.
    st.cache.vmod = nullptr;
    ++st.setups;
    // Only the two finite-difference schemes need this. omp_get_max_threads reports the current
    // limit for a team, so the thread count should be settled before init and not raised
    // afterwards.
    if (st.op == kind::impfd || st.op == kind::foufd)
        kro_extrpl_mod::kro_extrpl_lines(omp_get_max_threads(), std::max(geom_in.nx, geom_in.ny));
    return 0;
}

const settings& kro_wfdexp_settings() {
    // The null pointers left by clos double as the sign that no set-up is in force.
    if (st.kx2 == nullptr || st.ky2 == nullptr)
        core::stop_program([] { core::console_line("ERROR: kro_wfdexp_oper: no extrapolation set up"); });
    return st;
}

bool kro_wfdexp_single(bool adj, std::int32_t opsign, const slice_t& wfld_slice,
                       const core::FArray<float, 2>& vmod_slice, float ws, float vmin, float vavr,
                       core::FArray<float, 1>& rwrk1d, core::FArray<cmplx, 1>& cwrk1d, const plan_t& plan_2dxf,
                       const plan_t& plan_2dxi) {
    // The prepared values where this is the prepared slice and the
    // statistics given are its own.
    const slice_cache* c = prepared(vmod_slice);
    // The ratios belong to the reference they were made with. If the prepared mean is 2500 and the
    // caller passes 2400, using them would correct about the wrong velocity, so the step makes its
    // own.
    if (c && (c->vmin != vmin || c->vavr != vavr)) c = nullptr;
    return single(adj, opsign, wfld_slice, vmod_slice, ws, vmin, vavr, c, rwrk1d, cwrk1d, plan_2dxf, plan_2dxi);
}

void step_op::apply(bool adj) const {
    const settings& s = kro_wfdexp_settings();
    // Work arrays not handed over are those the keyword does not use.
    core::FArray<std::int32_t, 2> no_iwrk2d;
    core::FArray<float, 1> no_rwrk1d;
    core::FArray<cmplx, 1> no_cwrk1d;
    core::FArray<cmplx, 3> no_cwrk3d;
    // A null pointer is replaced by an empty local array, so the references below are bound in
    // every case.
    auto& iwrk2d = work_.iwrk2d ? *work_.iwrk2d : no_iwrk2d;
    auto& rwrk1d = work_.rwrk1d ? *work_.rwrk1d : no_rwrk1d;
    auto& cwrk1d = work_.cwrk1d ? *work_.cwrk1d : no_cwrk1d;
    auto& cwrk3d = work_.cwrk3d ? *work_.cwrk3d : no_cwrk3d;
    // This lookup also compares the reference list, so a changed list makes even the
    // single-reference schemes work without the cache.
    const slice_cache* c = prepared(*vmod_, *vref_);
    float vmin = 0.0f, vavr = 0.0f;
    if (c)
        vmin = c->vmin, vavr = c->vavr;
    else
        statistics(kro_velref_mod::kro_velref_stats(*vmod_), vmin, vavr);
    if (single(adj, opsign_, work_.slice, *vmod_, ws_, vmin, vavr, c, rwrk1d, cwrk1d, *work_.plan_2dxf,
               *work_.plan_2dxi))
        return;
    // Only "phspi" and "ssfpi" get this far: the other keywords have returned, and kind::none has
    // stopped the run.
    const auto fxop = s.op == kind::phspi ? kro_extrpl_mod::ssr_phs : kro_extrpl_mod::ssr_ssf;
    const std::int32_t nx = s.geom.nx, ny = s.geom.ny, nvrf = s.extrap.nvrf;
    // All threads read the one prepared map, and the thread's own iwrk2d stays untouched. The
    // check is called here because this path bypasses ssr_epi.
    if (c && nvrf >= 2) {
        kro_ssrepi_mod::ssr_epi_check(work_.slice, *vmod_, *vref_, nx, ny, nvrf, c->map, cwrk3d, nullptr);
        // The ratios are passed on only for a valid slice, since a zero velocity would have put a
        // division by zero into them; a null pointer stands for no prepared ratios.
        kro_ssrepi_mod::ssr_epi_combine(adj, fxop, work_.slice, *vmod_, *vref_, *s.kx2, *s.ky2, ws_, s.dz, nx, ny,
                                        nvrf, opsign_, c->map, nullptr, cwrk3d, *work_.plan_2dxf, *work_.plan_2dxi,
                                        c->ratio.empty() || !c->prep.valid ? nullptr : c->ratio.data());
        return;
    }
    kro_ssrepi_mod::ssr_epi(adj, fxop, work_.slice, *vmod_, *vref_, *s.kx2, *s.ky2, ws_, s.dz, nx, ny, nvrf, opsign_,
                            iwrk2d, cwrk3d, *work_.plan_2dxf, *work_.plan_2dxi);
}

void step_op::operator()(bool adj, bool add, std::span<cmplx> modl, std::span<cmplx> data) const {
    const std::span<cmplx> in = adj ? data : modl;
    const std::span<cmplx> out = adj ? modl : data;
    cmplx* w = work_.slice.data();
    const std::size_t n = static_cast<std::size_t>(work_.slice.size());
    // Longer spans are accepted, but only their first n values are read or written.
    if (in.size() < n || out.size() < n)
        core::stop_program([] { core::console_line("ERROR: kro_wfdexp_mod::step_op: slice shorter than nx * ny"); });
    // The input goes into the thread's slice first, which overwrites what was there; the step then
    // works on that copy and not on the input span.
    std::copy_n(in.begin(), n, w);
    apply(adj);
    if (add)
        for (std::size_t k = 0; k < n; ++k) out[k] += w[k];
    else
        std::copy_n(w, n, out.begin());
}

std::int32_t kro_wfdexp_oper(bool adj, std::int32_t opsign, const slice_t& wfld_slice,
                             const core::FArray<float, 2>& vmod_slice, const core::FArray<float, 1>& vref_slice,
                             float ws, core::FArray<std::int32_t, 2>& iwrk2d, core::FArray<float, 1>& rwrk1d,
                             core::FArray<cmplx, 1>& cwrk1d, core::FArray<cmplx, 3>& cwrk3d, const plan_t& plan_2dxf,
                             const plan_t& plan_2dxi) {
    // The operator holds pointers to these arguments and lives only for this one statement, so
    // they outlive it.
    step_op(opsign, vmod_slice, vref_slice, ws, {wfld_slice, &iwrk2d, &rwrk1d, &cwrk1d, &cwrk3d, &plan_2dxf, &plan_2dxi})
        .apply(adj);
    return 0;
}

std::int32_t kro_wfdexp_clos() {
    st.geom = {};
    st.dz = 0.0f;
    st.kx2 = nullptr;
    st.ky2 = nullptr;
    // The slice may be freed after the group and its address used again, so the key must not
    // survive.
    st.cache.vmod = nullptr;
    // Called whatever the keyword was, so it also runs after groups for which init made no
    // matching call.
    kro_extrpl_mod::kro_extrpl_lines(0, 0);
    return 0;
}

}  // namespace kro_wfdexp_mod
