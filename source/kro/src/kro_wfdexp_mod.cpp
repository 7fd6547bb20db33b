#include "kro_wfdexp_mod.h"

#include <algorithm>
#include <cfloat>

#include "console_line.h"
#include "fixstr.h"
#include "guarded_exit.h"
#include "kro_extrpl_mod.h"
#include "kro_ssrepi_mod.h"

namespace kro_wfdexp_mod {

namespace {

// Set-up of the current shot group.
struct state {
    const core::FArray<float, 1>* kx2 = nullptr;
    const core::FArray<float, 1>* ky2 = nullptr;
    base_struct_mod::slice_geom geom;
    float dz = 0.0f;
    base_struct_mod::extrap_settings extrap;
};

state st;

enum class kind { phsft, ssfou, impfd, foufd, phspi, ssfpi, none };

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

}  // namespace

void kro_wfdexp_check(const base_struct_mod::extrap_settings& extrap) {
    const kind k = keyword(extrap.oper);
    if (k == kind::none) unknown_oper();
    if ((k == kind::phspi || k == kind::ssfpi) && extrap.nvrf < 1)
        core::stop_program([] { core::console_line("ERROR: nvrf has to be at least 1 for <phspi> and <ssfpi>"); });
    if (k == kind::impfd) {
        kro_extrpl_mod::coef_t alph, beta;
        std::int32_t nstep = 0;
        kro_extrpl_mod::ifd_coeffts(alph, beta, nstep, extrap.fd.pdip);
    } else if (k == kind::foufd) {
        float alph = 0.0f, beta = 0.0f;
        kro_extrpl_mod::ffd_coeffts(alph, beta, 1.0f, extrap.fd.pdip);
    }
}

std::int32_t kro_wfdexp_init(const core::FArray<float, 1>& kx2_in, const core::FArray<float, 1>& ky2_in,
                             const base_struct_mod::slice_geom& geom_in, float dz_in,
                             const base_struct_mod::extrap_settings& extrap_in) {
    kro_wfdexp_check(extrap_in);
    st.kx2 = &kx2_in;
    st.ky2 = &ky2_in;
    st.geom = geom_in;
    st.dz = dz_in;
    st.extrap = extrap_in;
    return 0;
}

void step_op::apply(bool adj) const {
    if (st.kx2 == nullptr || st.ky2 == nullptr)
        core::stop_program([] { core::console_line("ERROR: kro_wfdexp_oper: no extrapolation set up"); });
    const slice_t& wfld_slice = work_.slice;
    const core::FArray<float, 2>& vmod_slice = *vmod_;
    const core::FArray<float, 1>& vref_slice = *vref_;
    const float ws = ws_;
    const std::int32_t opsign = opsign_;
    // Work arrays not handed over are those the keyword does not use.
    core::FArray<std::int32_t, 2> no_iwrk2d;
    core::FArray<float, 1> no_rwrk1d;
    core::FArray<cmplx, 1> no_cwrk1d;
    core::FArray<cmplx, 3> no_cwrk3d;
    auto& iwrk2d = work_.iwrk2d ? *work_.iwrk2d : no_iwrk2d;
    auto& rwrk1d = work_.rwrk1d ? *work_.rwrk1d : no_rwrk1d;
    auto& cwrk1d = work_.cwrk1d ? *work_.cwrk1d : no_cwrk1d;
    auto& cwrk3d = work_.cwrk3d ? *work_.cwrk3d : no_cwrk3d;
    const plan_t& plan_2dxf = *work_.plan_2dxf;
    const plan_t& plan_2dxi = *work_.plan_2dxi;
    // Velocity statistics of the slice.
    float vmin = FLT_MAX;
    for (float v : vmod_slice)
        if (v < vmin) vmin = v;
    float vsum = 0.0f;
    for (float v : vmod_slice) vsum += v;
    const std::int32_t nx = st.geom.nx, ny = st.geom.ny;
    const float vavr = vsum / static_cast<float>(nx) / static_cast<float>(ny);
    const float vffd = 0.99f * vmin;

    const auto& kx2 = *st.kx2;
    const auto& ky2 = *st.ky2;
    const std::int32_t nvrf = st.extrap.nvrf;
    switch (keyword(st.extrap.oper)) {
        case kind::phsft:
            kro_extrpl_mod::ssr_phs(adj, wfld_slice, vmod_slice, kx2, ky2, vavr, ws, st.dz, nx, ny, opsign,
                                    plan_2dxf, plan_2dxi);
            break;
        case kind::ssfou:
            kro_extrpl_mod::ssr_ssf(adj, wfld_slice, vmod_slice, kx2, ky2, vavr, ws, st.dz, nx, ny, opsign,
                                    plan_2dxf, plan_2dxi);
            break;
        case kind::impfd:
            kro_extrpl_mod::ssr_ifd(adj, wfld_slice, vmod_slice, kx2, ky2, vmin, ws, st.dz, st.geom, st.extrap.fd,
                                    opsign, rwrk1d, cwrk1d, plan_2dxf, plan_2dxi);
            break;
        case kind::foufd:
            kro_extrpl_mod::ssr_ffd(adj, wfld_slice, vmod_slice, kx2, ky2, vffd, ws, st.dz, st.geom, st.extrap.fd,
                                    opsign, rwrk1d, cwrk1d, plan_2dxf, plan_2dxi);
            break;
        case kind::phspi:
            kro_ssrepi_mod::ssr_epi(adj, kro_extrpl_mod::ssr_phs, wfld_slice, vmod_slice, vref_slice, kx2, ky2, ws,
                                    st.dz, nx, ny, nvrf, opsign, iwrk2d, cwrk3d, plan_2dxf, plan_2dxi);
            break;
        case kind::ssfpi:
            kro_ssrepi_mod::ssr_epi(adj, kro_extrpl_mod::ssr_ssf, wfld_slice, vmod_slice, vref_slice, kx2, ky2, ws,
                                    st.dz, nx, ny, nvrf, opsign, iwrk2d, cwrk3d, plan_2dxf, plan_2dxi);
            break;
        case kind::none:
            unknown_oper();
    }
}


void step_op::operator()(bool adj, bool add, std::span<cmplx> modl, std::span<cmplx> data) const {
    const std::span<cmplx> in = adj ? data : modl;
    const std::span<cmplx> out = adj ? modl : data;
    cmplx* w = work_.slice.data();
    const std::size_t n = static_cast<std::size_t>(work_.slice.size());
    if (in.size() < n || out.size() < n)
        core::stop_program([] { core::console_line("ERROR: kro_wfdexp_mod::step_op: slice shorter than nx * ny"); });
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
    step_op(opsign, vmod_slice, vref_slice, ws, {wfld_slice, &iwrk2d, &rwrk1d, &cwrk1d, &cwrk3d, &plan_2dxf, &plan_2dxi})
        .apply(adj);
    return 0;
}

std::int32_t kro_wfdexp_clos() {
    st.geom = {};
    st.dz = 0.0f;
    st.kx2 = nullptr;
    st.ky2 = nullptr;
    return 0;
}

}  // namespace kro_wfdexp_mod
