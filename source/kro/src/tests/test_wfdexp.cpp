#include <gtest/gtest.h>
#include <omp.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <complex>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "child.h"
#include "dot_product.h"
#include "extrap_fixture.h"
#include "kro_extrpl_mod.h"
#include "kro_fftwv3_mod.h"
#include "kro_fixture.h"
#include "kro_ssrepi_mod.h"
#include "kro_velref_mod.h"
#include "kro_wfdexp_mod.h"
#include "kro_wnbmap_mod.h"

using namespace extrap_test;
using cd = std::complex<double>;

namespace {

const std::vector<std::string> kKeywords = {"phsft", "ssfou", "impfd", "foufd", "phspi", "ssfpi"};

bool multi_reference(const std::string& oper) { return oper == "phspi" || oper == "ssfpi"; }
bool finite_difference(const std::string& oper) { return oper == "impfd" || oper == "foufd"; }

// Settings of one shot group.
struct GroupSetup {
    float dz = 10.0f, trick = 0.14f;
    int pdip = 65, nvrf = 3;
    cmplx bndp{0.1f, -0.05f};
    bool bullet = true, errflt = true;
};

void init(const Grid& g, const std::string& oper, const GroupSetup& s = {}) {
    const base_struct_mod::extrap_settings ex{core::FixStr<5>(oper), s.nvrf, {s.pdip, s.trick, s.bndp, s.bullet, s.errflt}};
    kro_wfdexp_mod::kro_wfdexp_init(g.kx2, g.ky2, {g.nx, g.ny, g.dx, g.dy}, s.dz, ex);
}

// One thread's work arrays as the kernels allocate them for a keyword: the
// index map always, the others only for the extrapolators that use them.
struct Work {
    core::FArray<std::int32_t, 2> iwrk2d;
    core::FArray<float, 1> rwrk1d;
    core::FArray<cmplx, 1> cwrk1d;
    core::FArray<cmplx, 3> cwrk3d;
    Work(const std::string& oper, int nx, int ny) : iwrk2d(nx, ny) {
        if (finite_difference(oper)) {
            rwrk1d.resize(nx + ny);
            cwrk1d.resize(5 * (nx + ny));
        }
        if (multi_reference(oper)) cwrk3d.resize(nx, ny, 2);
    }
};

// The depth slice's reference velocities.
core::FArray<float, 1> references(const core::FArray<float, 2>& v, int nvrf) {
    core::FArray<float, 1> vref(nvrf);
    kro_velref_mod::kro_velref_init(nvrf);
    kro_velref_mod::kro_velref_oper(v, vref);
    kro_velref_mod::kro_velref_clos();
    return vref;
}

int oper(Grid& g, bool adj, int opsign, const core::FArray<float, 2>& v, const core::FArray<float, 1>& vref, float ws,
         Work& w) {
    return kro_wfdexp_mod::kro_wfdexp_oper(adj, opsign, g.slice, v, vref, ws, w.iwrk2d, w.rwrk1d, w.cwrk1d, w.cwrk3d,
                                           g.f, g.i);
}

}  // namespace

