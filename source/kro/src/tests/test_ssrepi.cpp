/*
 * Checks ssr_epi, which runs a single-reference step for each reference velocity and gives each
 * point the result of the reference its velocity maps to. The step is passed in as a function, so
 * the selection is tested first with a step that merely scales the slice and then with the real
 * ssr_phs and ssr_ssf steps. The caller supplies the index map and a two-plane work array, and the
 * tests read the map back to learn which reference was chosen. The last test gives each thread its
 * own slice, plans and work arrays and compares with a serial run.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "child.h"
#include "dot_product.h"
#include "extrap_fixture.h"
#include "kro_extrpl_mod.h"
#include "kro_fftwv3_mod.h"
#include "kro_ssrepi_mod.h"
#include "kro_tapers_mod.h"

using namespace extrap_test;

namespace {

// A step that records its references and scales the slice by vref: a point
// mapped to reference j comes back times vref(j).
std::vector<float> calls;
// Has the signature of a real step, so ssr_epi can call it. The slice is a const reference, yet
// its samples are written. The shared list makes it fit for one thread only, and a test has to
// clear that list before each run.
std::int32_t scale_by_vref(bool, const kro_ssrepi_mod::slice_t& w, const core::FArray<float, 2>&,
                           const core::FArray<float, 1>&, const core::FArray<float, 1>&, float vref, float, float,
                           std::int32_t, std::int32_t, std::int32_t, const kro_ssrepi_mod::plan_t&,
                           const kro_ssrepi_mod::plan_t&) {
    calls.push_back(vref);
    for (auto& s : w) s *= vref;
    return 0;
}

core::FArray<float, 1> list(const std::vector<float>& v) {
    core::FArray<float, 1> a(static_cast<int>(v.size()));
    for (std::size_t k = 0; k < v.size(); ++k) a[k] = v[k];
    return a;
}

// One list of references and six velocities for a 3 by 2 slice; want holds the reference number,
// counted from 1, for each point.
struct MapCase {
    std::string name;
    std::vector<float> vref;
    std::vector<float> vel;
    std::vector<int> want;
};

}  // namespace

TEST(MultiReferenceStep, IndexMapAndSelection) {
    // The scan starts at reference 1 and moves on while the next one is no farther away. With
    // references 1000, 1060, 1000, 1080, velocity 1075 goes from distance 75 to 15, sees 75 again
    // and stops at 2, although 1080 is only 5 away. Velocity 1030 ties at 30 twice and ends at 3.
    const std::vector<MapCase> cases = {
        // halfway goes to 2; below the first to 1, above the last to nvrf
        {"ascending", {1500, 2000, 2500}, {1750, 1400, 2600, 2100, 2300, 2000}, {2, 1, 3, 2, 3, 2}},
        // every tie moves on: references 1 and 3 are never chosen
        {"repeated", {1500, 1500, 3000, 3000}, {1500, 3000, 1400, 3100, 2200, 2300}, {2, 4, 2, 4, 2, 4}},
        // the scan stops at the first local minimum of the distance
        {"out of order", {1000, 1060, 1000, 1080}, {1075, 1000, 1079, 1030, 990, 1031}, {2, 1, 2, 3, 1, 2}},
    };
    for (const auto& c : cases) {
        for (bool adj : {false, true}) {
            SCOPED_TRACE(c.name + (adj ? " adjoint" : " forward"));
            Grid g(3, 2);
            core::FArray<float, 2> v(3, 2);
            for (int k = 0; k < 6; ++k) v[k] = c.vel[k];
            const auto vref = list(c.vref);
            const int nvrf = static_cast<int>(c.vref.size());
            core::FArray<std::int32_t, 2> iwrk(3, 2);
            core::FArray<cmplx, 3> cwrk(3, 2, 2);
            // A value that is no reference number, so a point the map skips is noticed.
            iwrk.fill(-5);
            for (int k = 0; k < 6; ++k) g.slice.data()[k] = {1.0f + k, -2.0f * k};
            calls.clear();
            EXPECT_EQ(kro_ssrepi_mod::ssr_epi(adj, scale_by_vref, g.slice, v, vref, g.kx2, g.ky2, 10.0f, 5.0f, 3, 2,
                                              nvrf, 1, iwrk, cwrk, g.f, g.i),
                      0);
            EXPECT_EQ(calls, c.vref);  // every reference runs, in order
            for (int k = 0; k < 6; ++k) {
                EXPECT_EQ(iwrk[k], c.want[k]) << k;
                // Scaling acts on each point by itself, so forward and adjoint share one expected
                // result. A point summed from two references, or from none, would fail here.
                EXPECT_EQ(g.slice.data()[k], cmplx(1.0f + k, -2.0f * k) * c.vref[c.want[k] - 1]) << k;
            }
        }
    }
}

TEST(MultiReferenceStep, OneReferenceAndNoReference) {
    Grid g(3, 2);
    const auto v = velocity(3, 2, 1500.0f, 2500.0f);
    const auto vref = list({1800.0f, 2200.0f});
    core::FArray<std::int32_t, 2> iwrk(3, 2);
    core::FArray<cmplx, 3> cwrk(3, 2, 2);
    iwrk.fill(-5);
    cwrk.fill({7.0f, 7.0f});
    for (auto& s : g.slice) s = {1.0f, 1.0f};
    calls.clear();
    // The list holds two references but nvrf is 1: the count decides, not the length of the list.
    // The step then works on the slice directly, which the marker values in the work arrays
    // confirm.
    kro_ssrepi_mod::ssr_epi(false, scale_by_vref, g.slice, v, vref, g.kx2, g.ky2, 10.0f, 5.0f, 3, 2, 1, 1, iwrk, cwrk,
                            g.f, g.i);
    EXPECT_EQ(calls, std::vector<float>{1800.0f});
    for (auto s : g.slice) EXPECT_EQ(s, cmplx(1800.0f, 1800.0f));
    for (auto k : iwrk) EXPECT_EQ(k, -5);  // work arrays untouched
    for (auto c : cwrk) EXPECT_EQ(c, cmplx(7.0f, 7.0f));
    // Without references no step runs. The map is still written, with 1 everywhere, and the slice
    // comes back as zeros, not as its input.
    for (int nvrf : {0, -1}) {
        calls.clear();
        for (auto& s : g.slice) s = {1.0f, 1.0f};
        kro_ssrepi_mod::ssr_epi(false, scale_by_vref, g.slice, v, vref, g.kx2, g.ky2, 10.0f, 5.0f, 3, 2, nvrf, 1, iwrk,
                                cwrk, g.f, g.i);
        EXPECT_TRUE(calls.empty());
        for (auto k : iwrk) EXPECT_EQ(k, 1);
        for (auto s : g.slice) EXPECT_EQ(s, cmplx(0.0f, 0.0f));
    }
}

// A slice, its velocities, the work arrays and a random input; the output
// of one step (single reference vref, or multi-reference over refs) on it.
struct StepCase {
    // Declared before in, because members are built in this order and in is made from g.blank().
    Grid g;
    core::FArray<float, 2> v;
    core::FArray<std::int32_t, 2> iwrk;
    core::FArray<cmplx, 3> cwrk;
    field in;
    StepCase(int nx, int ny, unsigned seed) : g(nx, ny), v(nx, ny), iwrk(nx, ny), cwrk(nx, ny, 2), in(g.blank()) {
        std::mt19937 gen(seed);
        dottest::randomize(in, gen);
    }
    field single(bool adj, kro_ssrepi_mod::fxop_t op, float vref, int opsign) {
        // Each run reloads the same input, since a step overwrites the slice; results of different
        // runs can then be compared.
        g.load(in);
        op(adj, g.slice, v, g.kx2, g.ky2, vref, 90.0f, 10.0f, g.nx, g.ny, opsign, g.f, g.i);
        field out = g.blank();
        g.store(out, false);
        return out;
    }
    field multi(bool adj, kro_ssrepi_mod::fxop_t op, const core::FArray<float, 1>& refs, int opsign) {
        g.load(in);
        // The number of references is the length of refs. The map stays in iwrk after the call,
        // where a test can read it.
        kro_ssrepi_mod::ssr_epi(adj, op, g.slice, v, refs, g.kx2, g.ky2, 90.0f, 10.0f, g.nx, g.ny,
                                static_cast<int>(refs.size()), opsign, iwrk, cwrk, g.f, g.i);
        field out = g.blank();
        g.store(out, false);
        return out;
    }
};

// A slice of one velocity gives one step with the reference it maps to.
TEST(MultiReferenceStep, ConstantVelocityIsOneStep) {
    StepCase c(8, 6, 3);
    c.v.fill(2300.0f);
    const auto vref = list({1500.0f, 2000.0f, 2500.0f, 3000.0f});
    // Velocity 2300 is 300 from 2000, 200 from 2500 and 700 from 3000, so the expected single step
    // is the one about 2500.
    for (auto op : {kro_extrpl_mod::ssr_phs, kro_extrpl_mod::ssr_ssf})
        for (bool adj : {false, true})
            EXPECT_LT(dottest::max_abs_diff(c.single(adj, op, 2500.0f, -1), c.multi(adj, op, vref, -1)), 1e-6);
}

// The forward step with lateral variation: each point is, bit for bit, the
// single-reference step about the reference it maps to.
TEST(MultiReferenceStep, ForwardPointsAreTheirReferenceStepExactly) {
    StepCase c(9, 7, 5);
    // The remainder repeats after nine points, so the velocities take nine values, 161 apart, from
    // 1500 to 1500 + 23 * 56 = 2788. All four references get points: 1661 goes to 1500, 2144 to
    // 1900, 2627 to 2400 and 2788 to 2900.
    for (int k = 0; k < 63; ++k) c.v[k] = 1500.0f + 23.0f * static_cast<float>((k * 7) % 63);
    const auto vref = list({1500.0f, 1900.0f, 2400.0f, 2900.0f});
    for (auto op : {kro_extrpl_mod::ssr_phs, kro_extrpl_mod::ssr_ssf}) {
        // Has to run before the loop, which reads the map this call leaves in c.iwrk. The single
        // steps do not touch that map.
        const field multi = c.multi(false, op, vref, 1);
        for (int r = 1; r <= 4; ++r) {
            const field one = c.single(false, op, vref[r - 1], 1);
            for (int k = 0; k < 63; ++k)
                if (c.iwrk[k] == r) {
                    EXPECT_EQ(multi[k], one[k]) << "reference " << r << " point " << k;
                }
        }
    }
}

TEST(MultiReferenceStep, RefusesShortListAndWorkArrays) {
    // Sizes for one refused call: nvrf as passed, the true length of the list, the first extent of
    // the map and the planes of the work array. In each case one of them does not fit the 4 by 4
    // slice or nvrf.
    struct Bad {
        std::string name;
        int nvrf, nlist, wx, planes;
        std::string err;
    };
    const std::vector<Bad> cases = {
        {"short list", 3, 2, 4, 2, " ERROR: ssr_epi: fewer reference velocities than nvrf\n"},
        {"small map", 2, 2, 3, 2, " ERROR: ssr_epi: the index map is not nx by ny\n"},
        {"one plane", 2, 2, 4, 1, " ERROR: ssr_epi: the work array is not nx by ny by 2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = testsupport::run_child([&c] {
            Grid g(4, 4);
            const auto v = velocity(4, 4, 2000.0f, 2400.0f);
            core::FArray<float, 1> vref(c.nlist);
            vref.fill(2000.0f);
            core::FArray<std::int32_t, 2> iwrk(c.wx, 4);
            core::FArray<cmplx, 3> cwrk(4, 4, c.planes);
            kro_ssrepi_mod::ssr_epi(false, kro_extrpl_mod::ssr_phs, g.slice, v, vref, g.kx2, g.ky2, 50.0f, 10.0f, 4, 4,
                                    c.nvrf, 1, iwrk, cwrk, g.f, g.i);
            return 0;
        });
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, c.err);
    }
}

// Per-thread use as in the kernels: every frequency of a block tapered and
// stepped on the thread's own slice, work arrays and plan pair inside a
// dynamically scheduled parallel loop gives the serial result.
TEST(MultiReferenceStep, ParallelLoopOverFrequenciesGivesTheSerialResult) {
    const int nx = 24, ny = 18, nws = 16, nth = 4;
    auto slices = kro_fftwv3_mod::slice_stack::create(nx, ny, nth);
    kro_fftwv3_mod::plan_array pf, pi;
    // The plans are made here, ahead of the parallel loop, because FFTW lets threads run plans at
    // the same time but not create them. Each pair belongs to one thread's slice.
    kro_fftwv3_mod::kro_fftw_init(pf, pi, slices, nx, ny, nth);
    core::FArray<float, 1> kx2(nx), ky2(ny), tapx(4), tapy(3);
    kro_wnbmap_mod::k2_map(kx2, nx, 10.0f);
    kro_wnbmap_mod::k2_map(ky2, ny, 15.0f);
    // Set once and then only read by all threads; init and clos stay outside the parallel loop
    // because the tapers are module state.
    kro_tapers_mod::kro_tapers_init(tapx, tapy, 4, 3);
    const auto v = velocity(nx, ny, 1500.0f, 3200.0f);
    const auto vref = list({1500.0f, 2100.0f, 2700.0f, 3200.0f});
    std::vector<core::FArray<std::int32_t, 2>> iwrk(nth, core::FArray<std::int32_t, 2>(nx, ny));
    std::vector<core::FArray<cmplx, 3>> cwrk(nth, core::FArray<cmplx, 3>(nx, ny, 2));
    core::FArray<cmplx, 3> in(nx, ny, nws);
    std::mt19937 gen(11);
    dottest::randomize(in, gen);

    // Does one frequency in the slot of thread ith: copy in, taper, step, copy out. The slice is
    // overwritten whole each time, so nothing carries over from the frequency before, and each
    // frequency writes its own plane of out, so threads do not collide.
    auto one = [&](int ith, int iws, bool adj, core::FArray<cmplx, 3>& out) {
        auto s = slices->slice(ith);
        for (int iy = 1; iy <= ny; ++iy)
            for (int ix = 1; ix <= nx; ++ix) s(ix, iy) = in(ix, iy, iws);
        kro_tapers_mod::kro_tapers_oper(s, nx, ny);
        // Runs from 30 to 120 over the 16 frequencies, so it stays positive.
        const float ws = 30.0f + 6.0f * float(iws - 1);
        kro_ssrepi_mod::ssr_epi(adj, kro_extrpl_mod::ssr_ssf, s, v, vref, kx2, ky2, ws, 10.0f, nx, ny, 4, -1,
                                iwrk[ith - 1], cwrk[ith - 1], pf(ith), pi(ith));
        for (int iy = 1; iy <= ny; ++iy)
            for (int ix = 1; ix <= nx; ++ix) out(ix, iy, iws) = s(ix, iy);
    };
    for (bool adj : {false, true}) {
        core::FArray<cmplx, 3> serial(nx, ny, nws), parallel(nx, ny, nws);
        // The serial run uses slot 1 for all the frequencies, while the parallel one spreads them
        // over the slots in an order that may change from run to run.
        for (int iws = 1; iws <= nws; ++iws) one(1, iws, adj, serial);
#pragma omp parallel for schedule(dynamic, 1) num_threads(nth)
        for (int iws = 1; iws <= nws; ++iws) {
            // OpenMP counts threads from 0, but slices and plans count from 1; the vectors of work
            // arrays take ith - 1 again.
            const int ith = omp_get_thread_num() + 1;
            one(ith, iws, adj, parallel);
        }
        // The bound is relative to the largest serial value, so it needs a result that is not all
        // zero, which the next check demands.
        EXPECT_LT(dottest::max_abs_diff(serial, parallel), 1e-5 * dottest::max_abs(serial));
        EXPECT_GT(dottest::max_abs(serial), 0.0);
    }
    kro_tapers_mod::kro_tapers_clos();
}
