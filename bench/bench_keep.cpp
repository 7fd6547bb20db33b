// What keeping the outputs costs (copies of the existing outputs, synced
// before the run writes, removed at its end).
//
// stepdir method=cgstep on three cubes n1 x n2 x n3 = 500 x 500 x (mb * 262144 /
// 250000) xdr_float samples (mb=300: 500 x 500 x 314, 299 MiB each) in one
// directory: srch and grdo are kept. Against it: a plain copy of the bytes
// the run keeps (the four files of srch and grdo, by copy_file_range, each
// synced), the work no keeping can spare.
//
// wavetomo mode=tomadj add=y (oper=phsft nvrf=1, one frequency, one shot) on
// an n x n x (nz + 1) grid (n=864, nz=100: dvel of 288 MiB) writing into the
// outputs of an earlier run (kept), against the same run on new outputs
// (nothing to keep).
//
// Each figure is the best of three runs. Usage: bench_keep [mb=300] [n=864]
// [nz=100] (other arguments, those bench/run.sh hands every benchmark, are
// ignored). The files lie in the build's bench directory (keep-run).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_child.h"

namespace {

namespace fs = std::filesystem;

// Seconds argv took; stops the benchmark if it fails.
double run(const std::vector<std::string>& argv, const fs::path& log) {
    return run_child("bench_keep", argv, 0, log).seconds;
}

// A cube data set name.H in dir: its axes, data name.H@ of n samples, each
// the big-endian float of bits.
void put_cube(const fs::path& dir, const std::string& name, int n1, int n2, int n3, unsigned bits) {
    const fs::path data = dir / (name + ".H@");
    std::ofstream(dir / (name + ".H")) << "\t\tn1=" << n1 << " d1=10 o1=0\n\t\tn2=" << n2 << " d2=10 o2=0\n\t\tn3="
                                       << n3 << " d3=10 o3=0\n\t\tesize=4\n\t\tin=\"" << data.string()
                                       << "\"\n\t\tdata_format=\"xdr_float\"\n";
    const unsigned char b[4] = {static_cast<unsigned char>(bits >> 24), static_cast<unsigned char>(bits >> 16),
                                static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
    std::vector<unsigned char> slice(std::size_t(n1) * n2 * 4);
    for (std::size_t k = 0; k < slice.size(); ++k) slice[k] = b[k % 4];
    std::ofstream out(data, std::ios::binary);
    for (int k = 0; k < n3; ++k) out.write(reinterpret_cast<const char*>(slice.data()), std::streamsize(slice.size()));
}

// A plain copy of each file (copy_file_range, then fsync), removed after.
double plain_copy(const std::vector<fs::path>& files) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& f : files) {
        const int in = open(f.c_str(), O_RDONLY);
        const int out = open((f.string() + ".plain").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0) {
            std::perror("bench_keep: open");
            std::exit(1);
        }
        while (copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0) > 0) {
        }
        fsync(out);
        close(in);
        close(out);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (const auto& f : files) fs::remove(f.string() + ".plain");
    return s;
}

template <class F>
double best_of_three(F&& f) {
    double best = 1e30;
    for (int k = 0; k < 3; ++k) best = std::min(best, f());
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    int mb = 300, n = 864, nz = 100;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        for (auto [key, v] : {std::pair{"mb=", &mb}, std::pair{"n=", &n}, std::pair{"nz=", &nz}})
            if (a.rfind(key, 0) == 0) *v = std::max(1, std::atoi(a.c_str() + std::strlen(key)));
    }
    const fs::path here = fs::canonical("/proc/self/exe").parent_path();
    const fs::path dir = here / "keep-run";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string d = dir.string() + "/";

    // stepdir cgstep: grdo 1, grdp 2, srch 1 everywhere (every sample finite
    // after three steps).
    const int n1 = 500, n2 = 500, n3 = std::max(1, int(std::int64_t(mb) * 262144 / 250000));
    put_cube(dir, "grdo", n1, n2, n3, 0x3f800000u);
    put_cube(dir, "grdp", n1, n2, n3, 0x40000000u);
    put_cube(dir, "srch", n1, n2, n3, 0x3f800000u);
    const fs::path stepdir = here.parent_path() / "source/kro/src/stepdir";
    const std::vector<std::string> step = {stepdir.string(), "method=cgstep", "grdo=" + d + "grdo.H",
                                           "grdp=" + d + "grdp.H", "srch=" + d + "srch.H", "datapath=" + d};
    const double cg = best_of_three([&] { return run(step, dir / "stepdir.log"); });
    const double copy = best_of_three([&] {
        return plain_copy({dir / "srch.H", dir / "srch.H@", dir / "grdo.H", dir / "grdo.H@"});
    });
    const double cube_mb = double(n1) * n2 * n3 * 4 / 1048576.0;
    std::printf("stepdir method=cgstep, cubes %d x %d x %d (%.0f MiB each), srch and grdo kept\n", n1, n2, n3,
                cube_mb);
    std::printf("  %-58s %8.2f s\n", "run", cg);
    std::printf("  %-58s %8.2f s\n", "plain copy of the kept files, each synced", copy);
    std::printf("  %-58s %8.2f s\n", "run less the plain copy", cg - copy);
    fs::remove(dir / "grdo.H@");
    fs::remove(dir / "grdp.H@");
    fs::remove(dir / "srch.H@");

    // wavetomo add=y: outputs new, then kept.
    run({(here / "wavetomo_survey").string(), "n=" + std::to_string(n), "nz=" + std::to_string(nz + 1), "nw=1",
         "csou=" + d + "csou.H", "crec=" + d + "crec.H", "bvel=" + d + "bvel.H", "dimg=" + d + "dimg.H",
         "datapath=" + d},
        dir / "survey.log");
    const fs::path wavetomo = here.parent_path() / "source/kro/wavetomo/wavetomo";
    const std::vector<std::string> tom = {wavetomo.string(), "mode=tomadj", "report=n", "oper=phsft", "nvrf=1",
                                          "comsou=y", "nws=1", "add=y", "memchk=n", "csou=" + d + "csou.H",
                                          "crec=" + d + "crec.H", "bvel=" + d + "bvel.H", "dimg=" + d + "dimg.H",
                                          "dvel=" + d + "dvel.H", "srIl=" + d + "srIl.H", "datapath=" + d};
    auto remove_outputs = [&] {
        for (const char* f : {"dvel.H", "dvel.H@", "srIl.H", "srIl.H@"}) fs::remove(dir / f);
    };
    const double fresh = best_of_three([&] {
        remove_outputs();
        return run(tom, dir / "wavetomo.log");
    });
    const double kept = best_of_three([&] { return run(tom, dir / "wavetomo.log"); });
    const double out_mb = double(fs::file_size(dir / "dvel.H@")) / 1048576.0;
    std::printf("wavetomo mode=tomadj add=y, %d x %d x %d grid, one frequency (dvel %.0f MiB)\n", n, n, nz + 1,
                out_mb);
    std::printf("  %-58s %8.2f s\n", "new outputs (nothing kept)", fresh);
    std::printf("  %-58s %8.2f s\n", "existing outputs (kept)", kept);
    std::printf("  %-58s %8.2f\n", "kept / new", kept / fresh);
    fs::remove_all(dir);
    return 0;
}
