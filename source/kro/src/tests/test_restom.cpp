#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "child.h"
#include "dot_product.h"
#include "kro_fixture.h"
#include "kro_restom_mod.h"
#include "lib_args.h"
#include "vak.h"
#include "vak_surface.h"

using base_struct_mod::axis;
using base_struct_mod::img_grid;

namespace {

using kro_test::data_floats;

using kro_test::ax1;

// A stacked real image grid: offsets hx (nhx, dhx, ohx) and hy (nhy, dhy, ohy).
img_grid grid(axis hx, axis hy, int nx, int ny, int nz) {
    img_grid g;
    g.ahx = hx;
    g.ahy = hy;
    g.ax = ax1(nx, 10.0f);
    g.ay = ax1(ny, 10.0f);
    g.az = ax1(nz, 5.0f);
    g.asx = ax1(1);
    g.asy = ax1(1);
    g.stkimg = true;
    return g;
}

std::int64_t samples(const img_grid& g) {
    return std::int64_t(g.ahx.n) * g.ahy.n * g.ax.n * g.ay.n * g.az.n;
}

// One call of the residuals in a child process, in a directory of its own,
// on the data sets "bimg", "hess" and "imsk" seeded from the vectors (an
// empty vector leaves the data set alone).
struct Call {
    img_grid g;
    bool wnthes = false;
    std::vector<float> image, hess, mask;
    double fobj = 123.0;
    float hcut = 0.0f;
    int dsotyp = 1;
    bool dsorms = false;
    std::string objtyp = "imgpow";
    float objeps = 0.0f;
    bool grdfix = false;
};

struct Outcome {
    testsupport::ChildResult r;
    double fobj = 0.0;
    bool has_data = false;
    std::vector<float> image;  // the data of "bimg" afterwards
};

void seed(const std::string& tag, const std::vector<float>& v) {
    auxinout_(tag.data(), static_cast<std::uint32_t>(tag.size()));
    core::FArray<float, 1> a(static_cast<std::int64_t>(v.size()));
    std::copy(v.begin(), v.end(), a.begin());
    const int zero = 0;
    sseek_(tag.data(), &zero, &zero, static_cast<std::uint32_t>(tag.size()));
    vak::vak_write_1d(a, tag);
}

bool exists(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

Outcome run(const Call& s) {
    testsupport::TempDir d;
    testsupport::ChildOptions o;
    o.cwd = d.path();
    o.env["DATAPATH"] = d.path() + "/";
    o.timeout_seconds = 60;
    Outcome out;
    out.r = testsupport::run_child(
        [&] {
            testsupport::set_args({"datapath=" + d.path() + "/"});
            if (!s.image.empty()) seed("bimg", s.image);
            if (!s.hess.empty()) seed("hess", s.hess);
            if (!s.mask.empty()) seed("imsk", s.mask);
            kro_struct_mod::hes_grid h;
            h.wnthes = s.wnthes;
            double fobj = s.fobj;
            const int rc = kro_restom_mod::kro_restom_oper("bimg", "hess", "imsk", s.g, h, fobj, s.hcut, s.dsotyp,
                                                           s.dsorms, s.objtyp, s.objeps, s.grdfix);
            FILE* f = std::fopen("fobj.bin", "wb");
            std::fwrite(&fobj, sizeof fobj, 1, f);
            std::fclose(f);
            std::fflush(nullptr);
            return rc;
        },
        o);
    const std::string fb = testsupport::read_file(d.file("fobj.bin"));
    if (fb.size() == sizeof(double)) std::memcpy(&out.fobj, fb.data(), sizeof(double));
    out.has_data = exists(d.file("bimg@"));
    if (out.has_data) out.image = data_floats(d.file("bimg@"));
    return out;
}

Outcome run_ok(const Call& s) {
    Outcome o = run(s);
    EXPECT_EQ(o.r.status, 0) << o.r.err;
    EXPECT_EQ(o.image.size(), s.image.size());
    return o;
}

std::vector<float> random_image(const img_grid& g, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(static_cast<std::size_t>(samples(g)));
    for (float& x : v) x = u(gen);
    return v;
}

// Element (hx, hy, x, y, z) of a stacked image vector, all from 1.
std::size_t at(const img_grid& g, int hx, int hy, int x, int y, int z) {
    return static_cast<std::size_t>(
        (((std::int64_t(z - 1) * g.ay.n + (y - 1)) * g.ax.n + (x - 1)) * g.ahy.n + (hy - 1)) * g.ahx.n + (hx - 1));
}

void expect_near(const std::vector<float>& got, const std::vector<double>& want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k)
        EXPECT_NEAR(got[k], want[k], tol * std::max(1.0, std::fabs(want[k]))) << "sample " << k;
}

// hx from -2 to 2 (ramp weights 1, 0.5, 0, 0.5, 1 with hcut 0), one hy at 0,
// two columns, two depths; depth 2 is depth 1 negated.
struct FiveOffsets {
    img_grid g = grid(ax1(5, 1.0f, -2.0f), ax1(1), 2, 1, 2);
    std::vector<float> image;
    FiveOffsets() {
        const float c1[5] = {1, 2, 3, 4, 5}, c2[5] = {2, 0, 7, -2, 1};
        image.resize(20);
        for (int h = 0; h < 5; ++h) {
            image[at(g, h + 1, 1, 1, 1, 1)] = c1[h];
            image[at(g, h + 1, 1, 2, 1, 1)] = c2[h];
            image[at(g, h + 1, 1, 1, 1, 2)] = -c1[h];
            image[at(g, h + 1, 1, 2, 1, 2)] = -c2[h];
        }
    }
    // Depth 1 columns as given, depth 2 negated.
    std::vector<double> columns(const double (&c1)[5], const double (&c2)[5]) const {
        std::vector<double> v(20);
        for (int h = 0; h < 5; ++h) {
            v[at(g, h + 1, 1, 1, 1, 1)] = c1[h];
            v[at(g, h + 1, 1, 2, 1, 1)] = c2[h];
            v[at(g, h + 1, 1, 1, 1, 2)] = -c1[h];
            v[at(g, h + 1, 1, 2, 1, 2)] = -c2[h];
        }
        return v;
    }
};

}  // namespace

