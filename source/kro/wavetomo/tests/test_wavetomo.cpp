// Whole wavetomo runs on a small synthetic survey in a temporary directory:
// the adjoint pair by a dot-product test, the imitation mode against the
// adjoint, the messages of a run and its stops, and the refusals of the
// set-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <functional>
#include <cstdlib>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "base_ompwait_mod.h"
#include "child.h"
#include "program_starts.h"
#include "console_line.h"
#include "team_narrowing.h"
#include "dataset_fixture.h"
#include "kro_bornsc_mod.h"
#include "kro_fileio_mod.h"
#include "kro_fileio_olk_mod.h"
#include "kro_glocal_mod.h"
#include "kro_histos_mod.h"
#include "kro_histos_olk_mod.h"
#include "kro_imgcon_mod.h"
#include "kro_kernel_mod.h"
#include "kro_tapers_mod.h"
#include "kro_velref_mod.h"
#include "kro_velref_olk_mod.h"
#include "kro_wfdexp_mod.h"
#include "kro_wfdexp_olk_mod.h"
#include "tomography_reference.h"
#include "xdr_floats.h"

using namespace testsupport;

namespace {

const std::string kWavetomo = std::string(WEMVA_TEST_BIN_DIR) + "/wavetomo";

using Floats = std::vector<float>;

// Velocity grid 16 x 6 x 6 at 10 m; 8 x 2 receivers from (40, 20); two
// shots at x 50 and 80, y 25; five frequencies from 60 rad/s.
constexpr int kVx = 16, kVy = 6, kVz = 6;
constexpr int kGx = 8, kGy = 2, kNw = 5, kSx = 2, kSy = 1;

const std::string kVelAxes =
    "n1=16 d1=10 o1=0\nn2=6 d2=10 o2=0\nn3=6 d3=10 o3=0\n";
const std::string kDataAxes =
    "n1=8 d1=10 o1=40\nn2=2 d2=10 o2=20\nn3=5 d3=20 o3=60\nn4=2 d4=30 o4=50\nn5=1 d5=10 o5=25\n";

// Reproducible values in [-1, 1).
Floats randoms(std::size_t n, std::uint32_t seed) {
    Floats c(n);
    for (auto& v : c) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
    }
    return c;
}

double dot(const Floats& a, const Floats& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
    return s;
}

// The value of the last entry key="..." or key=... of a history.
std::string entry(const std::string& text, const std::string& key) {
    std::string value;
    for (std::size_t p = text.find(key + "="); p != std::string::npos; p = text.find(key + "=", p + 1)) {
        if (p > 0 && !std::isspace(static_cast<unsigned char>(text[p - 1]))) continue;
        std::size_t b = p + key.size() + 1;
        std::size_t e;
        if (text[b] == '"') {
            ++b;
            e = text.find('"', b);
        } else {
            e = text.find_first_of(" \t\n", b);
        }
        value = text.substr(b, e == std::string::npos ? std::string::npos : e - b);
    }
    return value;
}

