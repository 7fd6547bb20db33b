/*
 * Checks two pieces of FFT support: the maps of k and k squared along one axis, and the per-thread
 * plan pairs that transform slices of one shared stack. The map tests compare each entry with a
 * value worked out locally, first within a tolerance and then bit for bit. The plan tests push
 * generated data through a forward transform, a multiplication and an inverse, then compare the
 * threaded results with a serial run or with each other. Plans work in place on the array they are
 * bound to, so filling, transforming and copying out must follow that order on one slice. Calls
 * that must be refused run in a child, whose exit status and message are checked.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base_fftwv3_mod.h"
#include "child.h"
#include "farray.h"
#include "kro_fftwv3_mod.h"
#include "kro_wnbmap_mod.h"

using base_fftwv3_mod::cmplx;

namespace {

struct MapCase {
    int n;
    float d;
    std::vector<int> m;  // wavenumber numbers in transform order
};

}  // namespace

TEST(WavenumberMaps, TransformOrderOnEvenOddAndSingleAxes) {
    const std::vector<MapCase> cases = {
        {4, 1.0f, {0, 1, 2, -1}},
        {5, 1.0f, {0, 1, 2, -2, -1}},
        {6, 0.5f, {0, 1, 2, 3, -2, -1}},
        {7, 12.5f, {0, 1, 2, 3, -3, -2, -1}},
        {2, 3.0f, {0, 1}},
        {1, 10.0f, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("n = " + std::to_string(c.n));
        // Two elements longer than the axis and prefilled, so that a write past n would show up as
        // a changed -7.
        core::FArray<float, 1> k2(c.n + 2), k(c.n + 2);
        k2.fill(-7.0f);
        k.fill(-7.0f);
        kro_wnbmap_mod::k2_map(k2, c.n, c.d);
        kro_wnbmap_mod::k_map(k, c.n, c.d);
        for (int i = 1; i <= c.n; ++i) {
            // The reference is computed in double. For n = 4, d = 1, i = 4 the number is -1, which
            // gives k = -1.5708 and k2 = 2.4674.
            const double want = 2.0 * M_PI * c.m[i - 1] / (c.n * double(c.d));
            // The tolerance is absolute near zero and relative for large values, so the zero
            // wavenumber needs no case of its own.
            EXPECT_NEAR(k(i), want, 1e-6 * (1.0 + std::abs(want)));
            EXPECT_NEAR(k2(i), want * want, 1e-6 * (1.0 + want * want));
        }
        EXPECT_EQ(k2(c.n + 1), -7.0f);  // only 1..n are written
        EXPECT_EQ(k(c.n + 2), -7.0f);
    }
    // n = 4, d = 1: (2*pi/4)**2 * (0, 1, 4, 1), in single precision.
    core::FArray<float, 1> k2(4);
    kro_wnbmap_mod::k2_map(k2, 4, 1.0f);
    const float q = 6.2831855f / 4.0f;
    EXPECT_FLOAT_EQ(k2(1), 0.0f);
    EXPECT_FLOAT_EQ(k2(2), q * q);
    EXPECT_FLOAT_EQ(k2(3), (2 * q) * (2 * q));
    EXPECT_FLOAT_EQ(k2(4), q * q);
}

// Single precision in the fixed order: m / (n*d) * 2pi, then squared. Other
// orders (m * 2pi / (n*d), m * (1/(n*d)) * 2pi) differ in the last bit on
// these axes.
TEST(WavenumberMaps, SinglePrecisionEvaluationOrder) {
    // The number lists stay empty because the loop below derives m from i.
    const std::vector<MapCase> cases = {{100, 12.5f, {}}, {37, 7.3f, {}}, {9, 10.0f, {}}, {256, 25.0f, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE("n = " + std::to_string(c.n) + ", d = " + std::to_string(c.d));
        core::FArray<float, 1> k2(c.n), k(c.n);
        kro_wnbmap_mod::k2_map(k2, c.n, c.d);
        kro_wnbmap_mod::k_map(k, c.n, c.d);
        const float nd = static_cast<float>(c.n) * c.d;
        for (int i = 1; i <= c.n; ++i) {
            // Indices up to n/2 + 1 count up from zero and the rest are shifted down by n. For n =
            // 9, i = 5 gives 4 and i = 6 gives -4; for n = 100, i = 51 gives +50 and i = 52 gives
            // -49.
            const int m = i <= c.n / 2 + 1 ? i - 1 : i - 1 - c.n;
            // Going through a volatile float rounds the quotient to single precision before the
            // multiplication and keeps the compiler from merging the two operations, which could
            // change the last bit.
            volatile float v = static_cast<float>(m) / nd;
            v = v * 6.2831855f;
            const float w = v;
            EXPECT_EQ(k(i), w) << "i = " << i;
            EXPECT_EQ(k2(i), w * w) << "i = " << i;
        }
    }
}

TEST(WavenumberMaps, RefusesShortMapAndZeroInterval) {
    // A refusal ends the process with status 3, so it has to happen in a child. The lambda's
    // return of 0 is reached only if the call was accepted.
    auto r = testsupport::run_child([] {
        core::FArray<float, 1> k(3);
        kro_wnbmap_mod::k2_map(k, 4, 1.0f);
        return 0;
    });
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, " k2_map: map shorter than n = 4\n");
    r = testsupport::run_child([] {
        // The map is long enough for n = 1, so only the zero interval can cause the refusal.
        core::FArray<float, 1> k(1);
        kro_wnbmap_mod::k2_map(k, 1, 0.0f);
        return 0;
    });
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, " k2_map: axis interval d is zero\n");
}

namespace {

// One "frequency" of work: fill, forward, a phase shift in the wavenumber
// domain, inverse. The same code runs serially and on the per-thread plans.
void fill_input(const base_fftwv3_mod::fft_block<2>& b, int iw) {
    // Overwrites the whole block, so nothing left by an earlier transform gets into the next one.
    // The iw term makes the input differ between frequencies.
    for (std::int64_t j = 1; j <= b.extent(1); ++j)
        for (std::int64_t i = 1; i <= b.extent(0); ++i)
            b(i, j) = {std::sin(0.3f * i + 0.7f * j + iw), std::cos(0.11f * i * j - iw)};
}

// Both plans must be bound to the same array: only the block of f is filled and shifted, and inv
// then transforms its own. The result stays in that array until the next call overwrites it.
void step(const base_fftwv3_mod::plan_2d& f, const base_fftwv3_mod::plan_2d& inv, const core::FArray<float, 1>& kx2,
          const core::FArray<float, 1>& ky2, int iw) {
    const auto& b = f.array();
    fill_input(b, iw);
    base_fftwv3_mod::sfftw_dft_2dx_oper(f);
    for (std::int64_t j = 1; j <= b.extent(1); ++j)
        for (std::int64_t i = 1; i <= b.extent(0); ++i)
            b(i, j) *= std::polar(1.0f, -(kx2(i) + ky2(j)) * 0.01f * float(iw));
    base_fftwv3_mod::sfftw_dft_2dx_oper(inv);
}

}  // namespace

TEST(ThreadPlans, ParallelRegionGivesTheSerialResult) {
    // One odd and one even axis, and more frequencies than threads, so slices get reused.
    const int nx = 9, ny = 6, nw = 24;
    const int nthread = 4;
    core::FArray<float, 1> kx2(nx), ky2(ny);
    kro_wnbmap_mod::k2_map(kx2, nx, 10.0f);
    kro_wnbmap_mod::k2_map(ky2, ny, 12.5f);

    // Serial reference on a plan pair of its own.
    auto ref = base_fftwv3_mod::fft_array<2>::create(nx, ny);
    base_fftwv3_mod::plan_2d rf, ri;
    base_fftwv3_mod::sfftw_dft_2dx_init(rf, ref->block(), nx, ny, 1);
    base_fftwv3_mod::sfftw_dft_2dx_init(ri, ref->block(), nx, ny, -1);
    core::FArray<cmplx, 3> want(nx, ny, nw), got(nx, ny, nw);
    for (int iw = 1; iw <= nw; ++iw) {
        step(rf, ri, kx2, ky2, iw);
        for (int j = 1; j <= ny; ++j)
            for (int i = 1; i <= nx; ++i) want(i, j, iw) = (*ref)(i, j);
    }

    auto slices = kro_fftwv3_mod::slice_stack::create(nx, ny, nthread);
    kro_fftwv3_mod::plan_array pf, pi;
    // Planning is done before the parallel region because FFTW's planner is not thread-safe by
    // default, while executing plans is.
    kro_fftwv3_mod::kro_fftw_init(pf, pi, slices, nx, ny, nthread);
    ASSERT_EQ(pf.extent(0), nthread);
    for (int t = 1; t <= nthread; ++t) {
        ASSERT_TRUE(pf(t).made() && pi(t).made());
        // Slot t of both arrays must point at slice t, which is what keeps the threads out of each
        // other's data.
        EXPECT_EQ(pf(t).array().data(), slices->slice(t).data());
        EXPECT_EQ(pi(t).array().data(), slices->slice(t).data());
        // An unpadded 9 by 6 slice of single precision complex values takes 432 bytes, not a
        // multiple of 64, so this holds only if the stack leaves gaps between slices.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slices->slice(t).data()) % 64, 0u);
    }

#pragma omp parallel num_threads(nthread)
    {
        // OpenMP numbers threads from 0, the plans and slices from 1.
        const int t = omp_get_thread_num() + 1;
#pragma omp for schedule(dynamic, 1)
        // Dynamic scheduling leaves open which thread takes which iw, and the result must not
        // depend on it. Each iteration writes its own plane of got, so no lock is needed, but it
        // must copy the slice before the thread's next step overwrites it.
        for (int iw = 1; iw <= nw; ++iw) {
            step(pf(t), pi(t), kx2, ky2, iw);
            for (int j = 1; j <= ny; ++j)
                for (int i = 1; i <= nx; ++i) got(i, j, iw) = (*slices)(i, j, t);
        }
    }
    double worst = 0.0;
    for (std::size_t k = 0; k < want.size(); ++k) worst = std::max(worst, double(std::abs(want[k] - got[k])));
    EXPECT_LT(worst, 1e-5);

    kro_fftwv3_mod::kro_fftw_clos(pf, pi, nthread);
    for (int t = 1; t <= nthread; ++t) EXPECT_FALSE(pf(t).made() || pi(t).made());
}

TEST(ThreadPlans, NoThreadsNoPlansAndMismatchRefused) {
    auto slices = kro_fftwv3_mod::slice_stack::create(4, 4, 2);
    kro_fftwv3_mod::plan_array pf, pi;
    kro_fftwv3_mod::kro_fftw_init(pf, pi, slices, 4, 4, 0);
    EXPECT_EQ(pf.extent(0), 0);
    EXPECT_EQ(pi.extent(0), 0);

    auto r = testsupport::run_child([&] {
        kro_fftwv3_mod::kro_fftw_init(pf, pi, slices, 4, 4, 3);
        return 0;
    });
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, " kro_fftw_init: slice array is not 4 by 4 by at least 3\n");
}

// Plan arrays come back indexed 1..nthread whatever bounds they had, with the
// forward transform (exp(-ikx)) in plan_2dxf and the inverse in plan_2dxi.
TEST(ThreadPlans, PlanArraysFromOneWithForwardAndInverse) {
    const int nx = 5, ny = 4, nthread = 3;
    auto slices = kro_fftwv3_mod::slice_stack::create(nx, ny, nthread);
    kro_fftwv3_mod::plan_array pf, pi;
    // Both arrays start at the wrong lower bound: pf already has the right count (0..2), while pi
    // (0..7) even covers 1..3.
    pf.reshape({core::Bounds{0, nthread - 1}});
    pi.reshape({core::Bounds{0, nthread + 4}});
    kro_fftwv3_mod::kro_fftw_init(pf, pi, slices, nx, ny, nthread);
    ASSERT_EQ(pf.lbound(0), 1);
    ASSERT_EQ(pi.lbound(0), 1);
    ASSERT_GE(pf.ubound(0), nthread);
    ASSERT_GE(pi.ubound(0), nthread);
    const float s = std::sqrt(float(nx * ny));
    for (int t = 1; t <= nthread; ++t) {
        ASSERT_TRUE(pf(t).made() && pi(t).made());
        for (int which = 0; which < 2; ++which) {
            const auto& p = which == 0 ? pf(t) : pi(t);
            const auto& b = p.array();
            // The forward and inverse plans of a slot share a slice, so the second pass must clear
            // the output of the first.
            for (auto& v : b) v = {};
            b(2, 1) = {1.0f, 0.0f};
            base_fftwv3_mod::sfftw_dft_2dx_oper(p);
            const float sign = which == 0 ? -1.0f : 1.0f;
            // A unit pulse one sample along the first axis becomes exp(-+2*pi*i/nx) / sqrt(nx*ny)
            // at wavenumber one, so the sign of the imaginary part tells the direction. For 5 by 4
            // the forward value is about 0.0691 - 0.2127i.
            const cmplx want = std::polar(1.0f / s, sign * 6.2831855f / nx);
            EXPECT_LT(std::abs(b(2, 1) - want), 1e-6f) << "slot " << t << (which == 0 ? " forward" : " inverse");
        }
    }

    // Releasing skips indices an array does not have.
    kro_fftwv3_mod::plan_array q, r;
    q.reshape({core::Bounds{0, 1}});
    q(0) = pf(1);
    q(1) = pf(2);
    // Asks for slots 1 and 2. Index 0 of q lies outside that range and keeps its plan, q has no
    // index 2, and r was never shaped.
    kro_fftwv3_mod::kro_fftw_clos(q, r, 2);
    EXPECT_TRUE(q(0).made());
    EXPECT_FALSE(q(1).made());
}

// The plans of all slices run one FFTW plan (made on slice 1): the same input
// gives the same bits on every slice, and a plan made on another array of the
// shape runs on a slice with the bits it gives on its own array.
TEST(ThreadPlans, OnePlanPerShapeSameBitsOnEverySlice) {
    const int nx = 48, ny = 36, nthread = 4;
    auto slices = kro_fftwv3_mod::slice_stack::create(nx, ny, nthread);
    kro_fftwv3_mod::plan_array pf, pi;
    kro_fftwv3_mod::kro_fftw_init(pf, pi, slices, nx, ny, nthread);
    auto own = base_fftwv3_mod::fft_array<2>::create(nx, ny);
    base_fftwv3_mod::plan_2d of, oi, sf, si;
    base_fftwv3_mod::sfftw_dft_2dx_init(of, own->block(), nx, ny, 1);
    base_fftwv3_mod::sfftw_dft_2dx_init(oi, own->block(), nx, ny, -1);
    base_fftwv3_mod::sfftw_dft_share(sf, of, slices->slice(2));
    base_fftwv3_mod::sfftw_dft_share(si, oi, slices->slice(2));
    EXPECT_EQ(sf.array().data(), slices->slice(2).data());

    // Returns a copy of the result, so the array can be used again by a later run. Both plans must
    // be bound to the same array.
    auto run = [&](const base_fftwv3_mod::plan_2d& f, const base_fftwv3_mod::plan_2d& i) {
        fill_input(f.array(), 3);
        base_fftwv3_mod::sfftw_dft_2dx_oper(f);
        for (auto& v : f.array()) v *= cmplx{0.5f, -1.25f};
        base_fftwv3_mod::sfftw_dft_2dx_oper(i);
        const auto& b = f.array();
        return std::vector<cmplx>(b.begin(), b.end());
    };
    const std::vector<cmplx> want = run(of, oi);
    // Compares bytes rather than values, so even 0.0 and -0.0 count as different.
    auto same_bits = [](const std::vector<cmplx>& a, const std::vector<cmplx>& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(cmplx)) == 0;
    };
    // Sized before the loop, so each iteration only assigns its own element and the vector never
    // reallocates under the threads.
    std::vector<std::vector<cmplx>> got(nthread);
#pragma omp parallel for num_threads(nthread)
    for (int t = 1; t <= nthread; ++t) got[t - 1] = run(pf(t), pi(t));
    for (int t = 2; t <= nthread; ++t) EXPECT_TRUE(same_bits(got[t - 1], got[0])) << "slice " << t;
    EXPECT_TRUE(same_bits(run(sf, si), want));

    // Another shape is refused.
    auto r = testsupport::run_child([&] {
        auto other = kro_fftwv3_mod::slice_stack::create(nx, ny + 1, 1);
        base_fftwv3_mod::plan_2d p;
        base_fftwv3_mod::sfftw_dft_share(p, of, other->slice(1));
        return 0;
    });
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, " ERROR: FFT plan shared with an array of another shape or alignment\n");
}
