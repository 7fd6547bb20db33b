#include "kro_kernel_mod.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <complex>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base_blkcal_mod.h"
#include "console_line.h"
#include "guarded_exit.h"
#include "kro_fileio_mod.h"
#include "kro_glocal_mod.h"
#include "kro_histos_mod.h"
#include "kro_tapers_mod.h"
#include "kro_wnbmap_mod.h"
#include "vak.h"
#include "vak_rawio.h"
#include "vak_start.h"
#include "vak_stream.h"

namespace kro_kernel_mod {

namespace {

// The module's run.
kernel_record the_run;

[[noreturn]] void fatal(const std::string& message) { erexit(message.c_str()); }

bool one_of(const core::FixStr<6>& mode, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return mode == w; });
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

void fill_tags(kernel_record& k) {
    auto& t = k.ftag_;
    t = kro_struct_mod::kro_ftag{};
    t.csou_ = "csou";
    t.crec_ = "crec";
    t.bvel_ = "bvel";
    t.bimg_ = "bimg";
    t.dvel_ = "dvel";
    t.sril_ = "srIl";
    t.dimg_ = "dimg";
    t.bwfs_ = "bwfs";
    t.bwfr_ = "bwfr";
    t.srch_ = "srch";
    t.grdo_ = "grdo";
    t.grdp_ = "grdp";
    t.gsou_ = "gsou";
    t.grec_ = "grec";
    t.sfnc_ = "sfnc";
    t.hess_ = "hess";
    t.imsk_ = "imsk";
    t.gmsk_ = "gmsk";
    t.hsou_ = "hsou";
    k.bimgh0_ = k.variant.tag22 ? "bimgh0" : "";
}

void read_parameters(kernel_record& k) {
    using namespace vak;
    auto& d = k.dgrid;
    auto& p = k.pgrid;
    auto& ex = p.extrap;
    from_param_bool("radian", d.radian, true);
    from_param_bool("offset", d.offset, false);
    from_param_bool("comsou", d.comsou, false);
    from_param_bool("hdrsou", d.hdrsou, false);
    from_param_bool("smtsou", d.smtsou, false);
    from_param_bool("cpximg", k.igrid.cpximg, false);
    from_param_bool("stkimg", k.igrid.stkimg, true);
    from_param_bool("imgmsk", k.igrid.imgmsk, false);
    from_param_bool("grdmsk", k.vgrid.grdmsk, false);
    from_param_bool("srcbnd", p.srcbnd, false);
    from_param_bool("recbnd", p.recbnd, false);
    from_param_real("vsfc", p.vsfc, 1500.0f);
    from_param_int("ntpx", p.ntpx, 1);
    from_param_int("ntpy", p.ntpy, 1);
    from_param_int("nvrf", ex.nvrf, 1);
    from_param_char("oper", ex.oper, "ssfpi");
    from_param_char("mode", p.mode, "imgadj");
    const auto& modes = k.variant.modes;
    if (!modes.empty() && std::none_of(modes.begin(), modes.end(), [&](std::string_view m) { return p.mode == m; }))
        core::stop_program([] { core::console_line("ERROR: WRONG MODE"); });
    from_param_bool("wnthes", k.hgrid.wnthes, false);
    from_param_bool("difsou", k.hgrid.difsou, false);
    from_param_bool("grecin", k.hgrid.grecin, false);
    from_param_int("hestyp", k.hgrid.hestyp, 1);
    from_param_int("rdmtyp", k.hgrid.rdmtyp, 2);
    from_param_int("nws", k.wblock.ns, 1);
    from_param_int("bscnop", k.bscnop, 2);
    from_param_char("bsctyp", k.bsctyp, "fourie");
    from_param_char("bsccoe", k.bsccoe, "optimz");
    from_param_int("nzrept", k.nzrept, 50);
    from_param_bool("wntwfs", k.wntwfs, false);
    from_param_bool("wntwfr", k.wntwfr, false);
    from_param_bool("report", k.report, true);
    from_param_bool("memchk", k.memchk, true);
    core::FixStr<7> imgfwd_type;
    core::FixStr<7> tombwd_type;
    from_param_char("imgfwd_type", imgfwd_type, "bckward");
    from_param_char("tombwd_type", tombwd_type, "adjoint");
    from_param_bool("bIllumBal", k.bIllumBal_, false);
    core::console_line("In " + std::string(k.variant.name) +
                       (k.bIllumBal_ ? ", bIllumBal_=.true." : ", bIllumBal_=.false."));

    extrapolation_pair(imgfwd_type, "imgfwd_type", k.imgfwd_oper, k.imgfwd_sign);
    extrapolation_pair(tombwd_type, "tombwd_type", k.tombwd_oper, k.tombwd_sign);

    if (ex.oper == "phspi" || ex.oper == "ssfpi") {
        ex.fd.pdip = 0;
        ex.fd.trick = 0.0f;
        ex.fd.bndp = {0.0f, 0.0f};
    } else {
        float bndpr = 0.0f;
        float bndpi = 0.0f;
        from_param_int("pdip", ex.fd.pdip, 45);
        from_param_real("trick", ex.fd.trick, 0.14f);
        from_param_real("bndpr", bndpr, 0.0f);
        from_param_real("bndpi", bndpi, 0.0f);
        from_param_bool("bullet", ex.fd.bullet, false);
        from_param_bool("errflt", ex.fd.errflt, true);
        ex.fd.bndp = {bndpr, bndpi};
    }

    if (k.report) {
        core::console_line("imgfwd_type = ", imgfwd_type);
        core::console_line("imgfwd_oper = ", k.imgfwd_oper, k.imgfwd_sign);
        core::console_line("tombwd_type = ", tombwd_type);
        core::console_line("tombwd_oper = ", k.tombwd_oper, k.tombwd_sign);
        core::console_line("oper = ", ex.oper, " nvrf = ", ex.nvrf);
        if (k.variant.echo_mode) core::console_line("mode = ", p.mode);
    }
    // Every reference-velocity loop needs one reference at least.
    if (ex.nvrf < 1) {
        const std::int32_t nvrf = ex.nvrf;
        core::stop_program([nvrf] { core::console_line("ERROR: nvrf has to be at least 1:", nvrf); });
    }
}

// Opens the mode's data sets and sets up their histories. A mode without
// histories ("imginv") or outside the list stops the run: nothing later could
// size its grids.
void mode_dispatch(kernel_record& k) {
    using namespace kro_histos_mod;
    auto& t = k.ftag_;
    auto& dgrid = k.dgrid;
    auto& pgrid = k.pgrid;
    auto& vgrid = k.vgrid;
    auto& igrid = k.igrid;
    auto& hgrid = k.hgrid;
    auto banner = [&k](std::string_view text) {
        if (k.report) core::console_line(text);
    };
    if (pgrid.mode == "imgfwd") {
        banner("Imaging: FORWARD");
        for (const auto* tag : {&t.csou_, &t.crec_, &t.bvel_, &t.bimg_}) open_tag(*tag);
        kro_histos_imgfwd(dgrid, pgrid, vgrid, igrid, t.csou_.view(), t.crec_.view(),
                          t.bvel_.view(), t.bimg_.view());
    } else if (pgrid.mode == "imgadj") {
        banner("Imaging: ADJOINT");
        for (const auto* tag : {&t.csou_, &t.crec_, &t.bvel_, &t.bimg_}) open_tag(*tag);
        kro_histos_imgadj(dgrid, pgrid, vgrid, igrid, t.csou_.view(), t.crec_.view(),
                          t.bvel_.view(), t.bimg_.view(), t.hsou_.view());
    } else if (pgrid.mode == "tomfwd") {
        banner("Tomography: FORWARD");
        for (const auto* tag : {&t.csou_, &t.crec_, &t.bvel_, &t.dvel_, &t.sril_, &t.dimg_})
            open_tag(*tag);
        kro_histos_tomfwd(dgrid, pgrid, vgrid, igrid, t.csou_.view(), t.crec_.view(),
                          t.bvel_.view(), t.dvel_.view(), t.dimg_.view());
    } else if (pgrid.mode == "tomadj") {
        banner("Tomography: ADJOINT");
        for (const auto* tag : {&t.csou_, &t.crec_, &t.bvel_, &t.dvel_, &t.sril_, &t.dimg_})
            open_tag(*tag);
        kro_histos_tomadj(dgrid, pgrid, vgrid, igrid, t.csou_.view(), t.crec_.view(),
                          t.bvel_.view(), t.dvel_.view(), t.dimg_.view(), t.sril_.view());
    } else if (pgrid.mode == "tominv") {
        banner("Tomography: INVERSION");
        for (const auto* tag :
             {&t.csou_, &t.crec_, &t.bvel_, &t.bimg_, &t.grdo_, &t.grdp_, &t.srch_})
            open_tag(*tag);
        if (hgrid.wnthes) {
            open_tag(t.hess_);
            if (hgrid.difsou)
                open_tag(t.gsou_);
            else
                t.gsou_ = t.csou_.view();
        }
        if (hgrid.grecin) open_tag(t.grec_);
        if (hgrid.hestyp == 2) open_tag(t.sfnc_);
        if (igrid.imgmsk) open_tag(t.imsk_);
        if (vgrid.grdmsk) open_tag(t.gmsk_);
        kro_histos_tominv(dgrid, pgrid, vgrid, igrid, hgrid, t.csou_.view(), t.crec_.view(),
                          t.bvel_.view(), t.bimg_.view(), t.hess_.view(), t.grdo_.view(),
                          t.grdp_.view(), t.srch_.view());
    } else if (pgrid.mode == "hesian") {
        banner("HESSIAN");
        for (const auto* tag : {&t.gsou_, &t.hess_, &t.bvel_}) open_tag(*tag);
        if (hgrid.grecin) open_tag(t.grec_);
        if (hgrid.hestyp == 2) open_tag(t.sfnc_);
        kro_histos_hesian(dgrid, pgrid, vgrid, igrid, hgrid, t.sfnc_.view(), t.gsou_.view(),
                          t.grec_.view(), t.bvel_.view(), t.hess_.view());
    } else {
        for (const auto& own : k.variant.own_modes) {
            if (pgrid.mode == own.mode) {
                banner(own.banner);
                own.open(k);
                return;
            }
        }
        core::stop_program([] { core::console_line("ERROR: WRONG MODE"); });
    }
}

void thread_count(kernel_record& k) {
    k.ompchunk = 1;
    k.nth = 1;
#pragma omp parallel
    {
        if (omp_get_thread_num() == 0) {
            k.nth = omp_get_num_threads();
            if (k.report) core::console_line("nthread =", k.nth, omp_get_num_procs());
        }
    }
}

// The shot-position table: x and y of each shot group, read whole.
void read_shot_table(kernel_record& k) {
    auto& d = k.dgrid;
    const std::int32_t n = d.nshg > 0 ? d.nshg : 0;
    d.hsou = core::FArray<float, 2>();
    d.hsou.resize(2, n);
    const std::int64_t nbytes = std::int64_t{2} * n * 4;
    if (nbytes == 0) return;
    const std::string tag(k.ftag_.hsou_.trimmed());
    const std::int64_t got = sreed(tag.c_str(), d.hsou.data(), nbytes);
    if (got != nbytes) fatal("kro_kernel_init: trouble reading shot-position table " + tag);
}

// Every shot group that the operators do not skip must have the first
// group's propagation-grid size: the arrays and plans are made once, for it.
void check_shot_groups(const kernel_record& k) {
    const auto& p1 = k.pgrid;
    for (std::int32_t ish = 2; ish <= k.dgrid.nshg; ++ish) {
        base_struct_mod::pro_grid p = k.pgrid;
        base_struct_mod::out_grid o = k.ogrid;
        base_struct_mod::vel_grid v = k.vgrid;
        base_struct_mod::dat_grid d = k.dgrid;
        kro_glocal_mod::kro_glocal(p, o, v, d, k.igrid, k.hgrid, ish);
        if (skip_group(k.igrid, o)) continue;
        if (p.ax.n != p1.ax.n || p.ay.n != p1.ay.n || p.nzstep != p1.nzstep) {
            core::stop_program([&] {
                core::console_line("ERROR: the propagation grid of shot group", ish,
                                   "differs in size from the first group's: nx, ny, nzstep =", p.ax.n, p.ay.n,
                                   p.nzstep, " first:", p1.ax.n, p1.ay.n, p1.nzstep);
            });
        }
    }
}

void marker(const kernel_record& k, const char* text) {
    if (k.variant.markers) core::console_line(text);
}

// ---- arrays ----------------------------------------------------------------

std::int64_t clamp0(std::int64_t n) { return n > 0 ? n : 0; }

// Bytes of an array of the given extents; a count that overflows is fatal.
std::int64_t array_bytes(const char* name, std::initializer_list<std::int64_t> extents, std::size_t esize) {
    std::int64_t bytes = static_cast<std::int64_t>(esize);
    for (std::int64_t e : extents) {
        if (__builtin_mul_overflow(bytes, clamp0(e), &bytes))
            fatal(std::string("kro_arrays_init: the size of ") + name + " overflows a 64-bit count");
    }
    return bytes;
}

[[noreturn]] void no_memory(const char* name, std::int64_t bytes) {
    fatal(std::string("kro_arrays_init: cannot allocate ") + name + " (" + std::to_string(bytes) + " bytes)");
}

// (Re-)creates a with the extents (each clamped at 0); contents undefined.
template <class T, std::size_t R, class... N>
void make(core::FArray<T, R>& a, const char* name, N... n) {
    static_assert(sizeof...(N) == R);
    const std::int64_t bytes = array_bytes(name, {static_cast<std::int64_t>(n)...}, sizeof(T));
    try {
        a = core::FArray<T, R>();
        a.resize(clamp0(n)...);
    } catch (const std::bad_alloc&) {
        no_memory(name, bytes);
    } catch (const std::length_error&) {
        no_memory(name, bytes);
    }
}

// A per-thread slice stack (nx, ny, nth), each thread's record bound to its slice.
void make_stack(kernel_record& k, std::shared_ptr<slice_stack>& stack, slice_t thread_record::*slice,
                const char* name) {
    const std::int64_t nx = k.pgrid.ax.n, ny = k.pgrid.ay.n;
    const std::int64_t bytes = array_bytes(name, {nx, ny, k.nth}, sizeof(cmplx));
    try {
        stack = slice_stack::create(clamp0(nx), clamp0(ny), clamp0(k.nth));
    } catch (const std::bad_alloc&) {
        no_memory(name, bytes);
    } catch (const std::length_error&) {
        no_memory(name, bytes);
    }
    for (auto& t : k.threads) t.*slice = stack->slice(t.slot);
}

// One array per thread.
template <class T, std::size_t R, class... N>
void make_each(kernel_record& k, core::FArray<T, R> thread_record::*a, const char* name, N... n) {
    for (auto& t : k.threads) make(t.*a, name, n...);
}

void make_plans(kernel_record& k, plan_array& f, plan_array& i) {
    f = plan_array();
    i = plan_array();
    f.resize(clamp0(k.nth));
    i.resize(clamp0(k.nth));
}

bool imaging_mode(const core::FixStr<6>& m) { return one_of(m, {"imgfwd", "imgadj"}); }
bool tomography_mode(const core::FixStr<6>& m) { return one_of(m, {"tomfwd", "tomadj", "tominv", "tomimi"}); }

// The arrays sized by the output window: image slices and index tables.
void make_window_arrays(kernel_record& k, bool image, bool source_tables, bool receiver_tables) {
    const auto& o = k.ogrid;
    const std::int32_t nhx = o.ahx.n, nhy = o.ahy.n, mx = o.ax.n, my = o.ay.n;
    const bool cpx = imaging_mode(k.pgrid.mode) && k.igrid.cpximg;
    if (image) {
        if (cpx)
            make_each(k, &thread_record::cimg, "cimg", nhx, nhy, mx, my);
        else
            make_each(k, &thread_record::rimg, "rimg", nhx, nhy, mx, my);
    }
    if (source_tables) {
        make(k.index_mxs, "index_mxs", nhx, mx);
        make(k.index_mys, "index_mys", nhy, my);
    }
    if (receiver_tables) {
        make(k.index_mxr, "index_mxr", nhx, mx);
        make(k.index_myr, "index_myr", nhy, my);
    }
    if (image && k.pgrid.mode == "tomimi") make_each(k, &thread_record::rimgh0, "rimgh0", 1, 1, mx, my);
}

// The tomography list from dwfs on.
void make_tomography_tail(kernel_record& k) {
    const std::int32_t nx = k.pgrid.ax.n, ny = k.pgrid.ay.n, nz = k.pgrid.nzstep, ns = k.wblock.ns;
    make(k.dwfs, "dwfs", nx, ny, ns, nz);
    make(k.dwfr, "dwfr", nx, ny, ns, nz);
    make_stack(k, k.bwfs_slice, &thread_record::bwfs_slice, "bwfs_slice");
    make_stack(k, k.bwfr_slice, &thread_record::bwfr_slice, "bwfr_slice");
    make_stack(k, k.dwfs_slice, &thread_record::dwfs_slice, "dwfs_slice");
    make_stack(k, k.dwfr_slice, &thread_record::dwfr_slice, "dwfr_slice");
    make_stack(k, k.wtmp_slice, &thread_record::wtmp_slice, "wtmp_slice");
    make_window_arrays(k, false, true, true);
    make_plans(k, k.plan_2dsf, k.plan_2dsi);
    make_plans(k, k.plan_2drf, k.plan_2dri);
    make_plans(k, k.plan_2dtf, k.plan_2dti);
    make_window_arrays(k, true, false, false);
}

// The pair of plans of every thread on one stack, handed to the thread records.
void plan_pair(kernel_record& k, plan_array& f, plan_array& i, const std::shared_ptr<slice_stack>& stack,
               plan_t thread_record::*tf, plan_t thread_record::*ti) {
    kro_fftwv3_mod::kro_fftw_init(f, i, stack, k.pgrid.ax.n, k.pgrid.ay.n, k.nth);
    for (auto& t : k.threads) {
        t.*tf = f(t.slot);
        t.*ti = i(t.slot);
    }
}

// (2 pi m / (n d))^2 in FFT order, computed with the reciprocal of n d.
void k2_by_reciprocal(core::FArray<float, 1>& k2, std::int32_t n, float d) {
    if (n <= 0) return;
    for (std::int32_t i = 1; i <= n; ++i) k2(i) = 0.0f;
    if (n != 1) {
        for (std::int32_t i = 1; i <= n / 2 + 1; ++i) k2(i) = static_cast<float>(i - 1);
        for (std::int32_t i = n / 2 + 2; i <= n; ++i) k2(i) = static_cast<float>(i - 1 - n);
    }
    const float r = 1.0f / (static_cast<float>(n) * d);
    const float twopi = 6.2831855f;
    for (std::int32_t i = 1; i <= n; ++i) {
        const float v = k2(i) * r * twopi;
        k2(i) = v * v;
    }
}

}  // namespace

