#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>

#include "base_struct_mod.h"
#include "farray.h"
#include "kro_rdmgen_mod.h"

using namespace kro_rdmgen_mod;
using base_struct_mod::axis;
using ctrace = core::FArray<cmplx, 1>;
using cgather = core::FArray<cmplx, 2>;

namespace {

// First draws of the generator from s1 = s2 = 1 (clock reading 0):
//   1: s1 = 40014, s2 = 40692, z = 40014 - 40692 + 2147483562 = 2147482884
//   2: s1 = 40014**2 = 1601120196, s2 = 40692**2 = 1655838864,
//      z = -54718668 + 2147483562 = 2092764894
//   3: s1 = 40014*1601120196 mod 2147483563 = 1346387765,
//      s2 = 40692*1655838864 mod 2147483399 = 2103410263, z = 1390461064
//   4: s1 = 439883729, s2 = 1872071452, z = 715295839
// each z times 4.656613e-10, rounded to single precision.
constexpr float kDraws[] = {0.99999964f, 0.97451961f, 0.64748389f, 0.33308560f};

std::int64_t clock_zero() { return 0; }

int clock_reads = 0;
std::int64_t counting_clock() { return ++clock_reads; }

ctrace source(int n) {
    ctrace s(n);
    for (int k = 1; k <= n; ++k) s(k) = {0.5f * k, 1.0f - 0.25f * k};
    return s;
}

// crec pre-filled so that every element the operator should clear shows.
cgather gather(int ntr, int nw) {
    cgather c(ntr, nw);
    c.fill(cmplx(9.0f, 9.0f));
    return c;
}

bool all_zero(const cgather& c, int row_from = 1, int col_from = 1) {
    for (int k = col_from; k <= c.extent(1); ++k)
        for (int i = row_from; i <= c.extent(0); ++i)
            if (c(i, k) != cmplx(0.0f, 0.0f)) return false;
    return true;
}

void expect_near(cmplx got, std::complex<double> want, const char* what) {
    EXPECT_NEAR(got.real(), want.real(), 2e-6 * (1.0 + std::abs(want))) << what;
    EXPECT_NEAR(got.imag(), want.imag(), 2e-6 * (1.0 + std::abs(want))) << what;
}

std::complex<double> rotate(cmplx s, double phi) { return std::complex<double>(s) * std::polar(1.0, phi); }

struct Rdmgen : testing::Test {
    ctrace sfnc = source(5);
    void TearDown() override { kro_rdmgen_clos(); }
};

}  // namespace

TEST(Lecuyer, FirstValuesFromUnitSeeds) {
    lecuyer g;
    const std::int32_t s1[] = {40014, 1601120196, 1346387765, 439883729};
    const std::int32_t s2[] = {40692, 1655838864, 2103410263, 1872071452};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(g.uniform(), kDraws[i]) << i;
        EXPECT_EQ(g.s1, s1[i]) << i;
        EXPECT_EQ(g.s2, s2[i]) << i;
    }
}

// s1 = 1150326453, s2 = 1699959089 step to 1000 and 1000: z = 0 folds to
// 2147483562, whose scaled value rounds to 1 in single precision.
TEST(Lecuyer, TopOfTheRangeStaysBelowOne) {
    lecuyer g{1150326453, 1699959089};
    EXPECT_EQ(g.uniform(), 0.99999994f);
    EXPECT_EQ(g.s1, 1000);
    EXPECT_EQ(g.s2, 1000);
}

TEST(Lecuyer, SeedsFromTheClock) {
    struct Case {
        std::int64_t t;
        std::int32_t s1, s2;
    } cases[] = {
        {0, 1, 1},
        {2147483561, 2147483562, 1},
        {2147483562, 1, 2},
        // 1234567890123456789 = 574890496*2147483562 + 13430037
        {1234567890123456789, 13430038, 574890497},
        // -1 as 2**64 - 1 = 8589934936*2147483562 + 29583, 8589934936 mod 2147483398 = 1344
        {-1, 29584, 1345},
    };
    for (const auto& c : cases) {
        const lecuyer g = lecuyer_from_clock(c.t);
        EXPECT_EQ(g.s1, c.s1) << c.t;
        EXPECT_EQ(g.s2, c.s2) << c.t;
    }
}

TEST_F(Rdmgen, CopyExactlyEveryColumnAndNothingPastTheTraces) {
    kro_rdmgen_init(sfnc, axis{3, 0.5f, 1.0f}, 2, 1);
    cgather c = gather(4, 5);  // block of 3 in 5 columns: every column copied
    kro_rdmgen_oper(c);
    for (int k = 1; k <= 5; ++k)
        for (int i = 1; i <= 2; ++i) EXPECT_EQ(c(i, k), sfnc(k)) << i << "," << k;
    EXPECT_TRUE(all_zero(c, 3));
}

// One draw per sample, traces outer: phase 2*pi*rd, magnitude kept; columns
// past the block stay zero.
TEST_F(Rdmgen, RandomPhasePerSample) {
    kro_rdmgen_init(sfnc, axis{2, 0.5f, 1.0f}, 2, 2);
    cgather c = gather(3, 4);
    kro_rdmgen_oper(c, clock_zero);
    int n = 0;
    for (int i = 1; i <= 2; ++i)
        for (int k = 1; k <= 2; ++k) {
            expect_near(c(i, k), rotate(sfnc(k), 2.0 * M_PI * kDraws[n++]), "sample");
            EXPECT_NEAR(std::abs(c(i, k)), std::abs(sfnc(k)), 1e-6f);
        }
    EXPECT_TRUE(all_zero(c, 3));
    EXPECT_TRUE(all_zero(c, 1, 3));
}

