// Whole-program benchmark: wavetomo mode=tomadj on an n x n propagation grid
// (default 256 x 256, 100 depth steps, 16 frequencies, one shot, nhx = nhy =
// 1, oper=phsft nvrf=1) on one thread and on every core, against the same
// count of 2-D FFT pairs through the wrappers run the same way.
//
// FFT pairs of the run, per frequency and depth step: the background pass
// steps the source and the receiver field down (one pair each with phsft);
// the adjoint's upward pass, on each of the two sides, steps the scattered
// field up (one pair) and Born-scatters the background ("fourie", one pair
// per reference velocity, here one): 2 + 2 * 2 = 6 pairs.
//
// wavetomo: best of three runs on each thread count, the FFT pairs best of
// three trials; then all cores again while the benchmark keeps one other core
// busy with a spinning child process (the waiting behaviour of the OpenMP
// runtime decides that row; an OMP_WAIT_POLICY or GOMP_SPINCOUNT in the
// benchmark's environment reaches the wavetomo runs). Peak resident memory is the wavetomo child's ru_maxrss
// (wait4), against the figure its memory report predicts (memchk=y).
//
// Usage: bench_wavetomo [n=256] [nw=16] [nz=100]   (nz: depth steps; other
// arguments, those bench/run.sh hands every benchmark, are ignored)
#include <omp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base_fftwv3_mod.h"
#include "bench_child.h"
#include "kro_fftwv3_mod.h"

namespace {

namespace fs = std::filesystem;

using Child = BenchChild;

Child run(const std::vector<std::string>& argv, int nth, const fs::path& log) {
    return run_child("bench_wavetomo", argv, nth, log);
}

// Keeps one core busy while it exists: a child process that spins.
class BusyCore {
public:
    BusyCore() {
        pid_ = fork();
        if (pid_ == 0) {
            volatile unsigned long k = 0;
            for (;;) k = k + 1;
        }
        if (pid_ < 0) {
            std::perror("bench_wavetomo: fork");
            std::exit(1);
        }
    }
    BusyCore(const BusyCore&) = delete;
    BusyCore& operator=(const BusyCore&) = delete;
    ~BusyCore() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

void fill(base_fftwv3_mod::cmplx* p, long n, int seed) {
    for (long k = 0; k < n; ++k) p[k] = {std::sin(0.37f * k + seed), std::cos(0.11f * k - seed)};
}

// Seconds for `pairs` in-place n x n forward+inverse pairs through the
// wrappers, shared out over nth threads each on its own plan pair; best of
// `trials`.
double fft_floor(int n, int nth, long pairs, int trials) {
    auto slices = kro_fftwv3_mod::slice_stack::create(n, n, nth);
    kro_fftwv3_mod::plan_array pf, pi;
    kro_fftwv3_mod::kro_fftw_init(pf, pi, slices, n, n, nth);
    for (int t = 1; t <= nth; ++t) fill(slices->slice_data(t), long(n) * n, t);
    double best = 1e30;
    for (int k = 0; k < trials; ++k) {
        const double t0 = omp_get_wtime();
#pragma omp parallel for num_threads(nth) schedule(dynamic, 1)
        for (long p = 0; p < pairs; ++p) {
            const int t = omp_get_thread_num() + 1;
            base_fftwv3_mod::sfftw_dft_2dx_oper(pf(t));
            base_fftwv3_mod::sfftw_dft_2dx_oper(pi(t));
        }
        best = std::min(best, omp_get_wtime() - t0);
    }
    return best;
}

// Samples of a data file of big-endian ("xdr") floats that are not zero,
// of either sign (-1: no file).
long nonzero_samples(const fs::path& data) {
    std::ifstream in(data, std::ios::binary);
    if (!in) return -1;
    long count = 0;
    char b[4];
    while (in.read(b, 4)) count += ((b[0] & 0x7f) | b[1] | b[2] | b[3]) != 0;
    return count;
}

double predicted_gb(const fs::path& log) {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    std::smatch m;
    const std::string text = ss.str();
    if (std::regex_search(text, m, std::regex(R"(Predicted memory usage:\s*([0-9.eE+-]+))")))
        return std::atof(m[1].str().c_str());
    return -1.0;
}

}  // namespace

int main(int argc, char** argv) {
    int n = 256, nw = 16, nzs = 100;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        for (auto [key, v] : {std::pair{"n=", &n}, std::pair{"nw=", &nw}, std::pair{"nz=", &nzs}})
            if (a.rfind(key, 0) == 0) *v = std::max(1, std::atoi(a.c_str() + std::strlen(key)));
    }
    const int all = omp_get_num_procs();
    const fs::path here = fs::canonical("/proc/self/exe").parent_path();
    const fs::path wavetomo = here.parent_path() / "source/kro/wavetomo/wavetomo";
    const fs::path dir = here / "wavetomo-run";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string d = dir.string() + "/";

