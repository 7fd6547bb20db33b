// The tomography and imaging operators on small surveys: dot-product tests
// of each pair, a flat reflector imaged at its depth, the tomography as the
// derivative of migration in velocity, thread counts, and the refusals made
// before any output is touched.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <map>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "kro_dotprod.h"
#include "dataset_fixture.h"
#include "kro_bornsc_mod.h"
#include "kro_fileio_mod.h"
#include "kro_fixture.h"
#include "kro_glocal_mod.h"
#include "kro_imgcon_mod.h"
#include "kro_kernel_mod.h"
#include "kro_tapers_mod.h"
#include "kro_velref_mod.h"
#include "kro_wfdexp_mod.h"
#include "lib_args.h"
#include "team_narrowing.h"
#include "tomography_reference.h"
#include "vak.h"
#include "vak_surface.h"

namespace {

using dataset_test::cplx;
using dataset_test::cvec;
using dataset_test::get;
using dataset_test::open_tag;
using dataset_test::put;
using dataset_test::rewind;
using dataset_test::rvec;
using testsupport::ChildResult;
using testsupport::TempDir;
using testsupport::write_file;

// A survey on an nx by ny by nz velocity grid (10 m laterally, 5 m in depth)
// with receivers on every surface point, nw frequencies from w0 by dw and
// nsx shot groups along x; the image has nhx offsets and starts at depth
// zimg (levels below 1 when zimg > 0).
struct Survey {
    int nx = 8, ny = 6, nz = 6;
    int nw = 5;
    float w0 = 200.0f, dw = 40.0f;
    int nsx = 2;
    int nhx = 3;
    int nzimg = 4;
    float zimg = 10.0f;
    bool comsou = false;   // a source trace per receiver (plane waves)
    bool stacked = false;  // image stacked over the shot groups
    // Receivers: ngx along x from gx0 (offsets from the source when
    // `offset`); shots from sx0 every dsx. 0 receivers: every surface point.
    int ngx = 0;
    float gx0 = 0.0f;
    bool offset = false;
    float sx0 = 20.0f, dsx = 30.0f, sy0 = 20.0f;
    int nimx = 0;  // image points along x (0: the whole velocity grid)

    int gx() const { return ngx > 0 ? ngx : nx; }
    int imx() const { return nimx > 0 ? nimx : nx; }
    int ntr() const { return gx() * ny; }
    int nshot_img() const { return stacked ? 1 : nsx; }
    std::int64_t nvel() const { return std::int64_t{nx} * ny * nz; }
    std::int64_t nimg() const { return std::int64_t{nhx} * imx() * ny * nzimg * nshot_img(); }
    std::int64_t ndata() const { return std::int64_t{ntr()} * nw * nsx; }

