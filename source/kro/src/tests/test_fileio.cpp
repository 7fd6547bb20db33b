/*
 * Checks the accessors that move windows of multidimensional cubes between arrays and tagged data
 * sets. A data set is seeded with the ramp 0, 1, 2, ..., so a sample's value tells its position,
 * and the checks work out the expected position of each window element themselves. Library calls
 * run in a child process in a temporary directory, because errors end the process; the child
 * returns its mismatches as the status and the parent expects 0. Writes are tested by reading the
 * data back and comparing the whole cube. The last tests cover error messages and failing reads
 * and writes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "child.h"
#include "kro_fileio_mod.h"
#include "kro_fixture.h"
#include "lib_args.h"
#include "vak.h"
#include "vak_surface.h"

using namespace base_struct_mod;
using kro_fileio_mod::cplx;
using kro_struct_mod::hes_grid;

namespace {

using kro_test::data_floats;

using kro_test::ax1;

// Library code in a child process whose current directory and data path are
// the temporary directory; histories are named by their tags.
testsupport::ChildResult run_lib(const testsupport::TempDir& d, const std::function<int()>& fn,
                                 std::vector<std::string> extra = {}) {
    // The data path is set both in the environment and as the first argument, with the same value
    // and a trailing slash; the words in extra come after it. Files stay in place between calls
    // that share d.
    testsupport::ChildOptions o;
    o.cwd = d.path();
    o.env["DATAPATH"] = d.path() + "/";
    o.timeout_seconds = 60;
    return testsupport::run_child(
        [&] {
            std::vector<std::string> words{"datapath=" + d.path() + "/"};
            words.insert(words.end(), extra.begin(), extra.end());
            testsupport::set_args(words);
            int rc = fn();
            // Flushes all open output streams, so that data and messages still in stdio buffers
            // are out before the child hands back its status.
            std::fflush(nullptr);
            return rc;
        },
        o);
}

void open_tag(const std::string& tag) {
    auxinout_(tag.data(), static_cast<std::uint32_t>(tag.size()));
}

// Data of a tag holding floats 0, 1, 2, ... (a complex sample e is then
// (2e, 2e+1)); n floats from the start.
void seed(const std::string& tag, std::int64_t n) {
    open_tag(tag);
    // Integers up to 2^24 are exact in float and the largest seed here has 8640 values, so the
    // checks can compare with == and need no tolerance.
    core::FArray<float, 1> v(n);
    for (std::int64_t k = 1; k <= n; ++k) v(k) = static_cast<float>(k - 1);
    // sseek_ takes offset and origin by address; both zero means the start of the data, so a seed
    // overwrites from the first sample.
    const int zero = 0;
    sseek_(tag.data(), &zero, &zero, static_cast<std::uint32_t>(tag.size()));
    vak::vak_write_1d(v, tag);
}

// Element number (from 0) of the window sample k of a cube: the window has
// sizes nw and its first sample at f (from 0) on every axis.
std::int64_t cube_element(std::int64_t k, const std::vector<int>& nc, const std::vector<int>& nw,
                          const std::vector<int>& f) {
    // Splits k into window indices, fastest axis first, and sums them with the cube's strides. For
    // nc = (7, 5, 3), nw = (4, 3, 1), f = (2, 1, 1) and k = 5: x is 2 + 1 = 3, y is 1 + 1 = 2 and
    // z is 1, so e = 3 + 2 * 7 + 1 * 35 = 52.
    std::int64_t e = 0, stride = 1;
    for (std::size_t i = 0; i < nc.size(); ++i) {
        e += (f[i] + k % nw[i]) * stride;
        k /= nw[i];
        stride *= nc[i];
    }
    return e;
}

std::int64_t count(const std::vector<int>& n) {
    std::int64_t c = 1;
    for (int v : n) c *= v;
    return c;
}

// Counts failed CHECK_EQ_CHILD tests. It changes in the child process only and the parent never
// sees it, so a child that uses the macro has to add it to its return value.
int failures = 0;
#define CHECK_EQ_CHILD(a, b)                                                                  \
    do {                                                                                      \
        if (!((a) == (b))) {                                                                  \
            ++failures;                                                                       \
            std::fprintf(stderr, "%s:%d: %s != %s\n", __FILE__, __LINE__, #a, #b);             \
        }                                                                                     \
    } while (0)

// After a read of a seeded cube: the first window-size elements of a are the
// window's samples, the rest zero (or `rest` when the read leaves them).
int check_read(const float* a, std::size_t asize, const std::vector<int>& nc,
               const std::vector<int>& nw, const std::vector<int>& f, float rest = 0.0f) {
    // The window is packed into the first elements of a, whatever the array's shape, so element k
    // of a is sample k of the window. The first mismatch is printed and ends the check; the result
    // 0 or 1 lets callers add up several checks.
    const std::int64_t nwin = count(nw);
    for (std::size_t k = 0; k < asize; ++k) {
        float want = static_cast<std::int64_t>(k) < nwin
                         ? static_cast<float>(cube_element(static_cast<std::int64_t>(k), nc, nw, f))
                         : rest;
        if (a[k] != want) {
            std::fprintf(stderr, "element %zu: %g, want %g\n", k, a[k], want);
            return 1;
        }
    }
    return 0;
}

int check_read(const cplx* a, std::size_t asize, const std::vector<int>& nc,
               const std::vector<int>& nw, const std::vector<int>& f, cplx rest = {}) {
    const std::int64_t nwin = count(nw);
    for (std::size_t k = 0; k < asize; ++k) {
        cplx want = rest;
        if (static_cast<std::int64_t>(k) < nwin) {
            float e = static_cast<float>(cube_element(static_cast<std::int64_t>(k), nc, nw, f));
            want = cplx(2 * e, 2 * e + 1);
        }
        if (a[k] != want) {
            std::fprintf(stderr, "element %zu: (%g,%g), want (%g,%g)\n", k, a[k].real(),
                         a[k].imag(), want.real(), want.imag());
            return 1;
        }
    }
    return 0;
}

// The file of a zero cube after writing a (window of nw at f): window samples
// hold a's first elements, all other samples zero.
int check_written(const std::vector<float>& file, const float* a, const std::vector<int>& nc,
                  const std::vector<int>& nw, const std::vector<int>& f) {
    std::vector<float> want(static_cast<std::size_t>(count(nc)), 0.0f);
    // Every sample outside the window stays 0 in want, and comparing the whole vectors also
    // catches a file that is too short or too long.
    for (std::int64_t k = 0; k < count(nw); ++k) want[cube_element(k, nc, nw, f)] = a[k];
    if (file != want) {
        std::fprintf(stderr, "written cube differs (%zu samples, want %zu)\n", file.size(),
                     want.size());
        return 1;
    }
    return 0;
}

// A run's image grid (unstacked) and the output window of one shot group.
struct ImageRun {
    img_grid i;
    out_grid o;
    hes_grid h;
    // Window corners are counted from 1. In x the window covers 3 to 5 of 6 and in y 4 to 5 of 5,
    // so it ends at the cube's edge in y. The Hessian grid has other x and y lengths, 7 and 6,
    // which exposes an accessor that takes its strides from the wrong grid.
    ImageRun() {
        i.ahx = ax1(3);
        i.ahy = ax1(2);
        i.ax = ax1(6);
        i.ay = ax1(5);
        i.az = ax1(4);
        i.asx = ax1(2);
        i.asy = ax1(3);
        o.ahx = ax1(3);
        o.ahy = ax1(2);
        o.ax = ax1(3);
        o.ay = ax1(2);
        o.index_outimg_xmin = 3;
        o.index_outimg_ymin = 4;
        h.ahx_modl = ax1(3);
        h.ahy_modl = ax1(2);
        h.ax_modl = ax1(7);
        h.ay_modl = ax1(6);
        h.az_modl = ax1(2);
        h.asx = ax1(1);
        h.asy = ax1(1);
    }
    // Axis order, fastest first: ahx, ahy, ax, ay, az, asx, asy. wind has the same order, with
    // length 1 in depth and both shot axes because one call moves one slice.
    std::vector<int> cube() const { return {3, 2, 6, 5, 4, 2, 3}; }
    std::vector<int> wind() const { return {3, 2, 3, 2, 1, 1, 1}; }
};

}  // namespace

// Image and Hessian slices land at the output window's corner, at depth jz and
// shot (jsx, jsy); a read zeroes the array beyond the window.
TEST(FileioSlices, ImageAndHessianWindows) {
    testsupport::TempDir d;
    auto r = run_lib(d, [&] {
        ImageRun g;
        const auto nc = g.cube(), nw = g.wind();
        seed("dimg", count(nc));
        // The array holds 72 elements against a window of 36. None of the -7 may survive the read:
        // 36 become samples and 36 become zero.
        core::FArray<float, 4> m(3, 2, 4, 3);
        m.fill(-7.0f);
        kro_fileio_mod::kro_fio_rimg(m, g.i, g.o, 3, 2, 1, "dimg", "reed");
        // The call's indices 3, 2, 1 count from 1, so the corner has 2, 1, 0 on the last three
        // axes; the 2 and 3 before them come from the window's start at (3, 4).
        int bad = check_read(m.data(), m.size(), nc, nw, {0, 0, 2, 3, 2, 1, 0});

        seed("bimg", 2 * count(nc));
        core::FArray<cplx, 4> c(3, 2, 3, 3);
        c.fill(cplx(7, 7));
        kro_fileio_mod::kro_fio_cimg(c, g.i, g.o, 4, 1, 3, "bimg", "reed");
        bad += check_read(c.data(), c.size(), nc, nw, {0, 0, 2, 3, 3, 0, 2});

        const std::vector<int> hc{3, 2, 7, 6, 2, 1, 1};
        seed("hess", count(hc));
        core::FArray<float, 4> h(3, 2, 3, 3);
        h.fill(-3.0f);
        kro_fileio_mod::kro_fio_hess(h, g.h, g.o, 2, 1, 1, "hess", "reed");
        bad += check_read(h.data(), h.size(), hc, nw, {0, 0, 2, 3, 1, 0, 0});

        // A write puts the slice into a zero cube and leaves the array as it was.
        open_tag("wimg");
        kro_fileio_mod::kro_fio_rimg_init(g.i, "wimg");
        core::FArray<float, 4> w(3, 2, 3, 2);
        for (std::size_t k = 0; k < w.size(); ++k) w[k] = 100.0f + k;
        kro_fileio_mod::kro_fio_rimg(w, g.i, g.o, 2, 2, 3, "wimg", "rite");
        bad += check_written(data_floats("wimg@"), w.data(), nc, nw, {0, 0, 2, 3, 1, 1, 2});
        // Element 5 was set to 105, so a write that cleared or scaled the array would be counted
        // here.
        bad += w[5] != 105.0f;
        return bad;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Trace blocks: the short last block fills ntrg*nws elements and zeroes the
// rest; the source record is ish with comsou, record 1 without; the source
// function keeps its elements beyond the block.
TEST(FileioSlices, TraceBlocksAndSourceFunction) {
    testsupport::TempDir d;
    auto r = run_lib(d, [&] {
        dat_grid g;
        g.ntrg = 6;
        g.aw = ax1(5);
        g.nshg = 3;
        seed("crec", 2 * 6 * 5 * 3);
        core::FArray<cplx, 2> tr(6, 3);
        tr.fill(cplx(9, 9));
        // A block of 2 frequencies from number 4 of shot 3. It fills 6 * 2 = 12 of the 18
        // elements, and the last column must turn from (9, 9) to zero.
        kro_fileio_mod::kro_fio_crec(tr, g, 4, 2, 3, "crec", "reed");
        int bad = check_read(tr.data(), tr.size(), {6, 5, 3}, {6, 2, 1}, {0, 3, 2});

        g.ntrs = 6;
        g.nshs = 3;
        g.comsou = true;
        seed("csou", 2 * 6 * 5 * 3);
        core::FArray<cplx, 2> s(6, 3);
        s.fill(cplx(4, 4));
        kro_fileio_mod::kro_fio_csou(s, g, 2, 2, 2, "csou", "reed");
        bad += check_read(s.data(), s.size(), {6, 5, 3}, {6, 2, 1}, {0, 1, 1});
        g.comsou = false;
        g.ntrs = 1;
        g.nshs = 1;
        seed("psou", 2 * 5);
        core::FArray<cplx, 2> p(1, 3);
        // The data set has a single record, so shot 3 would lie outside it if ish were used; both
        // passes must read record 1. Samples 3 to 5 reach the end of the axis.
        for (int ish : {1, 3}) {
            kro_fileio_mod::kro_fio_csou(p, g, 3, 3, ish, "psou", "reed");
            bad += check_read(p.data(), p.size(), {1, 5, 1}, {1, 3, 1}, {0, 2, 0});
        }

        seed("sfnc", 2 * 5);
        core::FArray<cplx, 1> f(4);
        f.fill(cplx(-1, -2));
        // Reads samples 2 to 4 into f(1) to f(3); unlike the trace blocks, f(4) must still hold
        // the fill value.
        kro_fileio_mod::kro_fio_sfnc(f, g, 2, 3, "sfnc", "reed");
        bad += check_read(f.data(), f.size(), {5}, {3}, {1}, cplx(-1, -2));

        // Writing block 2 of shot 2 into a zero-filled receiver data set.
        g.agx = ax1(3);
        g.agy = ax1(2);
        open_tag("wrec");
        kro_fileio_mod::kro_fio_crec_init(g, "wrec");
        core::FArray<cplx, 2> w(6, 2);
        for (std::size_t k = 0; k < w.size(); ++k) w[k] = cplx(1.0f + k, -1.0f - k);
        kro_fileio_mod::kro_fio_crec(w, g, 3, 2, 2, "wrec", "rite");
        std::vector<float> file = data_floats("wrec@");
        CHECK_EQ_CHILD(file.size(), 2u * 6 * 5 * 3);
        for (std::size_t e = 0; e < file.size() / 2; ++e) {
            // Position e splits into trace, then frequency, then shot. e = 45 gives itr = 3, iw =
            // 7 % 5 = 2 and ish = 1, all from 0, and has to equal w(4, 1); the column is iw - 1
            // because the block starts at frequency 3.
            const std::size_t itr = e % 6, iw = e / 6 % 5, ish = e / 30;
            cplx want = (ish == 1 && (iw == 2 || iw == 3)) ? w(itr + 1, iw - 1) : cplx{};
            if (file[2 * e] != want.real() || file[2 * e + 1] != want.imag()) {
                std::fprintf(stderr, "sample %zu\n", e);
                return 1;
            }
        }
        return bad + failures;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Velocity slices: the propagation box at (index_provel_xmin, ymin) of depth
// indz; after a write the array is all zeros.
TEST(FileioSlices, VelocitySliceBox) {
    testsupport::TempDir d;
    auto r = run_lib(d, [&] {
        vel_grid v;
        v.ax = ax1(7);
        v.ay = ax1(5);
        v.az = ax1(3);
        v.index_provel_xmin = 3;
        v.index_provel_ymin = 2;
        pro_grid p;
        p.ax = ax1(4);
        p.ay = ax1(3);
        seed("bvel", 7 * 5 * 3);
        core::FArray<float, 2> s(4, 4);
        s.fill(5.0f);
        const core::FixStr<256> tag("bvel");  // a blank-padded tag field
        kro_fileio_mod::kro_fio_velo(s, v, p, 2, tag.view(), "reed");
        int bad = check_read(s.data(), s.size(), {7, 5, 3}, {4, 3, 1}, {2, 1, 1});

        open_tag("dvel");
        kro_fileio_mod::kro_fio_dvel_init(v, "dvel");
        core::FArray<float, 2> w(4, 3);
        for (std::size_t k = 0; k < w.size(); ++k) w[k] = 1.0f + k;
        // The write clears w, so the expected samples have to be copied before the call.
        const core::FArray<float, 2> sent = w;
        kro_fileio_mod::kro_fio_velo(w, v, p, 3, "dvel", "rite");
        bad += check_written(data_floats("dvel@"), sent.data(), {7, 5, 3}, {4, 3, 1}, {2, 1, 2});
        for (float x : w) bad += x != 0.0f;
        return bad;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Stored wavefields: nws frequencies at every depth step of shot ish; an array
// with more planes than the block keeps its further planes on read and leaves
// them out on write.
TEST(FileioSlices, WavefieldBlocks) {
    testsupport::TempDir d;
    auto r = run_lib(d, [&] {
        dat_grid g;
        g.aw = ax1(5);
        g.nshg = 2;
        pro_grid p;
        p.ax = ax1(3);
        p.ay = ax1(2);
        p.nzstep = 3;
        const std::vector<int> nc{3, 2, 5, 3, 2};
        seed("bwfs", 2 * count(nc));
        int bad = 0;
        // Exact block.
        core::FArray<cplx, 4> a(3, 2, 2, 3);
        // Frequencies 2 and 3 of shot 2, for all three depth steps in one call. The array has just
        // the block's shape, so the window is contiguous in it and check_read applies.
        kro_fileio_mod::kro_fio_wfld(a, g, p, 2, 2, 2, "bwfs", "reed");
        bad += check_read(a.data(), a.size(), nc, {3, 2, 2, 3, 1}, {0, 0, 1, 0, 1});
        // Short last block into an array of three planes.
        core::FArray<cplx, 4> b(3, 2, 3, 3);
        // With three planes per depth step in the array and two in the block, the samples have
        // gaps between them in memory. check_read expects a packed window and does not fit, so
        // each index is checked on its own.
        b.fill(cplx(-5, 5));
        kro_fileio_mod::kro_fio_wfld(b, g, p, 4, 2, 1, "bwfs", "reed");
        for (int id = 1; id <= 3; ++id)
            for (int iw = 1; iw <= 3; ++iw)
                for (int iy = 1; iy <= 2; ++iy)
                    for (int ix = 1; ix <= 3; ++ix) {
                        cplx want(-5, 5);
                        if (iw <= 2) {
                            // The block starts at frequency 4, so plane iw of the array is
                            // position iw + 2 from 0 on that axis. For (1, 1, 1, 2) this gives 3 *
                            // 2 * (3 + 5) = 48, and the value has to be (96, 97).
                            float e = static_cast<float>(
                                (ix - 1) + 3 * ((iy - 1) + 2 * ((iw + 2) + 5 * (id - 1))));
                            want = cplx(2 * e, 2 * e + 1);
                        }
                        if (b(ix, iy, iw, id) != want) ++bad;
                    }
        // Writing that array: planes 1 and 2 of every step, plane 3 left out.
        open_tag("bwfr");
        core::FArray<cplx, 1> zeros(3 * 2 * 5 * 3 * 2);
        vak::vak_write_complex_1d(zeros, "bwfr");
        // Nonzero in every plane, so a plane 3 that was written by mistake would show up at
        // frequency 3 of the file, where zero is expected.
        for (std::size_t k = 0; k < b.size(); ++k) b[k] = cplx(1.0f + k, 0.5f);
        kro_fileio_mod::kro_fio_wfld(b, g, p, 1, 2, 2, "bwfr", "rite");
        std::vector<float> file = data_floats("bwfr@");
        CHECK_EQ_CHILD(static_cast<std::int64_t>(file.size()), 2 * count(nc));
        for (int ish = 1; ish <= 2; ++ish)
            for (int id = 1; id <= 3; ++id)
                for (int iw = 1; iw <= 5; ++iw)
                    for (int iy = 1; iy <= 2; ++iy)
                        for (int ix = 1; ix <= 3; ++ix) {
                            std::size_t e = (ix - 1) +
                                            3 * ((iy - 1) + 2 * ((iw - 1) + 5 * ((id - 1) + 3 * (ish - 1))));
                            cplx want = (ish == 2 && iw <= 2) ? b(ix, iy, iw, id) : cplx{};
                            if (file[2 * e] != want.real() || file[2 * e + 1] != want.imag()) ++bad;
                        }
        return bad + failures;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Whole-cube and depth-slice accessors.
TEST(FileioUpdate, CubesAndSlices) {
    testsupport::TempDir d;
    auto r = run_lib(d, [&] {
        int bad = 0;
        vel_grid v;
        v.ax = ax1(3);
        v.ay = ax1(4);
        v.az = ax1(5);
        seed("grdo", 60);
        // One depth slice more than the cube: the read must zero it, and the write below must not
        // send it, or the file would have 72 samples and not 60.
        core::FArray<float, 3> c(3, 4, 6);
        c.fill(6.0f);
        kro_fileio_mod::kro_fio_vmod_updt(c, v, "grdo", "reed");
        bad += check_read(c.data(), c.size(), {3, 4, 5}, {3, 4, 5}, {0, 0, 0});
        for (std::size_t k = 0; k < c.size(); ++k) c[k] = 2.0f * k;
        kro_fileio_mod::kro_fio_vmod_updt(c, v, "grdo", "rite");
        // Element 7 still has its value 2 * 7, so the whole-cube write leaves its array alone.
        CHECK_EQ_CHILD(c[7], 14.0f);
        bad += check_written(data_floats("grdo@"), c.data(), {3, 4, 5}, {3, 4, 5}, {0, 0, 0});

        img_grid i;
        i.ahx = ax1(5, 10.0f, -20.0f);
        i.ahy = ax1(4, 10.0f, 0.0f);
        i.ax = ax1(3);
        i.ay = ax1(2);
        i.az = ax1(3);
        const std::vector<int> nc{5, 4, 3, 2, 3};
        seed("bimg", count(nc));
        core::FArray<float, 4> s(5, 4, 3, 3);
        // The last plane of s is beyond the 5 * 4 * 3 * 2 = 120 samples of a slice and must be
        // zeroed on each pass; the fill puts nonzero values back for the second.
        for (int jz : {1, 2}) {
            s.fill(3.0f);
            kro_fileio_mod::kro_fio_imag_updt(s, i, jz, "bimg", "reed");
            bad += check_read(s.data(), s.size(), nc, {5, 4, 3, 2, 1}, {0, 0, 0, 0, jz - 1});
        }
        // Zero offset: index 3 on (5, 10, -20), index 1 on (4, 10, 0).
        core::FArray<float, 3> z(3, 2, 4);
        z.fill(2.0f);
        kro_fileio_mod::kro_fio_istk_updt(z, i, "bimg", "reed");
        // 18 of the 24 elements are read and the other 6 zeroed. Each sample is one out of 5 * 4
        // offsets, so neighbours in the window are 20 samples apart in the file.
        bad += check_read(z.data(), z.size(), nc, {1, 1, 3, 2, 3}, {2, 0, 0, 0, 0});
        // Zero half-way between two offsets goes to the later one, the index
        // evaluated in single precision: 5 on (6, 0.1, -0.35) (4 in double),
        // 2 on (2, 10, -5).
        img_grid t = i;
        // 0.35 / 0.1 is 3.5 on paper, and the rounding of the operands decides whether it falls at
        // the half or just below it, hence the dependence on precision. The second axis gives
        // exactly 0.5.
        t.ahx = ax1(6, 0.1f, -0.35f);
        t.ahy = ax1(2, 10.0f, -5.0f);
        const std::vector<int> tc{6, 2, 3, 2, 3};
        seed("timg", count(tc));
        kro_fileio_mod::kro_fio_istk_updt(z, t, "timg", "reed");
        bad += check_read(z.data(), z.size(), tc, {1, 1, 3, 2, 3}, {4, 1, 0, 0, 0});

        seed("imsk", 3 * 2 * 3);
        core::FArray<float, 2> m(3, 4);
        m.fill(8.0f);
        kro_fileio_mod::kro_fio_imsk_updt(m, i, 3, "imsk", "reed");
        bad += check_read(m.data(), m.size(), {3, 2, 3}, {3, 2, 1}, {0, 0, 2});
        return bad + failures;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Zero fills write the cube's sample count from the start of the data, in
// whole records, and leave surplus samples untouched.
TEST(FileioZeroFills, ExactByteCounts) {
    testsupport::TempDir d;
    auto r = run_lib(d, [&] {
        int bad = 0;
        dat_grid g;
        g.agx = ax1(3);
        g.agy = ax1(2);
        g.aw = ax1(4);
        g.nshg = 3;
        open_tag("crec");
        kro_fileio_mod::kro_fio_crec_init(g, "crec");
        // Comparing with a full vector checks length and contents together: 2 floats * 6 receivers
        // * 4 frequencies * 3 shots = 144.
        bad += data_floats("crec@") != std::vector<float>(2 * 3 * 2 * 4 * 3, 0.0f);

        img_grid i;  // stacked, three offsets in x
        i.ax = ax1(2);
        i.ay = ax1(3);
        i.az = ax1(2);
        i.ahx = ax1(3);
        i.ahy = ax1(1);
        i.asx = ax1(1);
        i.asy = ax1(1);
        open_tag("bimg");
        kro_fileio_mod::kro_fio_rimg_init(i, "bimg");
        bad += data_floats("bimg@") != std::vector<float>(3 * 12, 0.0f);
        open_tag("cimg");
        kro_fileio_mod::kro_fio_cimg_init(i, "cimg");
        bad += data_floats("cimg@") != std::vector<float>(2 * 3 * 12, 0.0f);
        // Starts from the stacked grid and lengthens three axes: 12 image samples * 6 offsets * 6
        // shots, two floats each, make 864.
        img_grid u = i;  // unstacked, offsets in x and y
        u.ahy = ax1(2);
        u.asx = ax1(2);
        u.asy = ax1(3);
        open_tag("uimg");
        kro_fileio_mod::kro_fio_cimg_init(u, "uimg");
        bad += data_floats("uimg@") != std::vector<float>(2 * 12 * 3 * 2 * 2 * 3, 0.0f);

        hes_grid h;
        h.ax_modl = ax1(2);
        h.ay_modl = ax1(2);
        h.az_modl = ax1(2);
        h.ahx_modl = ax1(2);
        h.ahy_modl = ax1(3);
        h.asx = ax1(2);
        h.asy = ax1(2);
        open_tag("hess");
        kro_fileio_mod::kro_fio_hess_init(h, "hess");
        bad += data_floats("hess@") != std::vector<float>(8 * 24, 0.0f);

        // Surplus beyond the cube stays.
        vel_grid v;
        v.ax = ax1(2);
        v.ay = ax1(2);
        v.az = ax1(2);
        // Ten values against a cube of 8: only the last two keep their ramp values.
        seed("dvel", 10);
        kro_fileio_mod::kro_fio_dvel_init(v, "dvel");
        std::vector<float> want(10, 0.0f);
        want[8] = 8.0f;
        want[9] = 9.0f;
        bad += data_floats("dvel@") != want;

        // A record larger than one raw write goes in pieces.
        seed("srch", 12);
        // Two records of 5 four-byte samples are 40 bytes, or 10 floats. A record of 20 bytes
        // exceeds the limit of 12 and needs two writes, of 12 and 8 bytes; elements 10 and 11 must
        // survive.
        kro_fileio_mod::detail::zero_fill("srch", 5, 2, 4, 12, "test");
        want.assign(12, 0.0f);
        want[10] = 10.0f;
        want[11] = 11.0f;
        bad += data_floats("srch@") != want;

        // No records: nothing written.
        g.nshg = 0;
        seed("grec", 2);
        kro_fileio_mod::kro_fio_crec_init(g, "grec");
        bad += data_floats("grec@") != std::vector<float>{0.0f, 1.0f};
        return bad;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Every fatal path: exact message, status 23, on standard error and output.
TEST(FileioFatal, MessagesAndStatus) {
    // One failing call with the message it must print. The call is stored and not run at once, as
    // it would end the process. It captures grids and arrays by reference, and these outlive the
    // loop over the cases.
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    const ImageRun g;
    auto dat = [] {
        dat_grid x;
        x.ntrg = x.ntrs = 2;
        x.nshg = x.nshs = 2;
        x.aw = ax1(3);
        x.comsou = true;
        return x;
    }();
    vel_grid v;
    v.ax = ax1(3);
    v.ay = ax1(2);
    v.az = ax1(2);
    v.index_provel_xmin = v.index_provel_ymin = 1;
    pro_grid p;
    p.ax = ax1(3);
    p.ay = ax1(2);
    p.nzstep = 2;
    img_grid si;  // stacked image for the update accessors
    si.ahx = ax1(1);
    si.ahy = ax1(1);
    si.ax = ax1(3);
    si.ay = ax1(2);
    si.az = ax1(2);

    const std::string imag_flag = "you have to specify the flag for dak_io_imag()";
    const std::string imag_read = "dak_io_imag: trouble reading image file";
    const std::string imag_write = "dak_io_imag: trouble writing image file";
    const std::string crec_flag = "you have to specify the flag for dak_fio_crec()";
    const std::string crec_read = "dak_fio_crec: trouble reading receiver wavefield";
    const std::string crec_write = "dak_fio_crec: trouble writing receiver wavefield";

    // These arrays match their windows in size, so a case that uses them gets past the size check
    // and fails for its own reason.
    core::FArray<float, 4> m(3, 2, 3, 2);
    core::FArray<cplx, 4> cm(3, 2, 3, 2);
    core::FArray<cplx, 2> tr(2, 3);
    core::FArray<cplx, 1> sf(3);
    core::FArray<float, 2> vs(3, 2);
    core::FArray<cplx, 4> wf(3, 2, 3, 2);
    core::FArray<float, 4> is(1, 1, 3, 2);
    core::FArray<float, 3> st(3, 2, 2), vc(3, 2, 2);
    core::FArray<float, 2> ms(3, 2);
    const hes_grid h = g.h;
    const img_grid gi = g.i;
    const out_grid go = g.o;
    using namespace kro_fileio_mod;
    // The flag cases use wrong letter case or wrong spelling: only the exact words reed and rite
    // count. Many of the read and write cases put an index out of range, such as depth 5 of 4,
    // shot 3 of 2, frequency 0, or 3 frequencies from number 2 on an axis of 3.
    const std::vector<Case> cases = {
        {"rimg flag", [&] { kro_fio_rimg(m, gi, go, 1, 1, 1, "t", "READ"); }, imag_flag},
        {"rimg read", [&] { kro_fio_rimg(m, gi, go, 5, 1, 1, "t", "reed"); }, imag_read},
        {"rimg write", [&] { kro_fio_rimg(m, gi, go, 5, 1, 1, "t", "rite"); }, imag_write},
        {"cimg flag", [&] { kro_fio_cimg(cm, gi, go, 1, 1, 1, "t", "RITE"); }, imag_flag},
        {"cimg read", [&] { kro_fio_cimg(cm, gi, go, 1, 3, 1, "t", "reed"); }, imag_read},
        {"cimg write", [&] { kro_fio_cimg(cm, gi, go, 1, 1, 4, "t", "rite"); }, imag_write},
        {"hess flag", [&] { kro_fio_hess(m, h, go, 1, 1, 1, "t", "Reed"); }, imag_flag},
        {"hess read", [&] { kro_fio_hess(m, h, go, 3, 1, 1, "t", "reed"); },
         "kro_fio_hess: trouble reading image file"},
        {"hess write", [&] { kro_fio_hess(m, h, go, 3, 1, 1, "t", "rite"); },
         "kro_fio_hess: trouble writing image file"},
        {"crec flag", [&] { kro_fio_crec(tr, dat, 1, 3, 1, "t", "writ"); }, crec_flag},
        {"crec read", [&] { kro_fio_crec(tr, dat, 2, 3, 1, "t", "reed"); }, crec_read},
        {"crec write", [&] { kro_fio_crec(tr, dat, 1, 3, 3, "t", "rite"); }, crec_write},
        {"csou flag", [&] { kro_fio_csou(tr, dat, 1, 3, 1, "t", "rd  "); },
         "you have to specify the flag for dak_fio_csou()"},
        {"csou read", [&] { kro_fio_csou(tr, dat, 1, 3, 3, "t", "reed"); },
         "dak_fio_csou: trouble reading receiver wavefield"},
        {"csou write", [&] { kro_fio_csou(tr, dat, 0, 3, 1, "t", "rite"); },
         "dak_fio_csou: trouble writing receiver wavefield"},
        {"wfld flag", [&] { kro_fio_wfld(wf, dat, p, 1, 3, 1, "t", "REED"); }, crec_flag},
        {"wfld read", [&] { kro_fio_wfld(wf, dat, p, 2, 3, 1, "t", "reed"); }, crec_read},
        {"wfld write", [&] { kro_fio_wfld(wf, dat, p, 1, 3, 3, "t", "rite"); }, crec_write},
        {"imag_updt flag", [&] { kro_fio_imag_updt(is, si, 1, "t", "RITE"); }, imag_flag},
        {"imag_updt read", [&] { kro_fio_imag_updt(is, si, 3, "t", "reed"); }, imag_read},
        {"imag_updt write", [&] { kro_fio_imag_updt(is, si, 3, "t", "rite"); }, imag_write},
        {"imsk flag", [&] { kro_fio_imsk_updt(ms, si, 1, "t", "rit"); }, imag_flag},
        {"imsk read", [&] { kro_fio_imsk_updt(ms, si, 0, "t", "reed"); }, imag_read},
        {"vmod flag", [&] { kro_fio_vmod_updt(vc, v, "t", "REED"); }, imag_flag},
        {"istk flag", [&] { kro_fio_istk_updt(st, si, "t", "Rite"); },
         "you have to specify the flag for kro_fio_updt()"},
        {"istk read", [&] {
             // Zero lies 5 spacings past the only offset, -5, which makes the index 6 on an axis
             // of length 1.
             img_grid far = si;
             far.ahx = ax1(1, 1.0f, -5.0f);  // zero offset outside the axis
             kro_fio_istk_updt(st, far, "t", "reed");
         }, "kro_fio_istk_updt: trouble reading image file"},
        {"istk write", [&] {
             img_grid far = si;
             far.ahy = ax1(1, 0.0f, 0.0f);  // no finite zero-offset index
             kro_fio_istk_updt(st, far, "t", "rite");
         }, "kro_fio_istk_updt: trouble writing image file"},
        // The velocity slice and the source function end the run like the
        // others, naming the tag.
        {"velo flag", [&] { kro_fio_velo(vs, v, p, 1, "t", "rd"); },
         "you have to specify the flag for kro_fio_velo()"},
        {"velo read", [&] { kro_fio_velo(vs, v, p, 3, "t  ", "reed"); },
         "kro_fio_velo: trouble reading velocity slice, tag t"},
        {"velo write", [&] { kro_fio_velo(vs, v, p, 0, "t", "rite"); },
         "kro_fio_velo: trouble writing velocity slice, tag t"},
        {"sfnc flag", [&] { kro_fio_sfnc(sf, dat, 1, 3, "t", "Reed"); },
         "you have to specify the flag for kro_fio_sfnc()"},
        {"sfnc read", [&] { kro_fio_sfnc(sf, dat, 2, 3, "t", "reed"); },
         "kro_fio_sfnc: trouble reading source function, tag t"},
        {"sfnc write", [&] { kro_fio_sfnc(sf, dat, 2, 3, "t", "rite"); },
         "kro_fio_sfnc: trouble writing source function, tag t"},
        // Arrays smaller than their window.
        {"small array", [&] {
             // 3 * 1 elements against the propagation box of 3 * 2; the window itself is valid, so
             // only the array's size can stop the call.
             core::FArray<float, 2> small(3, 1);
             kro_fio_velo(small, v, p, 1, "t", "reed");
         }, "kro_fio_velo: array of 3 elements is smaller than the window of 6 elements, tag t"},
        {"small image", [&] {
             core::FArray<float, 4> small(3, 2, 3, 1);
             kro_fio_rimg(small, gi, go, 1, 1, 1, "t", "rite");
         }, "dak_io_imag: array of 18 elements is smaller than the window of 36 elements, tag t"},
        {"wfld shape", [&] {
             // It has 36 elements like the window, so a comparison of sizes alone would accept it;
             // the extents have to be compared one by one.
             core::FArray<cplx, 4> odd(2, 3, 3, 2);
             kro_fio_wfld(odd, dat, p, 1, 3, 1, "t", "reed");
         }, "kro_fio_wfld: array (2, 3, 3, 2) does not hold the window (3, 2, 3, 2), tag t"},
        {"negative axis", [&] {
             vel_grid bad = v;
             bad.az.n = -1;
             kro_fio_dvel_init(bad, "t");
         }, "kro_fio_dvel_init: negative axis length, tag t"},
    };
    testsupport::TempDir d;
    for (const Case& c : cases) {
        // A failing accessor does not return, so each case needs its own child. Status 0 would
        // mean that the call came back.
        auto r = run_lib(d, [&] {
            // Seeded again for each case, since all cases share the directory and the tag.
            seed("t", 2000);  // larger than every cube: only bad windows fail
            c.call();
            return 0;
        });
        const std::string line = "prog: " + c.message + "\n";
        EXPECT_EQ(r.status, 23) << c.name << "\n" << r.err;
        // The size is asserted first because the unsigned subtraction below would wrap on a
        // shorter text and substr would throw. Only the tail is compared, so other output may come
        // before the message.
        ASSERT_GE(r.err.size(), line.size()) << c.name;
        EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << c.name;
        ASSERT_GE(r.out.size(), line.size()) << c.name;
        EXPECT_EQ(r.out.substr(r.out.size() - line.size()), line) << c.name;
    }
}

// A velocity slice beyond the end of the data (a short file) ends the run
// naming the tag; so do a slice write and a zero fill that the disk refuses.
TEST(FileioFatal, ShortReadAndFullDisk) {
    testsupport::TempDir d;
    vel_grid v;
    v.ax = ax1(3);
    v.ay = ax1(2);
    v.az = ax1(4);
    v.index_provel_xmin = v.index_provel_ymin = 1;
    pro_grid p;
    p.ax = ax1(3);
    p.ay = ax1(2);
    auto shortr = run_lib(d, [&] {
        // The 12 floats hold depth slices 1 and 2, while the grid says 4. Slice 3 is thus a valid
        // window and only the read itself can fail.
        seed("bvel", 3 * 2 * 2);  // two of four depth slices
        core::FArray<float, 2> s(3, 2);
        kro_fileio_mod::kro_fio_velo(s, v, p, 2, "bvel", "reed");  // present
        // The last sample of slice 2 is at position 11. Status 1 keeps a wrong value apart from
        // the expected fatal exit with 23.
        if (s(3, 2) != 11.0f) return 1;
        kro_fileio_mod::kro_fio_velo(s, v, p, 3, "bvel", "reed");
        return 0;
    });
    EXPECT_EQ(shortr.status, 23) << shortr.err;
    EXPECT_NE(shortr.err.find("prog: kro_fio_velo: trouble reading velocity slice, tag bvel\n"),
              std::string::npos)
        << shortr.err;

    // The history names /dev/full as its data file, a Linux device on which writes fail with
    // ENOSPC. It is written to the child's current directory, under the name of the tag.
    testsupport::write_file(d.file("full"), "in=\"/dev/full\"\n");
    auto full = run_lib(d, [&] {
        open_tag("full");
        core::FArray<float, 2> s(3, 2);
        s.fill(1.0f);
        kro_fileio_mod::kro_fio_velo(s, v, p, 1, "full", "rite");
        return 0;
    });
    EXPECT_EQ(full.status, 23) << full.err;
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
    EXPECT_NE(full.err.find("tag \"full\""), std::string::npos) << full.err;

    // The same full device, now reached through the init call; its message is only required to
    // name the tag.
    auto fill = run_lib(d, [&] {
        open_tag("full");
        kro_fileio_mod::kro_fio_dvel_init(v, "full");
        return 0;
    });
    EXPECT_EQ(fill.status, 23) << fill.err;
    EXPECT_NE(fill.err.find("tag \"full\""), std::string::npos) << fill.err;
}