// Data bytes as floats, by the history's data_format.
Floats decoded(const std::string& bytes, const std::string& format) {
    if (format == "xdr_float") return from_be(bytes);
    Floats c(bytes.size() / 4);
    std::memcpy(c.data(), bytes.data(), c.size() * 4);
    return c;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A survey in a temporary directory: data sets NAME.H with data NAME.H@.
class Survey : public ::testing::Test {
protected:
    TempDir dir;

    void put(const std::string& name, const std::string& axes, const Floats& values, int esize = 4) {
        write_file(dir.file(name + ".H@"), be_floats(values));
        write_file(dir.file(name + ".H"), axes + "esize=" + std::to_string(esize) + "\nin=\"" +
                                              dir.file(name + ".H@") + "\"\ndata_format=\"xdr_float\"\n");
    }

    // The data of an output data set, decoded by its format.
    Floats data(const std::string& name) {
        const std::string h = read_file(dir.file(name + ".H"));
        return decoded(read_file(entry(h, "in")), entry(h, "data_format"));
    }

    // A data set with the history of `like` and other values.
    void put_like(const std::string& name, const std::string& like, const Floats& values) {
        write_file(dir.file(name + ".H@"), be_floats(values));
        write_file(dir.file(name + ".H"), read_file(dir.file(like + ".H")) + "\nin=\"" + dir.file(name + ".H@") +
                                              "\"\ndata_format=\"xdr_float\"\n");
    }

    // Background velocity with lateral and vertical variation; source and
    // receiver traces as complex cubes on the survey's layout.
    void SetUp() override {
        Floats v(kVx * kVy * kVz);
        for (int iz = 0; iz < kVz; ++iz)
            for (int iy = 0; iy < kVy; ++iy)
                for (int ix = 0; ix < kVx; ++ix)
                    v[ix + kVx * (iy + kVy * iz)] =
                        1000.0f + 25.0f * ix + 15.0f * iy * (ix % 3) + 40.0f * iz;
        put("bvel", kVelAxes, v);
        const std::size_t ntr = std::size_t{2} * kGx * kGy * kNw * kSx * kSy;
        put("csou", kDataAxes, randoms(ntr, 1), 8);
        put("crec", kDataAxes, randoms(ntr, 2), 8);
    }

    // The tag names, then args: a later word of the same name wins.
    static std::vector<std::string> tagged(const std::vector<std::string>& args) {
        std::vector<std::string> words;
        for (const char* t : {"csou", "crec", "bvel", "dvel", "dimg", "srIl", "bimgh0", "hsou"})
            words.push_back(std::string(t) + "=" + t + ".H");
        words.insert(words.end(), args.begin(), args.end());
        return words;
    }

    ChildResult run(std::vector<std::string> args, int threads = 3,
                    const std::map<std::string, std::string>& env = {},
                    std::optional<long long> file_size_limit = {}) {
        std::vector<std::string> words = {"wavetomo", "datapath=" + dir.path() + "/"};
        for (const auto& w : tagged(args)) words.push_back(w);
        ChildOptions opt;
        opt.file_size_limit = file_size_limit;
        opt.cwd = dir.path();
        opt.env["OMP_NUM_THREADS"] = std::to_string(threads);
        opt.unset_env = {"DATAPATH"};
        for (const auto& [k, v] : env) opt.env[k] = v;
        return run_program(kWavetomo, words, opt);
    }
};

Floats sum(const Floats& a, const Floats& b) {
    Floats c(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) c[i] = a[i] + b[i];
    return c;
}

// |a - b| relative to |b|.
double misfit(const Floats& a, const Floats& b) {
    Floats d(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
    return std::sqrt(dot(d, d) / dot(b, b));
}

// Operator settings shared by the runs below: two shot groups, blocks of
// two of five frequencies, tapers, subsurface offsets along x.
const std::vector<std::string> kSettings = {"memchk=n", "report=n", "nws=2", "ntpx=3", "ntpy=2",
                                            "nxpad_beg=2", "nxpad_end=2", "nypad_beg=1", "nypad_end=1",
                                            "nhx=3"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// <F x, y> = <x, F' y> for the program's forward and adjoint modes.
TEST_F(Survey, ForwardAndAdjointPassTheDotProductTest) {
    for (const char* nvrf : {"nvrf=1", "nvrf=4"}) {
        SCOPED_TRACE(nvrf);
        const Floats x = randoms(kVx * kVy * kVz, 3);
        put("dvel", kVelAxes, x);
        std::remove(dir.file("dimg.H").c_str());
        auto r = run(with(kSettings, {"mode=tomfwd", nvrf}));
        ASSERT_EQ(r.status, 0) << r.err;
        const Floats fx = data("dimg");
        double nfx = dot(fx, fx);
        ASSERT_GT(nfx, 0.0);

        const Floats y = randoms(fx.size(), 4);
        put_like("yimg", "dimg", y);
        std::remove(dir.file("dvel.H").c_str());
        r = run(with(kSettings, {"mode=tomadj", nvrf, "dimg=yimg.H"}));
        ASSERT_EQ(r.status, 0) << r.err;
        const Floats fty = data("dvel");
        ASSERT_EQ(fty.size(), x.size());
        const double lhs = dot(fx, y), rhs = dot(x, fty);
        EXPECT_LT(std::fabs(lhs - rhs), 1e-4 * std::sqrt(nfx * dot(y, y))) << lhs << " " << rhs;

        // With add, each direction adds its result to what its output held.
        const Floats z = randoms(x.size(), 16);
        put("dvel", kVelAxes, z);
        ASSERT_EQ(run(with(kSettings, {"mode=tomadj", nvrf, "dimg=yimg.H", "add=y"})).status, 0);
        EXPECT_LT(misfit(data("dvel"), sum(z, fty)), 1e-6);
        put("dvel", kVelAxes, x);
        ASSERT_EQ(run(with(kSettings, {"mode=tomfwd", nvrf, "dimg=yimg.H", "add=y"})).status, 0);
        EXPECT_LT(misfit(data("yimg"), sum(y, fx)), 1e-6);
    }
}

// An image perturbation on the velocity grid with three x offsets, and a
// zero-offset background image on the same grid.
const std::string kImgAxes = "n1=3 d1=10 o1=-10\nn2=1 d2=10 o2=0\n"
                             "n3=16 d3=10 o3=0\nn4=6 d4=10 o4=0\nn5=6 d5=10 o5=0\n";
const std::string kImg0Axes = "n1=1 d1=10 o1=0\nn2=1 d2=10 o2=0\n"
                              "n3=16 d3=10 o3=0\nn4=6 d4=10 o4=0\nn5=6 d5=10 o5=0\n";
constexpr std::size_t kImgSize = 3 * kVx * kVy * kVz;
constexpr std::size_t kImg0Size = kVx * kVy * kVz;

}  // namespace

// With encoded sources the illumination depends on the source side only:
// the imitation mode sums the same "srIl" as the adjoint.
TEST_F(Survey, ImitationIlluminationEqualsAdjoint) {
    put("dimg", kImgAxes, randoms(kImgSize, 5));
    put("bimgh0", kImg0Axes, randoms(kImg0Size, 6));
    const auto settings = with(kSettings, {"comsou=y", "bIllumBal=y", "nvrf=4"});
    auto r = run(with(settings, {"mode=tomadj", "srIl=il_adj.H"}));
    ASSERT_EQ(r.status, 0) << r.err;
    r = run(with(settings, {"mode=tomimi", "srIl=il_imi.H"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const Floats adj = data("il_adj"), imi = data("il_imi");
    ASSERT_GT(dot(adj, adj), 0.0);
    EXPECT_LT(misfit(imi, adj), 1e-6);
}

// The imitation is linear in "dimg" and in "bimgh0" (the second run of each
// pair adds into the first's output), and a zero "bimgh0" gives zeros.
TEST_F(Survey, ImitationIsLinearInBothImages) {
    const Floats d1 = randoms(kImgSize, 7), d2 = randoms(kImgSize, 8);
    const Floats b1 = randoms(kImg0Size, 9), b2 = randoms(kImg0Size, 10);
    const auto settings = with(kSettings, {"mode=tomimi", "nvrf=4"});
    struct Case {
        const char* name;
        Floats dimg1, dimg2, bimg1, bimg2;
    };
    const Case cases[] = {{"dimg", d1, d2, b1, b1}, {"bimgh0", d1, d1, b1, b2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("dimg", kImgAxes, c.dimg1);
        put("bimgh0", kImg0Axes, c.bimg1);
        ASSERT_EQ(run(with(settings, {"dvel=parts.H"})).status, 0);
        put("dimg", kImgAxes, c.dimg2);
        put("bimgh0", kImg0Axes, c.bimg2);
        ASSERT_EQ(run(with(settings, {"dvel=parts.H", "add=y"})).status, 0);
        const bool in_dimg = std::string(c.name) == "dimg";
        put("dimg", kImgAxes, in_dimg ? sum(d1, d2) : d1);
        put("bimgh0", kImg0Axes, in_dimg ? b1 : sum(b1, b2));
        ASSERT_EQ(run(with(settings, {"dvel=whole.H"})).status, 0);
        const Floats whole = data("whole");
        ASSERT_GT(dot(whole, whole), 0.0);
        EXPECT_LT(misfit(data("parts"), whole), 1e-5);
    }
    put("bimgh0", kImg0Axes, Floats(kImg0Size, 0.0f));
    ASSERT_EQ(run(with(settings, {"dvel=zero.H"})).status, 0);
    EXPECT_EQ(data("zero"), Floats(kVx * kVy * kVz, 0.0f));
}

namespace {

std::string lines(const std::vector<std::string>& items) {
    std::string s;
    for (const auto& i : items) s += " " + i + "\n";
    return s;
}

const std::string kFinished = lines({"***********************", "      Finished!!!      ", "***********************"});

}  // namespace

// A whole run's standard error: the illumination line, the set-up markers,
// the driver's markers per shot group, the end banner; and the same result
// on one thread and on four, and with add into a new output.
TEST_F(Survey, FullRunMessagesAndThreadCounts) {
    put("dimg", kImgAxes, randoms(kImgSize, 11));
    put("bimgh0", kImg0Axes, randoms(kImg0Size, 12));
    const std::string setup = lines({"In kro_kernel_Olk_mod, bIllumBal_=.false.", "C1", "C2", "C3", "C4", "C5", "C6",
                                     "C7", "C9", "E1", "E2"});
    auto r = run(with(kSettings, {"mode=tomadj", "dvel=one.H"}), 1);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, setup + lines({"E3", "E4", "E6", "E3", "E4", "E6"}) + kFinished);
    EXPECT_EQ(r.out, "");
    r = run(with(kSettings, {"mode=tomadj", "dvel=four.H"}), 4);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run(with(kSettings, {"mode=tomadj", "dvel=added.H", "add=y"}), 2);
    ASSERT_EQ(r.status, 0) << r.err;
    const Floats one = data("one");
    ASSERT_GT(dot(one, one), 0.0);
    EXPECT_LT(misfit(data("four"), one), 1e-6);
    EXPECT_LT(misfit(data("added"), one), 1e-6);

    r = run(with(kSettings, {"mode=tomimi"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, setup + lines({"E3", "E4", "E5", "E6", "E3", "E4", "E5", "E6"}) + kFinished);

    // With the report: the echo, the banner and the progress in their order.
    r = run({"mode=tomfwd", "memchk=n", "nws=2", "dimg=fwd.H"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::size_t at = 0;
    for (const char* part : {" In kro_kernel_Olk_mod, bIllumBal_=.false.\n", " oper =  ssfpi  nvrf =  1\n",
                             " mode =  tomfwd\n", " Tomography: FORWARD\n", " nthread = 3", " C1\n", " C7\n",
                             " C9\n", " E1\n", " E2\n", " E3\n", " E4\n", " Working at iwb =  1 out of  3\n",
                             " Working at iwb =  3 out of  3\n", " E6\n", " E3\n", " Finished!!!"}) {
        const std::size_t p = r.err.find(part, at);
        ASSERT_NE(p, std::string::npos) << part << "\n" << r.err;
        at = p;
    }
}

namespace {

using kro_kernel_mod::kernel_record;
using kro_kernel_mod::slice_t;
using cplx = std::complex<float>;

// The set-up of mode "tomimi" as wavetomo makes it: its data sets opened
// and their histories.
void open_imitation(kernel_record& r) {
    const auto& t = r.ftag_;
    const core::FixStr<256>& bimgh0_ = r.bimgh0_;
    for (const core::FixStr<256>* tag : {&t.csou_, &bimgh0_, &t.bvel_, &t.dvel_, &t.sril_, &t.dimg_})
        kro_kernel_mod::open_tag(*tag);
    kro_histos_olk_mod::kro_histos_tomimit(r.dgrid, r.pgrid, r.vgrid, r.igrid, t.csou_.view(), t.bvel_.view(),
                                           t.dvel_.view(), t.dimg_.view(), t.sril_.view(), r.bimgh0_.view());
}

// The receiver-side background field of a block composed from the library's
// pieces, from the deepest level up, one frequency at a time on the first
// thread's slice: the field of the level below stepped up (the pair of
// imgfwd_type, wavetomo's step) and then tapered; then the zero-offset
// background image of the level pushed into it by the adjoint imaging
// condition of the receiver side, with an image that holds it at the middle
// offset and zeros at the others.
void model_receiver(kernel_record& r, const base_struct_mod::axis& aws, std::int32_t ishx, std::int32_t ishy) {
    const auto& p = r.pgrid;
    const auto& o = r.ogrid;
    auto& t = r.threads.front();
    const slice_t& rs = t.dwfr_slice;
    core::FArray<float, 2> vel(p.ax.n, p.ay.n);
    core::FArray<float, 1> vref(p.extrap.nvrf);
    core::FArray<float, 4> h0(1, 1, o.ax.n, o.ay.n), image(o.ahx.n, o.ahy.n, o.ax.n, o.ay.n);
    for (std::int32_t iz = p.nzstep; iz >= 1; --iz) {
        kro_fileio_mod::kro_fio_velo(vel, r.vgrid, p, iz, r.ftag_.bvel_.view(), "reed");
        kro_velref_olk_mod::kro_velref_oper(vel, vref);
        image.fill(0.0f);
        const bool in = o.index_outpro_zmin <= iz && iz <= o.index_outpro_zmax;
        if (in) {
            kro_fileio_olk_mod::kro_fio_rimgh0(h0, r.igrid, o, iz - o.index_outpro_zmin + 1, ishx, ishy,
                                               r.bimgh0_.view(), "reed");
            for (std::int32_t iy = 1; iy <= o.ay.n; ++iy)
                for (std::int32_t ix = 1; ix <= o.ax.n; ++ix)
                    image((o.ahx.n + 1) / 2, (o.ahy.n + 1) / 2, ix, iy) = h0(1, 1, ix, iy);
        }
        for (std::int32_t iws = 1; iws <= aws.n; ++iws) {
            const float ws = kro_kernel_mod::frequency(aws, iws);
            if (iz == p.nzstep) {
                std::fill(rs.begin(), rs.end(), cplx{});
            } else {
                std::copy_n(kro_kernel_mod::plane_of(r.bwfr, iws, iz + 1).p, rs.size(), rs.data());
                kro_wfdexp_olk_mod::kro_wfdexp_oper(r.imgfwd_oper, r.imgfwd_sign, rs, vel, vref, ws, t.iwrk2d,
                                                    t.rwrk1d, t.cwrk1d, t.cwrk3d, t.plan_2drf, t.plan_2dri,
                                                    &t.fwrk2d);
                kro_tapers_mod::kro_tapers_oper(rs, p.ax.n, p.ay.n);
            }
            if (in)
                kro_imgcon_mod::kro_imgcon_real_oper(true, image, kro_kernel_mod::plane_of(r.bwfs, iws, iz), rs, ws,
                                                     "rec");
            std::copy_n(rs.data(), rs.size(), kro_kernel_mod::plane_of(r.bwfr, iws, iz).p);
        }
    }
}

// The imitation mode over every shot group on a record set up as
// wavetomo's: the library's passes of the adjoint tomography (source field
// down, adjoint upward pass) around the receiver-side field above.
int imitation_reference() {
    auto variant = kro_kernel_mod::tomography_variant();
    variant.own_modes.push_back({"tomimi", "Tomography: IMITATION", open_imitation});
    variant.step = kro_wfdexp_olk_mod::kro_wfdexp_oper;
    variant.velref = kro_velref_olk_mod::kro_velref_oper;
    kernel_record r;
    kro_kernel_mod::kro_kernel_setup(r, variant);
    auto& p = r.pgrid;
    auto& o = r.ogrid;
    const auto& t = r.ftag_;
    kro_fileio_mod::kro_fio_dvel_init(r.vgrid, t.dvel_.view());
    for (std::int32_t ish = 1; ish <= r.dgrid.nshg; ++ish) {
        const std::int32_t ishx = r.igrid.stkimg ? 1 : (ish - 1) % r.dgrid.asx.n + 1;
        const std::int32_t ishy = r.igrid.stkimg ? 1 : ((ish - 1) / r.dgrid.asx.n) % r.dgrid.asy.n + 1;
        const std::int32_t bx = o.ax.n, by = o.ay.n, bz = o.az.n;
        kro_glocal_mod::kro_glocal(p, o, r.vgrid, r.dgrid, r.igrid, r.hgrid, ish);
        if (kro_kernel_mod::skip_group(r.igrid, o)) continue;
        kro_kernel_mod::kro_arrays_rset(r, bx, by, bz);
        kro_wfdexp_mod::kro_wfdexp_init(r.kx2, r.ky2, {p.ax.n, p.ay.n, p.ax.d, p.ay.d}, p.az.d, p.extrap);
        kro_velref_mod::kro_velref_init(p.extrap.nvrf);
        kro_imgcon_mod::kro_imgcon_init(o, p, r.dgrid.aw.n, r.dgrid.nshg, r.index_mxs, r.index_mxr, r.index_mys,
                                        r.index_myr);
        kro_bornsc_mod::kro_bornsc_init(r.kx2, r.ky2, p.ax.d, p.ay.d, p.az.d, p.ax.n, p.ay.n, p.extrap.nvrf,
                                        r.bscnop, r.bsctyp.view(), r.bsccoe.view());
        for (std::int32_t iwb = 1; iwb <= r.wblock.nb; ++iwb) {
            const base_struct_mod::axis aws{r.wblock.blen(iwb), r.wblock.ds, r.wblock.os(iwb)};
            kro_kernel_mod::tom_pass::source_start(r, iwb, aws, ish, t.csou_.view());
            kro_kernel_mod::tom_pass::source_down(r, t.bvel_.view(), aws);
            model_receiver(r, aws, ishx, ishy);
            kro_kernel_mod::tom_pass::adjoint_up(r, t.bvel_.view(), t.dvel_.view(), t.dimg_.view(), ishx, ishy,
                                                 aws);
        }
        kro_bornsc_mod::kro_bornsc_clos();
        kro_imgcon_mod::kro_imgcon_clos();
        kro_velref_mod::kro_velref_clos();
        kro_wfdexp_mod::kro_wfdexp_clos();
    }
    std::fflush(nullptr);
    return 0;
}

// The forward tomography composed from the library's pieces on a record
// set up as wavetomo's (its step and reference velocities), into the image
// data set of the command line.
int forward_reference() {
    auto variant = kro_kernel_mod::tomography_variant();
    variant.step = kro_wfdexp_olk_mod::kro_wfdexp_oper;
    variant.velref = kro_velref_olk_mod::kro_velref_oper;
    kernel_record r;
    kro_kernel_mod::kro_kernel_setup(r, variant);
    kro_histos_mod::kro_histos_write();
    tomography_reference::reference_tomfwd(r, std::string(r.ftag_.dimg_.trimmed()));
    std::fflush(nullptr);
    return 0;
}

// The finite-difference keywords' settings as the set-up reads them by
// default, pdip aside (made in place: no settings record passed by value).
struct fd_keyword : base_struct_mod::extrap_settings {
    fd_keyword(const char* keyword, std::int32_t pdip) {
        oper = keyword;
        fd.pdip = pdip;
        fd.trick = 0.14f;
    }
};

}  // namespace

// The forward against its composition from the library's pieces, for every
// extrapolator, on the survey's velocity: every depth slice differs in its
// values and statistics, and each of the six depth steps has to take the
// statistics of its own slice (a slice read ahead is prepared again). Then
// "impfd" and "foufd" at their line systems' bound beside 300 m/s with
// bullet=n, where the fields grow the most of any fixture that finishes:
// watching the growth leaves the values as the unwatched steps give them.
TEST_F(Survey, ForwardAgainstItsComposition) {
    put("dvel", kVelAxes, randoms(kVx * kVy * kVz, 24));
    auto as_composed = [&](const std::vector<std::string>& key) {
        const auto words = with(with(kSettings, {"mode=tomfwd"}), key);
        auto r = run(with(words, {"dimg=fwd.H"}));
        ASSERT_EQ(r.status, 0) << r.err;
        r = dataset_test::run_in(dir, tagged(with(words, {"dimg=ref.H"})), 3, forward_reference);
        ASSERT_EQ(r.status, 0) << r.err;
        const Floats want = data("ref");
        ASSERT_GT(dot(want, want), 0.0);
        EXPECT_LT(misfit(data("fwd"), want), 1e-5);
    };
    const std::vector<std::vector<std::string>> keys = {
        {"oper=phsft"}, {"oper=ssfou"}, {"oper=impfd"}, {"oper=foufd"},
        {"oper=ssfpi"}, {"oper=ssfpi", "nvrf=4"},       {"oper=phspi", "nvrf=3"}};
    for (const auto& key : keys) {
        SCOPED_TRACE(key.size() > 1 ? key[0] + " " + key[1] : key[0]);
        as_composed(key);
    }
    for (const char* oper : {"impfd", "foufd"}) {
        SCOPED_TRACE(std::string(oper) + " at the line bound");
        const float bound = kro_kernel_mod::line_velocity(fd_keyword(oper, 45), 60.0f, 10.0f, 10.0f);
        Floats v(kVx * kVy * kVz, 300.0f);
        for (std::size_t i = 0; i < v.size(); i += 2) v[i] = bound;
        put("bvel", kVelAxes, v);
        as_composed({std::string("oper=") + oper, "nvrf=2", "bullet=n"});
    }
}

// The imitation mode against its composition from the library's pieces
// (above), for both steps of the modelling pass: two shot groups, tapers of
// three and two samples, blocks of two frequencies.
TEST_F(Survey, ImitationAgainstItsComposition) {
    put("dimg", kImgAxes, randoms(kImgSize, 20));
    put("bimgh0", kImg0Axes, randoms(kImg0Size, 21));
    for (const char* type : {"imgfwd_type=bckward", "imgfwd_type=adjoint"}) {
        SCOPED_TRACE(type);
        const auto words = with(kSettings, {"mode=tomimi", "nvrf=4", type});
        auto r = run(with(words, {"dvel=imi.H"}));
        ASSERT_EQ(r.status, 0) << r.err;
        r = dataset_test::run_in(dir, tagged(with(words, {"dvel=ref.H"})), 3, imitation_reference);
        ASSERT_EQ(r.status, 0) << r.err;
        const Floats want = data("ref");
        ASSERT_GT(dot(want, want), 0.0);
        EXPECT_LT(misfit(data("imi"), want), 1e-5);
    }
}

// Parallel regions that get fewer threads than the set-up counted (every
// second one at most 2 of 4: the module team_narrowing preloaded, which
// counts the regions cut and those that ran with the cut team) give the
// result of full teams in every mode; so do runs whose first region, the one
// that counts the threads, gets 2 of 4 and every second region after it too
// (no region may then get more than the 2 threads counted). One block of all
// five frequencies, so that every thread has work.
TEST_F(Survey, NarrowedTeamsGiveTheFullTeamsResult) {
    put("dvel", kVelAxes, randoms(kVx * kVy * kVz, 17));
    put("dimg", kImgAxes, randoms(kImgSize, 18));
    put("bimgh0", kImg0Axes, randoms(kImg0Size, 19));
    std::map<std::string, std::string> narrow = {{"WEMVA_NARROW_TEAMS", "2"}};
    testsupport::preload(narrow, WEMVA_TEAM_NARROWING);
    struct Case {
        const char* mode;
        const char* output;  // the tag written
    };
    for (const Case c : {Case{"tomadj", "dvel"}, Case{"tomfwd", "dimg"}, Case{"tomimi", "dvel"}}) {
        SCOPED_TRACE(c.mode);
        const auto words = with(kSettings, {std::string("mode=") + c.mode, "nws=5", "nvrf=4", "bIllumBal=y"});
        // Outputs named after the mode and the run: NAME.H of the tag.
        auto names = [&](const std::string& run) {
            return std::vector<std::string>{std::string(c.output) + "=" + c.mode + run + ".H",
                                            std::string("srIl=il_") + c.mode + run + ".H"};
        };
        auto r = run(with(words, names("full")), 4);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(has(r.err, "team narrowing:")) << r.err;
        // Every region cut ran with the cut team.
        auto every_cut_region_ran_cut = [](const ChildResult& r) {
            const auto cut = testsupport::told_cut_regions(r.err);
            EXPECT_GT(cut.cut, 0) << r.err;
            EXPECT_EQ(cut.ran_cut, cut.cut) << r.err;
            EXPECT_TRUE(has(r.err, "team narrowing: a parallel region ran with 2 threads of 4\n")) << r.err;
        };
        r = run(with(words, names("narrowed")), 4, narrow);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.err, "team narrowing: every second parallel region gets at most 2 threads\n")) << r.err;
        every_cut_region_ran_cut(r);
        auto narrow_first = narrow;
        narrow_first["WEMVA_NARROW_FIRST"] = "y";
        r = run(with(words, names("first")), 4, narrow_first);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.err, "team narrowing: the first parallel region and every second after it get at most 2 "
                               "threads\n"))
            << r.err;
        every_cut_region_ran_cut(r);
        const std::string m = c.mode;
        const Floats full = data(m + "full");
        ASSERT_GT(dot(full, full), 0.0);
        for (const std::string run : {"narrowed", "first"}) {
            SCOPED_TRACE(run);
            EXPECT_LT(misfit(data(m + run), full), 1e-5);
            if (m != "tomfwd") {
                EXPECT_LT(misfit(data("il_" + m + run), data("il_" + m + "full")), 1e-5);
            }
        }
    }
}

// The stops of a run: the memory prediction (the default), the refusal to
// record wavefields (with and without the prediction), an inconsistent
// "bimgh0".
TEST_F(Survey, StopsOfTheSetUp) {
    put("dimg", kImgAxes, randoms(kImgSize, 13));
    put("bimgh0", kImg0Axes, randoms(kImg0Size, 6));
    const std::string markers5 = lines({"C1", "C2", "C3", "C4", "C5"});
    auto r = run(with(kSettings, {"mode=tomimi", "memchk=y"}));
    EXPECT_EQ(r.status, 0);
    // Group 1: propagation grid 12 x 4 x 6 levels, output window 12 x 4 with
    // three offsets, blocks of 2, 3 threads, one source and 16 receiver
    // traces, ssfpi with one reference; the velocity cube bvel_xyz counted.
    const double nx = 12, ny = 4, nz = 6, ns = 2, nth = 3, mx = 12, my = 4, nhx = 3, nhy = 1;
    const double w = nx * ny * nz * ns, sl = nth * nx * ny, x = nhx * mx + nhy * my, rr = nth * nhx * nhy * mx * my;
    const double bytes = 4 * (nx + ny) + 4 * (3 + 2) + 4 * nx * ny * nz + 18 * nth * nx * ny + 32 * w + 44 * sl +
                         4 * nx * ny + 4 * 1 + 48 * nth + 8 * ns * (1 + 16) + 4 * x + 4 * rr;
    const std::string plus = " " + std::string(59, '+') + "\n", blank = " " + std::string(59, ' ') + "\n";
    EXPECT_EQ(r.err, lines({"In kro_kernel_Olk_mod, bIllumBal_=.false."}) + markers5 + plus + blank +
                         core::console_text("        Predicted memory usage: ", bytes / 1073741824.0, " GB") + "\n" +
                         blank + plus);
    EXPECT_EQ(entry(read_file(dir.file("dvel.H")), "in"), "");  // nothing zero-filled

    // Recording is refused with the same words whether the run would work or
    // only report its memory; the report writes no history then.
    const std::string dvel = read_file(dir.file("dvel.H"));
    const std::string refused = "wavetomo: cannot record wavefields because they are too large\n";
    for (const char* record : {"wntwfs=y", "wntwfr=y"}) {
        SCOPED_TRACE(record);
        r = run(with(kSettings, {"mode=tomadj", record}));
        EXPECT_EQ(r.status, 23);
        EXPECT_EQ(r.err, lines({"In kro_kernel_Olk_mod, bIllumBal_=.false."}) + markers5 + lines({"C6", "C7"}) + refused);
        EXPECT_EQ(r.out, refused);
        r = run(with(kSettings, {"mode=tomadj", record, "memchk=y"}));
        EXPECT_EQ(r.status, 23);
        EXPECT_EQ(r.err, lines({"In kro_kernel_Olk_mod, bIllumBal_=.false."}) + markers5 + refused);
        EXPECT_EQ(r.out, refused);
        EXPECT_EQ(read_file(dir.file("dvel.H")), dvel);
    }

    put("bimgh0", "n1=2 d1=10 o1=0\nn2=1 d2=10 o2=0\nn3=16 d3=10 o3=0\nn4=6 d4=10 o4=0\nn5=6 d5=10 o5=0\n",
        randoms(2 * kImg0Size, 14));
    r = run(with(kSettings, {"mode=tomimi"}));
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, lines({"In kro_kernel_Olk_mod, bIllumBal_=.false."}) +
                         "wavetomo: ERROR: the dimension of bimgh0_ and dimg_ are not consistent with each other!\n");
}

// What the set-up refuses, each with its message and status 3, before any
// output is zero-filled: an unknown mode or keyword, a dip the extrapolator
// does not know, counts below 1, a frequency axis that is not positive, a
// shot group on another grid size, an image decimated in depth.
TEST_F(Survey, SetUpRefusals) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string crec_axes;  // "" = the survey's
        std::string dimg_axes;
        std::string message;
        bool opened;  // the mode's data sets were opened (histories read)
    };
    const std::string far_shot = "n1=8 d1=10 o1=40\nn2=2 d2=10 o2=20\nn3=5 d3=20 o3=60\n"
                                 "n4=2 d4=70 o4=50\nn5=1 d5=10 o5=25\n";
    const std::string zero_freq = "n1=8 d1=10 o1=40\nn2=2 d2=10 o2=20\nn3=5 d3=20 o3=0\n"
                                  "n4=2 d4=30 o4=50\nn5=1 d5=10 o5=25\n";
    const std::string coarse_z = "n1=3 d1=10 o1=-10\nn2=1 d2=10 o2=0\n"
                                 "n3=16 d3=10 o3=0\nn4=6 d4=10 o4=0\nn5=3 d5=20 o5=0\n";
    const Case cases[] = {
        {"default mode", {}, "", "", "ERROR: WRONG MODE", false},
        {"tominv", {"mode=tominv"}, "", "", "ERROR: WRONG MODE", false},
        {"oper", {"oper=ssfp"}, "", "",
         "ERROR: oper has to be one of <phsft>, <ssfou>, <impfd>, <foufd>, <phspi>, <ssfpi>", false},
        {"impfd dip", {"oper=impfd", "pdip=30"}, "", "",
         "ERROR: select dip in (15,45,65,79,80,87,89,90) in implicit finite difference", false},
        {"foufd dip", {"oper=foufd", "pdip=15"}, "", "", "ERROR: select dip in (45,65,75) in Fourier finite difference",
         false},
        {"nvrf", {"nvrf=0"}, "", "", "ERROR: nvrf has to be at least 1: 0", false},
        {"nws", {"nws=0"}, "", "", "ERROR: nws has to be at least 1: 0", false},
        {"frequency", {}, zero_freq, "", "ERROR: frequencies have to be positive: 0", true},
        {"shot grid", {}, far_shot, "",
         "ERROR: the propagation grid of shot group 2 differs in size from the first group's: nx, ny, nzstep = 13 4 6 "
         " first: 12 4 6",
         true},
        {"image_jz", {}, "", coarse_z, "ERROR: image z sampling has to equal the velocity z sampling: jz = 2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(dir.file("dvel.H").c_str());
        put("crec", c.crec_axes.empty() ? kDataAxes : c.crec_axes, randoms(2 * kGx * kGy * kNw * kSx * kSy, 2), 8);
        put("dimg", c.dimg_axes.empty() ? kImgAxes : c.dimg_axes, randoms(kImgSize, 15));
        auto words = with(kSettings, {"mode=tomadj"});
        if (std::string(c.name) == "default mode") words = {"memchk=n"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        const auto r = run(words);
        EXPECT_EQ(r.status, 3);
        ASSERT_GE(r.err.size(), c.message.size() + 2);
        EXPECT_EQ(r.err.substr(r.err.size() - c.message.size() - 2), " " + c.message + "\n");
        EXPECT_FALSE(has_line(r.err, " E1")) << r.err;
        if (c.opened)
            EXPECT_EQ(entry(read_file(dir.file("dvel.H")), "in"), "");  // history only, no zeros
        else
            EXPECT_EQ(access(dir.file("dvel.H").c_str(), F_OK), -1);
    }
}

// Inputs the operator cannot use stop the set-up (status 3) with a message
// naming the input, before the driver starts and before any output is
// touched: every file of the directory (histories and data of the outputs
// included) stays byte for byte, and an output that did not exist is not
// created. A velocity sample that is not a velocity (for any extrapolator),
// no depth step, receivers outside the propagation grid, an element size
// that differs from what is read, and a velocity history far larger than
// its data file.
TEST_F(Survey, InputsRefusedBeforeAnyOutputIsTouched) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string message;
        float bad = 1000.0f;            // written at bvel sample (5, 3, 4)
        std::string vel_axes = kVelAxes;
        std::size_t vel_samples = kVx * kVy * kVz;
        int crec_esize = 8;
        std::string img_axes = kImgAxes;
    };
    const std::string not_velocity = "is not a velocity: it has to be finite and above zero";
    const std::string outside = "ERROR: receiver outside the propagation grid: ish = 1  ix, iy = 1 1  jx, jy = -1 2  "
                                "nx, ny = 7 4";
    const Case cases[] = {
        {"phsft zero", {"mode=tomadj", "oper=phsft", "nvrf=2"}, "ERROR: bvel sample (5, 3, 4) = 0 " + not_velocity, 0.0f},
        {"phspi nan", {"mode=tomimi", "oper=phspi", "nvrf=3"}, "ERROR: bvel sample (5, 3, 4) = nan " + not_velocity,
         std::nanf("")},
        {"ssfpi tiny", {"mode=tomfwd"},
         "ERROR: bvel sample (5, 3, 4) = 1e-30 is so small that its slowness squared overflows", 1e-30f},
        {"no depth", {"mode=tomadj"},
         "ERROR: no depth step to image: nzstep = 0 from bvel n3 = 0  image depth samples = 6  nzpad_beg, nzpad_end = 0 0",
         1000.0f, "n1=16 d1=10 o1=0\nn2=6 d2=10 o2=0\nn3=0 d3=10 o3=0\n", 0},
        {"image without depth", {"mode=tomadj"},
         "ERROR: no depth step to image: nzstep = 0 from bvel n3 = 6  image depth samples = 0  nzpad_beg, nzpad_end = 0 0",
         1000.0f, kVelAxes, kVx * kVy * kVz, 8,
         "n1=3 d1=10 o1=-10\nn2=1 d2=10 o2=0\nn3=16 d3=10 o3=0\nn4=6 d4=10 o4=0\nn5=0 d5=10 o5=0\n"},
        {"padding above the top", {"mode=tomadj", "nzpad_end=-6"},
         "ERROR: no depth step to image: nzstep = 0 from bvel n3 = 6  image depth samples = 6  nzpad_beg, nzpad_end = 0 -6"},
        {"tomadj nan", {"mode=tomadj"}, "ERROR: bvel sample (5, 3, 4) = nan " + not_velocity, std::nanf("")},
        {"tomfwd nan", {"mode=tomfwd", "oper=foufd"}, "ERROR: bvel sample (5, 3, 4) = nan " + not_velocity,
         std::nanf("")},
        {"receivers outside the grid", {"mode=tomadj", "nxpad_beg=-3"}, outside},
        {"tomimi receivers outside the grid", {"mode=tomimi", "nxpad_beg=-3"}, outside},
        {"complex data of 4 bytes", {"mode=tomadj"}, "ERROR: crec has esize = 4 but is read as complex samples of 8 bytes",
         1000.0f, kVelAxes, kVx * kVy * kVz, 4},
        {"huge velocity over a small file", {"mode=tomadj"},
         "ERROR: the data of bvel hold 400 bytes, fewer than the 256000000 bytes of its cube", 1000.0f,
         "n1=4000 d1=10 o1=0\nn2=4000 d2=10 o2=0\nn3=4 d3=10 o3=0\n", 100},
    };
    const Floats ones(kVx * kVy * kVz, 1.0f), img = randoms(kImgSize, 21);
    put("bimgh0", kImg0Axes, randoms(kImg0Size, 22));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Floats v(c.vel_samples, 1500.0f);
        if (c.vel_samples > 4 + kVx * (2 + kVy * 3)) v[4 + kVx * (2 + kVy * 3)] = c.bad;
        put("bvel", c.vel_axes, v);
        put("crec", kDataAxes, randoms(2 * kGx * kGy * kNw * kSx * kSy, 2), c.crec_esize);
        put("dvel", kVelAxes, ones);
        const Floats image = c.img_axes == kImgAxes ? img : Floats{};
        put("dimg", c.img_axes, image);
        const auto before = files_in(dir);
        const auto r = run(with(kSettings, c.words));
        EXPECT_EQ(r.status, 3);
        EXPECT_TRUE(r.err.ends_with(" " + c.message + "\n")) << r.err;
        EXPECT_FALSE(has_line(r.err, " E1")) << r.err;
        EXPECT_EQ(data("dvel"), ones);
        EXPECT_EQ(data("dimg"), image);
        EXPECT_TRUE(files_in(dir) == before);
        // The same run into an output that does not exist.
        const bool forward = c.words.front() == "mode=tomfwd";
        const auto again = run(with(with(kSettings, c.words), {forward ? "dimg=fresh.H" : "dvel=fresh.H"}));
        EXPECT_EQ(again.status, 3);
        EXPECT_TRUE(files_in(dir) == before) << again.err;
    }
}

bool all_finite(const Floats& a) {
    for (float v : a)
        if (!std::isfinite(v)) return false;
    return true;
}

Floats scaled(Floats a, float f) {
    for (auto& v : a) v *= f;
    return a;
}

// The survey's bounds: frequencies 60..140 rad/s, steps of 10 m.
const float kLowest = 1400.0f / 9223372036854775808.0f;  // 140 * 10 / 2^63
const float kHighest = 9223372036854775808.0f;           // 2^63

// One velocity sample at each side of each bound of every keyword, in both
// directions: inside, the run ends in "Finished!!!" with finite outputs;
// outside (among them the null marker 1e30 and samples that used to end in
// NaN outputs with status 0), status 3 with the sample's position, the bound and what would
// overflow, before any output is touched. The finite-difference keywords'
// upper bound is that of their line systems: a lone 2^63 is refused there.
TEST_F(Survey, VelocitiesOutsideTheFiniteRangeOfTheKeywordAreRefused) {
    struct Case {
        const char* oper;
        const char* nvrf;
        float v;
        std::string bound;  // "" inside; else the refusal's two lines after "(5, 3, 4) = "
    };
    // Reals as the console lines write them.
    auto g = [](float x) {
        char b[48];
        std::snprintf(b, sizeof b, "%.9g", static_cast<double>(x));
        return std::string(b);
    };
    auto below = [&g](const std::string& oper, float x, const std::string& why) {
        const std::string v = g(x);
        return v + " lies below 1.51788304e-16 where the arithmetic of oper " + oper +
               " stays finite\n ERROR: bvel sample (5, 3, 4) = " + v + " is so small that " + why + "\n";
    };
    auto above = [&g](const std::string& oper, float x) {
        const std::string v = g(x);
        return v + " lies above 9.22337204e+18 where the arithmetic of oper " + oper +
               " stays finite\n ERROR: bvel sample (5, 3, 4) = " + v + " is so large that its square overflows\n";
    };
    auto line = [&g](const std::string& oper, float x) {
        const std::string v = g(x);
        const float bound = kro_kernel_mod::line_velocity(fd_keyword(oper.c_str(), 45), 60.0f, 10.0f, 10.0f);
        return v + " lies above " + g(bound) + " where the solve of the line systems of oper " + oper +
               " stays finite\n ERROR: bvel sample (5, 3, 4) = " + v +
               " is so large that its row of an x line loses the unit of its diagonal\n";
    };
    const std::string phase = "(ws/v)^2 or the phase ws dz/v overflows";
    const float under = std::nextafter(kLowest, 0.0f), over = std::nextafter(kHighest, 1e38f);
    std::vector<Case> cases;
    const std::pair<const char*, const char*> keywords[] = {{"phsft", "nvrf=3"}, {"ssfou", "nvrf=1"},
                                                            {"impfd", "nvrf=2"}, {"foufd", "nvrf=4"},
                                                            {"phspi", "nvrf=3"}, {"ssfpi", "nvrf=3"}};
    for (const auto& [oper, nvrf] : keywords) {
        const float lines = kro_kernel_mod::line_velocity(fd_keyword(oper, 45), 60.0f, 10.0f, 10.0f);
        cases.push_back({oper, nvrf, kLowest, ""});
        cases.push_back({oper, nvrf, kHighest, lines < kHighest ? line(oper, kHighest) : ""});
        if (lines < kHighest) {
            cases.push_back({oper, nvrf, lines, ""});
            cases.push_back({oper, nvrf, std::nextafter(lines, INFINITY), line(oper, std::nextafter(lines, INFINITY))});
        }
        cases.push_back({oper, nvrf, under, below(oper, under, phase)});
        cases.push_back({oper, nvrf, over, above(oper, over)});
    }
    cases.push_back({"ssfpi", "nvrf=1", 1e30f, above("ssfpi", 1e30f)});
    cases.push_back({"phsft", "nvrf=1", 1e25f, above("phsft", 1e25f)});
    cases.push_back({"foufd", "nvrf=1", 1e20f, above("foufd", 1e20f)});
    cases.push_back({"ssfpi", "nvrf=3", 1.5e-19f, below("ssfpi", 1.5e-19f, "the Born coefficient ws/v^2 overflows")});
    cases.push_back({"phspi", "nvrf=3", 1.1e-19f, below("phspi", 1.1e-19f, "the Born coefficient ws/v^2 overflows")});
    // Small perturbations: the coefficients at the bounds are large (ws/v^2
    // near 6e33), what they scale has to stay finite as well.
    const Floats dvel = scaled(randoms(kVx * kVy * kVz, 31), 1e-12f), dimg = scaled(randoms(kImgSize, 32), 1e-12f);
    // Inside, both directions; a refusal comes before either, so one each
    // (alternating).
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::vector<const char*> modes = {"mode=tomfwd", "mode=tomadj"};
        if (!c.bound.empty()) modes = {modes[i % 2]};
        for (const char* mode : modes) {
            SCOPED_TRACE(std::string(c.oper) + " " + c.nvrf + " " + mode + " " + std::to_string(c.v));
            Floats v(kVx * kVy * kVz, 1500.0f);
            v[4 + kVx * (2 + kVy * 3)] = c.v;
            put("bvel", kVelAxes, v);
            put("dvel", kVelAxes, dvel);
            put("dimg", kImgAxes, dimg);
            const auto r = run(with(kSettings, {mode, std::string("oper=") + c.oper, c.nvrf}));
            if (c.bound.empty()) {
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(has(r.err, "Finished!!!"));
                const Floats out = data(std::string(mode) == "mode=tomfwd" ? "dimg" : "dvel");
                EXPECT_TRUE(all_finite(out));
                EXPECT_GT(dot(out, out), 0.0);
            } else {
                EXPECT_EQ(r.status, 3);
                EXPECT_TRUE(r.err.ends_with(" ERROR: bvel sample (5, 3, 4) = " + c.bound)) << r.err;
                EXPECT_FALSE(has_line(r.err, " E1")) << r.err;
                EXPECT_EQ(data("dvel"), dvel);
                EXPECT_EQ(data("dimg"), dimg);
            }
        }
    }
}