// Each keyword runs its extrapolator with its reference velocity: the mean
// of the slice over the group's nx ny, its minimum, or 0.99 times the minimum,
// and the depth slice's list for the multi-reference forms. Work arrays the
// extrapolator does not use may be absent and are left alone.
TEST(ExtrapolatorSelection, EveryKeywordRunsItsStepWithItsReference) {
    const int nx = 12, ny = 9;
    const float ws = 55.0f;
    // dz apart from dx and dy; the flags and dips in both settings, so a
    // setting handed on in another's place shows.
    GroupSetup s2;
    s2.dz = 7.5f, s2.trick = 0.11f, s2.pdip = 45, s2.bndp = {-0.2f, 0.07f}, s2.bullet = false, s2.errflt = true;
    GroupSetup s1 = s2;
    s1.pdip = 65, s1.bullet = true, s1.errflt = false;
    const auto v = velocity(nx, ny, 1600.0f, 2900.0f);
    const auto vref = references(v, s1.nvrf);
    float vmin = FLT_MAX, vsum = 0.0f;
    for (float x : v) vmin = std::min(vmin, x);
    for (float x : v) vsum += x;
    const float vavr = vsum / float(nx) / float(ny);
    field in(nx, ny);
    std::mt19937 gen(5);
    dottest::randomize(in, gen);

    for (const GroupSetup& s : {s1, s2})
        for (const auto& key : kKeywords)
            for (bool adj : {false, true})
                for (int opsign : {1, -1}) {
                    SCOPED_TRACE(key + (adj ? " adjoint " : " forward ") + std::to_string(opsign) + " dip " +
                                 std::to_string(s.pdip));
                    Grid g(nx, ny, 10.0f, 15.0f);
                    Work w(key, nx, ny);
                    w.iwrk2d.fill(-7);
                    init(g, key, s);
                    g.load(in);
                    EXPECT_EQ(oper(g, adj, opsign, v, vref, ws, w), 0);
                    field got = g.blank();
                    g.store(got, false);

                    g.load(in);
                    Work d(key, nx, ny);
                    if (key == "phsft")
                        kro_extrpl_mod::ssr_phs(adj, g.slice, v, g.kx2, g.ky2, vavr, ws, s.dz, nx, ny, opsign, g.f,
                                                g.i);
                    else if (key == "ssfou")
                        kro_extrpl_mod::ssr_ssf(adj, g.slice, v, g.kx2, g.ky2, vavr, ws, s.dz, nx, ny, opsign, g.f,
                                                g.i);
                    else if (key == "impfd" || key == "foufd") {
                        // The step with its band kept apart and its local damping.
                        const float ref = key == "impfd" ? vmin : 0.99f * vmin;
                        if (key == "impfd")
                            kro_extrpl_mod::ssr_ifd(adj, g.slice, v, g.kx2, g.ky2, ref, ws, s.dz,
                                                    {nx, ny, g.dx, g.dy}, {s.pdip, s.trick, s.bndp, s.bullet, s.errflt},
                                                    opsign, d.rwrk1d, d.cwrk1d, g.f, g.i, true);
                        else
                            kro_extrpl_mod::ssr_ffd(adj, g.slice, v, g.kx2, g.ky2, ref, ws, s.dz,
                                                    {nx, ny, g.dx, g.dy}, {s.pdip, s.trick, s.bndp, s.bullet}, opsign,
                                                    d.rwrk1d, d.cwrk1d, g.f, g.i, true);
                    } else
                        kro_ssrepi_mod::ssr_epi(adj,
                                                key == "phspi" ? kro_extrpl_mod::ssr_phs : kro_extrpl_mod::ssr_ssf,
                                                g.slice, v, vref, g.kx2, g.ky2, ws, s.dz, nx, ny, s.nvrf, opsign,
                                                d.iwrk2d, d.cwrk3d, g.f, g.i);
                    field want = g.blank();
                    g.store(want, false);
                    EXPECT_EQ(dottest::max_abs_diff(got, want), 0.0);
                    EXPECT_GT(dottest::max_abs_diff(got, in), 1e-3);  // the slice did move
                    if (!multi_reference(key)) {
                        for (auto k : w.iwrk2d) ASSERT_EQ(k, -7);
                    }
                }
    kro_wfdexp_mod::kro_wfdexp_clos();
}

// The mean divides by the group's nx and then by its ny, whatever the
// velocity slice holds; an oper word longer than 5 characters is cut to 5.
TEST(ExtrapolatorSelection, MeanOverTheGroupGridAndLongKeyword) {
    const int nx = 9, ny = 7;
    Grid g(nx, ny);
    core::FArray<float, 2> v(nx, 2 * ny);  // twice the rows of the grid
    v.fill(1500.37f);  // sum / 9 / 7 and sum / 63 differ in the last bit
    float vsum = 0.0f;
    for (float x : v) vsum += x;
    const float vavr = vsum / float(nx) / float(ny);
    ASSERT_NE(vavr, vsum / float(nx * ny));
    const core::FArray<float, 1> vref;
    Work w("phsft", nx, ny);
    field in(nx, ny);
    std::mt19937 gen(9);
    dottest::randomize(in, gen);
    init(g, "phsftXX");
    g.load(in);
    oper(g, false, 1, v, vref, 40.0f, w);
    field got = g.blank();
    g.store(got, false);
    g.load(in);
    kro_extrpl_mod::ssr_phs(false, g.slice, v, g.kx2, g.ky2, vavr, 40.0f, 10.0f, nx, ny, 1, g.f, g.i);
    field want = g.blank();
    g.store(want, false);
    EXPECT_EQ(dottest::max_abs_diff(got, want), 0.0);
    kro_wfdexp_mod::kro_wfdexp_clos();
}

