// The forward tomography composed from the library's pieces, one frequency
// at a time, as the reference of the operator tests of the library's kernel
// and of wavetomo's.
#pragma once

#include <algorithm>
#include <complex>
#include <string>
#include <vector>

#include "farray.h"
#include "kro_bornsc_mod.h"
#include "kro_fileio_mod.h"
#include "kro_glocal_mod.h"
#include "kro_imgcon_mod.h"
#include "kro_kernel_mod.h"
#include "kro_tapers_mod.h"
#include "kro_velref_mod.h"
#include "kro_wfdexp_mod.h"

namespace tomography_reference {

using cplx = std::complex<float>;

using kro_kernel_mod::plane_of;
using kro_kernel_mod::slice_t;

inline void copy_in(const slice_t& s, kro_kernel_mod::plane p) { std::copy_n(p.p, s.size(), s.data()); }
inline void copy_out(kro_kernel_mod::plane p, const slice_t& s) { std::copy_n(s.data(), s.size(), p.p); }

// The forward tomography composed from the library's pieces, one
// frequency at a time on the first thread's slices, added into the image
// data set `tag` (zero-filled first). Per shot group and frequency: the
// traces placed on level 1; both background fields stepped down, then
// tapered, and kept per level; from level 2 on, the scattered field of each
// side T E (a + dv B u) from the scattered field a and the background u of
// the level above (B the Born scattering, dv the perturbation of the
// layer crossed); the image of every level of the window from the scattered
// source field with the background receiver field and the background source
// field with the scattered receiver field. The step and the reference
// velocities are the variant's of k where it names its own.
inline void reference_tomfwd(kro_kernel_mod::kernel_record& k, const std::string& tag) {
    auto& p = k.pgrid;
    auto& o = k.ogrid;
    auto& t = k.threads.front();
    const std::int32_t nx = p.ax.n, ny = p.ay.n, nz = p.nzstep, nw = k.dgrid.aw.n;
    kro_fileio_mod::kro_fio_rimg_init(k.igrid, tag);
    for (std::int32_t ish = 1; ish <= k.dgrid.nshg; ++ish) {
        const std::int32_t bx = o.ax.n, by = o.ay.n, bz = o.az.n;
        kro_glocal_mod::kro_glocal(p, o, k.vgrid, k.dgrid, k.igrid, k.hgrid, ish);
        if (kro_kernel_mod::skip_group(k.igrid, o)) continue;
        kro_kernel_mod::kro_arrays_rset(k, bx, by, bz);
        const std::int32_t ishx = k.igrid.stkimg ? 1 : (ish - 1) % k.dgrid.asx.n + 1;
        const std::int32_t ishy = k.igrid.stkimg ? 1 : ((ish - 1) / k.dgrid.asx.n) % k.dgrid.asy.n + 1;
        kro_wfdexp_mod::kro_wfdexp_init(k.kx2, k.ky2, {nx, ny, p.ax.d, p.ay.d}, p.az.d, p.extrap);
        kro_velref_mod::kro_velref_init(p.extrap.nvrf);
        kro_imgcon_mod::kro_imgcon_init(o, p, nw, k.dgrid.nshg, k.index_mxs, k.index_mxr, k.index_mys, k.index_myr);
        kro_bornsc_mod::kro_bornsc_init(k.kx2, k.ky2, p.ax.d, p.ay.d, p.az.d, nx, ny, p.extrap.nvrf, k.bscnop,
                                        k.bsctyp.view(), k.bsccoe.view());
        core::FArray<cplx, 2> csou(k.dgrid.ntrs, nw), crec(k.dgrid.ntrg, nw);
        kro_fileio_mod::kro_fio_csou(csou, k.dgrid, 1, nw, ish, "csou", "reed");
        kro_fileio_mod::kro_fio_crec(crec, k.dgrid, 1, nw, ish, "crec", "reed");
        core::FArray<cplx, 4> u(nx, ny, nw, nz), v(nx, ny, nw, nz), as(nx, ny, nw, nz), ar(nx, ny, nw, nz);
        kro_glocal_mod::kro_wfs_init(true, false, u, 1, csou, k.dgrid, p);
        kro_glocal_mod::kro_wfr_init(true, false, v, 1, crec, k.dgrid, p);
        // Velocity, its references and the perturbation of every layer.
        std::vector<core::FArray<float, 2>> vel(nz), dv(nz);
        std::vector<core::FArray<float, 1>> vref(nz);
        for (std::int32_t iz = 1; iz < nz; ++iz) {
            vel[iz].resize(nx, ny);
            dv[iz].resize(nx, ny);
            vref[iz].resize(p.extrap.nvrf);
            kro_fileio_mod::kro_fio_velo(vel[iz], k.vgrid, p, iz, "bvel", "reed");
            if (k.variant.velref)
                k.variant.velref(vel[iz], vref[iz]);
            else
                kro_velref_mod::kro_velref_oper(vel[iz], vref[iz]);
            kro_fileio_mod::kro_fio_velo(dv[iz], k.vgrid, p, iz, "dvel", "reed");
        }
        std::vector<core::FArray<float, 4>> img(nz + 1);
        for (auto& m : img) {
            m.resize(o.ahx.n, o.ahy.n, o.ax.n, o.ay.n);
            m.fill(0.0f);
        }
        auto step = [&](const slice_t& sl, const kro_kernel_mod::plan_t& f, const kro_kernel_mod::plan_t& i,
                        std::int32_t iz, float ws) {
            if (k.variant.step)
                k.variant.step(false, -1, sl, vel[iz], vref[iz], ws, t.iwrk2d, t.rwrk1d, t.cwrk1d, t.cwrk3d, f, i,
                               &t.fwrk2d);
            else
                kro_wfdexp_mod::kro_wfdexp_oper(false, -1, sl, vel[iz], vref[iz], ws, t.iwrk2d, t.rwrk1d, t.cwrk1d,
                                                t.cwrk3d, f, i);
            kro_tapers_mod::kro_tapers_oper(sl, nx, ny);
        };
        for (std::int32_t iwb = 1; iwb <= k.wblock.nb; ++iwb) {
            const base_struct_mod::axis aws{k.wblock.blen(iwb), k.wblock.ds, k.wblock.os(iwb)};
            for (std::int32_t iws = 1; iws <= aws.n; ++iws) {
                const float ws = kro_kernel_mod::frequency(aws, iws);
                const std::int32_t iw = k.wblock.indx(iwb) + iws - 1;
                for (std::int32_t iz = 1; iz < nz; ++iz) {
                    copy_in(t.dwfs_slice, plane_of(u, iw, iz));
                    step(t.dwfs_slice, t.plan_2dsf, t.plan_2dsi, iz, ws);
                    copy_out(plane_of(u, iw, iz + 1), t.dwfs_slice);
                    copy_in(t.dwfr_slice, plane_of(v, iw, iz));
                    step(t.dwfr_slice, t.plan_2drf, t.plan_2dri, iz, ws);
                    copy_out(plane_of(v, iw, iz + 1), t.dwfr_slice);
                }
                for (std::int32_t iz = 2; iz <= nz; ++iz) {
                    for (const bool source : {true, false}) {
                        auto& a = source ? as : ar;
                        const slice_t& sl = source ? t.dwfs_slice : t.dwfr_slice;
                        kro_bornsc_mod::kro_bornsc_oper(t.bwfs_slice, plane_of(source ? u : v, iw, iz - 1),
                                                        t.wtmp_slice, vel[iz - 1], vref[iz - 1], t.iwrk2d, ws, -1,
                                                        t.plan_2dtf, t.plan_2dti);
                        copy_in(sl, plane_of(a, iw, iz - 1));
                        for (std::int32_t iy = 1; iy <= ny; ++iy)
                            for (std::int32_t ix = 1; ix <= nx; ++ix) {
                                const cplx g = t.bwfs_slice(ix, iy);
                                const float d = dv[iz - 1](ix, iy);
                                sl(ix, iy) += cplx(d * g.real(), d * g.imag());
                            }
                        if (source)
                            step(sl, t.plan_2dsf, t.plan_2dsi, iz - 1, ws);
                        else
                            step(sl, t.plan_2drf, t.plan_2dri, iz - 1, ws);
                        copy_out(plane_of(a, iw, iz), sl);
                    }
                    if (o.index_outpro_zmin <= iz && iz <= o.index_outpro_zmax) {
                        kro_imgcon_mod::kro_imgcon_real_oper(false, img[iz], plane_of(as, iw, iz),
                                                             plane_of(v, iw, iz), ws, "sou");
                        kro_imgcon_mod::kro_imgcon_real_oper(false, img[iz], plane_of(u, iw, iz),
                                                             plane_of(ar, iw, iz), ws, "rec");
                    }
                }
            }
        }
        for (std::int32_t iz = o.index_outpro_zmin; iz <= o.index_outpro_zmax; ++iz) {
            if (iz < 2 || iz > nz) continue;
            const std::int32_t jz = iz - o.index_outpro_zmin + 1;
            core::FArray<float, 4> stored(o.ahx.n, o.ahy.n, o.ax.n, o.ay.n);
            kro_fileio_mod::kro_fio_rimg(stored, k.igrid, o, jz, ishx, ishy, tag, "reed");
            for (std::size_t i = 0; i < stored.size(); ++i) stored[i] += img[iz][i];
            kro_fileio_mod::kro_fio_rimg(stored, k.igrid, o, jz, ishx, ishy, tag, "rite");
        }
        kro_bornsc_mod::kro_bornsc_clos();
        kro_imgcon_mod::kro_imgcon_clos();
        kro_velref_mod::kro_velref_clos();
        kro_wfdexp_mod::kro_wfdexp_clos();
    }
}

}  // namespace tomography_reference
