// Numerical core against the FFT floor: one depth step of one frequency slice
// by each extrapolator, one Born scattering and the imaging condition, one
// thread, each as a ratio to one forward+inverse FFT pair of the same slice
// through the wrappers, measured in the same run (short measurements taken in
// turn, best of each). The extrapolators run through the selector as a kernel
// calls it, with the depth slice prepared once beforehand.
//
// Usage: bench_kernels [seconds per measurement, default 0.03]
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base_fftwv3_mod.h"
#include "bench_slice.h"
#include "base_struct_mod.h"
#include "base_vmath_mod.h"
#include "farray.h"
#include "kro_bornsc_mod.h"
#include "kro_imgcon_mod.h"
#include "kro_kernel_mod.h"
#include "kro_velref_mod.h"
#include "kro_wfdexp_mod.h"
#include "kro_wnbmap_mod.h"
#include "vak_main.h"

namespace {

using cmplx = std::complex<float>;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Seconds per call of body, best of short runs of reps calls.
struct Timer {
    std::function<void()> body;
    std::function<void()> before = [] {};  // set-up, not timed
    long reps = 1;
    double best = 1e30;
    void calibrate(double seconds) {
        before();
        body();
        const double t0 = now();
        long n = 0;
        do {
            body();
            ++n;
        } while (now() - t0 < seconds / 4);
        reps = std::max(1L, long(double(n) * seconds / (now() - t0)));
    }
    void run() {
        before();
        const double t0 = now();
        for (long r = 0; r < reps; ++r) body();
        best = std::min(best, (now() - t0) / double(reps));
    }
};

void fill(cmplx* p, long n, int seed) {
    for (long k = 0; k < n; ++k) p[k] = {std::sin(0.37f * k + seed), std::cos(0.11f * k - seed)};
}

struct Slice {
    int n;
    std::shared_ptr<base_fftwv3_mod::fft_array<2>> arr;
    base_fftwv3_mod::fft_block<2> block;
    base_fftwv3_mod::plan_2d f, i;
    explicit Slice(int n_) : n(n_) {
        arr = base_fftwv3_mod::fft_array<2>::create(n, n);
        block = arr->block();
        base_fftwv3_mod::sfftw_dft_2dx_init(f, block, n, n, 1);
        base_fftwv3_mod::sfftw_dft_2dx_init(i, block, n, n, -1);
        fill(block.data(), long(n) * n, 1);
    }
};

struct Result {
    std::string name;
    double value;
    const char* unit;
    const char* target = "";
};

std::vector<Result> measure(int n, double seconds, int trials) {
    const float d = 10.0f, dz = 10.0f, ws = 2.0f * 3.14159265f * 15.0f;
    Slice s(n);
    core::FArray<float, 1> kx2, ky2;
    bench_slice::maps(n, d, kx2, ky2);
    const core::FArray<float, 2> vel = bench_slice::velocity(n);
    core::FArray<std::int32_t, 2> iwrk2d(n, n);
    core::FArray<float, 1> rwrk1d(2 * n);
    core::FArray<cmplx, 1> cwrk1d(10 * n);
    core::FArray<cmplx, 3> cwrk3d(n, n, 2);

    std::vector<Timer> timers;
    std::vector<Result> out;
    std::vector<std::function<double(double)>> report;  // seconds per call -> value
    auto add = [&](std::function<void()> body, std::function<void()> before = [] {}) {
        timers.push_back({std::move(body), std::move(before)});
        timers.back().calibrate(seconds);
        return timers.size() - 1;
    };
    const std::size_t pair = add([&] {
        base_fftwv3_mod::sfftw_dft_2dx_oper(s.f);
        base_fftwv3_mod::sfftw_dft_2dx_oper(s.i);
    });

    // Extrapolators: one set-up each, the slice prepared once.
    struct Extrap {
        const char* name;
        base_struct_mod::extrap_settings e;
        core::FArray<float, 1> vref;
        bool watch = false;  // with the kernels' growth watch: the norm before and after
    };
    std::vector<Extrap> ex;
    auto extrap = [&](const char* name, const char* oper, int nvrf, bool errflt, bool watch = false) {
        Extrap x{name, {}, core::FArray<float, 1>(std::max(nvrf, 1)), watch};
        x.e.oper = oper;
        x.e.nvrf = nvrf;
        x.e.fd = {45, 0.14f, cmplx(0.5f, 0.0f), false, errflt};
        ex.push_back(std::move(x));
    };
    extrap("phase shift (phsft)", "phsft", 1, false);
    extrap("split-step Fourier (ssfou)", "ssfou", 1, false);
    extrap("multi-reference split step, 4 references (ssfpi)", "ssfpi", 4, false);
    extrap("implicit FD, dip 45, error filter (impfd)", "impfd", 1, true);
    extrap("implicit FD, dip 45, no error filter (impfd errflt=n)", "impfd", 1, false);
    extrap("Fourier FD, dip 45 (foufd)", "foufd", 1, false);
    extrap("impfd as above, with the growth watch", "impfd", 1, true, true);
    extrap("foufd as above, with the growth watch", "foufd", 1, false, true);
    std::vector<std::size_t> ext_timer;
    kro_kernel_mod::step_growth growth;
    for (auto& x : ex) {
        kro_velref_mod::kro_velref_init(x.e.nvrf);
        kro_velref_mod::kro_velref_oper(vel, x.vref);
        ext_timer.push_back(add(
            [&] {
                const auto* v = reinterpret_cast<const float*>(s.block.data());
                const std::int64_t nv = 2 * s.block.size();
                const double before = x.watch ? base_vmath_mod::sum_of_squares(v, nv) : 0.0;
                kro_wfdexp_mod::kro_wfdexp_oper(false, 1, s.block, vel, x.vref, ws, iwrk2d, rwrk1d, cwrk1d, cwrk3d,
                                                s.f, s.i);
                if (x.watch) growth.add(before, base_vmath_mod::sum_of_squares(v, nv), 1);
            },
            [&x, &kx2, &ky2, &vel, n, d, dz] {
                kro_wfdexp_mod::kro_wfdexp_init(kx2, ky2, {n, n, d, d}, dz, x.e);
                kro_wfdexp_mod::kro_wfdexp_prepare(vel, x.vref);
            }));
    }

    // Born scattering, "fourie", one reference, the slice prepared once as the
    // kernels do.
    core::FArray<cmplx, 2> gwfd(n, n), bwfd(n, n);
    fill(bwfd.data(), long(n) * n, 3);
    core::FArray<float, 1> vref1(1);
    vref1(1) = 2000.0f;
    core::FArray<std::int32_t, 2> vmap(n, n);
    const std::size_t born = add(
        [&] { kro_bornsc_mod::kro_bornsc_oper(gwfd, bwfd, s.block, vel, vref1, vmap, ws, 1, s.f, s.i); },
        [&] {
            kro_bornsc_mod::kro_bornsc_init(kx2, ky2, d, d, dz, n, n, 1, 2, "fourie", "taylor");
            kro_bornsc_mod::kro_bornsc_prepare(vel, vref1);
        });

    // Imaging condition, forward into a real image: image points on every
    // sample (at most 128 by 128 of them for 21 by 21 offsets); and the
    // receiver adjoint without offsets into its own slice.
    struct Img {
        int nh, nm;
        base_struct_mod::out_grid og;
        base_struct_mod::pro_grid pg;
        kro_imgcon_mod::index_table mxs, mxr, mys, myr;
        std::vector<float> image;
    };
    std::vector<Img> imgs(3);
    std::vector<cmplx> wr(std::size_t(n) * n), wsrc(std::size_t(n) * n), wadj(std::size_t(n) * n);
    fill(wr.data(), long(n) * n, 5);
    fill(wsrc.data(), long(n) * n, 6);
    auto img_setup = [&](Img& g, int nh, int nm) {
        g.nh = nh, g.nm = nm;
        g.pg.ax = {n, d, 0.0f};
        g.pg.ay = {n, d, 0.0f};
        g.og.ax = {nm, d, 0.0f};
        g.og.ay = {nm, d, 0.0f};
        g.og.ahx = {nh, d, -d * float(nh / 2)};
        g.og.ahy = {nh, d, -d * float(nh / 2)};
        g.og.index_outpro_xmin = (n - nm) / 2 + 1;
        g.og.index_outpro_ymin = (n - nm) / 2 + 1;
        g.og.index_outpro_zmin = 1;
        g.og.image_jx = g.og.image_jy = 1;
        g.mxs.resize(nh, nm), g.mxr.resize(nh, nm), g.mys.resize(nh, nm), g.myr.resize(nh, nm);
        g.image.assign(std::size_t(nh) * nh * nm * nm, 0.0f);
    };
    img_setup(imgs[0], 21, std::min(n, 128));
    img_setup(imgs[1], 5, n);
    img_setup(imgs[2], 1, n);
    for (std::size_t k = 0; k < imgs[2].image.size(); ++k) imgs[2].image[k] = std::sin(0.23f * float(k));
    std::vector<std::size_t> img_timer;
    for (std::size_t k = 0; k < imgs.size(); ++k) {
        Img& g = imgs[k];
        const bool adj = k == 2;
        std::vector<cmplx>& w = adj ? wadj : wr;
        img_timer.push_back(
            add([&g, &w, &wsrc, adj] { kro_imgcon_mod::image_op<float>("rec", wsrc)(adj, true, w, g.image); },
                [&g] { kro_imgcon_mod::kro_imgcon_init(g.og, g.pg, 1, 1, g.mxs, g.mxr, g.mys, g.myr); }));
    }

    for (int k = 0; k < trials; ++k) {
        if (k % 2 == 0)
            for (auto& t : timers) t.run();
        else
            for (auto it = timers.rbegin(); it != timers.rend(); ++it) it->run();
    }
    const double tp = timers[pair].best;
    out.push_back({"FFT pair (seconds)", tp, "s"});
    // impfd and foufd include the band they keep apart from their lines (one
    // more pair) and their local damping (one more transform and a few
    // passes on a slice whose velocity varies sideways, as this one does).
    const char* targets[] = {"<= 1.4", "<= 1.8", "<= 6", "<= 8", "<= 8", "<= 8", "<= 8", "<= 8"};
    for (std::size_t k = 0; k < ex.size(); ++k)
        out.push_back({ex[k].name, timers[ext_timer[k]].best / tp, "pairs", targets[k]});
    out.push_back({"Born scattering, fourie, 1 reference", timers[born].best / tp, "pairs", "<= 2"});
    const Img& g21 = imgs[0];
    out.push_back({"imaging condition, nhx = nhy = 21, per (offset, image point)",
                   timers[img_timer[0]].best / (double(g21.nh) * g21.nh * g21.nm * g21.nm) * 1e9, "ns", "<= 1.0"});
    out.push_back({"imaging condition, nhx = nhy = 5, forward", timers[img_timer[1]].best / tp, "pairs", "<= 5"});
    out.push_back({"imaging condition, nhx = nhy = 1, adjoint, rec", timers[img_timer[2]].best / tp, "pairs"});
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.03;
    const int trials = 7;
    omp_set_num_threads(1);
    // Flush denormals: repeated steps of one slice decay towards zero.
    vak_main::set_flush_to_zero();
    const std::vector<int> sizes{128, 256, 512, 250};
    std::vector<std::vector<Result>> cols;
    for (int n : sizes) cols.push_back(measure(n, seconds, trials));
    std::printf("Numerical core, one thread: ratio to one forward+inverse FFT pair of the same slice, best of %d\n",
                trials);
    std::printf("%-62s %6s", "piece", "unit");
    for (int n : sizes) std::printf(" %5dx%-4d", n, n);
    std::printf(" %7s\n", "target");
    for (std::size_t r = 0; r < cols[0].size(); ++r) {
        std::printf("%-62s %6s", cols[0][r].name.c_str(), cols[0][r].unit);
        for (const auto& c : cols) {
            if (r == 0)
                std::printf(" %10.2e", c[r].value);
            else
                std::printf(" %10.3f", c[r].value);
        }
        std::printf(" %7s\n", cols[0][r].target);
    }
    return 0;
}
