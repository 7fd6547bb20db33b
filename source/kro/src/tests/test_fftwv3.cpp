/*
 * Checks single-precision complex Fourier transforms in one, two and three dimensions against
 * analytic results. A test creates an array, makes plans on its block, fills the array, runs a
 * plan and reads the result from the same array, so a run consumes its input. The helpers choose
 * builder and runner by dimension, which lets one matrix check serve every rank. Further tests
 * cover exact scaling, adjoint pairs and a plan's hold on its array. Errors that end the process
 * are provoked in a child process.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "base_fftwv3_mod.h"
#include "child.h"
#include "dot_product.h"
#include "farray.h"

using namespace base_fftwv3_mod;
using cd = std::complex<double>;

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Transform of a unit delta at p (from 1) at output element i (from 1):
// exp(sign*2*pi*i*sum((i_d-1)(p_d-1)/n_d)) / sqrt(prod n_d).
template <std::size_t R>
cd delta_dft(const std::array<int, R>& n, const std::array<int, R>& p, const std::array<int, R>& i, int sign) {
    double ph = 0.0, size = 1.0;
    for (std::size_t d = 0; d < R; ++d) {
        // The product is reduced modulo n in integers before the division, which drops whole
        // periods exactly and keeps each term in [0, 1). For n = 7 and i = p = 7 it is 36 % 7 = 1,
        // so the term is 1/7 and not 36/7.
        ph += double((i[d] - 1) * (p[d] - 1) % n[d]) / n[d];
        size *= n[d];
    }
    return std::polar(1.0 / std::sqrt(size), sign * kTwoPi * ph);
}

// Multi-index (from 1, first fastest) of linear position k.
template <std::size_t R>
std::array<int, R> unravel(std::int64_t k, const std::array<int, R>& n) {
    // Repeated division undoes the column-major numbering. For n = (4, 3) and k = 7: 7 % 4 + 1 = 4
    // and 7 / 4 = 1, then 1 % 3 + 1 = 2, giving (4, 2). k has to lie in 0 to N - 1; a larger one
    // would wrap round to an earlier position.
    std::array<int, R> i;
    for (std::size_t d = 0; d < R; ++d) {
        i[d] = int(k % n[d]) + 1;
        k /= n[d];
    }
    return i;
}

template <std::size_t R>
std::shared_ptr<fft_array<R>> make_array(const std::array<int, R>& n) {
    return std::apply([](auto... e) { return fft_array<R>::create(e...); }, n);
}

// Calls the builder for rank R. The time switch selects between the two 1-D builders and has no
// effect for ranks 2 and 3. The builders take different plan types, so if constexpr has to discard
// the branches of the other ranks.
template <std::size_t R>
void plan(fft_plan<R>& p, const fft_block<R>& b, const std::array<int, R>& n, int flag, bool time) {
    if constexpr (R == 1) {
        if (time)
            sfftw_dft_1dt_init(p, b, n[0], flag);
        else
            sfftw_dft_1dx_init(p, b, n[0], flag);
    } else if constexpr (R == 2) {
        sfftw_dft_2dx_init(p, b, n[0], n[1], flag);
    } else {
        sfftw_dft_3dx_init(p, b, n[0], n[1], n[2], flag);
    }
}

// Counterpart of plan: time must have the value the plan was built with, so that builder and
// runner belong to the same 1-D pair.
template <std::size_t R>
void run(const fft_plan<R>& p, bool time) {
    if constexpr (R == 1) {
        if (time)
            sfftw_dft_1dt_oper(p);
        else
            sfftw_dft_1dx_oper(p);
    } else if constexpr (R == 2) {
        sfftw_dft_2dx_oper(p);
    } else {
        sfftw_dft_3dx_oper(p);
    }
}

// Every column of the transform matrix (a delta at each position) against the
// analytic transform, for both flags.
template <std::size_t R>
void check_matrix(const std::array<int, R>& n, bool time) {
    auto a = make_array(n);
    fft_plan<R> fwd, inv;
    plan(fwd, a->block(), n, 1, time);
    plan(inv, a->block(), n, -1, time);
    const std::int64_t size = std::int64_t(a->size());
    // flag 1 is exp(-ikx) in space and exp(+iwt) in time.
    const int fsign = time ? 1 : -1;
    double worst = 0.0;
    for (int which = 0; which < 2; ++which) {
        const fft_plan<R>& p = which == 0 ? fwd : inv;
        const int sign = which == 0 ? fsign : -fsign;
        // Each k yields column k of the matrix. The result replaces the input, so the array is
        // cleared and the delta set again on every pass; otherwise the previous column would be
        // transformed.
        for (std::int64_t k = 0; k < size; ++k) {
            a->fill({0.0f, 0.0f});
            a->data()[k] = {1.0f, 0.0f};
            run(p, time);
            const auto pos = unravel(k, n);
            for (std::int64_t m = 0; m < size; ++m) {
                const cd want = delta_dft(n, pos, unravel(m, n), sign);
                worst = std::max(worst, std::abs(cd(a->data()[m]) - want));
            }
        }
    }
    EXPECT_LT(worst, 2e-6) << "largest error of the transform matrix";
}

}  // namespace

// The full matrix of each transform pins dimension order (first index
// fastest), sign, natural output order and the 1/sqrt(N) scaling.
TEST(Fft, TransformMatricesMatchTheDft) {
    for (int n1 : {1, 4, 7}) {
        SCOPED_TRACE("n1 = " + std::to_string(n1));
        check_matrix<1>({n1}, false);
        check_matrix<1>({n1}, true);
    }
    for (auto n : std::vector<std::array<int, 2>>{{1, 1}, {4, 4}, {5, 3}, {2, 7}, {6, 9}}) {
        SCOPED_TRACE("2-D " + std::to_string(n[0]) + "x" + std::to_string(n[1]));
        check_matrix<2>(n, false);
    }
    for (auto n : std::vector<std::array<int, 3>>{{1, 1, 1}, {4, 3, 5}, {2, 6, 3}}) {
        SCOPED_TRACE("3-D " + std::to_string(n[0]) + "x" + std::to_string(n[1]) + "x" + std::to_string(n[2]));
        check_matrix<3>(n, false);
    }
}

TEST(Fft, ConstantFieldGoesToWavenumberZero) {
    auto a = fft_array<2>::create(6, 5);
    plan_2d f;
    sfftw_dft_2dx_init(f, a->block(), 6, 5, 1);
    a->fill({2.0f, -1.0f});
    sfftw_dft_2dx_oper(f);
    // A constant c sums to 30c at wavenumber zero, and the division by sqrt(30) leaves sqrt(30)c,
    // here about (10.95, -5.48). Elsewhere the phases cancel, so only rounding error may remain.
    const float s = std::sqrt(30.0f);
    EXPECT_NEAR(std::abs((*a)(1, 1) - std::complex<float>(2.0f * s, -s)), 0.0, 1e-5);
    for (int j = 1; j <= 5; ++j)
        for (int i = 1; i <= 6; ++i)
            if (i != 1 || j != 1) {
                EXPECT_LT(std::abs((*a)(i, j)), 1e-5f);
            }
}

// The scale is a division by the single-precision square root of N: on
// these sizes N / sqrtf(N) differs in the last bit from N * (1 / sqrtf(N))
// (3, 12, 21) or from a double-precision scale (3, 6, 12). The sum of a
// constant field of ones at wavenumber zero is exact.
TEST(Fft, ScaleIsASinglePrecisionDivisionBySqrtN) {
    // Compared with EXPECT_EQ and no tolerance, because the last bit is the point. The expected
    // value is computed wholly in float: std::sqrt of a float returns a float.
    auto expect_dc = [](const cmplx& v, int n) {
        const float nf = static_cast<float>(n);
        EXPECT_EQ(v.real(), nf / std::sqrt(nf)) << "N = " << n;
        EXPECT_EQ(v.imag(), 0.0f) << "N = " << n;
    };
    for (bool time : {false, true}) {
        auto a = fft_array<1>::create(3);
        plan_1d p;
        plan<1>(p, a->block(), {3}, 1, time);
        a->fill({1.0f, 0.0f});
        run<1>(p, time);
        expect_dc((*a)(1), 3);
    }
    // The products are N = 12, 21 and 6. The flag is -1 here and 1 in the other ranks; at
    // wavenumber zero every phase factor is 1, so the sign has no influence on the result.
    for (auto n : std::vector<std::array<int, 2>>{{3, 4}, {7, 3}, {2, 3}}) {
        auto a = make_array<2>(n);
        plan_2d p;
        sfftw_dft_2dx_init(p, a->block(), n[0], n[1], -1);
        a->fill({1.0f, 0.0f});
        sfftw_dft_2dx_oper(p);
        expect_dc((*a)(1, 1), n[0] * n[1]);
    }
    for (auto n : std::vector<std::array<int, 3>>{{3, 1, 1}, {1, 3, 4}}) {
        auto a = make_array<3>(n);
        plan_3d p;
        sfftw_dft_3dx_init(p, a->block(), n[0], n[1], n[2], 1);
        a->fill({1.0f, 0.0f});
        sfftw_dft_3dx_oper(p);
        expect_dc((*a)(1, 1, 1), n[0] * n[1] * n[2]);
    }
}

// Forward then inverse gives the input, each keeps the energy, and the two
// are each other's adjoint, on odd, even, square and non-square sizes.
TEST(Fft, UnitaryPairs2d) {
    for (auto n : std::vector<std::array<int, 2>>{{1, 1}, {8, 8}, {7, 7}, {5, 12}, {16, 3}}) {
        SCOPED_TRACE(std::to_string(n[0]) + "x" + std::to_string(n[1]));
        auto a = fft_array<2>::create(n[0], n[1]);
        plan_2d f, i;
        sfftw_dft_2dx_init(f, a->block(), n[0], n[1], 1);
        sfftw_dft_2dx_init(i, a->block(), n[0], n[1], -1);

        std::mt19937 g(3);
        core::FArray<cmplx, 2> x(n[0], n[1]);
        dottest::randomize(x, g);
        // Filled after both plans exist, since FFTW planning can overwrite the array, depending on
        // the planner flags. x stays untouched as the reference for the energy and the round trip.
        std::copy(x.begin(), x.end(), a->data());
        const double e0 = std::real(dottest::dot(x, x).first);
        sfftw_dft_2dx_oper(f);
        double e1 = 0.0;
        for (const auto& v : a->farray()) e1 += std::norm(cd(v));
        EXPECT_NEAR(e1, e0, 1e-5 * e0);
        sfftw_dft_2dx_oper(i);
        EXPECT_LT(dottest::max_abs_diff(a->farray(), x), 1e-5);

        // Forward as the operator, inverse as its adjoint.
        auto op = [&](bool adj, bool add, core::FArray<cmplx, 2>& m, core::FArray<cmplx, 2>& d) {
            // For a unitary transform the inverse is the conjugate transpose, so adj swaps the
            // roles of m and d and runs i in place of f. With add the result is added to out;
            // without it the old contents of out are ignored.
            const auto& in = adj ? d : m;
            auto& out = adj ? m : d;
            std::copy(in.begin(), in.end(), a->data());
            sfftw_dft_2dx_oper(adj ? i : f);
            for (std::size_t k = 0; k < out.size(); ++k) out[k] = (add ? out[k] : cmplx{}) + a->data()[k];
        };
        dottest::expect_adjoint(op, core::FArray<cmplx, 2>(n[0], n[1]), core::FArray<cmplx, 2>(n[0], n[1]));
    }
}

TEST(Fft, UnitaryPairs1dAnd3d) {
    for (int n : {1, 6, 9}) {
        auto a = fft_array<1>::create(n);
        for (bool time : {false, true}) {
            plan_1d f, i;
            plan<1>(f, a->block(), {n}, 1, time);
            plan<1>(i, a->block(), {n}, -1, time);
            auto op = [&](bool adj, bool add, core::FArray<cmplx, 1>& m, core::FArray<cmplx, 1>& d) {
                const auto& in = adj ? d : m;
                auto& out = adj ? m : d;
                std::copy(in.begin(), in.end(), a->data());
                run<1>(adj ? i : f, time);
                for (std::size_t k = 0; k < out.size(); ++k) out[k] = (add ? out[k] : cmplx{}) + a->data()[k];
            };
            dottest::expect_adjoint(op, core::FArray<cmplx, 1>(n), core::FArray<cmplx, 1>(n));
        }
    }
    for (auto n : std::vector<std::array<int, 3>>{{1, 1, 1}, {4, 4, 4}, {3, 5, 2}}) {
        auto a = make_array<3>(n);
        plan_3d f, i;
        sfftw_dft_3dx_init(f, a->block(), n[0], n[1], n[2], 1);
        sfftw_dft_3dx_init(i, a->block(), n[0], n[1], n[2], -1);
        auto op = [&](bool adj, bool add, core::FArray<cmplx, 3>& m, core::FArray<cmplx, 3>& d) {
            const auto& in = adj ? d : m;
            auto& out = adj ? m : d;
            std::copy(in.begin(), in.end(), a->data());
            sfftw_dft_3dx_oper(adj ? i : f);
            for (std::size_t k = 0; k < out.size(); ++k) out[k] = (add ? out[k] : cmplx{}) + a->data()[k];
        };
        core::FArray<cmplx, 3> shape(n[0], n[1], n[2]);
        dottest::expect_adjoint(op, shape, shape);
    }
}

// A plan is bound to its array: no _oper takes an array, the arrays can be
// neither copied nor moved, and a plan keeps its array alive.
template <class P, class A>
concept oper_takes_array = requires(const P& p, const A& a) { sfftw_dft_2dx_oper(p, a); };
static_assert(!oper_takes_array<plan_2d, fft_block<2>>);
static_assert(!std::is_copy_constructible_v<fft_array<2>> && !std::is_move_constructible_v<fft_array<2>>);
static_assert(!std::is_copy_assignable_v<fft_array<2>> && !std::is_move_assignable_v<fft_array<2>>);
static_assert(!std::is_copy_constructible_v<fft_stack<2>> && !std::is_move_constructible_v<fft_stack<2>>);
static_assert(!std::is_constructible_v<fft_block<2>, std::shared_ptr<const void>, cmplx*, std::array<std::int64_t, 2>>);

TEST(Fft, PlanKeepsItsArray) {
    plan_2d f;
    {
        auto a = fft_array<2>::create(4, 2);
        sfftw_dft_2dx_init(f, a->block(), 4, 2, 1);
    }  // the caller's handle is gone; the plan still holds the array
    // The reference is const but its elements can still be written: constness here covers the
    // array object, not the samples.
    const auto& b = f.array();
    for (auto& v : b) v = {1.0f, 0.0f};
    sfftw_dft_2dx_oper(f);
    // Eight ones give 8 / sqrt(8) = sqrt(8), about 2.83, at (1, 1); the neighbour in each
    // dimension must vanish.
    EXPECT_NEAR(b(1, 1).real(), std::sqrt(8.0f), 1e-5);
    EXPECT_NEAR(std::abs(b(2, 1)) + std::abs(b(1, 2)), 0.0, 1e-5);
}

TEST(Fft, BadFlagStops) {
    for (int flag : {0, 2}) {
        for (int which = 0; which < 4; ++which) {
            SCOPED_TRACE("flag " + std::to_string(flag) + " builder " + std::to_string(which));
            // A rejected flag ends the process, so each builder runs in its own child. The return
            // of 0 is reached only if the builder accepts the flag, and then fails the status
            // check.
            auto r = testsupport::run_child([&] {
                auto a1 = fft_array<1>::create(4);
                auto a2 = fft_array<2>::create(4, 4);
                auto a3 = fft_array<3>::create(2, 2, 2);
                plan_1d p1;
                plan_2d p2;
                plan_3d p3;
                if (which == 0) sfftw_dft_1dt_init(p1, a1->block(), 4, flag);
                if (which == 1) sfftw_dft_1dx_init(p1, a1->block(), 4, flag);
                if (which == 2) sfftw_dft_2dx_init(p2, a2->block(), 4, 4, flag);
                if (which == 3) sfftw_dft_3dx_init(p3, a3->block(), 2, 2, 2, flag);
                return 0;
            });
            EXPECT_EQ(r.status, 3);
            EXPECT_EQ(r.err, " ERROR: flag\n");
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST(Fft, RefusesPlansThatDoNotFitTheirArray) {
    auto r = testsupport::run_child([] {
        auto a = fft_array<2>::create(4, 4);
        plan_2d p;
        // The array has 4 samples in the first dimension and the plan asks for 8; running such a
        // plan would go beyond the storage.
        sfftw_dft_2dx_init(p, a->block(), 8, 4, 1);
        return 0;
    });
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, " ERROR: FFT dimensions differ from the array's\n");

    r = testsupport::run_child([] {
        // The extents agree here, so the fit check passes and the refusal comes from the planner,
        // with its own message.
        auto a = fft_array<2>::create(0, 4);
        plan_2d p;
        sfftw_dft_2dx_init(p, a->block(), 0, 4, 1);
        return 0;
    });
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, " ERROR: FFTW could not make a plan\n");

    r = testsupport::run_child([] {
        // A default-constructed plan holds no transform; running it has to stop with a message
        // that names the runner.
        plan_2d p;
        sfftw_dft_2dx_oper(p);
        return 0;
    });
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, " sfftw_dft_2dx_oper: plan not made\n");
}