// A non-finite sample that reaches a slice an operator writes (here from the
// input perturbation, which no set-up check reads whole, or from source
// traces whose squares overflow in the illumination) ends the run with
// status 3 naming the data set and the depth step, never "Finished!!!".
TEST_F(Survey, NonFiniteOutputSlicesStopTheRun) {
    struct Case {
        const char* mode;
        const char* input;  // "csou": every sample times value
        std::size_t at;
        float value;
        std::string message;
    };
    const Case cases[] = {
        {"mode=tomfwd", "dvel", 4 + kVx * (2 + kVy * 1), std::nanf(""),
         " ERROR: dimg at depth step 3 holds a non-finite sample\n"},
        {"mode=tomadj", "dimg", 3 * (4 + kVx * (2 + kVy * 3)) + 1, INFINITY,
         " ERROR: dvel at depth step 3 holds a non-finite sample\n"},
        {"mode=tomadj", "csou", 0, 1e20f, " ERROR: srIl at depth step 1 holds a non-finite sample\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.input);
        Floats dvel = randoms(kVx * kVy * kVz, 33), dimg = randoms(kImgSize, 34);
        const std::string input = c.input;
        if (input == "csou") {
            Floats sou = randoms(std::size_t{2} * kGx * kGy * kNw * kSx * kSy, 1);
            for (auto& x : sou) x *= c.value;
            put("csou", kDataAxes, sou, 8);
        } else {
            (input == "dvel" ? dvel : dimg)[c.at] = c.value;
        }
        put("dvel", kVelAxes, dvel);
        put("dimg", kImgAxes, dimg);
        const auto r = run(with(kSettings, {c.mode, "nvrf=2", input == "csou" ? "bIllumBal=y" : "bIllumBal=n"}));
        EXPECT_EQ(r.status, 3);
        EXPECT_TRUE(r.err.ends_with(c.message)) << r.err;
        EXPECT_FALSE(has(r.err, "Finished!!!"));
    }
}

// A run that stops after it first wrote to its outputs (a non-finite slice,
// a write error) leaves every file of the directory byte for byte as it was,
// with add=n and add=y, and no copy behind; into new outputs it leaves none
// of them. A case: the run's words, its status, a fragment of its message;
// prepare changes the survey (put back before each run), limit caps the size
// of every file written.
TEST_F(Survey, StopsAfterTheOutputsWereTouchedLeaveEveryFileAsItWas) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        int status;
        std::string message;
        std::function<void()> prepare = [] {};
        std::optional<long long> limit = {};
        bool entries = true;  // every history entry was written before the stop ("E1")
        bool new_outputs = true;
    };
    const Floats dvel = randoms(kVx * kVy * kVz, 33), dimg = randoms(kImgSize, 34);
    const Floats sril = randoms(kVx * kVy * kVz, 35);
    auto with_sample = [](Floats v, std::size_t i, float x) {
        v[i] = x;
        return v;
    };
    const std::size_t s534 = 4 + kVx * (2 + kVy * 3);
    // File-size limits that hold whatever the histories' length (they name
    // the directory, so TMPDIR's length shows in them). Data: one sample short
    // of a cube, above every history, below the data and their copies.
    const long long data_limit = 4LL * kVx * kVy * kVz - 4;
    // History: dvel's padded to 150 bytes short of 4096, room for the run's
    // title line (user and host names of up to 107 characters together) and
    // not for the entries it writes before "E1" (106 bytes of axes, then
    // "sets next: in=" with the data's name, 45 bytes or more).
    const long long history_limit = 4096;
    auto long_history = [&] {
        const std::string h = read_file(dir.file("dvel.H"));
        const std::size_t size = history_limit - 150;
        ASSERT_LT(h.size(), size);
        write_file(dir.file("dvel.H"), h + std::string(size - h.size() - 1, '#') + "\n");
    };
    const Case cases[] = {
        {"non-finite dimg", {"mode=tomfwd"}, 3, " ERROR: dimg at depth step 3 holds a non-finite sample\n",
         [&] { put("dvel", kVelAxes, with_sample(dvel, 4 + kVx * (2 + kVy * 1), std::nanf(""))); }},
        {"non-finite dvel", {"mode=tomadj"}, 3, " ERROR: dvel at depth step 3 holds a non-finite sample\n",
         [&] { put("dimg", kImgAxes, with_sample(dimg, 3 * s534 + 1, INFINITY)); }},
        {"non-finite srIl", {"mode=tomadj", "bIllumBal=y"}, 3,
         " ERROR: srIl at depth step 1 holds a non-finite sample\n",
         [&] {
             const std::size_t ntr = std::size_t{2} * kGx * kGy * kNw * kSx * kSy;
             put("csou", kDataAxes, scaled(randoms(ntr, 1), 1e20f), 8);
         }},
        {"data write fails", {"mode=tomadj"}, 23, " info_rite() : I/O error, tag \"dvel\"\n",
         [&] {
             write_file(dir.file("dvel.H@"), "");
             write_file(dir.file("srIl.H@"), "");
         },
         data_limit},
        {"history write fails", {"mode=tomadj"}, 23, " vakstrput() I/O error on output header for tag dvel\n",
         long_history, history_limit, false, false},
        {"memory report's history write fails", {"mode=tomadj", "memchk=y"}, 23,
         " vakstrput() I/O error on output header for tag dvel\n",
         long_history, history_limit, false, false},
        {"no room for a copy", {"mode=tomadj"}, 23, "no copy of it can be kept", [] {}, data_limit, false, false},
    };
    put("dvel", kVelAxes, dvel);
    put("dimg", kImgAxes, dimg);
    put("srIl", kVelAxes, sril);
    const auto survey = files_in(dir);
    for (const auto& c : cases)
        for (const char* add : {"add=n", "add=y"})
            for (const bool fresh : {false, true}) {
                if (fresh && !c.new_outputs) continue;
                SCOPED_TRACE(std::string(c.name) + " " + add + (fresh ? " new outputs" : ""));
                for (const auto& [name, bytes] : survey) write_file(dir.file(name), bytes);
                c.prepare();
                const auto before = files_in(dir);
                const std::vector<std::string> renamed =
                    c.words.front() == "mode=tomfwd" ? std::vector<std::string>{"dimg=new_dimg.H"}
                                                     : std::vector<std::string>{"dvel=new_dvel.H", "srIl=new_sril.H"};
                const auto words = with(with(kSettings, {"nvrf=2", add}), fresh ? with(c.words, renamed) : c.words);
                const auto r = run(words, 3, {}, c.limit);
                EXPECT_EQ(r.status, c.status) << r.err;
                EXPECT_TRUE(has(r.err, c.message)) << r.err;
                EXPECT_EQ(has_line(r.err, " E1"), c.entries) << r.err;
                EXPECT_TRUE(files_in(dir) == before);
            }
    // The memory report writes histories only, and copies no data.
    const auto r = run(with(kSettings, {"mode=tomadj", "memchk=y"}), 3, {}, data_limit);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Predicted memory usage")) << r.err;
}