kernel_record& kernel() { return the_run; }

void open_tag(const core::FixStr<256>& tag) { auxinout(tag.str().c_str()); }

thread_record& own_thread(kernel_record& k) {
    const int ith = omp_get_thread_num();
    if (static_cast<std::size_t>(ith) >= k.threads.size()) {
        const std::size_t n = k.threads.size();
        core::stop_program([ith, n] {
            core::console_line("ERROR: thread", ith + 1, "runs beyond the", static_cast<long long>(n),
                               "threads the kernel set-up made");
        });
    }
    return k.threads[static_cast<std::size_t>(ith)];
}

kro_wfdexp_mod::thread_work source_work(thread_record& t) {
    return {t.dwfs_slice, &t.iwrk2d, &t.rwrk1d, &t.cwrk1d, &t.cwrk3d, &t.plan_2dsf, &t.plan_2dsi};
}

kro_wfdexp_mod::thread_work receiver_work(thread_record& t) {
    return {t.dwfr_slice, &t.iwrk2d, &t.rwrk1d, &t.cwrk1d, &t.cwrk3d, &t.plan_2drf, &t.plan_2dri};
}

bool skip_group(const base_struct_mod::img_grid& igrid, const base_struct_mod::out_grid& ogrid) {
    return !((igrid.ax.n <= 1 || ogrid.ax.n != 0) && (igrid.ay.n <= 1 || ogrid.ay.n != 0));
}