// With one reference velocity (the slice mean) the multi-reference forms are
// the single-reference steps, up to the rounding of the mean.
TEST(ExtrapolatorSelection, OneReferenceIsTheSingleReferenceStep) {
    const int nx = 10, ny = 8;
    const auto v = velocity(nx, ny, 1800.0f, 2600.0f);
    const auto vref = references(v, 1);
    field in(nx, ny);
    std::mt19937 gen(2);
    dottest::randomize(in, gen);
    GroupSetup s;
    s.nvrf = 1;
    for (const auto& [multi, single] : {std::pair{"phspi", "phsft"}, std::pair{"ssfpi", "ssfou"}})
        for (bool adj : {false, true}) {
            SCOPED_TRACE(std::string(multi) + (adj ? " adjoint" : " forward"));
            Grid g(nx, ny);
            field out[2] = {g.blank(), g.blank()};
            for (int k = 0; k < 2; ++k) {
                const std::string key = k == 0 ? multi : single;
                Work w(key, nx, ny);
                init(g, key, s);
                g.load(in);
                oper(g, adj, -1, v, vref, 70.0f, w);
                g.store(out[k], false);
            }
            EXPECT_LT(dottest::max_abs_diff(out[0], out[1]), 1e-5 * dottest::max_abs(out[1]));
        }
    kro_wfdexp_mod::kro_wfdexp_clos();
}

// A slice of two velocity blocks stepped by the multi-reference forms: every
// point takes the phase shift of its own block's velocity, which for a sum of
// plane waves is exp(i opsign kz dz) of each wave (exp(-|kz| dz) where it is
// evanescent), kz = sqrt(ws^2 / v^2 - kx^2 - ky^2) in double. The references
// are the blocks' velocities, so the split-step correction vanishes and the
// result holds at every point, the columns next to the boundary included.
// Tolerance: the phases (at most 5 rad) and the transforms in single
// precision, a few ulps of the summed amplitude.
TEST(ExtrapolatorSelection, MultiReferenceStepOfTwoBlocksIsEachBlocksPhaseShift) {
    const int nx = 13, ny = 9;
    const float ws = 700.0f, dz = 10.0f, vslow = 1500.0f, vfast = 3000.0f;
    core::FArray<float, 2> v(nx, ny);
    for (int iy = 1; iy <= ny; ++iy)
        for (int ix = 1; ix <= nx; ++ix) v(ix, iy) = ix <= 6 ? vslow : vfast;
    // (mx, my, amplitude): the last one is evanescent in the fast block only.
    struct Wave {
        int mx, my;
        cd a;
    };
    const std::vector<Wave> waves = {{1, 0, {1.0, 0.0}}, {2, -1, {0.3, -0.6}}, {-1, 2, {-0.5, 0.2}}, {4, 3, {0.4, 0.4}}};
    Grid g(nx, ny, 10.0f, 12.5f);
    const double kTwoPi = 6.283185307179586;
    auto k2 = [&](const Wave& w) {
        const double kx = kTwoPi * w.mx / (nx * g.dx), ky = kTwoPi * w.my / (ny * g.dy);
        return kx * kx + ky * ky;
    };
    ASSERT_GT(k2(waves[3]), std::pow(double(ws) / vfast, 2));
    ASSERT_LT(k2(waves[3]), std::pow(double(ws) / vslow, 2));
    field in(nx, ny);
    double amplitude = 0.0;
    for (const auto& w : waves) amplitude += std::abs(w.a);
    auto wave_at = [&](const Wave& w, int ix, int iy) {
        return w.a * std::polar(1.0, kTwoPi * (double(w.mx * (ix - 1)) / nx + double(w.my * (iy - 1)) / ny));
    };
    for (int iy = 1; iy <= ny; ++iy)
        for (int ix = 1; ix <= nx; ++ix) {
            cd s = 0.0;
            for (const auto& w : waves) s += wave_at(w, ix, iy);
            in(ix, iy) = cmplx(s);
        }
    for (const char* key : {"phspi", "ssfpi"})
        for (int nvrf : {2, 3})
            for (int opsign : {1, -1}) {
                SCOPED_TRACE(std::string(key) + " nvrf " + std::to_string(nvrf) + " opsign " + std::to_string(opsign));
                GroupSetup s;
                s.nvrf = nvrf;
                s.dz = dz;
                init(g, key, s);
                const auto vref = references(v, nvrf);
                Work w(key, nx, ny);
                g.load(in);
                EXPECT_EQ(oper(g, false, opsign, v, vref, ws, w), 0);
                double err = 0.0;
                for (int iy = 1; iy <= ny; ++iy)
                    for (int ix = 1; ix <= nx; ++ix) {
                        const double wov2 = std::pow(double(ws) / v(ix, iy), 2);
                        cd want = 0.0;
                        for (const auto& wave : waves) {
                            const double kz2 = wov2 - k2(wave);
                            const cd f = kz2 >= 0.0 ? std::polar(1.0, opsign * std::sqrt(kz2) * dz)
                                                    : cd(std::exp(-std::sqrt(-kz2) * dz));
                            want += f * wave_at(wave, ix, iy);
                        }
                        err = std::max(err, std::abs(cd(g.slice(ix, iy)) - want));
                    }
                EXPECT_LT(err, 1e-5 * amplitude);
            }
    kro_wfdexp_mod::kro_wfdexp_clos();
}