// The bounds by keyword: the finite-difference keywords give up their upper
// bound with the lateral step below 1, every keyword with frequencies below
// 1 rad/s; the lower bound follows the highest frequency and the depth step
// (2^-63 at the least); and velocities from 1 to 1e6 m/s stay inside on usual grids and frequencies.
TEST(VelocityBounds, FollowTheFormulasOfEachKeyword) {
    const double V = 9223372036854775808.0;
    struct Case {
        const char* oper;
        float ws_lo, ws_hi, dz, dh;
        double lo, hi;
    };
    const Case cases[] = {
        {"phsft", 60.0f, 140.0f, 10.0f, 10.0f, 1400.0 / V, V},
        {"ssfpi", 0.5f, 2.0f, 10.0f, 0.25f, 20.0 / V, V / 2},
        {"phspi", 0.5f, 2.0f, 10.0f, 0.25f, 20.0 / V, V / 2},
        {"impfd", 0.5f, 2.0f, 10.0f, 0.25f, 20.0 / V, V / 8},
        {"foufd", 0.5f, 2.0f, 0.5f, 0.25f, 2.0 / V, V / 8},
        {"foufd", 4.0f, 8.0f, 0.5f, 2.0f, 8.0 / V, V},
        {"ssfou", 0.25f, 0.25f, 0.5f, 1.0f, 1.0 / V, V / 4},
        {"ssfou", 0.0625f, 0.0625f, 0.5f, 1.0f, 1.0 / V, V / 16},
        {"phsft", 1.0f / 64, 1.0f / 64, 0.5f, 1.0f, 1.0 / V, V / 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.oper) + " " + std::to_string(c.ws_lo));
        const auto b = kro_kernel_mod::finite_velocities(c.oper, c.ws_lo, c.ws_hi, c.dz, c.dh);
        EXPECT_EQ(b.lo, static_cast<float>(c.lo));
        EXPECT_EQ(b.hi, static_cast<float>(c.hi));
    }
    for (const char* oper : {"phsft", "ssfou", "impfd", "foufd", "phspi", "ssfpi"})
        for (const float ws : {0.5f, 6.0f, 20000.0f})
            for (const float step : {1.0f, 25.0f, 100.0f}) {
                const auto b = kro_kernel_mod::finite_velocities(oper, ws, 2 * ws, step, step);
                EXPECT_LE(b.lo, 1.0f);
                EXPECT_GE(b.hi, 1e6f);
            }
}

