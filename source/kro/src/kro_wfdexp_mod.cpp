#include "kro_wfdexp_mod.h"

#include <algorithm>

#include "console_line.h"
#include "fixstr.h"
#include "guarded_exit.h"
#include "kro_extrpl_mod.h"
#include "kro_ssrepi_mod.h"
#include "kro_velref_mod.h"

namespace kro_wfdexp_mod {

namespace {

settings st;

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
    st.op = keyword(extrap_in.oper);
    return 0;
}

const settings& kro_wfdexp_settings() {
    if (st.kx2 == nullptr || st.ky2 == nullptr)
        core::stop_program([] { core::console_line("ERROR: kro_wfdexp_oper: no extrapolation set up"); });
    return st;
}

bool kro_wfdexp_single(bool adj, std::int32_t opsign, const slice_t& wfld_slice,
                       const core::FArray<float, 2>& vmod_slice, float ws, float vmin, float vavr,
                       core::FArray<float, 1>& rwrk1d, core::FArray<cmplx, 1>& cwrk1d, const plan_t& plan_2dxf,
                       const plan_t& plan_2dxi) {
    const settings& s = kro_wfdexp_settings();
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
            kro_extrpl_mod::ssr_ssf(adj, wfld_slice, vmod_slice, kx2, ky2, vavr, ws, s.dz, nx, ny, opsign, plan_2dxf,
                                    plan_2dxi);
            return true;
        case kind::impfd:
            kro_extrpl_mod::ssr_ifd(adj, wfld_slice, vmod_slice, kx2, ky2, vmin, ws, s.dz, s.geom, s.extrap.fd, opsign,
                                    rwrk1d, cwrk1d, plan_2dxf, plan_2dxi);
            return true;
        case kind::foufd:
            kro_extrpl_mod::ssr_ffd(adj, wfld_slice, vmod_slice, kx2, ky2, vffd, ws, s.dz, s.geom, s.extrap.fd, opsign,
                                    rwrk1d, cwrk1d, plan_2dxf, plan_2dxi);
            return true;
        case kind::phspi:
        case kind::ssfpi:
            return false;
        case kind::none:
            break;
    }
    unknown_oper();
}

void step_op::apply(bool adj) const {
    const settings& s = kro_wfdexp_settings();
    // Work arrays not handed over are those the keyword does not use.
    core::FArray<std::int32_t, 2> no_iwrk2d;
    core::FArray<float, 1> no_rwrk1d;
    core::FArray<cmplx, 1> no_cwrk1d;
    core::FArray<cmplx, 3> no_cwrk3d;
    auto& iwrk2d = work_.iwrk2d ? *work_.iwrk2d : no_iwrk2d;
    auto& rwrk1d = work_.rwrk1d ? *work_.rwrk1d : no_rwrk1d;
    auto& cwrk1d = work_.cwrk1d ? *work_.cwrk1d : no_cwrk1d;
    auto& cwrk3d = work_.cwrk3d ? *work_.cwrk3d : no_cwrk3d;
    const kro_velref_mod::slice_stats v = kro_velref_mod::kro_velref_stats(*vmod_);
    const float vavr = v.vsum / static_cast<float>(s.geom.nx) / static_cast<float>(s.geom.ny);
    if (kro_wfdexp_single(adj, opsign_, work_.slice, *vmod_, ws_, v.vmin, vavr, rwrk1d, cwrk1d, *work_.plan_2dxf,
                          *work_.plan_2dxi))
        return;
    const auto fxop = s.op == kind::phspi ? kro_extrpl_mod::ssr_phs : kro_extrpl_mod::ssr_ssf;
    kro_ssrepi_mod::ssr_epi(adj, fxop, work_.slice, *vmod_, *vref_, *s.kx2, *s.ky2, ws_, s.dz, s.geom.nx, s.geom.ny,
                            s.extrap.nvrf, opsign_, iwrk2d, cwrk3d, *work_.plan_2dxf, *work_.plan_2dxi);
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
