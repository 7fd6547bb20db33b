// One extrapolation step, over and over, on a prepared slice of the
// benchmarks' velocity (bench_slice.h), one thread: the best time a step of
// ten, or under cachegrind the instructions a step takes (the difference of
// two counts).
//
//   bench_fd_step [oper [n [steps [fwd|adj [wisdom]]]]]
//
// oper impfd (error filter) or foufd (default impfd), n x n (256), steps
// (200), forward or adjoint (fwd); wisdom: an FFTW wisdom file read first and
// written last, so that two runs, or two builds, transform alike.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base_fftwv3_mod.h"
#include "base_struct_mod.h"
#include "bench_slice.h"
#include "kro_velref_mod.h"
#include "kro_wfdexp_mod.h"
#include "vak_main.h"

int main(int argc, char** argv) {
    using cmplx = std::complex<float>;
    const std::string oper = argc > 1 ? argv[1] : "impfd";
    const int n = argc > 2 ? std::atoi(argv[2]) : 256;
    const int steps = argc > 3 ? std::atoi(argv[3]) : 200;
    const bool adj = argc > 4 && std::string(argv[4]) == "adj";
    const char* wisdom = argc > 5 ? argv[5] : nullptr;
    if ((oper != "impfd" && oper != "foufd") || n < 2 || steps < 1) {
        std::fprintf(stderr, "usage: bench_fd_step [impfd|foufd [n [steps [fwd|adj [wisdom]]]]]\n");
        return 2;
    }
    omp_set_num_threads(1);
    vak_main::set_flush_to_zero();
    if (wisdom) fftwf_import_wisdom_from_filename(wisdom);
    const float d = 10.0f, dz = 10.0f, ws = 2.0f * 3.14159265f * 15.0f;
    auto arr = base_fftwv3_mod::fft_array<2>::create(n, n);
    const auto slice = arr->block();
    base_fftwv3_mod::plan_2d f, i;
    base_fftwv3_mod::sfftw_dft_2dx_init(f, slice, n, n, 1);
    base_fftwv3_mod::sfftw_dft_2dx_init(i, slice, n, n, -1);
    core::FArray<float, 1> kx2, ky2;
    bench_slice::maps(n, d, kx2, ky2);
    const core::FArray<float, 2> vel = bench_slice::velocity(n);
    base_struct_mod::extrap_settings e;
    e.oper = oper;
    e.nvrf = 1;
    e.fd = {45, 0.14f, cmplx(0.5f, 0.0f), false, oper == "impfd"};
    core::FArray<float, 1> vref(1);
    kro_velref_mod::kro_velref_init(1);
    kro_velref_mod::kro_velref_oper(vel, vref);
    kro_wfdexp_mod::kro_wfdexp_init(kx2, ky2, {n, n, d, d}, dz, e);
    kro_wfdexp_mod::kro_wfdexp_prepare(vel, vref);
    core::FArray<std::int32_t, 2> iwrk2d(n, n);
    core::FArray<float, 1> rwrk1d(2 * n);
    core::FArray<cmplx, 1> cwrk1d(10 * n);
    core::FArray<cmplx, 3> cwrk3d(n, n, 2);
    for (std::int64_t k = 0; k < slice.size(); ++k)
        slice.data()[k] = cmplx(std::sin(0.1f * float(k)), std::cos(0.07f * float(k)));
    double best = 1e30;
    for (int done = 0; done < steps; done += 10) {
        const auto t0 = std::chrono::steady_clock::now();
        const int m = std::min(10, steps - done);
        for (int k = 0; k < m; ++k)
            kro_wfdexp_mod::kro_wfdexp_oper(adj, 1, slice, vel, vref, ws, iwrk2d, rwrk1d, cwrk1d, cwrk3d, f, i);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / m);
    }
    std::printf("%s %dx%d %s: %.3f ms a step (best of blocks of ten)\n", oper.c_str(), n, n, adj ? "adjoint" : "forward",
                1e3 * best);
    if (wisdom) fftwf_export_wisdom_to_filename(wisdom);
    return 0;
}