// The line systems' bound: the largest w = v/(ws dh) with max(2, |1 + bndp|)
// (|trick| + F beta w^2 + alph dz/(2 dh) w) <= 2^21 over the dip's steps,
// here where it has a closed form (dip 15: beta 0, alph 0.5); +inf for the
// other keywords. Realistic surveys (1.5 to 8 km/s, 1 to 100 Hz, steps of 5
// to 25 m, in m or in km) stay well inside for every dip of both keywords.
TEST(VelocityBounds, LineSystemsOfTheFiniteDifferenceKeywords) {
    struct Case {
        float bndpr, trick, ws, dz, dh;
        double want;
    };
    const Case cases[] = {
        {0.0f, 0.14f, 1.0f, 1.0f, 1.0f, 4.0 * (1048576.0 - 0.14f)},
        {3.0f, 0.14f, 1.0f, 1.0f, 1.0f, 4.0 * (524288.0 - 0.14f)},
        {0.0f, -2.0f, 2.0f, 20.0f, 10.0f, 2.0 * (1048576.0 - 2.0) * 2.0 * 10.0},
    };
    for (const auto& c : cases) {
        auto ex = fd_keyword("impfd", 15);
        ex.fd.bndp = {c.bndpr, 0.0f};
        ex.fd.trick = c.trick;
        EXPECT_EQ(kro_kernel_mod::line_velocity(ex, c.ws, c.dz, c.dh), static_cast<float>(c.want));
    }
    for (const char* oper : {"phsft", "ssfou", "phspi", "ssfpi"})
        EXPECT_EQ(kro_kernel_mod::line_velocity(fd_keyword(oper, 0), 1.0f, 1.0f, 1.0f), INFINITY);
    const std::pair<const char*, std::vector<std::int32_t>> keywords[] = {
        {"impfd", {15, 45, 65, 79, 80, 87, 89, 90}}, {"foufd", {45, 65, 75}}};
    for (const auto& [oper, dips] : keywords)
        for (const std::int32_t dip : dips)
            for (const float unit : {1.0f, 0.001f})  // m or km
                for (const float hz : {1.0f, 10.0f, 100.0f})
                    for (const float dz : {5.0f, 25.0f})
                        for (const float dh : {5.0f, 12.5f, 25.0f}) {
                            SCOPED_TRACE(std::string(oper) + " " + std::to_string(dip) + " " + std::to_string(hz) +
                                         " Hz " + std::to_string(dz) + " " + std::to_string(dh) + " " +
                                         std::to_string(unit));
                            const float ws = 6.2831855f * hz;
                            const float v = kro_kernel_mod::line_velocity(fd_keyword(oper, dip), ws, dz * unit,
                                                                          dh * unit);
                            EXPECT_GE(v, 4 * 8000.0f * unit);
                        }
}

