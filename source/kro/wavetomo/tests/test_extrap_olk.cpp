/*
 * Tests wavetomo's depth step both directly through ssr_epi and through the keyword selector.
 * Expected fields come from an independent double-precision Fourier sum where the physics is
 * checked, and from the library's own single-reference steps where the result must be identical.
 * Other tests read back the index and weight maps, compare forward with adjoint, and provoke the
 * refusals. Since steps work in place, a test loads its input again before each run it compares,
 * and selector runs sit between the set-up and its closing call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "dot_product.h"
#include "extrap_fixture.h"
#include "kro_extrpl_mod.h"
#include "kro_fixture.h"
#include "kro_ssrepi_olk_mod.h"
#include "kro_velref_mod.h"
#include "kro_velref_olk_mod.h"
#include "kro_wfdexp_mod.h"
#include "kro_wfdexp_olk_mod.h"

using namespace extrap_test;

namespace {

using cd = std::complex<double>;

// Turns a plain vector into the array type the steps take. Entry k of the vector becomes vref(k +
// 1), and an empty vector gives an array without elements.
core::FArray<float, 1> list(const std::vector<float>& v) {
    core::FArray<float, 1> a(static_cast<int>(v.size()));
    for (std::size_t k = 0; k < v.size(); ++k) a[k] = v[k];
    return a;
}

// One thread's work arrays of a multi-reference step.
struct Work {
    // Receives the reference index of each point, counted from 1.
    core::FArray<std::int32_t, 2> iwrk;
    // Receives the weight of the indexed reference. Tests pass its address to interpolate and a
    // null pointer for the nearest reference.
    core::FArray<float, 2> fwrk;
    // Two layers, the smallest depth the multi-reference step accepts.
    core::FArray<cmplx, 3> cwrk;
    core::FArray<float, 1> rwrk;
    core::FArray<cmplx, 1> cwrk1;
    // rwrk and cwrk1 stay unsized here. The test of the single-reference keywords sizes them
    // itself, because its impfd and foufd steps work in them.
    Work(int nx, int ny) : iwrk(nx, ny), fwrk(nx, ny), cwrk(nx, ny, 2) {}
};

// Independent phase-shift step of a whole slice about velocity v (forward,
// phase sign +1), by a direct double-precision Fourier sum; with ssf the
// split-step correction about the point velocities vel follows.
std::vector<cd> phase_shift(const field& in, int nx, int ny, float dx, float dy, double v, double ws, double dz,
                            const core::FArray<float, 2>* vel = nullptr) {
    const double pi2 = 2.0 * std::numbers::pi;
    // Squared wavenumber of transform index m. Indices above n / 2 stand for negative wavenumbers,
    // so with n = 8 index 5 becomes -3. At n / 2 itself the sign does not matter, as the result is
    // squared.
    auto k2 = [](int m, int n, double d) {
        const int s = m <= n / 2 ? m : m - n;
        const double k = 2.0 * std::numbers::pi * s / (n * d);
        return k * k;
    };
    // Both arrays run fastest in x, at ix + nx * iy, which is the order max_diff relies on when it
    // walks the slice's storage.
    std::vector<cd> spec(nx * ny), out(nx * ny);
    for (int my = 0; my < ny; ++my)
        for (int mx = 0; mx < nx; ++mx) {
            // The sum over all points is repeated for each wavenumber, so the cost grows with the
            // square of the slice size. The 16 by 6 slice needs 9216 terms each way, which is why
            // the test grids are small.
            cd s = 0.0;
            for (int iy = 0; iy < ny; ++iy)
                for (int ix = 0; ix < nx; ++ix)
                    s += cd(in(ix + 1, iy + 1)) * std::polar(1.0, -pi2 * (double(mx) * ix / nx + double(my) * iy / ny));
            // d is the squared cosine of the propagation angle. It turns negative where the
            // horizontal wavenumber exceeds ws / v.
            const double d = 1.0 - (k2(mx, nx, dx) + k2(my, ny, dy)) * (v / ws) * (v / ws);
            // Propagating waves only change phase, while evanescent ones decay with depth. The
            // minus sign in the exponent keeps them from growing.
            const cd f = d >= 0.0 ? std::polar(1.0, ws / v * dz * std::sqrt(d)) : cd(std::exp(-ws / v * dz * std::sqrt(-d)));
            spec[mx + nx * my] = s * f;
        }
    for (int iy = 0; iy < ny; ++iy)
        for (int ix = 0; ix < nx; ++ix) {
            cd s = 0.0;
            for (int my = 0; my < ny; ++my)
                for (int mx = 0; mx < nx; ++mx)
                    s += spec[mx + nx * my] * std::polar(1.0, pi2 * (double(mx) * ix / nx + double(my) * iy / ny));
            // Neither of the two sums is normalised, so the factor 1 / (nx * ny) is applied once
            // here.
            s /= double(nx * ny);
            // The added phase is ws * dz * (1 / vel - 1 / v), zero where the point velocity equals
            // the reference. With ws = 50, dz = 10, v = 1500 and a point at 1750 it is about
            // -0.0476.
            if (vel) s *= std::polar(1.0, ws / v * dz * (v / (*vel)(ix + 1, iy + 1) - 1.0));
            out[ix + nx * iy] = s;
        }
    return out;
}

// Largest absolute difference between the stepped slice and the expected field. The length of want
// sets the number of points compared, so it must not exceed the slice.
double max_diff(const Grid& g, const std::vector<cd>& want) {
    double m = 0.0;
    for (std::size_t k = 0; k < want.size(); ++k) m = std::max(m, std::abs(cd(g.slice.data()[k]) - want[k]));
    return m;
}

// Gives the scale by which callers turn their tolerance into a relative one.
double max_abs(const std::vector<cd>& a) {
    double m = 0.0;
    for (auto v : a) m = std::max(m, std::abs(v));
    return m;
}

// The fixed seed repeats the same generator sequence on each run, so a failing comparison can be
// reproduced.
field random_field(int nx, int ny, unsigned seed) {
    field f(nx, ny);
    std::mt19937 gen(seed);
    dottest::randomize(f, gen);
    return f;
}

// Shared by the set-up and the direct ssr_ifd and ssr_ffd calls. The exact comparison of impfd and
// foufd holds only while both sides use the same settings.
const base_struct_mod::fd_settings kFd{65, 0.14f, {0.1f, 0.0f}, true, true};

// The library's set-up of one shot group, as the kernels make it.
void setup(const Grid& g, const char* oper, int nvrf, float dz) {
    // Keywords have five characters, the length of the fixed string.
    const base_struct_mod::extrap_settings ex{core::FixStr<5>(oper), nvrf, kFd};
    kro_wfdexp_mod::kro_wfdexp_init(g.kx2, g.ky2, {g.nx, g.ny, g.dx, g.dy}, dz, ex);
}

// One forward step of `in` through the selector with keyword oper (weight
// slice passed when `weights`) matches `want`.
void expect_selector_step(Grid& g, Work& w, const char* oper, int nvrf, float ws, float dz, const field& in,
                          const core::FArray<float, 2>& v, const core::FArray<float, 1>& vref, bool weights,
                          const std::vector<cd>& want) {
    // The selector reads its keyword, depth step and reference count from this set-up, so it has
    // to come first.
    setup(g, oper, nvrf, dz);
    g.load(in);
    kro_wfdexp_olk_mod::kro_wfdexp_oper(false, 1, g.slice, v, vref, ws, w.iwrk, w.rwrk, w.cwrk1, w.cwrk, g.f, g.i,
                                        weights ? &w.fwrk : nullptr);
    // The bound is relative to the largest expected amplitude, because the step works in single
    // precision and the reference in double. EXPECT rather than ASSERT lets the function go on to
    // close the set-up after a mismatch.
    EXPECT_LT(max_diff(g, want), 2e-5 * max_abs(want));
    kro_wfdexp_mod::kro_wfdexp_clos();
}

}  // namespace

// Maps of the interpolating and the nearest-reference steps, read back from
// the work arrays.
TEST(InterpolatingStep, IndexAndWeightMaps) {
    // Expected maps for six points on three references. The weight list stays empty for the
    // nearest-reference cases, where it is not read.
    struct Case {
        std::string name;
        std::vector<float> vref, vel;
        bool interpolate;
        std::vector<int> index;
        std::vector<float> weight;
    };
    // In the first case 2000 lies on an inner reference and expects index 3 with weight 0, since
    // the bracket search starts at the top. In the second, 1505 lies between references 10 apart,
    // under the limit of 15, and takes the upper one whole, while 1520 gets (1520 - 1510) / 1490.
    // The nearest cases also fix the ties: 1750 is as far from 1500 as from 2000 and expects the
    // higher index, and three equal references expect the last.
    const std::vector<Case> cases = {
        {"bracketing", {1500, 2000, 3000}, {1750, 1500, 1400, 3000, 2000, 2500},
         true, {2, 1, 1, 3, 3, 3}, {0.5f, 1, 1, 1, 0, 0.5f}},
        // references within 0.005 times the slice maximum (15) count as one
        {"close references", {1500, 1510, 3000}, {1505, 1500, 3000, 1520, 1512, 1600},
         true, {2, 1, 3, 3, 3, 3}, {1, 1, 1, 10.0f / 1490.0f, 2.0f / 1490.0f, 90.0f / 1490.0f}},
        {"constant slice on every reference", {2000, 2000, 2000}, {2000, 2000, 2000, 2000, 2000, 2000},
         true, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},
        {"nearest", {1500, 2000, 3000}, {1750, 2500, 1600, 1000, 3500, 2000}, false, {2, 3, 1, 1, 3, 2}, {}},
        {"nearest, constant slice", {2000, 2000, 2000}, {2000, 2000, 2000, 2000, 2000, 2000},
         false, {3, 3, 3, 3, 3, 3}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Grid g(3, 2);
        Work w(3, 2);
        core::FArray<float, 2> v(3, 2);
        for (int k = 0; k < 6; ++k) v[k] = c.vel[k];
        const auto vref = list(c.vref);
        // -7 is neither a valid index nor a valid weight, so a point the step failed to write
        // shows up. For the nearest reference it also proves that the weight map was left alone.
        w.iwrk.fill(-7);
        w.fwrk.fill(-7.0f);
        // The stepped field itself is not examined here, so no input is loaded.
        kro_ssrepi_olk_mod::ssr_epi(false, kro_extrpl_mod::ssr_phs, g.slice, v, vref, g.kx2, g.ky2, 30.0f, 10.0f, 3,
                                    2, 3, 1, w.iwrk, w.cwrk, g.f, g.i, c.interpolate ? &w.fwrk : nullptr);
        for (int k = 0; k < 6; ++k) {
            EXPECT_EQ(w.iwrk[k], c.index[k]) << k;
            if (c.interpolate) EXPECT_FLOAT_EQ(w.fwrk[k], c.weight[k]) << k;
            else EXPECT_EQ(w.fwrk[k], -7.0f) << k;
        }
    }
}

// One reference: exactly one single-reference step, work arrays untouched.
TEST(InterpolatingStep, OneReferenceIsOneStep) {
    Grid g(8, 6);
    Work w(8, 6);
    const auto v = velocity(8, 6, 1500.0f, 2500.0f);
    const auto in = random_field(8, 6, 5);
    w.iwrk.fill(-7);
    w.fwrk.fill(-7.0f);
    // The copy-and-sum array is marked as well, because the single-reference path must return
    // before it touches any work array.
    w.cwrk.fill({7.0f, 7.0f});
    g.load(in);
    kro_extrpl_mod::ssr_ssf(false, g.slice, v, g.kx2, g.ky2, 1800.0f, 60.0f, 10.0f, 8, 6, 1, g.f, g.i);
    field one = g.blank();
    g.store(one, false);
    // The direct step has overwritten the slice, so the same input has to be loaded again.
    g.load(in);
    kro_ssrepi_olk_mod::ssr_epi(false, kro_extrpl_mod::ssr_ssf, g.slice, v, list({1800.0f}), g.kx2, g.ky2, 60.0f,
                                10.0f, 8, 6, 1, 1, w.iwrk, w.cwrk, g.f, g.i, &w.fwrk);
    field multi = g.blank();
    g.store(multi, false);
    // Both runs make the same ssr_ssf call with the same arguments, so even a rounding difference
    // would mean that ssr_epi did something extra.
    EXPECT_EQ(dottest::max_abs_diff(one, multi), 0.0);
    for (auto k : w.iwrk) EXPECT_EQ(k, -7);
    for (auto f : w.fwrk) EXPECT_EQ(f, -7.0f);
    for (auto c : w.cwrk) EXPECT_EQ(c, cmplx(7.0f, 7.0f));
}

// A blocky slice of two velocities through the selector: the references are
// the two block velocities, and every point gets the phase-shift step of
// its own block's velocity (split-step correction zero), in both the
// interpolating and the nearest-reference forms.
TEST(InterpolatingStep, BlockySliceIsPhaseShiftPerBlock) {
    const int nx = 16, ny = 6;
    const float ws = 40.0f, dz = 12.0f;
    Grid g(nx, ny, 10.0f, 15.0f);
    Work w(nx, ny);
    core::FArray<float, 2> v(nx, ny);
    // Seven of the sixteen columns are slow and nine fast. The unequal split would expose a
    // mirrored or shifted map.
    for (int iy = 1; iy <= ny; ++iy)
        for (int ix = 1; ix <= nx; ++ix) v(ix, iy) = ix <= 7 ? 1500.0f : 3000.0f;
    core::FArray<float, 1> vref(2);
    // With two references the list holds the slice's extremes, which here are the two block
    // velocities.
    kro_velref_mod::kro_velref_init(2);
    kro_velref_olk_mod::kro_velref_oper(v, vref);
    ASSERT_EQ(vref(1), 1500.0f);
    ASSERT_EQ(vref(2), 3000.0f);
    const auto in = random_field(nx, ny, 9);
    const auto slow = phase_shift(in, nx, ny, 10.0f, 15.0f, 1500.0, ws, dz);
    const auto fast = phase_shift(in, nx, ny, 10.0f, 15.0f, 3000.0, ws, dz);
    std::vector<cd> want(nx * ny);
    // k % nx is the column counted from 0, so k % nx < 7 picks the same columns as ix <= 7 above.
    for (int k = 0; k < nx * ny; ++k) want[k] = k % nx < 7 ? slow[k] : fast[k];
    for (const char* oper : {"ssfpi", "phspi"}) {
        SCOPED_TRACE(oper);
        // The weight slice is passed for both keywords. In ssfpi both velocities sit at the ends
        // of the list and get weight 1, so interpolation adds nothing from the other block, and
        // phspi does not use the slice.
        expect_selector_step(g, w, oper, 2, ws, dz, in, v, vref, true, want);
    }
    kro_velref_mod::kro_velref_clos();
}

// A velocity between two references: the step is the linear interpolation of
// the two bracketing references' steps; "ssfpi" interpolates only when the
// weight slice is passed, "phspi" never.
TEST(InterpolatingStep, InterpolatesBetweenBracketingReferences) {
    const int nx = 8, ny = 8;
    const float ws = 50.0f, dz = 10.0f;
    Grid g(nx, ny, 12.0f, 12.0f);
    Work w(nx, ny);
    core::FArray<float, 2> v(nx, ny);
    v.fill(1750.0f);  // a quarter of the way from 1500 to 2500
    // The outer references 1000 and 3000 must not contribute. They show that the step finds the
    // right bracket and does not simply use the ends of the list.
    const auto vref = list({1000.0f, 1500.0f, 2500.0f, 3000.0f});
    const auto in = random_field(nx, ny, 21);
    // Expected interpolation of the two bracketing steps. A null vel leaves out the split-step
    // correction, which gives the form for the pure phase shift.
    auto mix = [&](const core::FArray<float, 2>* vel) {
        const auto lo = phase_shift(in, nx, ny, 12.0f, 12.0f, 1500.0, ws, dz, vel);
        const auto hi = phase_shift(in, nx, ny, 12.0f, 12.0f, 2500.0, ws, dz, vel);
        std::vector<cd> m(lo.size());
        // 1750 is 250 above 1500 in a bracket 1000 wide, so the upper step counts 0.25 and the
        // lower 0.75.
        for (std::size_t k = 0; k < m.size(); ++k) m[k] = 0.75 * lo[k] + 0.25 * hi[k];
        return m;
    };
    const auto interpolated_ssf = mix(&v);
    // 1750 is 250 away from 1500 and 750 from 2500, so the nearest reference is 1500.
    const auto nearest_ssf = phase_shift(in, nx, ny, 12.0f, 12.0f, 1500.0, ws, dz, &v);
    const auto nearest_phs = phase_shift(in, nx, ny, 12.0f, 12.0f, 1500.0, ws, dz);
    const auto interpolated_phs = mix(nullptr);

    struct Case {
        const char* oper;
        bool weights;
        // A reference, so the vectors above must outlive the cases built in the loop.
        const std::vector<cd>& want;
    };
    for (const Case& c : {Case{"ssfpi", true, interpolated_ssf}, Case{"ssfpi", false, nearest_ssf},
                          Case{"phspi", true, nearest_phs}}) {
        SCOPED_TRACE(std::string(c.oper) + (c.weights ? " with weights" : " without weights"));
        expect_selector_step(g, w, c.oper, 4, ws, dz, in, v, vref, c.weights, c.want);
    }
    // The phase-shift step interpolates the same way when called directly.
    g.load(in);
    // ssr_epi takes everything it needs as arguments, so this works after the set-up has been
    // closed. The selector withholds the weights from phase shift, so this combination has to be
    // tested directly.
    kro_ssrepi_olk_mod::ssr_epi(false, kro_extrpl_mod::ssr_phs, g.slice, v, vref, g.kx2, g.ky2, ws, dz, nx, ny, 4, 1,
                                w.iwrk, w.cwrk, g.f, g.i, &w.fwrk);
    EXPECT_LT(max_diff(g, interpolated_phs), 2e-5 * max_abs(interpolated_phs));
}

// The single-reference keywords step about the slice mean (sum times
// (1/nx)/ny), minimum and 0.99 minimum, as the library's steps do.
TEST(InterpolatingStep, SingleReferenceKeywords) {
    const int nx = 10, ny = 6;
    Grid g(nx, ny);
    Work w(nx, ny);
    // Work space for the impfd and foufd steps, 16 and 80 elements on this grid.
    w.rwrk.resize(nx + ny);
    w.cwrk1.resize(5 * (nx + ny));
    const auto v = velocity(nx, ny, 1600.0f, 2900.0f);
    // The selector's signature asks for a list, but the expected steps below use the mean or the
    // minimum instead.
    const auto vref = list({1600.0f, 2900.0f});
    const auto in = random_field(nx, ny, 4);
    const auto st = kro_velref_mod::kro_velref_stats(v);
    // Has to repeat the selector's order of operations. Multiplying by 1 / (nx * ny) could round
    // differently and break the exact comparison below.
    const float vavr = st.vsum * ((1.0f / nx) / ny);
    using step = std::function<void()>;
    // Each entry pairs a keyword with the library call it should amount to. All four are adjoint
    // steps with phase sign -1, matching the selector call in the loop.
    const std::vector<std::pair<const char*, step>> cases = {
        {"phsft", [&] { kro_extrpl_mod::ssr_phs(true, g.slice, v, g.kx2, g.ky2, vavr, 70.0f, 8.0f, nx, ny, -1, g.f, g.i); }},
        {"ssfou", [&] { kro_extrpl_mod::ssr_ssf(true, g.slice, v, g.kx2, g.ky2, vavr, 70.0f, 8.0f, nx, ny, -1, g.f, g.i); }},
        {"impfd", [&] {
             kro_extrpl_mod::ssr_ifd(true, g.slice, v, g.kx2, g.ky2, st.vmin, 70.0f, 8.0f, {nx, ny, g.dx, g.dy}, kFd,
                                     -1, w.rwrk, w.cwrk1, g.f, g.i, true);
         }},
        {"foufd", [&] {
             // foufd steps about a velocity just below the slice minimum, so its reference stays
             // under every point velocity.
             kro_extrpl_mod::ssr_ffd(true, g.slice, v, g.kx2, g.ky2, 0.99f * st.vmin, 70.0f, 8.0f,
                                     {nx, ny, g.dx, g.dy}, kFd, -1, w.rwrk, w.cwrk1, g.f, g.i, true);
         }},
    };
    for (const auto& [oper, direct] : cases) {
        SCOPED_TRACE(oper);
        setup(g, oper, 2, 8.0f);
        g.load(in);
        direct();
        field want = g.blank();
        g.store(want, false);
        g.load(in);
        kro_wfdexp_olk_mod::kro_wfdexp_oper(true, -1, g.slice, v, vref, 70.0f, w.iwrk, w.rwrk, w.cwrk1, w.cwrk, g.f,
                                            g.i, &w.fwrk);
        field got = g.blank();
        g.store(got, false);
        // Zero tolerance: the selector must reach the same library step with the same reference
        // velocity, not merely a close one.
        EXPECT_EQ(dottest::max_abs_diff(want, got), 0.0);
        // Closes this keyword's set-up before the next pass opens one with another keyword.
        kro_wfdexp_mod::kro_wfdexp_clos();
    }
}

// Forward and adjoint are transposes: both steps, both signs, both maps.
TEST(InterpolatingStep, AdjointOfEveryForm) {
    Grid g(10, 8);
    Work w(10, 8);
    const auto v = velocity(10, 8, 1500.0f, 3000.0f);
    const auto vref = list({1500.0f, 1900.0f, 2600.0f, 3000.0f});
    // Sixteen combinations. With nvrf = 1 just the first entry of the four-element list is used,
    // and the weight slice makes no difference because the step returns before building maps.
    for (auto op : {kro_extrpl_mod::ssr_phs, kro_extrpl_mod::ssr_ssf})
        for (int opsign : {1, -1})
            for (bool interpolate : {true, false})
                for (int nvrf : {1, 4}) {
                    SCOPED_TRACE(std::to_string(opsign) + (interpolate ? " interpolating" : " nearest") + " nvrf " +
                                 std::to_string(nvrf));
                    // The lambda is run as forward and as adjoint, and the two must satisfy the
                    // dot-product identity. Velocities, references and maps are the same in both
                    // directions, so the operator is linear in the field.
                    dottest::expect_adjoint(g.pair([&](bool adj) {
                        kro_ssrepi_olk_mod::ssr_epi(adj, op, g.slice, v, vref, g.kx2, g.ky2, 75.0f, 12.0f, 10, 8,
                                                    nvrf, opsign, w.iwrk, w.cwrk, g.f, g.i,
                                                    interpolate ? &w.fwrk : nullptr);
                    }),
                                            g.blank(), g.blank());
                }
}

TEST(InterpolatingStep, RefusesWhatDoesNotFit) {
    // Each entry holds a label, a call that must stop the run and the text it must print. The
    // leading blank and the newline belong to the expected text. The lambdas capture nothing and
    // build their own grid and work arrays.
    kro_test::expect_stops({
        {"no reference",
         [] {
             Grid g(4, 4);
             Work w(4, 4);
             const auto v = velocity(4, 4, 2000.0f, 2400.0f);
             // The test on nvrf comes before the shape checks and before the list is read, so an
             // empty list is reported by this message.
             kro_ssrepi_olk_mod::ssr_epi(false, kro_extrpl_mod::ssr_phs, g.slice, v, list({}), g.kx2, g.ky2, 50.0f,
                                         10.0f, 4, 4, 0, 1, w.iwrk, w.cwrk, g.f, g.i, &w.fwrk);
         },
         " ERROR: ssr_epi: nvrf below 1\n"},
        {"small weight map",
         [] {
             Grid g(4, 4);
             Work w(4, 4);
             // One row short in y, while the index map and the copy array fit, so the weight map
             // alone causes the refusal.
             core::FArray<float, 2> f(4, 3);
             const auto v = velocity(4, 4, 2000.0f, 2400.0f);
             kro_ssrepi_olk_mod::ssr_epi(false, kro_extrpl_mod::ssr_phs, g.slice, v, list({2000.0f, 2400.0f}), g.kx2,
                                         g.ky2, 50.0f, 10.0f, 4, 4, 2, 1, w.iwrk, w.cwrk, g.f, g.i, &f);
         },
         " ERROR: ssr_epi: the weight map is not nx by ny\n"},
        {"short list",
         [] {
             Grid g(4, 4);
             Work w(4, 4);
             const auto v = velocity(4, 4, 2000.0f, 2400.0f);
             // One reference is given where nvrf asks for three. The refusal has to come before
             // the map building, which reads vref[nvrf - 1].
             kro_ssrepi_olk_mod::ssr_epi(false, kro_extrpl_mod::ssr_phs, g.slice, v, list({2000.0f}), g.kx2, g.ky2,
                                         50.0f, 10.0f, 4, 4, 3, 1, w.iwrk, w.cwrk, g.f, g.i, &w.fwrk);
         },
         " ERROR: ssr_epi: fewer reference velocities than nvrf\n"},
    });
}
