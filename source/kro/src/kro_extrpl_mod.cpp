#include "kro_extrpl_mod.h"

#include <cmath>

#include "console_line.h"
#include "guarded_exit.h"

namespace kro_extrpl_mod {

namespace {

[[noreturn]] void refuse(const char* who, const char* what) {
    core::stop_program([who, what] { core::console_line(std::string("ERROR: ") + who + ":", what); });
}

void check_slice(const char* who, const slice_t& wfld_slice, std::int32_t nx, std::int32_t ny) {
    if (nx < 1 || ny < 1 || wfld_slice.extent(0) != nx || wfld_slice.extent(1) != ny)
        refuse(who, "the slice is not nx by ny");
}

void check_maps(const char* who, const core::FArray<float, 1>& kx2, const core::FArray<float, 1>& ky2, std::int32_t nx,
                std::int32_t ny) {
    if (static_cast<std::int64_t>(kx2.size()) < nx || static_cast<std::int64_t>(ky2.size()) < ny)
        refuse(who, "wavenumber maps shorter than nx or ny");
}

void check_velocity_slice(const char* who, const core::FArray<float, 2>& vmod_slice, std::int32_t nx, std::int32_t ny) {
    if (vmod_slice.extent(0) != nx || vmod_slice.extent(1) != ny) refuse(who, "the velocity slice is not nx by ny");
}

void check_scalars(const char* who, float vref, float ws) {
    if (!(ws > 0.0f) || !std::isfinite(ws)) refuse(who, "the angular frequency ws must be positive");
    if (!(vref > 0.0f) || !std::isfinite(vref)) refuse(who, "the reference velocity must be positive");
}

void check_plans(const char* who, const slice_t& wfld_slice, const plan_t& f, const plan_t& i) {
    if (!f.made() || !i.made() || f.array().data() != wfld_slice.data() || i.array().data() != wfld_slice.data())
        refuse(who, "the plan pair was not made on this slice");
}

// (a + ib)(c + id) in single precision.
inline void times(cmplx& s, float c, float d) {
    const float a = s.real(), b = s.imag();
    s = {a * c - b * d, a * d + b * c};
}

void phase_factor(std::int32_t psign, const slice_t& w, const float* kx2, const float* ky2, float vref, float ws,
                  float dz, std::int32_t nx, std::int32_t ny) {
    const float wov = ws / vref;
    const float wov2 = wov * wov;
    const float pw = static_cast<float>(psign) * wov * dz;
    const float ew = -wov * dz;
    cmplx* p = w.data();
    for (std::int32_t iy = 0; iy < ny; ++iy) {
        const float ky = ky2[iy] / wov2;
        cmplx* row = p + static_cast<std::int64_t>(iy) * nx;
        for (std::int32_t ix = 0; ix < nx; ++ix) {
            const float kz2 = 1.0f - ky - kx2[ix] / wov2;
            if (kz2 >= 0.0f) {
                const float phase = pw * std::sqrt(kz2);
                float s, c;
                ::sincosf(phase, &s, &c);
                times(row[ix], c, s);
            } else {
                row[ix] *= std::exp(ew * std::sqrt(-kz2));
            }
        }
    }
}

// Returns false when a velocity is not positive and finite.
bool split_step(std::int32_t psign, const slice_t& w, const float* v, float vref, float ws, float dz, std::int32_t nx,
                std::int32_t ny) {
    const float wov = ws / vref;
    const float pw = static_cast<float>(psign) * wov * dz;
    cmplx* p = w.data();
    const std::int64_t n = static_cast<std::int64_t>(nx) * ny;
    bool ok = true;
    for (std::int64_t k = 0; k < n; ++k) {
        ok = ok && v[k] > 0.0f && std::isfinite(v[k]);
        const float split = pw * (vref / v[k] - 1.0f);
        float s, c;
        ::sincosf(split, &s, &c);
        times(p[k], c, s);
    }
    return ok;
}

inline std::int32_t sign_of(bool adj, std::int32_t opsign) { return adj ? -opsign : opsign; }

}  // namespace

void phase_shift(bool adj, const slice_t& wfld_slice, const core::FArray<float, 1>& kx2,
                 const core::FArray<float, 1>& ky2, float vref, float ws, float dz, std::int32_t nx, std::int32_t ny,
                 std::int32_t opsign) {
    check_slice("phase_shift", wfld_slice, nx, ny);
    check_maps("phase_shift", kx2, ky2, nx, ny);
    check_scalars("phase_shift", vref, ws);
    phase_factor(sign_of(adj, opsign), wfld_slice, kx2.data(), ky2.data(), vref, ws, dz, nx, ny);
}

void ssf_correct(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice, float vref, float ws,
                 float dz, std::int32_t nx, std::int32_t ny, std::int32_t opsign) {
    check_slice("ssf_correct", wfld_slice, nx, ny);
    check_velocity_slice("ssf_correct", vmod_slice, nx, ny);
    check_scalars("ssf_correct", vref, ws);
    if (!split_step(sign_of(adj, opsign), wfld_slice, vmod_slice.data(), vref, ws, dz, nx, ny))
        refuse("ssf_correct", "velocities must be positive");
}

std::int32_t ssr_phs(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                     const core::FArray<float, 1>& kx2, const core::FArray<float, 1>& ky2, float vref, float ws,
                     float dz, std::int32_t nx, std::int32_t ny, std::int32_t opsign, const plan_t& plan_2dxf,
                     const plan_t& plan_2dxi) {
    check_slice("ssr_phs", wfld_slice, nx, ny);
    check_plans("ssr_phs", wfld_slice, plan_2dxf, plan_2dxi);
    check_maps("ssr_phs", kx2, ky2, nx, ny);
    check_scalars("ssr_phs", vref, ws);
    const std::int32_t psign = sign_of(adj, opsign);
    base_fftwv3_mod::sfftw_dft_2dx_oper(adj ? plan_2dxi : plan_2dxf);
    phase_factor(psign, wfld_slice, kx2.data(), ky2.data(), vref, ws, dz, nx, ny);
    base_fftwv3_mod::sfftw_dft_2dx_oper(adj ? plan_2dxf : plan_2dxi);
    return 0;
}

std::int32_t ssr_ssf(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                     const core::FArray<float, 1>& kx2, const core::FArray<float, 1>& ky2, float vref, float ws,
                     float dz, std::int32_t nx, std::int32_t ny, std::int32_t opsign, const plan_t& plan_2dxf,
                     const plan_t& plan_2dxi) {
    check_slice("ssr_ssf", wfld_slice, nx, ny);
    check_plans("ssr_ssf", wfld_slice, plan_2dxf, plan_2dxi);
    check_maps("ssr_ssf", kx2, ky2, nx, ny);
    check_velocity_slice("ssr_ssf", vmod_slice, nx, ny);
    check_scalars("ssr_ssf", vref, ws);
    const std::int32_t psign = sign_of(adj, opsign);
    bool ok = true;
    if (adj) {
        ok = split_step(psign, wfld_slice, vmod_slice.data(), vref, ws, dz, nx, ny);
        if (!ok) refuse("ssr_ssf", "velocities must be positive");
        base_fftwv3_mod::sfftw_dft_2dx_oper(plan_2dxi);
        phase_factor(psign, wfld_slice, kx2.data(), ky2.data(), vref, ws, dz, nx, ny);
        base_fftwv3_mod::sfftw_dft_2dx_oper(plan_2dxf);
    } else {
        base_fftwv3_mod::sfftw_dft_2dx_oper(plan_2dxf);
        phase_factor(psign, wfld_slice, kx2.data(), ky2.data(), vref, ws, dz, nx, ny);
        base_fftwv3_mod::sfftw_dft_2dx_oper(plan_2dxi);
        ok = split_step(psign, wfld_slice, vmod_slice.data(), vref, ws, dz, nx, ny);
        if (!ok) refuse("ssr_ssf", "velocities must be positive");
    }
    return 0;
}

}  // namespace kro_extrpl_mod
