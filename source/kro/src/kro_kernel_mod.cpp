#include "kro_kernel_mod.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <numbers>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base_blkcal_mod.h"
#include "base_vmath_mod.h"
#include "console_line.h"
#include "guarded_exit.h"
#include "keep_6_outputs.h"
#include "kro_bornsc_mod.h"
#include "kro_extrpl_mod.h"
#include "kro_fileio_mod.h"
#include "kro_glocal_mod.h"
#include "kro_hescpt_mod.h"
#include "kro_histos_mod.h"
#include "kro_imgcon_mod.h"
#include "kro_rdmgen_mod.h"
#include "kro_report_mod.h"
#include "kro_sbcond_mod.h"
#include "kro_tapers_mod.h"
#include "kro_velref_mod.h"
#include "kro_wfdexp_mod.h"
#include "kro_wnbmap_mod.h"
#include "vak.h"
#include "vak_rawio.h"
#include "vak_start.h"
#include "vak_stream.h"

namespace kro_kernel_mod {

namespace {

// The module's run, and the growth watch's probe (measurement only).
kernel_record the_run;
growth_probe* the_probe = nullptr;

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
    auto banner = [&k](std::string_view text) {
        if (k.report) core::console_line(text);
    };
    if (k.pgrid.mode == "imgfwd") {
        banner("Imaging: FORWARD");
        writes({&t.crec_});
        for (const auto* tag : {&t.csou_, &t.crec_, &t.bvel_, &t.bimg_}) open_tag(*tag);
        kro_histos_imgfwd(k.dgrid, k.pgrid, k.vgrid, k.igrid, t.csou_.view(), t.crec_.view(),
                          t.bvel_.view(), t.bimg_.view());
    } else if (k.pgrid.mode == "imgadj") {
        banner("Imaging: ADJOINT");
        writes({&t.bimg_});
        for (const auto* tag : {&t.csou_, &t.crec_, &t.bvel_, &t.bimg_}) open_tag(*tag);
        kro_histos_imgadj(k.dgrid, k.pgrid, k.vgrid, k.igrid, t.csou_.view(), t.crec_.view(),
                          t.bvel_.view(), t.bimg_.view(), t.hsou_.view());
    } else if (k.pgrid.mode == "tomfwd") {
        banner("Tomography: FORWARD");
        writes({&t.dimg_});
        for (const auto* tag : {&t.csou_, &t.crec_, &t.bvel_, &t.dvel_, &t.sril_, &t.dimg_})
            open_tag(*tag);
        kro_histos_tomfwd(k.dgrid, k.pgrid, k.vgrid, k.igrid, t.csou_.view(), t.crec_.view(),
                          t.bvel_.view(), t.dvel_.view(), t.dimg_.view());
    } else if (k.pgrid.mode == "tomadj") {
        banner("Tomography: ADJOINT");
        writes({&t.dvel_, &t.sril_});
        for (const auto* tag : {&t.csou_, &t.crec_, &t.bvel_, &t.dvel_, &t.sril_, &t.dimg_})
            open_tag(*tag);
        kro_histos_tomadj(k.dgrid, k.pgrid, k.vgrid, k.igrid, t.csou_.view(), t.crec_.view(),
                          t.bvel_.view(), t.dvel_.view(), t.dimg_.view(), t.sril_.view());
    } else if (k.pgrid.mode == "tominv") {
        banner("Tomography: INVERSION");
        writes({&t.bimg_, &t.hess_, &t.grdo_, &t.grdp_, &t.srch_});
        for (const auto* tag :
             {&t.csou_, &t.crec_, &t.bvel_, &t.bimg_, &t.grdo_, &t.grdp_, &t.srch_})
            open_tag(*tag);
        if (k.hgrid.wnthes) {
            open_tag(t.hess_);
            if (k.hgrid.difsou)
                open_tag(t.gsou_);
            else
                t.gsou_ = t.csou_.view();
        }
        if (k.hgrid.grecin) open_tag(t.grec_);
        if (k.hgrid.hestyp == 2) open_tag(t.sfnc_);
        if (k.igrid.imgmsk) open_tag(t.imsk_);
        if (k.vgrid.grdmsk) open_tag(t.gmsk_);
        kro_histos_tominv(k.dgrid, k.pgrid, k.vgrid, k.igrid, k.hgrid, t.csou_.view(), t.crec_.view(),
                          t.bvel_.view(), t.bimg_.view(), t.hess_.view(), t.grdo_.view(),
                          t.grdp_.view(), t.srch_.view());
    } else if (k.pgrid.mode == "hesian") {
        banner("HESSIAN");
        writes({&t.hess_});
        for (const auto* tag : {&t.gsou_, &t.hess_, &t.bvel_}) open_tag(*tag);
        if (k.hgrid.grecin) open_tag(t.grec_);
        if (k.hgrid.hestyp == 2) open_tag(t.sfnc_);
        kro_histos_hesian(k.dgrid, k.pgrid, k.vgrid, k.igrid, k.hgrid, t.sfnc_.view(), t.gsou_.view(),
                          t.grec_.view(), t.bvel_.view(), t.hess_.view());
    } else {
        for (const auto& own : k.variant.own_modes) {
            if (k.pgrid.mode == own.mode) {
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
    check_input({tag, 0, 4});  // its element size; a short table is the read's fatal error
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

// The kernels image one image depth sample per depth level: an image whose
// depth sampling is a multiple of the depth step is refused before any
// output is touched.
void check_image_depth(const kernel_record& k) {
    if (k.igrid.image_jz == 1) return;
    const std::int32_t jz = k.igrid.image_jz;
    core::stop_program(
        [jz] { core::console_line("ERROR: image z sampling has to equal the velocity z sampling: jz =", jz); });
}

// wavetomo's kernels image every propagation level: its set-up refuses such
// an image at once.
void check_image_levels(const kernel_record& k) {
    if (k.variant.image_levels) check_image_depth(k);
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
// The block wavefields (nx, ny, ns, nzstep), by far the largest arrays: fresh
// mappings that the system hands over zeroed (core::zeroed_storage), so no
// pass runs over them here; their pages are first touched, and zeroed, by the
// threads of the depth steps that write them.
void make_cubes(kernel_record& k, std::initializer_list<std::pair<core::FArray<cmplx, 4>*, const char*>> cubes) {
    const std::int32_t nx = k.pgrid.ax.n, ny = k.pgrid.ay.n, nz = k.pgrid.nzstep, ns = k.wblock.ns;
    const std::vector<std::pair<core::FArray<cmplx, 4>*, const char*>> list(cubes);
    const auto n = static_cast<std::int32_t>(list.size());
    std::vector<std::int64_t> bytes;
    for (const auto& [a, name] : list) bytes.push_back(array_bytes(name, {nx, ny, ns, nz}, sizeof(cmplx)));
    std::vector<char> failed(list.size(), 0);
#pragma omp parallel for num_threads(std::max(1, std::min(k.nth, n))) schedule(dynamic, 1)
    for (std::int32_t i = 0; i < n; ++i) {
        try {
            *list[i].first = core::FArray<cmplx, 4>();
            list[i].first->resize(clamp0(nx), clamp0(ny), clamp0(ns), clamp0(nz));
        } catch (const std::bad_alloc&) {
            failed[i] = 1;
        } catch (const std::length_error&) {
            failed[i] = 1;
        }
    }
    for (std::int32_t i = 0; i < n; ++i)
        if (failed[i]) no_memory(list[i].second, bytes[i]);
}

void make_tomography_tail(kernel_record& k) {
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

void writes(std::initializer_list<const core::FixStr<256>*> tags) {
    for (const auto* tag : tags) vakkeep_output(tag->str().c_str());
}

std::int64_t cube_samples(std::initializer_list<std::int64_t> counts) {
    std::int64_t s = 1;
    for (std::int64_t c : counts) {
        if (c < 0 || __builtin_mul_overflow(s, c, &s)) return -1;
    }
    return s;
}

namespace {

// Bytes of the data of a tag held in regular files; -1 for a stream.
std::int64_t data_bytes(const std::string& tag) {
    streaminf* info = tag_info(tag.c_str(), TAG_INQUIRE);
    if (info == nullptr || vakstr_open_data(info) != 0 || info->backseekable != 1 || info->size_func == nullptr)
        return -1;
    return info->size_func(info, info->ioinf);
}

// The cubes of the inversion data sets, in samples.
std::int64_t source_samples(const kernel_record& k) {
    return cube_samples({k.dgrid.ntrs, k.dgrid.aw.n, k.dgrid.nshs});
}
std::int64_t receiver_samples(const kernel_record& k) {
    return cube_samples({k.dgrid.ntrg, k.dgrid.aw.n, k.dgrid.nshg});
}
std::int64_t velocity_samples(const kernel_record& k) {
    return cube_samples({k.vgrid.ax.n, k.vgrid.ay.n, k.vgrid.az.n});
}
std::int64_t image_samples(const kernel_record& k) {
    const auto& i = k.igrid;
    return cube_samples({i.ahx.n, i.ahy.n, i.ax.n, i.ay.n, i.az.n, i.asx.n, i.asy.n});
}

// check_input on the data set named by the blank-padded tag field tag_.
void check_cube(std::string_view tag_, std::int64_t samples, int esize) {
    check_input({core::trailing_blanks_dropped(tag_), samples, esize});
}

}  // namespace

void check_element_size(const std::string& tag, int esize, const char* use) {
    int held = 0;
    vak::from_aux_int(tag, "esize", held, 0);
    if (held == 0 || held == esize) return;
    refuse_element_size(tag, held, esize, use);
}

void refuse_element_size(const std::string& tag, int held, int esize, const char* use) {
    const std::string what = esize == 8 ? "complex samples of 8 bytes" : "real samples of 4 bytes";
    core::stop_program([=] {
        core::console_line("ERROR: " + tag + " has esize =", held, "but is " + std::string(use) + " as " + what);
    });
}

void check_input(const input_set& in) {
    check_element_size(in.tag, in.esize);
    if (in.samples < 0 || in.samples > std::numeric_limits<std::int64_t>::max() / in.esize)
        core::stop_program([=] { core::console_line("ERROR: the cube of " + in.tag + " is too large"); });
    const std::int64_t want = in.samples * in.esize;
    const std::int64_t held = data_bytes(in.tag);
    if (held < 0 || held >= want) return;
    core::stop_program([=] {
        core::console_line("ERROR: the data of " + in.tag + " hold", held, "bytes, fewer than the", want,
                           "bytes of its cube");
    });
}

namespace {

// 2^63: its square is a quarter of the largest float.
constexpr double kRoom = 9223372036854775808.0;

// A bound and what overflows past it.
struct bound_term {
    double value;
    const char* what;
};

// The lower bounds, then the upper ones, of finite_velocities.
struct bound_terms {
    std::array<bound_term, 3> lo;
    std::array<bound_term, 3> hi;
};

bound_terms velocity_terms(std::string_view oper, float ws_lo, float ws_hi, float dz, float dh) {
    const bool fd = oper == "impfd" || oper == "foufd";
    const double wl = ws_lo, wh = ws_hi;
    const double lines = fd ? wl * std::min(1.0, static_cast<double>(dh)) : 1.0;
    return {{{{1.0 / kRoom, "its slowness squared overflows"},
              {std::sqrt(wh) / kRoom, "the Born coefficient ws/v^2 overflows"},
              {wh * std::max(1.0, static_cast<double>(dz)) / kRoom, "(ws/v)^2 or the phase ws dz/v overflows"}}},
            {{{kRoom, "its square overflows"},
              {kRoom * wl, "(ws/v)^2 underflows"},
              {kRoom * lines, "the finite-difference coefficient v^2/(ws dh)^2 overflows"}}}};
}

// The tightest of the terms on each side.
velocity_bounds bounds_of(const bound_terms& t) {
    double lo = 0.0, hi = std::numeric_limits<double>::infinity();
    for (const bound_term& b : t.lo) lo = std::max(lo, b.value);
    for (const bound_term& b : t.hi) hi = std::min(hi, b.value);
    return {static_cast<float>(lo), static_cast<float>(hi)};
}

}  // namespace

velocity_bounds finite_velocities(std::string_view oper, float ws_lo, float ws_hi, float dz, float dh) {
    return bounds_of(velocity_terms(oper, ws_lo, ws_hi, dz, dh));
}

float line_velocity(const base_struct_mod::extrap_settings& ex, float ws_lo, float dz, float dh) {
    const std::string_view oper = ex.oper.view();
    if (oper != "impfd" && oper != "foufd") return std::numeric_limits<float>::infinity();
    // The dip's steps: alph and beta times the bound of b(v)/v^2 (1 for
    // "impfd"; for "foufd" with vref <= v: 3 for dip 45, 2 else).
    std::vector<std::pair<double, double>> steps;
    if (oper == "impfd") {
        kro_extrpl_mod::coef_t alph{}, beta{};
        std::int32_t nstep = 0;
        kro_extrpl_mod::ifd_coeffts(alph, beta, nstep, ex.fd.pdip);
        for (std::int32_t i = 0; i < nstep; ++i) steps.emplace_back(alph[i], beta[i]);
    } else {
        const double form = ex.fd.pdip == 45 ? 3.0 : 2.0;
        for (const float mmax : {1.0f, 2.0f, 2.5f, 3.0f, 4.0f}) {  // every row of dip 75
            float alph = 0.0f, beta = 0.0f;
            kro_extrpl_mod::ffd_coeffts(alph, beta, mmax, ex.fd.pdip);
            steps.emplace_back(alph, form * beta);
        }
    }
    const std::complex<double> end = 1.0 + std::complex<double>(ex.fd.bndp);
    const double room = 2097152.0 / std::max(2.0, std::abs(end)) - std::fabs(static_cast<double>(ex.fd.trick));
    if (!(room > 0.0)) return 0.0f;
    // The largest w = v/(ws dh) with b w^2 + p w <= room, per step.
    double w = std::numeric_limits<double>::infinity();
    for (const auto& [alph, b] : steps) {
        const double p = alph * std::fabs(static_cast<double>(dz)) / (2.0 * dh);
        const double s = p + std::sqrt(p * p + 4.0 * b * room);
        if (s > 0.0) w = std::min(w, 2.0 * room / s);
    }
    return static_cast<float>(w * ws_lo * dh);
}

namespace {

// "(ix, iy, iz) =", a velocity sample in the check's messages.
std::string position(std::int32_t ix, std::int32_t iy, std::int32_t iz) {
    std::string s = "(";
    s += std::to_string(ix);
    s += ", ";
    s += std::to_string(iy);
    s += ", ";
    s += std::to_string(iz);
    s += ") =";
    return s;
}

// "ERROR: TAG sample (ix, iy, iz) =", the start of the velocity check's lines.
std::string sample_at(const std::string& tag, std::int32_t ix, std::int32_t iy, std::int32_t iz) {
    return "ERROR: " + tag + " sample " + position(ix, iy, iz);
}

// The first sample of the velocity slice iz above its line bound: vx where
// lines along x are solved, vy where lines along y are (line_velocity).
void refuse_line_sample(const core::FArray<float, 2>& slice, std::int32_t nx, std::int32_t ny, std::int32_t iz,
                        float vx, float vy, const std::string& tag, const std::string& oper) {
    for (std::int32_t iy = 1; iy <= ny; ++iy)
        for (std::int32_t ix = 1; ix <= nx; ++ix) {
            const float v = slice(ix, iy);
            if (v <= vx && v <= vy) continue;
            const bool x = v > vx;
            const float bound = x ? vx : vy;
            const char* why = x ? "is so large that its row of an x line loses the unit of its diagonal"
                                : "is so large that its row of a y line loses the unit of its diagonal";
            const std::string at = sample_at(tag, ix, iy, iz);
            core::stop_program([=] {
                core::console_line(at, v, "lies above", bound,
                                   "where the solve of the line systems of oper " + oper + " stays finite");
                core::console_line(at, v, why);
            });
        }
}

// The first sample of the velocity slice iz outside range, refused with
// the bound and the first term of the bound's side that it passes.
void refuse_sample(const core::FArray<float, 2>& slice, std::int32_t nx, std::int32_t ny, std::int32_t iz,
                   const velocity_bounds& range, const bound_terms& terms, const std::string& tag,
                   const std::string& oper) {
    for (std::int32_t iy = 1; iy <= ny; ++iy) {
        for (std::int32_t ix = 1; ix <= nx; ++ix) {
            const float v = slice(ix, iy);
            if (v >= range.lo && v <= range.hi) continue;
            const std::string at = sample_at(tag, ix, iy, iz);
            if (!(std::isfinite(v) && v > 0.0f))
                core::stop_program(
                    [=] { core::console_line(at, v, "is not a velocity: it has to be finite and above zero"); });
            // The first term of the bound's side that the sample passes.
            const bool below = v < range.lo;
            const char* why = "";
            for (const bound_term& b : below ? terms.lo : terms.hi)
                if (below ? v < static_cast<float>(b.value) : v > static_cast<float>(b.value)) {
                    why = b.what;
                    break;
                }
            core::stop_program([=] {
                core::console_line(at, v, below ? "lies below" : "lies above", below ? range.lo : range.hi,
                                   "where the arithmetic of oper " + oper + " stays finite");
                core::console_line(at, v, std::string(below ? "is so small that " : "is so large that ") + why);
            });
        }
    }
}

}  // namespace

void check_velocity(kernel_record& k, std::string_view bvel_) {
    const std::string tag(core::trailing_blanks_dropped(bvel_));
    check_input({tag, velocity_samples(k), 4});
    // The frequencies the operators step, as they form them.
    float ws_lo = std::numeric_limits<float>::max(), ws_hi = 0.0f;
    for (std::int32_t iwb = 1; iwb <= k.wblock.nb; ++iwb) {
        const base_struct_mod::axis aws{k.wblock.blen(iwb), k.wblock.ds, k.wblock.os(iwb)};
        for (std::int32_t iws = 1; iws <= aws.n; ++iws) {
            const float ws = aws.o + static_cast<float>(iws - 1) * aws.d;
            ws_lo = std::min(ws_lo, ws);
            ws_hi = std::max(ws_hi, ws);
        }
    }
    if (ws_hi == 0.0f) ws_lo = ws_hi = 1.0f;  // no frequency: nothing is stepped
    const std::string oper(k.pgrid.extrap.oper.view());
    // The lateral step of the line systems: that of an axis with lines (more
    // than one sample).
    float dh = std::numeric_limits<float>::max();
    for (const auto& a : {k.vgrid.ax, k.vgrid.ay})
        if (a.n > 1) dh = std::min(dh, std::fabs(a.d));
    if (dh == std::numeric_limits<float>::max()) dh = 1.0f;
    const float dz = std::fabs(k.vgrid.az.d);
    const bound_terms terms = velocity_terms(oper, ws_lo, ws_hi, dz, dh);
    const velocity_bounds range = bounds_of(terms);
    base_struct_mod::vel_grid whole = k.vgrid;
    whole.index_provel_xmin = 1;
    whole.index_provel_ymin = 1;
    base_struct_mod::pro_grid plane;
    plane.ax = whole.ax;
    plane.ay = whole.ay;
    // The line bounds of the axes along which lines are solved.
    const float none = std::numeric_limits<float>::infinity();
    const float vx = whole.ax.n > 1 ? line_velocity(k.pgrid.extrap, ws_lo, dz, std::fabs(whole.ax.d)) : none;
    const float vy = whole.ay.n > 1 ? line_velocity(k.pgrid.extrap, ws_lo, dz, std::fabs(whole.ay.d)) : none;
    const float hi = std::min({range.hi, vx, vy});
    core::FArray<float, 2> slice;
    make(slice, "the slice of the velocity check", whole.ax.n, whole.ay.n);
    float vmax = 0.0f;
    for (std::int32_t iz = 1; iz <= whole.az.n; ++iz) {
        kro_fileio_mod::kro_fio_velo(slice, whole, plane, iz, tag, "reed");
        if (base_vmath_mod::all_within(slice.data(), static_cast<std::int64_t>(slice.size()), range.lo, hi)) {
            for (float v : slice) vmax = std::max(vmax, v);
            continue;
        }
        if (!base_vmath_mod::all_within(slice.data(), static_cast<std::int64_t>(slice.size()), range.lo, range.hi))
            refuse_sample(slice, whole.ax.n, whole.ay.n, iz, range, terms, tag, oper);
        refuse_line_sample(slice, whole.ax.n, whole.ay.n, iz, vx, vy, tag, oper);
    }
    k.bvel_max = vmax;
    k.ws_lo = ws_lo;
}

void check_written(std::span<const float> values, std::string_view tag_, const char* what, std::int64_t index) {
    if (base_vmath_mod::all_finite(values.data(), static_cast<std::int64_t>(values.size()))) return;
    const std::string tag(core::trailing_blanks_dropped(tag_));
    const std::string where = what;
    core::stop_program([=] {
        core::console_line("ERROR: " + tag + " at " + where, static_cast<long long>(index),
                           "holds a non-finite sample");
    });
}

namespace {

// check_written on the samples of a real or complex array.
template <class T, std::size_t R>
void check_slice_written(const core::FArray<T, R>& a, std::string_view tag_, const char* what, std::int64_t index) {
    static_assert(sizeof(T) % sizeof(float) == 0);
    const std::size_t n = static_cast<std::size_t>(a.size()) * (sizeof(T) / sizeof(float));
    check_written(std::span<const float>(reinterpret_cast<const float*>(a.data()), n), tag_, what, index);
}

}  // namespace

void check_tomography_inputs(kernel_record& k, bool adj, bool imit, std::string_view csou_,
                             std::string_view crec_, std::string_view bvel_, std::string_view dvel_,
                             std::string_view dimg_) {
    const auto& i = k.igrid;
    check_cube(csou_, source_samples(k), 8);
    if (imit)
        check_cube(crec_, cube_samples({i.ax.n, i.ay.n, i.az.n, i.asx.n, i.asy.n}), 4);
    else
        check_cube(crec_, receiver_samples(k), 8);
    if (adj)
        check_cube(dimg_, image_samples(k), 4);
    else
        check_cube(dvel_, velocity_samples(k), 4);
    check_velocity(k, bvel_);
}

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

plane plane_of(core::FArray<cmplx, 4>& wfld, std::int32_t iws, std::int32_t izs) {
    return {&wfld(1, 1, iws, izs), wfld.extent(0), wfld.extent(1)};
}

std::span<cmplx> span_of(const slice_t& slice) {
    return {slice.data(), static_cast<std::size_t>(slice.size())};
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
    v.image_levels = true;
    return v;
}

namespace {

// Keywords the operators cannot run with, refused before any data set is
// opened: an unknown extrapolator or a dip it does not know, fewer than one
// frequency per block and, for the tomography, an unknown Born scattering.
void check_keywords(const kernel_record& k) {
    kro_wfdexp_mod::kro_wfdexp_check(k.pgrid.extrap);
    if (k.wblock.ns < 1) {
        const std::int32_t ns = k.wblock.ns;
        core::stop_program([ns] { core::console_line("ERROR: nws has to be at least 1:", ns); });
    }
    if (tomography_mode(k.pgrid.mode)) {
        if (!(k.bsctyp == "fourie" || k.bsctyp == "tayexp")) kro_bornsc_mod::bad_bsctyp();
        std::array<float, 4> cc{};
        kro_bornsc_mod::kro_phsscr_coef(cc, k.bsccoe, k.bscnop);
    }
}

// A frequency that is not positive (every frequency of every block as the
// kernels form it): no extrapolator can step it.
void check_grids(const kernel_record& k) {
    if (!(imaging_mode(k.pgrid.mode) || tomography_mode(k.pgrid.mode) || k.pgrid.mode == "hesian")) return;
    for (std::int32_t iwb = 1; iwb <= k.wblock.nb; ++iwb) {
        const base_struct_mod::axis aws{k.wblock.blen(iwb), k.wblock.ds, k.wblock.os(iwb)};
        for (std::int32_t iws = 1; iws <= aws.n; ++iws) {
            const float ws = aws.o + static_cast<float>(iws - 1) * aws.d;
            if (!(ws > 0.0f && std::isfinite(ws)))
                core::stop_program([ws] { core::console_line("ERROR: frequencies have to be positive:", ws); });
        }
    }
}

// ---- set-up checks of the grids ----------------------------------------------

std::string tag_name(const core::FixStr<256>& tag) { return std::string(tag.trimmed()); }

// The velocity and the image need a depth sample and the first group's
// propagation grid one level at least: the kernels store and read levels
// 1 .. nzstep and image the image's depths.
void check_depth_steps(const kernel_record& k) {
    const auto& p = k.pgrid;
    if (k.vgrid.az.n >= 1 && k.igrid.az.n >= 1 && p.nzstep >= 1) return;
    const std::string vel = tag_name(k.ftag_.bvel_);
    const std::int32_t nvz = k.vgrid.az.n, niz = k.igrid.az.n, nzstep = p.nzstep;
    const std::int32_t beg = p.nzpad_beg, end = p.nzpad_end;
    core::stop_program([=] {
        core::console_line("ERROR: no depth step to image: nzstep =", nzstep, "from " + vel + " n3 =", nvz,
                           " image depth samples =", niz, " nzpad_beg, nzpad_end =", beg, end);
    });
}

// The data's shot axes number the image's shot positions, except where the
// history set-up took the shot count from the shot-position table and read
// no shot axes of the data ("imgadj" with hdrsou): there the image's shot
// axes (axes 4 and 5 of the receiver data) do.
bool image_shot_axes(const kernel_record& k) { return k.dgrid.hdrsou && k.pgrid.mode == "imgadj"; }

// An unstacked image of shot groups needs shot axes of one sample at least.
void check_shot_axes(const kernel_record& k) {
    if (k.igrid.stkimg || k.dgrid.nshg < 1) return;
    const bool image = image_shot_axes(k);
    const std::int32_t nsx = image ? k.igrid.asx.n : k.dgrid.asx.n;
    const std::int32_t nsy = image ? k.igrid.asy.n : k.dgrid.asy.n;
    if (nsx >= 1 && nsy >= 1) return;
    const std::string where = image ? "axes 4 and 5 of " + tag_name(k.ftag_.crec_) : "the data's shot axes";
    core::stop_program([=] {
        core::console_line("ERROR: the image's shot positions come from " + where + ", which have no sample: n =",
                           nsx, nsy);
    });
}

void refuse_wavefields(const kernel_record& k) {
    if (k.variant.refuse_wavefields && (k.wntwfs || k.wntwfr))
        erexit("cannot record wavefields because they are too large");
}

}  // namespace

void kro_kernel_setup(kernel_record& k, const setup_variant& variant) {
    k.variant = variant;
    fill_tags(k);
    read_parameters(k);
    check_keywords(k);
    // The output histories are written once every check has passed: by the
    // first operator after its input checks, or before a zero fill or the
    // memory report of the set-up.
    kro_histos_mod::kro_histos_hold();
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
    check_depth_steps(k);
    check_shot_axes(k);
    check_shot_groups(k);
    check_image_levels(k);
    marker(k, "C4");
    base_blkcal_mod::base_blkcal(k.wblock, k.dgrid.aw);
    check_grids(k);
    marker(k, "C5");

    // The memory report ends the run: a refused recording is refused before it.
    if (k.memchk) refuse_wavefields(k);
    kro_memory_chck(k, k.memchk);
    marker(k, "C6");
    kro_arrays_init(k);
    marker(k, "C7");
    kro_module_init(k);

    refuse_wavefields(k);
    writes({&k.ftag_.bwfs_, &k.ftag_.bwfr_});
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
        make(k.growth, "growth", 2, ns);
        make(k.field_growth, "field_growth", 4, ns);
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
        make_cubes(k, {{&k.bwfs, "bwfs"}, {&k.bwfr, "bwfr"}});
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
        make_cubes(k, {{&k.bwfs, "bwfs"}, {&k.bwfr, "bwfr"}, {&k.dwfs, "dwfs"}, {&k.dwfr, "dwfr"}});
        if (adjoint) {
            make(k.bwfse, "bwfse", nx, ny, nz);
            make(k.bwfre, "bwfre", nx, ny, nz);
            make(k.dvel1, "dvel1", nx, ny);
        }
        make(k.bvel, "bvel", nx, ny);
        make(k.bvrf, "bvrf", nvrf);
        make(k.bvel_next, "bvel_next", nx, ny);
        make(k.bvrf_next, "bvrf_next", nvrf);
        make(k.dvel_next, "dvel_next", nx, ny);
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
        kro_histos_mod::kro_histos_write();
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
    if (oper == "impfd" || oper == "foufd") {
        // and the local damping's slice and factors (12 bytes a point), the
        // band kept apart from the lines (17), and what the steps keep from
        // one call to the next
        const std::int32_t dip = pgrid.extrap.fd.pdip;
        const std::int32_t nstep = oper == "foufd" ? 1 : dip == 80 ? 2 : dip == 87 ? 3 : dip == 89 ? 4 : dip == 90 ? 5 : 1;
        b += 44.0 * dnth * (nx + ny) + 29.0 * dnth * nx * ny +
             dnth * kro_extrpl_mod::kro_extrpl_kept_bytes(static_cast<std::int32_t>(nx), static_cast<std::int32_t>(ny),
                                                          nstep, pgrid.extrap.fd.bullet);
    }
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
    kro_histos_mod::kro_histos_write(false);
    vakkeep_release();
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

// ---- operators -------------------------------------------------------------

// The judged growth a run goes on with: e^5, the fields of one term of an
// output about 150 times stronger together. Measured with
// bench/growth_measure.sh (random T 1 3000 3, then summary T judged 5) on
// the random surveys of seeds 1 to 3000: 2-D and 3-D (ny 1 to 12, a third
// of the 3-D grids with dy below dz), both keywords, every dip, bullet and
// errflt y and n, tomfwd, tomadj and tomimi, 300 to 8000 m/s as constants,
// gradients, layers, faults, 2:1 and 3:1 faults with throw, walls, salt
// bodies and stocks, checkerboards, lenses, smooth fields, blocks and thin
// fast layers, steps of 2.5 to 50 m (in m and in km), 1 to 150 Hz (a
// quarter on wide bands up to 1-60 Hz, the others within an octave), each
// run also with "ssfpi" and with every strengthening step scaled back.
// Where every output stayed within 5 times that of "ssfpi" (2878 runs) the
// judged growth reached 4.33 (tomfwd), 6.72 (tomadj) and 9.65 (tomimi); 3
// are above the bound, all on wide bands, and in each one frequency alone
// gives 87 to 59000 times ssfpi's output, which the other frequencies hide
// in the sum (growth_measure.sh frequencies). Where an output was 100 times
// or more and the run without growth stayed within 5 times (23 runs), 9.23
// (tomfwd), 7.69 (tomadj) and 9.94 (tomimi) or more: all stop. The classes
// overlap (healthy up to 9.65, blow-ups from 7.69) and no bound separates
// them: e^4.2 stops 3 more healthy runs and no more blow-ups; on seeds
// 100001 to 101000 healthy runs reach 4.56 and blow-ups start at 6.07, on
// seeds 400001 to 400500 5.21 and 8.64, every blow-up stopped. The replayed
// alternatives (other remnant floors, the steps without their taper, the
// sides or the passes alone) stop more healthy runs or let more blow-ups
// finish. Outputs that depart without any growth are beyond a watch of
// growth (docs/fd-extrapolators.md). The test fixtures
// finish at up to 0.47 (fine-fault) and stop from 7.43 on (the
// checkerboard; growth_measure.sh named). The step's growth
// includes its taper: on the earlier surveys the extrapolator alone grew
// fields of healthy runs up to e^14 that the taper took back at once. The
// other keywords are not watched: the choice of reference per sample of
// "ssfpi" grew fields up to e^5.6 on those surveys. Measured with the band
// past the lines' pole or evanescent at the reference kept apart from the
// line steps and the local damping weighted by slowness; again on seeds 1
// to 1500 with the damping by levels (kro_extrpl_mod::damp_local): healthy
// runs (1420) judged at most 4.34 (tomfwd), 3.94 (tomadj) and 2.70
// (tomimi), none stopped; the 16 blow-ups judged from 6.63 on, all stopped.
const double kGrowthBound = 5.0;

// A tenth of the peak norm: on the same surveys (replayed), the largest
// healthy judged growth is 9.65 from no floor up to 0.1 and 8.02 at 0.3,
// the smallest blow-up 7.69 up to 0.1 and 7.60 at 0.3; at the bound, 0.3
// lets one more run finish whose growth multiplies a departure, and floors
// of 0.03 or less judge as 0.1 does (no floor stops one more healthy run).
const double kRemnantFraction = 0.1;

void step_growth::add(double before, double after, std::int32_t izs) {
    if (!(before > 0.0 && std::isfinite(before))) return;
    peak = std::max(peak, before);
    const double floor = kRemnantFraction * kRemnantFraction * peak;
    if (log == 0.0) from = izs;
    const double grown = std::isfinite(after) ? 0.5 * std::log(std::max(after, floor) / std::max(before, floor))
                                              : std::numeric_limits<double>::infinity();
    log = std::max(0.0, log + grown);
    if (std::isfinite(after)) peak = std::max(peak, after);
}

float frequency(const base_struct_mod::axis& aws, std::int64_t iws) {
    const float step = static_cast<float>(iws - 1) * aws.d;
    return aws.o + step;
}

namespace {

// One (x, y) plane of a stored wavefield (x, y, frequency, level), 1-based.
struct plane {
    cmplx* p;
    std::int64_t nx;
    cmplx& operator()(std::int64_t ix, std::int64_t iy) const { return p[(ix - 1) + (iy - 1) * nx]; }
};

plane level(core::FArray<cmplx, 4>& w, std::int64_t iws, std::int64_t izs) {
    return {w.data() + w.linear(1, 1, iws, izs), w.extent(0)};
}

// Level izs of a stored wavefield set to zero for every frequency.
void clear_level(core::FArray<cmplx, 4>& w, std::int64_t izs) {
    std::fill_n(level(w, 1, izs).p, w.extent(0) * w.extent(1) * w.extent(2), cmplx{});
}

void load(const slice_t& s, core::FArray<cmplx, 4>& w, std::int64_t iws, std::int64_t izs) {
    std::copy_n(level(w, iws, izs).p, s.size(), s.data());
}

void store(core::FArray<cmplx, 4>& w, std::int64_t iws, std::int64_t izs, const slice_t& s) {
    std::copy_n(s.data(), s.size(), level(w, iws, izs).p);
}

// The block iwb as an axis: its length, the spacing and its first frequency.
base_struct_mod::axis block_axis(const base_struct_mod::block& b, std::int32_t iwb) {
    return {b.blen(iwb), b.ds, b.os(iwb)};
}

bool in_window(const kernel_record& k, std::int32_t lev) {
    return k.ogrid.index_outpro_zmin <= lev && lev <= k.ogrid.index_outpro_zmax;
}

// Image depth index of a level inside the window.
std::int32_t image_depth(const kernel_record& k, std::int32_t lev) { return lev - k.ogrid.index_outpro_zmin + 1; }

}  // namespace

void start_block(kernel_record& k) {
    k.growth.fill(step_growth{});
    k.field_growth.fill(0.0);
    k.pass = 1;
    if (the_probe != nullptr) the_probe->pass(true);
}

void start_pass(kernel_record& k) {
    k.growth.fill(step_growth{});
    ++k.pass;
    if (the_probe != nullptr) the_probe->pass(false);
}

double judged_growth(const kernel_record& k, std::int64_t iws) {
    const double S = k.field_growth(1, iws), R = k.field_growth(2, iws);
    const double s = k.field_growth(3, iws), r = k.field_growth(4, iws);
    const auto& mode = k.pgrid.mode;
    if (mode == "tomfwd") return std::max(std::max(S, s) + R, S + std::max(R, r));
    if (mode == "tomadj") return S + R + std::max(s, r);
    if (mode == "tomimi") return 2.0 * S + R + std::max(s, r);
    return S + R + s + r;
}

void set_growth_probe(growth_probe* probe) { the_probe = probe; }

namespace {

void taper(const kernel_record& k, const slice_t& s) { kro_tapers_mod::kro_tapers_oper(s, k.pgrid.ax.n, k.pgrid.ay.n); }

double squared_norm(const slice_t& s) {
    return base_vmath_mod::sum_of_squares(reinterpret_cast<const float*>(s.data()), 2 * s.size());
}

// v as printf's format fmt ("%g", "%.3g") gives it.
std::string formatted(const char* fmt, double v) {
    char b[32];
    std::snprintf(b, sizeof b, fmt, v);
    return b;
}

// The smallest lateral step that the line steps take (dx, and dy where the
// grid has more than one line); +inf without lines.
float lateral_step(const base_struct_mod::pro_grid& p) {
    float lateral = INFINITY;
    if (p.ax.n > 1) lateral = p.ax.d;
    if (p.ay.n > 1) lateral = std::min(lateral, p.ay.d);
    return lateral;
}

// The remedies of a growth stop in the order in which they let the stopped
// runs of bench/fd_sweep.sh finish most often, per keyword and grid: on
// lateral steps below a twentieth of the longest wavelength (fine), else
// with a depth step above half the smallest lateral step (deep), else on
// grids that keep both (kept). The sweep stopped no impfd run on deep or
// kept grids: there impfd keeps the order it had.
enum class remedy_kind { depth, lateral, pdip, oper };
struct remedy_order {
    remedy_kind first[4];
    int n;
};
using R = remedy_kind;
constexpr remedy_order kFineImpfd{{R::pdip, R::lateral, R::oper, R::depth}, 4};
constexpr remedy_order kFineFoufd{{R::oper, R::lateral, R::depth, R::pdip}, 4};
constexpr remedy_order kDeepImpfd{{R::depth, R::pdip, R::oper}, 3};
constexpr remedy_order kDeepFoufd{{R::oper, R::lateral, R::depth, R::pdip}, 4};
constexpr remedy_order kKeptImpfd{{R::pdip, R::oper}, 2};
constexpr remedy_order kKeptFoufd{{R::oper, R::lateral, R::pdip}, 3};

}  // namespace

std::string growth_remedy(const kernel_record& k) {
    const base_struct_mod::pro_grid& p = k.pgrid;
    const float dh = lateral_step(p);
    // 20 dh below the longest wavelength, 2 pi bvel_max / ws_lo
    const bool fine = std::isfinite(dh) && 20.0f * dh * k.ws_lo < 2.0f * std::numbers::pi_v<float> * k.bvel_max;
    const bool kept = std::isfinite(dh) && 2.0f * p.az.d <= dh;
    const bool impfd = p.extrap.oper == "impfd";
    const remedy_order& order = fine   ? (impfd ? kFineImpfd : kFineFoufd)
                                : kept ? (impfd ? kKeptImpfd : kKeptFoufd)
                                       : (impfd ? kDeepImpfd : kDeepFoufd);
    std::string text = "take ";
    for (int i = 0; i < order.n; ++i) {
        text += i == 0 ? "" : i + 1 == order.n ? " or " : ", ";
        switch (order.first[i]) {
            case remedy_kind::depth:
                text += "a smaller depth step against the lateral step";
                break;
            case remedy_kind::lateral:
                text += "larger lateral steps";
                break;
            case remedy_kind::pdip:
                text += "another pdip";
                break;
            case remedy_kind::oper:
                text += "another oper";
                break;
        }
    }
    if (fine) return text + " (the lateral step is below a twentieth of the longest wavelength)";
    if (kept) return text + " (the depth step is already at most half the lateral step)";
    return text;
}

namespace {

// The depth steps of a growing run: " in depth step 3" when it is one step.
std::string depth_steps(std::int64_t from, std::int64_t to) {
    if (from == to) return " in depth step " + std::to_string(to);
    return " from depth step " + std::to_string(from) + " to " + std::to_string(to);
}

[[noreturn]] void stop_growth(const kernel_record& k, const step_growth& g, double judged, float ws) {
    const std::string oper(k.pgrid.extrap.oper.trimmed());
    const std::string frequency = k.dgrid.radian ? "angular frequency " + formatted("%g", ws)
                                                 : "frequency " + formatted("%g", ws / (2.0 * std::numbers::pi));
    const std::string text = "ERROR: oper " + oper + " grows the wavefield at " + frequency + " by " +
                             formatted("%.3g", std::exp(judged)) + depth_steps(g.from, k.bvel_iz) + ": " +
                             growth_remedy(k);
    core::stop_program([text] { core::console_line(text); });
}

}  // namespace

void step(kernel_record& k, thread_record& t, bool source, bool adj, std::int32_t sign, std::int64_t iws, float ws,
          taper_order order) {
    const slice_t& s = source ? t.dwfs_slice : t.dwfr_slice;
    const plan_t& f = source ? t.plan_2dsf : t.plan_2drf;
    const plan_t& i = source ? t.plan_2dsi : t.plan_2dri;
    const bool watch = !k.growth.empty();
    const double before = watch ? squared_norm(s) : 0.0;
    if (order == taper_first) taper(k, s);
    const double inner_before = the_probe != nullptr && watch ? squared_norm(s) : 0.0;
    if (k.variant.step)
        k.variant.step(adj, sign, s, k.bvel, k.bvrf, ws, t.iwrk2d, t.rwrk1d, t.cwrk1d, t.cwrk3d, f, i, &t.fwrk2d);
    else
        kro_wfdexp_mod::kro_wfdexp_oper(adj, sign, s, k.bvel, k.bvrf, ws, t.iwrk2d, t.rwrk1d, t.cwrk1d, t.cwrk3d, f,
                                        i);
    const double inner_after = the_probe != nullptr && watch ? squared_norm(s) : 0.0;
    if (order == taper_last) taper(k, s);
    if (!watch) return;
    step_growth& g = k.growth(source ? 1 : 2, iws);
    const double after = squared_norm(s);
    g.add(before, after, k.bvel_iz);
    // The background fields are stepped in the block's first pass (and the
    // imitation's modelled receiver side in its second), the scattered
    // fields after them.
    const bool background = k.pass == 1 || (k.pass == 2 && k.pgrid.mode == "tomimi");
    double& most = k.field_growth((background ? 1 : 3) + (source ? 0 : 1), iws);
    most = std::max(most, g.log);
    const double judged = judged_growth(k, iws);
    if (the_probe != nullptr) {
        const float scale = static_cast<float>(
            the_probe->step(source ? 1 : 2, ws, k.bvel_iz, before, after, inner_before, inner_after, judged));
        if (scale != 1.0f)
            for (cmplx& v : s) v *= scale;
    } else if (judged > kGrowthBound)
        stop_growth(k, g, judged, ws);
}

namespace {

// Born-scattered background u into the thread's slice g.
void born(kernel_record& k, thread_record& t, const slice_t& g, plane u, float ws) {
    kro_bornsc_mod::kro_bornsc_oper(g, u, t.wtmp_slice, k.bvel, k.bvrf, t.iwrk2d, ws, -1, t.plan_2dtf, t.plan_2dti);
}

std::span<cmplx> values(const slice_t& s) { return {s.data(), static_cast<std::size_t>(s.size())}; }

template <class A>
std::span<typename A::value_type> values(A& a) {
    return {a.data(), a.size()};
}

// One side of the scattering of a thread: its scattered field d and
// background b, the other side's background o and the thread's slices for
// them (the source side's or the receiver side's).
struct scatter_side {
    core::FArray<cmplx, 4>& d;
    core::FArray<cmplx, 4>& b;
    core::FArray<cmplx, 4>& o;
    const slice_t& dslice;
    const slice_t& bslice;
    const slice_t& oslice;
    bool source;
};

scatter_side source_side(kernel_record& k, thread_record& t) {
    return {k.dwfs, k.bwfs, k.bwfr, t.dwfs_slice, t.bwfs_slice, t.bwfr_slice, true};
}

scatter_side receiver_side(kernel_record& k, thread_record& t) {
    return {k.dwfr, k.bwfr, k.bwfs, t.dwfr_slice, t.bwfr_slice, t.bwfs_slice, false};
}

// The imaging condition of the side's scattered slice with the other side's
// background slice, added into the thread's image (adj: the image added
// into the scattered slice).
void image_side(bool adj, thread_record& t, const scatter_side& s) {
    const kro_imgcon_mod::image_op<float> image(s.source ? "sou" : "rec", values(s.oslice));
    image(adj, true, values(s.dslice), values(t.rimg));
}

// The velocity perturbation times the Born-scattered background bslice,
// added into the side's scattered slice (adj: the correlation of the two
// added into the thread's perturbation).
void born_term_side(bool adj, thread_record& t, const scatter_side& s) {
    const kro_bornsc_mod::scatter_op born_term(values(s.bslice));
    born_term(adj, true, values(t.dvel), values(s.dslice));
}

// Adjoint scattering step of frequency iws at depth step izs: the image
// perturbation of level izs + 1 pushed into the scattered fields, which go
// up one level and are correlated with the Born-scattered background fields
// of level izs. The source side is done before the receiver side: both use
// the thread's slices.
void tom_step_adj(kernel_record& k, thread_record& t, std::int64_t iws, std::int32_t izs, float ws) {
    const bool img = in_window(k, izs + 1);
    for (const scatter_side& s : {source_side(k, t), receiver_side(k, t)}) {
        load(s.oslice, s.o, iws, izs + 1);
        load(s.dslice, s.d, iws, izs + 1);
        if (img) image_side(true, t, s);
        step(k, t, s.source, k.tombwd_oper, k.tombwd_sign, iws, ws, taper_first);
        born(k, t, s.bslice, level(s.b, iws, izs), ws);
        born_term_side(true, t, s);
        store(s.d, iws, izs, s.dslice);
    }
}

// Forward scattering step of frequency iws at depth step izs: the
// Born-scattered background fields of level izs - 1 weighted by the velocity
// perturbation are added to the scattered fields, which go down one level
// and are imaged with the background fields of level izs.
void tom_step_fwd(kernel_record& k, thread_record& t, std::int64_t iws, std::int32_t izs, float ws) {
    const bool img = in_window(k, izs);
    for (const scatter_side& s : {source_side(k, t), receiver_side(k, t)}) {
        load(s.oslice, s.o, iws, izs);
        load(s.dslice, s.d, iws, izs - 1);
        born(k, t, s.bslice, level(s.b, iws, izs - 1), ws);
        born_term_side(false, t, s);
        step(k, t, s.source, false, -1, iws, ws, taper_last);
        if (img) image_side(false, t, s);
        store(s.d, iws, izs, s.dslice);
    }
}

// The surface condition on level 1 of the source field.
void surface_loop(kernel_record& k, const base_struct_mod::axis& aws) {
    frequency_loop(k, aws, [&k](thread_record& t, std::int64_t iws, float ws) {
        load(t.dwfs_slice, k.bwfs, iws, 1);
        kro_sbcond_mod::kro_sbcond(t.dwfs_slice, k.kx2, k.ky2, k.pgrid.vsfc, ws, k.pgrid.ax.n, k.pgrid.ay.n,
                                   t.plan_2dsf, t.plan_2dsi);
        store(k.bwfs, iws, 1, t.dwfs_slice);
    });
}

void clear(const slice_t& s) { std::fill(s.begin(), s.end(), cmplx{}); }

// The working slices of a thread set to zero (only those the mode has).
void clear_slices(thread_record& t) {
    for (const slice_t* s : {&t.bwfs_slice, &t.bwfr_slice, &t.dwfs_slice, &t.dwfr_slice, &t.wtmp_slice}) clear(*s);
}

struct no_work {
    void operator()() const {}
};

// One depth step in one parallel region of the run's threads: prepare(t) on
// every thread record (none when prepare is null), then body(t, iws, ws)
// over the block's frequencies while one thread of the team first does
// ahead() (the next step's slices), then (with `sum`) the per-thread copies
// added into the first copy in ascending slot, element by element, the
// elements shared out. The region may get fewer threads than nth: every
// record is prepared all the same (shared out, a full team's thread each its
// own), so the sum over all slots holds no copy left from an earlier region.
// ahead must not touch what the body reads.
template <class Prepare, class Body, class Ahead = no_work, class A = core::FArray<float, 2>>
void step_region(kernel_record& k, const base_struct_mod::axis& aws, Prepare prepare, Body body, Ahead ahead = {},
                 A thread_record::*sum = nullptr) {
    const std::int32_t nws = aws.n;
    const std::size_t nt = k.threads.size();
#pragma omp parallel num_threads(k.nth)
    {
        thread_record& t = own_thread(k);
        if constexpr (!std::is_same_v<Prepare, std::nullptr_t>) {
#pragma omp for schedule(static)
            for (std::size_t u = 0; u < nt; ++u) prepare(k.threads[u]);
        }
#pragma omp single nowait
        ahead();
#pragma omp for schedule(dynamic, 1)
        for (std::int32_t iws = 1; iws <= nws; ++iws) body(t, iws, frequency(aws, iws));
        if (sum != nullptr && nt > 1) {
            auto* d = (k.threads.front().*sum).data();
            const auto n = static_cast<std::int64_t>((k.threads.front().*sum).size());
            constexpr std::int64_t chunk = 4096;
#pragma omp for schedule(static)
            for (std::int64_t c = 0; c < n; c += chunk) {
                const std::int64_t e = std::min(n, c + chunk);
                for (std::size_t u = 1; u < nt; ++u) {
                    const auto* a = (k.threads[u].*sum).data();
                    for (std::int64_t i = c; i < e; ++i) d[i] = d[i] + a[i];
                }
            }
        }
    }
}

// Whether t is the first thread's record.
bool is_first(const kernel_record& k, const thread_record& t) { return &t == &k.threads.front(); }

// Reference velocities of the velocity slice v into vrf (the variant's
// choice or the library's).
void velref(const kernel_record& k, const core::FArray<float, 2>& v, core::FArray<float, 1>& vrf) {
    if (k.variant.velref)
        k.variant.velref(v, vrf);
    else
        kro_velref_mod::kro_velref_oper(v, vrf);
}

// The step and the Born scattering get their per-slice values of the
// current velocity slice made here, outside the frequency loop.
void prepare_velocity(kernel_record& k) {
    kro_wfdexp_mod::kro_wfdexp_prepare(k.bvel, k.bvrf);
    kro_bornsc_mod::kro_bornsc_prepare(k.bvel, k.bvrf);
}

// Velocity slice izs and its reference velocities, prepared.
void read_velocity(kernel_record& k, std::string_view bvel_, std::int32_t izs) {
    kro_fileio_mod::kro_fio_velo(k.bvel, k.vgrid, k.pgrid, izs, bvel_, "reed");
    k.bvel_iz = izs;
    velref(k, k.bvel, k.bvrf);
    prepare_velocity(k);
}

// Velocity slice izs and its reference velocities into the spare slice,
// while the current one is in use.
void read_velocity_ahead(kernel_record& k, std::string_view bvel_, std::int32_t izs) {
    kro_fileio_mod::kro_fio_velo(k.bvel_next, k.vgrid, k.pgrid, izs, bvel_, "reed");
    k.bvel_next_iz = izs;
    velref(k, k.bvel_next, k.bvrf_next);
}

// The slice read ahead made current and prepared.
void take_velocity_ahead(kernel_record& k) {
    std::swap(k.bvel, k.bvel_next);
    std::swap(k.bvrf, k.bvrf_next);
    std::swap(k.bvel_iz, k.bvel_next_iz);
    prepare_velocity(k);
}

// The block's source (and, when asked, receiver) traces read and placed on
// level 1.
void read_and_inject(kernel_record& k, std::string_view csou_, std::string_view crec_, std::int32_t iwb,
                     std::int32_t nws, std::int32_t ish, bool receiver) {
    const std::int32_t indw = k.wblock.indx(iwb);
    kro_fileio_mod::kro_fio_csou(k.csou, k.dgrid, indw, nws, ish, csou_, "reed");
    if (receiver) kro_fileio_mod::kro_fio_crec(k.crec, k.dgrid, indw, nws, ish, crec_, "reed");
    kro_glocal_mod::kro_wfs_init(true, false, k.bwfs, 1, k.csou, k.dgrid, k.pgrid);
    if (receiver) kro_glocal_mod::kro_wfr_init(true, false, k.bwfr, 1, k.crec, k.dgrid, k.pgrid);
}

void block_line(const kernel_record& k, std::int32_t iwb) {
    if (k.report) core::console_line("Working at iwb = ", iwb, "out of ", k.wblock.nb);
}

// ---- tomography -------------------------------------------------------------

// Both background fields (or the source field alone) down through every
// depth step, kept per level.
void tom_background(kernel_record& k, std::string_view bvel_, const base_struct_mod::axis& aws,
                    bool receiver = true) {
    const std::int32_t last = k.pgrid.nzstep - 1;
    start_block(k);
    if (last >= 1) read_velocity(k, bvel_, 1);
    for (std::int32_t izs = 1; izs <= last; ++izs) {
        // The slices are loaded whole before they are used.
        auto body = [&k, izs, receiver](thread_record& t, std::int64_t iws, float ws) {
            load(t.dwfs_slice, k.bwfs, iws, izs);
            if (receiver) load(t.dwfr_slice, k.bwfr, iws, izs);
            step(k, t, true, false, -1, iws, ws, taper_last);
            if (receiver) step(k, t, false, false, -1, iws, ws, taper_last);
            store(k.bwfs, iws, izs + 1, t.dwfs_slice);
            if (receiver) store(k.bwfr, iws, izs + 1, t.dwfr_slice);
        };
        auto ahead = [&k, bvel_, izs, last] {
            if (izs < last) read_velocity_ahead(k, bvel_, izs + 1);
        };
        step_region(k, aws, nullptr, body, ahead);
        if (izs < last) take_velocity_ahead(k);
    }
}

// Squared magnitudes of the block's source field added per level 1..nzstep-1;
// the magnitude is formed in double precision.
void illumination_loop(kernel_record& k, const base_struct_mod::axis& aws) {
    const std::int32_t nz = k.pgrid.nzstep - 1;
    const std::int32_t nws = aws.n;
    const std::int64_t n = std::int64_t{k.pgrid.ax.n} * k.pgrid.ay.n;
    const int nth = k.nth;
#pragma omp parallel for num_threads(nth) schedule(dynamic, 1)
    for (std::int32_t izs = 1; izs <= nz; ++izs) {
        float* e2 = k.bwfse.data() + k.bwfse.linear(1, 1, izs);
        for (std::int32_t iws = 1; iws <= nws; ++iws) {
            const cmplx* w = level(k.bwfs, iws, izs).p;
            for (std::int64_t i = 0; i < n; ++i) {
                const double re = w[i].real(), im = w[i].imag();
                const float e = static_cast<float>(std::sqrt(re * re + im * im));
                e2[i] = e2[i] + e * e;
            }
        }
    }
}

// Upward pass of the adjoint: per depth step, the stored velocity
// perturbation plus the step's correlations of every frequency. The working
// slices need no clearing: each is loaded or made whole (the Born term)
// before it is read.
void tom_upward(kernel_record& k, std::string_view bvel_, std::string_view dvel_, std::string_view dimg_,
                std::int32_t ishx, std::int32_t ishy, const base_struct_mod::axis& aws) {
    auto& first = k.threads.front();
    const std::int32_t top = k.pgrid.nzstep - 1;
    start_pass(k);
    auto read_dvel = [&k, dvel_](std::int32_t izs) {
        kro_fileio_mod::kro_fio_velo(k.dvel_next, k.vgrid, k.pgrid, izs, dvel_, "reed");
    };
    auto write_dvel = [&k, dvel_](std::int32_t izs) {
        check_slice_written(k.dvel1, dvel_, "depth step", izs);
        kro_fileio_mod::kro_fio_velo(k.dvel1, k.vgrid, k.pgrid, izs, dvel_, "rite");
    };
    if (top >= 1) {
        read_velocity(k, bvel_, top);
        read_dvel(top);
    }
    for (std::int32_t izs = top; izs >= 1; --izs) {
        first.rimg.fill(0.0f);
        if (in_window(k, izs + 1))
            kro_fileio_mod::kro_fio_rimg(first.rimg, k.igrid, k.ogrid, image_depth(k, izs + 1), ishx, ishy, dimg_,
                                         "reed");
        std::copy(k.dvel_next.begin(), k.dvel_next.end(), first.dvel.begin());
        // Every copy of the image perturbation as the first; the other
        // copies of the velocity perturbation cleared.
        auto prepare = [&k, &first](thread_record& t) {
            if (!is_first(k, t)) {
                std::copy(first.rimg.begin(), first.rimg.end(), t.rimg.begin());
                t.dvel.fill(0.0f);
            }
        };
        // The step below's sum written; this step's slices read.
        auto ahead = [&k, bvel_, izs, top, read_dvel, write_dvel] {
            if (izs < top) write_dvel(izs + 1);
            if (izs > 1) {
                read_velocity_ahead(k, bvel_, izs - 1);
                read_dvel(izs - 1);
            }
        };
        step_region(
            k, aws, prepare,
            [&k, izs](thread_record& t, std::int64_t iws, float ws) { tom_step_adj(k, t, iws, izs, ws); }, ahead,
            &thread_record::dvel);
        std::copy(first.dvel.begin(), first.dvel.end(), k.dvel1.begin());
        if (izs > 1) take_velocity_ahead(k);
    }
    if (top >= 1) write_dvel(1);
}

// Second downward pass of the forward: per depth step, the scattered fields
// of every frequency imaged into the stored image perturbation (the working
// slices as in tom_upward).
void tom_downward(kernel_record& k, std::string_view bvel_, std::string_view dvel_, std::string_view dimg_,
                  std::int32_t ishx, std::int32_t ishy, const base_struct_mod::axis& aws) {
    auto& first = k.threads.front();
    const std::int32_t bottom = k.pgrid.nzstep;
    start_pass(k);
    auto read_dvel = [&k, dvel_](std::int32_t izs) {
        kro_fileio_mod::kro_fio_velo(k.dvel_next, k.vgrid, k.pgrid, izs, dvel_, "reed");
    };
    if (bottom >= 2) {
        read_velocity(k, bvel_, 1);
        read_dvel(1);
    }
    for (std::int32_t izs = 2; izs <= bottom; ++izs) {
        first.rimg.fill(0.0f);
        const bool img = in_window(k, izs);
        if (img)
            kro_fileio_mod::kro_fio_rimg(first.rimg, k.igrid, k.ogrid, image_depth(k, izs), ishx, ishy, dimg_,
                                         "reed");
        std::copy(k.dvel_next.begin(), k.dvel_next.end(), first.dvel.begin());
        // The other copies of the image perturbation cleared; every copy of
        // the velocity perturbation as the first.
        auto prepare = [&k, &first](thread_record& t) {
            if (!is_first(k, t)) {
                t.rimg.fill(0.0f);
                std::copy(first.dvel.begin(), first.dvel.end(), t.dvel.begin());
            }
        };
        // The next step's slices read.
        auto ahead = [&k, bvel_, izs, bottom, read_dvel] {
            if (izs < bottom) {
                read_velocity_ahead(k, bvel_, izs);
                read_dvel(izs);
            }
        };
        using image_copy = decltype(&thread_record::rimg);
        step_region(
            k, aws, prepare,
            [&k, izs](thread_record& t, std::int64_t iws, float ws) { tom_step_fwd(k, t, iws, izs, ws); }, ahead,
            img ? &thread_record::rimg : image_copy{nullptr});
        if (img) {
            check_slice_written(first.rimg, dimg_, "depth step", izs);
            kro_fileio_mod::kro_fio_rimg(first.rimg, k.igrid, k.ogrid, image_depth(k, izs), ishx, ishy, dimg_,
                                         "rite");
        }
        if (izs < bottom) take_velocity_ahead(k);
    }
}

// Each illumination slice 1..nzstep-1 read, the group's sums added, written.
void illumination_write(kernel_record& k, std::string_view sril_) {
    for (std::int32_t izs = 1; izs <= k.pgrid.nzstep - 1; ++izs) {
        kro_fileio_mod::kro_fio_velo(k.dvel1, k.vgrid, k.pgrid, izs, sril_, "reed");
        const float* e2 = k.bwfse.data() + k.bwfse.linear(1, 1, izs);
        float* d = k.dvel1.data();
        for (std::size_t i = 0, n = k.dvel1.size(); i < n; ++i) d[i] = d[i] + e2[i];
        check_slice_written(k.dvel1, sril_, "depth step", izs);
        kro_fileio_mod::kro_fio_velo(k.dvel1, k.vgrid, k.pgrid, izs, sril_, "rite");
    }
}

// ---- imaging ------------------------------------------------------------------

template <class A>
void image_io(kernel_record& k, A& a, std::int32_t jz, std::int32_t ishx, std::int32_t ishy, std::string_view bimg_,
              std::string_view flag) {
    if constexpr (std::is_same_v<typename A::value_type, float>)
        kro_fileio_mod::kro_fio_rimg(a, k.igrid, k.ogrid, jz, ishx, ishy, bimg_, flag);
    else
        kro_fileio_mod::kro_fio_cimg(a, k.igrid, k.ogrid, jz, ishx, ishy, bimg_, flag);
}

// An image slice of the window's shape takes the operators' raw path.
template <class A>
void image_condition(bool adj, A& m, const slice_t& s, const slice_t& r, float ws, const char* side) {
    constexpr bool real = std::is_same_v<typename A::value_type, float>;
    const auto& o = kro_imgcon_mod::current().ogrid;
    const std::int64_t shape[4] = {o.ahx.n, o.ahy.n, o.ax.n, o.ay.n};
    bool raw = s.extent(0) == r.extent(0);
    for (std::size_t d = 0; d < 4; ++d) raw = raw && m.lbound(d) == 1 && m.extent(d) == shape[d];
    if (raw) {
        // The operator on the window-shaped image: the forward (any side but
        // an adjoint's "sou" or "rec") adds into the image, the adjoint into
        // the side's slice.
        const std::string_view sd(side);
        const bool source = adj && sd == "sou", receiver = adj && sd == "rec";
        const std::span<typename A::value_type> image(m.data(), m.size());
        if (source)
            kro_imgcon_mod::image_op<typename A::value_type>("sou", values(r))(true, true, values(s), image);
        else
            kro_imgcon_mod::image_op<typename A::value_type>("rec", values(s))(receiver, true, values(r), image);
    } else if constexpr (real)
        kro_imgcon_mod::kro_imgcon_real_oper(adj, m, s, r, ws, side);
    else
        kro_imgcon_mod::kro_imgcon_cplx_oper(adj, m, s, r, ws, side);
}

// One depth step of frequency iws: level 1 at step 1, else level izs - 1
// tapered, stepped down and stored as level izs; the source field in the
// thread's dwfs_slice and, with `receiver`, the receiver field in its
// dwfr_slice. The stored level izs - 1 stays untapered.
void descend(kernel_record& k, thread_record& t, std::int64_t iws, std::int32_t izs, float ws, bool receiver) {
    const std::int32_t from = izs == 1 ? 1 : izs - 1;
    load(t.dwfs_slice, k.bwfs, iws, from);
    if (receiver) load(t.dwfr_slice, k.bwfr, iws, from);
    if (izs == 1) return;
    step(k, t, true, false, -1, iws, ws, taper_first);
    if (receiver) step(k, t, false, false, -1, iws, ws, taper_first);
    store(k.bwfs, iws, izs, t.dwfs_slice);
    if (receiver) store(k.bwfr, iws, izs, t.dwfr_slice);
}

// Downward pass of a block over depth steps 1..nzstep: from step 2 on the
// velocity slice of the step above; the per-thread copies of the slice
// accumulator `acc` cleared and, for a step inside the output window, the
// stored slice read into the first copy (io(slice, depth index, flag));
// with `clear_work` every thread's working slices set to zero; then
// body(thread, iws, izs, ws, in_window) over the block's frequencies and,
// inside the window, the copies summed in ascending slot and written back
// (out_, the tag written, names the slice if it is not finite).
template <class A, class Io, class Body>
void down_pass(kernel_record& k, A thread_record::*acc, std::string_view bvel_, std::string_view out_,
               bool clear_work, const base_struct_mod::axis& aws, Io io, Body body) {
    auto& first = k.threads.front();
    start_block(k);
    for (std::int32_t izs = 1; izs <= k.pgrid.nzstep; ++izs) {
        if (izs > 1) read_velocity(k, bvel_, izs - 1);
        (first.*acc).fill({});
        const bool in = in_window(k, izs);
        if (in) io(first.*acc, image_depth(k, izs), "reed");
        auto prepare = [&k, acc, clear_work](thread_record& t) {
            if (!is_first(k, t)) (t.*acc).fill({});
            if (clear_work) clear_slices(t);
        };
        step_region(
            k, aws, prepare,
            [&body, izs, in](thread_record& t, std::int64_t iws, float ws) { body(t, iws, izs, ws, in); }, no_work{},
            in ? acc : static_cast<A thread_record::*>(nullptr));
        if (in) {
            check_slice_written(first.*acc, out_, "depth step", izs);
            io(first.*acc, image_depth(k, izs), "rite");
        }
    }
}

// Migration of the block: both fields down together (taper, then step),
// imaged at every level of the window into the stored image.
template <class A>
void migrate(kernel_record& k, A thread_record::*img, std::string_view bvel_, std::string_view bimg_,
             std::int32_t ishx, std::int32_t ishy, const base_struct_mod::axis& aws) {
    auto io = [&](A& slice, std::int32_t jz, const char* flag) { image_io(k, slice, jz, ishx, ishy, bimg_, flag); };
    down_pass(k, img, bvel_, bimg_, false, aws, io,
              [&k, img](thread_record& t, std::int64_t iws, std::int32_t izs, float ws, bool in) {
                  descend(k, t, iws, izs, ws, true);
                  if (in) image_condition(false, t.*img, t.dwfs_slice, t.dwfr_slice, ws, "all");
              });
}

// Modelling of the block: the source field down and kept, then the receiver
// field built from the deepest level up (step, then taper), the image of
// every level of the window pushed into it.
template <class A>
void model(kernel_record& k, A thread_record::*img, std::string_view bvel_, std::string_view bimg_,
           std::int32_t ishx, std::int32_t ishy, const base_struct_mod::axis& aws) {
    const std::int32_t nz = k.pgrid.nzstep;
    start_block(k);
    for (std::int32_t izs = 2; izs <= nz; ++izs) {
        read_velocity(k, bvel_, izs - 1);
        frequency_loop(k, aws, [&k, izs](thread_record& t, std::int64_t iws, float ws) {
            load(t.dwfs_slice, k.bwfs, iws, izs - 1);
            step(k, t, true, false, -1, iws, ws, taper_first);
            store(k.bwfs, iws, izs, t.dwfs_slice);
        });
    }
    auto& first = k.threads.front();
    start_pass(k);
    for (std::int32_t izs = nz; izs >= 1; --izs) {
        read_velocity(k, bvel_, izs);
        (first.*img).fill({});
        const bool in = in_window(k, izs);
        if (in) image_io(k, first.*img, image_depth(k, izs), ishx, ishy, bimg_, "reed");
        // Every copy of the image as the first.
        auto prepare = [&k, &first, img](thread_record& t) {
            if (!is_first(k, t)) std::copy((first.*img).begin(), (first.*img).end(), (t.*img).begin());
        };
        step_region(k, aws, prepare, [&k, izs, nz, in, img](thread_record& t, std::int64_t iws, float ws) {
            load(t.dwfs_slice, k.bwfs, iws, izs);
            if (izs == nz) {
                load(t.dwfr_slice, k.bwfr, iws, izs);
            } else {
                load(t.dwfr_slice, k.bwfr, iws, izs + 1);
                step(k, t, false, k.imgfwd_oper, k.imgfwd_sign, iws, ws, taper_last);
            }
            if (in) image_condition(true, t.*img, t.dwfs_slice, t.dwfr_slice, ws, "rec");
            store(k.bwfr, iws, izs, t.dwfr_slice);
        });
    }
}

// The block's wavefields into the wavefield records: the source field
// conjugated (in place, undone after the write), the receiver field as it is.
void record_wavefields(kernel_record& k, std::int32_t iwb, std::int32_t nws, std::int32_t ish) {
    const std::int32_t indw = k.wblock.indx(iwb);
    if (k.wntwfs) {
        for (auto& v : k.bwfs) v = std::conj(v);
        check_slice_written(k.bwfs, k.ftag_.bwfs_.view(), "frequency block", iwb);
        kro_fileio_mod::kro_fio_wfld(k.bwfs, k.dgrid, k.pgrid, indw, nws, ish, k.ftag_.bwfs_.view(), "rite");
        for (auto& v : k.bwfs) v = std::conj(v);
    }
    if (k.wntwfr) {
        check_slice_written(k.bwfr, k.ftag_.bwfr_.view(), "frequency block", iwb);
        kro_fileio_mod::kro_fio_wfld(k.bwfr, k.dgrid, k.pgrid, indw, nws, ish, k.ftag_.bwfr_.view(), "rite");
    }
}

// ---- shot groups -----------------------------------------------------------------

// The modules a kernel sets up per shot group besides the extrapolator and
// the reference velocities.
enum class group_modules { imaging, tomography, hessian };

// An operator runs only on the arrays its run's mode made: the imaging on
// those of the imaging modes or of "tominv" (real image), the tomography on
// those of the tomography modes ("tomfwd" has none for the adjoint), the
// Hessian on those of "hesian".
void check_mode(const kernel_record& k, group_modules op, bool adj) {
    const auto& mode = k.pgrid.mode;
    bool ok = false;
    const char* name = "";
    switch (op) {
        case group_modules::imaging:
            ok = imaging_mode(mode) || (mode == "tominv" && !k.igrid.cpximg);
            name = "kro_kerimg_oper";
            break;
        case group_modules::tomography:
            ok = tomography_mode(mode) && !(adj && mode == "tomfwd");
            name = "kro_kertom_oper";
            break;
        case group_modules::hessian:
            ok = mode == "hesian";
            name = "kro_kerhes_oper";
            break;
    }
    if (ok) return;
    const char* side = op == group_modules::hessian ? "" : adj ? " (adjoint)" : " (forward)";
    const std::string text = std::string("ERROR: ") + name + side + " cannot run in mode " + std::string(mode.view());
    core::stop_program([text] { core::console_line(text); });
}

// Shot position of group ish in the image: (1, 1) for a stacked image,
// otherwise its place on the shot axes (image_shot_axes), x fastest.
void shot_position(const kernel_record& k, std::int32_t ish, std::int32_t& ishx, std::int32_t& ishy) {
    if (k.igrid.stkimg) {
        ishx = ishy = 1;
        return;
    }
    const bool image = image_shot_axes(k);
    const std::int32_t nsx = image ? k.igrid.asx.n : k.dgrid.asx.n;
    const std::int32_t nsy = image ? k.igrid.asy.n : k.dgrid.asy.n;
    ishx = (ish - 1) % nsx + 1;
    ishy = ((ish - 1) / nsx) % nsy + 1;
}

// kernel(ish, ishx, ishy) for every shot group whose output window is not
// empty along an axis on which the image has more than one sample, between
// the group's module set-ups and resets: the imaging condition (and Born
// scattering for the tomography), or the Hessian module.
template <class Kernel>
void shot_groups(kernel_record& k, group_modules modules, Kernel kernel) {
    auto& o = k.ogrid;
    auto& p = k.pgrid;
    const bool hessian = modules == group_modules::hessian;
    const bool born = modules == group_modules::tomography;
    for (std::int32_t ish = 1; ish <= k.dgrid.nshg; ++ish) {
        std::int32_t ishx = 1, ishy = 1;
        shot_position(k, ish, ishx, ishy);
        const std::int32_t nx_bak = o.ax.n, ny_bak = o.ay.n, nz_bak = o.az.n;
        kro_glocal_mod::kro_glocal(p, o, k.vgrid, k.dgrid, k.igrid, k.hgrid, ish);
        if (skip_group(k.igrid, o)) continue;
        kro_arrays_rset(k, nx_bak, ny_bak, nz_bak);
        if (k.report) kro_report_mod::kro_report(k.dgrid, k.vgrid, p, o, k.igrid, ish);
        kro_wfdexp_mod::kro_wfdexp_init(k.kx2, k.ky2, {p.ax.n, p.ay.n, p.ax.d, p.ay.d}, p.az.d, p.extrap);
        kro_velref_mod::kro_velref_init(p.extrap.nvrf);
        if (hessian)
            kro_hescpt_mod::kro_hescpt_init(o, p, k.index_mxs, k.index_mxr, k.index_mys, k.index_myr,
                                            k.hgrid.hestyp);
        else
            kro_imgcon_mod::kro_imgcon_init(o, p, k.dgrid.aw.n, k.dgrid.nshg, k.index_mxs, k.index_mxr,
                                            k.index_mys, k.index_myr);
        if (born)
            kro_bornsc_mod::kro_bornsc_init(k.kx2, k.ky2, p.ax.d, p.ay.d, p.az.d, p.ax.n, p.ay.n, p.extrap.nvrf,
                                            k.bscnop, k.bsctyp.view(), k.bsccoe.view());
        kernel(ish, ishx, ishy);
        if (born) kro_bornsc_mod::kro_bornsc_clos();
        if (hessian)
            kro_hescpt_mod::kro_hescpt_clos();
        else
            kro_imgcon_mod::kro_imgcon_clos();
        kro_velref_mod::kro_velref_clos();
        kro_wfdexp_mod::kro_wfdexp_clos();
    }
}

}  // namespace

void kro_tom1st(kernel_record& k, bool adj, std::string_view csou_, std::string_view crec_, std::string_view bvel_,
                std::string_view dvel_, std::string_view sril_, std::string_view dimg_, std::int32_t ish,
                std::int32_t ishx, std::int32_t ishy) {
    if (adj) k.bwfse.fill(0.0f);
    for (std::int32_t iwb = 1; iwb <= k.wblock.nb; ++iwb) {
        block_line(k, iwb);
        const base_struct_mod::axis aws = block_axis(k.wblock, iwb);
        // Every other level is stored before it is read: the scattered
        // fields start from zero at the bottom (adjoint) or the top (forward).
        clear_level(k.bwfs, 1);
        clear_level(k.bwfr, 1);
        for (auto* w : {&k.dwfs, &k.dwfr}) clear_level(*w, adj ? k.pgrid.nzstep : 1);
        read_and_inject(k, csou_, crec_, iwb, aws.n, ish, true);
        if (k.pgrid.srcbnd) surface_loop(k, aws);
        tom_background(k, bvel_, aws);
        if (adj) {
            if (k.bIllumBal_) illumination_loop(k, aws);
            tom_upward(k, bvel_, dvel_, dimg_, ishx, ishy, aws);
        } else {
            tom_downward(k, bvel_, dvel_, dimg_, ishx, ishy, aws);
        }
    }
    if (adj && k.bIllumBal_) illumination_write(k, sril_);
}

namespace tom_pass {

void source_start(kernel_record& k, std::int32_t iwb, const base_struct_mod::axis& aws, std::int32_t ish,
                  std::string_view csou_) {
    // The levels read before they are stored: the source field's top, the
    // receiver field's and the scattered fields' bottom.
    clear_level(k.bwfs, 1);
    for (auto* w : {&k.bwfr, &k.dwfs, &k.dwfr}) clear_level(*w, k.pgrid.nzstep);
    read_and_inject(k, csou_, {}, iwb, aws.n, ish, false);
    if (k.pgrid.srcbnd) surface_loop(k, aws);
}

void source_down(kernel_record& k, std::string_view bvel_, const base_struct_mod::axis& aws) {
    tom_background(k, bvel_, aws, false);
}

void illumination_sums(kernel_record& k, const base_struct_mod::axis& aws) { illumination_loop(k, aws); }

void illumination_write(kernel_record& k, std::string_view sril_) { kro_kernel_mod::illumination_write(k, sril_); }

void adjoint_up(kernel_record& k, std::string_view bvel_, std::string_view dvel_, std::string_view dimg_,
                std::int32_t ishx, std::int32_t ishy, const base_struct_mod::axis& aws) {
    tom_upward(k, bvel_, dvel_, dimg_, ishx, ishy, aws);
}

}  // namespace tom_pass

void kro_tom1st(bool adj, bool /*add*/, std::string_view csou_, std::string_view crec_, std::string_view bvel_,
                std::string_view dvel_, std::string_view sril_, std::string_view dimg_, std::int32_t ish,
                std::int32_t ishx, std::int32_t ishy) {
    kro_tom1st(the_run, adj, csou_, crec_, bvel_, dvel_, sril_, dimg_, ish, ishx, ishy);
}

std::int32_t kro_kertom_oper(kernel_record& k, bool adj, bool add, std::string_view csou_, std::string_view crec_,
                             std::string_view bvel_, std::string_view dvel_, std::string_view dimg_,
                             std::string_view sril_) {
    check_mode(k, group_modules::tomography, adj);
    check_image_depth(k);
    check_tomography_inputs(k, adj, false, csou_, crec_, bvel_, dvel_, dimg_);
    kro_histos_mod::kro_histos_write();
    if (!add) {
        if (adj) {
            kro_fileio_mod::kro_fio_dvel_init(k.vgrid, dvel_);
            kro_fileio_mod::kro_fio_dvel_init(k.vgrid, sril_);
        } else {
            kro_fileio_mod::kro_fio_rimg_init(k.igrid, dimg_);
        }
    }
    shot_groups(k, group_modules::tomography, [&](std::int32_t ish, std::int32_t ishx, std::int32_t ishy) {
        kro_tom1st(k, adj, csou_, crec_, bvel_, dvel_, sril_, dimg_, ish, ishx, ishy);
    });
    return 0;
}

std::int32_t kro_kertom_oper(bool adj, bool add, std::string_view csou_, std::string_view crec_,
                             std::string_view bvel_, std::string_view dvel_, std::string_view dimg_,
                             std::string_view sril_) {
    return kro_kertom_oper(the_run, adj, add, csou_, crec_, bvel_, dvel_, dimg_, sril_);
}

void kro_img1st(kernel_record& k, bool adj, bool add, std::string_view csou_, std::string_view crec_,
                std::string_view bvel_, std::string_view bimg_, std::int32_t ish, std::int32_t ishx,
                std::int32_t ishy) {
    for (std::int32_t iwb = 1; iwb <= k.wblock.nb; ++iwb) {
        block_line(k, iwb);
        const base_struct_mod::axis aws = block_axis(k.wblock, iwb);
        k.bwfs.fill(cmplx{});
        k.bwfr.fill(cmplx{});
        read_and_inject(k, csou_, crec_, iwb, aws.n, ish, adj);
        if (k.pgrid.srcbnd) surface_loop(k, aws);
        auto pass = [&](auto img) {
            if (adj)
                migrate(k, img, bvel_, bimg_, ishx, ishy, aws);
            else
                model(k, img, bvel_, bimg_, ishx, ishy, aws);
        };
        if (k.igrid.cpximg)
            pass(&thread_record::cimg);
        else
            pass(&thread_record::rimg);
        if (!adj) {
            const std::int32_t indw = k.wblock.indx(iwb);
            if (add) kro_fileio_mod::kro_fio_crec(k.crec, k.dgrid, indw, aws.n, ish, crec_, "reed");
            kro_glocal_mod::kro_wfr_init(false, add, k.bwfr, 1, k.crec, k.dgrid, k.pgrid);
            check_slice_written(k.crec, crec_, "frequency block", iwb);
            kro_fileio_mod::kro_fio_crec(k.crec, k.dgrid, indw, aws.n, ish, crec_, "rite");
        }
        record_wavefields(k, iwb, aws.n, ish);
    }
}

void kro_img1st(bool adj, bool add, std::string_view csou_, std::string_view crec_, std::string_view bvel_,
                std::string_view bimg_, std::int32_t ish, std::int32_t ishx, std::int32_t ishy) {
    kro_img1st(the_run, adj, add, csou_, crec_, bvel_, bimg_, ish, ishx, ishy);
}

std::int32_t kro_kerimg_oper(kernel_record& k, bool adj, bool add, std::string_view csou_, std::string_view crec_,
                             std::string_view bvel_, std::string_view bimg_) {
    check_mode(k, group_modules::imaging, adj);
    check_image_depth(k);
    check_cube(csou_, source_samples(k), 8);
    if (adj)
        check_cube(crec_, receiver_samples(k), 8);
    else
        check_cube(bimg_, image_samples(k), k.igrid.cpximg ? 8 : 4);
    check_velocity(k, bvel_);
    kro_histos_mod::kro_histos_write();
    if (!add) {
        if (!adj)
            kro_fileio_mod::kro_fio_crec_init(k.dgrid, crec_);
        else if (k.igrid.cpximg)
            kro_fileio_mod::kro_fio_cimg_init(k.igrid, bimg_);
        else
            kro_fileio_mod::kro_fio_rimg_init(k.igrid, bimg_);
    }
    shot_groups(k, group_modules::imaging, [&](std::int32_t ish, std::int32_t ishx, std::int32_t ishy) {
        kro_img1st(k, adj, add, csou_, crec_, bvel_, bimg_, ish, ishx, ishy);
    });
    return 0;
}

std::int32_t kro_kerimg_oper(bool adj, bool add, std::string_view csou_, std::string_view crec_,
                             std::string_view bvel_, std::string_view bimg_) {
    return kro_kerimg_oper(the_run, adj, add, csou_, crec_, bvel_, bimg_);
}


// ---- Hessian -------------------------------------------------------------------

void kro_hes1st(kernel_record& k, std::string_view sfnc_, std::string_view gsou_, std::string_view grec_,
                std::string_view bvel_, std::string_view hess_, std::int32_t ish, std::int32_t ishx,
                std::int32_t ishy) {
    const auto& h = k.hgrid;
    const bool encoded = h.hestyp == 2;
    for (std::int32_t iwb = 1; iwb <= k.wblock.nb; ++iwb) {
        block_line(k, iwb);
        const base_struct_mod::axis aws = block_axis(k.wblock, iwb);
        const std::int32_t indw = k.wblock.indx(iwb);
        k.bwfs.fill(cmplx{});
        if (encoded) k.bwfr.fill(cmplx{});
        read_and_inject(k, gsou_, grec_, iwb, aws.n, ish, false);
        if (encoded) {
            kro_fileio_mod::kro_fio_sfnc(k.sfnc, k.dgrid, indw, aws.n, sfnc_, "reed");
            if (h.grecin) {
                kro_fileio_mod::kro_fio_crec(k.crec, k.dgrid, indw, aws.n, ish, grec_, "reed");
            } else {
                kro_rdmgen_mod::kro_rdmgen_init(k.sfnc, aws, k.dgrid.ntrg, h.rdmtyp);
                kro_rdmgen_mod::kro_rdmgen_oper(k.crec);
            }
            kro_glocal_mod::kro_wfr_init(true, false, k.bwfr, 1, k.crec, k.dgrid, k.pgrid);
        }
        if (k.pgrid.srcbnd) surface_loop(k, aws);
        auto io = [&](core::FArray<float, 4>& slice, std::int32_t jz, const char* flag) {
            kro_fileio_mod::kro_fio_hess(slice, h, k.ogrid, jz, ishx, ishy, hess_, flag);
        };
        down_pass(k, &thread_record::rimg, bvel_, hess_, true, aws, io,
                  [&k, encoded](thread_record& t, std::int64_t iws, std::int32_t izs, float ws, bool in) {
                      descend(k, t, iws, izs, ws, encoded);
                      if (!in) return;
                      if (k.hgrid.hestyp == 1)
                          kro_hescpt_mod::kro_souint_oper(t.rimg, t.dwfs_slice, ws);
                      else if (encoded)
                          kro_hescpt_mod::kro_hesenc_oper(t.rimg, t.dwfs_slice, t.dwfr_slice, k.sfnc(iws), ws);
                  });
        core::console_line(indw, aws.n);
        if (k.wntwfs) {
            check_slice_written(k.bwfs, k.ftag_.bwfs_.view(), "frequency block", iwb);
            kro_fileio_mod::kro_fio_wfld(k.bwfs, k.dgrid, k.pgrid, indw, aws.n, ish, k.ftag_.bwfs_.view(), "rite");
        }
        if (encoded && k.wntwfr) {
            check_slice_written(k.bwfr, k.ftag_.bwfr_.view(), "frequency block", iwb);
            kro_fileio_mod::kro_fio_wfld(k.bwfr, k.dgrid, k.pgrid, indw, aws.n, ish, k.ftag_.bwfr_.view(), "rite");
        }
        if (!h.grecin) kro_rdmgen_mod::kro_rdmgen_clos();
    }
}

void kro_hes1st(bool /*add*/, std::string_view sfnc_, std::string_view gsou_, std::string_view grec_,
                std::string_view bvel_, std::string_view hess_, std::int32_t ish, std::int32_t ishx,
                std::int32_t ishy) {
    kro_hes1st(the_run, sfnc_, gsou_, grec_, bvel_, hess_, ish, ishx, ishy);
}

std::int32_t kro_kerhes_oper(kernel_record& k, bool add, std::string_view sfnc_, std::string_view gsou_,
                             std::string_view grec_, std::string_view bvel_, std::string_view hess_) {
    check_mode(k, group_modules::hessian, false);
    check_image_depth(k);
    check_cube(gsou_, source_samples(k), 8);
    if (k.hgrid.grecin) check_cube(grec_, receiver_samples(k), 8);
    if (k.hgrid.hestyp == 2) check_cube(sfnc_, k.dgrid.aw.n, 8);
    check_velocity(k, bvel_);
    kro_histos_mod::kro_histos_write();
    if (!add) kro_fileio_mod::kro_fio_hess_init(k.hgrid, hess_);
    shot_groups(k, group_modules::hessian, [&](std::int32_t ish, std::int32_t ishx, std::int32_t ishy) {
        kro_hes1st(k, sfnc_, gsou_, grec_, bvel_, hess_, ish, ishx, ishy);
    });
    return 0;
}

std::int32_t kro_kerhes_oper(bool add, std::string_view sfnc_, std::string_view gsou_, std::string_view grec_,
                             std::string_view bvel_, std::string_view hess_) {
    return kro_kerhes_oper(the_run, add, sfnc_, gsou_, grec_, bvel_, hess_);
}

}  // namespace kro_kernel_mod