// Image power: -1/2 sum I^2 and the residual -I; four samples of 1 give -2.
TEST(ImageResiduals, ImagePower) {
    Call s;
    s.g = grid(ax1(2, 1.0f, -1.0f), ax1(1), 2, 1, 1);
    s.image.assign(4, 1.0f);
    auto o = run_ok(s);
    EXPECT_EQ(o.fobj, -2.0);
    EXPECT_EQ(o.image, std::vector<float>(4, -1.0f));

    s.g = grid(ax1(3, 1.0f, -1.0f), ax1(2), 3, 2, 3);
    s.image = random_image(s.g, 3);
    double e = 0.0;
    std::vector<float> neg;
    for (float v : s.image) {
        e += double(v) * v;
        neg.push_back(-v);
    }
    o = run_ok(s);
    EXPECT_NEAR(o.fobj, -0.5 * e, 1e-6 * e);
    EXPECT_EQ(o.image, neg);
}

// Slice sums reach the objective in double precision: a first slice worth
// 2^25 and four slices worth 1/2 each sum to 2^25 + 2 (in single precision
// the halves would be lost).
TEST(ImageResiduals, ObjectiveAccumulatedInDouble) {
    for (const char* obj : {"imgpow", "offdso", "combos"}) {
        Call s;
        s.g = grid(ax1(3, 1.0f, -1.0f), ax1(1), 1, 1, 5);
        s.objtyp = obj;
        s.image.assign(15, 0.0f);
        s.image[2] = 8192.0f;  // hx = 1, weight 1
        for (int z = 2; z <= 5; ++z) s.image[at(s.g, 3, 1, 1, 1, z)] = 1.0f;
        const double want = std::string(obj) == "imgpow" ? -(33554432.0 + 2.0) : 33554432.0 + 2.0;
        EXPECT_EQ(run_ok(s).fobj, want) << obj;
    }
}

