#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "child.h"
#include "kro_fileio_olk_mod.h"
#include "kro_fixture.h"
#include "kro_histos_olk_mod.h"
#include "lib_args.h"
#include "vak.h"
#include "vak_surface.h"

using namespace base_struct_mod;
using kro_test::appended;
using kro_test::ax1;
using kro_test::kBvel;
using testsupport::ChildResult;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Encoded sources: 11 x 3 traces, 8 frequencies, 6 x 2 shots.
const char* const kCsou =
    "n1=11 d1=20 o1=900\nn2=3 d2=20 o2=1980\nn3=8 d3=0.5 o3=2\n"
    "n4=6 d4=50 o4=100\nn5=2 d5=100 o5=1000\n";
// Image perturbation: 5 x 1 offsets, image x on 2.5 times the velocity
// sampling, shot axes 6 x 2.
const char* const kDimg =
    "n1=5 d1=1 o1=-2\nn2=1 d2=1 o2=0\nn3=40 d3=25 o3=0\nn4=6 d4=40 o4=1000\n"
    "n5=10 d5=10 o5=5\nn6=6 d6=50 o6=100\nn7=2 d7=100 o7=1000\n";
// The zero-offset background image: offsets of one sample; its intervals,
// origins and shot axes are not compared.
const char* const kBimgh0 =
    "n1=1 d1=7 o1=3\nn2=1 d2=7 o2=3\nn3=40 d3=1 o3=1\nn4=6 d4=1 o4=1\nn5=10 d5=1 o5=1\nn6=99\n";

void print(const char* name, const axis& a) { std::printf("%s= %d %.9g %.9g\n", name, a.n, a.d, a.o); }

class Tomimit : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override {
        write_file(dir.file("bvel"), kBvel);
        write_file(dir.file("csou"), kCsou);
        write_file(dir.file("dimg"), kDimg);
        write_file(dir.file("bimgh0"), kBimgh0);
    }
    // The set-up in a child, as the kernel set-up runs it; prints the records.
    ChildResult run(bool comsou, bool stkimg, bool offset = false) {
        testsupport::ChildOptions opt;
        opt.cwd = dir.path();
        return testsupport::run_child(
            [&] {
                testsupport::set_args({"datapath=" + dir.path() + "/", "nxpad_beg=4", "nzpad_end=2"});
                vak::set_no_putch();
                for (const char* t : {"csou", "bimgh0", "bvel", "dvel", "srIl", "dimg"})
                    auxinout_(t, static_cast<std::uint32_t>(std::strlen(t)));
                dat_grid d;
                pro_grid p;
                vel_grid v;
                img_grid i;
                d.comsou = comsou;
                d.offset = offset;
                i.stkimg = stkimg;
                kro_histos_olk_mod::kro_histos_tomimit(d, p, v, i, "csou", "bvel", "dvel", "dimg", "srIl", "bimgh0");
                print("agx", d.agx);
                print("aw", d.aw);
                print("asy", d.asy);
                std::printf("counts= %d %d %d %d\n", d.ntrg, d.nshg, d.ntrs, d.nshs);
                std::printf("saved= %.9g %.9g\n", d.gxmin_save, d.gymin_save);
                std::printf("pads= %d %d %d %d %d %d\n", p.nxpad_beg, p.nxpad_end, p.nypad_beg, p.nypad_end,
                            p.nzpad_beg, p.nzpad_end);
                print("vz", v.az);
                print("ihx", i.ahx);
                print("ix", i.ax);
                print("iz", i.az);
                print("isx", i.asx);
                print("isy", i.asy);
                std::printf("j= %d %d %d d= %.9g %.9g %.9g\n", i.image_jx, i.image_jy, i.image_jz, i.image_dx,
                            i.image_dy, i.image_dz);
                std::fflush(stdout);
                return 0;
            },
            opt);
    }
};