// A prepared depth slice gives the same bits as the step that makes its
// values itself, every keyword, both directions, for every field that
// crosses it, until the slice or its references change (then the step makes
// them itself again, or from the new prepare).
TEST(ExtrapolatorSelection, PreparedSliceGivesTheSameBits) {
    const int nx = 12, ny = 9;
    auto v = velocity(nx, ny, 1500.0f, 3000.0f);
    for (const auto& key : kKeywords)
        for (int nvrf : {1, 4})
            for (bool adj : {false, true}) {
                SCOPED_TRACE(key + " nvrf " + std::to_string(nvrf) + (adj ? " adjoint" : " forward"));
                auto vref = references(v, nvrf);
                Grid g(nx, ny, 12.0f, 10.0f);
                Work w(key, nx, ny);
                GroupSetup gs;
                gs.nvrf = nvrf;
                gs.pdip = 45;
                gs.bullet = false;
                field in = g.blank();
                std::mt19937 rng(7);
                std::uniform_real_distribution<float> u(-1.0f, 1.0f);
                for (auto& x : in) x = {u(rng), u(rng)};
                auto step = [&](bool prepare) {
                    init(g, key, gs);
                    if (prepare) kro_wfdexp_mod::kro_wfdexp_prepare(v, vref);
                    g.load(in);
                    oper(g, adj, 1, v, vref, 40.0f, w);
                    field out = g.blank();
                    g.store(out, false);
                    return out;
                };
                const field plain = step(false), prepared = step(true);
                EXPECT_EQ(0, std::memcmp(plain.data(), prepared.data(), plain.size() * sizeof(cmplx)));
                // A second field across the prepared slice: what the first kept gives the same bits.
                g.load(in);
                oper(g, adj, 1, v, vref, 40.0f, w);
                field again = g.blank();
                g.store(again, false);
                EXPECT_EQ(0, std::memcmp(plain.data(), again.data(), plain.size() * sizeof(cmplx)));
                // The slice's values changed and prepared again: nothing kept for the old ones is used.
                auto v2 = v;
                for (auto& x : v2) x *= 1.1f;
                init(g, key, gs);
                kro_wfdexp_mod::kro_wfdexp_prepare(v, vref);
                g.load(in);
                oper(g, adj, 1, v, vref, 40.0f, w);
                kro_wfdexp_mod::kro_wfdexp_prepare(v2, vref);
                g.load(in);
                oper(g, adj, 1, v2, vref, 40.0f, w);
                field other = g.blank();
                g.store(other, false);
                init(g, key, gs);
                g.load(in);
                oper(g, adj, 1, v2, vref, 40.0f, w);
                field other_plain = g.blank();
                g.store(other_plain, false);
                EXPECT_EQ(0, std::memcmp(other_plain.data(), other.data(), plain.size() * sizeof(cmplx)));
                // Changed references after prepare: the step does not use the stale values.
                init(g, key, gs);
                kro_wfdexp_mod::kro_wfdexp_prepare(v, vref);
                vref(1) *= 1.01f;
                g.load(in);
                oper(g, adj, 1, v, vref, 40.0f, w);
                field changed = g.blank();
                g.store(changed, false);
                const field expect = step(false);
                EXPECT_EQ(0, std::memcmp(expect.data(), changed.data(), expect.size() * sizeof(cmplx)));
            }
    kro_wfdexp_mod::kro_wfdexp_clos();
}

