/*
 * Runs wavetomo's tomography over the shot groups, on one run record held in static state. Set-up
 * fills that record through the common kernel, with this variant's step, reference velocities and
 * extra imitation mode, and must come before any operator call. The operator then writes the
 * histories, prepares the outputs and, for each shot group, fits the grids and arrays, opens the
 * numerical modules, runs the group and closes them. Ordinary groups go to the common kernel,
 * while the imitation builds its receiver field here, stepping upward and injecting a background
 * image.
 */
#include "kro_kernel_olk_mod.h"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base_fftwv3_mod.h"
#include "console_line.h"
#include "kro_bornsc_mod.h"
#include "kro_fileio_mod.h"
#include "kro_fileio_olk_mod.h"
#include "kro_glocal_mod.h"
#include "kro_histos_mod.h"
#include "kro_histos_olk_mod.h"
#include "kro_imgcon_mod.h"
#include "kro_report_mod.h"
#include "kro_velref_mod.h"
#include "kro_velref_olk_mod.h"
#include "kro_wfdexp_mod.h"
#include "kro_wfdexp_olk_mod.h"
#include "vak_surface.h"

namespace kro_kernel_olk_mod {

namespace {

using kro_kernel_mod::kernel_record;
using kro_kernel_mod::thread_record;

// The module's state: the record of the run.
kernel_record& rec() {
    // Built on the first call and kept until the program ends, so a second run in the same process
    // works on the same record.
    static kernel_record r;
    return r;
}

// Threads are counted from 1, as in the loops below: thr(1) is threads[0].
thread_record& thr(std::int32_t ith) { return rec().threads[static_cast<std::size_t>(ith - 1)]; }

// The text is passed with its length, so it needs no terminating null.
[[noreturn]] void fatal(const std::string& message) {
    erexit_(message.data(), static_cast<std::uint32_t>(message.size()));
}

// Copies elements without resizing, so dst must already hold at least as many as src.
template <class T, std::size_t R>
void copy_all(core::FArray<T, R>& dst, const core::FArray<T, R>& src) {
    std::copy(src.begin(), src.end(), dst.begin());
}

using cplx = std::complex<float>;
using slice_t = base_fftwv3_mod::fft_block<2>;
using base_struct_mod::axis;

using kro_kernel_mod::plane;

// iws counts frequencies within the current block, not over the whole frequency axis.
plane level(core::FArray<cplx, 4>& w, std::int32_t iws, std::int32_t iz) { return kro_kernel_mod::plane_of(w, iws, iz); }

// In both directions the slice gives the number of samples, so the plane must be contiguous and at
// least as large.
void put(const slice_t& dst, const plane& src) { std::copy_n(src.p, dst.size(), dst.data()); }
void put(const plane& dst, const slice_t& src) { std::copy_n(src.data(), src.size(), dst.p); }


// Both ends of the output window belong to it.
bool in_window(std::int32_t level) {
    return rec().ogrid.index_outpro_zmin <= level && level <= rec().ogrid.index_outpro_zmax;
}

// Velocity slice izs, its reference velocities and the scattering's choice
// among them (kept in step with the slice, though no scattering runs here).
void read_velocity(std::int32_t izs, std::string_view bvel_) {
    auto& r = rec();
    kro_fileio_mod::kro_fio_velo(r.bvel, r.vgrid, r.pgrid, izs, bvel_, "reed");
    r.bvel_iz = izs;
    // The reference velocities must be filled before the two prepare calls, which take them as
    // input. This is the same routine the set-up installs as the variant's velref, so this pass
    // and the common kernel choose references alike.
    kro_velref_olk_mod::kro_velref_oper(r.bvel, r.bvrf);
    kro_wfdexp_mod::kro_wfdexp_prepare(r.bvel, r.bvrf);
    kro_bornsc_mod::kro_bornsc_prepare(r.bvel, r.bvrf);
}

// Models the receiver-side background wavefield upward from the bottom,
// injecting at every level the zero-offset background image times the
// conjugate source wavefield of that level.
void model_receiver_up(const axis& aws, std::string_view bvel_, std::string_view bimgh0_, std::int32_t ishx,
                       std::int32_t ishy) {
    auto& r = rec();
    const std::int32_t nzstep = r.pgrid.nzstep;
    const std::int32_t mx = r.ogrid.ax.n, my = r.ogrid.ay.n;
    // The middle sample of each offset axis, counted from 1: 5 offsets give 3, and a single offset
    // gives 1.
    const std::int32_t jhx = (r.ogrid.ahx.n + 1) / 2, jhy = (r.ogrid.ahy.n + 1) / 2;
    kro_kernel_mod::start_pass(r);
    for (std::int32_t izs = nzstep; izs >= 1; --izs) {
        read_velocity(izs, bvel_);
        // Cleared at every level, so that no image of the level below stays behind when this level
        // lies outside the window.
        for (std::int32_t ith = 1; ith <= r.nth; ++ith) thr(ith).rimgh0.fill(0.0f);
        const bool inject = in_window(izs);
        if (inject) {
            // Image depths count from the top of the output window: with a window starting at
            // level 3, level 5 is depth 3. Thread 1 reads the slice and the others get copies,
            // since each thread takes the image from its own record.
            kro_fileio_olk_mod::kro_fio_rimgh0(thr(1).rimgh0, r.igrid, r.ogrid, izs - r.ogrid.index_outpro_zmin + 1,
                                           ishx, ishy, bimgh0_, "reed");
            for (std::int32_t ith = 2; ith <= r.nth; ++ith) copy_all(thr(ith).rimgh0, thr(1).rimgh0);
        }
        kro_kernel_mod::frequency_loop(r, aws, [&](kro_kernel_mod::thread_record& t, std::int64_t iws, float ws) {
            const slice_t& s = t.dwfs_slice;
            const slice_t& rr = t.dwfr_slice;
            // The source field of this level must already be stored in bwfs by the downward pass.
            put(s, level(r.bwfs, iws, izs));
            // The deepest level has none below it to step from, so it takes what bwfr already
            // holds there. Every other level starts from the one below, which the previous turn of
            // the depth loop has stored with its injection included; the levels therefore have to
            // run from bottom to top.
            if (izs == nzstep) {
                put(rr, level(r.bwfr, iws, nzstep));
            } else {
                put(rr, level(r.bwfr, iws, izs + 1));
                kro_kernel_mod::step(r, t, false, r.imgfwd_oper, r.imgfwd_sign, iws, ws, kro_kernel_mod::taper_last);
            }
            // Injection follows the step and comes before the store, so the added energy is part
            // of what the next level up extrapolates.
            if (inject) {
                for (std::int32_t iy = 1; iy <= my; ++iy)
                    for (std::int32_t ix = 1; ix <= mx; ++ix) {
                        // A reference into the receiver slice, so the sum below changes the field
                        // in place. The index tables turn an image point at the middle offset into
                        // slice positions, separately for receiver and source.
                        cplx& d = rr(r.index_mxr(jhx, ix), r.index_myr(jhy, iy));
                        const cplx sv = s(r.index_mxs(jhx, ix), r.index_mys(jhy, iy));
                        const float b = t.rimgh0(1, 1, ix, iy);
                        // Adds b times the conjugate of sv: b = 2 and sv = 3 + 4i add 6 - 8i.
                        d = d + cplx(b * sv.real(), -(b * sv.imag()));
                    }
            }
            put(level(r.bwfr, iws, izs), rr);
        });
    }
}

// Unless add, the outputs of the direction are zero-filled. With add, an
// output that holds no data yet is zero-filled too, so that it reads as
// zeros; one that holds data is read as it stands.
void prepare_outputs(bool adj, bool add, const tag_t& dvel_, const tag_t& dimg_, const tag_t& sril_) {
    auto& r = rec();
    auto empty = [](const tag_t& tag) { return kro_fileio_mod::kro_fio_data_bytes(tag.view()) == 0; };
    if (adj) {
        // Without add the size is not even asked for, and the output is zero-filled whatever it
        // holds.
        if (!add || empty(dvel_)) kro_fileio_mod::kro_fio_dvel_init(r.vgrid, dvel_.view());
        // The illumination has the layout of the velocity grid, hence the same initialiser; it is
        // touched only when the balance is switched on.
        if (r.bIllumBal_ && (!add || empty(sril_))) kro_fileio_mod::kro_fio_dvel_init(r.vgrid, sril_.view());
    } else if (!add || empty(dimg_)) {
        kro_fileio_mod::kro_fio_rimg_init(r.igrid, dimg_.view());
    }
}

// The extrapolation, reference-velocity, imaging-condition and scattering
// modules for the current shot group, and their reset.
void modules_init() {
    // Takes the grids as they stand, so it must follow kro_glocal and the array reset of the same
    // shot group.
    auto& r = rec();
    const auto& p = r.pgrid;
    const base_struct_mod::slice_geom geom{p.ax.n, p.ay.n, p.ax.d, p.ay.d};
    kro_wfdexp_mod::kro_wfdexp_init(r.kx2, r.ky2, geom, p.az.d, p.extrap);
    kro_velref_mod::kro_velref_init(p.extrap.nvrf);
    kro_imgcon_mod::kro_imgcon_init(r.ogrid, r.pgrid, r.dgrid.aw.n, r.dgrid.nshg, r.index_mxs, r.index_mxr,
                                    r.index_mys, r.index_myr);
    kro_bornsc_mod::kro_bornsc_init(r.kx2, r.ky2, p.ax.d, p.ay.d, p.az.d, p.ax.n, p.ay.n, p.extrap.nvrf, r.bscnop,
                                    r.bsctyp.view(), r.bsccoe.view());
}

// Closes in the reverse order of modules_init.
void modules_clos() {
    kro_bornsc_mod::kro_bornsc_clos();
    kro_imgcon_mod::kro_imgcon_clos();
    kro_velref_mod::kro_velref_clos();
    kro_wfdexp_mod::kro_wfdexp_clos();
}

// Mode "tomimi": the data sets it opens and their histories.
void open_imitation(kernel_record& r) {
    const kro_struct_mod::kro_ftag& t = r.ftag_;
    const tag_t& bimgh0_ = r.bimgh0_;
    kro_kernel_mod::writes({&t.dvel_, &t.sril_});
    // All six data sets must be open before the history set-up below reads and writes their axes.
    for (const tag_t* tag : {&t.csou_, &bimgh0_, &t.bvel_, &t.dvel_, &t.sril_, &t.dimg_})
        kro_kernel_mod::open_tag(*tag);
    kro_histos_olk_mod::kro_histos_tomimit(r.dgrid, r.pgrid, r.vgrid, r.igrid, t.csou_.view(), t.bvel_.view(),
                                           t.dvel_.view(), t.dimg_.view(), t.sril_.view(), r.bimgh0_.view());
}

}  // namespace

// The add flag has no effect here: prepare_outputs has settled before the first group whether old
// results are kept.
void kro_tom1st(bool adj, bool /*add*/, std::string_view csou_, std::string_view crec_, std::string_view bvel_,
                std::string_view dvel_, std::string_view sril_, std::string_view dimg_, std::int32_t ish,
                std::int32_t ishx, std::int32_t ishy) {
    kro_kernel_mod::kro_tom1st(rec(), adj, csou_, crec_, bvel_, dvel_, sril_, dimg_, ish, ishx, ishy);
}

// One shot group of the imitation, adjoint only. The crec_ argument carries the name of the
// background image, not of receiver data.
void kro_tomo_imit_1st(bool adj, bool /*add*/, std::string_view csou_, std::string_view crec_,
                       std::string_view bvel_, std::string_view dvel_, std::string_view sril_,
                       std::string_view dimg_, std::int32_t ish, std::int32_t ishx, std::int32_t ishy) {
    if (!adj) fatal("not implemented yet!! in kro_kernel_Olk::tomo_imit_1st!");
    auto& r = rec();
    namespace pass = kro_kernel_mod::tom_pass;
    // Cleared once per shot group, ahead of the block loop.
    r.bwfse.fill(0.0f);
    for (std::int32_t iwb = 1; iwb <= r.wblock.nb; ++iwb) {
        if (r.report) core::console_line("Working at iwb = ", iwb, "out of ", r.wblock.nb);
        // Length and origin change from block to block, while the frequency step is the same for
        // all.
        const axis aws{r.wblock.blen(iwb), r.wblock.ds, r.wblock.os(iwb)};
        pass::source_start(r, iwb, aws, ish, csou_);
        pass::source_down(r, bvel_, aws);
        if (r.bIllumBal_) pass::illumination_sums(r, aws);
        // Needs the source field that source_down has left on the levels, and fills the receiver
        // field before adjoint_up runs.
        model_receiver_up(aws, bvel_, crec_, ishx, ishy);
        pass::adjoint_up(r, bvel_, dvel_, dimg_, ishx, ishy, aws);
    }
    // Written once after the last block, because the sums are gathered block by block.
    if (r.bIllumBal_) pass::illumination_write(r, sril_);
}

int kro_kertom_oper(bool adj, bool add, const tag_t& csou_, const tag_t& crec_, const tag_t& bvel_,
                    const tag_t& dvel_, const tag_t& dimg_, const tag_t& sril_, bool imit) {
    auto& r = rec();
    kro_kernel_mod::check_tomography_inputs(r, adj, imit, csou_.view(), crec_.view(), bvel_.view(), dvel_.view(),
                                            dimg_.view());
    kro_histos_mod::kro_histos_write();
    core::console_line("E1");
    // Done once, ahead of the shot loop: zero-filling inside it would wipe the results of earlier
    // groups. It also precedes the early return, so a run without shot groups still leaves its
    // outputs prepared.
    prepare_outputs(adj, add, dvel_, dimg_, sril_);
    core::console_line("E2");
    if (r.dgrid.nshg <= 0) return 0;
    const std::int32_t nsx = r.dgrid.asx.n, nsy = r.dgrid.asy.n;
    for (std::int32_t ish = 1; ish <= r.dgrid.nshg; ++ish) {
        std::int32_t ishx = 1, ishy = 1;
        if (!r.igrid.stkimg) {
            // Shot x runs fastest: with nsx = 3 and nsy = 2, group 5 is at ishx = 2, ishy = 2. A
            // stacked image keeps every group at (1, 1).
            ishx = (ish - 1) % nsx + 1;
            ishy = ((ish - 1) / nsx) % nsy + 1;
        }
        // Taken before kro_glocal sets the window of this group, because the array reset needs the
        // former sizes.
        const std::int32_t nx_bak = r.ogrid.ax.n, ny_bak = r.ogrid.ay.n, nz_bak = r.ogrid.az.n;
        core::console_line("E3");
        kro_glocal_mod::kro_glocal(r.pgrid, r.ogrid, r.vgrid, r.dgrid, r.igrid, r.hgrid, ish);
        // Leaves before modules_init, so there is nothing to close for a skipped group.
        if (kro_kernel_mod::skip_group(r.igrid, r.ogrid)) continue;
        kro_arrays_rset(nx_bak, ny_bak, nz_bak);
        if (r.report) kro_report_mod::kro_report(r.dgrid, r.vgrid, r.pgrid, r.ogrid, r.igrid, ish);
        core::console_line("E4");
        modules_init();
        if (imit) {
            core::console_line("E5");
            kro_tomo_imit_1st(adj, add, csou_.view(), crec_.view(), bvel_.view(), dvel_.view(), sril_.view(),
                              dimg_.view(), ish, ishx, ishy);
        } else {
            kro_tom1st(adj, add, csou_.view(), crec_.view(), bvel_.view(), dvel_.view(), sril_.view(), dimg_.view(),
                       ish, ishx, ishy);
        }
        core::console_line("E6");
        modules_clos();
    }
    return 0;
}

std::string kro_kertom_run(bool add) {
    base_struct_mod::dat_grid dgrid;
    base_struct_mod::pro_grid pgrid;
    base_struct_mod::vel_grid vgrid;
    base_struct_mod::img_grid igrid;
    kro_struct_mod::hes_grid hgrid;
    kro_ftag ftag;
    kro_kernel_init(dgrid, pgrid, vgrid, igrid, hgrid, ftag);
    // The set-up has refused every other mode.
    const bool imit = pgrid.mode == "tomimi";
    // The imitation always runs as an adjoint; a mode that is neither "tomimi" nor "tomadj" runs
    // forward.
    const bool adj = imit || pgrid.mode == "tomadj";
    // The background image takes the receiver data's place in the argument list.
    kro_kertom_oper(adj, add, ftag.csou_, imit ? ftag.bimgh0_ : ftag.crec_, ftag.bvel_, ftag.dvel_, ftag.dimg_,
                    ftag.sril_, imit);
    return std::string(pgrid.mode.trimmed());
}

void kro_kernel_init(base_struct_mod::dat_grid& dgrid_out, base_struct_mod::pro_grid& pgrid_out,
                     base_struct_mod::vel_grid& vgrid_out, base_struct_mod::img_grid& igrid_out,
                     kro_struct_mod::hes_grid& hgrid_out, kro_ftag& ftag_out_) {
    // Starts from the common tomography variant and changes only what differs; this must be
    // complete before kro_kernel_setup receives it.
    auto variant = kro_kernel_mod::tomography_variant();
    variant.own_modes.push_back({"tomimi", "Tomography: IMITATION", open_imitation});
    variant.step = kro_wfdexp_olk_mod::kro_wfdexp_oper;
    variant.velref = kro_velref_olk_mod::kro_velref_oper;
    kro_kernel_mod::kro_kernel_setup(rec(), variant);
    kro_kernel_mod::copy_results(rec(), dgrid_out, pgrid_out, vgrid_out, igrid_out, hgrid_out, ftag_out_);
    // The record keeps this name outside its ftag_, so it is handed over separately.
    ftag_out_.bimgh0_ = rec().bimgh0_;
}

double kro_memory_size() { return kro_kernel_mod::kro_memory_size(rec()); }

void kro_memory_chck(bool memchk) { kro_kernel_mod::kro_memory_chck(rec(), memchk); }

void kro_arrays_rset(std::int32_t ogrid_nx_bak, std::int32_t ogrid_ny_bak, std::int32_t ogrid_nz_bak) {
    kro_kernel_mod::kro_arrays_rset(rec(), ogrid_nx_bak, ogrid_ny_bak, ogrid_nz_bak);
}

// Frees nothing: the record stays allocated until the program ends.
int kro_kernel_clos() { return 0; }

}  // namespace kro_kernel_olk_mod