setup_variant library_variant() { return {}; }

setup_variant tomography_variant() {
    setup_variant v;
    v.name = "kro_kernel_Olk_mod";
    v.modes = {"tomfwd", "tomadj", "tomimi"};
    v.echo_mode = true;
    v.markers = true;
    v.refuse_wavefields = true;
    v.velocity_cube = true;
    v.inline_k2 = true;
    v.tag22 = true;
    return v;
}

void kro_kernel_setup(kernel_record& k, const setup_variant& variant) {
    k.variant = variant;
    fill_tags(k);
    read_parameters(k);
    mode_dispatch(k);

    thread_count(k);
    marker(k, "C1");
    if (!k.dgrid.radian) {
        const float pi = 3.1415927f;
        k.dgrid.aw.d = 2.0f * k.dgrid.aw.d * pi;
        k.dgrid.aw.o = 2.0f * k.dgrid.aw.o * pi;
    }
    marker(k, "C2");
    if (k.dgrid.hdrsou) read_shot_table(k);
    marker(k, "C3");

    kro_glocal_mod::kro_glocal(k.pgrid, k.ogrid, k.vgrid, k.dgrid, k.igrid, k.hgrid, 1);
    check_shot_groups(k);
    marker(k, "C4");
    base_blkcal_mod::base_blkcal(k.wblock, k.dgrid.aw);
    marker(k, "C5");

    kro_memory_chck(k, k.memchk);
    marker(k, "C6");
    kro_arrays_init(k);
    marker(k, "C7");
    kro_module_init(k);

    if (k.variant.refuse_wavefields && (k.wntwfs || k.wntwfr))
        erexit("cannot record wavefields because they are too large");
    if (k.wntwfs) {
        open_tag(k.ftag_.bwfs_);
        kro_histos_mod::kro_histos_wfld(k.dgrid, k.pgrid, k.ftag_.bwfs_.view());
    }
    if (k.wntwfr) {
        open_tag(k.ftag_.bwfr_);
        kro_histos_mod::kro_histos_wfld(k.dgrid, k.pgrid, k.ftag_.bwfr_.view());
    }
    marker(k, "C9");
}