const char* const kVelocityLines =
    "\t\tn1=101\n\t\td1=10\n\t\to1=0\n\t\tlabel1=\"x\"\n"
    "\t\tn2=11\n\t\td2=20\n\t\to2=1000\n\t\tlabel2=\"y\"\n"
    "\t\tn3=21\n\t\td3=5\n\t\to3=0\n\t\tlabel3=\"z\"\n";

}  // namespace

// The data geometry of the encoded sources, the image grid of the image
// perturbation (25 over 10 decimates by 3), and the velocity axes into the
// histories of both outputs.
TEST_F(Tomimit, GridsAndOutputHistories) {
    const ChildResult r = run(true, false);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "agx= 11 20 900\n"
              "aw= 8 0.5 2\n"
              "asy= 2 100 1000\n"
              "counts= 33 12 33 12\n"
              "saved= 0 0\n"
              "pads= 4 0 0 0 0 2\n"
              "vz= 21 5 0\n"
              "ihx= 5 1 -2\n"
              "ix= 40 25 0\n"
              "iz= 10 10 5\n"
              "isx= 6 50 100\n"
              "isy= 2 100 1000\n"
              "j= 3 2 2 d= 30 40 10\n");
    EXPECT_EQ(appended(read_file(dir.file("dvel"))), kVelocityLines);
    EXPECT_EQ(appended(read_file(dir.file("srIl"))), kVelocityLines);
}

