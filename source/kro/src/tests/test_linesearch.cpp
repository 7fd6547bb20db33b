// The line search: through migration and the image residuals on the
// reflection of a flat reflector modelled with a known velocity, its choice
// and acceptance rules with fed objective values, and its refusals.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "dataset_fixture.h"
#include "kro_fixture.h"
#include "kro_kernel_mod.h"
#include "kro_restom_mod.h"
#include "kro_search_mod.h"
#include "lib_args.h"
#include "vak.h"

namespace {

using namespace dataset_test;
using testsupport::ChildResult;
using testsupport::TempDir;
using testsupport::write_file;

// Plane waves on an nx by ny by nz velocity grid (10 m laterally, 5 m in
// depth): a source trace of 1 on every surface point and the reflection
// exp(2 i w z0 / vtrue) of a flat reflector at depth z0, imaged at that
// depth only. Migrated with a constant velocity v the image there is
// sum_w cos(2 w z0 (1/vtrue - 1/v)), largest at v = vtrue, so the image
// power objective -1/2 sum I^2 is smallest there.
struct Reflector {
    int nx = 4, ny = 3, nz = 8;
    int nw = 3;
    float w0 = 100.0f, dw = 100.0f;
    float vtrue = 2000.0f;
    float z0 = 25.0f;