void copy_results(const kernel_record& k, base_struct_mod::dat_grid& dgrid_out,
                  base_struct_mod::pro_grid& pgrid_out, base_struct_mod::vel_grid& vgrid_out,
                  base_struct_mod::img_grid& igrid_out, kro_struct_mod::hes_grid& hgrid_out,
                  kro_struct_mod::kro_ftag& ftag_out_) {
    dgrid_out = k.dgrid;
    pgrid_out = k.pgrid;
    vgrid_out = k.vgrid;
    igrid_out = k.igrid;
    hgrid_out = k.hgrid;
    ftag_out_ = k.ftag_;
}

void kro_kernel_init(base_struct_mod::dat_grid& dgrid_out, base_struct_mod::pro_grid& pgrid_out,
                     base_struct_mod::vel_grid& vgrid_out, base_struct_mod::img_grid& igrid_out,
                     kro_struct_mod::hes_grid& hgrid_out, kro_struct_mod::kro_ftag& ftag_out_) {
    kro_kernel_setup(the_run, library_variant());
    copy_results(the_run, dgrid_out, pgrid_out, vgrid_out, igrid_out, hgrid_out, ftag_out_);
}

void kro_arrays_init(kernel_record& k) {
    const auto& p = k.pgrid;
    const std::int32_t nx = p.ax.n, ny = p.ay.n, nz = p.nzstep, ns = k.wblock.ns, nth = k.nth;
    const auto& oper = p.extrap.oper;
    const auto& mode = p.mode;

    k.threads.assign(static_cast<std::size_t>(clamp0(nth)), thread_record{});
    for (std::size_t t = 0; t < k.threads.size(); ++t) k.threads[t].slot = static_cast<std::int32_t>(t + 1);

    if (oper == "impfd" || oper == "foufd") {
        make_each(k, &thread_record::cwrk1d, "cwrk1d", 5 * (std::int64_t{nx} + ny));
        make_each(k, &thread_record::rwrk1d, "rwrk1d", std::int64_t{nx} + ny);
    }
    if (oper == "phspi" || oper == "ssfpi") make_each(k, &thread_record::cwrk3d, "cwrk3d", nx, ny, 2);
    make_each(k, &thread_record::iwrk2d, "iwrk2d", nx, ny);
    if (k.variant.velocity_cube) make_each(k, &thread_record::fwrk2d, "fwrk2d", nx, ny);
    make(k.kx2, "kx2", nx);
    make(k.ky2, "ky2", ny);
    make(k.tapx, "tapx", p.ntpx);
    make(k.tapy, "tapy", p.ntpy);
    if (k.variant.velocity_cube) make(k.bvel_xyz, "bvel_xyz", nx, ny, nz);

    const std::int32_t ntrs = k.dgrid.ntrs, ntrg = k.dgrid.ntrg, nvrf = p.extrap.nvrf;
    if (imaging_mode(mode)) {
        make(k.csou, "csou", ntrs, ns);
        make(k.crec, "crec", ntrg, ns);
        make(k.bwfs, "bwfs", nx, ny, ns, nz);
        make(k.bwfr, "bwfr", nx, ny, ns, nz);
        make(k.bvel, "bvel", nx, ny);
        make(k.bvrf, "bvrf", nvrf);
        make_stack(k, k.dwfs_slice, &thread_record::dwfs_slice, "dwfs_slice");
        make_stack(k, k.dwfr_slice, &thread_record::dwfr_slice, "dwfr_slice");
        make_plans(k, k.plan_2dsf, k.plan_2dsi);
        make_plans(k, k.plan_2drf, k.plan_2dri);
        make_window_arrays(k, true, true, true);
    } else if (tomography_mode(mode)) {
        const bool adjoint = mode != "tomfwd";
        make(k.csou, "csou", ntrs, ns);
        make(k.crec, "crec", ntrg, ns);
        make(k.bwfs, "bwfs", nx, ny, ns, nz);
        make(k.bwfr, "bwfr", nx, ny, ns, nz);
        if (adjoint) {
            make(k.bwfse, "bwfse", nx, ny, nz);
            make(k.bwfre, "bwfre", nx, ny, nz);
            make(k.dvel1, "dvel1", nx, ny);
        }
        make(k.bvel, "bvel", nx, ny);
        make(k.bvrf, "bvrf", nvrf);
        make_each(k, &thread_record::dvel, "dvel", nx, ny);
        make_tomography_tail(k);
        if (mode == "tominv") {
            const auto& i = k.igrid;
            make(k.imag, "imag", i.ahx.n, i.ahy.n, i.ax.n, i.ay.n);
            if (k.hgrid.wnthes && k.hgrid.hestyp == 2) make(k.sfnc, "sfnc", ns);
            if (i.imgmsk) make(k.imsk, "imsk", i.ax.n, i.ay.n);
        }
    } else if (mode == "hesian") {
        const bool encoded = k.hgrid.hestyp == 2;
        make(k.sfnc, "sfnc", ns);
        make(k.csou, "csou", ntrs, ns);
        make(k.bwfs, "bwfs", nx, ny, ns, nz);
        make(k.bvel, "bvel", nx, ny);
        make(k.bvrf, "bvrf", nvrf);
        make_stack(k, k.dwfs_slice, &thread_record::dwfs_slice, "dwfs_slice");
        make_plans(k, k.plan_2dsf, k.plan_2dsi);
        make_window_arrays(k, false, true, false);
        make_window_arrays(k, true, false, false);
        if (encoded) {
            make(k.crec, "crec", ntrg, ns);
            make(k.bwfr, "bwfr", nx, ny, ns, nz);
            make_stack(k, k.dwfr_slice, &thread_record::dwfr_slice, "dwfr_slice");
            make_plans(k, k.plan_2drf, k.plan_2dri);
            make_window_arrays(k, false, false, true);
        }
    }
}

