// Reads a 256 MiB "xdr_float" cube whole and as depth-slice windows, and
// prints each throughput as a ratio to plain read() of the same file.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vak_start.h"
#include "vak_stream.h"
#include "vak_window.h"
#include "vak_xdr.h"

namespace {

constexpr int nx = 512, ny = 512, nz = 256;
// The cast comes first so the whole product is taken in 64 bits: 512 * 512 * 256 * 4 = 268435456
// bytes.
constexpr std::int64_t kBytes = std::int64_t(nx) * ny * nz * 4;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

// Best of a few runs.
template <class F>
double best(F&& f, int reps = 5) {
    // Larger than any real run, so the first time measured replaces it; keeping the minimum drops
    // runs slowed by other load.
    double b = 1e30;
    for (int r = 0; r < reps; ++r) {
        double t0 = now();
        f();
        b = std::min(b, now() - t0);
    }
    return b;
}

}  // namespace

int main() {
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/bench_window_XXXXXX";
    if (!mkdtemp(tmpl)) fail("mkdtemp");
    const std::string dir = tmpl;
    const std::string data = dir + "/cube@", hist = dir + "/cube.H";

    {  // the cube: value = linear index, big-endian
        std::vector<float> slab(std::size_t(nx) * ny);
        int fd = open(data.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664);
        if (fd < 0) fail("create");
        for (int iz = 0; iz < nz; ++iz) {
            // A float holds integers exactly only up to 2^24, which the index reaches at iz = 64;
            // beyond that it rounds, and the check after the timings rounds the same way.
            for (std::size_t i = 0; i < slab.size(); ++i) slab[i] = float(i + slab.size() * iz);
            // Encoding in place is fine because the next pass refills the whole slab.
            vakxdr::encode32(slab.data(), slab.data(), slab.size());
            if (write(fd, slab.data(), slab.size() * 4) != std::int64_t(slab.size() * 4)) fail("write");
        }
        close(fd);
        FILE* h = std::fopen(hist.c_str(), "w");
        std::fprintf(h, "\t\tn1=%d\n\t\tn2=%d\n\t\tn3=%d\n\t\tesize=4\n\t\tin=\"%s\"\n\t\tdata_format=\"xdr_float\"\n",
                     nx, ny, nz, data.c_str());
        std::fclose(h);
    }
    std::string a1 = "cube=" + hist;
    char* argv[] = {const_cast<char*>("bench_window_read"), a1.data(), const_cast<char*>("noheader=y"), nullptr};
    initpar(3, argv);

    std::vector<float> cube(std::size_t(kBytes / 4));
    auto plain = [&] {
        int fd = open(data.c_str(), O_RDONLY);
        std::int64_t done = 0;
        auto* p = reinterpret_cast<char*>(cube.data());
        // read() may return fewer bytes than asked, so loop until the cube is full; end of file
        // before that counts as failure.
        while (done < kBytes) {
            ssize_t g = read(fd, p + done, std::size_t(kBytes - done));
            if (g <= 0) fail("read");
            done += g;
        }
        close(fd);
    };
    const int ndim = 3, n[3] = {nx, ny, nz}, one[3] = {1, 1, 1}, zero[3] = {0, 0, 0};
    auto whole = [&] {
        if (sreed_window("cube", &ndim, n, n, zero, one, 4, cube.data()) != 0) fail("sreed_window");
    };
    auto slices = [&] {
        const int nw[3] = {nx, ny, 1};
        for (int iz = 0; iz < nz; ++iz) {
            const int fw[3] = {0, 0, iz};
            // Slice iz lands at its place in the full cube, iz = 2 at float 524288, so the slices
            // together rebuild it.
            if (sreed_window("cube", &ndim, n, nw, fw, one, 4, cube.data() + std::size_t(iz) * nx * ny) != 0)
                fail("sreed_window");
        }
    };
    plain();  // warm the page cache
    // The order matters: plain leaves undecoded big-endian bytes in cube, and slices, running
    // last, leaves the values checked below.
    const double t_plain = best(plain), t_whole = best(whole), t_slices = best(slices);
    bool ok = true;
    // 4099 = 8 * 512 + 3, so successive samples shift along the row instead of testing one column.
    for (std::size_t i = 0; i < cube.size(); i += 4099) ok = ok && cube[i] == float(i);

    const double mib = kBytes / 1048576.0;
    std::printf("cube %dx%dx%d xdr_float, %.0f MiB%s\n", nx, ny, nz, mib, ok ? "" : "  (VALUES WRONG)");
    std::printf("plain read():        %8.1f MiB/s\n", mib / t_plain);
    // The ratio is plain time over window time: 0.1 s against 0.2 s prints 0.50, and 1 matches
    // plain read().
    std::printf("whole-cube window:   %8.1f MiB/s  ratio %.2f\n", mib / t_whole, t_plain / t_whole);
    std::printf("depth-slice windows: %8.1f MiB/s  ratio %.2f\n", mib / t_slices, t_plain / t_slices);
    unlink(data.c_str());
    unlink(hist.c_str());
    // rmdir removes only an empty directory, so both files go first.
    rmdir(dir.c_str());
    return ok ? 0 : 1;
}