    std::string vel_history() const {
        std::ostringstream s;
        s << "n1=" << nx << " d1=10 o1=0\nn2=" << ny << " d2=10 o2=0\nn3=" << nz << " d3=5 o3=0\nesize=4\n";
        return s.str();
    }
    std::string data_history() const {
        std::ostringstream s;
        s << "n1=" << gx() << " d1=10 o1=" << gx0 << "\nn2=" << ny << " d2=10 o2=0\nn3=" << nw << " d3=" << dw
          << " o3=" << w0 << "\nn4=" << nsx << " d4=" << dsx << " o4=" << sx0 << "\nn5=1 d5=10 o5=" << sy0
          << "\nesize=8\n";
        return s.str();
    }
    std::string image_history() const {
        std::ostringstream s;
        s << "n1=" << nhx << " d1=10 o1=" << -10 * (nhx / 2) << "\nn2=1 d2=10 o2=0\nn3=" << imx()
          << " d3=10 o3=0\nn4=" << ny << " d4=10 o4=0\nn5=" << nzimg << " d5=5 o5=" << zimg << "\nn6=" << nshot_img()
          << " d6=30 o6=20\nn7=1 d7=10 o7=20\nesize=4\n";
        return s.str();
    }
    // Words of the run: keys of the image box for the imaging modes.
    std::vector<std::string> words() const {
        return {"memchk=n",
                "report=n",
                std::string("offset=") + (offset ? "y" : "n"),
                "image_xmax=" + std::to_string(10.0f * (imx() - 1)),
                std::string("comsou=") + (comsou ? "y" : "n"),
                std::string("stkimg=") + (stacked ? "y" : "n"),
                "image_zmin=" + std::to_string(zimg),
                "image_zmax=" + std::to_string(zimg + 5.0f * (nzimg - 1)),
                "nhx=" + std::to_string(nhx),
                "dhx=10",
                "ohx=" + std::to_string(-10 * (nhx / 2))};
    }
    void write_histories(const TempDir& d) const {
        write_file(d.file("bvel"), vel_history());
        write_file(d.file("dvel"), vel_history());
        write_file(d.file("crec"), data_history());
        if (comsou)
            write_file(d.file("csou"), data_history());
        else
            write_file(d.file("csou"), "n1=1\nn2=" + std::to_string(nw) + "\nn3=1\nesize=8\n");
        write_file(d.file("dimg"), image_history());
    }
};

// A laterally and vertically varying velocity.
rvec velocity(const Survey& s, float v0 = 1800.0f, float amp = 250.0f) {
    rvec v(s.nvel());
    std::int64_t k = 1;
    for (int iz = 0; iz < s.nz; ++iz)
        for (int iy = 0; iy < s.ny; ++iy)
            for (int ix = 0; ix < s.nx; ++ix) v(k++) = v0 + amp * std::sin(0.9f * ix + 0.4f * iy + 0.7f * iz);
    return v;
}

// Pseudo-random traces (deterministic).
cvec traces(std::int64_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    cvec c(n);
    for (auto& x : c) x = cplx(u(g), u(g));
    return c;
}

// Runs fn in a child in the survey's directory after the kernel set-up with
// the survey's words and `extra`, on `threads` threads; the background
// velocity and the source and receiver traces are written first.
ChildResult run_operator(const TempDir& d, const Survey& s, std::vector<std::string> extra, int threads,
                         const std::function<int()>& fn, const std::function<void()>& prepare = {}) {
    s.write_histories(d);
    std::vector<std::string> words = s.words();
    words.insert(words.end(), extra.begin(), extra.end());
    return dataset_test::run_in(d, words, threads, [&] {
        put("bvel", velocity(s));
        put("csou", traces(std::int64_t{s.comsou ? s.ntr() * s.nsx : 1} * s.nw, 11));
        put("crec", traces(s.ndata(), 12));
        if (prepare) prepare();
        dataset_test::kernel_setup();
        const int rc = fn();
        std::fflush(nullptr);
        return rc;
    });
}

// Velocity perturbations of the dot-product tests are counted in
// milli-units: the Born factor dz ws / v^2 makes the operator small, and
// with add the result would otherwise vanish next to the start values.
constexpr float kVelScale = 1000.0f;

rvec scaled(const rvec& v, float c) {
    rvec w = v;
    for (auto& x : w) x *= c;
    return w;
}

// The tomography as op(adj, add, dvel, dimg) on the data sets.
void tomography(bool adj, bool add, rvec& dvel, rvec& dimg) {
    if (!adj) {
        put("dvel", scaled(dvel, kVelScale));
        if (add) put("dimg", dimg);
        kro_kernel_mod::kro_kertom_oper(false, add, "csou", "crec", "bvel", "dvel", "dimg", "srIl");
        get("dimg", dimg);
    } else {
        put("dimg", dimg);
        if (add) put("dvel", scaled(dvel, 1.0f / kVelScale));
        kro_kernel_mod::kro_kertom_oper(true, add, "csou", "crec", "bvel", "dvel", "dimg", "srIl");
        get("dvel", dvel);
        dvel = scaled(dvel, kVelScale);
    }
}

// The imaging as op(adj, add, image, receiver data): modelling forward,
// migration adjoint.
template <class Image>
void imaging(bool adj, bool add, Image& bimg, cvec& crec) {
    if (!adj) {
        put("bimg", bimg);
        if (add) put("crec", crec);
        kro_kernel_mod::kro_kerimg_oper(false, add, "csou", "crec", "bvel", "bimg");
        get("crec", crec);
    } else {
        put("crec", crec);
        if (add) put("bimg", bimg);
        kro_kernel_mod::kro_kerimg_oper(true, add, "csou", "crec", "bvel", "bimg");
        get("bimg", bimg);
    }
}

// Whole-program tolerance of a dot-product test: single precision through
// several FFT steps per level.
constexpr double kDotTol = 1e-4;

// A dot-product check in the child, printed as "dot <passed> <passed>
// <mismatch> <mismatch>" for add false and add true (mismatch relative to
// the scale of the inner products).
template <class M, class D, class Op>
void print_check(Op op, const M& m, const D& d, bool real_inner = false) {
    const auto c = kro_dotprod::check_adjoint(op, m, d, kDotTol, 5, real_inner);
    auto rel = [](const kro_dotprod::result& r) { return std::abs(r.lhs - r.rhs) / std::max(r.scale, 1e-300); };
    std::printf("dot %d %d %.3e %.3e\n", c[0].passed(), c[1].passed(), rel(c[0]), rel(c[1]));
    for (const auto& r : c) std::printf("%s\n", r.describe().c_str());
}

struct Check {
    int pass0 = 0, pass1 = 0;
    double rel0 = 0, rel1 = 0;
};

Check parse_check(const std::string& out) {
    Check c;
    const auto p = out.find("dot ");
    if (p != std::string::npos) std::sscanf(out.c_str() + p, "dot %d %d %lf %lf", &c.pass0, &c.pass1, &c.rel0, &c.rel1);
    return c;
}

void expect_passes(const ChildResult& r) {
    ASSERT_EQ(r.status, 0) << r.err;
    const Check c = parse_check(r.out);
    EXPECT_EQ(c.pass0, 1) << r.out;
    EXPECT_EQ(c.pass1, 1) << r.out;
}

// Three threads, blocks of 2 of 5 frequencies, tapers of 3, the surface
// condition on, an image below the first levels, two shot groups of one
// propagation grid, an unstacked image.
const std::vector<std::string> kCommon = {"nws=2", "ntpx=3", "ntpy=3", "srcbnd=y", "vsfc=1500"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// Forward tomography against its adjoint ("tombwd_type" adjoint) for the
// extrapolators and Born-scattering methods, add false and true.
TEST(TomographyOperator, DotProductTable) {
    const Survey s;
    struct Case {
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {{"oper=ssfpi", "nvrf=2", "bsctyp=fourie"}},
        {{"oper=ssfpi", "nvrf=3", "bsctyp=tayexp", "bsccoe=taylor", "bscnop=3"}},
        {{"oper=phsft", "bsctyp=fourie"}},
        {{"oper=impfd", "pdip=65", "bsctyp=tayexp", "bsccoe=optimz", "bscnop=2"}},
        {{"oper=foufd", "pdip=45", "bsctyp=fourie", "bIllumBal=y"}},
    };
    for (const auto& c : cases) {
        TempDir d;
        SCOPED_TRACE(c.words.front() + " " + c.words.back());
        auto r = run_operator(d, s, with(with({"mode=tomadj"}, kCommon), c.words), 3, [&] {
            print_check(tomography, rvec(s.nvel()), rvec(s.nimg()));
            return 0;
        });
        expect_passes(r);
    }
}

// With "bckward" the upward step of the adjoint is the forward step run
// upward: with lateral velocity variation the pair is no longer adjoint.
TEST(TomographyOperator, BackwardStepIsNotTheAdjoint) {
    const Survey s;
    TempDir d;
    auto r = run_operator(d, s, with({"mode=tomadj", "oper=ssfpi", "nvrf=2", "tombwd_type=bckward"}, kCommon), 3,
                          [&] {
                              print_check(tomography, rvec(s.nvel()), rvec(s.nimg()));
                              return 0;
                          });
    ASSERT_EQ(r.status, 0) << r.err;
    const Check c = parse_check(r.out);
    EXPECT_GT(c.rel0, 100 * kDotTol) << r.out;
    EXPECT_GT(c.rel1, 100 * kDotTol) << r.out;
}

// Modelling against migration ("imgfwd_type" adjoint), real image (real
// inner product) and complex image.
TEST(ImagingOperator, DotProductTable) {
    const Survey s;
    struct Case {
        std::vector<std::string> words;
        bool complex_image;
    };
    const Case cases[] = {
        {{"oper=ssfpi", "nvrf=2"}, false},
        {{"oper=phsft"}, false},
        {{"oper=impfd", "pdip=45"}, false},
        {{"oper=foufd", "pdip=65"}, false},
        {{"oper=ssfpi", "nvrf=2", "cpximg=y"}, true},
    };
    for (const auto& c : cases) {
        TempDir d;
        SCOPED_TRACE(c.words.front() + (c.complex_image ? " complex" : " real"));
        auto r = run_operator(d, s, with(with({"mode=imgadj", "imgfwd_type=adjoint"}, kCommon), c.words), 3, [&] {
            if (c.complex_image)
                print_check(imaging<cvec>, cvec(s.nimg()), cvec(s.ndata()));
            else
                print_check(imaging<rvec>, rvec(s.nimg()), cvec(s.ndata()), true);
            return 0;
        });
        expect_passes(r);
    }
}

namespace {

// One shot of plane waves: a source trace of 1 on every surface point and
// receiver data exp(2 i w z0 / v) on every point, the reflection of a flat
// reflector at depth z0 in constant velocity v; one shot group, stacked
// image, no tapers (length 1) and phase shift.
struct PlaneWaves {
    Survey s;
    float v = 2000.0f;
    float z0 = 25.0f;
    PlaneWaves() {
        s.comsou = true;
        s.stacked = true;
        s.nsx = 1;
        s.nz = 10;
        s.zimg = 0.0f;
        s.nzimg = 10;
        s.nhx = 1;
    }
    std::vector<std::string> words() const { return {"oper=phsft", "ntpx=1", "ntpy=1", "nws=2"}; }
    void prepare(float vel) const {
        rvec bv(s.nvel());
        bv.fill(vel);
        put("bvel", bv);
        cvec sou(std::int64_t{s.ntr()} * s.nw);
        sou.fill(cplx(1.0f, 0.0f));
        put("csou", sou);
        cvec rec(std::int64_t{s.ntr()} * s.nw);
        for (int iw = 0; iw < s.nw; ++iw) {
            const double w = s.w0 + iw * s.dw;
            const double ph = 2.0 * w * z0 / v;
            for (int i = 1; i <= s.ntr(); ++i) rec(i + iw * s.ntr()) = cplx(std::cos(ph), std::sin(ph));
        }
        put("crec", rec);
    }
};

std::vector<double> numbers_after(const std::string& out, const std::string& key) {
    std::vector<double> v;
    const auto p = out.find(key);
    if (p == std::string::npos) return v;
    std::istringstream in(out.substr(p + key.size()));
    double x;
    while (in >> x) v.push_back(x);
    return v;
}

void print_values(const char* key, const rvec& a) {
    std::printf("%s", key);
    for (float x : a) std::printf(" %.9g", x);
    std::printf("\n");
}

// Migration (add false), the image printed as "image ...".
int print_migration(const Survey& s) {
    kro_kernel_mod::kro_kerimg_oper(true, false, "csou", "crec", "bvel", "bimg");
    rvec img(s.nimg());
    get("bimg", img);
    print_values("image", img);
    return 0;
}

}  // namespace

// Migration of the reflection of a flat reflector: at every image point the
// trace over depth is sum_w cos(2 w (z0 - z) / v), largest (the frequency
// count) at the reflector's depth.
TEST(ImagingOperator, FlatReflectorAtItsDepth) {
    const PlaneWaves pw;
    const Survey& s = pw.s;
    TempDir d;
    auto r = run_operator(
        d, s, with({"mode=imgadj"}, pw.words()), 3,
        [&] { return print_migration(s); },
        [&] { pw.prepare(pw.v); });
    ASSERT_EQ(r.status, 0) << r.err;
    const auto img = numbers_after(r.out, "image");
    ASSERT_EQ(img.size(), static_cast<std::size_t>(s.nimg()));
    const std::int64_t plane = std::int64_t{s.nx} * s.ny;
    double worst = 0.0;
    for (int iz = 0; iz < s.nzimg; ++iz) {
        const double z = s.zimg + 5.0 * iz;
        double want = 0.0;
        for (int iw = 0; iw < s.nw; ++iw) want += std::cos(2.0 * (s.w0 + iw * s.dw) * (pw.z0 - z) / pw.v);
        for (std::int64_t i = 0; i < plane; ++i) worst = std::max(worst, std::abs(img[iz * plane + i] - want));
    }
    // Single precision over ten steps of unit-modulus phases.
    EXPECT_LE(worst, 1e-4 * s.nw);
    const int iz0 = static_cast<int>(pw.z0 / 5.0f);
    for (int iz = 0; iz < s.nzimg; ++iz)
        if (iz != iz0) {
            EXPECT_LT(img[iz * plane], img[iz0 * plane] - 0.5) << iz;
        }
    EXPECT_NEAR(img[iz0 * plane], s.nw, 1e-4 * s.nw);
}

// The forward tomography of a velocity perturbation dv equals the derivative
// of migration along dv: (m(v + e dv) - m(v - e dv)) / (2 e), one frequency,
// no tapers. The central difference errs by about (dphi)^2 / 6 relative,
// dphi = 2 w z e dv / v^2 the largest phase change (here 0.06, so 6e-4),
// and single-precision rounding of images of size 1 adds 1e-7 / dphi; 2e-3
// of the largest derivative covers both.
TEST(TomographyOperator, ForwardIsTheDerivativeOfMigration) {
    PlaneWaves pw;
    pw.s.nw = 1;
    pw.s.w0 = 300.0f;
    pw.s.zimg = 10.0f;
    pw.s.nzimg = 8;
    pw.s.nhx = 3;
    const Survey& s = pw.s;
    const float dv = 100.0f, e = 0.1f;
    auto migrated = [&](float vel) {
        TempDir d;
        auto r = run_operator(
            d, s, with({"mode=imgadj"}, pw.words()), 3,
            [&] { return print_migration(s); },
            [&] { pw.prepare(vel); });
        EXPECT_EQ(r.status, 0) << r.err;
        return numbers_after(r.out, "image");
    };
    const auto plus = migrated(pw.v + e * dv);
    const auto minus = migrated(pw.v - e * dv);
    TempDir d;
    auto r = run_operator(
        d, s, with({"mode=tomfwd"}, pw.words()), 3,
        [&] {
            rvec p(s.nvel());
            p.fill(dv);
            put("dvel", p);
            kro_kernel_mod::kro_kertom_oper(false, false, "csou", "crec", "bvel", "dvel", "dimg", "srIl");
            rvec img(s.nimg());
            get("dimg", img);
            print_values("image", img);
            return 0;
        },
        [&] { pw.prepare(pw.v); });
    ASSERT_EQ(r.status, 0) << r.err;
    const auto tomo = numbers_after(r.out, "image");
    ASSERT_EQ(tomo.size(), static_cast<std::size_t>(s.nimg()));
    ASSERT_EQ(plus.size(), tomo.size());
    ASSERT_EQ(minus.size(), tomo.size());
    double biggest = 0.0, worst = 0.0;
    for (std::size_t i = 0; i < tomo.size(); ++i) {
        const double fd = (plus[i] - minus[i]) / (2.0 * e);
        biggest = std::max(biggest, std::abs(fd));
        worst = std::max(worst, std::abs(tomo[i] - fd));
    }
    EXPECT_GT(biggest, 0.1);
    EXPECT_LE(worst, 2e-3 * biggest) << "largest derivative " << biggest;
}


// The forward tomography against its composition from the library's pieces
// (above), with tapers of three samples (they act on the background fields
// after each step) and the image of each of two shot groups at its own shot
// position; for every extrapolator, over five depth steps of a velocity
// whose slices are the same values shifted along x by one sample per depth:
// every slice differs, their reference velocities and statistics do not, so
// a slice read ahead that were not prepared again would go on with the
// per-sample values of an earlier slice.
TEST(TomographyOperator, ForwardAgainstItsComposition) {
    const Survey s;
    const std::vector<std::vector<std::string>> keys = {
        {"oper=ssfpi", "nvrf=2"}, {"oper=phsft"}, {"oper=ssfou"}, {"oper=impfd"},
        {"oper=foufd"},           {"oper=phspi", "nvrf=3"},       {"oper=ssfpi", "nvrf=1"}};
    for (const auto& key : keys) {
        SCOPED_TRACE(key.size() > 1 ? key[0] + " " + key[1] : key[0]);
        TempDir d;
        write_file(d.file("dref"), s.image_history());
        auto r = run_operator(
            d, s, with({"mode=tomfwd", "nws=2", "ntpx=3", "ntpy=3"}, key), 3,
            [&] {
                if (kro_kernel_mod::kernel().pgrid.nzstep < 5) return 1;
                rvec v(s.nvel());
                std::int64_t at = 1;
                for (int iz = 0; iz < s.nz; ++iz)
                    for (int iy = 0; iy < s.ny; ++iy)
                        for (int ix = 0; ix < s.nx; ++ix)
                            v(at++) = 1800.0f + 250.0f * std::sin(0.9f * static_cast<float>((ix + iz) % s.nx) +
                                                                  0.4f * static_cast<float>(iy));
                put("bvel", v);
                rvec dv(s.nvel());
                std::int64_t k = 0;
                for (auto& x : dv) x = 40.0f * std::sin(0.53f * static_cast<float>(k++));
                put("dvel", dv);
                kro_kernel_mod::kro_kertom_oper(false, false, "csou", "crec", "bvel", "dvel", "dimg", "srIl");
                open_tag("dref");
                tomography_reference::reference_tomfwd(kro_kernel_mod::kernel(), "dref");
                rvec img(s.nimg());
                get("dimg", img);
                print_values("kernel", img);
                get("dref", img);
                print_values("reference", img);
                return 0;
            });
        ASSERT_EQ(r.status, 0) << r.err;
        const auto kernel = numbers_after(r.out, "kernel"), reference = numbers_after(r.out, "reference");
        ASSERT_EQ(kernel.size(), static_cast<std::size_t>(s.nimg()));
        ASSERT_EQ(reference.size(), kernel.size());
        // Each shot position holds its own group's image.
        const std::size_t half = kernel.size() / 2;
        double big[2] = {0.0, 0.0}, worst = 0.0;
        for (std::size_t i = 0; i < kernel.size(); ++i) {
            big[i / half] = std::max(big[i / half], std::abs(reference[i]));
            worst = std::max(worst, std::abs(kernel[i] - reference[i]));
        }
        EXPECT_GT(big[0], 0.0);
        EXPECT_GT(big[1], 0.0);
        EXPECT_LE(worst, 1e-5 * std::max(big[0], big[1]));
    }
}

// One thread and four give the same migrated image and the same adjoint
// tomography (the per-thread copies are summed in another grouping).
TEST(OperatorRuns, OneAndFourThreadsAgree) {
    const Survey s;
    auto run = [&](const char* mode, int threads) {
        TempDir d;
        auto r = run_operator(d, s, with({std::string("mode=") + mode}, kCommon), threads, [&] {
            rvec out;
            if (std::string(mode) == "imgadj") {
                kro_kernel_mod::kro_kerimg_oper(true, false, "csou", "crec", "bvel", "bimg");
                out.resize(s.nimg());
                get("bimg", out);
            } else {
                put("dimg", scaled(rvec(s.nimg()), 0.0f));
                rvec y(s.nimg());
                std::int64_t k = 0;
                for (auto& x : y) x = std::sin(0.37f * static_cast<float>(k++));
                put("dimg", y);
                kro_kernel_mod::kro_kertom_oper(true, false, "csou", "crec", "bvel", "dvel", "dimg", "srIl");
                out.resize(s.nvel());
                get("dvel", out);
            }
            print_values("out", out);
            return 0;
        });
        EXPECT_EQ(r.status, 0) << r.err;
        return numbers_after(r.out, "out");
    };
    for (const char* mode : {"imgadj", "tomadj"}) {
        SCOPED_TRACE(mode);
        const auto one = run(mode, 1), four = run(mode, 4);
        ASSERT_EQ(one.size(), four.size());
        ASSERT_FALSE(one.empty());
        double big = 0.0, diff = 0.0;
        for (std::size_t i = 0; i < one.size(); ++i) {
            big = std::max(big, std::abs(one[i]));
            diff = std::max(diff, std::abs(one[i] - four[i]));
        }
        EXPECT_GT(big, 0.0);
        EXPECT_LE(diff, 1e-6 * big);
    }
}

// Regions that get fewer threads than the set-up counted (every second one
// at most 2 of 4, each seen inside the region to run so) give the result of
// full teams: migration and modelling, twelve frequencies in one block so
// that every thread has work. So do runs whose first region, the one in
// which the set-up counts the threads, gets 2 of 4 and every second region
// after it too: the others, that could get 4, have to keep to the 2 threads
// counted.
TEST(OperatorRuns, NarrowedTeamsGiveTheFullTeamsResult) {
    Survey s;
    s.nw = 12;
    const std::vector<std::string> words = {"mode=imgadj", "nws=12", "ntpx=3", "ntpy=3", "srcbnd=y", "nvrf=2"};
    enum class teams { full, narrowed, first_narrowed };
    auto run = [&](bool migrate, teams how) {
        const bool narrow = how == teams::narrowed;
        TempDir d;
        auto r = run_operator(d, s, words, 4, [&] {
            if (narrow) testsupport::narrow_teams(2);
            rvec out;
            if (migrate) {
                kro_kernel_mod::kro_kerimg_oper(true, false, "csou", "crec", "bvel", "bimg");
                out.resize(s.nimg());
                get("bimg", out);
            } else {
                rvec img(s.nimg());
                std::int64_t k = 0;
                for (auto& x : img) x = std::sin(0.37f * static_cast<float>(k++));
                put("bimg", img);
                kro_kernel_mod::kro_kerimg_oper(false, false, "csou", "crec", "bvel", "bimg");
                cvec rec(s.ndata());
                get("crec", rec);
                out.resize(2 * s.ndata());
                for (std::int64_t i = 1; i <= s.ndata(); ++i) {
                    out(2 * i - 1) = rec(i).real();
                    out(2 * i) = rec(i).imag();
                }
            }
            print_values("out", out);
            testsupport::tell_cut_regions();
            return 0;
        }, [&] {
            if (how == teams::first_narrowed) testsupport::narrow_teams(2, true);
        });
        EXPECT_EQ(r.status, 0) << r.err;
        const auto cut = testsupport::told_cut_regions(r.err);
        if (how == teams::full) {
            EXPECT_EQ(cut.cut, 0) << r.err;
        } else {
            EXPECT_GT(cut.cut, 0) << r.err;
            EXPECT_EQ(cut.ran_cut, cut.cut) << r.err;
        }
        return numbers_after(r.out, "out");
    };
    for (const bool migrate : {true, false}) {
        SCOPED_TRACE(migrate ? "migration" : "modelling");
        const auto full = run(migrate, teams::full);
        ASSERT_FALSE(full.empty());
        for (const teams how : {teams::narrowed, teams::first_narrowed}) {
            SCOPED_TRACE(how == teams::narrowed ? "every second region" : "the first and every second after it");
            const auto narrowed = run(migrate, how);
            ASSERT_EQ(full.size(), narrowed.size());
            double big = 0.0, diff = 0.0;
            for (std::size_t i = 0; i < full.size(); ++i) {
                big = std::max(big, std::abs(full[i]));
                diff = std::max(diff, std::abs(narrowed[i] - full[i]));
            }
            EXPECT_GT(big, 0.0);
            EXPECT_LE(diff, 1e-5 * big);
        }
    }
}

// The set-up counts 2 threads of 4 (its region narrowed); then no region
// is narrowed and each gets the team it asks for: the tomography's adjoint
// with the illumination runs no region wider than the 2 counted.
TEST(OperatorRuns, NoTeamWiderThanTheThreadsCounted) {
    Survey s;
    s.nw = 12;
    TempDir d;
    auto r = run_operator(
        d, s, {"mode=tomadj", "nws=12", "bIllumBal=y", "nvrf=2"}, 4,
        [&] {
            testsupport::narrow_teams(0);
            rvec y(s.nimg());
            y.fill(1.0f);
            put("dimg", y);
            kro_kernel_mod::kro_kertom_oper(true, false, "csou", "crec", "bvel", "dvel", "dimg", "srIl");
            std::printf("nth %d widest %d\n", kro_kernel_mod::kernel().nth, testsupport::widest_team());
            return 0;
        },
        [] { testsupport::narrow_teams(2, true); });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("nth 2 widest 2\n"), std::string::npos) << r.out;
}

namespace {

// The values of a real data set, read from the data file its history names.
std::vector<float> stored_floats(const TempDir& d, const std::string& tag) {
    const std::string hist = testsupport::read_file(d.file(tag));
    const auto p = hist.rfind("in=\"");
    if (p == std::string::npos) return {};
    return kro_test::data_floats(hist.substr(p + 4, hist.find('"', p + 4) - p - 4));
}

}  // namespace

// Settings the operators cannot run with stop the run (status 3) with their
// message before any output is zero-filled: the velocity perturbation and
// the image written beforehand keep their values.
TEST(OperatorRuns, RefusedBeforeAnyOutputIsTouched) {
    struct Case {
        std::vector<std::string> words;
        std::string message;
        bool migrate = false;  // refused by the imaging operator itself
    };
    const Case cases[] = {
        {{"mode=tomadj", "bsctyp=series"}, " bsctyp has to be either <fourie> or <tayexp>\n"},
        {{"mode=tomadj", "bsccoe=cheby"}, " bsccoe has to be either <taylor> or <optimz>\n"},
        {{"mode=tomadj", "bsccoe=taylor", "bscnop=5"}, " ERROR: bscnop <= 4, Taylor coef\n"},
        {{"mode=tomadj", "bscnop=4"}, " ERROR: 2 =< bscnop <= 3, Optimized coef\n"},
        {{"mode=tomadj", "oper=fdiff"},
         " ERROR: oper has to be one of <phsft>, <ssfou>, <impfd>, <foufd>, <phspi>, <ssfpi>\n"},
        {{"mode=tomadj", "oper=impfd", "pdip=30"},
         " ERROR: select dip in (15,45,65,79,80,87,89,90) in implicit finite difference\n"},
        {{"mode=imgadj", "oper=foufd", "pdip=80"}, " ERROR: select dip in (45,65,75) in Fourier finite difference\n"},
        {{"mode=tomadj", "nws=0"}, " ERROR: nws has to be at least 1: 0\n"},
        {{"mode=imgadj", "image_dz=10"}, " ERROR: image z sampling has to equal the velocity z sampling: jz = 2\n",
         true},
        {{"mode=tomfwd"}, " ERROR: kro_kertom_oper (adjoint) cannot run in mode tomfwd\n"},
        {{"mode=tomadj"}, " ERROR: kro_kerimg_oper (adjoint) cannot run in mode tomadj\n", true},
    };
    const Survey s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.back());
        TempDir d;
        rvec ones(s.nvel());
        ones.fill(1.0f);
        rvec img(s.nimg());
        img.fill(2.0f);
        auto r = run_operator(
            d, s, c.words, 3,
            [&] {
                if (c.migrate)
                    kro_kernel_mod::kro_kerimg_oper(true, false, "csou", "crec", "bvel", "bimg");
                else
                    kro_kernel_mod::kro_kertom_oper(true, false, "csou", "crec", "bvel", "dvel", "dimg", "srIl");
                return 0;
            },
            [&] {
                put("dvel", ones);
                put("bimg", img);
            });
        EXPECT_EQ(r.status, 3) << r.err;
        ASSERT_GE(r.err.size(), c.message.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - c.message.size()), c.message) << r.err;
        EXPECT_EQ(stored_floats(d, "dvel"), std::vector<float>(ones.begin(), ones.end()));
        EXPECT_EQ(stored_floats(d, "bimg"), std::vector<float>(img.begin(), img.end()));
    }
}