// "impfd" and "foufd" at their line systems' bound (60 rad/s and steps of
// 10 m: about 1.2e6 and 7e5 m/s): a velocity at the bound everywhere, or at
// the bound on every second or third sample and 300 m/s on the others, runs
// to "Finished!!!" with finite outputs, both row forms and dips 45 and 90,
// except that the bound beside 300 m/s with bullet=y grows the fields 30-fold
// per step, which stops the run (with bullet=n the adjoint of impfd on
// every second sample grew past the bound too, until the local damping);
// a sample above it is refused with the sample and the bound before
// anything is written, with add=y as well: every file of the directory
// stays byte for byte. Among them a lone sample just above, and samples far
// above the bound beside samples below it (a checkerboard of 1e17, every
// third sample 1e18), which used to end in a non-finite slice after the
// outputs were cleared.
TEST_F(Survey, LineSystemsOfTheFiniteDifferenceKeywordsAreSolvedOrRefused) {
    auto g = [](float x) {
        char b[48];
        std::snprintf(b, sizeof b, "%.9g", static_cast<double>(x));
        return std::string(b);
    };
    // v everywhere, and `high` where (ix + iy + iz) % every == 0 (from 1
    // when every is 1).
    auto pattern = [](float v, float high, int every) {
        Floats p(kVx * kVy * kVz, v);
        for (int iz = 0; iz < kVz; ++iz)
            for (int iy = 0; iy < kVy; ++iy)
                for (int ix = 0; ix < kVx; ++ix)
                    if ((ix + iy + iz) % every == 0) p[ix + kVx * (iy + kVy * iz)] = high;
        return p;
    };
    put("dvel", kVelAxes, randoms(kVx * kVy * kVz, 41));
    put("dimg", kImgAxes, randoms(kImgSize, 42));
    for (const char* oper : {"impfd", "foufd"}) {
        SCOPED_TRACE(oper);
        for (const int dip : {45, 90}) {
            if (std::string(oper) == "foufd" && dip == 90) continue;
            const float bound = kro_kernel_mod::line_velocity(fd_keyword(oper, dip), 60.0f, 10.0f, 10.0f);
            for (const int every : {1, 2, 3})
                for (const char* bullet : {"bullet=n", "bullet=y"}) {
                    put("bvel", kVelAxes, pattern(300.0f, bound, every));
                    for (const char* mode : {"mode=tomfwd", "mode=tomadj"}) {
                        SCOPED_TRACE(std::to_string(dip) + " " + std::to_string(every) + " " + bullet + " " + mode);
                        const bool forward = std::string(mode) == "mode=tomfwd";
                        const auto r = run(with(kSettings, {std::string("oper=") + oper, "nvrf=2",
                                                            "pdip=" + std::to_string(dip), bullet, mode,
                                                            forward ? "dimg=inside.H" : "dvel=inside.H"}));
                        const bool grows = std::string(bullet) == "bullet=y" && every > 1;
                        if (grows) {
                            EXPECT_EQ(r.status, 3);
                            EXPECT_TRUE(has(r.err, std::string(" ERROR: oper ") + oper + " grows the wavefield at "))
                                << r.err;
                            continue;
                        }
                        ASSERT_EQ(r.status, 0) << r.err;
                        EXPECT_TRUE(has(r.err, "Finished!!!"));
                        const Floats out = data("inside");
                        EXPECT_TRUE(all_finite(out));
                        EXPECT_GT(dot(out, out), 0.0);
                    }
                }
        }
        const float bound = kro_kernel_mod::line_velocity(fd_keyword(oper, 45), 60.0f, 10.0f, 10.0f);
        const float above = std::nextafter(bound, INFINITY);
        const std::size_t s534 = 4 + kVx * (2 + kVy * 3);
        Floats lone(kVx * kVy * kVz, 1500.0f);
        lone[s534] = above;
        Floats pair = lone;
        pair[s534 + kVx] = above;
        struct Case {
            Floats v;
            std::string at;  // the first sample above the bound
            float value;
        };
        const Case cases[] = {
            {lone, "(5, 3, 4)", above},
            {pair, "(5, 3, 4)", above},
            {pattern(2000.0f, 1e17f, 2), "(1, 1, 1)", 1e17f},
            {pattern(2000.0f, 1e18f, 3), "(1, 1, 1)", 1e18f},
            {Floats(kVx * kVy * kVz, 1e7f), "(1, 1, 1)", 1e7f},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.at + " " + g(c.value));
            put("bvel", kVelAxes, c.v);
            const std::string at = " ERROR: bvel sample " + c.at + " = " + g(c.value);
            const std::string message = at + " lies above " + g(bound) +
                                        " where the solve of the line systems of oper " + oper + " stays finite\n" +
                                        at + " is so large that its row of an x line loses the unit of its diagonal\n";
            for (const char* mode : {"mode=tomfwd", "mode=tomadj"})
                for (const char* bullet : {"bullet=n", "bullet=y"}) {
                    SCOPED_TRACE(std::string(mode) + " " + bullet);
                    const auto before = files_in(dir);
                    const auto r = run(with(kSettings, {std::string("oper=") + oper, "nvrf=2", mode, bullet, "add=y"}));
                    EXPECT_EQ(r.status, 3);
                    EXPECT_TRUE(r.err.ends_with(message)) << r.err;
                    EXPECT_TRUE(files_in(dir) == before);
                }
        }
    }
}

// A vertical fault of 2000 | 4000 m/s, 24 x 1 x 10 samples, at 8 Hz: the
// line steps of "impfd" (dx 2.5 m, dz 25 m) grow both sides' fields within
// a few depth steps, together by more than e^5, which stops the run
// (status 3) with the keyword, the frequency, the steps, the growth and the
// keyword's remedies (the lateral step far below a twentieth of the longest
// wavelength, 25 m), with add=n and add=y,
// and leaves every file of the directory as it was (the new srIl removed
// again).
TEST_F(Survey, FieldsThatTheLineStepsGrowStopTheRun) {
    struct Case {
        const char* oper;
        float dx, dz;
        const char* growth;
        const char* remedy;
        std::vector<const char*> modes;
    };
    const Case cases[] = {
        {"impfd", 2.5f, 25.0f, "225 from depth step 2 to 7",
         "take another pdip, larger lateral steps, another oper or a smaller depth step against the lateral step",
         {"mode=tomfwd", "mode=tomadj"}},
        // foufd's lines, which correct only what propagates in the fast
        // rock, no longer grow these fields (the stop's foufd remedies:
        // KernelGrowth.StopNamesTheRemediesThatWorkOnTheGrid).
        // A depth step so deep that one step passes the bound.
        {"impfd", 2.5f, 800.0f, "1.49e+03 from depth step 1 to 2",
         "take another pdip, larger lateral steps, another oper or a smaller depth step against the lateral step",
         {"mode=tomfwd", "mode=tomadj"}}};
    constexpr int nx = 24, nz = 10;
    Floats fault(nx * nz);
    for (int i = 0; i < nx * nz; ++i) fault[i] = i % nx < nx / 2 ? 2000.0f : 4000.0f;
    Floats unit(2 * nx, 0.0f);
    for (int i = 0; i < nx; ++i) unit[2 * i] = 1.0f;
    for (const Case& c : cases) {
        auto axis = [](int i, int n, float d, float o) {
            const std::string k = std::to_string(i);
            return "n" + k + "=" + std::to_string(n) + " d" + k + "=" + std::to_string(d) + " o" + k + "=" +
                   std::to_string(o) + "\n";
        };
        const std::string x = axis(1, nx, c.dx, 0.0f) + axis(2, 1, c.dx, 0.0f);
        put("bvel", x + axis(3, nz, c.dz, 0.0f), fault);
        put("dvel", x + axis(3, nz, c.dz, 0.0f), randoms(nx * nz, 44));
        put("dimg", axis(1, 1, c.dx, 0.0f) + axis(2, 1, c.dx, 0.0f) + axis(3, nx, c.dx, 0.0f) +
                        axis(4, 1, c.dx, 0.0f) + axis(5, nz, c.dz, 0.0f),
            randoms(nx * nz, 45));
        const std::string traces = x + axis(3, 1, 1.0f, 8.0f) + axis(4, 1, c.dx, 12 * c.dx) + axis(5, 1, c.dx, 0.0f);
        put("csou", traces, unit, 8);
        put("crec", traces, randoms(2 * nx, 46), 8);
        const std::string message = std::string(" ERROR: oper ") + c.oper + " grows the wavefield at frequency 8 by " +
                                    c.growth + ": " + c.remedy +
                                    " (the lateral step is below a twentieth of the longest wavelength)\n";
        for (const char* mode : c.modes)
            for (const char* add : {"add=n", "add=y"}) {
                SCOPED_TRACE(std::string(c.oper) + " " + mode + " " + add);
                const auto before = files_in(dir);
                const auto r = run({"memchk=n", "report=n", "radian=n", "nvrf=2", "ntpx=2", "bIllumBal=y",
                                    std::string("oper=") + c.oper, mode, add});
                EXPECT_EQ(r.status, 3);
                EXPECT_TRUE(r.err.ends_with(message)) << r.err;
                EXPECT_TRUE(files_in(dir) == before);
            }
    }
}

// "n1=.. d1=.. o1=..\n" of axis i.
std::string axis_entry(int i, int n, float d, float o) {
    const std::string k = std::to_string(i);
    return "n" + k + "=" + std::to_string(n) + " d" + k + "=" + std::to_string(d) + " o" + k + "=" +
           std::to_string(o) + "\n";
}

