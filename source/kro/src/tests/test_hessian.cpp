// The Hessian operator on a small survey: its diagonal against a direct
// computation from the wavefields the run records, the encoded type against
// its formula, the line each frequency block prints, and thread counts.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "dataset_fixture.h"
#include "kro_kernel_mod.h"
#include "lib_args.h"
#include "team_narrowing.h"
#include "vak.h"

namespace {

using namespace dataset_test;
using testsupport::ChildResult;
using testsupport::TempDir;
using testsupport::write_file;

// One point source at (20, 20) on an nx by ny by nz velocity grid (10 m
// laterally, 5 m in depth), receivers on every surface point, nw
// frequencies from w0 by dw in blocks of nws, a stacked image of nhx
// offsets over the whole grid.
struct Survey {
    int nx = 6, ny = 5, nz = 4;
    int nw = 1, nws = 1;
    float w0 = 150.0f, dw = 50.0f;
    int nhx = 3;
    int hestyp = 1;

    std::int64_t nvel() const { return std::int64_t{nx} * ny * nz; }
    std::vector<cplx> source_function() const {
        std::vector<cplx> s;
        for (int iw = 0; iw < nw; ++iw) s.emplace_back(0.8f - 0.3f * iw, 0.3f + 0.4f * iw);
        return s;
    }
    std::vector<std::string> words() const {
        std::vector<std::string> w = {"mode=hesian",
                                      "memchk=n",
                                      "report=n",
                                      "hestyp=" + std::to_string(hestyp),
                                      "rdmtyp=1",
                                      "grecin=n",
                                      "oper=ssfpi",
                                      "nvrf=2",
                                      "nws=" + std::to_string(nws),
                                      "wntwfs=y",
                                      "stkimg=y",
                                      "image_zmin=0",
                                      "image_zmax=" + std::to_string(5 * (nz - 1)),
                                      "nhx=" + std::to_string(nhx),
                                      "dhx=10",
                                      "ohx=" + std::to_string(-10 * (nhx / 2))};
        for (const char* a : {"x", "y"}) {
            const std::string g = std::string("g") + a, s = std::string("s") + a;
            w.push_back("n" + g + "=" + std::to_string(*a == 'x' ? nx : ny));
            w.push_back("d" + g + "=10");
            w.push_back("o" + g + "=0");
            w.push_back("n" + s + "=1");
            w.push_back("d" + s + "=10");
            w.push_back("o" + s + "=20");
        }
        if (hestyp == 2) w.push_back("wntwfr=y");
        return w;
    }
    void write_histories(const TempDir& d) const {
        std::ostringstream v, f;
        v << "n1=" << nx << " d1=10 o1=0\nn2=" << ny << " d2=10 o2=0\nn3=" << nz << " d3=5 o3=0\nesize=4\n";
        f << "n1=1\nn2=1\nn3=" << nw << " d3=" << dw << " o3=" << w0 << "\nesize=8\n";
        write_file(d.file("bvel"), v.str());
        write_file(d.file("gsou"), f.str());
        write_file(d.file("sfnc"), "n1=" + std::to_string(nw) + "\nesize=8\n");
    }
};

void print_complex(const char* key, const cvec& c) {
    std::vector<double> v;
    for (const auto& x : c) {
        v.push_back(x.real());
        v.push_back(x.imag());
    }
    print_values(key, v);
}

// The Hessian in a child after the kernel set-up, on `threads` threads,
// twice when `twice` (the second time adding); prints the grids, the
// Hessian after each call and the recorded wavefields. Standard error after
// the set-up starts with the line "--hessian--". With `narrow`, every
// second parallel region after the set-up gets at most that many threads,
// and standard error ends with the counts of the regions cut.
ChildResult run_hessian(const TempDir& d, const Survey& s, int threads, bool twice = false,
                        std::vector<std::string> extra = {}, const rvec* seed_hess = nullptr, int narrow = 0) {
    s.write_histories(d);
    std::vector<std::string> words = s.words();
    words.insert(words.end(), extra.begin(), extra.end());
    return run_in(d, words, threads, [&] {
        rvec vel(s.nvel());
        std::int64_t k = 0;
        for (auto& x : vel) x = 1800.0f + 200.0f * std::sin(0.7f * static_cast<float>(k++));
        put("bvel", vel);
        cvec sou(s.nw);
        for (int iw = 1; iw <= s.nw; ++iw) sou(iw) = cplx(1.0f, 0.5f * iw);
        put("gsou", sou);
        cvec sf(s.nw);
        const auto f = s.source_function();
        std::copy(f.begin(), f.end(), sf.begin());
        put("sfnc", sf);
        if (seed_hess) put("hess", *seed_hess);
        kernel_setup();
        if (narrow > 0) testsupport::narrow_teams(narrow);
        std::fputs("--hessian--\n", stderr);
        kro_kernel_mod::kro_kerhes_oper(false, "sfnc", "gsou", "grec", "bvel", "hess");
        const auto& o = kro_kernel_mod::kernel().ogrid;
        const auto& p = kro_kernel_mod::kernel().pgrid;
        print_values("grid", std::vector<int>{p.ax.n, p.ay.n, p.nzstep, o.index_outpro_xmin, o.index_outpro_ymin,
                                              o.index_outpro_zmin, o.image_jx, o.image_jy, o.ax.n, o.ay.n, o.az.n});
        rvec hess(std::int64_t{s.nhx} * o.ax.n * o.ay.n * o.az.n);
        get("hess", hess);
        print_values("hess", hess);
        if (twice) {
            kro_kernel_mod::kro_kerhes_oper(true, "sfnc", "gsou", "grec", "bvel", "hess");
            get("hess", hess);
            print_values("hess2", hess);
        }
        const std::int64_t nwf = std::int64_t{p.ax.n} * p.ay.n * s.nw * p.nzstep;
        cvec w(nwf);
        get("bwfs", w);
        print_complex("bwfs", w);
        if (s.hestyp == 2) {
            get("bwfr", w);
            print_complex("bwfr", w);
        }
        if (narrow > 0) testsupport::tell_cut_regions();
        std::fflush(nullptr);
        return 0;
    });
}

// The Hessian computed here from the recorded wavefields: at image point
// (hx, x, y, z) the sum over frequencies of ws^4 |S(x - h)|^2, times
// |R(x + h)|^2 / (|sfnc|^2 + 1e-6) for the encoded type, with the offset
// in samples and the points clamped to the propagation grid.
std::vector<double> direct_hessian(const Survey& s, const std::string& out) {
    const auto g = numbers_after(out, "grid");
    EXPECT_EQ(g.size(), 11u);
    if (g.size() != 11u) return {};
    const int nx = g[0], ny = g[1], nzs = g[2], x0 = g[3], y0 = g[4], z0 = g[5], jx = g[6], jy = g[7], mx = g[8],
              my = g[9], mz = g[10];
    const auto ws_ = numbers_after(out, "bwfs");
    const auto wr_ = s.hestyp == 2 ? numbers_after(out, "bwfr") : ws_;
    const std::size_t nwf = std::size_t(2) * nx * ny * s.nw * nzs;
    EXPECT_EQ(ws_.size(), nwf);
    EXPECT_EQ(wr_.size(), nwf);
    if (ws_.size() != nwf || wr_.size() != nwf) return {};
    auto mag2 = [&](const std::vector<double>& w, int ix, int iy, int iw, int lev) {
        const std::size_t i =
            2 * (ix - 1 + std::size_t(nx) * (iy - 1 + std::size_t(ny) * (iw - 1 + std::size_t(s.nw) * (lev - 1))));
        return w[i] * w[i] + w[i + 1] * w[i + 1];
    };
    const auto sf = s.source_function();
    std::vector<double> h;
    for (int iz = 1; iz <= mz; ++iz)
        for (int iy = 1; iy <= my; ++iy)
            for (int ix = 1; ix <= mx; ++ix)
                for (int ih = 1; ih <= s.nhx; ++ih) {
                    const int off = ih - 1 - s.nhx / 2;
                    const int px = x0 + (ix - 1) * jx, py = y0 + (iy - 1) * jy, lev = z0 + iz - 1;
                    const int sx = std::clamp(px - off, 1, nx), rx = std::clamp(px + off, 1, nx);
                    double sum = 0.0;
                    for (int iw = 1; iw <= s.nw; ++iw) {
                        const double ws = double(s.w0) + (iw - 1) * double(s.dw);
                        double t = ws * ws * ws * ws * mag2(ws_, sx, py, iw, lev);
                        if (s.hestyp == 2)
                            t *= mag2(wr_, rx, py, iw, lev) / (std::norm(std::complex<double>(sf[iw - 1])) + 1e-6);
                        sum += t;
                    }
                    h.push_back(sum);
                }
    return h;
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want, double rel) {
    ASSERT_EQ(got.size(), want.size());
    ASSERT_FALSE(want.empty());
    double big = 0.0, worst = 0.0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        big = std::max(big, std::abs(want[i]));
        worst = std::max(worst, std::abs(got[i] - want[i]));
    }
    EXPECT_GT(big, 0.0);
    EXPECT_LE(worst, rel * big) << "largest " << big;
}

}  // namespace