// The single-reference steps as wavetomo's selector calls them: with the
// prepared slice's own statistics they take its prepared values (the same
// bits); with others, the values they make themselves for those.
TEST(ExtrapolatorSelection, SingleStepsTakeThePreparedSliceWithItsOwnStatistics) {
    const int nx = 12, ny = 9;
    auto v = velocity(nx, ny, 1500.0f, 3000.0f);
    const auto vref = references(v, 1);
    for (const std::string key : {"ssfou", "impfd", "foufd"})
        for (const float f : {1.0f, 1.01f}) {
            SCOPED_TRACE(key + (f == 1.0f ? ", its own statistics" : ", other statistics"));
            Grid g(nx, ny, 12.0f, 10.0f);
            Work w(key, nx, ny);
            field in = g.blank();
            std::mt19937 rng(11);
            std::uniform_real_distribution<float> u(-1.0f, 1.0f);
            for (auto& x : in) x = {u(rng), u(rng)};
            auto step = [&](bool prepare) {
                init(g, key);
                if (prepare) kro_wfdexp_mod::kro_wfdexp_prepare(v, vref);
                // As the selector makes them from the slice's statistics.
                const auto st = kro_velref_mod::kro_velref_stats(v);
                const float vmin = st.vmin * f, vavr = st.vsum / static_cast<float>(nx) / static_cast<float>(ny) * f;
                g.load(in);
                EXPECT_TRUE(kro_wfdexp_mod::kro_wfdexp_single(false, 1, g.slice, v, 40.0f, vmin, vavr, w.rwrk1d,
                                                              w.cwrk1d, g.f, g.i));
                field out = g.blank();
                g.store(out, false);
                return out;
            };
            const field plain = step(false), prepared = step(true);
            EXPECT_EQ(0, std::memcmp(plain.data(), prepared.data(), plain.size() * sizeof(cmplx)));
        }
    kro_wfdexp_mod::kro_wfdexp_clos();
}