    std::int64_t nvel() const { return std::int64_t{nx} * ny * nz; }
    double image_at(double v) const {
        double sum = 0.0;
        for (int iw = 0; iw < nw; ++iw) sum += std::cos(2.0 * (w0 + iw * dw) * z0 * (1.0 / vtrue - 1.0 / v));
        return sum;
    }
    std::string vel_history() const {
        std::ostringstream s;
        s << "n1=" << nx << " d1=10 o1=0\nn2=" << ny << " d2=10 o2=0\nn3=" << nz << " d3=5 o3=0\nesize=4\n";
        return s.str();
    }
    std::string data_history() const {
        std::ostringstream s;
        s << "n1=" << nx << " d1=10 o1=0\nn2=" << ny << " d2=10 o2=0\nn3=" << nw << " d3=" << dw << " o3=" << w0
          << "\nn4=1 d4=30 o4=20\nn5=1 d5=10 o5=20\nesize=8\n";
        return s.str();
    }
    std::vector<std::string> words() const {
        return {"mode=imgadj",
                "memchk=n",
                "report=n",
                "comsou=y",
                "stkimg=y",
                "oper=phsft",
                "ntpx=1",
                "ntpy=1",
                "nws=2",
                "nhx=1",
                "image_zmin=" + std::to_string(z0),
                "image_zmax=" + std::to_string(z0)};
    }
    void write_data() const {
        cvec sou(std::int64_t{nx} * ny * nw);
        sou.fill(cplx(1.0f, 0.0f));
        put("csou", sou);
        cvec rec(sou.size());
        for (int iw = 0; iw < nw; ++iw) {
            const double ph = 2.0 * (w0 + iw * dw) * z0 / vtrue;
            for (int i = 1; i <= nx * ny; ++i) rec(i + iw * nx * ny) = cplx(std::cos(ph), std::sin(ph));
        }
        put("crec", rec);
    }
};

// A starting velocity near v0 with small lateral variation.
rvec start_velocity(std::int64_t n, float v0) {
    rvec v(n);
    std::int64_t k = 0;
    for (auto& x : v) x = v0 + 2.0f * std::sin(0.9f * static_cast<float>(k++));
    return v;
}

struct SearchResult {
    double fobj0 = 0, fobj = 0;
    float alph = 0;
    std::vector<double> v0, bvel;
};

// One line search in a child after the kernel set-up for imaging: bvel
// starts at v0 (about), the direction is `dir` everywhere; fobj starts as
// the objective of the migrated starting velocity.
SearchResult run_search(const Reflector& m, float v0, float dir, std::int32_t nsrc, float alph) {
    TempDir d;
    write_file(d.file("bvel"), m.vel_history());
    write_file(d.file("srch"), m.vel_history());
    write_file(d.file("csou"), m.data_history());
    write_file(d.file("crec"), m.data_history());
    auto r = run_in(d, m.words(), 2, [&] {
        m.write_data();
        const rvec v = start_velocity(m.nvel(), v0);
        put("bvel", v);
        rvec s(m.nvel());
        s.fill(dir);
        put("srch", s);
        const auto g = kernel_setup();
        const auto& vg = g.vgrid;
        const auto& ig = g.igrid;
        const auto& hg = g.hgrid;
        const core::FixStr<6> objtyp("imgpow");
        double fobj = 0.0;
        kro_kernel_mod::kro_kerimg_oper(true, false, "csou", "crec", "bvel", "bimg");
        kro_restom_mod::kro_restom_oper("bimg", "hess", "imsk", ig, hg, fobj, 0.0f, 1, false, objtyp, 0.0f, false);
        std::printf("fobj0 %.17g\n", fobj);
        float a = alph;
        kro_search_mod::kro_linsec_oper("csou", "crec", "bvel", "bimg", "hess", "srch", "imsk", vg, ig, hg, nsrc, a,
                                        fobj, 0.0f, 1, false, objtyp, 0.0f, false);
        std::printf("fobj %.17g\nalph %.9g\n", fobj, a);
        print_values("v0", v);
        rvec b(m.nvel());
        get("bvel", b);
        print_values("bvel", b);
        std::fflush(nullptr);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    SearchResult s;
    const auto f0 = numbers_after(r.out, "fobj0"), f = numbers_after(r.out, "fobj"), a = numbers_after(r.out, "alph");
    if (f0.size() == 1 && f.size() == 1 && a.size() == 1) {
        s.fobj0 = f0[0];
        s.fobj = f[0];
        s.alph = static_cast<float>(a[0]);
    } else {
        ADD_FAILURE() << r.out;
    }
    s.v0 = numbers_after(r.out, "v0");
    s.bvel = numbers_after(r.out, "bvel");
    EXPECT_EQ(s.v0.size(), static_cast<std::size_t>(m.nvel()));
    EXPECT_EQ(s.bvel.size(), s.v0.size());
    return s;
}

}  // namespace

// From 2500 m/s along a direction pointing back to the true 2000 m/s, the
// trials 2250, 2000 and 1750 choose the middle one: accepted, the objective
// falls, bvel is the start plus two units along the direction (the true
// velocity up to the start's variation) and the unit stays.
TEST(LineSearch, StepTowardTheTrueVelocityIsAccepted) {
    const Reflector m;
    const auto s = run_search(m, 2500.0f, -40.0f, 3, 250.0f);
    // -1/2 sum I^2 over the 12 image points: I = 3 at the true velocity.
    EXPECT_NEAR(s.fobj, -0.5 * 12 * 9, 1e-3);
    EXPECT_NEAR(s.fobj0, -0.5 * 12 * std::pow(m.image_at(2500.0), 2), 0.05);
    EXPECT_EQ(s.alph, 250.0f);
    ASSERT_EQ(s.bvel.size(), s.v0.size());
    for (std::size_t i = 0; i < s.v0.size(); ++i) {
        EXPECT_EQ(s.bvel[i], static_cast<float>(s.v0[i]) + 500.0f * -1.0f) << i;
        EXPECT_LT(std::abs(s.bvel[i] - m.vtrue), std::abs(s.v0[i] - m.vtrue)) << i;
    }
}

// Along a direction pointing away every trial is worse: rejected, bvel is
// the starting velocity bit for bit, the unit is halved and fobj stays.
TEST(LineSearch, StepAwayIsRejected) {
    const Reflector m;
    const auto s = run_search(m, 2500.0f, 40.0f, 2, 250.0f);
    EXPECT_EQ(s.fobj, s.fobj0);
    EXPECT_EQ(s.alph, 125.0f);
    EXPECT_EQ(s.bvel, s.v0);
}

namespace {

// A small velocity grid for the searches with fed objective values.
base_struct_mod::vel_grid small_grid() {
    base_struct_mod::vel_grid g;
    g.ax = kro_test::ax1(3, 10.0f);
    g.ay = kro_test::ax1(2, 10.0f);
    g.az = kro_test::ax1(2, 5.0f);
    return g;
}

const char* const kSmallHistory = "n1=3 d1=10 o1=0\nn2=2 d2=10 o2=0\nn3=2 d3=5 o3=0\nesize=4\n";

// Runs fn in a child in d with "bvel" and "srch" seeded: bvel 1000 + 10 k,
// the direction with largest magnitude 10 and both signs.
ChildResult run_small(const TempDir& d, const std::function<int()>& fn) {
    write_file(d.file("bvel"), kSmallHistory);
    write_file(d.file("srch"), kSmallHistory);
    return run_in(d, {}, 1, [&] {
        rvec v(12), s(12);
        for (int k = 1; k <= 12; ++k) {
            v(k) = 1000.0f + 10.0f * k + 0.1f * k;
            s(k) = (k % 2 ? -1.0f : 1.0f) * 0.8f * k;  // largest magnitude 9.6
        }
        s(5) = -10.0f;
        put("bvel", v);
        put("srch", s);
        return fn();
    });
}

}  // namespace

// The choice (smallest value, the later trial among equals) and the
// acceptance (not above fobj, an equal value included) with fed objective
// values; each trial's velocity is V0 + (alph i) S with S the direction over
// its largest magnitude, and the result is written as the rule says.
TEST(LineSearch, ChoiceAndAcceptanceWithFedObjectives) {
    struct Case {
        std::vector<double> f;
        double fobj;
        int chosen;              // 0: rejected
        const char* alph_after;  // from 0.75
        const char* fobj_after;
    };
    const Case cases[] = {
        {{3.0}, 4.0, 1, "0.75", "3"},
        {{5.0}, 4.0, 0, "0.375", "4"},
        {{5.0, 2.0, 2.0}, 4.0, 3, "1.125", "2"},
        {{1.0, 5.0, 3.0}, 4.0, 1, "0.375", "1"},
        {{7.0, 9.0}, 6.0, 0, "0.375", "6"},
        {{6.0, 7.0}, 6.0, 1, "0.5", "6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("fobj " + std::to_string(c.fobj) + " first trial " + std::to_string(c.f[0]));
        TempDir d;
        auto r = run_small(d, [&] {
            const auto g = small_grid();
            rvec v0(12), s(12), b(12);
            get("bvel", v0);
            get("srch", s);
            for (auto& x : s) x = static_cast<float>(static_cast<double>(x) / 10.0);
            const float alph0 = 0.75f;
            float alph = alph0;
            double fobj = c.fobj;
            int bad_trials = 0;
            auto expected = [&](float step, std::int64_t k) { return v0(k) + step * s(k); };
            kro_search_mod::kro_linsec_oper("bvel", "srch", g, static_cast<std::int32_t>(c.f.size()), alph, fobj,
                                            [&](std::int32_t i) {
                                                get("bvel", b);
                                                for (std::int64_t k = 1; k <= 12; ++k)
                                                    if (b(k) != expected(alph0 * static_cast<float>(i), k))
                                                        ++bad_trials;
                                                return c.f[i - 1];
                                            });
            get("bvel", b);
            int bad_result = 0;
            const float step = c.chosen ? static_cast<float>(c.chosen) * alph0 : 0.0f;
            for (std::int64_t k = 1; k <= 12; ++k)
                if (b(k) != (c.chosen ? expected(step, k) : v0(k))) ++bad_result;
            std::printf("bad %d %d alph %.9g fobj %.17g\n", bad_trials, bad_result, alph, fobj);
            return 0;
        });
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("bad 0 0 alph ") + c.alph_after + " fobj " + c.fobj_after + "\n");
    }
}

// nsrc below 1, a direction that is zero everywhere, an objective the
// residuals do not know and offset weights they do not know stop the run
// (status 3) before bvel is written.
TEST(LineSearch, RefusedBeforeTheVelocityIsWritten) {
    struct Case {
        std::int32_t nsrc;
        bool zero_direction;
        const char* objtyp;
        std::string err;
        std::int32_t dsotyp = 1;
    };
    const Case cases[] = {
        {0, false, "imgpow", " ERROR: nsrc has to be at least 1: 0\n"},
        {2, true, "offdso", " ERROR: the search direction has to be finite and not zero everywhere\n"},
        {2, false, "IMGPOW", " ERROR: objtyp has to be one of <imgpow>, <offdso>, <combos>\n"},
        {2, false, "offdso", " dsotyp = [1]/2 \n", 3},
        {2, false, "combos", " dsotyp = [1]/2 \n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        TempDir d;
        auto r = run_small(d, [&] {
            if (c.zero_direction) put("srch", rvec(12));
            const auto g = small_grid();
            base_struct_mod::img_grid ig;
            kro_struct_mod::hes_grid hg;
            float alph = 1.0f;
            double fobj = 0.0;
            kro_search_mod::kro_linsec_oper("csou", "crec", "bvel", "bimg", "hess", "srch", "imsk", g, ig, hg, c.nsrc,
                                            alph, fobj, 0.0f, c.dsotyp, false, core::FixStr<6>(c.objtyp), 0.0f, false);
            return 0;
        });
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, c.err);
        std::vector<float> want;
        for (int k = 1; k <= 12; ++k) want.push_back(1000.0f + 10.0f * k + 0.1f * k);
        EXPECT_EQ(stored_floats(d.file("bvel")), want);
    }
}