void kro_module_init(kernel_record& k) {
    const auto& p = k.pgrid;
    if (k.variant.inline_k2) {
        k2_by_reciprocal(k.kx2, p.ax.n, p.ax.d);
        k2_by_reciprocal(k.ky2, p.ay.n, p.ay.d);
    } else {
        kro_wnbmap_mod::k2_map(k.kx2, p.ax.n, p.ax.d);
        kro_wnbmap_mod::k2_map(k.ky2, p.ay.n, p.ay.d);
    }
    kro_tapers_mod::kro_tapers_init(k.tapx, k.tapy, p.ntpx, p.ntpy);

    const auto& mode = p.mode;
    const bool source = imaging_mode(mode) || tomography_mode(mode) || mode == "hesian";
    const bool receiver = imaging_mode(mode) || tomography_mode(mode) || (mode == "hesian" && k.hgrid.hestyp == 2);
    if (source) plan_pair(k, k.plan_2dsf, k.plan_2dsi, k.dwfs_slice, &thread_record::plan_2dsf, &thread_record::plan_2dsi);
    if (receiver) plan_pair(k, k.plan_2drf, k.plan_2dri, k.dwfr_slice, &thread_record::plan_2drf, &thread_record::plan_2dri);
    if (tomography_mode(mode))
        plan_pair(k, k.plan_2dtf, k.plan_2dti, k.wtmp_slice, &thread_record::plan_2dtf, &thread_record::plan_2dti);
    if (mode == "tominv") {
        for (const auto* tag : {&k.ftag_.grdo_, &k.ftag_.grdp_, &k.ftag_.srch_})
            kro_fileio_mod::kro_fio_dvel_init(k.vgrid, tag->view());
    }
}

