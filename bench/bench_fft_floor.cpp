// FFT floor: in-place 2-D forward plus inverse pairs per second through the
// wrappers (per-thread plan pairs of kro_fftw_init, sfftw_dft_2dx_oper), and
// the same transforms called on FFTW directly (fftwf_execute and the same
// 1/sqrt(N) pass), with one thread and with every thread on its own pair.
// The ratio wrapper/direct should be at least 0.95. For reference the last
// column gives bare fftwf_execute pairs (no scaling pass).
//
// Usage: bench_fft_floor [seconds per measurement, default 0.05]
#include <fftw3.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base_fftwv3_mod.h"
#include "kro_fftwv3_mod.h"

namespace {

using cmplx = base_fftwv3_mod::cmplx;

void fill(cmplx* p, long n, int seed) {
    for (long k = 0; k < n; ++k) p[k] = {std::sin(0.37f * k + seed), std::cos(0.11f * k - seed)};
}

// One thread's direct FFTW pair on its own aligned buffer.
struct DirectPair {
    fftwf_complex* buf = nullptr;
    fftwf_plan f = nullptr, i = nullptr;
    long n = 0;
    float s = 1.0f;
    DirectPair(int nx, int ny) : n(long(nx) * ny) {
        buf = fftwf_alloc_complex(n);
        f = fftwf_plan_dft_2d(ny, nx, buf, buf, FFTW_FORWARD, FFTW_MEASURE);
        i = fftwf_plan_dft_2d(ny, nx, buf, buf, FFTW_BACKWARD, FFTW_MEASURE);
        s = std::sqrt(static_cast<float>(nx * ny));
    }
    ~DirectPair() {
        fftwf_destroy_plan(f);
        fftwf_destroy_plan(i);
        fftwf_free(buf);
    }
    void scale() {
        float* v = reinterpret_cast<float*>(buf);
        const long nf = 2 * n;
        const float d = s;
#pragma omp simd
        for (long k = 0; k < nf; ++k) v[k] /= d;
    }
    void pair() {
        fftwf_execute(f);
        scale();
        fftwf_execute(i);
        scale();
    }
    void bare_pair() {
        fftwf_execute(f);
        fftwf_execute(i);
    }
};

// Pairs per second of `body(t, reps)` run by nth threads at once, each doing
// reps pairs.
template <class Body>
double rate(int nth, long reps, Body body) {
    double t0 = 0.0, t1 = 0.0;
#pragma omp parallel num_threads(nth)
    {
#pragma omp barrier
#pragma omp master
        t0 = omp_get_wtime();
#pragma omp barrier
        body(omp_get_thread_num() + 1, reps);
#pragma omp barrier
#pragma omp master
        t1 = omp_get_wtime();
    }
    return double(nth) * double(reps) / (t1 - t0);
}

struct Row {
    int n, nth;
    double wrap, direct, bare;
};

Row measure(int n, int nth, double seconds, int trials) {
    // Wrappers: the per-thread plan pairs of the operators.
    auto slices = kro_fftwv3_mod::slice_stack::create(n, n, nth);
    kro_fftwv3_mod::plan_array pf, pi;
    kro_fftwv3_mod::kro_fftw_init(pf, pi, slices, n, n, nth);
    for (int t = 1; t <= nth; ++t) fill(slices->slice_data(t), long(n) * n, t);
    auto wrap_body = [&](int t, long reps) {
        const auto& f = pf(t);
        const auto& i = pi(t);
        for (long r = 0; r < reps; ++r) {
            base_fftwv3_mod::sfftw_dft_2dx_oper(f);
            base_fftwv3_mod::sfftw_dft_2dx_oper(i);
        }
    };

    std::vector<std::unique_ptr<DirectPair>> direct;
    for (int t = 1; t <= nth; ++t) {
        direct.push_back(std::make_unique<DirectPair>(n, n));
        fill(reinterpret_cast<cmplx*>(direct.back()->buf), long(n) * n, t);
    }
    auto direct_body = [&](int t, long reps) {
        DirectPair& d = *direct[t - 1];
        for (long r = 0; r < reps; ++r) d.pair();
    };
    auto bare_body = [&](int t, long reps) {
        DirectPair& d = *direct[t - 1];
        for (long r = 0; r < reps; ++r) d.bare_pair();
    };

    // Repetitions for about `seconds` per measurement.
    rate(nth, 3, wrap_body);
    rate(nth, 3, direct_body);
    const double probe = rate(nth, 20, direct_body) / nth;
    const long reps = std::max(5L, long(probe * seconds));

    // Short measurements, alternating which goes first, best of each: the
    // best is the least disturbed by other load on the machine.
    Row row{n, nth, 0.0, 0.0, 0.0};
    for (int k = 0; k < trials; ++k) {
        if (k % 2 == 0) {
            row.wrap = std::max(row.wrap, rate(nth, reps, wrap_body));
            row.direct = std::max(row.direct, rate(nth, reps, direct_body));
        } else {
            row.direct = std::max(row.direct, rate(nth, reps, direct_body));
            row.wrap = std::max(row.wrap, rate(nth, reps, wrap_body));
        }
        row.bare = std::max(row.bare, rate(nth, reps, bare_body));
    }
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.05;
    const int trials = 25;
    const int all = omp_get_max_threads();
    std::printf("FFT floor: in-place 2-D forward+inverse pairs per second, best of %d\n", trials);
    std::printf("%-9s %7s %14s %14s %7s %14s\n", "size", "threads", "wrappers", "fftw direct", "ratio",
                "fftw bare");
    bool ok = true;
    for (int n : {128, 256}) {
        std::vector<int> counts{1};
        if (all > 1) counts.push_back(all);
        for (int nth : counts) {
            const Row r = measure(n, nth, seconds, trials);
            const double ratio = r.wrap / r.direct;
            ok = ok && ratio >= 0.95;
            std::printf("%3dx%-5d %7d %14.1f %14.1f %7.3f %14.1f\n", n, n, nth, r.wrap, r.direct, ratio, r.bare);
            std::fflush(stdout);
        }
    }
    std::printf("%s\n", ok ? "floor: wrapper overhead within 5%" : "floor: wrapper overhead above 5%");
    return 0;
}