    run({(here / "wavetomo_survey").string(), "n=" + std::to_string(n), "nz=" + std::to_string(nzs + 1),
         "nw=" + std::to_string(nw), "csou=" + d + "csou.H", "crec=" + d + "crec.H", "bvel=" + d + "bvel.H",
         "dimg=" + d + "dimg.H", "datapath=" + d},
        0, dir / "survey.log");

    // Frequency blocks of at most `all` frequencies, so every core has one.
    const int nws = std::min(nw, all);
    // The survey's source is a grid of traces, zero but at the centre: an
    // areal source (comsou=y).
    std::vector<std::string> args{wavetomo.string(), "mode=tomadj", "report=n", "oper=phsft", "nvrf=1", "comsou=y",
                                  "nws=" + std::to_string(nws), "csou=" + d + "csou.H", "crec=" + d + "crec.H",
                                  "bvel=" + d + "bvel.H", "dimg=" + d + "dimg.H", "dvel=" + d + "dvel.H",
                                  "srIl=" + d + "srIl.H", "datapath=" + d};
    auto with = [&](const char* memchk) {
        auto a = args;
        a.push_back(memchk);
        return a;
    };
    run(with("memchk=y"), 0, dir / "memchk.log");
    const double pred = predicted_gb(dir / "memchk.log");
    // Best of three runs each, as the FFT floor is the best of three trials
    // (the first touch of the wavefield cubes costs the system a varying
    // time); the slowest is printed too.
    auto best_of = [&](int nth, const char* log, double& slowest) {
        Child best;
        best.seconds = 1e30;
        slowest = 0.0;
        for (int k = 0; k < 3; ++k) {
            const Child c = run(with("memchk=n"), nth, dir / log);
            if (c.seconds < best.seconds) best = c;
            slowest = std::max(slowest, c.seconds);
        }
        return best;
    };
    double slow1 = 0.0, slown = 0.0, slowb = 0.0;
    const Child one = best_of(1, "tomadj-1.log", slow1);
    const Child many = best_of(all, "tomadj-all.log", slown);
    Child busy;
    {
        const BusyCore other;
        busy = best_of(all, "tomadj-busy.log", slowb);
    }
    const long nonzero = nonzero_samples(dir / "dvel.H@");
    if (nonzero <= 0) {
        std::fprintf(stderr, "bench_wavetomo: the velocity perturbation is zero everywhere; the run did no real work\n");
        return 1;
    }

    const long pairs = 6L * nzs * nw;
    const double f1 = fft_floor(n, 1, pairs, 3);
    const double fn = fft_floor(n, all, pairs, 3);

    const double eff_w = one.seconds / (all * many.seconds);
    const double eff_f = f1 / (all * fn);
    std::printf("wavetomo tomadj: %dx%d grid, %d depth steps, %d frequencies (blocks of %d), one shot, "
                "oper=phsft\n",
                n, n, nzs, nw, nws);
    std::printf("FFT pairs of the run: 6 per frequency and depth step = %ld\n", pairs);
    std::printf("%-8s %12s %12s %8s\n", "threads", "wavetomo s", "FFT floor s", "ratio");
    std::printf("%-8d %12.2f %12.2f %8.2f  (target <= 2.0; slowest of 3 runs %.2f s)\n", 1, one.seconds, f1,
                one.seconds / f1, slow1);
    std::printf("%-8d %12.2f %12.2f %8.2f  (slowest of 3 runs %.2f s)\n", all, many.seconds, fn, many.seconds / fn,
                slown);
    std::printf("%-8s %12.2f %12s %8s  (one other core busy; speed-up on 1 thread %.2f, target >= 3; slowest of "
                "3 runs %.2f s)\n",
                (std::to_string(all) + "+busy").c_str(), busy.seconds, "", "", one.seconds / busy.seconds, slowb);
    std::printf("parallel efficiency on %d: wavetomo %.3f, FFT pairs %.3f, relative %.3f (target >= 0.8)\n", all,
                eff_w, eff_f, eff_w / eff_f);
    const double gib = 1024.0 * 1024.0;
    std::printf("velocity perturbation: %ld samples not zero\n", nonzero);
    std::printf("peak resident: 1 thread %.3f GB, %d threads %.3f GB; predicted %.3f GB\n", one.maxrss_kb / gib, all,
                many.maxrss_kb / gib, pred);
    fs::remove_all(dir);
    return 0;
}