void kro_arrays_rset(kernel_record& k, std::int32_t ogrid_nx_bak, std::int32_t ogrid_ny_bak,
                     std::int32_t ogrid_nz_bak) {
    const auto& o = k.ogrid;
    if (o.ax.n == ogrid_nx_bak && o.ay.n == ogrid_ny_bak && o.az.n == ogrid_nz_bak) return;
    const auto& mode = k.pgrid.mode;
    if (imaging_mode(mode) || tomography_mode(mode)) {
        make_window_arrays(k, true, true, true);
    } else if (mode == "hesian") {
        make_window_arrays(k, true, true, k.hgrid.hestyp == 2);
    }
}

double kro_memory_size(const kernel_record& k) {
    const auto& pgrid = k.pgrid;
    const auto& ogrid = k.ogrid;
    const auto& vgrid = k.vgrid;
    const auto& igrid = k.igrid;
    const auto& hgrid = k.hgrid;
    const auto& dgrid = k.dgrid;
    const double s = 1024.0;
    const double nx = pgrid.ax.n, ny = pgrid.ay.n, nzstep = pgrid.nzstep;
    const double ntpx = pgrid.ntpx, ntpy = pgrid.ntpy, nvrf = pgrid.extrap.nvrf;
    const double ns = k.wblock.ns, dnth = k.nth;
    const double mx = ogrid.ax.n, my = ogrid.ay.n, nhx = ogrid.ahx.n, nhy = ogrid.ahy.n;
    const double ntrg = dgrid.ntrg, ntrs = dgrid.ntrs;
    const double vnx = vgrid.ax.n, vny = vgrid.ay.n, vnz = vgrid.az.n;
    const double imx = igrid.ax.n, imy = igrid.ay.n, ihx = igrid.ahx.n, ihy = igrid.ahy.n;
    const double hnx = hgrid.ax_modl.n, hny = hgrid.ay_modl.n;
    const double hnhx = hgrid.ahx_modl.n, hnhy = hgrid.ahy_modl.n;

    double b = 4.0 * (nx + ny) + 4.0 * (ntpx + ntpy);
    if (k.variant.velocity_cube) b += 4.0 * nx * ny * nzstep;

    const auto& oper = pgrid.extrap.oper;
    if (oper == "impfd" || oper == "foufd")
        b += 44.0 * dnth * (nx + ny);
    else if (oper == "phspi" || oper == "ssfpi")
        b += 18.0 * dnth * nx * ny;

    const double w = nx * ny * nzstep * ns;
    const double sl = dnth * nx * ny;
    const double x = nhx * mx + nhy * my;
    const double r = dnth * nhx * nhy * mx * my;
    const double common = 4.0 * nx * ny + 4.0 * nvrf;
    const auto& mode = pgrid.mode;
    if (imaging_mode(mode)) {
        const double e = igrid.cpximg ? 8.0 : 4.0;
        b += 16.0 * w + 16.0 * sl + common + 32.0 * dnth + 8.0 * ns * (ntrs + ntrg) + 4.0 * x +
             e * r;
    } else if (tomography_mode(mode)) {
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

void kro_memory_chck(const kernel_record& k, bool memchk) {
    if (!memchk) return;
    const double memory = kro_memory_size(k);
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

void kro_arrays_init() { kro_arrays_init(the_run); }
void kro_module_init() { kro_module_init(the_run); }
void kro_arrays_rset(std::int32_t ogrid_nx_bak, std::int32_t ogrid_ny_bak, std::int32_t ogrid_nz_bak) {
    kro_arrays_rset(the_run, ogrid_nx_bak, ogrid_ny_bak, ogrid_nz_bak);
}
double kro_memory_size() { return kro_memory_size(the_run); }
void kro_memory_chck(bool memchk) { kro_memory_chck(the_run, memchk); }

int kro_kernel_clos() { return 0; }

}  // namespace kro_kernel_mod