// One shot, one frequency, source illumination: the diagonal equals the
// direct computation from the recorded source field at every offset and
// depth; a second call with add doubles it.
TEST(HessianOperator, SourceIlluminationFromTheRecordedField) {
    Survey s;
    TempDir d;
    auto r = run_hessian(d, s, 3, true, {"srcbnd=y", "ntpx=2", "ntpy=2"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto want = direct_hessian(s, r.out);
    const auto once = numbers_after(r.out, "hess");
    expect_close(once, want, 1e-5);
    std::vector<double> twice_want(want);
    for (auto& x : twice_want) x *= 2.0;
    expect_close(numbers_after(r.out, "hess2"), twice_want, 1e-5);
}

// The encoded source-receiver type with the source function spread
// unchanged over the receivers (rdmtyp 1), two frequencies in blocks of
// one: the encoded formula on the recorded fields, and per block exactly
// the line of its first frequency index and its frequency count.
TEST(HessianOperator, EncodedTypeAndBlockLines) {
    Survey s;
    s.hestyp = 2;
    s.nw = 2;
    s.nws = 1;
    TempDir d;
    auto r = run_hessian(d, s, 2);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_close(numbers_after(r.out, "hess"), direct_hessian(s, r.out), 1e-5);
    const auto p = r.err.find("--hessian--\n");
    ASSERT_NE(p, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(p + 12), " 1 1\n 2 1\n");
}

// One thread and four give the same Hessian (four frequencies in one block).
TEST(HessianOperator, OneAndFourThreadsAgree) {
    Survey s;
    s.nw = 4;
    s.nws = 4;
    auto run = [&](int threads) {
        TempDir d;
        auto r = run_hessian(d, s, threads, false, {"srcbnd=y", "ntpx=2", "ntpy=2"});
        EXPECT_EQ(r.status, 0) << r.err;
        return numbers_after(r.out, "hess");
    };
    expect_close(run(4), run(1), 1e-6);
}

// Regions that get fewer threads than the set-up counted (every second one
// at most 2 of 4, each seen inside the region to run so) give the Hessian of
// full teams; a grid and blocks of frequencies large enough that every
// thread has work.
TEST(HessianOperator, NarrowedTeamsGiveTheFullTeamsResult) {
    Survey s;
    s.nx = 32;
    s.ny = 24;
    s.nz = 8;
    s.nw = 16;
    s.nws = 8;
    auto run = [&](int narrow) {
        TempDir d;
        auto r = run_hessian(d, s, 4, false, {"srcbnd=y", "ntpx=2", "ntpy=2"}, nullptr, narrow);
        EXPECT_EQ(r.status, 0) << r.err;
        if (narrow > 0) {
            EXPECT_NE(r.err.find("team narrowing: a parallel region ran with 2 threads of 4\n"), std::string::npos)
                << r.err;
            const auto cut = testsupport::told_cut_regions(r.err);
            EXPECT_GT(cut.cut, 0) << r.err;
            EXPECT_EQ(cut.ran_cut, cut.cut) << r.err;
        } else {
            EXPECT_EQ(r.err.find("team narrowing:"), std::string::npos) << r.err;
        }
        return numbers_after(r.out, "hess");
    };
    expect_close(run(2), run(0), 1e-5);
}

// Settings the Hessian cannot run with stop the run (status 3) with their
// message before the Hessian data set is touched: a frequency that is not
// positive (at the set-up), and at the operator before the zero fill an
// image depth sampling other than the depth step and a set-up for imaging.
TEST(HessianOperator, RefusedBeforeTheHessianIsTouched) {
    struct Case {
        float w0;
        std::vector<std::string> words;
        std::string message;
    };
    const Case cases[] = {
        {-50.0f, {}, " ERROR: frequencies have to be positive: -50\n"},
        {150.0f, {"image_dz=10"}, " ERROR: image z sampling has to equal the velocity z sampling: jz = 2\n"},
        {150.0f, {"mode=imgadj"}, " ERROR: kro_kerhes_oper cannot run in mode imgadj\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Survey s;
        s.nw = 2;
        s.nws = 2;
        s.w0 = c.w0;
        TempDir d;
        // The imaging set-up takes the receiver geometry from "crec".
        write_file(d.file("crec"), "n1=6 d1=10 o1=0\nn2=5 d2=10 o2=0\nn3=2 d3=50 o3=150\nn4=1 d4=10 o4=20\n"
                                   "n5=1 d5=10 o5=20\nesize=8\n");
        rvec seed(5);
        seed.fill(7.0f);
        auto r = run_hessian(d, s, 2, false, c.words, &seed);
        EXPECT_EQ(r.status, 3) << r.err;
        ASSERT_GE(r.err.size(), c.message.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - c.message.size()), c.message) << r.err;
        EXPECT_EQ(stored_floats(d.file("hess")), std::vector<float>(5, 7.0f));
    }
}