namespace {

// A history written beside the survey's under another name, its data in
// NAME@: a run that names it (tag=NAME) writes the survey's data into it.
void history_as(const TempDir& d, const std::string& name, const std::string& text) {
    write_file(d.file(name), text + "in=\"" + d.file(name + "@") + "\"\n");
}

// The survey's history text with one line replaced (the key's first line).
std::string replaced(const std::string& text, const std::string& key, const std::string& line) {
    const auto p = text.find(key + "=");
    return text.substr(0, p) + line + text.substr(text.find('\n', p));
}

}  // namespace

// Inputs the operators cannot use stop the set-up (status 3) with a message
// naming the input, before any output is touched: the histories and data of
// the outputs stay byte for byte and the illumination, which did not exist,
// is not created. No depth step, shot axes without a sample, receivers
// outside the propagation grid, a velocity sample that is not a velocity
// (for every extrapolator), an element size that differs from what is read
// and a data file shorter than its history's cube.
TEST(OperatorRuns, InputsRefusedBeforeAnyOutputIsTouched) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string message;
        std::function<void(Survey&)> survey = {};
        std::function<void(const TempDir&, const Survey&)> histories = {};
        float bad = 0.0f;  // written at bvel sample (3, 2, 4) when `velocity`
        bool velocity = false;
        bool neighbour = false;  // and at (4, 2, 4)
    };
    const float nan = std::nanf(""), inf = INFINITY;
    const std::string velocity_message = "is not a velocity: it has to be finite and above zero\n";
    const std::string outside =
        " ERROR: receiver outside the propagation grid: ish = 1  ix, iy = 1 1  jx, jy = 0 1  nx, ny = 6 6\n";
    const Case cases[] = {
        {"velocity without depth", {"mode=tomadj"}, " ERROR: no depth step to image: nzstep = 0 from bvel n3 = 0  image depth samples = 4  nzpad_beg, nzpad_end = 0 0\n",
         [](Survey& s) { s.nz = 0; }},
        {"image without depth", {"mode=tomadj"}, " ERROR: no depth step to image: nzstep = 2 from bvel n3 = 6  image depth samples = 0  nzpad_beg, nzpad_end = 0 0\n",
         [](Survey& s) { s.nzimg = 0; }},
        {"padding above the top", {"mode=imgadj", "nzpad_end=-6"}, " ERROR: no depth step to image: nzstep = 0 from bvel n3 = 6  image depth samples = 4  nzpad_beg, nzpad_end = 0 -6\n"},
        {"listed shots, image shot axis empty",
         {"mode=imgadj", "hdrsou=y", "crec=crec0"},
         " ERROR: the image's shot positions come from axes 4 and 5 of crec, which have no sample: n = 2 0\n",
         {},
         [](const TempDir& d, const Survey& s) {
             history_as(d, "crec0", replaced(s.data_history(), "n5", "n5=0 d5=10 o5=20"));
             write_file(d.file("hsou"), "n1=2\nn2=2\nin=\"" + d.file("hsou@") + "\"\n");
             write_file(d.file("hsou@"), testsupport::be_floats({20, 20, 50, 20}));
         }},
        {"receivers outside the grid", {"mode=tomadj", "nxpad_beg=-2"}, outside},
        {"imgadj receivers outside the grid", {"mode=imgadj", "nxpad_beg=-2"}, outside},
        {"phsft zero", {"mode=tomadj", "oper=phsft"}, " ERROR: bvel sample (3, 2, 4) = 0 " + velocity_message, {}, {}, 0.0f, true},
        {"phsft nvrf 2 zero", {"mode=tomadj", "oper=phsft", "nvrf=2"}, " ERROR: bvel sample (3, 2, 4) = 0 " + velocity_message, {}, {}, 0.0f, true},
        {"ssfou negative", {"mode=imgadj", "oper=ssfou", "nvrf=2"}, " ERROR: bvel sample (3, 2, 4) = -1500 " + velocity_message, {}, {}, -1500.0f, true},
        {"impfd nan", {"mode=tomadj", "oper=impfd"}, " ERROR: bvel sample (3, 2, 4) = nan " + velocity_message, {}, {}, nan, true},
        {"foufd inf", {"mode=imgadj", "oper=foufd"}, " ERROR: bvel sample (3, 2, 4) = inf " + velocity_message, {}, {}, inf, true},
        {"phspi nan", {"mode=tomadj", "oper=phspi", "nvrf=3"}, " ERROR: bvel sample (3, 2, 4) = nan " + velocity_message, {}, {}, nan, true},
        {"ssfpi tiny", {"mode=tomadj", "nvrf=2"},
         " ERROR: bvel sample (3, 2, 4) = 1e-30 is so small that its slowness squared overflows\n", {}, {},
         1e-30f, true},
        {"impfd neighbours above the line systems' bound", {"mode=imgadj", "oper=impfd"},
         " ERROR: bvel sample (3, 2, 4) = 100000000 is so large that its row of an x line loses the unit of its "
         "diagonal\n", {}, {}, 1e8f, true, true},
        {"impfd lone sample above the line systems' bound", {"mode=tomadj", "oper=impfd", "bullet=y"},
         " ERROR: bvel sample (3, 2, 4) = 100000000 is so large that its row of an x line loses the unit of its "
         "diagonal\n", {}, {}, 1e8f, true},
        {"foufd lone sample above the bound of lines along y", {"mode=tomadj", "oper=foufd"},
         " ERROR: bvel sample (1, 4, 4) = 100000000 is so large that its row of a y line loses the unit of its "
         "diagonal\n", [](Survey& s) { s.nx = 1, s.nsx = 1, s.sx0 = 0.0f; }, {}, 1e8f, true},
        {"complex data of 4 bytes", {"mode=imgadj", "crec=crec4"},
         " ERROR: crec has esize = 4 but is read as complex samples of 8 bytes\n", {},
         [](const TempDir& d, const Survey& s) { history_as(d, "crec4", replaced(s.data_history(), "esize", "esize=4")); }},
        {"real velocity of 8 bytes", {"mode=tomadj", "bvel=bvel8"},
         " ERROR: bvel has esize = 8 but is read as real samples of 4 bytes\n", {},
         [](const TempDir& d, const Survey& s) { history_as(d, "bvel8", replaced(s.vel_history(), "esize", "esize=8")); }},
        {"huge velocity over a small file", {"mode=tomadj", "bvel=bigvel"},
         " ERROR: the data of bvel hold 1152 bytes, fewer than the 384000000 bytes of its cube\n", {},
         [](const TempDir& d, const Survey& s) {
             history_as(d, "bigvel", replaced(replaced(s.vel_history(), "n1", "n1=4000 d1=10 o1=0"), "n2",
                                              "n2=4000 d2=10 o2=0"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Survey s;
        if (c.survey) c.survey(s);
        TempDir d;
        if (c.histories) c.histories(d, s);
        // The outputs as files of their own, histories and data.
        const std::map<std::string, std::pair<std::string, std::string>> outputs = {
            {"dvel", {s.vel_history(), testsupport::be_floats(std::vector<float>(s.nvel(), 1.0f))}},
            {"dimg", {s.image_history(), testsupport::be_floats(std::vector<float>(s.nimg(), 2.0f))}},
            {"bimg", {s.image_history(), testsupport::be_floats(std::vector<float>(s.nimg(), 3.0f))}},
        };
        auto history = [&](const std::string& tag) {
            return outputs.at(tag).first + "in=\"" + d.file(tag + "@") + "\"\n";
        };
        const bool tomography = c.words.front() == "mode=tomadj";
        auto r = run_operator(
            d, s, with(c.words, kCommon), 3,
            [&] {
                if (tomography)
                    kro_kernel_mod::kro_kertom_oper(true, false, "csou", "crec", "bvel", "dvel", "dimg", "srIl");
                else
                    kro_kernel_mod::kro_kerimg_oper(true, false, "csou", "crec", "bvel", "bimg");
                return 0;
            },
            [&] {
                if (c.velocity) {
                    rvec v = velocity(s);
                    v(3 + s.nx * (1 + s.ny * 3)) = c.bad;
                    if (c.neighbour) v(4 + s.nx * (1 + s.ny * 3)) = c.bad;
                    put("bvel", v);
                }
                for (const auto& [tag, files] : outputs) {
                    write_file(d.file(tag), history(tag));
                    write_file(d.file(tag + "@"), files.second);
                }
            });
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_TRUE(r.err.ends_with(c.message)) << r.err;
        for (const auto& [tag, files] : outputs) {
            EXPECT_EQ(testsupport::read_file(d.file(tag)), history(tag)) << tag;
            EXPECT_TRUE(testsupport::read_file(d.file(tag + "@")) == files.second) << tag;
        }
        EXPECT_FALSE(std::filesystem::exists(d.file("srIl")));
    }
}

// A non-finite sample that reaches a slice the kernels write (here from an
// input that no set-up check reads whole) stops the run (status 3) naming
// the data set and the depth step or frequency block, never "Finished!!!".
TEST(OperatorRuns, NonFiniteOutputSlicesStopTheRun) {
    struct Case {
        const char* name;
        const char* mode;
        bool adj;
        const char* input;  // gets a NaN; the source traces are scaled by 1e20
        std::string message;
        std::vector<std::string> more = {};
    };
    const Case cases[] = {
        {"migration", "mode=imgadj", true, "crec", " ERROR: bimg at depth step 3 holds a non-finite sample\n"},
        {"modelling", "mode=imgadj", false, "bimg", " ERROR: crec at frequency block 1 holds a non-finite sample\n"},
        {"tomography adjoint", "mode=tomadj", true, "dimg", " ERROR: dvel at depth step 2 holds a non-finite sample\n"},
        {"tomography forward", "mode=tomfwd", false, "dvel", " ERROR: dimg at depth step 3 holds a non-finite sample\n"},
        {"illumination", "mode=tomadj", true, "csou", " ERROR: srIl at depth step 1 holds a non-finite sample\n",
         {"bIllumBal=y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Survey s;
        TempDir d;
        const std::string mode = c.mode;
        auto r = run_operator(
            d, s, with(with({mode}, c.more), kCommon), 3,
            [&] {
                const bool adj = c.adj;
                if (mode.starts_with("mode=tom"))
                    kro_kernel_mod::kro_kertom_oper(adj, false, "csou", "crec", "bvel", "dvel", "dimg", "srIl");
                else
                    kro_kernel_mod::kro_kerimg_oper(adj, false, "csou", "crec", "bvel", "bimg");
                return 0;
            },
            [&] {
                rvec vel(s.nvel()), img(s.nimg());
                vel.fill(1.0f);
                img.fill(1.0f);
                const std::string in = c.input;
                if (in == "crec") {
                    cvec rec = traces(s.ndata(), 12);
                    rec(1) = cplx(std::nanf(""), 0.0f);
                    put("crec", rec);
                }
                if (in == "csou") {
                    cvec sou = traces(s.nw, 11);
                    for (auto& x : sou) x *= 1e20f;
                    put("csou", sou);
                }
                if (in == "dvel") vel(1) = std::nanf("");
                if (in == "dimg" || in == "bimg") img(1) = std::nanf("");
                put("dvel", vel);
                put("dimg", img);
                put("bimg", img);
            });
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_TRUE(r.err.ends_with(c.message)) << r.err;
    }
}

// Migration of shot groups listed in a shot-position table into an
// unstacked image: the groups take the image's shot positions along axes 4
// and 5 of the receiver data and the image equals that of the same shots
// read from the shot axes.
// A signal after the set-up opened the outputs (creating the absent ones
// empty) and before the operator first wrote to them leaves no new output;
// the set-up did create them.
TEST(OperatorRuns, SignalAfterTheSetUpLeavesNoNewOutput) {
    const Survey s;
    for (const bool signalled : {false, true}) {
        SCOPED_TRACE(signalled ? "SIGTERM" : "no signal");
        TempDir d;
        auto r = run_operator(d, s, {"mode=tomadj", "dvel=new_dvel", "srIl=new_sril", "bIllumBal=y"}, 1, [&] {
            if (signalled) raise(SIGTERM);
            return 0;
        });
        EXPECT_EQ(r.status, signalled ? 128 + SIGTERM : 0) << r.err;
        std::vector<std::string> outputs;
        for (const auto& [name, bytes] : testsupport::files_in(d))
            if (name.starts_with("new_")) outputs.push_back(name + (bytes.empty() ? " (empty)" : ""));
        const std::vector<std::string> created = {"new_dvel (empty)", "new_dvel@ (empty)", "new_sril (empty)",
                                                  "new_sril@ (empty)"};
        EXPECT_EQ(outputs, signalled ? std::vector<std::string>{} : created);
    }
}

TEST(ImagingOperator, ListedShotsIntoAnUnstackedImage) {
    const Survey s;
    auto migrate = [&](std::vector<std::string> words) {
        TempDir d;
        write_file(d.file("hsou"), "n1=2\nn2=2\nin=\"" + d.file("hsou@") + "\"\n");
        write_file(d.file("hsou@"), testsupport::be_floats({s.sx0, s.sy0, s.sx0 + s.dsx, s.sy0}));
        auto r = run_operator(d, s, with(with({"mode=imgadj"}, kCommon), words), 3, [&] { return print_migration(s); });
        EXPECT_EQ(r.status, 0) << r.err;
        return numbers_after(r.out, "image");
    };
    const auto axes = migrate({}), listed = migrate({"hdrsou=y"});
    ASSERT_EQ(axes.size(), static_cast<std::size_t>(s.nimg()));
    ASSERT_EQ(listed.size(), axes.size());
    double big = 0.0, diff = 0.0;
    for (std::size_t i = 0; i < axes.size(); ++i) {
        big = std::max(big, std::abs(axes[i]));
        diff = std::max(diff, std::abs(axes[i] - listed[i]));
    }
    EXPECT_GT(big, 0.0);
    EXPECT_LE(diff, 1e-6 * big);
}

// A frequency axis that reaches zero is refused at the set-up.
TEST(OperatorRuns, FrequenciesMustBePositive) {
    Survey s;
    s.w0 = -40.0f;  // -40, 0, 40, ...
    s.dw = 40.0f;
    TempDir d;
    auto r = run_operator(d, s, {"mode=tomadj"}, 1, [] { return 0; });
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find(" ERROR: frequencies have to be positive: -40\n"), std::string::npos) << r.err;
}

// Source illumination of plane waves of unit amplitude: every level but the
// deepest gains one per frequency; with add the sums accumulate, without
// bIllumBal the data set is only zero-filled.
TEST(TomographyOperator, SourceIllumination) {
    PlaneWaves pw;
    pw.s.nhx = 3;
    const Survey& s = pw.s;
    for (const bool balance : {true, false}) {
        SCOPED_TRACE(balance ? "bIllumBal" : "no bIllumBal");
        TempDir d;
        auto r = run_operator(
            d, s, with({"mode=tomadj", std::string("bIllumBal=") + (balance ? "y" : "n")}, pw.words()), 3,
            [&] {
                rvec y(s.nimg());
                y.fill(1.0f);
                put("dimg", y);
                rvec e(s.nvel());
                kro_kernel_mod::kro_kertom_oper(true, false, "csou", "crec", "bvel", "dvel", "dimg", "srIl");
                get("srIl", e);
                print_values("once", e);
                kro_kernel_mod::kro_kertom_oper(true, true, "csou", "crec", "bvel", "dvel", "dimg", "srIl");
                get("srIl", e);
                print_values("twice", e);
                return 0;
            },
            [&] { pw.prepare(pw.v); });
        ASSERT_EQ(r.status, 0) << r.err;
        const auto once = numbers_after(r.out, "once");
        const auto twice = numbers_after(r.out.substr(r.out.find("twice")), "twice");
        ASSERT_EQ(once.size(), static_cast<std::size_t>(s.nvel()));
        ASSERT_EQ(twice.size(), once.size());
        const std::int64_t plane = std::int64_t{s.nx} * s.ny;
        for (std::size_t i = 0; i < once.size(); ++i) {
            const bool deepest = static_cast<std::int64_t>(i) / plane == s.nz - 1;
            const double want = balance && !deepest ? s.nw : 0.0;
            EXPECT_NEAR(once[i], want, 1e-5 * s.nw) << i;
            EXPECT_NEAR(twice[i], 2 * want, 2e-5 * s.nw) << i;
        }
    }
}

// Source illumination of random source traces on every surface point, two
// shot groups in blocks of two frequencies: at the surface every sample is,
// exactly, the sum over the groups of the sum over the frequencies of e^2,
// with the magnitude e formed in double precision and rounded (in single
// precision it differs for some of these samples).
TEST(TomographyOperator, SurfaceIlluminationOfEachGroup) {
    Survey s;
    s.comsou = true;
    TempDir d;
    auto r = run_operator(d, s, {"mode=tomadj", "bIllumBal=y", "nws=2", "ntpx=3", "ntpy=3"}, 3, [&] {
        rvec y(s.nimg());
        y.fill(1.0f);
        put("dimg", y);
        kro_kernel_mod::kro_kertom_oper(true, false, "csou", "crec", "bvel", "dvel", "dimg", "srIl");
        rvec e(s.nvel());
        get("srIl", e);
        print_values("illumination", e);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    const auto got = numbers_after(r.out, "illumination");
    ASSERT_EQ(got.size(), static_cast<std::size_t>(s.nvel()));
    const cvec sou = traces(std::int64_t{s.ntr()} * s.nsx * s.nw, 11);
    int differ = 0;
    for (int i = 1; i <= s.ntr(); ++i) {
        float want = 0.0f, single = 0.0f;
        for (int g = 0; g < s.nsx; ++g) {
            float sum = 0.0f, sum_single = 0.0f;
            for (int iw = 0; iw < s.nw; ++iw) {
                const cplx c = sou(i + s.ntr() * (iw + s.nw * g));
                const double re = c.real(), im = c.imag();
                const float e = static_cast<float>(std::sqrt(re * re + im * im));
                const float es = std::sqrt(c.real() * c.real() + c.imag() * c.imag());
                sum = sum + e * e;
                sum_single = sum_single + es * es;
            }
            want = want + sum;
            single = single + sum_single;
        }
        EXPECT_EQ(static_cast<float>(got[i - 1]), want) << i;
        differ += single != want;
    }
    EXPECT_GT(differ, 0);
}

// Receivers move with the shot: the second group's window lies beside the
// image, so that group is skipped (no block of it runs) and its shot
// position of the unstacked image stays zero.
TEST(ImagingOperator, GroupOutsideTheImageIsSkipped) {
    Survey s;
    s.nx = 16;
    s.ngx = 5;
    s.gx0 = -20.0f;
    s.offset = true;
    s.sx0 = 20.0f;
    s.dsx = 90.0f;
    s.sy0 = 0.0f;
    s.nimx = 5;
    TempDir d;
    auto r = run_operator(d, s, with({"mode=imgadj", "report=y"}, kCommon), 3, [&] { return print_migration(s); });
    ASSERT_EQ(r.status, 0) << r.err;
    std::size_t blocks = 0;
    for (auto p = r.err.find("Working at iwb"); p != std::string::npos; p = r.err.find("Working at iwb", p + 1))
        ++blocks;
    EXPECT_EQ(blocks, 3u) << r.err;
    const auto img = numbers_after(r.out, "image");
    ASSERT_EQ(img.size(), static_cast<std::size_t>(s.nimg()));
    const std::size_t half = img.size() / 2;
    double first = 0.0, second = 0.0;
    for (std::size_t i = 0; i < half; ++i) {
        first = std::max(first, std::abs(img[i]));
        second = std::max(second, std::abs(img[half + i]));
    }
    EXPECT_GT(first, 0.0);
    EXPECT_EQ(second, 0.0);
}

// The recorded wavefields of a migration: at level 1 the source record holds
// the conjugate of the injected source field (the source trace itself, at
// the source point) and the receiver record the receiver traces as placed.
TEST(ImagingOperator, RecordedWavefields) {
    Survey s;
    s.nsx = 1;
    TempDir d;
    const std::int64_t plane = std::int64_t{s.nx} * s.ny;
    const std::int64_t n = plane * s.nw * s.nz;
    auto r = run_operator(d, s, {"mode=imgadj", "nws=2", "wntwfs=y", "wntwfr=y"}, 3, [&] {
        kro_kernel_mod::kro_kerimg_oper(true, false, "csou", "crec", "bvel", "bimg");
        cvec ws(n), wr(n);
        get("bwfs", ws);
        get("bwfr", wr);
        const cvec sou = traces(s.nw, 11), rec = traces(s.ndata(), 12);
        int bad = 0;
        for (int iw = 0; iw < s.nw; ++iw)
            for (std::int64_t i = 0; i < plane; ++i) {
                // Source point (20, 20): sample (3, 3) of the propagation grid.
                const cplx want_s = i == 2 + 2 * s.nx ? sou(iw + 1) : cplx{};
                bad += ws(1 + i + iw * plane) != want_s;
                bad += wr(1 + i + iw * plane) != rec(1 + i + iw * plane);
            }
        std::printf("bad %d\n", bad);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("bad 0\n"), std::string::npos) << r.out;
}