// With the Hessian: -sum I^2/(H + 1e-5) and the residual -I/sqrt(H + 1e-5)
// (no factor 1/2); a zero Hessian divides by 1e-5.
TEST(ImageResiduals, ImagePowerWithHessian) {
    Call s;
    s.g = grid(ax1(2, 1.0f, -1.0f), ax1(1), 2, 1, 2);
    s.wnthes = true;
    s.image = {1, -2, 0.5f, 3, 2, 1, -1, 0.25f};
    s.hess = {0, 0, 0, 0, 0.99999f, 3.99999f, 8.99999f, 0.24999f};
    double f = 0.0;
    std::vector<double> res;
    for (std::size_t k = 0; k < s.image.size(); ++k) {
        const double h = double(s.hess[k]) + 1e-5, i = s.image[k];
        f -= i * i / h;
        res.push_back(-i / std::sqrt(h));
    }
    auto o = run_ok(s);
    EXPECT_NEAR(o.fobj, f, 1e-6 * std::fabs(f));
    EXPECT_NEAR(o.fobj, -(1 + 4 + 0.25 + 9) / 1e-5 - (4 + 1 / 4.0 + 1 / 9.0 + 0.0625 / 0.25), 1.0);
    expect_near(o.image, res, 1e-6);
    EXPECT_NEAR(o.image[4], -2.0, 1e-6);  // 2 / sqrt(1)
    EXPECT_NEAR(o.image[5], -0.5, 1e-6);  // 1 / sqrt(4)
    EXPECT_NEAR(o.image[7], -0.5, 1e-6);  // 0.25 / sqrt(0.25)
}

// Differential semblance on hand-computed columns: the residual is W W I,
// the objective 1/2 sum (W I)^2; with grdfix the hx planes are differenced
// (lower half forward, upper half backward, the middle plane kept).
TEST(ImageResiduals, OffsetSemblance) {
    FiveOffsets f;
    Call s;
    s.g = f.g;
    s.image = f.image;
    s.objtyp = "offdso";
    auto o = run_ok(s);
    EXPECT_EQ(o.fobj, 37.0);  // 2 * (15.5 + 3)
    expect_near(o.image, f.columns({1, 0.5, 0, 1, 5}, {2, 0, 0, -0.5, 1}), 0.0);

    s.grdfix = true;
    o = run_ok(s);
    EXPECT_EQ(o.fobj, 37.0);
    expect_near(o.image, f.columns({-0.5, -0.5, 0, -1, -4}, {-2, 0, 0, 0.5, -1.5}), 0.0);

    // Four offsets (-2 .. 1, weights 1, 0.5, 0, 0.5): W W I = (2, 1, 0, 2)
    // differences to (-1, -1, -1, -2); the zero-offset plane (3) keeps its
    // difference, nothing clears it without the normalisation.
    s.g = grid(ax1(4, 1.0f, -2.0f), ax1(1), 1, 1, 1);
    s.image = {2, 4, 9, 8};
    o = run_ok(s);
    EXPECT_EQ(o.fobj, 12.0);
    EXPECT_EQ(o.image, (std::vector<float>{-1, -1, -1, -2}));
}

