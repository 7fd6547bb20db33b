/*
 * Checks tridiagonal line solvers and the builders of the three diagonals they work on, in
 * single-precision complex arithmetic, against references computed independently or by an older
 * routine. The solver tests draw reproducible random systems and compare with a dense
 * double-precision solve, or with the residual once lines are long, and repeat the work on several
 * threads. The builder tests compare diagonals with another builder or with closed formulas in
 * double, then run a built system through the line step forward and adjoint. Error paths are
 * collected as deferred calls paired with the message they must stop with.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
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
#include "kro_extrpl_mod.h"
#include "kro_fixture.h"
#include "line_fixture.h"

using cmplx = std::complex<float>;
using cd = std::complex<double>;

namespace {

using line_test::csp;
using line_test::line_t;
using line_test::random_line;
using line_test::sp;
using line_test::vsp;

// Solves the tridiagonal system (a, b, c) u = r densely.
std::vector<cd> dense_solve(const line_t& a, const line_t& b, const line_t& c, const line_t& r) {
    // Assembles the full n by n matrix in double precision, so the caller keeps it to short lines.
    return line_test::dense_solve(line_test::to_dense(a, b, c), line_test::widen(r));
}

// The length comes from b, so a must hold at least as many entries; an empty b gives 0.
double max_diff(const line_t& a, const std::vector<cd>& b) {
    double m = 0.0;
    for (std::size_t k = 0; k < b.size(); ++k) m = std::max(m, std::abs(cd(a[k]) - b[k]));
    return m;
}

// Exact comparison with no tolerance. NaN never equals itself, so two entries whose real parts are
// both NaN are counted as equal here.
bool same(const line_t& a, const line_t& b) {
    for (std::size_t k = 0; k < a.size(); ++k)
        if (!(a[k] == b[k]) && !(std::isnan(a[k].real()) && std::isnan(b[k].real()))) return false;
    return true;
}

// A well-conditioned complex system with NaN in the entries never read.
struct System {
    // Sub-diagonal, diagonal, super-diagonal and right-hand side; row j reads a[j] u[j-1] + b[j]
    // u[j] + c[j] u[j+1] = r[j].
    line_t a, b, c, r;
    // The second arguments depend on n alone and differ between the four lines, so building
    // System(n) again yields the same values. The check that r was left untouched relies on this.
    explicit System(int n)
        : a(random_line(n, 11 + n)), b(random_line(n, 12 + n)), c(random_line(n, 13 + n)), r(random_line(n, 14 + n)) {
        // Shifts the diagonal away from zero so that elimination without row exchanges does not
        // meet tiny pivots.
        for (auto& v : b) v += cmplx(0.5f, 2.5f);
        // Row 0 has no left neighbour and row n - 1 no right one. A solver that used either entry
        // would spread NaN into its solution. For n = 1 both are the sole entry of their line.
        a[0] = c[n - 1] = cmplx(std::numeric_limits<float>::quiet_NaN(), 0.0f);
    }
};

// Tests take the first nh values, so the minimum depends on the length: 2100 for one point, 1800
// for three, 1750 for the full line. The smallest value sits inside the line, not at an end.
const std::vector<float> kVel = {2100, 1800, 2600, 1750, 3000, 2500, 1900, 2200};

// The three diagonals a builder fills, in the order sub-diagonal, diagonal, super-diagonal.
struct Line {
    line_t ah, bh, ch;
    explicit Line(int n) : ah(n), bh(n), ch(n) {}
};

}  // namespace

// ---------------------------------------------------------------------------
// Solvers.

TEST(FdSolverForms, MatchDenseSolveAndTheFirstSolver) {
    // 1 has no off-diagonals, 2 has no interior row, and 5000 and 6001 lie on and past the stack
    // limit.
    for (int n : {1, 2, 3, 8, 33, 5000, 6001}) {
        SCOPED_TRACE(n);
        const System s(n);
        // Long lines (past the 5000 factors kept on the stack) against the
        // residual instead of the dense solve.
        const auto want = n <= 64 ? dense_solve(s.a, s.b, s.c, s.r) : std::vector<cd>();
        // Scales with the size of the solution. Long lines have no dense reference, so 10 stands
        // in for its magnitude, giving 2.2e-5; there it bounds just the comparison of u3 with u1.
        const double tol = 2e-6 * (1.0 + (n <= 64 ? dottest::max_abs(want) : 10.0));
        auto check = [&](const line_t& u) {
            if (n <= 64) {
                EXPECT_LT(max_diff(u, want), tol);
                return;
            }
            // Largest |a u(j-1) + b u(j) + c u(j+1) - r| over the rows, accumulated in double so
            // that the rounding of the check stays well below the bound.
            double res = 0.0;
            for (int j = 0; j < n; ++j) {
                cd t = cd(s.b[j]) * cd(u[j]) - cd(s.r[j]);
                // The two guards keep the NaN in a[0] and c[n-1] out of the residual.
                if (j > 0) t += cd(s.a[j]) * cd(u[j - 1]);
                if (j + 1 < n) t += cd(s.c[j]) * cd(u[j + 1]);
                res = std::max(res, std::abs(t));
            }
            EXPECT_LT(res, 1e-5);
        };

        // ctridiag takes its right-hand side as writable, so it gets a copy and s.r stays intact
        // for the later solvers.
        line_t r1 = s.r, u1(n);
        kro_extrpl_mod::ctridiag(csp(s.a), csp(s.b), csp(s.c), sp(r1), sp(u1), n);

        line_t u2(n);
        kro_extrpl_mod::ctridiag2(csp(s.a), csp(s.b), csp(s.c), csp(s.r), sp(u2), n);
        // u1 is never compared with the reference directly: u2 is checked here and then required
        // to equal u1 exactly.
        check(u2);
        EXPECT_EQ(dottest::max_abs_diff(u2, u1), 0.0);  // the same elimination, value for value
        EXPECT_TRUE(same(s.r, System(n).r));  // r untouched

        // ctridiag3 works in place: b and c are replaced by the factors, and u enters as the
        // right-hand side and leaves as the solution. Hence the copies.
        line_t b3 = s.b, c3 = s.c, u3 = s.r;
        kro_extrpl_mod::ctridiag3(csp(s.a), sp(b3), sp(c3), sp(u3), n);
        check(u3);
        EXPECT_LT(dottest::max_abs_diff(u3, u1), tol);
        EXPECT_TRUE(std::isnan(c3[n - 1].real()));  // c(n) untouched
        if (n > 1) {
            // b holds the pivots, c the normalised super-diagonal: the LU
            // factors give back the system.
            EXPECT_LT(std::abs(c3[0] * b3[0] - s.c[0]), 1e-5 * (1.0 + std::abs(s.c[0])));
            // Elimination sets b3[i] = b[i] - a[i] c3[i-1] and c3[i] = c[i] / b3[i]; both
            // relations are turned round here to recover the original entries. The last c is
            // skipped because it is NaN.
            for (int i = 1; i < n; ++i) {
                EXPECT_LT(std::abs(b3[i] + s.a[i] * c3[i - 1] - s.b[i]), 1e-5 * std::abs(s.b[i])) << i;
                if (i < n - 1) {
                    EXPECT_LT(std::abs(c3[i] * b3[i] - s.c[i]), 1e-5 * (1.0 + std::abs(s.c[i]))) << i;
                }
            }
        }
    }
    // One point: u(1) = r(1) / b(1) with the quotient in double precision.
    line_t a(1), b(1), c(1), r(1), u(1);
    // |b|^2 = 9e40 + 16e40 = 2.5e41 exceeds the float range of about 3.4e38, so a quotient formed
    // through that square in single precision would overflow. The exact result is 5 / (3 + 4i) = 5
    // (3 - 4i) / 25 = 0.6 - 0.8i.
    b[0] = cmplx(3e20f, 4e20f);
    r[0] = cmplx(5e20f, 0.0f);
    c[0] = cmplx(2.0f, 1.0f);  // c(n): not part of the system
    kro_extrpl_mod::ctridiag2(csp(a), csp(b), csp(c), csp(r), sp(u), 1);
    EXPECT_LT(std::abs(u[0] - cmplx(0.6f, -0.8f)), 1e-6);
    // Here r is both the right-hand side and the result, so this call has to follow the ctridiag2
    // call that reads r.
    kro_extrpl_mod::ctridiag3(csp(a), sp(b), sp(c), sp(r), 1);
    EXPECT_LT(std::abs(r[0] - cmplx(0.6f, -0.8f)), 1e-6);
    // With one row the pivot is b itself and there is no super-diagonal to normalise, so both must
    // come back bit for bit.
    EXPECT_EQ(b[0], cmplx(3e20f, 4e20f));
    EXPECT_EQ(c[0], cmplx(2.0f, 1.0f));
}

// The solvers on many threads at once, each on its own lines.
TEST(FdSolverForms, ParallelLinesGiveTheSerialResult) {
    // Lengths run from 5200 to 5215, past the 5000 factors kept on the stack. Work storage shared
    // between threads would then mix lines of different lengths.
    const int nlines = 16, n = 5200;
    std::vector<System> sys;
    for (int k = 0; k < nlines; ++k) sys.emplace_back(n + k);
    // Safe to run for different k at the same time as far as this lambda goes: it reads sys and
    // writes only element k of each output, and the outer vectors already have their full size.
    auto solve = [&](int k, std::vector<line_t>& out2, std::vector<line_t>& out3) {
        const System& s = sys[k];
        const int m = n + k;
        out2[k].resize(m);
        kro_extrpl_mod::ctridiag2(csp(s.a), csp(s.b), csp(s.c), csp(s.r), sp(out2[k]), m);
        // Local copies, because ctridiag3 overwrites them while sys[k] is used again by the
        // parallel pass.
        line_t b = s.b, c = s.c;
        out3[k] = s.r;
        kro_extrpl_mod::ctridiag3(csp(s.a), sp(b), sp(c), sp(out3[k]), m);
    };
    std::vector<line_t> s2(nlines), s3(nlines), p2(nlines), p3(nlines);
    for (int k = 0; k < nlines; ++k) solve(k, s2, s3);
#pragma omp parallel for schedule(dynamic, 1) num_threads(4)
    // Same work as the serial loop; since each line is independent, the schedule must not change a
    // single bit of the results.
    for (int k = 0; k < nlines; ++k) solve(k, p2, p3);
    for (int k = 0; k < nlines; ++k) {
        EXPECT_EQ(dottest::max_abs_diff(s2[k], p2[k]), 0.0) << k;
        EXPECT_EQ(dottest::max_abs_diff(s3[k], p3[k]), 0.0) << k;
    }
}

TEST(FdSolverForms, Rsign) {
    // The zero band includes its edge: 1.1920929e-07 gives 0 with either sign, while 2.0e-7
    // already gives 1. NaN must give 0, and the infinities keep their sign.
    const std::vector<std::pair<float, int>> cases = {
        {1.0e-7f, 0},
        {1.1920929e-07f, 0},
        {-1.1920929e-07f, 0},
        {2.0e-7f, 1},
        {-2.0e-7f, -1},
        {0.0f, 0},
        {-0.0f, 0},
        {1.5e3f, 1},
        {-7.0f, -1},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 1},
        {-std::numeric_limits<float>::infinity(), -1},
    };
    for (const auto& [x, want] : cases) EXPECT_EQ(kro_extrpl_mod::rsign(x), want) << x;
}

// ---------------------------------------------------------------------------
// System builders.

// The per-point form is the plain dip-45 system of ffd_sysform, for every dip
// and bullet value, forward and adjoint.
TEST(FfdSystemForms, PerPointFormIsThePlainDip45System) {
    // bndp is non-zero so that the end rows, 1 - (1 + bndp) c, differ from interior rows, 1 - 2 c.
    const float vref = 1700.0f, ws = 45.0f, dh = 12.0f, dz = 10.0f, alph = 0.5f, beta = 0.25f, trick = 0.14f;
    const cmplx bndp(0.3f, -0.2f);
    // One point is first and last row at once, two points are both ends, and eight add interior
    // rows.
    for (int nh : {1, 2, 8})
        for (bool adj : {false, true})
            for (int opsign : {1, -1})
                for (int dip : {45, 65, 75, 30})
                    for (bool bullet : {false, true}) {
                        SCOPED_TRACE(std::to_string(nh) + " " + std::to_string(adj) + " " + std::to_string(opsign) +
                                     " dip " + std::to_string(dip) + " " + std::to_string(bullet));
                        const std::vector<float> v(kVel.begin(), kVel.begin() + nh);
                        Line want(nh), got(nh);
                        // The reference is built with dip 45 and bullet false whatever the loop
                        // values are; just the call below receives dip and bullet, so an influence
                        // of either would show as a difference.
                        kro_extrpl_mod::ffd_sysform(adj, sp(want.ah), sp(want.bh), sp(want.ch), vsp(v), vref, ws, dh,
                                                    dz, alph, beta, trick, bndp, 45, nh, opsign, false);
                        kro_extrpl_mod::ffd_sysform2(adj, sp(got.ah), sp(got.bh), sp(got.ch), vsp(v), vref, ws, dh, dz,
                                                     alph, beta, trick, bndp, dip, nh, opsign, bullet);
                        EXPECT_EQ(got.ah[0], cmplx{});
                        EXPECT_EQ(got.ch[nh - 1], cmplx{});
                        // Relative to the largest diagonal entry, with 1 added so that small
                        // diagonals do not make the bound too tight for single precision.
                        const double tol = 1e-6 * (1.0 + dottest::max_abs(want.bh));
                        EXPECT_LT(dottest::max_abs_diff(got.ah, want.ah), tol);
                        EXPECT_LT(dottest::max_abs_diff(got.bh, want.bh), tol);
                        EXPECT_LT(dottest::max_abs_diff(got.ch, want.ch), tol);
                    }
}

// The per-point coefficients against their formula in double, wov = ws / v,
// rov = vref / v:
//   c(j) = beta (1 + rov + rov^2) / (wov^2 dh^2) + trick
//          - i (opsign alph dz / 2) (1 - rov) / (wov dh^2),
// off-diagonals c, diagonal 1 - 2 c inside and 1 - (1 + bndp) c at the ends.
TEST(FfdSystemForms, PerPointFormAgainstItsFormula) {
    const float vref = 1700.0f, ws = 45.0f, dh = 12.0f, dz = 10.0f, alph = 0.47824207f, beta = 0.37636954f;
    const float trick = 0.14f;
    const cmplx bndp(0.3f, -0.2f);
    const int nh = static_cast<int>(kVel.size());
    for (int opsign : {1, -1}) {
        SCOPED_TRACE(opsign);
        Line got(nh);
        kro_extrpl_mod::ffd_sysform2(false, sp(got.ah), sp(got.bh), sp(got.ch), vsp(kVel), vref, ws, dh, dz, alph,
                                     beta, trick, bndp, 45, nh, opsign, false);
        for (int j = 0; j < nh; ++j) {
            SCOPED_TRACE(j);
            const double wov = double(ws) / kVel[j], rov = double(vref) / kVel[j], dh2 = double(dh) * dh;
            // For v = 2100 and opsign 1: rov = 0.8095 and wov = 0.021429, so the real part is
            // 0.37637 * 2.46485 / 0.066122 + 0.14 = 14.17 and the imaginary part -2.39121 *
            // 0.190476 / 3.085714 = -0.148. Opsign -1 flips the imaginary part alone.
            const cd c(beta * (1.0 + rov + rov * rov) / (wov * wov * dh2) + trick,
                       -(opsign * double(alph) * dz / 2.0) * (1.0 - rov) / (wov * dh2));
            // An interior row sums to c + (1 - 2 c) + c = 1, so it leaves a constant line
            // unchanged; an end row has one neighbour and sums to 1 - bndp c.
            const cd diag = (j == 0 || j == nh - 1) ? 1.0 - (1.0 + cd(bndp)) * c : 1.0 - 2.0 * c;
            // The entries outside the matrix are zero rather than c, so both off-diagonal checks
            // skip their end row.
            if (j > 0) {
                EXPECT_LT(std::abs(cd(got.ah[j]) - c), 1e-6 * std::abs(c));
            }
            if (j < nh - 1) {
                EXPECT_LT(std::abs(cd(got.ch[j]) - c), 1e-6 * std::abs(c));
            }
            EXPECT_LT(std::abs(cd(got.bh[j]) - diag), 1e-6 * std::abs(diag));
        }
    }
}

// The line step with the per-point system and its conjugate transpose.
TEST(FfdSystemForms, LineStepWithThePerPointFormAndItsAdjoint) {
    const int nh = static_cast<int>(kVel.size());
    for (int opsign : {1, -1}) {
        SCOPED_TRACE(opsign);
        // One solve as a linear operator: forward maps modl to data, adjoint maps data to modl,
        // and add accumulates into the output instead of replacing it.
        auto op = [&](bool adj, bool add, line_t& modl, line_t& data) {
            Line l(nh);
            line_t rh(nh);
            // The system is rebuilt on each call because adj changes the coefficients; the builder
            // and the step below must receive the same adj.
            kro_extrpl_mod::ffd_sysform2(adj, sp(l.ah), sp(l.bh), sp(l.ch), vsp(kVel), 1700.0f, 40.0f, 10.0f, 8.0f,
                                         0.5f, 0.25f, 0.14f, {0.2f, -0.1f}, 45, nh, opsign, false);
            // The step overwrites its line, so it works on a copy and the operator's input keeps
            // its values.
            line_t w = adj ? data : modl;
            kro_extrpl_mod::ifd_dfrterm(adj, sp(w), csp(l.ah), csp(l.bh), csp(l.ch), sp(rh), nh);
            line_t& out = adj ? modl : data;
            for (int j = 0; j < nh; ++j) out[j] = (add ? out[j] : cmplx{}) + w[j];
        };
        dottest::expect_adjoint(op, line_t(nh), line_t(nh));
    }
}

// About the line's smallest velocity: the plain form is ffd_sysform's plain
// form with that reference; a line of one velocity has real coefficients.
TEST(FfdSystemForms, MinimumReferenceFormPlain) {
    const float ws = 45.0f, dh = 12.0f, dz = 10.0f, trick = 0.14f;
    const cmplx bndp(0.3f, -0.2f);
    for (int dip : {45, 65})
        for (int opsign : {1, -1})
            for (int nh : {1, 3, 8}) {
                SCOPED_TRACE("dip " + std::to_string(dip) + " " + std::to_string(opsign) + " " + std::to_string(nh));
                float alph, beta;
                kro_extrpl_mod::ffd_coeffts(alph, beta, 1.2f, dip);
                const std::vector<float> v(kVel.begin(), kVel.begin() + nh);
                // The reference the builder must find by itself; ffd_sysform needs it passed in.
                const float vmin = *std::min_element(v.begin(), v.end());
                Line want(nh), got(nh);
                // An impossible velocity, so the later equality holds only if ffd_sysform3 has
                // written its result here.
                float vref = -1.0f;
                // Unlike the per-point comparison, the loop's dip goes to both builders, since the
                // minimum-reference form does depend on it.
                kro_extrpl_mod::ffd_sysform(false, sp(want.ah), sp(want.bh), sp(want.ch), vsp(v), vmin, ws, dh, dz,
                                            alph, beta, trick, bndp, dip, nh, opsign, false);
                kro_extrpl_mod::ffd_sysform3(sp(got.ah), sp(got.bh), sp(got.ch), vsp(v), vref, ws, dh, dz, alph, beta,
                                             trick, bndp, dip, nh, opsign, false);
                EXPECT_EQ(vref, vmin);
                EXPECT_EQ(got.ah[0], cmplx{});
                EXPECT_EQ(got.ch[nh - 1], cmplx{});
                const double tol = 2e-6 * (1.0 + dottest::max_abs(want.bh));
                EXPECT_LT(dottest::max_abs_diff(got.ah, want.ah), tol);
                EXPECT_LT(dottest::max_abs_diff(got.bh, want.bh), tol);
                EXPECT_LT(dottest::max_abs_diff(got.ch, want.ch), tol);

                // With one velocity v - vmin is 0 and the imaginary term drops out. bndp is passed
                // as zero because a complex one would put an imaginary part into the end diagonals
                // through 1 - (1 + bndp) c.
                const std::vector<float> flat(nh, 2300.0f);
                kro_extrpl_mod::ffd_sysform3(sp(got.ah), sp(got.bh), sp(got.ch), vsp(flat), vref, ws, dh, dz, alph,
                                             beta, trick, {}, dip, nh, opsign, false);
                EXPECT_EQ(vref, 2300.0f);
                for (int j = 0; j < nh; ++j) {
                    EXPECT_EQ(got.ah[j].imag(), 0.0f);
                    EXPECT_EQ(got.bh[j].imag(), 0.0f);
                    EXPECT_EQ(got.ch[j].imag(), 0.0f);
                }
            }
}

// The minimum-reference rows against their formulas in double. With
// B(v) = beta (v^2 + v vmin + vmin^2) (dip 45) or beta (v^2 + vmin^2) (dip 65)
// and q = opsign dz alph / (2 ws dh^2), plain rows:
//   c(j) = B(v) / (ws dh)^2 + trick - i q (v - vmin), off-diagonals c,
//   diagonal 1 - 2 c inside and 1 - (1 + bndp) c at the ends;
// neighbour-product rows (bndp not used):
//   ah(j) = B(v) / (ws dh)^2 + trick - i q (v - vmin)
//   ch(j) = B(v+) / (ws dh)^2 + trick - i q (v - vmin) B(v+) / B(v)
//   bh(j) = 1 - (B(v) + B(v+)) / (ws dh)^2 - trick + i q (v - vmin) (B(v) + B(v+)) / B(v)
// with v+ the next velocity (the last for the last row).
TEST(FfdSystemForms, MinimumReferenceFormAgainstItsFormulas) {
    const double ws = 45.0, dh = 12.0, dz = 10.0, trick = 0.14;
    const int nh = static_cast<int>(kVel.size());
    for (int dip : {45, 65})
        for (int opsign : {1, -1})
            for (bool bullet : {false, true}) {
                SCOPED_TRACE("dip " + std::to_string(dip) + " " + std::to_string(opsign) + " " +
                             std::to_string(bullet));
                float alph, beta;
                kro_extrpl_mod::ffd_coeffts(alph, beta, 1.2f, dip);
                // The neighbour-product rows must ignore bndp, so they get a large value whose use
                // could not hide within the tolerance.
                const cmplx bndp = bullet ? cmplx(5.0f, 5.0f) : cmplx(0.3f, -0.2f);
                Line got(nh);
                float vref = 0.0f;
                kro_extrpl_mod::ffd_sysform3(sp(got.ah), sp(got.bh), sp(got.ch), vsp(kVel), vref, float(ws),
                                             float(dh), float(dz), alph, beta, float(trick), bndp, dip, nh, opsign,
                                             bullet);
                // Smallest entry of kVel, at index 3; in that row v - vmin is 0 and the expected
                // coefficients are real.
                const double vmin = 1750.0;
                EXPECT_EQ(vref, 1750.0f);
                // For v = 2100 the bracket is 4410000 + 3675000 + 3062500 = 11147500 at dip 45,
                // and 7472500 at dip 65 where the mixed product is absent. Divided by w2 = 291600
                // that is 38.23 and 25.63, before the factor beta.
                auto big_b = [&](double v) {
                    return dip == 45 ? beta * (v * v + v * vmin + vmin * vmin) : beta * (v * v + vmin * vmin);
                };
                const double w2 = ws * ws * dh * dh, q = opsign * dz * alph / (2.0 * ws * dh * dh);
                for (int j = 0; j < nh; ++j) {
                    SCOPED_TRACE(j);
                    // The index is clamped, so the last row uses its own velocity as its neighbour
                    // and bp equals bv there.
                    const double v = kVel[j], vp = kVel[std::min(j + 1, nh - 1)];
                    const double bv = big_b(v), bp = big_b(vp), im = q * (v - vmin);
                    cd ah, ch, bh;
                    if (bullet) {
                        ah = cd(bv / w2 + trick, -im);
                        ch = cd(bp / w2 + trick, -im * bp / bv);
                        // The imaginary parts of the three coefficients cancel, -im - im bp / bv +
                        // im (bv + bp) / bv = 0, and the real parts of an interior row sum to 1 +
                        // trick.
                        bh = cd(1.0 - (bv + bp) / w2 - trick, im * (bv + bp) / bv);
                    } else {
                        ah = ch = cd(bv / w2 + trick, -im);
                        bh = (j == 0 || j == nh - 1) ? 1.0 - (1.0 + cd(bndp)) * ah : 1.0 - 2.0 * ah;
                    }
                    // Cleared only now, because the plain diagonal above is computed from ah and
                    // needs its value in the first row too.
                    if (j == 0) ah = 0.0;
                    if (j == nh - 1) ch = 0.0;
                    // The absolute 1e-9 is needed for the cleared end entries: their expected
                    // value is 0, and a purely relative bound would be 0, which a strict less-than
                    // can never meet.
                    EXPECT_LT(std::abs(cd(got.ah[j]) - ah), 1e-6 * std::abs(ah) + 1e-9);
                    EXPECT_LT(std::abs(cd(got.ch[j]) - ch), 1e-6 * std::abs(ch) + 1e-9);
                    EXPECT_LT(std::abs(cd(got.bh[j]) - bh), 1e-6 * std::abs(bh));
                }
            }
}

TEST(FdSystemForms, StopsWithTheirMessages) {
    using kro_test::Stop;
    // Returns a deferred call that owns copies of dip and v0, since it runs after sys3 has
    // returned. Only the first velocity varies; the other two are valid, so one bad entry must be
    // enough to stop.
    auto sys3 = [](int dip, float v0) {
        return [=] {
            Line l(3);
            std::vector<float> v(3, 2000.0f);
            v[0] = v0;
            float vref = 0.0f;
            kro_extrpl_mod::ffd_sysform3(sp(l.ah), sp(l.bh), sp(l.ch), vsp(v), vref, 40.0f, 10.0f, 10.0f, 0.5f, 0.25f,
                                         0.14f, {}, dip, 3, 1, false);
        };
    };
    // Second pivot 1 - 1 = 0.
    auto singular = [](bool third) {
        return [=] {
            line_t a(3), b(3), c(3), r(3), u(3);
            b.fill(cmplx(1.0f, 0.0f));
            // Normalising the first row gives c[0] / b[0] = 1, and the second pivot becomes b[1] -
            // a[1] * 1 = 0.
            c[0] = cmplx(1.0f, 0.0f);
            a[1] = cmplx(1.0f, 0.0f);
            if (third)
                kro_extrpl_mod::ctridiag3(csp(a), sp(b), sp(c), sp(u), 3);
            else
                kro_extrpl_mod::ctridiag2(csp(a), csp(b), csp(c), csp(r), sp(u), 3);
        };
    };
    // Each entry pairs a label and a deferred call with the message expected from it, including
    // the leading blank and the newline.
    const std::vector<Stop> stops = {
        {"minimum-reference form dip 75", sys3(75, 2000.0f), " ERROR: dip has to be either 45 or 65 for FFD\n"},
        {"minimum-reference form zero velocity", sys3(45, 0.0f), " ERROR: ffd_sysform3: velocities must be positive\n"},
        {"per-point form zero reference",
         [] {
             // The velocities are valid here, so the zero reference is the sole reason to stop.
             Line l(3);
             const std::vector<float> v(3, 2000.0f);
             kro_extrpl_mod::ffd_sysform2(false, sp(l.ah), sp(l.bh), sp(l.ch), vsp(v), 0.0f, 40.0f, 10.0f, 10.0f, 0.5f,
                                          0.25f, 0.14f, {}, 45, 3, 1, false);
         },
         " ERROR: ffd_sysform2: the reference velocity must be positive\n"},
        {"ctridiag2 vanishing pivot", singular(false), " ERROR: ctridiag2: vanishing pivot\n"},
        {"ctridiag3 vanishing pivot", singular(true), " ERROR: ctridiag3: vanishing pivot\n"},
        {"ctridiag3 short vector",
         [] {
             // Only u is short, with 2 entries for nh = 3, so the length check has to cover the
             // solution line as well as the diagonals.
             line_t a(3), b(3), c(3), u(2);
             kro_extrpl_mod::ctridiag3(csp(a), sp(b), sp(c), sp(u), 3);
         },
         " ERROR: ctridiag3: a line vector is shorter than nh\n"},
    };
    kro_test::expect_stops(stops);
}