// Two sides that each grow under what one side alone was allowed: a
// 22 x 8 x 4 checkerboard of 3210 | 5570 m/s (dx 2.5 m, dy 12.5 m, dz
// 50 m) at 1 and 13.4 Hz, impfd at pdip 89 with bullet=y. At 13.4 Hz the
// source side and the receiver side each grow by e^2.96 on their way down,
// under the e^3 that one side had to pass before; the adjoint they multiply
// into is about 1e4 times that of ssfpi. Judged together they stop the run
// (status 3), every file left as it was.
TEST_F(Survey, TwoSidesThatEachGrowUnderTheBoundStopTogether) {
    constexpr int nx = 22, ny = 8, nz = 4;
    Floats board(nx * ny * nz);
    for (int iz = 0; iz < nz; ++iz)
        for (int iy = 0; iy < ny; ++iy)
            for (int ix = 0; ix < nx; ++ix) board[ix + nx * (iy + ny * iz)] = (ix + iy + iz) % 2 == 0 ? 5570.0f : 3210.0f;
    const std::string x = axis_entry(1, nx, 2.5f, 0.0f) + axis_entry(2, ny, 12.5f, 0.0f);
    put("bvel", x + axis_entry(3, nz, 50.0f, 0.0f), board);
    put("dvel", x + axis_entry(3, nz, 50.0f, 0.0f), randoms(board.size(), 51));
    put("dimg", axis_entry(1, 1, 2.5f, 0.0f) + axis_entry(2, 1, 12.5f, 0.0f) + axis_entry(3, nx, 2.5f, 0.0f) +
                    axis_entry(4, ny, 12.5f, 0.0f) + axis_entry(5, nz, 50.0f, 0.0f),
        randoms(board.size(), 52));
    const std::string traces =
        x + axis_entry(3, 2, 12.4f, 1.0f) + axis_entry(4, 1, 2.5f, 27.5f) + axis_entry(5, 1, 12.5f, 50.0f);
    put("csou", traces, randoms(2 * nx * ny * 2, 53), 8);
    put("crec", traces, randoms(2 * nx * ny * 2, 54), 8);
    const auto before = files_in(dir);
    const auto r = run({"memchk=n", "report=n", "radian=n", "mode=tomadj", "oper=impfd", "pdip=89", "bullet=y",
                        "nws=2", "nvrf=4", "bIllumBal=y", "add=y"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(r.err.ends_with(" ERROR: oper impfd grows the wavefield at frequency 13.4 by 374 from depth step 2 to 3: take "
                                "another pdip, larger lateral steps, another oper or a smaller depth step against the "
                                "lateral step (the lateral step is below a twentieth of the longest wavelength)\n"))
        << r.err;
    EXPECT_TRUE(files_in(dir) == before);
}

// The stop names the remedies that fit the grid, taken from the whole
// velocity and the lowest frequency of the run: the velocity at impfd's
// line bound on every second sample beside 300 m/s with bullet=y, whose
// line steps grow the fields until the run stops, on dx 10 m: with dy 10 m
// and depth steps of 10 m, 5.01 m (just above half) and 5 m, with dy 8 m
// and 5 m, and in 2-D (one line: dy does not count) 5 m. The bound is so
// fast that every lateral step lies below a twentieth of the longest
// wavelength: whatever the depth step, larger lateral steps are named (the
// grids of the other lists: KernelGrowth.StopNamesTheRemediesThatWorkOnTheGrid).
TEST_F(Survey, GrowthStopNamesTheRemedyThatFitsTheGrid) {
    const std::string fine =
        "take another pdip, larger lateral steps, another oper or a smaller depth step against the lateral step (the "
        "lateral step is below a twentieth of the longest wavelength)\n";
    struct Case {
        int ny;
        float dy, dz;
        const std::string& remedy;
    };
    const Case cases[] = {{kVy, 10.0f, 10.0f, fine}, {kVy, 10.0f, 5.01f, fine}, {kVy, 10.0f, 5.0f, fine},
                          {kVy, 8.0f, 5.0f, fine},   {1, 8.0f, 5.0f, fine}};
    for (const Case& c : cases) {
        SCOPED_TRACE("ny " + std::to_string(c.ny) + " dy " + std::to_string(c.dy) + " dz " + std::to_string(c.dz));
        const float bound =
            kro_kernel_mod::line_velocity(fd_keyword("impfd", 45), 60.0f, c.dz, std::min(10.0f, c.dy));
        Floats v(kVx * c.ny * kVz);
        for (int iz = 0; iz < kVz; ++iz)
            for (int iy = 0; iy < c.ny; ++iy)
                for (int ix = 0; ix < kVx; ++ix)
                    v[ix + kVx * (iy + c.ny * iz)] = (ix + iy + iz) % 2 == 0 ? bound : 300.0f;
        // In 2-D the line and one line of receivers at y 25 m, as the shots.
        const std::string lateral =
            axis_entry(1, kVx, 10.0f, 0.0f) + axis_entry(2, c.ny, c.dy, c.ny > 1 ? 0.0f : 25.0f);
        put("bvel", lateral + axis_entry(3, kVz, c.dz, 0.0f), v);
        put("dvel", lateral + axis_entry(3, kVz, c.dz, 0.0f), randoms(v.size(), 61));
        if (c.ny == 1) {
            const std::string traces = "n1=8 d1=10 o1=40\nn2=1 d2=10 o2=25\nn3=5 d3=20 o3=60\nn4=2 d4=30 o4=50\n"
                                       "n5=1 d5=10 o5=25\n";
            put("csou", traces, randoms(std::size_t{2} * kGx * kNw * kSx, 1), 8);
            put("crec", traces, randoms(std::size_t{2} * kGx * kNw * kSx, 2), 8);
        }
        const auto r = run({"memchk=n", "report=n", "mode=tomfwd", "oper=impfd", "pdip=45", "bullet=y", "nvrf=2",
                            "nhx=1"});
        EXPECT_EQ(r.status, 3);
        EXPECT_TRUE(has(r.err, " ERROR: oper impfd grows the wavefield at ")) << r.err;
        EXPECT_TRUE(r.err.ends_with(": " + c.remedy)) << r.err;
    }
}

// A remnant that regrows: a slow Gaussian lens (1950 in 3870 m/s) in a
// 6 x 5 x 40 grid (dx 9.361 m, dy 10 m, dz 50 m), 2 to 5.6 Hz, impfd at
// pdip 80 with bullet=y and tapers of two samples. At 2 Hz the field decays
// to 1e-9 of its start, then the steps alone grow it 21-fold from depth
// step 15 on (the steps with their taper hardly at all), which used to stop
// the run; it stays far below a tenth of its peak. The image perturbation is
// that of ssfpi within 1%, and the run finishes with the values of the
// unwatched steps.
TEST_F(Survey, ARemnantThatRegrowsFinishesWithTheUnwatchedValues) {
    constexpr int nx = 6, ny = 5, nz = 40;
    Floats lens(nx * ny * nz);
    for (int iz = 0; iz < nz; ++iz)
        for (int iy = 0; iy < ny; ++iy)
            for (int ix = 0; ix < nx; ++ix) {
                const float lx = static_cast<float>(ix) - 2.5f, ly = static_cast<float>(iy) - 2.0f;
                const float lz = static_cast<float>(iz) - 19.0f;
                lens[ix + nx * (iy + ny * iz)] = 3870.0f - 1920.0f * std::exp(-(lx * lx + ly * ly) / 32.0f - lz * lz / 50.0f);
            }
    const std::string x = axis_entry(1, nx, 9.361f, 0.0f) + axis_entry(2, ny, 10.0f, 0.0f);
    put("bvel", x + axis_entry(3, nz, 50.0f, 0.0f), lens);
    put("dvel", x + axis_entry(3, nz, 50.0f, 0.0f), randoms(lens.size(), 55));
    const float two_pi = static_cast<float>(2.0 * std::numbers::pi);
    const std::string traces = x + axis_entry(3, 4, 1.2f * two_pi, 2.0f * two_pi) + axis_entry(4, 1, 9.361f, 28.083f) +
                               axis_entry(5, 1, 10.0f, 20.0f);
    put("csou", traces, randoms(2 * nx * ny * 4, 56), 8);
    put("crec", traces, randoms(2 * nx * ny * 4, 57), 8);
    const std::vector<std::string> words = {"memchk=n", "report=n", "mode=tomfwd", "oper=impfd", "pdip=80",
                                            "bullet=y", "nvrf=1", "ntpx=2", "ntpy=2"};
    auto r = run(with(words, {"dimg=fwd.H"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Finished!!!"));
    r = dataset_test::run_in(dir, tagged(with(words, {"dimg=ref.H"})), 3, forward_reference);
    ASSERT_EQ(r.status, 0) << r.err;
    const Floats want = data("ref");
    ASSERT_GT(dot(want, want), 0.0);
    EXPECT_LT(misfit(data("fwd"), want), 1e-5);
}

// An unstacked image with the shots listed in "hsou": the adjoint equals
// that of the same shots taken from the shot axes.
TEST_F(Survey, ListedShotsIntoAnUnstackedImage) {
    put("dimg", kImgAxes + "n6=2 d6=30 o6=50\nn7=1 d7=10 o7=25\n", randoms(2 * kImgSize, 23));
    put("hsou", "n1=2 d1=1 o1=0\nn2=2 d2=1 o2=0\n", {50.0f, 25.0f, 80.0f, 25.0f});
    const auto settings = with(kSettings, {"mode=tomadj", "stkimg=n", "nvrf=2"});
    auto r = run(with(settings, {"dvel=axes.H"}));
    ASSERT_EQ(r.status, 0) << r.err;
    r = run(with(settings, {"dvel=listed.H", "hdrsou=y"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const Floats axes = data("axes");
    ASSERT_GT(dot(axes, axes), 0.0);
    EXPECT_LT(misfit(data("listed"), axes), 1e-6);
}

// "dvel" on the data file or the history of "dimg": refused, and the image
// stays byte for byte whatever the order in which the mode opens its tags.
TEST_F(Survey, OutputOnTheImageIsRefusedAndTheImageStays) {
    put("dimg", kImgAxes, randoms(kImgSize, 25));
    const std::string img = read_file(dir.file("dimg.H@"));
    const std::string hist = read_file(dir.file("dimg.H"));
    for (const std::string& word : {"dvel.out=" + dir.file("dimg.H@"), std::string("dvel=dimg.H")}) {
        SCOPED_TRACE(word);
        const auto r = run(with(kSettings, {"mode=tomadj", word}));
        EXPECT_EQ(r.status, 23);
        EXPECT_TRUE(has(r.err, "a run never writes over its own input\n")) << r.err;
        EXPECT_TRUE(read_file(dir.file("dimg.H@")) == img);
        EXPECT_EQ(read_file(dir.file("dimg.H")), hist);
    }
}

// "bvel" naming its data through a variable and "dvel" naming the same file
// plainly: refused before the velocity is touched.
TEST_F(Survey, OutputOnTheVelocityNamedThroughAVariableIsRefused) {
    const std::string plain = read_file(dir.file("bvel.H"));
    std::string by_variable = plain;
    const std::string file = dir.file("bvel.H@");
    by_variable.replace(by_variable.find(file), file.size(), "$V/bvel.H@");
    write_file(dir.file("bvel.H"), by_variable);
    write_file(dir.file("dvel.H"), plain);
    put("dimg", kImgAxes, randoms(kImgSize, 26));
    const std::string vel = read_file(file);
    const auto r = run(with(kSettings, {"mode=tomadj"}), 3, {{"V", dir.path()}});
    EXPECT_EQ(r.status, 23);
    EXPECT_TRUE(has(r.err, "wavetomo: data file \"" + file + "\" of tag dvel is the same file as data file \"" + file +
                               "\" of tag bvel; a run never writes over its own input\n"))
        << r.err;
    EXPECT_TRUE(read_file(file) == vel);
    EXPECT_EQ(read_file(dir.file("bvel.H")), by_variable);
    EXPECT_EQ(read_file(dir.file("dvel.H")), plain);
}

// A velocity whose history did not exist (opened for update, it is created
// empty, and removed again) or was empty: the missing first axis, then a line
// naming the history and saying which; the run leaves no history of its own
// behind.
TEST_F(Survey, AbsentOrEmptyVelocityHistoryIsNamed) {
    put("dimg", kImgAxes, randoms(kImgSize, 26));
    const struct {
        const char* bvel;
        std::string why;
    } cases[] = {
        {"nobvel.H", "history \"nobvel.H\" of tag bvel did not exist"},
        {"empty.H", "history \"empty.H\" of tag bvel was empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bvel);
        write_file(dir.file("empty.H"), "");
        const auto r = run(with(kSettings, {"mode=tomadj", std::string("bvel=") + c.bvel}));
        EXPECT_EQ(r.status, 23);
        const std::string tail =
            "\nwavetomo: missing history value: n1" + std::string(126, ' ') + " from file: bvel\n" + c.why + "\n";
        EXPECT_TRUE(r.err.ends_with(tail)) << r.err;
        EXPECT_EQ(access(dir.file("nobvel.H").c_str(), F_OK), -1);
        EXPECT_EQ(read_file(dir.file("empty.H")), "");
    }
}

// The bounded spin the programs set, as the OpenMP runtime shows it.
std::string bounded_spin() { return omp_shown(base_ompwait_mod::spin_name, base_ompwait_mod::spin_value); }

class WaitPolicy : public Survey {};

// Without a waiting behaviour in the environment the program runs with a
// bounded spin (the runtime shows what it read at its start, in the set-up's
// first parallel region at the latest); a user's choice is kept. The
// processes the program starts (here the command that passes it the history
// of "hsou") get the environment the user gave, without the bounded spin.
TEST_F(WaitPolicy, BoundedSpinUnlessTheUserChoseOne) {
    put("dimg", kImgAxes, randoms(kImgSize, 5));
    put("hsou", "n1=2 d1=1 o1=0\nn2=2 d2=1 o2=0\n", {50.0f, 25.0f, 80.0f, 25.0f});
    std::vector<std::string> words = {"wavetomo", "datapath=" + dir.path() + "/"};
    for (const auto& w : tagged(with(kSettings, {"mode=tomadj", "memchk=y", "hdrsou=y",
                                                 "hsou=env > env.txt; cat hsou.H |"})))
        words.push_back(w);
    const std::string spin = base_ompwait_mod::spin_name;
    struct Case {
        std::map<std::string, std::string> env;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {{}, bounded_spin()},
        {{{"OMP_WAIT_POLICY", "active"}}, omp_shown("OMP_WAIT_POLICY", "ACTIVE")},
        {{{spin, "777"}}, omp_shown(spin, "777")},
    };
    for (const auto& c : cases) {
        std::remove(dir.file("env.txt").c_str());
        ChildOptions opt;
        opt.cwd = dir.path();
        opt.env = c.env;
        opt.env["OMP_DISPLAY_ENV"] = "verbose";
        opt.unset_env = {"DATAPATH"};
        for (const std::string& v : {std::string("OMP_WAIT_POLICY"), spin})
            if (!c.env.count(v)) opt.unset_env.push_back(v);
        const auto r = run_program(kWavetomo, words, opt);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.err, "Predicted memory usage: ")) << r.err;
        EXPECT_TRUE(has(r.err, c.shown)) << r.err;
        if (!c.env.empty()) {
            EXPECT_FALSE(has(r.err, bounded_spin()));
        }
        // One start only: the runtime shows its environment once.
        EXPECT_EQ(r.err.find("OPENMP DISPLAY ENVIRONMENT BEGIN"), r.err.rfind("OPENMP DISPLAY ENVIRONMENT BEGIN"));
        const std::string env = "\n" + read_file(dir.file("env.txt"));
        EXPECT_TRUE(has(env, "\nOMP_DISPLAY_ENV=verbose\n")) << env;
        for (const std::string& v : {std::string("OMP_WAIT_POLICY"), spin}) {
            const auto given = c.env.find(v);
            const std::string line = "\n" + v + "=" + (given == c.env.end() ? "" : given->second + "\n");
            EXPECT_EQ(has(env, line), given != c.env.end()) << line << env;
        }
    }
}

// How often part occurs in text.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

// wavetomo keeps its own process, however it is started: the system shows it
// under its own name (the command that passes it the history of "hsou"
// notes the name of the process that runs it), it starts through its dynamic
// loader and under valgrind, and each start sets the bounded spin once.
TEST_F(Survey, KeepsItsOwnProcessThroughEveryStart) {
    put("dimg", kImgAxes, randoms(kImgSize, 5));
    put("hsou", "n1=2 d1=1 o1=0\nn2=2 d2=1 o2=0\n", {50.0f, 25.0f, 80.0f, 25.0f});
    const std::vector<std::string> args =
        tagged(with(kSettings, {"mode=tomadj", "memchk=y", "hdrsou=y",
                                "hsou=cat /proc/$PPID/comm > name.txt; cat hsou.H |"}));
    struct Start {
        std::string what;
        std::vector<std::string> prefix;  // words before the program's path
    };
    std::vector<Start> starts = {{"plain", {}}, {"through the loader", {program_interpreter(kWavetomo)}}};
    ASSERT_NE(starts[1].prefix[0], "");
    std::string why;
    if (const std::string valgrind = find_valgrind(why); !valgrind.empty())
        starts.push_back({"under valgrind", {valgrind, "-q"}});
    else
        std::cout << "the start under valgrind is not tried: " << why << "\n";
    for (const auto& s : starts) {
        SCOPED_TRACE(s.what);
        std::remove(dir.file("name.txt").c_str());
        std::vector<std::string> words = s.prefix;
        words.push_back(s.prefix.empty() ? "wavetomo" : kWavetomo);
        words.push_back("datapath=" + dir.path() + "/");
        words.insert(words.end(), args.begin(), args.end());
        ChildOptions opt;
        opt.cwd = dir.path();
        opt.env = {{"OMP_NUM_THREADS", "3"}, {"OMP_DISPLAY_ENV", "verbose"}};
        opt.unset_env = {"DATAPATH", "OMP_WAIT_POLICY", base_ompwait_mod::spin_name};
        const auto r = run_program(s.prefix.empty() ? kWavetomo : s.prefix[0], words, opt);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.err, "Predicted memory usage: ")) << r.err;
        EXPECT_EQ(count(r.err, "OPENMP DISPLAY ENVIRONMENT BEGIN"), 1u) << r.err;
        EXPECT_TRUE(has(r.err, bounded_spin())) << r.err;
        if (s.prefix.empty()) {
            EXPECT_EQ(read_file(dir.file("name.txt")), "wavetomo\n");
        }
    }
}

// Without /proc the program still takes its words from its command line: it
// reads its mode, stops after the memory prediction and sets the bounded
// spin.
TEST_F(Survey, RunsWithoutProc) {
    if (const std::string why = why_no_empty_proc(); !why.empty()) GTEST_SKIP() << why;
    put("dimg", kImgAxes, randoms(kImgSize, 5));
    std::vector<std::string> words = {"wavetomo", "datapath=" + dir.path() + "/"};
    for (const auto& w : tagged(with(kSettings, {"mode=tomadj", "memchk=y"}))) words.push_back(w);
    ChildOptions opt;
    opt.cwd = dir.path();
    opt.env = {{"OMP_NUM_THREADS", "3"}, {"OMP_DISPLAY_ENV", "verbose"}};
    opt.unset_env = {"DATAPATH", "OMP_WAIT_POLICY", base_ompwait_mod::spin_name};
    const auto r = run_without_proc(kWavetomo, words, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Predicted memory usage: ")) << r.err;
    EXPECT_FALSE(has(r.err, "WRONG MODE")) << r.err;
    EXPECT_TRUE(has(r.err, bounded_spin())) << r.err;
}


// The keeping's tests of wavetomo, on the survey; the kills in shards.
class KeepingWavetomo : public Survey {};
constexpr long kKillShards = 4;
class KeepingWavetomoKilled : public Survey, public ::testing::WithParamInterface<long> {};

// One writer from the open. The first tomadj run is held at its first read of
// the velocity's data, after it opened its outputs and before any of them
// is written (the preloaded module hold_at_read), and a second run on the
// same outputs starts there: it is refused at its open (status 23, naming
// the first output it opens) and changes no byte of the directory; the
// first then ends with the result of a run alone (within the rounding of
// plans made anew).
TEST_F(KeepingWavetomo, ASecondRunOnTheSameOutputsIsRefusedAtItsOpen) {
    put("dimg", kImgAxes, randoms(kImgSize, 31));
    // Outputs of an earlier run.
    put("dvel", kVelAxes, randoms(kImg0Size, 32));
    put("srIl", kVelAxes, randoms(kImg0Size, 33));
    const std::vector<std::string> args = with(kSettings, {"mode=tomadj"});
    TempDir held;
    std::string words = " 'datapath=" + dir.path() + "/'";
    for (const auto& w : tagged(args)) words += " '" + w + "'";
    const std::string snapshot = "cat * 2>/dev/null >'" + held.file("");
    const std::string second = "cd '" + dir.path() + "' && " + snapshot + "before' && '" + kWavetomo + "'" + words +
                               " >/dev/null 2>'" + held.file("err") + "'; echo $? >'" + held.file("status") + "'; " +
                               snapshot + "after'";
    std::map<std::string, std::string> held_env = {{"WEMVA_HOLD_AT", dir.file("bvel.H@")}, {"WEMVA_HOLD_RUN", second}};
    testsupport::preload(held_env, WEMVA_HOLD_AT_READ);
    const ChildResult first = run(args, 3, held_env);
    ASSERT_EQ(read_file(held.file("status")), "23\n") << read_file(held.file("err"));
    const std::string err = read_file(held.file("err"));
    const std::string said = kWavetomo + ": history \"dvel.H\" of tag dvel: another run is writing it; run this command again once that run has ended; nothing was written\n";
    EXPECT_EQ(err.substr(err.size() - std::min(err.size(), said.size())), said) << err;
    EXPECT_FALSE(has_line(err, " C1")) << err;
    EXPECT_TRUE(read_file(held.file("after")) == read_file(held.file("before")));
    ASSERT_EQ(first.status, 0) << first.err;
    // Plans made anew may differ in the last bits.
    const Floats dvel = data("dvel"), sril = data("srIl");
    ASSERT_EQ(run(args).status, 0);
    ASSERT_EQ(data("dvel").size(), dvel.size());
    EXPECT_LT(misfit(dvel, data("dvel")), 1e-5);
    EXPECT_TRUE(data("srIl") == sril);  // no illumination balance: zeros
}

// Two states of a directory alike: the same files with the same bytes, but
// data within 1e-5 of each other, since plans made anew may differ in the
// last bits.
bool alike(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [name, bytes] : a) {
        const auto other = b.find(name);
        if (other == b.end()) return false;
        if (bytes == other->second) continue;
        const std::string history = name.size() > 1 && name.back() == '@' ? name.substr(0, name.size() - 1) : "";
        if (history.empty() || !a.count(history) || bytes.size() != other->second.size()) return false;
        const std::string format = entry(a.at(history), "data_format");
        if (!(misfit(decoded(bytes, format), decoded(other->second, format)) < 1e-5)) return false;
    }
    return true;
}

// SIGKILL at every call of a tomfwd run that changes a file, into new
// outputs (dimg, and srIl, which the mode creates empty): the same command
// again ends with status 0 and the outputs of a lone run (over the killed
// run's where it had committed), with nothing of either run left.
TEST_P(KeepingWavetomoKilled, AKilledRunIsPutRightByTheSameCommandAgain) {
    put("dvel", kVelAxes, randoms(std::size_t{kVx} * kVy * kVz, 3));
    const std::string tmp = dir.file("tmp");
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    const auto words = with(kSettings, {"mode=tomfwd", "dimg=new_dimg.H", "srIl=new_srIl.H"});
    const testsupport::KilledAtEachCall k{
        [&] {
            for (const char* f : {"new_dimg.H", "new_dimg.H@", "new_srIl.H", "new_srIl.H@"})
                unlink(dir.file(f).c_str());
        },
        [&](const std::map<std::string, std::string>& env) {
            std::map<std::string, std::string> all = env;
            testsupport::preload(all, WEMVA_KILL_AT_CALL);
            all["TMPDIR"] = tmp;
            return run(words, 1, all);
        },
        [&] { return testsupport::undated_files_in({{dir.path(), ""}, {tmp, "tmp/"}}); }};
    k.lay();
    ASSERT_EQ(k.run({}).status, 0);
    const auto once = k.state();
    ASSERT_TRUE(once.count("new_srIl.H") && once.count("new_dimg.H@"));
    // Where the killed run committed, the run again writes over its outputs.
    ASSERT_EQ(k.run({}).status, 0);
    const auto twice = k.state();
    testsupport::kill_at_each_call(
        k, dir.file("calls"), [&](long, const auto& now) { EXPECT_TRUE(alike(now, once) || alike(now, twice)); },
        {GetParam(), kKillShards});
}

INSTANTIATE_TEST_SUITE_P(, KeepingWavetomoKilled, ::testing::Range(0L, kKillShards));
