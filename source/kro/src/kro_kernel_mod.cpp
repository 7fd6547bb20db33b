#include "kro_kernel_mod.h"

#include <omp.h>

#include <complex>
#include <cstdint>
#include <string>
#include <string_view>

#include "base_blkcal_mod.h"
#include "console_line.h"
#include "guarded_exit.h"
#include "kro_glocal_mod.h"
#include "kro_histos_mod.h"
#include "vak.h"
#include "vak_rawio.h"
#include "vak_surface.h"

namespace kro_kernel_mod {

namespace {

void open_inout(const core::FixStr<256>& tag) { auxinout_(tag.view().data(), 256); }

[[noreturn]] void fatal(const std::string& message) {
    vakerr_(message.data(), static_cast<std::uint32_t>(message.size()));
}

// (adjoint flag, phase sign) of an upward extrapolation named by its type;
// any other type stops the run.
void extrapolation_pair(const core::FixStr<7>& type, const char* key, bool& oper,
                        std::int32_t& sign) {
    if (type == "bckward") {
        oper = false;
        sign = 1;
    } else if (type == "adjoint") {
        oper = true;
        sign = -1;
    } else {
        core::stop_program([&] {
            core::console_line(std::string(key) + " has to be either <bckward> or <adjoint>");
        });
    }
}

void fill_tags() {
    ftag_ = kro_struct_mod::kro_ftag{};
    ftag_.csou_ = "csou";
    ftag_.crec_ = "crec";
    ftag_.bvel_ = "bvel";
    ftag_.bimg_ = "bimg";
    ftag_.dvel_ = "dvel";
    ftag_.sril_ = "srIl";
    ftag_.dimg_ = "dimg";
    ftag_.bwfs_ = "bwfs";
    ftag_.bwfr_ = "bwfr";
    ftag_.srch_ = "srch";
    ftag_.grdo_ = "grdo";
    ftag_.grdp_ = "grdp";
    ftag_.gsou_ = "gsou";
    ftag_.grec_ = "grec";
    ftag_.sfnc_ = "sfnc";
    ftag_.hess_ = "hess";
    ftag_.imsk_ = "imsk";
    ftag_.gmsk_ = "gmsk";
    ftag_.hsou_ = "hsou";
}

// Opens the mode's data sets and sets up their histories. A mode without
// histories ("imginv") or outside the list stops the run: nothing later could
// size its grids.
void mode_dispatch() {
    using namespace kro_histos_mod;
    const auto& t = ftag_;
    auto banner = [](const char* text) {
        if (report) core::console_line(text);
    };
    if (pgrid.mode == "imgfwd") {
        banner("Imaging: FORWARD");
        for (const auto* tag : {&t.csou_, &t.crec_, &t.bvel_, &t.bimg_}) open_inout(*tag);
        kro_histos_imgfwd(dgrid, pgrid, vgrid, igrid, t.csou_.view(), t.crec_.view(),
                          t.bvel_.view(), t.bimg_.view());
    } else if (pgrid.mode == "imgadj") {
        banner("Imaging: ADJOINT");
        for (const auto* tag : {&t.csou_, &t.crec_, &t.bvel_, &t.bimg_}) open_inout(*tag);
        kro_histos_imgadj(dgrid, pgrid, vgrid, igrid, t.csou_.view(), t.crec_.view(),
                          t.bvel_.view(), t.bimg_.view(), t.hsou_.view());
    } else if (pgrid.mode == "tomfwd") {
        banner("Tomography: FORWARD");
        for (const auto* tag : {&t.csou_, &t.crec_, &t.bvel_, &t.dvel_, &t.sril_, &t.dimg_})
            open_inout(*tag);
        kro_histos_tomfwd(dgrid, pgrid, vgrid, igrid, t.csou_.view(), t.crec_.view(),
                          t.bvel_.view(), t.dvel_.view(), t.dimg_.view());
    } else if (pgrid.mode == "tomadj") {
        banner("Tomography: ADJOINT");
        for (const auto* tag : {&t.csou_, &t.crec_, &t.bvel_, &t.dvel_, &t.sril_, &t.dimg_})
            open_inout(*tag);
        kro_histos_tomadj(dgrid, pgrid, vgrid, igrid, t.csou_.view(), t.crec_.view(),
                          t.bvel_.view(), t.dvel_.view(), t.dimg_.view(), t.sril_.view());
    } else if (pgrid.mode == "tominv") {
        banner("Tomography: INVERSION");
        for (const auto* tag :
             {&t.csou_, &t.crec_, &t.bvel_, &t.bimg_, &t.grdo_, &t.grdp_, &t.srch_})
            open_inout(*tag);
        if (hgrid.wnthes) {
            open_inout(t.hess_);
            if (hgrid.difsou)
                open_inout(t.gsou_);
            else
                ftag_.gsou_ = ftag_.csou_.view();
        }
        if (hgrid.grecin) open_inout(t.grec_);
        if (hgrid.hestyp == 2) open_inout(t.sfnc_);
        if (igrid.imgmsk) open_inout(t.imsk_);
        if (vgrid.grdmsk) open_inout(t.gmsk_);
        kro_histos_tominv(dgrid, pgrid, vgrid, igrid, hgrid, t.csou_.view(), t.crec_.view(),
                          t.bvel_.view(), t.bimg_.view(), t.hess_.view(), t.grdo_.view(),
                          t.grdp_.view(), t.srch_.view());
    } else if (pgrid.mode == "hesian") {
        banner("HESSIAN");
        for (const auto* tag : {&t.gsou_, &t.hess_, &t.bvel_}) open_inout(*tag);
        if (hgrid.grecin) open_inout(t.grec_);
        if (hgrid.hestyp == 2) open_inout(t.sfnc_);
        kro_histos_hesian(dgrid, pgrid, vgrid, igrid, hgrid, t.sfnc_.view(), t.gsou_.view(),
                          t.grec_.view(), t.bvel_.view(), t.hess_.view());
    } else {
        core::stop_program([] { core::console_line("ERROR: WRONG MODE"); });
    }
}

void thread_count() {
    ompchunk = 1;
    nth = 1;
#pragma omp parallel
    {
        if (omp_get_thread_num() == 0) {
            nth = omp_get_num_threads();
            if (report) core::console_line("nthread =", nth, omp_get_num_procs());
        }
    }
}

// The shot-position table: x and y of each shot group, read whole.
void read_shot_table() {
    const std::int32_t n = dgrid.nshg > 0 ? dgrid.nshg : 0;
    dgrid.hsou = core::FArray<float, 2>();
    dgrid.hsou.resize(2, n);
    const std::int64_t nbytes = std::int64_t{2} * n * 4;
    if (nbytes == 0) return;
    const std::string tag(ftag_.hsou_.trimmed());
    const std::int64_t got = sreed(tag.c_str(), dgrid.hsou.data(), nbytes);
    if (got != nbytes) fatal("kro_kernel_init: trouble reading shot-position table " + tag);
}

}  // namespace

void kro_kernel_init(base_struct_mod::dat_grid& dgrid_out, base_struct_mod::pro_grid& pgrid_out,
                     base_struct_mod::vel_grid& vgrid_out, base_struct_mod::img_grid& igrid_out,
                     kro_struct_mod::hes_grid& hgrid_out, kro_struct_mod::kro_ftag& ftag_out_) {
    using namespace vak;
    fill_tags();

    from_param_bool("radian", dgrid.radian, true);
    from_param_bool("offset", dgrid.offset, false);
    from_param_bool("comsou", dgrid.comsou, false);
    from_param_bool("hdrsou", dgrid.hdrsou, false);
    from_param_bool("smtsou", dgrid.smtsou, false);
    from_param_bool("cpximg", igrid.cpximg, false);
    from_param_bool("stkimg", igrid.stkimg, true);
    from_param_bool("imgmsk", igrid.imgmsk, false);
    from_param_bool("grdmsk", vgrid.grdmsk, false);
    from_param_bool("srcbnd", pgrid.srcbnd, false);
    from_param_bool("recbnd", pgrid.recbnd, false);
    from_param_real("vsfc", pgrid.vsfc, 1500.0f);
    from_param_int("ntpx", pgrid.ntpx, 1);
    from_param_int("ntpy", pgrid.ntpy, 1);
    from_param_int("nvrf", pgrid.nvrf, 1);
    from_param_char("oper", pgrid.oper, "ssfpi");
    from_param_char("mode", pgrid.mode, "imgadj");
    from_param_bool("wnthes", hgrid.wnthes, false);
    from_param_bool("difsou", hgrid.difsou, false);
    from_param_bool("grecin", hgrid.grecin, false);
    from_param_int("hestyp", hgrid.hestyp, 1);
    from_param_int("rdmtyp", hgrid.rdmtyp, 2);
    from_param_int("nws", wblock.ns, 1);
    from_param_int("bscnop", bscnop, 2);
    from_param_char("bsctyp", bsctyp, "fourie");
    from_param_char("bsccoe", bsccoe, "optimz");
    from_param_int("nzrept", nzrept, 50);
    from_param_bool("wntwfs", wntwfs, false);
    from_param_bool("wntwfr", wntwfr, false);
    from_param_bool("report", report, true);
    from_param_bool("memchk", memchk, true);
    core::FixStr<7> imgfwd_type;
    core::FixStr<7> tombwd_type;
    from_param_char("imgfwd_type", imgfwd_type, "bckward");
    from_param_char("tombwd_type", tombwd_type, "adjoint");
    from_param_bool("bIllumBal", bIllumBal_, false);
    core::console_line(bIllumBal_ ? "In kro_kernel_mod, bIllumBal_=.true."
                                  : "In kro_kernel_mod, bIllumBal_=.false.");

    extrapolation_pair(imgfwd_type, "imgfwd_type", imgfwd_oper, imgfwd_sign);
    extrapolation_pair(tombwd_type, "tombwd_type", tombwd_oper, tombwd_sign);

    if (pgrid.oper == "phspi" || pgrid.oper == "ssfpi") {
        pgrid.pdip = 0;
        pgrid.trick = 0.0f;
        pgrid.bndp = {0.0f, 0.0f};
    } else {
        float bndpr = 0.0f;
        float bndpi = 0.0f;
        from_param_int("pdip", pgrid.pdip, 45);
        from_param_real("trick", pgrid.trick, 0.14f);
        from_param_real("bndpr", bndpr, 0.0f);
        from_param_real("bndpi", bndpi, 0.0f);
        from_param_bool("bullet", pgrid.bullet, false);
        from_param_bool("errflt", pgrid.errflt, true);
        pgrid.bndp = {bndpr, bndpi};
    }

    if (report) {
        core::console_line("imgfwd_type = ", imgfwd_type);
        core::console_line("imgfwd_oper = ", imgfwd_oper, imgfwd_sign);
        core::console_line("tombwd_type = ", tombwd_type);
        core::console_line("tombwd_oper = ", tombwd_oper, tombwd_sign);
        core::console_line("oper = ", pgrid.oper, " nvrf = ", pgrid.nvrf);
    }
    // Every reference-velocity loop needs one reference at least.
    if (pgrid.nvrf < 1)
        core::stop_program([] { core::console_line("ERROR: nvrf has to be at least 1:", pgrid.nvrf); });

    mode_dispatch();
    thread_count();

    if (!dgrid.radian) {
        const float pi = 3.1415927f;
        dgrid.aw.d = 2.0f * dgrid.aw.d * pi;
        dgrid.aw.o = 2.0f * dgrid.aw.o * pi;
    }
    if (dgrid.hdrsou) read_shot_table();

    kro_glocal_mod::kro_glocal(pgrid, ogrid, vgrid, dgrid, igrid, hgrid, 1);
    base_blkcal_mod::base_blkcal(wblock, dgrid.aw);

    kro_memory_chck(memchk);

    // Seam: allocation of the operator arrays and initialisation of the
    // wavenumber maps, tapers and FFT plans (kro_arrays_init, kro_module_init)
    // come here; until they exist a run with memchk false carries on without
    // operator arrays.

    if (wntwfs) {
        open_inout(ftag_.bwfs_);
        kro_histos_mod::kro_histos_wfld(dgrid, pgrid, ftag_.bwfs_.view());
    }
    if (wntwfr) {
        open_inout(ftag_.bwfr_);
        kro_histos_mod::kro_histos_wfld(dgrid, pgrid, ftag_.bwfr_.view());
    }

    dgrid_out = dgrid;
    pgrid_out = pgrid;
    vgrid_out = vgrid;
    igrid_out = igrid;
    hgrid_out = hgrid;
    ftag_out_ = ftag_;
}

double kro_memory_size() {
    const double s = 1024.0;
    const double nx = pgrid.ax.n, ny = pgrid.ay.n, nzstep = pgrid.nzstep;
    const double ntpx = pgrid.ntpx, ntpy = pgrid.ntpy, nvrf = pgrid.nvrf;
    const double ns = wblock.ns, dnth = nth;
    const double mx = ogrid.ax.n, my = ogrid.ay.n, nhx = ogrid.ahx.n, nhy = ogrid.ahy.n;
    const double ntrg = dgrid.ntrg, ntrs = dgrid.ntrs;
    const double vnx = vgrid.ax.n, vny = vgrid.ay.n, vnz = vgrid.az.n;
    const double imx = igrid.ax.n, imy = igrid.ay.n, ihx = igrid.ahx.n, ihy = igrid.ahy.n;
    const double hnx = hgrid.ax_modl.n, hny = hgrid.ay_modl.n;
    const double hnhx = hgrid.ahx_modl.n, hnhy = hgrid.ahy_modl.n;

    double b = 4.0 * (nx + ny) + 4.0 * (ntpx + ntpy);

    if (pgrid.oper == "impfd" || pgrid.oper == "foufd")
        b += 44.0 * dnth * (nx + ny);
    else if (pgrid.oper == "phspi" || pgrid.oper == "ssfpi")
        b += 18.0 * dnth * nx * ny;

    const double w = nx * ny * nzstep * ns;
    const double sl = dnth * nx * ny;
    const double x = nhx * mx + nhy * my;
    const double r = dnth * nhx * nhy * mx * my;
    const double common = 4.0 * nx * ny + 4.0 * nvrf;
    const auto& mode = pgrid.mode;
    if (mode == "imgfwd" || mode == "imgadj") {
        const double e = igrid.cpximg ? 8.0 : 4.0;
        b += 16.0 * w + 16.0 * sl + common + 32.0 * dnth + 8.0 * ns * (ntrs + ntrg) + 4.0 * x +
             e * r;
    } else if (mode == "tomfwd" || mode == "tomadj" || mode == "tominv") {
        b += 32.0 * w + 44.0 * sl + common + 48.0 * dnth + 8.0 * ns * (ntrs + ntrg) + 4.0 * x +
             4.0 * r;
        if (mode == "tominv") {
            b += 12.0 * vnx * vny * vnz + 4.0 * ihx * ihy * imx * imy;
            if (hgrid.wnthes) b += 4.0 * hnhx * hnhy * hnx * hny;
            if (igrid.imgmsk) b += 4.0 * imx * imy;
        }
    } else if (mode == "hesian") {
        if (hgrid.hestyp == 2)
            b += 16.0 * w + 16.0 * sl + common + 32.0 * dnth + 8.0 * ns +
                 8.0 * ns * (ntrs + ntrg) + 4.0 * x + 4.0 * r;
        else
            b += 8.0 * w + 8.0 * sl + common + 16.0 * dnth + 8.0 * ns + 8.0 * ns * ntrs +
                 2.0 * x + 4.0 * r;
    }
    return b / s / s / s;
}

void kro_memory_chck(bool memchk) {
    if (!memchk) return;
    const double memory = kro_memory_size();
    core::guarded_exit(core::kExitOk, [memory] {
        const std::string plus(59, '+');
        const std::string blank(59, ' ');
        core::console_line(plus);
        core::console_line(blank);
        core::console_line("        Predicted memory usage: ", memory, " GB");
        core::console_line(blank);
        core::console_line(plus);
    });
}

int kro_kernel_clos() { return 0; }

}  // namespace kro_kernel_mod