// One draw per trace: rd < 0.5 negates, anything else copies, every column.
TEST_F(Rdmgen, RandomPolarityPerTrace) {
    kro_rdmgen_init(sfnc, axis{3, 0.5f, 1.0f}, 4, 3);
    cgather c = gather(4, 5);
    kro_rdmgen_oper(c, clock_zero);  // draws 0.99999964, 0.97451961, 0.64748389, 0.33308560
    const float p[] = {1.0f, 1.0f, 1.0f, -1.0f};
    for (int i = 1; i <= 4; ++i)
        for (int k = 1; k <= 5; ++k) EXPECT_EQ(c(i, k), p[i - 1] * sfnc(k)) << i << "," << k;

    // Seeds whose first draw is 0.5 exactly (z = 1073741798) and just below
    // it (z = 1073741700): clock (s1 - 1) + 2147483562*(s2 - 1).
    struct Case {
        std::int64_t t;
        float p;
    } cases[] = {{3650634197623380452, 1.0f}, {3650634197592252835, -1.0f}};
    for (const auto& cs : cases) {
        static std::int64_t now;
        now = cs.t;
        EXPECT_EQ(lecuyer_from_clock(now).uniform(), cs.p > 0 ? 0.5f : 0.49999997f);
        kro_rdmgen_init(sfnc, axis{3, 0.5f, 1.0f}, 1, 3);
        cgather one = gather(1, 3);
        kro_rdmgen_oper(one, [] { return now; });
        for (int k = 1; k <= 3; ++k) EXPECT_EQ(one(1, k), cs.p * sfnc(k)) << cs.t;
    }
}

// One draw per trace, t = 2*rd: phase ws*(t*2*pi), linear in the frequency;
// the first frequency at ws = 0 is copied exactly.
TEST_F(Rdmgen, RandomDelayIsALinearPhase) {
    const axis aws{3, 0.5f, 0.0f};
    kro_rdmgen_init(sfnc, aws, 2, 4);
    cgather c = gather(2, 4);
    kro_rdmgen_oper(c, clock_zero);
    for (int i = 1; i <= 2; ++i) {
        const double t = 2.0 * kDraws[i - 1];
        EXPECT_EQ(c(i, 1), sfnc(1));
        for (int k = 1; k <= 3; ++k) {
            expect_near(c(i, k), rotate(sfnc(k), 0.5 * (k - 1) * t * 2.0 * M_PI), "sample");
            EXPECT_NEAR(std::abs(c(i, k)), std::abs(sfnc(k)), 1e-6f);
        }
        EXPECT_EQ(c(i, 4), cmplx(0.0f, 0.0f));
    }
}

TEST_F(Rdmgen, OtherTypesAndNoTracesGiveZeros) {
    for (int typ : {0, 5, -1}) {
        kro_rdmgen_init(sfnc, axis{3, 0.5f, 1.0f}, 2, typ);
        cgather c = gather(2, 3);
        kro_rdmgen_oper(c);
        EXPECT_TRUE(all_zero(c)) << typ;
    }
    for (int typ = 1; typ <= 4; ++typ) {
        kro_rdmgen_init(sfnc, axis{3, 0.5f, 1.0f}, 0, typ);
        cgather c = gather(2, 3);
        kro_rdmgen_oper(c);
        EXPECT_TRUE(all_zero(c)) << typ;
    }
}

// The clock is read once at the start of every call: the same reading gives
// the same encoding, another reading another one; type 1 never changes.
TEST_F(Rdmgen, ReseededFromTheClockOnEveryCall) {
    for (int typ = 2; typ <= 4; ++typ) {
        SCOPED_TRACE(typ);
        kro_rdmgen_init(sfnc, axis{5, 0.5f, 1.0f}, 8, typ);
        cgather a = gather(8, 5), b = gather(8, 5), d = gather(8, 5);
        clock_reads = 0;
        kro_rdmgen_oper(a, counting_clock);
        EXPECT_EQ(clock_reads, 1);
        kro_rdmgen_oper(b, counting_clock);
        EXPECT_EQ(clock_reads, 2);
        clock_reads = 0;
        kro_rdmgen_oper(d, counting_clock);
        EXPECT_EQ(d.storage(), a.storage());
        EXPECT_NE(b.storage(), a.storage());

        // The run's own clock: 64 traces, so that two encodings (random
        // polarities too) agree only by a chance of 2^-64.
        kro_rdmgen_init(sfnc, axis{5, 0.5f, 1.0f}, 64, typ);
        cgather p = gather(64, 5), q = gather(64, 5);
        kro_rdmgen_oper(p);
        kro_rdmgen_oper(q);
        EXPECT_NE(q.storage(), p.storage());
    }
    kro_rdmgen_init(sfnc, axis{5, 0.5f, 1.0f}, 3, 1);
    cgather a = gather(3, 5), b = gather(3, 5);
    kro_rdmgen_oper(a);
    kro_rdmgen_oper(b);
    EXPECT_EQ(b.storage(), a.storage());
}

TEST_F(Rdmgen, ClosDropsOnlyTheSourceFunction) {
    kro_rdmgen_init(sfnc, axis{3, 0.5f, 1.0f}, 7, 4);
    EXPECT_EQ(current().sfnc, &sfnc);
    kro_rdmgen_clos();
    EXPECT_EQ(current().sfnc, nullptr);
    EXPECT_EQ(current().aws.n, 3);
    EXPECT_EQ(current().aws.o, 1.0f);
    EXPECT_EQ(current().ntr, 7);
    EXPECT_EQ(current().rdmtyp, 4);
}