TEST(ExtrapolatorSelection, StopsWithTheirMessages) {
    const std::string bad_oper = " ERROR: oper has to be one of <phsft>, <ssfou>, <impfd>, <foufd>, <phspi>, <ssfpi>\n";
    const std::string not_set_up = " ERROR: kro_wfdexp_oper: no extrapolation set up\n";
    using kro_test::Stop;
    auto with_oper = [](std::string key, int nvrf) {
        return [=] {
            Grid g(4, 4);
            GroupSetup s;
            s.nvrf = nvrf;
            init(g, key, s);
        };
    };
    auto step = [](bool closed) {
        return [=] {
            Grid g(4, 4);
            Work w("phsft", 4, 4);
            const auto v = velocity(4, 4, 2000.0f, 2400.0f);
            const core::FArray<float, 1> vref;
            if (closed) {
                init(g, "phsft");
                kro_wfdexp_mod::kro_wfdexp_clos();
            }
            oper(g, false, 1, v, vref, 40.0f, w);
        };
    };
    const std::vector<Stop> stops = {
        {"capitals", with_oper("PHSFT", 1), bad_oper},
        {"padded prefix", with_oper("phs  ", 1), bad_oper},
        {"blanks", with_oper("     ", 1), bad_oper},
        {"empty", with_oper("", 1), bad_oper},
        {"no reference", with_oper("ssfpi", 0), " ERROR: nvrf has to be at least 1 for <phspi> and <ssfpi>\n"},
        {"before init", step(false), not_set_up},
        {"after clos", step(true), not_set_up},
    };
    kro_test::expect_stops(stops);
    // A single-reference keyword does not need references.
    const auto r = testsupport::run_child([&] {
        with_oper("phsft", 0)();
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// Per-thread use as in the kernels: every frequency of a block stepped
// through the selector on the thread's own slice, work arrays and plan pair
// inside a dynamically scheduled parallel loop gives the serial result.
TEST(ExtrapolatorSelection, ParallelLoopOverFrequenciesGivesTheSerialResult) {
    const int nx = 20, ny = 14, nws = 12, nth = 4;
    auto slices = kro_fftwv3_mod::slice_stack::create(nx, ny, nth);
    kro_fftwv3_mod::plan_array pf, pi;
    kro_fftwv3_mod::kro_fftw_init(pf, pi, slices, nx, ny, nth);
    core::FArray<float, 1> kx2(nx), ky2(ny);
    kro_wnbmap_mod::k2_map(kx2, nx, 10.0f);
    kro_wnbmap_mod::k2_map(ky2, ny, 15.0f);
    const auto v = velocity(nx, ny, 1500.0f, 3200.0f);
    const auto vref = references(v, 4);
    core::FArray<cmplx, 3> in(nx, ny, nws);
    std::mt19937 gen(17);
    dottest::randomize(in, gen);

    for (const auto& key : kKeywords) {
        const base_struct_mod::extrap_settings ex{core::FixStr<5>(key), 4, {45, 0.14f, {}, false, true}};
        kro_wfdexp_mod::kro_wfdexp_init(kx2, ky2, {nx, ny, 10.0f, 15.0f}, 10.0f, ex);
        std::vector<Work> work(nth, Work(key, nx, ny));
        for (bool adj : {false, true}) {
            SCOPED_TRACE(key + (adj ? " adjoint" : " forward"));
            auto one = [&](int ith, int iws, core::FArray<cmplx, 3>& out) {
                auto s = slices->slice(ith);
                for (int iy = 1; iy <= ny; ++iy)
                    for (int ix = 1; ix <= nx; ++ix) s(ix, iy) = in(ix, iy, iws);
                const float ws = 30.0f + 6.0f * float(iws - 1);
                Work& w = work[ith - 1];
                kro_wfdexp_mod::kro_wfdexp_oper(adj, 1, s, v, vref, ws, w.iwrk2d, w.rwrk1d, w.cwrk1d, w.cwrk3d, pf(ith),
                                                pi(ith));
                for (int iy = 1; iy <= ny; ++iy)
                    for (int ix = 1; ix <= nx; ++ix) out(ix, iy, iws) = s(ix, iy);
            };
            core::FArray<cmplx, 3> serial(nx, ny, nws), parallel(nx, ny, nws);
            for (int iws = 1; iws <= nws; ++iws) one(1, iws, serial);
#pragma omp parallel for schedule(dynamic, 1) num_threads(nth)
            for (int iws = 1; iws <= nws; ++iws) one(omp_get_thread_num() + 1, iws, parallel);
            EXPECT_LT(dottest::max_abs_diff(serial, parallel), 1e-5 * dottest::max_abs(serial));
            EXPECT_GT(dottest::max_abs(serial), 0.0);
        }
        kro_wfdexp_mod::kro_wfdexp_clos();
    }
}

// The local damping of "impfd" and "foufd" on a slice of 1500 | 4000 m/s
// (dx 10 m, dz 10 m, 20 Hz): a dot-product pair; and a plane wave of 5
// cycles over the fast half, evanescent there but not at 1500 m/s, loses its
// energy in the fast rock over ten steps of either keyword within 2.5 times
// as a phase shift at 4000 m/s does (impfd 2.2), where the bare steps keep 7
// (impfd) and 30 (foufd) times that.
TEST(LocalDamping, TakesWhatIsEvanescentInTheFastRock) {
    const int nx = 64;
    const float ws = 6.2831855f * 20.0f, dz = 10.0f;
    Grid g(nx, 1);
    core::FArray<float, 2> v(nx, 1);
    for (int ix = 1; ix <= nx; ++ix) v(ix, 1) = ix <= nx / 2 ? 1500.0f : 4000.0f;
    GroupSetup s;
    s.dz = dz;
    for (const char* key : {"impfd", "foufd"}) {
        SCOPED_TRACE(key);
        init(g, key, s);
        const float ref = std::string(key) == "impfd" ? 1500.0f : 0.99f * 1500.0f;
        dottest::expect_adjoint(g.pair([&](bool adj) {
                                    kro_extrpl_mod::damp_local(adj, g.slice, v, g.kx2, g.ky2, ref, ws, dz, nx, 1, g.f,
                                                               g.i);
                                }),
                                g.blank(), g.blank());
        field wave = g.blank();
        for (int ix = nx / 2; ix < nx; ++ix) wave[ix] = std::polar(1.0f, 6.2831855f * 5.0f * ix / nx);
        // The energy left in the middle of the fast half after ten steps,
        // through the selector and through the bare step.
        auto left = [&](bool bare) {
            Work w(key, nx, 1);
            const core::FArray<float, 1> vref(1);
            g.load(wave);
            for (int step = 0; step < 10; ++step)
                if (!bare)
                    oper(g, false, 1, v, vref, ws, w);
                else if (std::string(key) == "impfd")
                    kro_extrpl_mod::ssr_ifd(false, g.slice, v, g.kx2, g.ky2, ref, ws, dz, {nx, 1, g.dx, g.dy},
                                            {s.pdip, s.trick, s.bndp, s.bullet, s.errflt}, 1, w.rwrk1d, w.cwrk1d, g.f,
                                            g.i);
                else
                    kro_extrpl_mod::ssr_ffd(false, g.slice, v, g.kx2, g.ky2, ref, ws, dz, {nx, 1, g.dx, g.dy},
                                            {s.pdip, s.trick, s.bndp, s.bullet}, 1, w.rwrk1d, w.cwrk1d, g.f, g.i);
            double e = 0.0;
            for (int ix = 40; ix < 56; ++ix) e += std::norm(g.slice.data()[ix]);
            return e / 16.0;
        };
        // A phase shift at 4000 m/s everywhere, for the decay in the fast rock.
        g.load(wave);
        for (int step = 0; step < 10; ++step)
            kro_extrpl_mod::ssr_phs(false, g.slice, v, g.kx2, g.ky2, 4000.0f, ws, dz, nx, 1, 1, g.f, g.i);
        double shifted = 0.0;
        for (int ix = 40; ix < 56; ++ix) shifted += std::norm(g.slice.data()[ix]);
        shifted /= 16.0;
        const double damped = left(false), bare = left(true);
        EXPECT_LT(damped, 2.5 * shifted);
        EXPECT_GT(bare, 5.0 * shifted);
        kro_wfdexp_mod::kro_wfdexp_clos();
    }
}

// Over a smooth lateral gradient (2000 to 3000 m/s, dx 10 m, dz 10 m, 20
// Hz) the damping leaves a plane wave that propagates at every velocity as it
// is; one evanescent at the velocity of the faster half's slowest point
// (and so at every point of that half) decays there exactly as a phase shift
// at that velocity decays it beyond one at the reference, and is left as it is
// in the slower half, where it propagates.
TEST(LocalDamping, LeavesWhatPropagatesAtEachPointsOwnVelocity) {
    const int nx = 64;
    const float ws = 6.2831855f * 20.0f, dz = 10.0f, dx = 10.0f, vref = 2000.0f;
    Grid g(nx, 1, dx);
    core::FArray<float, 2> v(nx, 1);
    for (int ix = 1; ix <= nx; ++ix) v(ix, 1) = 2000.0f + 1000.0f * float(ix - 1) / float(nx - 1);
    kro_extrpl_mod::damp_levels levels;
    kro_extrpl_mod::damp_levels_of(v, 2000.0f, 3000.0f, levels);
    ASSERT_EQ(levels.n, kro_extrpl_mod::kDampBins - 1);
    const float vlevel = levels.vel[0];
    for (int cycles : {3, 6}) {
        SCOPED_TRACE(cycles);
        const double k = 2.0 * std::numbers::pi * cycles / (nx * dx);
        ASSERT_TRUE(cycles == 3 ? k < ws / 3000.0 : k > ws / vlevel && k < ws / vref);
        field wave = g.blank();
        for (int ix = 0; ix < nx; ++ix) wave[ix] = std::polar(1.0f, float(k * dx * ix));
        g.load(wave);
        kro_extrpl_mod::damp_local(false, g.slice, v, g.kx2, g.ky2, vref, ws, dz, nx, 1, g.f, g.i);
        const double decay = std::exp(-dz * std::sqrt(k * k - double(ws / vlevel) * (ws / vlevel)));
        for (int ix = 0; ix < nx; ++ix) {
            const bool damped = cycles == 6 && levels.of[ix] != 0;
            EXPECT_NEAR(std::abs(g.slice.data()[ix] - (damped ? float(decay) : 1.0f) * wave[ix]), 0.0, 2e-5) << ix;
        }
    }
}

// Slices of one velocity, of velocities a last bit apart, and of velocities a
// few thousandths of a metre per second apart (a smooth model's far slices; a
// constant layer written through a unit conversion): every keyword, forward
// and adjoint, prepared or not, gives a finite field no stronger than the one
// it was given (dx 10 m, dy 20 m, dz 5 m, 3 and 15 Hz).
TEST(ExtrapolatorSelection, NearlyConstantSlicesGiveFiniteFields) {
    const int nx = 9, ny = 9;
    Grid g(nx, ny, 10.0f, 20.0f);
    GroupSetup s;
    s.dz = 5.0f;
    const float v0 = 3644.0f;
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> thousandths(0.0f, 0.004f);
    std::vector<std::pair<const char*, core::FArray<float, 2>>> slices;
    for (const char* kind : {"one velocity", "last bit", "thousandths"}) {
        core::FArray<float, 2> v(nx, ny);
        for (int iy = 1; iy <= ny; ++iy)
            for (int ix = 1; ix <= nx; ++ix) {
                const std::string k = kind;
                v(ix, iy) = k == "one velocity"                 ? v0
                            : k == "last bit" && (ix + iy) % 2 ? std::nextafter(v0, 2.0f * v0)
                            : k == "last bit"                   ? v0
                                                                : v0 - thousandths(gen);
            }
        slices.emplace_back(kind, std::move(v));
    }
    field in(nx, ny);
    dottest::randomize(in, gen);
    double e_in = 0.0;
    for (const cmplx& x : in) e_in += std::norm(cd(x));
    for (const auto& key : kKeywords)
        for (const auto& [kind, v] : slices)
            for (float hz : {3.0f, 15.0f})
                for (bool prepared : {false, true})
                    for (bool adj : {false, true}) {
                        SCOPED_TRACE(key + ", " + kind + ", " + std::to_string(hz) + " Hz" +
                                     (prepared ? ", prepared" : "") + (adj ? ", adjoint" : ""));
                        init(g, key, s);
                        const auto vref = references(v, s.nvrf);
                        if (prepared) kro_wfdexp_mod::kro_wfdexp_prepare(v, vref);
                        Work w(key, nx, ny);
                        g.load(in);
                        EXPECT_EQ(oper(g, adj, 1, v, vref, 6.2831855f * hz, w), 0);
                        field out = g.blank();
                        g.store(out, false);
                        double e_out = 0.0;
                        for (const cmplx& x : out) e_out += std::norm(cd(x));
                        EXPECT_TRUE(std::isfinite(e_out));
                        EXPECT_LE(e_out, 1.0001 * e_in);
                        kro_wfdexp_mod::kro_wfdexp_clos();
                    }
}

// A plane wave dipping 45 degrees (at 2500 m/s) under a Gaussian envelope,
// over a velocity that grows linearly across x from 2000 to 3000 m/s (dx 30
// m, dz 15 m: the grid advice at 5 to 20 Hz), 40 depth steps forward and
// adjoint: impfd and foufd end within 1.25 times ssfpi with 40 references
// either way (largest sample; measured 0.92 to 1.01), at a relative L2
// distance below 0.3 (0.04 to 0.26, most of it phase).
TEST(ExtrapolatorSelection, SmoothGradientKeepsWhatPropagates) {
    const int nx = 128, nsteps = 40;
    const float dx = 30.0f;
    Grid g(nx, 1, dx);
    core::FArray<float, 2> v(nx, 1);
    for (int ix = 1; ix <= nx; ++ix) v(ix, 1) = 2000.0f + 1000.0f * float(ix - 1) / float(nx - 1);
    GroupSetup s;
    s.dz = 15.0f, s.pdip = 45, s.bullet = false, s.bndp = {};
    auto run = [&](const std::string& key, float hz, bool adj) {
        GroupSetup k = s;
        k.nvrf = key == "ssfpi" ? 40 : 1;
        init(g, key, k);
        const auto vref = references(v, k.nvrf);
        kro_wfdexp_mod::kro_wfdexp_prepare(v, vref);
        const float ws = 6.2831855f * hz;
        const double kx = ws * std::sin(std::numbers::pi / 4) / 2500.0;
        field u = g.blank();
        for (int ix = 0; ix < nx; ++ix) {
            const double x = (ix - nx / 3) * dx, w = 600.0;
            u[ix] = cmplx(std::polar(std::exp(-0.5 * x * x / (w * w)), kx * x));
        }
        Work wk(key, nx, 1);
        g.load(u);
        for (int step = 0; step < nsteps; ++step) oper(g, adj, 1, v, vref, ws, wk);
        g.store(u, false);
        kro_wfdexp_mod::kro_wfdexp_clos();
        return u;
    };
    for (float hz : {5.0f, 10.0f, 20.0f})
        for (bool adj : {false, true}) {
            const field ref = run("ssfpi", hz, adj);
            for (const char* key : {"impfd", "foufd"}) {
                SCOPED_TRACE(std::string(key) + " " + std::to_string(hz) + " Hz" + (adj ? " adjoint" : ""));
                const field got = run(key, hz, adj);
                const double r = dottest::max_abs(got) / dottest::max_abs(ref);
                EXPECT_LT(std::max(r, 1.0 / r), 1.25) << r;
                double d = 0.0, e = 0.0;
                for (int ix = 0; ix < nx; ++ix) d += std::norm(cd(got[ix]) - cd(ref[ix])), e += std::norm(cd(ref[ix]));
                EXPECT_LT(std::sqrt(d / e), 0.3);
            }
        }
}