// Without common sources one trace and one record; a stacked image has one
// shot position; with offsets the receiver origins are kept.
TEST_F(Tomimit, SourceCountsStackAndOffsets) {
    const ChildResult r = run(false, true, true);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line : {"counts= 33 12 1 1\n", "isx= 1 1 0\n", "isy= 1 1 0\n", "saved= 900 1980\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

// A background image that does not match the image perturbation, or lacks
// an axis entry, ends the run before any output history is written; one that
// did not exist is not left behind.
TEST_F(Tomimit, InconsistentBackgroundImage) {
    const std::string inconsistent = "ERROR: the dimension of bimgh0_ and dimg_ are not consistent with each other!";
    struct Case {
        std::string name, bimgh0, message;
    };
    const std::vector<Case> cases = {
        {"offset x of two samples", std::string(kBimgh0) + "n1=2\n", inconsistent},
        {"offset y of two samples", std::string(kBimgh0) + "n2=2\n", inconsistent},
        {"image z differs", std::string(kBimgh0) + "n5=11\n", inconsistent},
        {"missing interval", "n1=1 d1=1 o1=0\nn2=1 d2=1 o2=0\nn3=40 d3=1 o3=0\nn4=6 o4=0\nn5=10 d5=1 o5=0\n",
         "missing history value: " + kro_test::padded("d4", 128) + " from file: bimgh0"},
        {"empty", "",
         "missing history value: " + kro_test::padded("n1", 128) +
             " from file: bimgh0\nhistory \"bimgh0\" of tag bimgh0 was empty"},
        {"absent", "-",
         "missing history value: " + kro_test::padded("n1", 128) +
             " from file: bimgh0\nhistory \"bimgh0\" of tag bimgh0 did not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bimgh0 == "-")
            std::remove(dir.file("bimgh0").c_str());
        else
            write_file(dir.file("bimgh0"), c.bimgh0);
        write_file(dir.file("dvel"), "");
        const ChildResult r = run(true, true);
        EXPECT_EQ(r.status, 23);
        EXPECT_EQ(r.err, "prog: " + c.message + "\n");
        EXPECT_NE(r.out.find("prog: " + c.message + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(read_file(dir.file("dvel")).find("n1="), std::string::npos);
        if (c.bimgh0 == "-") {
            EXPECT_FALSE(std::ifstream(dir.file("bimgh0")).is_open());
        }
    }
}

namespace {

ChildResult in_child(const TempDir& d, const std::function<int()>& fn) {
    testsupport::ChildOptions o;
    o.cwd = d.path();
    return testsupport::run_child(
        [&] {
            testsupport::set_args({"datapath=" + d.path() + "/"});
            const int rc = fn();
            std::fflush(nullptr);
            return rc;
        },
        o);
}

// Image grid (stacked unless shots are given) and an output window of
// nmx by nmy points from image sample (ix0, iy0), with 3 offsets in x.
struct Window {
    img_grid ig;
    out_grid og;
    Window(int nmx, int nmy, int ix0, int iy0, int nsx = 1) {
        ig.ahx = ax1(3);
        ig.ahy = ax1(2);
        ig.ax = ax1(7);
        ig.ay = ax1(5);
        ig.az = ax1(4);
        ig.asx = ax1(nsx);
        ig.asy = ax1(2);
        og.ahx = ax1(3);
        og.ahy = ax1(2);
        og.ax = ax1(nmx);
        og.ay = ax1(nmy);
        og.index_outimg_xmin = ix0;
        og.index_outimg_ymin = iy0;
    }
};

// Data of bimgh0: the floats 0, 1, 2, ... of a (1, 1, 7, 5, 4, nsx, 2) cube.
void seed(int n) {
    auxinout_("bimgh0", 6);
    core::FArray<float, 1> v(n);
    for (int k = 1; k <= n; ++k) v(k) = static_cast<float>(k - 1);
    vak::vak_write_1d(v, "bimgh0");
}

}  // namespace

// The lateral window of one depth slice and shot position, with both offset
// axes of one sample whatever the image's are; a write puts it back.
TEST(BackgroundImageSlice, ReadsAndWritesTheWindow) {
    TempDir d;
    const ChildResult r = in_child(d, [] {
        int bad = 0;
        const Window w(3, 2, 4, 2, 3);
        seed(7 * 5 * 4 * 3 * 2);
        core::FArray<float, 4> m(1, 1, 3, 2);
        m.fill(-1.0f);
        kro_fileio_olk_mod::kro_fio_rimgh0(m, w.ig, w.og, 3, 2, 2, "bimgh0", "reed");
        for (int iy = 1; iy <= 2; ++iy)
            for (int ix = 1; ix <= 3; ++ix) {
                // (ix + 3 - 1) + 7 (iy + 1 - 1 + 5 (3 - 1 + 4 (2 - 1 + 3 (2 - 1))))
                const int want = ix + 2 + 7 * (iy + 5 * (2 + 4 * (1 + 3)));
                bad += m(1, 1, ix, iy) != static_cast<float>(want);
            }
        for (auto& e : m) e = -e;
        kro_fileio_olk_mod::kro_fio_rimgh0(m, w.ig, w.og, 3, 2, 2, "bimgh0", "rite");
        core::FArray<float, 4> back(1, 1, 3, 2);
        kro_fileio_olk_mod::kro_fio_rimgh0(back, w.ig, w.og, 3, 2, 2, "bimgh0", "reed");
        for (std::size_t k = 0; k < m.size(); ++k) bad += back[k] != m[k];
        // An output window of no samples along x transfers nothing.
        const Window empty(0, 2, 1, 1);
        m.fill(5.0f);
        kro_fileio_olk_mod::kro_fio_rimgh0(m, empty.ig, empty.og, 1, 1, 1, "bimgh0", "reed");
        for (auto e : m) bad += e != 0.0f;
        return bad;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(BackgroundImageSlice, FailuresEndTheRun) {
    struct Case {
        std::string name, flag;
        int ix0;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"flag", "read", 1, "you have to specify the flag for dak_io_imag()"},
        {"read past the cube", "reed", 6, "dak_io_imag: trouble reading image file"},
        {"write past the cube", "rite", 6, "dak_io_imag: trouble writing image file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        const ChildResult r = in_child(d, [&c] {
            const Window w(3, 2, c.ix0, 1);
            seed(7 * 5 * 4 * 2);
            core::FArray<float, 4> m(1, 1, 3, 2);
            kro_fileio_olk_mod::kro_fio_rimgh0(m, w.ig, w.og, 1, 1, 1, "bimgh0", c.flag);
            return 0;
        });
        EXPECT_EQ(r.status, 23);
        EXPECT_NE(r.err.find(": " + c.message + "\n"), std::string::npos) << r.err;
    }
}