// Column normalisation, by hand: hx (-1, 0, 1) weighs (1, 0, 1). Column 1
// holds (1, 2, 1) at depth 1 and nothing below: E = 6, D = 2, residual
// ((W W I) E - I D)/E^2 = (1, -1, 1)/9. Column 2 holds (2, 0, 0) at depth 2
// only: D/E = 1 and its residual is 0. fobj = (2/6 + 1)/2. The differencing
// pass makes column 1 (-2, -1, -2)/9 and then clears the zero offset.
TEST(ImageResiduals, OffsetSemblanceNormalisedPerColumn) {
    Call s;
    s.g = grid(ax1(3, 1.0f, -1.0f), ax1(1), 2, 1, 2);
    s.image = {1, 2, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0};
    s.objtyp = "offdso";
    s.dsorms = true;
    const double n = 1.0 / 9.0;
    auto o = run_ok(s);
    EXPECT_NEAR(o.fobj, 2.0 / 3.0, 1e-7);
    expect_near(o.image, {n, -n, n, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1e-6);
    s.grdfix = true;
    o = run_ok(s);
    EXPECT_NEAR(o.fobj, 2.0 / 3.0, 1e-7);
    expect_near(o.image, {-2 * n, 0, -2 * n, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1e-6);
}

// The column normalisation in single precision: E + 2^-23 and two
// divisions by it. Column 1 is tiny, (2^-12, 2^-12, 2^-12): E = 3 2^-24,
// D = 2 2^-24, so E + eps = 5 2^-24, D/(E + eps) = 2/5 and the residual is
// about (4096, -8192, 4096)/25. Column 2, (1, 1, 3): E = 11, D = 10, the
// residual (1, -10, 3)/11/11 (divided twice, not by 121).
TEST(ImageResiduals, NormalisationEpsilonAndDivisions) {
    Call s;
    s.g = grid(ax1(3, 1.0f, -1.0f), ax1(1), 2, 1, 1);
    const float a = 0x1p-12f;
    s.image = {a, a, a, 1, 1, 3};
    s.objtyp = "offdso";
    s.dsorms = true;
    const auto o = run_ok(s);
    const float e1 = 5 * 0x1p-24f, e2 = 11.0f;
    EXPECT_EQ(o.fobj, double(0.5f * (0.4f + 10.0f / e2)));
    const std::vector<float> want = {(0x1p-36f / e1) / e1, (-0x1p-35f / e1) / e1, (0x1p-36f / e1) / e1,
                                     (1.0f / e2) / e2,      (-10.0f / e2) / e2,    (3.0f / e2) / e2};
    EXPECT_EQ(o.image, want);
    EXPECT_NEAR(o.image[0], 4096.0 / 25, 1e-4);
    EXPECT_NEAR(o.image[1], -8192.0 / 25, 1e-4);
}

// The combination subtracts objeps/2 times the zero-offset energy, and
// objeps times the zero-offset image from that plane of the residual.
TEST(ImageResiduals, Combination) {
    FiveOffsets f;
    Call s;
    s.g = f.g;
    s.image = f.image;
    s.objtyp = "combos";
    s.objeps = 0.5f;
    auto o = run_ok(s);
    EXPECT_EQ(o.fobj, 37.0 - 0.25 * 2 * (9 + 49));
    expect_near(o.image, f.columns({1, 0.5, -1.5, 1, 5}, {2, 0, -3.5, -0.5, 1}), 0.0);
}

// The zero offset at hy index 2 (hx, hy both -1 .. 1): "combos" takes and
// corrects that plane, the normalised differencing clears it and leaves the
// hy index 1 alone. Ramp weights squared: corners 1, edges 1/2, centre 0.
TEST(ImageResiduals, ZeroOffsetOffTheFirstOffsetRow) {
    Call s;
    s.g = grid(ax1(3, 1.0f, -1.0f), ax1(3, 1.0f, -1.0f), 1, 1, 1);
    s.image.assign(9, 2.0f);
    s.image[4] = 4.0f;
    s.objtyp = "combos";
    s.objeps = 0.5f;
    auto o = run_ok(s);
    EXPECT_NEAR(o.fobj, 0.5 * (4 * 4 + 4 * 2 - 0.5 * 16), 1e-5);
    expect_near(o.image, {2, 1, 2, 1, -2, 1, 2, 1, 2}, 1e-6);

    s.objtyp = "offdso";
    s.dsorms = true;
    s.grdfix = true;
    s.image = random_image(s.g, 4);
    o = run_ok(s);
    EXPECT_EQ(o.image[4], 0.0f);
    EXPECT_NE(o.image[1], 0.0f);  // the middle hx plane of hy index 1 is not differenced
}

// combos with objeps 0 is offdso (grdfix false), with and without the column
// normalisation, and combos never differences whatever grdfix says.
TEST(ImageResiduals, CombinationReducesToSemblance) {
    Call s;
    s.g = grid(ax1(4, 0.5f, -1.0f), ax1(3, 1.0f, -1.0f), 3, 2, 2);
    s.image = random_image(s.g, 11);
    s.hcut = 0.2f;
    for (int typ : {1, 2})
        for (bool rms : {false, true}) {
            SCOPED_TRACE(testing::Message() << "dsotyp " << typ << " dsorms " << rms);
            s.dsotyp = typ;
            s.dsorms = rms;
            s.objtyp = "offdso";
            s.grdfix = false;
            s.objeps = 0.0f;
            const auto sem = run_ok(s);
            s.objtyp = "combos";
            const auto com = run_ok(s);
            EXPECT_DOUBLE_EQ(com.fobj, sem.fobj);
            EXPECT_EQ(com.image, sem.image);
            s.objeps = 0.3f;
            const auto a = run_ok(s);
            s.grdfix = true;
            const auto b = run_ok(s);
            EXPECT_EQ(a.fobj, b.fobj);
            EXPECT_EQ(a.image, b.image);
        }
}

// The residual is the derivative of the objective with respect to the image
// (central differences on a few samples), for every objective that claims it.
TEST(ImageResiduals, ResidualIsTheGradient) {
    struct Case {
        const char* obj;
        bool rms;
        int typ;
    } cases[] = {{"imgpow", false, 1}, {"offdso", false, 1}, {"offdso", true, 2},
                 {"combos", false, 2}, {"combos", true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.obj << " dsorms " << c.rms);
        Call s;
        s.g = grid(ax1(3, 1.0f, -1.0f), ax1(2, 1.0f, 0.0f), 2, 2, 2);
        s.image = random_image(s.g, 5);
        s.objtyp = c.obj;
        s.dsorms = c.rms;
        s.dsotyp = c.typ;
        s.hcut = 0.1f;
        s.objeps = 0.7f;
        const auto base = run_ok(s);
        for (std::size_t k : {0, 4, 7, 13, 22, 31}) {
            const float h = 1e-2f;
            Call p = s, m = s;
            p.image[k] += h;
            m.image[k] -= h;
            const double fd = (run_ok(p).fobj - run_ok(m).fobj) / (double(p.image[k]) - m.image[k]);
            EXPECT_NEAR(base.image[k], fd, 2e-3 * std::max(1.0, std::fabs(fd))) << "sample " << k;
        }
    }
}

// Where the objective is quadratic, its residual operator is linear and
// symmetric: a dot-product test of the residual against itself, and the
// objective is 1/2 <I, R I>.
TEST(ImageResiduals, LinearResidualsAreSymmetric) {
    for (const char* obj : {"imgpow", "offdso", "combos"}) {
        SCOPED_TRACE(obj);
        Call s;
        s.g = grid(ax1(4, 1.0f, -2.0f), ax1(2, 2.0f, 0.0f), 2, 3, 2);
        s.objtyp = obj;
        s.objeps = 0.6f;
        s.hcut = 0.5f;
        s.dsotyp = 2;
        const std::size_t n = static_cast<std::size_t>(samples(s.g));
        auto residual = [&](const core::FArray<float, 1>& in, double* fobj = nullptr) {
            Call t = s;
            t.image.assign(in.begin(), in.end());
            const auto o = run_ok(t);
            if (fobj) *fobj = o.fobj;
            return o.image;
        };
        auto op = [&](bool adj, bool add, core::FArray<float, 1>& m, core::FArray<float, 1>& d) {
            auto& in = adj ? d : m;
            auto& out = adj ? m : d;
            const auto r = residual(in);
            for (std::size_t k = 0; k < n; ++k) out[k] = (add ? out[k] : 0.0f) + r[k];
        };
        core::FArray<float, 1> shape(static_cast<std::int64_t>(n));
        dottest::expect_adjoint(op, shape, shape);

        core::FArray<float, 1> img(static_cast<std::int64_t>(n));
        std::mt19937 gen(9);
        dottest::randomize(img, gen);
        double fobj = 0.0;
        const auto r = residual(img, &fobj);
        double q = 0.0;
        for (std::size_t k = 0; k < n; ++k) q += double(img[k]) * r[k];
        EXPECT_NEAR(fobj, 0.5 * q, 1e-5 * (1.0 + std::fabs(q)));
    }
}

// Masked columns count nowhere and their residual is 0; the rest is what the
// pre-masked image gives without a mask.
TEST(ImageResiduals, MaskedColumnsDropOut) {
    struct Case {
        const char* obj;
        bool rms;
        bool fix;
    } cases[] = {{"imgpow", false, false}, {"offdso", false, true}, {"offdso", true, true},
                 {"combos", false, false}, {"combos", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.obj << " dsorms " << c.rms << " grdfix " << c.fix);
        Call s;
        s.g = grid(ax1(3, 1.0f, -1.0f), ax1(1), 3, 2, 2);
        s.g.imgmsk = true;
        s.objtyp = c.obj;
        s.dsorms = c.rms;
        s.grdfix = c.fix;
        s.objeps = 0.4f;
        s.image = random_image(s.g, 21);
        s.mask = {1, 0, 1, 0, 2, 1, 0, 1, 1, 1, 1, 0};  // (x, y, z)
        Call pre = s;
        pre.g.imgmsk = false;
        pre.mask.clear();
        for (std::size_t k = 0; k < pre.image.size(); ++k) pre.image[k] *= s.mask[k / 3];
        const auto masked = run_ok(s), plain = run_ok(pre);
        EXPECT_EQ(masked.fobj, plain.fobj);
        EXPECT_EQ(masked.image, plain.image);
        for (std::size_t k = 0; k < masked.image.size(); ++k)
            if (s.mask[k / 3] == 0.0f) {
                EXPECT_EQ(masked.image[k], 0.0f) << k;
            }
    }
}

// An image that lives only at zero offset has no semblance: objective and
// residual 0, normalised or not.
TEST(ImageResiduals, ZeroOffsetOnlyImageHasNoSemblance) {
    for (bool rms : {false, true}) {
        Call s;
        s.g = grid(ax1(5, 1.0f, -2.0f), ax1(3, 1.0f, -1.0f), 2, 1, 2);
        s.objtyp = "offdso";
        s.dsorms = rms;
        s.hcut = 0.0f;
        s.image.assign(static_cast<std::size_t>(samples(s.g)), 0.0f);
        for (int z = 1; z <= 2; ++z)
            for (int x = 1; x <= 2; ++x) s.image[at(s.g, 3, 2, x, 1, z)] = float(x + 2 * z);
        const auto o = run_ok(s);
        EXPECT_EQ(o.fobj, 0.0) << rms;
        EXPECT_EQ(o.image, std::vector<float>(s.image.size(), 0.0f)) << rms;
    }
}

// No depth slices: every objective gives 0 and touches no data set; an
// unknown word (capitals, short, empty) does nothing at all.
TEST(ImageResiduals, EmptyImageAndUnknownObjectives) {
    for (const char* obj : {"imgpow", "offdso", "combos"})
        for (bool rms : {false, true}) {
            Call s;
            s.g = grid(ax1(3, 1.0f, -1.0f), ax1(1), 2, 2, 0);
            s.objtyp = obj;
            s.dsorms = rms;
            s.wnthes = true;
            s.g.imgmsk = true;
            const auto o = run(s);
            EXPECT_EQ(o.r.status, 0) << o.r.err;
            EXPECT_EQ(o.fobj, 0.0) << obj << rms;
            EXPECT_FALSE(o.has_data);
        }
    for (const char* obj : {"IMGPOW", "offds", "", "combo "}) {
        Call s;
        s.g = grid(ax1(3, 1.0f, -1.0f), ax1(1), 2, 2, 2);
        s.image = random_image(s.g, 2);
        s.objtyp = obj;
        s.dsorms = true;
        const auto o = run_ok(s);
        EXPECT_EQ(o.fobj, 123.0) << obj;
        EXPECT_EQ(o.image, s.image) << obj;
    }
}

// Differencing of the hx planes with hy index 1: (a, b, c, d) becomes
// (b - a, c - b, -b, c - d), (a, b) becomes (b - a, -a); odd counts keep the
// middle plane; one plane stays; planes of hy index 2 and other columns are their own.
TEST(ImageResiduals, DifferencingPass) {
    struct Case {
        std::vector<float> in, out;
    } cases[] = {
        {{1, 3, 7, 15}, {2, 4, -3, -8}},
        {{1, 3, 7, 15, 31}, {2, 4, 7, -8, -16}},
        {{5}, {5}},
        {{2, 9}, {7, -2}},
    };
    for (const auto& c : cases) {
        const int nhx = int(c.in.size());
        core::FArray<float, 4> a(nhx, 2, 2, 1);
        for (int h = 1; h <= nhx; ++h) {
            a(h, 1, 1, 1) = c.in[h - 1];
            a(h, 1, 2, 1) = 2 * c.in[h - 1];
            a(h, 2, 1, 1) = a(h, 2, 2, 1) = 100.0f + h;
        }
        kro_restom_mod::detail::difference_offsets(a);
        for (int h = 1; h <= nhx; ++h) {
            EXPECT_EQ(a(h, 1, 1, 1), c.out[h - 1]) << nhx << " plane " << h;
            EXPECT_EQ(a(h, 1, 2, 1), 2 * c.out[h - 1]) << nhx << " plane " << h;
            EXPECT_EQ(a(h, 2, 1, 1), 100.0f + h);
        }
    }
    // Through the residuals with the normalisation, one plane that is the
    // zero offset ends as 0.
    Call s;
    s.g = grid(ax1(1, 1.0f, 0.0f), ax1(2, 1.0f, 0.0f), 1, 1, 1);
    s.image = {3, 4};
    s.objtyp = "offdso";
    s.dsorms = true;
    s.grdfix = true;
    const auto o = run_ok(s);
    EXPECT_EQ(o.image[0], 0.0f);
    EXPECT_NE(o.image[1], 0.0f);
}

// Stops before any slice is written: a bad weight kind (the image power does
// not use it), a complex or unstacked image, and offset axes without the
// zero offset where it is used.
TEST(ImageResiduals, RefusedInputsLeaveTheImage) {
    const img_grid g = grid(ax1(3, 1.0f, -1.0f), ax1(1), 2, 1, 2);
    const auto image = random_image(g, 8);
    struct Case {
        const char* name;
        std::function<void(Call&)> edit;
        std::string err;
    } cases[] = {
        {"offdso dsotyp", [](Call& s) { s.objtyp = "offdso"; s.dsotyp = 3; }, " dsotyp = [1]/2 \n"},
        {"combos dsotyp", [](Call& s) { s.objtyp = "combos"; s.dsotyp = 0; s.dsorms = true; }, " dsotyp = [1]/2 \n"},
        {"complex", [](Call& s) { s.g.cpximg = true; }, " ERROR: kro_restom_oper: the image must be real\n"},
        {"unstacked", [](Call& s) { s.g.stkimg = false; s.g.asx = ax1(2); },
         " ERROR: kro_restom_oper: the image must be stacked over shots\n"},
        {"combos hx", [](Call& s) { s.objtyp = "combos"; s.g.ahx = ax1(3, 1.0f, 1.0f); },
         " ERROR: kro_restom_oper: zero offset outside the offset axes: jhx0, jhy0 = 0 1\n"},
        {"offdso hy", [](Call& s) {
             s.objtyp = "offdso"; s.dsorms = true; s.grdfix = true; s.g.ahy = ax1(1, 1.0f, -4.0f);
         }, " ERROR: kro_restom_oper: zero offset outside the offset axes: jhx0, jhy0 = 2 5\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Call s;
        s.g = g;
        s.image = image;
        c.edit(s);
        const auto o = run(s);
        EXPECT_EQ(o.r.status, 3);
        EXPECT_EQ(o.r.err, c.err);
        EXPECT_EQ(o.image, image);
    }
    // The image power ignores the weight kind; an unstacked image with one
    // shot position is a stacked one.
    Call s;
    s.g = g;
    s.g.stkimg = false;
    s.image = image;
    s.dsotyp = 9;
    EXPECT_EQ(run(s).r.status, 0);
    // Offset axes without the zero offset are fine where it is not used.
    for (const char* obj : {"imgpow", "offdso"})
        for (bool rms : {false, true})
            for (bool fix : {false, true}) {
                if (rms && fix) continue;
                Call t;
                t.g = g;
                t.g.ahx = ax1(3, 1.0f, 1.0f);
                t.image = image;
                t.objtyp = obj;
                t.dsorms = rms;
                t.grdfix = fix;
                EXPECT_EQ(run(t).r.status, 0) << obj << " dsorms " << rms << " grdfix " << fix;
            }
}

// A short image data set ends the run at the missing slice; the slices
// before it already hold their residual.
TEST(ImageResiduals, ShortImageEndsTheRun) {
    Call s;
    s.g = grid(ax1(2, 1.0f, -1.0f), ax1(1), 2, 1, 2);
    s.image = {1, 2, 3, 4};
    const auto o = run(s);
    EXPECT_EQ(o.r.status, 23);
    // The library's warning, then the fatal message, on both streams.
    const std::string msg = "sreed error from tag bimg \nprog: dak_io_imag: trouble reading image file\n";
    EXPECT_EQ(o.r.err, msg);
    EXPECT_EQ(o.r.out, msg);
    EXPECT_EQ(o.image, (std::vector<float>{-1, -2, -3, -4}));
}
