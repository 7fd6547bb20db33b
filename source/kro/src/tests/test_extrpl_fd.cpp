/*
 * Checks the finite-difference extrapolation steps from their smallest parts upward: the
 * tridiagonal solve, line systems and coefficients against dense solves and formulas, then whole
 * steps against the exact phase shift, their own stages replayed by hand and a double-precision
 * reference. Line tests build a system with a sysform call and hand its diagonals to ifd_dfrterm
 * under the same adj flag. Step tests load a field into the slice the transform plans are bound
 * to, step it in place and store the result. The forward order is x lines then y lines; the
 * adjoint reverses it.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "child.h"
#include "dot_product.h"
#include "extrap_fixture.h"
#include "kro_extrpl_mod.h"
#include "kro_fftwv3_mod.h"
#include "kro_fixture.h"
#include "kro_kernel_mod.h"
#include "kro_wnbmap_mod.h"
#include "line_fixture.h"

using namespace extrap_test;
using cd = std::complex<double>;
using kro_extrpl_mod::coef_t;

namespace {

using line_test::csp;
using line_test::dense;
using line_test::dense_solve;
using line_test::line_t;
using line_test::random_line;
using line_test::sp;
using line_test::to_dense;
using line_test::vsp;
using line_test::widen;

// The length of x sets the size, so m must have at least that many rows and columns. The sum runs
// in double precision, which keeps the reference's rounding well below that of the
// single-precision kernels it judges.
std::vector<cd> matvec(const dense& m, const std::vector<cd>& x) {
    std::vector<cd> y(x.size(), 0.0);
    for (std::size_t i = 0; i < x.size(); ++i)
        for (std::size_t j = 0; j < x.size(); ++j) y[i] += m[i][j] * x[j];
    return y;
}

double max_diff(const std::vector<cd>& a, const std::vector<cd>& b) {
    double m = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) m = std::max(m, std::abs(a[k] - b[k]));
    return m;
}

// Work vectors of the finite-difference steps, sized exactly.
struct Work {
    core::FArray<float, 1> r;
    core::FArray<cmplx, 1> c;
    // The sizes are the least the steps accept: a 4 x 4 slice needs 5 (4 + 4) = 40 complex
    // elements, and the stop test shows that 39 are refused. Exact sizes leave no spare room for a
    // kernel that would use more.
    Work(int nx, int ny) : r(nx + ny), c(5 * (nx + ny)) {}
};

// One finite-difference step's settings.
struct FdCase {
    std::string name;
    int nx, ny, dip;
    // bullet selects the form in which off-diagonals come from products of neighbouring velocities
    // instead of the row's own velocity. errflt turns the error filter on; without it the implicit
    // step still damps the evanescent wavenumbers.
    bool bullet, errflt;
    // Sets the end rows, whose diagonal is 1 - (1 + bndp) x. A value of 0 leaves 1 - x, a zero
    // slope at the end; 1 gives 1 - 2 x, as in an inner row with a zero sample beyond the end.
    cmplx bndp;
    // A dimensionless constant added to the real part of the coefficient of the second difference,
    // in the line systems and in the filter's response alike; the two must agree for the filter to
    // undo the lines.
    float trick;
};

std::string describe(const FdCase& c, int opsign) {
    return c.name + " (" + std::to_string(c.nx) + "x" + std::to_string(c.ny) + ", dip " + std::to_string(c.dip) +
           ", opsign " + std::to_string(opsign) + ")";
}

// A Gaussian packet centred in the slice, tilted by (kx, ky).
field packet(int nx, int ny, float dx, float dy, double kx, double ky, double width) {
    field a(nx, ny);
    for (int iy = 1; iy <= ny; ++iy)
        for (int ix = 1; ix <= nx; ++ix) {
            // The origin is the sample with index nx / 2 + 1: for 96 samples of 10 m that is ix =
            // 49, and x runs from -480 to 470 m. At 470 m a packet of width 100 has fallen to
            // exp(-22), about 3e-10, so neither the line ends nor the periodic transform see it.
            const double x = (ix - 1 - nx / 2) * dx, y = (iy - 1 - ny / 2) * dy;
            a(ix, iy) = cmplx(std::exp(-(x * x + y * y) / (width * width)) * std::polar(1.0, kx * x + ky * y));
        }
    return a;
}

// The second argument is the reference: the largest difference is divided by its largest
// magnitude, so it must not be zero throughout, and swapping the arguments changes the scale.
double rel_diff(const field& a, const field& b) { return dottest::max_abs_diff(a, b) / dottest::max_abs(b); }

}  // namespace

// ---------------------------------------------------------------------------
// Tridiagonal solver and line step.

TEST(FdLineSolver, TridiagonalSolveMatchesDenseSolve) {
    // The sizes include the degenerate systems: one row, where the solve is a single division, and
    // two rows, where both are end rows without an inner one between them.
    for (int n : {1, 2, 3, 8, 33}) {
        SCOPED_TRACE(n);
        line_t a = random_line(n, 1 + n), b = random_line(n, 2 + n), c = random_line(n, 3 + n),
               r = random_line(n, 4 + n), u(n);
        for (auto& v : b) v += cmplx(0.5f, 2.5f);                                // a well-conditioned complex system
        a[0] = c[n - 1] = cmplx(std::numeric_limits<float>::quiet_NaN(), 0.0f);  // never read
        const auto want = dense_solve(to_dense(a, b, c), widen(r));
        kro_extrpl_mod::ctridiag(csp(a), csp(b), csp(c), sp(r), sp(u), n);
        // The bound is absolute for small solutions and relative for large ones: a largest value
        // of 3 allows 2e-6 (1 + 3) = 8e-6.
        EXPECT_LT(max_diff(widen(u), want), 2e-6 * (1.0 + dottest::max_abs(want)));
    }
    // Quotients whose operands' squared magnitudes leave single precision
    // (above 3.4e38, below 1.2e-38) are still exact.
    for (float scale : {1e20f, 1e-24f}) {
        SCOPED_TRACE(scale);
        line_t a(2), b(2), c(2), r(2), u(2);
        // With scale 1e20 the squared magnitude of 3 + 4i is 25e40, beyond single precision; with
        // 1e-24 it is 25e-48 and underflows to zero. The quotient itself does not depend on the
        // scale: 5 / (3 + 4i) = 0.6 - 0.8i, and 2 / 2i = -i in the second row.
        b[0] = cmplx(3.0f * scale, 4.0f * scale);
        b[1] = cmplx(0.0f, 2.0f * scale);
        // Zero couplings split the system into two separate divisions, so the expected values
        // follow by hand and an error can only come from the complex quotient.
        c[0] = cmplx(0.0f, 0.0f);
        a[1] = cmplx(0.0f, 0.0f);
        r[0] = cmplx(5.0f * scale, 0.0f);
        r[1] = cmplx(2.0f * scale, 0.0f);
        kro_extrpl_mod::ctridiag(csp(a), csp(b), csp(c), sp(r), sp(u), 2);
        EXPECT_NEAR(u[0].real(), 0.6f, 1e-6f);
        EXPECT_NEAR(u[0].imag(), -0.8f, 1e-6f);
        EXPECT_NEAR(u[1].real(), 0.0f, 1e-6f);
        EXPECT_NEAR(u[1].imag(), -1.0f, 1e-6f);
    }
}

// The forward line step is T^-1 conj(T) w; the adjoint step on the
// conjugate-transposed system is its adjoint, for both system forms.
TEST(FdLineSolver, LineStepAndItsAdjoint) {
    const std::vector<float> vel = {1500, 1800, 2600, 2100, 3000, 2500, 1700, 2200, 1900};
    const int nh = static_cast<int>(vel.size());
    const float ws = 40.0f, dh = 10.0f, dz = 8.0f;
    for (bool bullet : {false, true})
        for (int opsign : {1, -1}) {
            SCOPED_TRACE(std::to_string(bullet) + " " + std::to_string(opsign));
            const cmplx bndp(0.2f, -0.1f);
            // The callback follows the dot-product test's convention: forward reads modl and
            // writes data, adjoint the other way round, and add keeps what the output already
            // holds. The line step works in place, so the input is copied to w and stays unchanged
            // for the caller.
            auto op = [&](bool adj, bool add, line_t& modl, line_t& data) {
                line_t ah(nh), bh(nh), ch(nh), rh(nh);
                // The system is built anew for the direction asked for, since ifd_dfrterm expects
                // diagonals made with the same adj flag. The coefficient pair is the first
                // splitting step of dip 80.
                kro_extrpl_mod::ifd_sysform(adj, sp(ah), sp(bh), sp(ch), vsp(vel), ws, dh, dz, 0.45728958f, 0.22269198f,
                                            0.14f, bndp, nh, opsign, bullet);
                line_t w = adj ? data : modl;
                kro_extrpl_mod::ifd_dfrterm(adj, sp(w), csp(ah), csp(bh), csp(ch), sp(rh), nh);
                line_t& out = adj ? modl : data;
                for (int j = 0; j < nh; ++j) out[j] = (add ? out[j] : cmplx{}) + w[j];
            };
            dottest::expect_adjoint(op, line_t(nh), line_t(nh));

            line_t ah(nh), bh(nh), ch(nh), rh(nh), w = random_line(nh, 5);
            kro_extrpl_mod::ifd_sysform(false, sp(ah), sp(bh), sp(ch), vsp(vel), ws, dh, dz, 0.5f, 0.25f, 0.14f, bndp,
                                        nh, opsign, bullet);
            const dense t = to_dense(ah, bh, ch);
            // This is the elementwise conjugate, not the conjugate transpose. The two differ in
            // the plain form, where a row's off-diagonals come from its own velocity and T is not
            // symmetric, so transposing here would describe another operator.
            dense tbar = t;
            for (auto& row : tbar)
                for (auto& v : row) v = std::conj(v);
            const auto want = dense_solve(t, matvec(tbar, widen(w)));
            kro_extrpl_mod::ifd_dfrterm(false, sp(w), csp(ah), csp(bh), csp(ch), sp(rh), nh);
            EXPECT_LT(max_diff(widen(w), want), 1e-5);
        }
}

// Lines holding rows at line_velocity keep their pivots: a constant
// velocity at the bound, and lines where every second sample lies at the
// bound and the others far above it (which the kernels' velocity check
// refuses: it holds every sample to the bound), for every dip of both
// keywords, both forms, zero-slope, zero and radiating ends, both phase
// signs and both directions; the line steps come out finite.
TEST(FdLineSolver, LinesAtTheKernelsVelocityBoundKeepTheirPivots) {
    struct Grid {
        float ws, dz, dh;
    };
    // Frequency, depth step and line spacing of three quite different scales; dz / dh is 1, 1 and
    // 5. The bound is computed afresh for each of them, so the test follows line_velocity instead
    // of fixed velocities.
    const Grid grids[] = {{5.0f, 10.0f, 10.0f}, {1.2566371f, 1.0f, 1.0f}, {6.2831855f, 0.025f, 0.005f}};
    // The dips are the ones the two steps accept: the implicit step refuses others with its
    // message, and so does the Fourier one. A dip added to a kernel belongs in its list here too.
    const std::pair<const char*, std::vector<std::int32_t>> keywords[] = {
        {"impfd", {15, 45, 65, 79, 80, 87, 89, 90}}, {"foufd", {45, 65, 75}}};
    // With bndp = 1 - exp(0.7i) the end diagonal is 1 - (2 - exp(0.7i)) x. That is an inner row
    // whose missing neighbour equals the end sample turned by 0.7 rad, a wave leaving the line.
    const cmplx radiating = cmplx(1.0f, 0.0f) - std::polar(1.0f, 0.7f);
    for (const auto& [oper, dips] : keywords)
        for (const std::int32_t dip : dips)
            for (const auto& grid : grids)
                for (const cmplx bndp : {cmplx(0.0f, 0.0f), cmplx(1.0f, 0.0f), radiating}) {
                    base_struct_mod::extrap_settings ex;
                    ex.oper = oper;
                    ex.fd = {dip, 0.14f, bndp, false, false};
                    const float bound = kro_kernel_mod::line_velocity(ex, grid.ws, grid.dz, grid.dh);
                    for (const float high : {bound, 1e4f * bound})
                        for (const int nh : {2, 3, 40}) {
                            std::vector<float> vel(nh, bound);
                            // Odd indices get the high velocity, so the first sample stays at the
                            // bound: two samples give bound, high. When high equals the bound the
                            // line is constant, which covers the first kind of line with the same
                            // code.
                            for (int j = 1; j < nh; j += 2) vel[j] = high;
                            // One per cent below the bound, the same ratio the Fourier step's
                            // reference has to the slowest velocity elsewhere in these tests. The
                            // constant line then asks ffd_coeffts for 1 / 0.99 = 1.0101, the other
                            // for a ratio of 10101.
                            const float vref = 0.99f * bound;
                            const bool ifd = std::string(oper) == "impfd";
                            float alph = 0.0f, beta = 0.0f;
                            coef_t alphs{}, betas{};
                            // The Fourier correction has a single system per line, so the loop
                            // over splitting steps runs once. For the implicit step ifd_coeffts
                            // overwrites this, with 5 for dip 90.
                            std::int32_t nstep = 1;
                            if (ifd)
                                kro_extrpl_mod::ifd_coeffts(alphs, betas, nstep, dip);
                            else
                                kro_extrpl_mod::ffd_coeffts(alph, beta, high / vref, dip);
                            for (bool bullet : {false, true})
                                for (int opsign : {1, -1})
                                    for (bool adj : {false, true})
                                        for (std::int32_t is = 0; is < nstep; ++is) {
                                            // Each system starts from the same fresh random line,
                                            // so a value growing in one splitting step cannot be
                                            // hidden or enlarged by the steps before it.
                                            line_t ah(nh), bh(nh), ch(nh), rh(nh), w = random_line(nh, 7);
                                            if (ifd)
                                                kro_extrpl_mod::ifd_sysform(adj, sp(ah), sp(bh), sp(ch), vsp(vel),
                                                                            grid.ws, grid.dh, grid.dz, alphs[is],
                                                                            betas[is], 0.14f, bndp, nh, opsign, bullet);
                                            else
                                                kro_extrpl_mod::ffd_sysform(adj, sp(ah), sp(bh), sp(ch), vsp(vel),
                                                                            vref, grid.ws, grid.dh, grid.dz, alph,
                                                                            beta, 0.14f, bndp, dip, nh, opsign, bullet);
                                            kro_extrpl_mod::ifd_dfrterm(adj, sp(w), csp(ah), csp(bh), csp(ch), sp(rh),
                                                                        nh);
                                            // A pivot of exactly zero ends the program inside
                                            // ctridiag with its own message. This loop covers the
                                            // other outcome, a pivot so small that the quotients
                                            // overflow to infinity or become NaN.
                                            for (const cmplx x : w)
                                                ASSERT_TRUE(std::isfinite(x.real()) && std::isfinite(x.imag()))
                                                    << oper << " " << dip << " " << nh << " " << high;
                                        }
                        }
                }
}

// ---------------------------------------------------------------------------
// Coefficient tables.

TEST(ImplicitFd, CoefficientTable) {
    struct Row {
        int dip, nstep;
        std::vector<float> alph, beta;
    };
    // The number of splitting steps grows with the dip, from one pair up to dip 79 to five for dip
    // 90. The values are compared exactly, so a digit changed in a kernel constant shows here even
    // where the tolerances of the other tests would hide it.
    const std::vector<Row> rows = {
        {15, 1, {0.5f}, {0.0f}},
        {45, 1, {0.5f}, {0.25f}},
        {65, 1, {0.47824207f}, {0.37636954f}},
        {79, 1, {0.4575f}, {0.4575f}},
        {80, 2, {0.45728958f, 0.04031516f}, {0.22269198f, 0.87398165f}},
        {87, 3, {0.4142366f, 0.08131288f, 0.00421042f}, {0.15084392f, 0.7444181f, 0.97292614f}},
        {89,
         4,
         {0.36701325f, 0.11759201f, 0.01485351f, 0.000523275f},
         {0.105756626f, 0.61452067f, 0.91943264f, 0.9940651f}},
        {90,
         5,
         {0.31801382f, 0.14379808f, 0.033860918f, 0.004172967f, 0.000153427f},
         {0.073588215f, 0.48334077f, 0.82491857f, 0.964828f, 0.99737024f}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.dip);
        coef_t alph, beta;
        // Markers that are no coefficients: the slots beyond nstep must still hold them
        // afterwards. For dip 80, two steps, slots 0 and 1 are compared with the table and slots 2
        // to 4 with -7 and -9.
        alph.fill(-7.0f);
        beta.fill(-9.0f);
        std::int32_t nstep = 0;
        kro_extrpl_mod::ifd_coeffts(alph, beta, nstep, r.dip);
        // This has to stop the test: the loop below indexes the row's vectors up to nstep, and
        // they hold just r.nstep values.
        ASSERT_EQ(nstep, r.nstep);
        for (int k = 0; k < 5; ++k) {
            EXPECT_EQ(alph[k], k < nstep ? r.alph[k] : -7.0f) << k;
            EXPECT_EQ(beta[k], k < nstep ? r.beta[k] : -9.0f) << k;
        }
    }
}

TEST(FourierFd, CoefficientPairs) {
    struct Row {
        int dip;
        float mmax, alph, beta;
    };
    // mmax is the largest velocity over the reference. Pairs around a limit show to which side it
    // belongs: 1.74 still takes the first pair of dip 75 and 1.75 the second, 3.2 the fourth and
    // 3.25 the fifth. The huge and infinite ratios must end in the last pair.
    const std::vector<Row> rows = {
        {45, 9.0f, 0.5f, 0.25f},         {65, 9.0f, 0.47824207f, 0.37636954f},
        {75, 0.5f, 0.48879f, 0.43151f},  {75, 1.0f / 0.99f, 0.48879f, 0.43151f},
        {75, 1.74f, 0.48879f, 0.43151f}, {75, 1.75f, 0.48686f, 0.43297f},
        {75, 2.2f, 0.48686f, 0.43297f},  {75, 2.25f, 0.4823f, 0.43601f},
        {75, 2.75f, 0.47826f, 0.43848f}, {75, 3.2f, 0.47826f, 0.43848f},
        {75, 3.25f, 0.47494f, 0.44032f}, {75, 10.0f, 0.47494f, 0.44032f},
        {75, 1e30f, 0.47494f, 0.44032f}, {75, std::numeric_limits<float>::infinity(), 0.47494f, 0.44032f},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.dip) + " mmax " + std::to_string(r.mmax));
        float alph = -1.0f, beta = -1.0f;
        kro_extrpl_mod::ffd_coeffts(alph, beta, r.mmax, r.dip);
        EXPECT_EQ(alph, r.alph);
        EXPECT_EQ(beta, r.beta);
    }
}

// ---------------------------------------------------------------------------
// Line systems.

TEST(ImplicitFd, LineSystemRowsAndForms) {
    const std::vector<float> vel = {1600, 2400, 2000, 3100};
    const float ws = 30.0f, dh = 12.5f, dz = 10.0f, alph = 0.47824207f, beta = 0.37636954f, trick = 0.14f;
    // Builds one system and spreads its diagonals into a matrix, so rows, columns and transposes
    // can be compared by index. The spacing, coefficients and trick are shared by the whole test;
    // direction, form, end rows, velocities and sign vary.
    auto build = [&](bool adj, bool bullet, cmplx bndp, const std::vector<float>& v, int opsign) {
        const int n = static_cast<int>(v.size());
        line_t ah(n), bh(n), ch(n);
        kro_extrpl_mod::ifd_sysform(adj, sp(ah), sp(bh), sp(ch), vsp(v), ws, dh, dz, alph, beta, trick, bndp, n, opsign,
                                    bullet);
        return to_dense(ah, bh, ch);
    };
    for (int opsign : {1, -1}) {
        SCOPED_TRACE(opsign);
        // Plain form: x per point, rows 1 + x D2, end rows by bndp.
        for (cmplx bndp : {cmplx(0.0f, 0.0f), cmplx(1.0f, 0.0f), cmplx(0.3f, 0.4f)}) {
            const dense t = build(false, false, bndp, vel, opsign);
            for (int j = 0; j < 4; ++j) {
                const double v = vel[j];
                // For v = 2000, v / (ws dh) = 2000 / 375 = 5.333, so the real part is 0.14 +
                // 0.3764 x 28.44 = 10.85. The imaginary part is -0.4782 x 10 x 2000 / (2 x 30 x
                // 156.25) = -1.02 with opsign 1, and changes sign with opsign.
                const cd x(trick + beta * v * v / (double(ws) * ws * dh * dh),
                           -opsign * alph * dz * v / (2.0 * ws * dh * dh));
                // The second difference has -2 on its diagonal, hence 1 - 2x. In the two end rows
                // -(1 + bndp) takes its place, since one of their neighbours does not exist.
                const cd diag = (j == 0 || j == 3) ? 1.0 - x * (1.0 + cd(bndp)) : 1.0 - 2.0 * x;
                EXPECT_LT(std::abs(t[j][j] - diag), 1e-6 * std::abs(diag)) << j;
                if (j > 0) {
                    EXPECT_LT(std::abs(t[j][j - 1] - x), 1e-6 * std::abs(x)) << j;
                }
                if (j < 3) {
                    EXPECT_LT(std::abs(t[j][j + 1] - x), 1e-6 * std::abs(x)) << j;
                }
            }
            if (bndp == cmplx(1.0f, 0.0f)) {
                EXPECT_LT(std::abs(t[0][0] - (1.0 - 2.0 * t[0][1])), 1e-6 * std::abs(t[0][0]));
            }
        }
        for (bool bullet : {false, true}) {
            // The adjoint system is the conjugate transpose.
            const dense f = build(false, bullet, {0.2f, 0.1f}, vel, opsign);
            const dense a = build(true, bullet, {0.2f, 0.1f}, vel, opsign);
            // The comparison is exact, without a tolerance: the adjoint must hold the very same
            // rounded values as the forward system, conjugated and with its two off-diagonals
            // exchanged between rows. Recomputing them from another expression could fail here by
            // one bit.
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) EXPECT_EQ(a[i][j], std::conj(f[j][i])) << i << j;
        }
        // Neighbour-product rows against the formula: off-diagonals from the
        // two velocities they couple, the diagonal from the point's own,
        //   x(p, q) = trick + beta p q / (ws dh)^2 - i opsign alph dz sqrt(p q) / (2 ws dh^2).
        {
            const cmplx bndp(0.3f, 0.4f);
            const dense t = build(false, true, bndp, vel, opsign);
            // Swapping p and q leaves this unchanged, so rows j and j + 1 share one coupling. With
            // p = q it reduces to the plain form's coefficient, which is why the diagonal uses
            // x(vo, vo).
            auto x = [&](double p, double q) {
                return cd(trick + beta * p * q / (double(ws) * ws * dh * dh),
                          -opsign * double(alph) * dz * std::sqrt(p * q) / (2.0 * ws * dh * dh));
            };
            for (int j = 0; j < 4; ++j) {
                const double vo = vel[j];
                const cd diag = (j == 0 || j == 3) ? 1.0 - x(vo, vo) * (1.0 + cd(bndp)) : 1.0 - 2.0 * x(vo, vo);
                EXPECT_LT(std::abs(t[j][j] - diag), 1e-6 * std::abs(diag)) << j;
                if (j > 0) {
                    const cd a = x(vo, vel[j - 1]);
                    EXPECT_LT(std::abs(t[j][j - 1] - a), 1e-6 * std::abs(a)) << j;
                }
                if (j < 3) {
                    const cd c = x(vo, vel[j + 1]);
                    EXPECT_LT(std::abs(t[j][j + 1] - c), 1e-6 * std::abs(c)) << j;
                }
            }
        }
        // Neighbour products make the system symmetric; in constant velocity
        // both forms agree.
        const dense s = build(false, true, {}, vel, opsign);
        for (int j = 0; j < 3; ++j) EXPECT_LT(std::abs(s[j][j + 1] - s[j + 1][j]), 1e-6 * std::abs(s[j][j + 1]));
        const std::vector<float> flat(5, 2300.0f);
        const dense p = build(false, false, {}, flat, opsign), q = build(false, true, {}, flat, opsign);
        // Exact equality is asked for: in constant velocity the neighbour products must round to
        // the same bits as the plain form. The Fourier systems are allowed a small difference at
        // this point.
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 5; ++j) EXPECT_EQ(p[i][j], q[i][j]);
    }
}

TEST(FourierFd, LineSystemRowsAndForms) {
    const std::vector<float> vel = {2000, 2600, 2150, 3400, 2050};
    // The reference is 0.99 x 2000, below every sample, so v - vref is positive along the whole
    // line and the sign of the imaginary part is set by opsign alone.
    const float vref = 1980.0f, ws = 25.0f, dh = 10.0f, dz = 10.0f, trick = 0.14f;
    auto build = [&](bool adj, bool bullet, int dip, const std::vector<float>& v, int opsign, cmplx bndp = {}) {
        const int n = static_cast<int>(v.size());
        line_t ah(n), bh(n), ch(n);
        float alph, beta;
        // The ratio 1.5 is given rather than taken from the velocities; for dip 75 it lies in the
        // first range, below 1.75, so the pair is 0.48879 and 0.43151.
        kro_extrpl_mod::ffd_coeffts(alph, beta, 1.5f, dip);
        kro_extrpl_mod::ffd_sysform(adj, sp(ah), sp(bh), sp(ch), vsp(v), vref, ws, dh, dz, alph, beta, trick, bndp, dip,
                                    n, opsign, bullet);
        return to_dense(ah, bh, ch);
    };
    for (int opsign : {1, -1})
        for (int dip : {45, 65, 75}) {
            SCOPED_TRACE(std::to_string(opsign) + " dip " + std::to_string(dip));
            float alph, beta;
            kro_extrpl_mod::ffd_coeffts(alph, beta, 1.5f, dip);
            // Plain form against the formula.
            const cmplx bndp(0.25f, -0.5f);
            const dense t = build(false, false, dip, vel, opsign, bndp);
            for (int j = 0; j < 5; ++j) {
                const double v = vel[j], vr = vref;
                // Dip 45 has the cross term v vref, the other two dips do not. For dip 45 with v =
                // 2000 and vref = 1980: 0.25 (4000000 + 3960000 + 3920400) = 2970100, which over
                // (25 x 10)^2 = 62500 is 47.5.
                const double b = dip == 45 ? beta * (v * v + v * vr + vr * vr) : beta * (v * v + vr * vr);
                const double q = opsign * dz * alph / (2.0 * ws * dh * dh);
                // The imaginary part is proportional to v - vref, so it vanishes at the reference.
                // There T is real, conj(T) equals T, and the line step T^-1 conj(T) changes
                // nothing.
                const cd c(b / (double(ws) * ws * dh * dh) + trick, -q * (v - vr));
                const cd diag = (j == 0 || j == 4) ? 1.0 - (1.0 + cd(bndp)) * c : 1.0 - 2.0 * c;
                EXPECT_LT(std::abs(t[j][j] - diag), 1e-6 * std::abs(diag)) << j;
                if (j > 0) {
                    EXPECT_LT(std::abs(t[j][j - 1] - c), 1e-6 * std::abs(c)) << j;
                }
            }
            // Neighbour-product rows against the formula, with
            // B(v) = beta (v^2 + v vref + vref^2) (dip 45) or beta (v^2 + vref^2):
            // c(v) = B(v) / (ws dh)^2 + trick - i q (v - vref) on the diagonal,
            // sqrt(B(p) B(q)) / (ws dh)^2 + trick - i q (1 - vref / p) sqrt(p q)
            // between p and q, p the neighbour.
            {
                const dense t = build(false, true, dip, vel, opsign, bndp);
                const double vr = vref, w2 = double(ws) * ws * dh * dh, q = opsign * dz * double(alph) / (2.0 * ws * dh * dh);
                auto b = [&](double v) {
                    return dip == 45 ? beta * (v * v + v * vr + vr * vr) : beta * (v * v + vr * vr);
                };
                // The arguments are not interchangeable: the factor 1 - vref / p uses the
                // neighbour p alone. Between 2600 and 2000 it is 0.238 seen from the slow sample
                // and 0.010 seen from the fast one, so the system is not symmetric, unlike the
                // implicit step's.
                auto off = [&](double p, double v) {
                    return cd(std::sqrt(b(p) * b(v)) / w2 + trick, -q * (1.0 - vr / p) * std::sqrt(p * v));
                };
                for (int j = 0; j < 5; ++j) {
                    const double v = vel[j];
                    const cd c(b(v) / w2 + trick, -q * (v - vr));
                    const cd diag = (j == 0 || j == 4) ? 1.0 - (1.0 + cd(bndp)) * c : 1.0 - 2.0 * c;
                    EXPECT_LT(std::abs(t[j][j] - diag), 1e-6 * std::abs(diag)) << j;
                    if (j > 0) {
                        const cd a = off(vel[j - 1], v);
                        EXPECT_LT(std::abs(t[j][j - 1] - a), 1e-6 * std::abs(a)) << j;
                    }
                    if (j < 4) {
                        const cd a = off(vel[j + 1], v);
                        EXPECT_LT(std::abs(t[j][j + 1] - a), 1e-6 * std::abs(a)) << j;
                    }
                }
            }
            for (bool bullet : {false, true}) {
                // These two use zero end coefficients through the default argument. As for the
                // implicit systems the match is exact, so both directions must come from the same
                // rounded products.
                const dense f = build(false, bullet, dip, vel, opsign), a = build(true, bullet, dip, vel, opsign);
                for (int i = 0; i < 5; ++i)
                    for (int j = 0; j < 5; ++j) EXPECT_EQ(a[i][j], std::conj(f[j][i])) << i << j;
            }
            // Constant velocity: both forms agree up to rounding; at vref
            // the system is real.
            const std::vector<float> flat(4, 2400.0f), atref(4, vref);
            const dense p = build(false, false, dip, flat, opsign), q = build(false, true, dip, flat, opsign);
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) EXPECT_LT(std::abs(p[i][j] - q[i][j]), 1e-6 * std::abs(p[i][i]));
            for (bool bullet : {false, true}) {
                // With v equal to vref both v - vref and 1 - vref / p are exactly 0, in either
                // form, so the imaginary parts can be compared with 0 without a tolerance.
                const dense r = build(false, bullet, dip, atref, opsign);
                for (const auto& row : r)
                    for (const auto& v : row) EXPECT_EQ(v.imag(), 0.0);
            }
        }
}

// ---------------------------------------------------------------------------
// Error filter.

TEST(ImplicitFd, ErrorFilterAtSpecialWavenumbers) {
    coef_t alph, beta;
    std::int32_t nstep;
    kro_extrpl_mod::ifd_coeffts(alph, beta, nstep, 89);
    for (int opsign : {1, -1}) {
        SCOPED_TRACE(opsign);
        // Wavenumber pairs one by one: zero, kz2 exactly 0, propagating,
        // evanescent.
        Grid h(4, 1, 10.0f, 10.0f);
        // Here wov = 50 / 2500 = 0.02, so wov dz = 0.5. The four kx2 values below give kz2 = 1, 0,
        // 0.64 and -3 with ky2 = 0.
        const float ws = 50.0f, vref = 2500.0f, dz = 25.0f, wov = ws / vref, wov2 = wov * wov;
        h.kx2(1) = 0.0f;
        h.kx2(2) = wov2;
        h.kx2(3) = 0.36f * wov2;
        h.kx2(4) = 4.0f * wov2;
        h.ky2(1) = 0.0f;
        cmplx fwd[4], adj[4];
        for (bool a : {false, true}) {
            for (int k = 1; k <= 4; ++k) h.slice(k, 1) = {0.6f, -0.8f};
            kro_extrpl_mod::ifd_errfltr(a, h.slice, h.kx2, h.ky2, alph, beta, 0.14f, ws, vref, dz,
                                        {4, 1, 10.0f, 10.0f}, nstep, opsign);
            for (int k = 0; k < 4; ++k) (a ? adj : fwd)[k] = h.slice(k + 1, 1);
        }
        // At wavenumber zero the phase sqrt(kz2) - 1 is 0 and the second difference of a constant
        // is 0, so both line responses are 1. The weight is exactly 1 and the sample must come
        // back bit for bit.
        EXPECT_EQ(fwd[0], cmplx(0.6f, -0.8f));
        EXPECT_EQ(adj[0], cmplx(0.6f, -0.8f));
        for (int k : {1, 2}) {
            // Unit-modulus weights, conjugate between the two directions.
            const cd wf = cd(fwd[k]) / cd(0.6, -0.8), wa = cd(adj[k]) / cd(0.6, -0.8);
            EXPECT_NEAR(std::abs(wf), 1.0, 1e-6) << k;
            EXPECT_LT(std::abs(wa - std::conj(wf)), 1e-6) << k;
        }
        // exp(-0.5 x 1.732) = 0.42. The damping is a real factor, so the adjoint applies the same
        // one and the two directions must agree exactly.
        const float damp = std::exp(-wov * dz * std::sqrt(3.0f));
        EXPECT_EQ(fwd[3], adj[3]);
        EXPECT_FLOAT_EQ(fwd[3].real(), 0.6f * damp);
        EXPECT_FLOAT_EQ(fwd[3].imag(), -0.8f * damp);

        // Every weight against its formula, dx and dy apart, four splitting
        // steps; kx2 = wov^2 with ky2 = 0 is kz2 exactly 0, propagating.
        Grid e(5, 3, 10.0f, 15.0f);
        // Both lists are in units of wov^2, so kz2 is 1 minus one entry of each. For example 0.5
        // and 0.25 leave 0.25, propagating, while 0.36 and 0.7 leave -0.06, just evanescent: the
        // limit is crossed by the sum even where neither term passes it alone.
        const float kx2s[5] = {0.0f, 1.0f, 0.36f, 4.0f, 0.5f}, ky2s[3] = {0.0f, 0.25f, 0.7f};
        for (int ix = 1; ix <= 5; ++ix) e.kx2(ix) = kx2s[ix - 1] * wov2;
        for (int iy = 1; iy <= 3; ++iy) e.ky2(iy) = ky2s[iy - 1] * wov2;
        // Guards the fixture: a kz2 rounded just below 0 would be damped by a factor near 1,
        // whereas the propagating side at 0 turns the phase by -0.5 rad and divides by the line
        // responses. The expected values would then belong to the wrong branch.
        ASSERT_EQ(1.0f - e.kx2(2) / wov2 - e.ky2(1) / wov2, 0.0f);
        const float trick = 0.14f;
        // The second-difference symbol in single precision, as the filter
        // forms it; the rest in double.
        auto response = [&](float k2, float dh) {
            // This is the symbol of the negative second difference over dh^2, which tends to k2
            // for small wavenumbers. It is what the lines really apply, so the filter has to
            // divide by it and not by the exact k2.
            const double lapl = (2.0f - 2.0f * std::cos(std::sqrt(k2) * dh)) / (dh * dh);
            cd acc = 1.0;
            for (int k = 0; k < nstep; ++k) {
                const double f = opsign * 0.5 * dz * alph[k] / double(wov);
                // This is the line coefficient times dh^2 with its velocity at the reference:
                // trick dh^2 + beta / wov^2. Hence den is the symbol of 1 + x D2, and conj(den) /
                // den, of modulus 1, that of one line step.
                const double b = trick * double(dh) * dh + beta[k] / (double(wov) * wov);
                const cd den(1.0 - b * lapl, f * lapl);
                acc *= std::conj(den) / den;
            }
            return acc;
        };
        for (bool a : {false, true}) {
            SCOPED_TRACE(a ? "adjoint" : "forward");
            for (int q = 0; q < 15; ++q) e.slice.data()[q] = {0.6f, -0.8f};
            kro_extrpl_mod::ifd_errfltr(a, e.slice, e.kx2, e.ky2, alph, beta, trick, ws, vref, dz,
                                        {5, 3, e.dx, e.dy}, nstep, opsign);
            for (int iy = 1; iy <= 3; ++iy)
                for (int ix = 1; ix <= 5; ++ix) {
                    const double kz2 = 1.0 - kx2s[ix - 1] - ky2s[iy - 1];
                    cd want;
                    if (kz2 >= 0.0) {
                        // The numerator is the exact phase with the thin lens's phase wov dz
                        // already taken off, which accounts for the - 1. Dividing by the x and y
                        // responses removes what the lines will have done, so lens, lines and
                        // filter together give the exact phase at the reference.
                        want = std::polar(1.0, opsign * double(wov) * dz * (std::sqrt(kz2) - 1.0)) /
                               (response(e.kx2(ix), e.dx) * response(e.ky2(iy), e.dy));
                        if (a) want = std::conj(want);
                    } else {
                        want = std::exp(-double(wov) * dz * std::sqrt(-kz2));
                    }
                    const cd got = cd(e.slice(ix, iy)) / cd(0.6, -0.8);
                    EXPECT_LT(std::abs(got - want), 1e-5 * std::abs(want)) << ix << " " << iy;
                }
        }
    }
}

// ---------------------------------------------------------------------------
// Whole steps: what they compute.

// In constant velocity the filter makes the implicit step the exact phase
// shift for a packet away from the edges; without it a wide-angle packet
// carries the dip-45 phase error. The line steps preserve energy.
TEST(ImplicitFd, PacketInConstantVelocityFollowsThePhaseShift) {
    const int n = 96;
    // With wov = 0.157 the packet's slowness components are 0.5 and 0.2 of it, so the sine of its
    // angle is sqrt(0.29) = 0.54, about 33 degrees. That is steep enough for the dip-45
    // approximation to show its error.
    const float v0 = 2000.0f, ws = 2.0f * 3.1415927f * 50.0f, dz = 10.0f;
    const double wov = ws / v0;
    Grid g(n, n, 10.0f, 10.0f);
    Work w(n, n);
    const auto v = velocity(n, n, v0, v0);
    const field in = packet(n, n, g.dx, g.dy, 0.5 * wov, 0.2 * wov, 100.0);
    for (int opsign : {1, -1})
        for (bool adj : {false, true}) {
            SCOPED_TRACE(std::to_string(opsign) + " " + std::to_string(adj));
            g.load(in);
            kro_extrpl_mod::ssr_phs(adj, g.slice, v, g.kx2, g.ky2, v0, ws, dz, n, n, opsign, g.f, g.i);
            field exact = g.blank();
            g.store(exact, false);
            for (bool errflt : {true, false}) {
                g.load(in);
                kro_extrpl_mod::ssr_ifd(adj, g.slice, v, g.kx2, g.ky2, v0, ws, dz, {n, n, g.dx, g.dy},
                                        {45, 0.14f, {}, false, errflt}, opsign, w.r, w.c, g.f, g.i);
                field out = g.blank();
                g.store(out, false);
                if (errflt) {
                    EXPECT_LT(rel_diff(out, exact), 1e-5);
                    continue;
                }
                // A lower bound on purpose: it proves the packet is tilted enough for the phase
                // error to be visible, without which the tight agreement with the filter would say
                // little about the filter.
                EXPECT_GT(rel_diff(out, exact), 1e-3);
                // The thin lens has modulus 1, and in constant velocity with real end rows T is
                // symmetric, with real and imaginary parts that commute, so T^-1 conj(T) is
                // unitary. The sum of squares is therefore kept up to rounding and the packet's
                // tiny evanescent tail.
                double e_in = 0, e_out = 0;
                for (std::size_t q = 0; q < in.size(); ++q) {
                    e_in += std::norm(cd(in[q]));
                    e_out += std::norm(cd(out[q]));
                }
                EXPECT_NEAR(e_out / e_in, 1.0, 1e-4);
            }
        }
}

// Evanescent energy decays in both finite-difference steps as in the phase
// shift about their reference velocity, forward and adjoint, either sign, the
// implicit step without its filter too; propagating energy follows the phase
// shift. Constant velocity, two packets away from the edges, one of
// propagating and one of evanescent wavenumbers only, measured on the
// wavenumbers of each kind.
TEST(FdSteps, EvanescentEnergyDecaysAsInThePhaseShift) {
    struct Case {
        const char* name;
        bool ffd;
        int dip;
        bool bullet, errflt;
    };
    const Case cases[] = {
        {"impfd dip 45 without filter", false, 45, false, false},
        {"impfd dip 79 without filter, neighbour products", false, 79, true, false},
        {"impfd dip 79 with filter", false, 79, true, true},
        {"foufd dip 45", true, 45, false, false},
        {"foufd dip 75, neighbour products", true, 75, true, false},
    };
    const int n = 96;
    const float v0 = 2000.0f, ws = 2.0f * 3.1415927f * 25.0f, dz = 10.0f;
    const double wov = ws / v0;  // a quarter of the Nyquist wavenumber
    Grid g(n, n, 10.0f, 10.0f);
    Work w(n, n);
    const auto v = velocity(n, n, v0, v0);
    // The two packets lie well inside their own kinds: this one's wavenumber is sqrt(0.09 + 0.04)
    // = 0.36 of the limit wov, the other's sqrt(6.25 + 2.25) = 2.9 of it, about 0.23 and still
    // below the grid's Nyquist wavenumber 0.314.
    const field up = packet(n, n, g.dx, g.dy, 0.3 * wov, -0.2 * wov, 120.0);
    const field down = packet(n, n, g.dx, g.dy, 2.5 * wov, 1.5 * wov, 120.0);
    field in = up;
    for (std::size_t q = 0; q < in.size(); ++q) in[q] += down[q];
    // Squared norm of a - b (b null: of a) over the wavenumbers that
    // propagate (or not) at velocity c.
    auto band = [&](const field& a, const field* b, float c, bool propagating) {
        // Squared radius of the propagating disc at velocity c. A sample exactly on the circle
        // counts as propagating, as in the kernels, where kz2 = 0 is not damped.
        const double wc2 = (double(ws) / c) * (double(ws) / c);
        double e = 0.0;
        for (int iy = 1; iy <= n; ++iy)
            for (int ix = 1; ix <= n; ++ix)
                if ((g.kx2(ix) + double(g.ky2(iy)) <= wc2) == propagating)
                    e += std::norm(cd(a(ix, iy)) - (b ? cd((*b)(ix, iy)) : cd(0.0)));
        return e;
    };
    const field s_in = g.spectrum(in);
    // The fixture: each packet within its own kind of wavenumbers.
    ASSERT_LT(band(g.spectrum(up), nullptr, v0, false), 1e-6 * band(s_in, nullptr, v0, true));
    // The lower velocity is used because the Fourier step's reference, 0.99 v0, has the larger
    // disc. The second packet has to stay outside that one too for a single field to serve both
    // steps.
    ASSERT_LT(band(g.spectrum(down), nullptr, 0.99f * v0, true), 1e-6 * band(s_in, nullptr, v0, false));
    for (const Case& c : cases) {
        const float vref = c.ffd ? 0.99f * v0 : v0;
        for (int opsign : {1, -1})
            for (bool adj : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", opsign " + std::to_string(opsign) + (adj ? ", adjoint" : ""));
                auto phase_shift = [&](float vr) {
                    g.load(in);
                    kro_extrpl_mod::ssr_phs(adj, g.slice, v, g.kx2, g.ky2, vr, ws, dz, n, n, opsign, g.f, g.i);
                    field out = g.blank();
                    g.store(out, false);
                    return g.spectrum(out);
                };
                // Two references are needed for the Fourier step: it carries propagating waves as
                // at the true velocity v0, which its correction approximates, but damps evanescent
                // ones about its own reference vref. For the implicit step both are the same.
                const field exact = phase_shift(v0), exact_ref = phase_shift(vref);
                g.load(in);
                const base_struct_mod::slice_geom geom{n, n, g.dx, g.dy};
                if (c.ffd)
                    kro_extrpl_mod::ssr_ffd(adj, g.slice, v, g.kx2, g.ky2, vref, ws, dz, geom,
                                            {c.dip, 0.14f, {}, c.bullet}, opsign, w.r, w.c, g.f, g.i);
                else
                    kro_extrpl_mod::ssr_ifd(adj, g.slice, v, g.kx2, g.ky2, vref, ws, dz, geom,
                                            {c.dip, 0.14f, {}, c.bullet, c.errflt}, opsign, w.r, w.c, g.f, g.i);
                field out = g.blank();
                g.store(out, false);
                const field s_out = g.spectrum(out);
                // At 2.9 times the limit the amplitude falls by exp(-0.785 sqrt(7.5)) =
                // exp(-2.15), its energy by about 0.014. The check below against 0.05 makes sure
                // that the ratio test is about a band that really decays.
                const double e_down = band(exact_ref, nullptr, vref, false);
                EXPECT_LT(e_down, 0.05 * band(s_in, nullptr, vref, false));  // it does decay
                // Measured: evanescent energy within 2e-6 of the phase shift's;
                // the propagating error 3e-5 at most (dip 79 without the filter).
                EXPECT_NEAR(band(s_out, nullptr, vref, false) / e_down, 1.0, 1e-4);
                // The energy of the difference is measured here, not the difference of energies,
                // so an error of phase counts even though it leaves the energy unchanged.
                EXPECT_LT(band(s_out, &exact, v0, true), 1e-4 * band(exact, nullptr, v0, true));
            }
    }
}

// A thin fast sheet striking obliquely through a 32 x 8 slice (1500 |
// 3900 m/s, 20 Hz, dx = dy = 10 m): a field made only of wavenumbers beyond
// what the lines may take (past their pole at the sheet's velocity: impfd at
// dip 45 ws / (0.5 * 3900), foufd ws / (0.5 sqrt(3900^2 + 3900 vref +
// vref^2))) leaves the forward step with its band kept apart exactly as the
// phase shift at the reference and the local damping after it make it, either
// sign (the adjoint is its exact adjoint: ExtrapolatorAdjoints). The bare
// steps, forward and adjoint, move some of it
// into the band the lines take, where no damping reaches it (measured: 8 to
// 31 per cent of their output; impfd's adjoint, filtered first, 0.08 per
// cent).
TEST(FdSteps, WithBandsApartNothingBeyondTheLinesEntersWhatTheyTake) {
    const int nx = 32, ny = 8;
    const float vlo = 1500.0f, vhi = 3900.0f, ws = 2.0f * 3.1415927f * 20.0f, dz = 10.0f;
    Grid g(nx, ny, 10.0f, 10.0f);
    Work w(nx, ny);
    core::FArray<float, 2> v(nx, ny);
    // The sheet is 3 samples in every 16 along x and moves by 2 samples per row. Over 8 rows that
    // makes 16, one whole period, so the pattern closes on itself across both edges of the 32 x 8
    // slice.
    for (int iy = 1; iy <= ny; ++iy)
        for (int ix = 1; ix <= nx; ++ix) v(ix, iy) = (ix + 2 * iy) % 16 < 3 ? vhi : vlo;
    const base_struct_mod::slice_geom geom{nx, ny, g.dx, g.dy};
    std::mt19937 gen(17);
    for (const bool ffd : {false, true}) {
        const float vref = ffd ? 0.99f * vlo : vlo;
        // The factor 0.5 is the square root of beta = 0.25 for dip 45: the real part of a line's
        // symbol vanishes near beta k^2 v^2 / ws^2 = 1. For impfd this gives 0.5 x 3900 = 1950
        // m/s, for foufd with vref 1485 about 2409 m/s.
        const float vcut = ffd ? 0.5f * std::sqrt(vhi * vhi + vhi * vref + vref * vref) : 0.5f * vhi;
        const double a = (double(ws) / vcut) * (double(ws) / vcut);
        auto beyond = [&](int ix, int iy) { return g.kx2(ix) + double(g.ky2(iy)) > a; };
        // A random field of the band beyond ws / vcut only.
        field in = g.blank();
        dottest::randomize(in, gen);
        g.load(in);
        // The random field goes to the wavenumber domain, loses the part inside the limit and
        // comes back, so that what the steps receive lies wholly beyond it. The checks below are
        // relative to the output, so the scale of this field does not matter.
        base_fftwv3_mod::sfftw_dft_2dx_oper(g.f);
        for (int iy = 1; iy <= ny; ++iy)
            for (int ix = 1; ix <= nx; ++ix)
                if (!beyond(ix, iy)) g.slice.data()[(ix - 1) + (iy - 1) * nx] = cmplx{};
        base_fftwv3_mod::sfftw_dft_2dx_oper(g.i);
        g.store(in, false);
        for (int opsign : {1, -1})
            for (bool adj : {false, true}) {
                SCOPED_TRACE(std::string(ffd ? "foufd" : "impfd") + ", opsign " + std::to_string(opsign) +
                             (adj ? ", adjoint" : ""));
                // Steps the same input with or without the bands kept apart. The input is loaded
                // again for each call because the steps overwrite the slice.
                auto step = [&](bool apart) {
                    g.load(in);
                    if (ffd)
                        kro_extrpl_mod::ssr_ffd(adj, g.slice, v, g.kx2, g.ky2, vref, ws, dz, geom,
                                                {45, 0.14f, {}, false}, opsign, w.r, w.c, g.f, g.i, apart);
                    else
                        kro_extrpl_mod::ssr_ifd(adj, g.slice, v, g.kx2, g.ky2, vref, ws, dz, geom,
                                                {45, 0.14f, {}, false, false}, opsign, w.r, w.c, g.f, g.i, apart);
                    field out = g.blank();
                    g.store(out, false);
                    return out;
                };
                if (!adj) {
                    g.load(in);
                    // The expected result needs no lines at all: a phase shift at the reference,
                    // then the local damping, in that order. Agreement with the step shows that
                    // the lines contributed nothing to this band.
                    kro_extrpl_mod::ssr_phs(false, g.slice, v, g.kx2, g.ky2, vref, ws, dz, nx, ny, opsign, g.f, g.i);
                    kro_extrpl_mod::damp_local(false, g.slice, v, g.kx2, g.ky2, vref, ws, dz, nx, ny, g.f, g.i);
                    field shifted = g.blank();
                    g.store(shifted, false);
                    EXPECT_LT(dottest::max_abs_diff(step(true), shifted), 1e-5 * dottest::max_abs(shifted));
                }
                // The bare step: the share of its output in the band the lines take.
                const field s = g.spectrum(step(false));
                double inside = 0.0, all = 0.0;
                for (int iy = 1; iy <= ny; ++iy)
                    for (int ix = 1; ix <= nx; ++ix) {
                        all += std::norm(cd(s(ix, iy)));
                        if (!beyond(ix, iy)) inside += std::norm(cd(s(ix, iy)));
                    }
                // The threshold lies just under the smallest share measured, 8e-4 for the adjoint
                // of the implicit step. The bare step has to leak visibly, otherwise the input
                // would not exercise the separation checked above.
                EXPECT_GT(inside, 5e-4 * all);
            }
    }
}

// Where the velocity exceeds the reference, the finite-difference correction
// brings the split-step result towards the exact phase shift at the local
// velocity; at the reference it changes nothing.
TEST(FourierFd, CorrectionTowardsTheExactStep) {
    const int n = 96;
    const float v0 = 2000.0f, ws = 2.0f * 3.1415927f * 50.0f, dz = 10.0f;
    const double wov = ws / v0;
    Grid g(n, n, 10.0f, 10.0f);
    Work w(n, n);
    const auto v = velocity(n, n, v0, v0);
    const field in = packet(n, n, g.dx, g.dy, 0.5 * wov, -0.2 * wov, 100.0);
    for (int opsign : {1, -1}) {
        SCOPED_TRACE(opsign);
        // Applies one step to the packet and returns the result. Loading inside the helper lets
        // the exact, split-step and corrected results start from the same field, in whichever
        // order they are made.
        auto run = [&](auto step) {
            g.load(in);
            step();
            field out = g.blank();
            g.store(out, false);
            return out;
        };
        const field exact =
            run([&] { kro_extrpl_mod::ssr_phs(false, g.slice, v, g.kx2, g.ky2, v0, ws, dz, n, n, opsign, g.f, g.i); });
        // The true velocity is 1.25 times this reference, so the split step is exact for vertical
        // waves only and the tilted packet keeps an error for the correction to remove. The bound
        // below asks for at least four fifths of it.
        const float vref = 0.8f * v0;
        const field ssf = run(
            [&] { kro_extrpl_mod::ssr_ssf(false, g.slice, v, g.kx2, g.ky2, vref, ws, dz, n, n, opsign, g.f, g.i); });
        for (int dip : {45, 65, 75}) {
            SCOPED_TRACE(dip);
            const field ffd = run([&] {
                kro_extrpl_mod::ssr_ffd(false, g.slice, v, g.kx2, g.ky2, vref, ws, dz, {n, n, g.dx, g.dy},
                                        {dip, 0.14f, {}, false}, opsign, w.r, w.c, g.f, g.i);
            });
            EXPECT_LT(rel_diff(ffd, exact), 0.2 * rel_diff(ssf, exact));
        }
        // With the reference equal to the velocity the line coefficient is real, so each line step
        // solves T u = T w and returns w. What remains is the rounding of the solves, hence a
        // tolerance instead of equality.
        const field same = run([&] {
            kro_extrpl_mod::ffd_correct(false, g.slice, v, 0.5f, 0.25f, v0, ws, dz, {n, n, g.dx, g.dy},
                                        {45, 0.14f, {}, true}, opsign, w.r, w.c);
        });
        EXPECT_LT(rel_diff(same, in), 1e-4);
    }
}

// A single sample has no neighbour in either direction, so there is no line to solve and the
// Fourier step must reduce to the split step bit for bit. The velocity differs from the reference,
// so the correction phase compared here is not zero.
TEST(FourierFd, OneSampleSliceIsTheSplitStep) {
    Grid g(1, 1), h(1, 1);
    Work w(1, 1);
    core::FArray<float, 2> v(1, 1);
    v(1, 1) = 2750.0f;
    for (bool adj : {false, true})
        for (int opsign : {1, -1}) {
            g.slice(1, 1) = h.slice(1, 1) = {0.3f, -1.2f};
            kro_extrpl_mod::ssr_ffd(adj, g.slice, v, g.kx2, g.ky2, 2500.0f, 60.0f, 12.0f, {1, 1, 10.0f, 10.0f},
                                    {75, 0.14f, {}, true}, opsign, w.r, w.c, g.f, g.i);
            kro_extrpl_mod::ssr_ssf(adj, h.slice, v, h.kx2, h.ky2, 2500.0f, 60.0f, 12.0f, 1, 1, opsign, h.f, h.i);
            EXPECT_EQ(g.slice(1, 1), h.slice(1, 1));
        }
}

// The implicit step is its stages in order: forward the thin lens, every x
// line through steps 1..nstep, every y line, then the filter; the adjoint the
// filter, the y lines, the x lines (steps nstep..1), the thin lens. Without
// errflt the filter's stage is its decay of the evanescent wavenumbers alone.
// Varying velocity, so the stages do not commute.
TEST(ImplicitFd, StepIsItsStagesInOrder) {
    struct Case {
        FdCase c;
        float vref;
        bool evanescent;  // wavenumbers evanescent at vref
    };
    // Dip 90's last step is a nearly singular system at this frequency: its
    // rounding grows 1e4-fold, too much for a decay or transforms made apart,
    // so it runs about a reference at which nothing is evanescent (no
    // transform).
    const std::vector<Case> cases = {
        {{"dip 87, neighbour products, filter", 9, 7, 87, true, true, {0.3f, 0.2f}, 0.14f}, 1500.0f, true},
        {{"dip 90 without filter", 8, 10, 90, false, false, {}, 0.1f}, 100.0f, false},
        {{"dip 45 without filter, evanescent", 8, 10, 45, true, false, {0.3f, 0.2f}, 0.14f}, 1500.0f, true},
    };
    const float ws = 45.0f, dz = 10.0f;
    for (const Case& cs : cases)
        for (bool adj : {false, true}) {
            const FdCase& c = cs.c;
            const float vref = cs.vref;
            const bool evanescent_at_vref = cs.evanescent;
            SCOPED_TRACE(describe(c, -1) + (adj ? " adjoint" : " forward"));
            const int nx = c.nx, ny = c.ny, opsign = -1;
            Grid g(nx, ny, 10.0f, 12.5f);
            // Confirms what each case assumes before comparing. About 100 m/s the limit is 45 /
            // 100 = 0.45, above the largest wavenumber this spacing can hold, sqrt(0.314^2 +
            // 0.251^2) = 0.40; about 1500 m/s it is 0.03 and nearly everything is evanescent.
            ASSERT_EQ(g.propagating_share(ws, vref) < 1.0, evanescent_at_vref);
            Work w(nx, ny);
            const auto v = velocity(nx, ny, 1500.0f, 3500.0f);
            field in(nx, ny);
            std::mt19937 gen(21);
            dottest::randomize(in, gen);
            g.load(in);
            kro_extrpl_mod::ssr_ifd(adj, g.slice, v, g.kx2, g.ky2, vref, ws, dz, {nx, ny, g.dx, g.dy},
                                    {c.dip, c.trick, c.bndp, c.bullet, c.errflt}, opsign, w.r, w.c, g.f, g.i);
            field got = g.blank();
            g.store(got, false);

            coef_t alph, beta;
            std::int32_t nstep;
            kro_extrpl_mod::ifd_coeffts(alph, beta, nstep, c.dip);
            auto lines = [&](bool along_x) {
                const int nh = along_x ? nx : ny, nl = along_x ? ny : nx;
                line_t line(nh), ah(nh), bh(nh), ch(nh), rh(nh);
                std::vector<float> velh(nh);
                for (int l = 1; l <= nl; ++l) {
                    // Copies one line out with its own velocities, since the line routines take
                    // contiguous vectors. The result is written back after the last splitting
                    // step, so the steps of a line follow one another directly.
                    for (int k = 1; k <= nh; ++k) {
                        line(k) = along_x ? g.slice(k, l) : g.slice(l, k);
                        velh[k - 1] = along_x ? v(k, l) : v(l, k);
                    }
                    for (int s = 0; s < nstep; ++s) {
                        // The adjoint of a product reverses its factors: with the three steps of
                        // dip 87 it uses coefficients 2, 1, 0. In varying velocity the steps do
                        // not commute, so the forward order would give another result.
                        const int is = adj ? nstep - 1 - s : s;
                        kro_extrpl_mod::ifd_sysform(adj, sp(ah), sp(bh), sp(ch), vsp(velh), ws, along_x ? g.dx : g.dy,
                                                    dz, alph[is], beta[is], c.trick, c.bndp, nh, opsign, c.bullet);
                        kro_extrpl_mod::ifd_dfrterm(adj, sp(line), csp(ah), csp(bh), csp(ch), sp(rh), nh);
                    }
                    for (int k = 1; k <= nh; ++k) (along_x ? g.slice(k, l) : g.slice(l, k)) = line(k);
                }
            };
            auto filter = [&] {
                // The forward stage transforms, weights and transforms back. Its adjoint swaps the
                // two plans, because the adjoint of a transform is, up to scale, its inverse;
                // ifd_errfltr then works on slots of the conjugate transform and takes adj itself.
                base_fftwv3_mod::sfftw_dft_2dx_oper(adj ? g.i : g.f);
                if (c.errflt) {
                    kro_extrpl_mod::ifd_errfltr(adj, g.slice, g.kx2, g.ky2, alph, beta, c.trick, ws, vref, dz,
                                                {nx, ny, g.dx, g.dy}, nstep, opsign);
                } else {
                    // Damping alone, for the cases without the error filter: propagating
                    // wavenumbers pass unchanged and the others get a real factor, the same in
                    // both directions. The count kept here proves that the stage acted on more
                    // than half the wavenumbers.
                    const double wov = ws / vref;
                    int evanescent = 0;
                    for (int iy = 1; iy <= ny; ++iy)
                        for (int ix = 1; ix <= nx; ++ix) {
                            const double kz2 = 1.0 - (g.kx2(ix) + double(g.ky2(iy))) / (wov * wov);
                            if (kz2 >= 0.0) continue;
                            g.slice(ix, iy) *= float(std::exp(-wov * dz * std::sqrt(-kz2)));
                            ++evanescent;
                        }
                    EXPECT_GT(evanescent, nx * ny / 2);
                }
                base_fftwv3_mod::sfftw_dft_2dx_oper(adj ? g.f : g.i);
            };
            g.load(in);
            if (!adj) {
                kro_extrpl_mod::ifd_sftterm(false, g.slice, v, ws, dz, nx, ny, opsign);
                lines(true);
                lines(false);
                // When the filter is off and nothing is evanescent the whole stage is left out,
                // transforms included. This keeps their rounding away from the dip-90 case, whose
                // last system would enlarge it.
                if (c.errflt || evanescent_at_vref) filter();
            } else {
                if (c.errflt || evanescent_at_vref) filter();
                lines(false);
                lines(true);
                kro_extrpl_mod::ifd_sftterm(true, g.slice, v, ws, dz, nx, ny, opsign);
            }
            field want = g.blank();
            g.store(want, false);
            EXPECT_LE(rel_diff(got, want), 1e-6);
        }
}

// The forward step against a reference of its own in double precision, built
// from the formulas alone: the thin lens, every x line then every y line
// through T^-1 conj(T) per splitting step (T = I + x D2 with its end rows,
// plain or neighbour products), then in the wavenumber domain (plain DFT)
// the exact phase over the thin lens and the line responses at vref, or
// the decay where evanescent at vref. A sharp jump of 1500 | 4000 m/s
// inside random velocities, dx != dy, both signs; a frequency at which
// most wavenumbers propagate and one at which most do not.
TEST(ImplicitFd, StepAgainstADenseReference) {
    struct Case {
        int nx, ny, dip;
        bool bullet, errflt;
        float ws;
    };
    const Case cases[] = {{9, 7, 15, false, true, 300.0f}, {9, 7, 45, true, true, 60.0f},
                          {10, 6, 65, false, false, 150.0f}, {9, 7, 80, true, true, 300.0f},
                          {12, 1, 87, false, true, 150.0f},  {9, 7, 90, true, false, 60.0f},
                          {1, 8, 89, true, true, 150.0f}};
    const float dx = 20.0f, dy = 30.0f, dz = 10.0f, trick = 0.14f;
    const cmplx bndp(0.1f, 0.05f);
    for (const Case& c : cases)
        for (int opsign : {1, -1}) {
            const int nx = c.nx, ny = c.ny;
            SCOPED_TRACE(std::to_string(nx) + "x" + std::to_string(ny) + " dip " + std::to_string(c.dip) + " ws " +
                         std::to_string(c.ws) + " opsign " + std::to_string(opsign));
            // One generator feeds the velocities first and the field afterwards, so the order of
            // the draws is part of the test's input. It restarts for each case and sign, which
            // makes both signs run on the same data.
            std::mt19937 gen(7);
            std::uniform_real_distribution<float> u(0.0f, 1.0f);
            core::FArray<float, 2> v(nx, ny);
            for (int iy = 1; iy <= ny; ++iy)
                for (int ix = 1; ix <= nx; ++ix) v(ix, iy) = ix + iy > (nx + ny) / 2 ? 4000.0f : 1500.0f + 500.0f * u(gen);
            // The reference is the slowest sample, found by lowering a start value far above the
            // velocities in use. It is used by the step under test and by the reference
            // computation alike.
            float vref = 1e30f;
            for (float x : v) vref = std::min(vref, x);
            field in(nx, ny);
            dottest::randomize(in, gen);
            Grid g(nx, ny, dx, dy);
            Work w(nx, ny);
            g.load(in);
            kro_extrpl_mod::ssr_ifd(false, g.slice, v, g.kx2, g.ky2, vref, c.ws, dz, {nx, ny, dx, dy},
                                    {c.dip, trick, bndp, c.bullet, c.errflt}, opsign, w.r, w.c, g.f, g.i);
            field got = g.blank();
            g.store(got, false);

            coef_t alph{}, beta{};
            std::int32_t nstep = 0;
            kro_extrpl_mod::ifd_coeffts(alph, beta, nstep, c.dip);
            const double ws = c.ws, sg = opsign;
            std::vector<cd> f(nx * ny);
            for (int iy = 0; iy < ny; ++iy)
                for (int ix = 0; ix < nx; ++ix)
                    f[ix + nx * iy] = cd(in(ix + 1, iy + 1)) * std::polar(1.0, sg * ws / v(ix + 1, iy + 1) * dz);
            // One line (velocities vel, step dh) through every splitting step.
            auto line = [&](std::vector<cd> l, const std::vector<double>& vel, double dh) {
                // The line is taken by value and replaced after each splitting step, so step k + 1
                // works on the output of step k. The coefficients differ per step while the
                // velocities and the spacing stay the same.
                const int n = static_cast<int>(l.size());
                for (int k = 0; k < nstep; ++k) {
                    auto x = [&](double p, double q) {
                        return cd(beta[k] * p * q / (ws * ws * dh * dh) + trick,
                                  -sg * 0.5 * dz * alph[k] * std::sqrt(p) * std::sqrt(q) / (ws * dh * dh));
                    };
                    dense t(n, std::vector<cd>(n, 0.0));
                    for (int j = 0; j < n; ++j) {
                        // The neighbour indices are clamped at the ends just to stay inside the
                        // vector; the clamped values are not used, because the end rows have no
                        // coupling on that side.
                        const double vo = vel[j], vm = vel[std::max(j - 1, 0)], vp = vel[std::min(j + 1, n - 1)];
                        const cd xo = x(vo, vo);
                        t[j][j] = j == 0 || j == n - 1 ? 1.0 - xo * (1.0 + cd(bndp)) : 1.0 - 2.0 * xo;
                        if (j > 0) t[j][j - 1] = c.bullet ? x(vo, vm) : xo;
                        if (j + 1 < n) t[j][j + 1] = c.bullet ? x(vo, vp) : xo;
                    }
                    // The right-hand side is the elementwise conjugate of T times the line;
                    // solving T l = r then gives T^-1 conj(T) l. Nothing here goes through
                    // ctridiag, so an error in the kernel's elimination cannot cancel against the
                    // same error in the reference.
                    std::vector<cd> r(n, 0.0);
                    for (int i = 0; i < n; ++i)
                        for (int j = 0; j < n; ++j) r[i] += std::conj(t[i][j]) * l[j];
                    l = dense_solve(t, r);
                }
                return l;
            };
            // A direction one sample wide has no lines, as in the 1 x 8 and 12 x 1 cases. With nx
            // = 1 an x system would have a single end row and would turn the sample's phase, which
            // the step does not do.
            if (nx > 1)
                for (int iy = 0; iy < ny; ++iy) {
                    std::vector<cd> l(f.begin() + nx * iy, f.begin() + nx * (iy + 1));
                    std::vector<double> vel(nx);
                    for (int ix = 0; ix < nx; ++ix) vel[ix] = v(ix + 1, iy + 1);
                    l = line(l, vel, dx);
                    std::copy(l.begin(), l.end(), f.begin() + nx * iy);
                }
            // The y lines start from the x lines' output in f. They lie nx elements apart in it,
            // so each one is gathered into its own vector and scattered back.
            if (ny > 1)
                for (int ix = 0; ix < nx; ++ix) {
                    std::vector<cd> l(ny);
                    std::vector<double> vel(ny);
                    for (int iy = 0; iy < ny; ++iy) l[iy] = f[ix + nx * iy], vel[iy] = v(ix + 1, iy + 1);
                    l = line(l, vel, dy);
                    for (int iy = 0; iy < ny; ++iy) f[ix + nx * iy] = l[iy];
                }
            // The line steps' response at vref to the symbol lap of D2 / dh^2.
            const double wov = ws / vref;
            auto response = [&](double lap, double dh) {
                cd acc = 1.0;
                for (int k = 0; k < nstep; ++k) {
                    // The same symbol as in the filter test, here with the exact cosine in double
                    // precision. Its argument lap is the symbol of the negative second difference
                    // over dh^2, so a zero wavenumber gives den = 1 and a response of 1.
                    const cd den(1.0 - (trick * dh * dh + beta[k] / (wov * wov)) * lap, sg * 0.5 * dz * alph[k] / wov * lap);
                    acc *= std::conj(den) / den;
                }
                return acc;
            };
            // Maps a transform index to a signed wavenumber. For n = 9 index 4 stays 4 and index 5
            // becomes -4; for n = 10 index 5, the Nyquist one, stays positive, which does not
            // matter since only squares and cosines of it are used.
            auto wavenumber = [](int k, int n, double d) { return 2.0 * M_PI * (k <= n / 2 ? k : k - n) / (n * d); };
            std::vector<cd> spec(nx * ny, 0.0);
            for (int ky = 0; ky < ny; ++ky)
                for (int kx = 0; kx < nx; ++kx) {
                    cd s = 0.0;
                    for (int iy = 0; iy < ny; ++iy)
                        for (int ix = 0; ix < nx; ++ix)
                            s += f[ix + nx * iy] * std::polar(1.0, -2.0 * M_PI * (double(kx) * ix / nx + double(ky) * iy / ny));
                    const double kxv = wavenumber(kx, nx, dx), kyv = wavenumber(ky, ny, dy);
                    const double kz2 = 1.0 - (kxv * kxv + kyv * kyv) / (wov * wov);
                    // The decay applies whether or not the filter is on, and replaces the filter's
                    // weight rather than adding to it. A propagating wavenumber without the filter
                    // keeps its value from the line steps.
                    if (kz2 < 0.0)
                        s *= std::exp(-wov * dz * std::sqrt(-kz2));
                    else if (c.errflt)
                        s *= std::polar(1.0, sg * wov * dz * (std::sqrt(kz2) - 1.0)) /
                             response((2.0 - 2.0 * std::cos(kxv * dx)) / (dx * dx), dx) /
                             response((2.0 - 2.0 * std::cos(kyv * dy)) / (dy * dy), dy);
                    spec[kx + nx * ky] = s;
                }
            double diff = 0.0, top = 0.0;
            for (int iy = 0; iy < ny; ++iy)
                for (int ix = 0; ix < nx; ++ix) {
                    cd s = 0.0;
                    for (int ky = 0; ky < ny; ++ky)
                        for (int kx = 0; kx < nx; ++kx)
                            s += spec[kx + nx * ky] * std::polar(1.0, 2.0 * M_PI * (double(kx) * ix / nx + double(ky) * iy / ny));
                    // The plain sums above carry no scale, so a forward and a backward pass
                    // multiply the field by nx ny; this division takes that factor out once.
                    s /= double(nx * ny);
                    diff = std::max(diff, std::abs(s - cd(got(ix + 1, iy + 1))));
                    top = std::max(top, std::abs(s));
                }
            // Measured: 4.2e-6 at most.
            EXPECT_LT(diff / top, 5e-5);
        }
}

// The Fourier step is the split-step Fourier step with vref followed by the
// correction (the adjoint: the correction first), with the coefficient pair
// of the slice's largest velocity: here vmax / vref = 3, row 4 of dip 75.
TEST(FourierFd, StepIsTheSplitStepThenTheCorrection) {
    const int nx = 9, ny = 8;
    const float vref = 1485.0f, ws = 50.0f, dz = 10.0f;
    const cmplx bndp(0.3f, 0.2f);
    auto v = velocity(nx, ny, 1500.0f, 2500.0f);
    // This one sample decides the coefficient pair. Without it the ratio would be at most 2500 /
    // 1485 = 1.68 and the step would take the first pair; with it the ratio is 3, between the
    // tested limits 2.75 and 3.2 of the pair used below.
    v(3, 5) = 3.0f * vref;
    for (bool bullet : {false, true})
        for (bool adj : {false, true}) {
            SCOPED_TRACE(std::to_string(bullet) + (adj ? " adjoint" : " forward"));
            Grid g(nx, ny, 12.5f, 10.0f);
            Work w(nx, ny);
            field in(nx, ny);
            std::mt19937 gen(23);
            dottest::randomize(in, gen);
            g.load(in);
            kro_extrpl_mod::ssr_ffd(adj, g.slice, v, g.kx2, g.ky2, vref, ws, dz, {nx, ny, g.dx, g.dy},
                                    {75, 0.14f, bndp, bullet}, 1, w.r, w.c, g.f, g.i);
            field got = g.blank();
            g.store(got, false);

            auto correct = [&] {
                // The pair is written out instead of asked from ffd_coeffts, so the comparison
                // also fails if the step looks up its pair with another ratio than the largest
                // velocity over the reference.
                kro_extrpl_mod::ffd_correct(adj, g.slice, v, 0.47826f, 0.43848f, vref, ws, dz, {nx, ny, g.dx, g.dy},
                                            {75, 0.14f, bndp, bullet}, 1, w.r, w.c);
            };
            auto ssf = [&] {
                kro_extrpl_mod::ssr_ssf(adj, g.slice, v, g.kx2, g.ky2, vref, ws, dz, nx, ny, 1, g.f, g.i);
            };
            g.load(in);
            if (!adj) {
                ssf();
                correct();
            } else {
                correct();
                ssf();
            }
            field want = g.blank();
            g.store(want, false);
            EXPECT_LE(rel_diff(got, want), 1e-6);
        }
}

// The correction runs x lines then y lines forward, y then x in the adjoint.
TEST(FourierFd, CorrectionIsItsLinesInOrder) {
    const int nx = 7, ny = 9;
    // The pair is handed in as it is, so the replay below uses the same two numbers, and dip 65 in
    // the settings decides just the form of B(v), without the cross term.
    const float vref = 1485.0f, ws = 40.0f, dz = 10.0f, alph = 0.4823f, beta = 0.43601f;
    const auto v = velocity(nx, ny, 1500.0f, 4000.0f);
    for (bool adj : {false, true}) {
        SCOPED_TRACE(adj ? "adjoint" : "forward");
        Grid g(nx, ny, 12.5f, 10.0f);
        Work w(nx, ny);
        field in(nx, ny);
        std::mt19937 gen(29);
        dottest::randomize(in, gen);
        g.load(in);
        kro_extrpl_mod::ffd_correct(adj, g.slice, v, alph, beta, vref, ws, dz, {nx, ny, g.dx, g.dy},
                                    {65, 0.14f, {}, true}, 1, w.r, w.c);
        field got = g.blank();
        g.store(got, false);

        // One pass over the lines of a single direction, with a single system per line since the
        // Fourier correction has no splitting steps. The spacing follows the direction, 12.5 along
        // x and 10 along y, so a mix-up of the two shows.
        auto lines = [&](bool along_x) {
            const int nh = along_x ? nx : ny, nl = along_x ? ny : nx;
            line_t line(nh), ah(nh), bh(nh), ch(nh), rh(nh);
            std::vector<float> velh(nh);
            for (int l = 1; l <= nl; ++l) {
                for (int k = 1; k <= nh; ++k) {
                    line(k) = along_x ? g.slice(k, l) : g.slice(l, k);
                    velh[k - 1] = along_x ? v(k, l) : v(l, k);
                }
                kro_extrpl_mod::ffd_sysform(adj, sp(ah), sp(bh), sp(ch), vsp(velh), vref, ws, along_x ? g.dx : g.dy, dz,
                                            alph, beta, 0.14f, {}, 65, nh, 1, true);
                kro_extrpl_mod::ifd_dfrterm(adj, sp(line), csp(ah), csp(bh), csp(ch), sp(rh), nh);
                for (int k = 1; k <= nh; ++k) (along_x ? g.slice(k, l) : g.slice(l, k)) = line(k);
            }
        };
        g.load(in);
        // Forward, adj is false, so the first call runs the x lines and the second the y lines; in
        // the adjoint the same two calls run y first and then x.
        lines(!adj);
        lines(adj);
        field want = g.blank();
        g.store(want, false);
        EXPECT_LE(rel_diff(got, want), 1e-6);
    }
}

// Without the filter a one-sample slice (its one wavenumber 0, never
// evanescent) gets the thin-lens phase only.
TEST(ImplicitFd, WithoutFilterOnlyTheLinesAndTheThinLens) {
    Grid g(1, 1);
    Work w(1, 1);
    core::FArray<float, 2> v(1, 1);
    v(1, 1) = 1800.0f;
    for (bool adj : {false, true}) {
        g.slice(1, 1) = {1.0f, 0.0f};
        EXPECT_EQ(kro_extrpl_mod::ssr_ifd(adj, g.slice, v, g.kx2, g.ky2, 1800.0f, 36.0f, 50.0f, {1, 1, 10.0f, 10.0f},
                                          {90, 0.14f, {}, true, false}, 1, w.r, w.c, g.f, g.i),
                  0);
        // The expected phase is 36 / 1800 x 50 = 1 rad, negative in the adjoint. Dip 90 would mean
        // five splitting steps, but a one-sample slice has no lines for them to act on.
        const double phase = (adj ? -1.0 : 1.0) * 36.0 / 1800.0 * 50.0;
        EXPECT_LT(std::abs(cd(g.slice(1, 1)) - std::polar(1.0, phase)), 1e-6);
    }
}

// ---------------------------------------------------------------------------
// Stops.

TEST(FdSteps, StopsWithTheirMessages) {
    using kro_test::Stop;
    // Returns the body to run, not its result. The inner lambda copies its settings, because it
    // runs after this call has returned and its parameters are gone.
    auto ifd = [](int dip, int wlen, float v00, float vref, bool errflt) {
        return [=] {
            Grid g(4, 4);
            Work w(4, 4);
            // The vector is cut after Work has sized it. For a 4 x 4 slice 5 (4 + 4) = 40 is just
            // enough, so the cases with 40 reach the check they are meant for and the one with 39
            // stops at the length.
            w.c.resize(wlen);
            auto v = velocity(4, 4, 2000.0f, 2400.0f);
            // One sample in the inside of the slice is changed, so a velocity check that looked
            // just at the first element or at the edges would miss the zero.
            v(2, 3) = v00;
            kro_extrpl_mod::ssr_ifd(false, g.slice, v, g.kx2, g.ky2, vref, 40.0f, 10.0f, {4, 4, 10.0f, 10.0f},
                                    {dip, 0.14f, {}, false, errflt}, 1, w.r, w.c, g.f, g.i);
        };
    };
    auto ffd = [](int dip, bool other_plan) {
        return [=] {
            Grid g(4, 4), h(4, 4);
            Work w(4, 4);
            const auto v = velocity(4, 4, 2000.0f, 2400.0f);
            kro_extrpl_mod::ssr_ffd(false, g.slice, v, g.kx2, g.ky2, 1980.0f, 40.0f, 10.0f, {4, 4, 10.0f, 10.0f},
                                    {dip, 0.14f, {}, false}, 1, w.r, w.c, other_plan ? h.f : g.f, g.i);
        };
    };
    const std::vector<Stop> stops = {
        {"implicit dip 30", ifd(30, 40, 2000.0f, 2000.0f, true),
         " ERROR: select dip in (15,45,65,79,80,87,89,90) in implicit finite difference\n"},
        {"Fourier dip 30", ffd(30, false), " ERROR: select dip in (45,65,75) in Fourier finite difference\n"},
        {"Fourier line system dip 30",
         [] {
             // Calls the line system directly, past the dip check of ffd_coeffts and the whole
             // step, because ffd_sysform has to choose the form of B(v) from the dip itself and
             // stops with a message of its own.
             line_t a(3), b(3), c(3);
             const std::vector<float> v(3, 2000.0f);
             kro_extrpl_mod::ffd_sysform(false, sp(a), sp(b), sp(c), vsp(v), 1980.0f, 40.0f, 10.0f, 10.0f, 0.5f, 0.25f,
                                         0.14f, {}, 30, 3, 1, false);
         },
         " ERROR: dip has to be either 45 or 65 for FFD\n"},
        {"vanishing pivot",
         [] {
             line_t a(3), b(3), c(3), r(3), u(3);
             b.fill(cmplx(1.0f, 0.0f));
             c[0] = cmplx(1.0f, 0.0f);
             a[1] = cmplx(1.0f, 0.0f);  // second pivot 1 - 1 = 0
             kro_extrpl_mod::ctridiag(csp(a), csp(b), csp(c), sp(r), sp(u), 3);
         },
         " ERROR: ctridiag: vanishing pivot\n"},
        // One row of the slice (the third x line of a batch) at the reference
        // velocity: with beta 0 its end coefficient is trick = 1/2, and with
        // (1 + bndp) = 2 its first pivot 1 - 2 (1/2) vanishes.
        {"vanishing pivot in one line of many",
         [] {
             Grid g(37, 21);
             Work w(37, 21);
             auto v = velocity(37, 21, 2000.0f, 2400.0f);
             // The other rows are at 2000 or more, so their coefficient has an imaginary part
             // proportional to v - 1980 and their first pivot does not vanish. Just this line is
             // singular, and the stop must not be lost among the lines solved beside it.
             for (int ix = 1; ix <= 37; ++ix) v(ix, 3) = 1980.0f;
             kro_extrpl_mod::ffd_correct(false, g.slice, v, 0.5f, 0.0f, 1980.0f, 40.0f, 10.0f,
                                         {37, 21, 10.0f, 10.0f}, {45, 0.5f, cmplx(1.0f, 0.0f), false, false}, 1, w.r,
                                         w.c);
         },
         " ERROR: ctridiag: vanishing pivot\n"},
        {"short work vector", ifd(45, 39, 2000.0f, 2000.0f, true),
         " ERROR: ssr_ifd: cwrk1d is shorter than 5 (nx + ny)\n"},
        {"zero velocity", ifd(45, 40, 0.0f, 2000.0f, false), " ERROR: ssr_ifd: velocities must be positive\n"},
        {"filter without reference", ifd(45, 40, 2000.0f, 0.0f, true),
         " ERROR: ssr_ifd: the reference velocity must be positive\n"},
        {"no filter, no reference (evanescent waves are damped about it)", ifd(45, 40, 2000.0f, 0.0f, false),
         " ERROR: ssr_ifd: the reference velocity must be positive\n"},
        {"plan of another slice", ffd(45, true), " ERROR: ssr_ffd: the plan pair was not made on this slice\n"},
    };
    kro_test::expect_stops(stops);
}

// ---------------------------------------------------------------------------
// Threads.

// Per-thread use as in the kernels: each frequency of a block stepped on the
// thread's own slice, work vectors and plan pair inside a dynamically
// scheduled parallel loop gives the serial result.
TEST(FdSteps, ParallelLoopOverFrequenciesGivesTheSerialResult) {
    const int nx = 20, ny = 14, nws = 12, nth = 4;
    // One slice per thread, with a plan pair made for each of them. The steps refuse plans that
    // were made on another slice, so slice, plans and work vectors must be picked by the same
    // thread number.
    auto slices = kro_fftwv3_mod::slice_stack::create(nx, ny, nth);
    kro_fftwv3_mod::plan_array pf, pi;
    kro_fftwv3_mod::kro_fftw_init(pf, pi, slices, nx, ny, nth);
    core::FArray<float, 1> kx2(nx), ky2(ny);
    kro_wnbmap_mod::k2_map(kx2, nx, 10.0f);
    kro_wnbmap_mod::k2_map(ky2, ny, 15.0f);
    const auto v = velocity(nx, ny, 1500.0f, 3200.0f);
    std::vector<Work> work(nth, Work(nx, ny));
    core::FArray<cmplx, 3> in(nx, ny, nws);
    std::mt19937 gen(13);
    dottest::randomize(in, gen);

    for (bool ffd : {false, true})
        for (bool adj : {false, true}) {
            SCOPED_TRACE(std::to_string(ffd) + " " + std::to_string(adj));
            // Runs one frequency from start to end on the resources of thread ith, counted from 1.
            // It copies its input in and writes just plane iws of out, so iterations on different
            // threads write to separate memory as long as their ith differ.
            auto one = [&](int ith, int iws, core::FArray<cmplx, 3>& out) {
                auto s = slices->slice(ith);
                for (int iy = 1; iy <= ny; ++iy)
                    for (int ix = 1; ix <= nx; ++ix) s(ix, iy) = in(ix, iy, iws);
                // The frequencies go from 30 to 96 in steps of 6, so a result filed under the
                // wrong frequency, or a work vector shared between two of them, changes the
                // outcome.
                const float ws = 30.0f + 6.0f * float(iws - 1);
                Work& w = work[ith - 1];
                if (ffd)
                    kro_extrpl_mod::ssr_ffd(adj, s, v, kx2, ky2, 0.99f * 1500.0f, ws, 10.0f, {nx, ny, 10.0f, 15.0f},
                                            {75, 0.14f, {}, true}, -1, w.r, w.c, pf(ith), pi(ith));
                else
                    kro_extrpl_mod::ssr_ifd(adj, s, v, kx2, ky2, 1500.0f, ws, 10.0f, {nx, ny, 10.0f, 15.0f},
                                            {87, 0.14f, {}, true, true}, 1, w.r, w.c, pf(ith), pi(ith));
                for (int iy = 1; iy <= ny; ++iy)
                    for (int ix = 1; ix <= nx; ++ix) out(ix, iy, iws) = s(ix, iy);
            };
            core::FArray<cmplx, 3> serial(nx, ny, nws), parallel(nx, ny, nws);
            // The serial run uses the first thread's resources for the whole loop, so it also
            // shows that nothing left behind by one frequency is needed or felt by the next when
            // the parallel run deals them out differently.
            for (int iws = 1; iws <= nws; ++iws) one(1, iws, serial);
#pragma omp parallel for schedule(dynamic, 1) num_threads(nth)
            // OpenMP numbers threads from 0 and the slices and plans count from 1, hence the + 1.
            // The team has at most nth threads, so the index stays within the resources made
            // above.
            for (int iws = 1; iws <= nws; ++iws) one(omp_get_thread_num() + 1, iws, parallel);
            EXPECT_LT(dottest::max_abs_diff(serial, parallel), 1e-5 * dottest::max_abs(serial));
            EXPECT_GT(dottest::max_abs(serial), 0.0);
        }
}

// The line steps with no transform in them (implicit FD without the error
// filter, about a reference at which no wavenumber is evanescent; the Fourier
// FD correction) pinned to the bits of their output: a faster form must give
// exactly the same values. Line counts not a multiple of the batch, and
// one-sample-wide slices.
TEST(FdLineSteps, OutputBitsPinned) {
    // fwd and adj are hashes of the whole output slice for the two directions. They depend on the
    // seed, the velocity field, the spacing and the settings used below, so changing one of those
    // changes the numbers without any fault in the kernels.
    struct Case {
        bool ffd;
        int nx, ny, dip;
        bool bullet;
        std::uint64_t fwd, adj;
    };
    const Case cases[] = {
        {false, 37, 21, 45, false, 14212642465084575500ull, 17792045789126181867ull},
        {false, 37, 21, 87, true, 9007524202150221469ull, 16511042974003957631ull},
        {false, 1, 21, 45, true, 3780147569655910038ull, 11721339236110809716ull},
        {false, 37, 1, 80, false, 322159346841469094ull, 17734552967294628009ull},
        {true, 37, 21, 45, false, 9161716779370778521ull, 1705371262815178398ull},
        {true, 37, 21, 65, true, 12778932219934676492ull, 12899462598676916981ull},
        {true, 1, 21, 45, true, 17175275490829501724ull, 9785636670223173051ull},
        {true, 37, 1, 75, false, 10378981742818002332ull, 6575378869464653115ull},
    };
    // Folds the raw bytes of the slice into 64 bits: each byte is combined by exclusive or, then
    // the hash is multiplied, wrapping modulo 2^64. It sees bits rather than values, so even a
    // zero that changes its sign gives another hash.
    auto fnv = [](const field& a) {
        std::uint64_t h = 14695981039346656037ull;
        const auto* p = reinterpret_cast<const unsigned char*>(a.data());
        for (std::size_t k = 0; k < a.size() * sizeof(cmplx); ++k) h = (h ^ p[k]) * 1099511628211ull;
        return h;
    };
    for (const Case& c : cases) {
        Grid g(c.nx, c.ny, 10.0f, 15.0f);
        Work w(c.nx, c.ny);
        auto v = velocity(c.nx, c.ny, 1500.0f, 3500.0f);
        std::mt19937 gen(7);
        field in = g.blank();
        // The input is drawn once per case and loaded again for each direction, so the adjoint
        // hash does not depend on the forward run before it.
        dottest::randomize(in, gen);
        for (bool adj : {false, true}) {
            const std::string what = std::string(c.ffd ? "ffd " : "ifd ") + std::to_string(c.nx) + "x" +
                                     std::to_string(c.ny) + " dip " + std::to_string(c.dip) + (adj ? " adjoint" : "");
            SCOPED_TRACE(what);
            g.load(in);
            const base_struct_mod::slice_geom geom{c.nx, c.ny, g.dx, g.dy};
            if (c.ffd) {
                float alph = 0.0f, beta = 0.0f;
                // The ratio is formed from the upper end of the velocity range, not from the
                // slice's largest sample, and ffd_correct takes the pair as given. That keeps the
                // coefficients fixed for a dip whatever the velocity field holds.
                kro_extrpl_mod::ffd_coeffts(alph, beta, 3500.0f / 1400.0f, c.dip);
                kro_extrpl_mod::ffd_correct(adj, g.slice, v, alph, beta, 1400.0f, 40.0f, 10.0f, geom,
                                            {c.dip, 0.14f, cmplx(0.3f, 0.2f), c.bullet, false}, -1, w.r, w.c);
            } else {
                // ws / vref 0.4 above every |k| of the grid (at most 0.38)
                kro_extrpl_mod::ssr_ifd(adj, g.slice, v, g.kx2, g.ky2, 100.0f, 40.0f, 10.0f, geom,
                                        {c.dip, 0.14f, cmplx(0.3f, 0.2f), c.bullet, false}, 1, w.r, w.c, g.f, g.i);
            }
            field out = g.blank();
            g.store(out, false);
            EXPECT_EQ(fnv(out), adj ? c.adj : c.fwd) << what;
        }
    }
}
