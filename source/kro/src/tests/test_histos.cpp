#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "child.h"
#include "kro_fixture.h"
#include "kro_histos_mod.h"
#include "lib_args.h"
#include "vak.h"
#include "vak_surface.h"

using namespace base_struct_mod;
using kro_struct_mod::hes_grid;
using kro_struct_mod::kro_ftag;
using testsupport::ChildOptions;
using testsupport::ChildResult;
using testsupport::read_file;
using testsupport::run_child;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

using kro_test::appended;
using kro_test::kBvel;
using kro_test::padded;

// 11 x 3 receivers, 8 frequencies, 6 x 2 shots.
const char* const kCrec =
    "n1=11 d1=20 o1=900\nn2=3 d2=20 o2=1980\nn3=8 d3=0.5 o3=2\n"
    "n4=6 d4=50 o4=100\nn5=2 d5=100 o5=1000\n";
// An image on twice the velocity sampling, with its shot axes.
const char* const kImage =
    "n1=5 d1=1 o1=-2\nn2=1 d2=1 o2=0\nn3=51 d3=20 o3=0\nn4=6 d4=40 o4=1000\n"
    "n5=10 d5=10 o5=5\nn6=6 d6=50 o6=100\nn7=2 d7=100 o7=1000\n";

struct Flags {
    bool comsou = false;
    bool offset = false;
    bool hdrsou = false;
    bool stkimg = false;
    bool cpximg = false;
    bool wnthes = false;
    bool grecin = false;
};

void print(const char* name, const axis& a) {
    std::printf("%s= %d %.9g %.9g\n", name, a.n, a.d, a.o);
}

// The fields the set-up fills, one line each.
void dump(const dat_grid& d, const pro_grid& p, const vel_grid& v, const img_grid& i,
          const hes_grid& h) {
    print("dgrid%agx", d.agx);
    print("dgrid%agy", d.agy);
    print("dgrid%aw", d.aw);
    print("dgrid%asx", d.asx);
    print("dgrid%asy", d.asy);
    std::printf("dgrid%%ntrg,nshg,ntrs,nshs= %d %d %d %d\n", d.ntrg, d.nshg, d.ntrs, d.nshs);
    std::printf("dgrid%%gxmin_save,gymin_save= %.9g %.9g\n", d.gxmin_save, d.gymin_save);
    std::printf("pgrid%%pads= %d %d %d %d %d %d\n", p.nxpad_beg, p.nxpad_end, p.nypad_beg,
                p.nypad_end, p.nzpad_beg, p.nzpad_end);
    print("vgrid%ax", v.ax);
    print("vgrid%ay", v.ay);
    print("vgrid%az", v.az);
    print("igrid%ax", i.ax);
    print("igrid%ay", i.ay);
    print("igrid%az", i.az);
    print("igrid%ahx", i.ahx);
    print("igrid%ahy", i.ahy);
    print("igrid%ahz", i.ahz);
    print("igrid%asx", i.asx);
    print("igrid%asy", i.asy);
    std::printf("igrid%%j= %d %d %d\n", i.image_jx, i.image_jy, i.image_jz);
    std::printf("igrid%%x= %.9g %.9g %.9g\n", i.image_xmin, i.image_xmax, i.image_dx);
    std::printf("igrid%%y= %.9g %.9g %.9g\n", i.image_ymin, i.image_ymax, i.image_dy);
    std::printf("igrid%%z= %.9g %.9g %.9g\n", i.image_zmin, i.image_zmax, i.image_dz);
    print("hgrid%ax_modl", h.ax_modl);
    print("hgrid%ay_modl", h.ay_modl);
    print("hgrid%az_modl", h.az_modl);
    print("hgrid%ahx_modl", h.ahx_modl);
    print("hgrid%ahy_modl", h.ahy_modl);
    print("hgrid%asx", h.asx);
    print("hgrid%asy", h.asy);
}

// Axis lines as the history writer puts them.
std::string axis_lines(int k, const std::string& n, const std::string& d, const std::string& o) {
    const std::string ks = std::to_string(k);
    return "\t\tn" + ks + "=" + n + "\n\t\td" + ks + "=" + d + "\n\t\to" + ks + "=" + o + "\n";
}
std::string label(int k, const std::string& v) {
    return "\t\tlabel" + std::to_string(k) + "=\"" + v + "\"\n";
}

// The velocity axes as written into an output history.
std::string velocity_lines(bool labels) {
    return axis_lines(1, "101", "10", "0") + (labels ? label(1, "x") : "") +
           axis_lines(2, "11", "20", "1000") + (labels ? label(2, "y") : "") +
           axis_lines(3, "21", "5", "0") + (labels ? label(3, "z") : "");
}

// A working directory with the velocity, receiver and image histories; each
// run sets up one mode in a child, as the kernel does, and prints the
// records.
class Histos : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override {
        write_file(dir.file("bvel"), kBvel);
        write_file(dir.file("crec"), kCrec);
        write_file(dir.file("csou"), kCrec);
        write_file(dir.file("dimg"), kImage);
        write_file(dir.file("bimg"), kImage);
    }
    ChildResult run(const std::string& mode, std::vector<std::string> words = {},
                    Flags f = {}) {
        words.push_back("datapath=" + dir.path() + "/");
        words.push_back("head=/dev/null");
        words.push_back("noheader=y");
        ChildOptions opt;
        opt.cwd = dir.path();
        return run_child([&] {
            testsupport::set_args(words);
            vak::set_no_putch();
            kro_ftag t;
            t.csou_ = "csou";
            t.crec_ = "crec";
            t.bvel_ = "bvel";
            t.bimg_ = "bimg";
            t.dvel_ = "dvel";
            t.sril_ = "srIl";
            t.dimg_ = "dimg";
            t.bwfs_ = "bwfs";
            t.srch_ = "srch";
            t.grdo_ = "grdo";
            t.grdp_ = "grdp";
            t.gsou_ = "gsou";
            t.grec_ = "grec";
            t.sfnc_ = "sfnc";
            t.hess_ = "hess";
            t.hsou_ = "hsou";
            for (const auto* tag : {&t.csou_, &t.crec_, &t.bvel_, &t.bimg_, &t.dvel_, &t.sril_,
                                    &t.dimg_, &t.srch_, &t.grdo_, &t.grdp_, &t.gsou_, &t.grec_,
                                    &t.hess_})
                auxinout_(tag->view().data(), 256);
            dat_grid d;
            pro_grid p;
            vel_grid v;
            img_grid i;
            hes_grid h;
            d.comsou = f.comsou;
            d.offset = f.offset;
            d.hdrsou = f.hdrsou;
            i.stkimg = f.stkimg;
            i.cpximg = f.cpximg;
            h.wnthes = f.wnthes;
            h.grecin = f.grecin;
            using namespace kro_histos_mod;
            if (mode == "imgfwd")
                kro_histos_imgfwd(d, p, v, i, t.csou_.view(), t.crec_.view(), t.bvel_.view(),
                                  t.bimg_.view());
            else if (mode == "imgadj")
                kro_histos_imgadj(d, p, v, i, t.csou_.view(), t.crec_.view(), t.bvel_.view(),
                                  t.bimg_.view(), t.hsou_.view());
            else if (mode == "tomfwd")
                kro_histos_tomfwd(d, p, v, i, t.csou_.view(), t.crec_.view(), t.bvel_.view(),
                                  t.dvel_.view(), t.dimg_.view());
            else if (mode == "tomadj")
                kro_histos_tomadj(d, p, v, i, t.csou_.view(), t.crec_.view(), t.bvel_.view(),
                                  t.dvel_.view(), t.dimg_.view(), t.sril_.view());
            else if (mode == "tominv")
                kro_histos_tominv(d, p, v, i, h, t.csou_.view(), t.crec_.view(), t.bvel_.view(),
                                  t.bimg_.view(), t.hess_.view(), t.grdo_.view(),
                                  t.grdp_.view(), t.srch_.view());
            else if (mode == "hesian")
                kro_histos_hesian(d, p, v, i, h, t.sfnc_.view(), t.gsou_.view(), t.grec_.view(),
                                  t.bvel_.view(), t.hess_.view());
            dump(d, p, v, i, h);
            std::fflush(stdout);
            return 0;
        }, opt);
    }
    std::string history(const std::string& tag) { return appended(read_file(dir.file(tag))); }
    // A fatal end of the set-up: status 23, the message on both streams.
    static void expect_fatal(const ChildResult& r, const std::string& message) {
        EXPECT_EQ(r.status, 23) << r.out << r.err;
        EXPECT_EQ(r.err, "prog: " + message + "\n");
        EXPECT_NE(r.out.find("prog: " + message + "\n"), std::string::npos) << r.out;
    }
};

bool has(const std::string& out, const std::string& line) {
    return out.find(line + "\n") != std::string::npos;
}

}  // namespace

// Migration with no image parameters: the image box is the velocity grid,
// the shot axes those of the receiver data; the image history has the five
// image axes with their labels, the two shot axes and their labels, esize.
TEST_F(Histos, MigrationImageFromTheVelocityGrid) {
    auto r = run("imgadj");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "dgrid%agx= 11 20 900\n"
              "dgrid%agy= 3 20 1980\n"
              "dgrid%aw= 8 0.5 2\n"
              "dgrid%asx= 6 50 100\n"
              "dgrid%asy= 2 100 1000\n"
              "dgrid%ntrg,nshg,ntrs,nshs= 33 12 1 1\n"
              "dgrid%gxmin_save,gymin_save= 0 0\n"
              "pgrid%pads= 0 0 0 0 0 0\n"
              "vgrid%ax= 101 10 0\n"
              "vgrid%ay= 11 20 1000\n"
              "vgrid%az= 21 5 0\n"
              "igrid%ax= 101 10 0\n"
              "igrid%ay= 11 20 1000\n"
              "igrid%az= 21 5 0\n"
              "igrid%ahx= 1 10 0\n"
              "igrid%ahy= 1 20 0\n"
              "igrid%ahz= 1 5 0\n"
              "igrid%asx= 6 50 100\n"
              "igrid%asy= 2 100 1000\n"
              "igrid%j= 1 1 1\n"
              "igrid%x= 0 1000 10\n"
              "igrid%y= 1000 1200 20\n"
              "igrid%z= 0 100 5\n"
              "hgrid%ax_modl= 0 0 0\n"
              "hgrid%ay_modl= 0 0 0\n"
              "hgrid%az_modl= 0 0 0\n"
              "hgrid%ahx_modl= 0 0 0\n"
              "hgrid%ahy_modl= 0 0 0\n"
              "hgrid%asx= 0 0 0\n"
              "hgrid%asy= 0 0 0\n");
    const std::string five = axis_lines(1, "1", "10", "0") + label(1, "hx") +
                             axis_lines(2, "1", "20", "0") + label(2, "hy") +
                             axis_lines(3, "101", "10", "0") + label(3, "mx") +
                             axis_lines(4, "11", "20", "1000") + label(4, "my") +
                             axis_lines(5, "21", "5", "0") + label(5, "mz");
    const std::string shots = axis_lines(6, "6", "50", "100") + axis_lines(7, "2", "100", "1000") +
                              label(6, "sx") + label(7, "sy");
    EXPECT_EQ(history("bimg"), five + shots + "\t\tesize=4\n");

    // A complex image carries esize 8; a stacked one five axes and one shot.
    Flags cpx;
    cpx.cpximg = true;
    SetUp();
    ASSERT_EQ(run("imgadj", {}, cpx).status, 0);
    EXPECT_EQ(history("bimg"), five + shots + "\t\tesize=8\n");
    Flags stk;
    stk.stkimg = true;
    SetUp();
    r = run("imgadj", {}, stk);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(history("bimg"), five + "\t\tesize=4\n");
    EXPECT_TRUE(has(r.out, "igrid%asx= 1 1 0")) << r.out;
    EXPECT_TRUE(has(r.out, "igrid%asy= 1 1 0")) << r.out;
}

// The image box snapped onto the velocity grid, the decimation factors, the
// box checks in their order, offsets and padding from parameters.
TEST_F(Histos, ImageBoxFromParameters) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> lines;  // expected dump lines
        const char* fatal;               // or the message that ends the run
    };
    const Case cases[] = {
        {{"image_xmin=14"}, {"igrid%x= 10 1000 10", "igrid%ax= 100 10 10"}, nullptr},
        {{"image_xmin=15"}, {"igrid%x= 20 1000 10", "igrid%ax= 99 10 20"}, nullptr},
        {{"image_xmin=-14"}, {"igrid%x= 0 1000 10"}, nullptr},
        {{"image_xmin=-15"}, {}, "image_xmin is out of the input velocity model"},
        {{"image_xmax=1004"}, {"igrid%x= 0 1000 10"}, nullptr},
        {{"image_xmax=1005"}, {}, "image_xmax is out of the input velocity model"},
        {{"image_ymin=985"}, {"igrid%y= 1000 1200 20"}, nullptr},
        {{"image_ymin=970"}, {}, "image_ymin is out of the input velocity model"},
        {{"image_ymax=1211"}, {}, "image_ymax is out of the input velocity model"},
        {{"image_zmin=-8"}, {}, "image_zmin is out of the input velocity model"},
        {{"image_zmax=103"}, {}, "image_zmax is out of the input velocity model"},
        {{"image_zmax=103", "image_xmin=-15"}, {}, "image_xmin is out of the input velocity model"},
        {{"image_dx=25"}, {"igrid%j= 3 1 1", "igrid%x= 0 1000 30", "igrid%ax= 34 30 0"}, nullptr},
        {{"image_dx=24"}, {"igrid%j= 2 1 1", "igrid%ax= 51 20 0"}, nullptr},
        {{"image_dx=15", "image_dy=50", "image_dz=5.1"},
         {"igrid%j= 2 3 1", "igrid%x= 0 1000 20", "igrid%y= 1000 1200 60", "igrid%z= 0 100 5",
          "igrid%ay= 4 60 1000"},
         nullptr},
        {{"image_dx=5"}, {"igrid%j= 1 1 1", "igrid%x= 0 1000 10"}, nullptr},
        {{"image_xmin=0", "image_xmax=95", "image_dx=20"},
         {"igrid%x= 0 100 20", "igrid%ax= 6 20 0"},
         nullptr},
        {{"nhx=5", "dhx=2", "ohx=-4", "nhy=3", "ohy=-20", "nhz=3"},
         {"igrid%ahx= 5 2 -4", "igrid%ahy= 3 20 -20", "igrid%ahz= 3 5 0"},
         nullptr},
        {{"nxpad_beg=1", "nxpad_end=2", "nypad_beg=3", "nypad_end=4", "nzpad_beg=5",
          "nzpad_end=6"},
         {"pgrid%pads= 1 2 3 4 5 6"},
         nullptr},
        // A sampling that would give a decimation factor below 1.
        {{"image_dx=4.9"}, {}, "ERROR: image x sampling is below half the velocity sampling"},
        {{"image_dy=0"}, {}, "ERROR: image y sampling is below half the velocity sampling"},
        {{"image_dz=-5"}, {}, "ERROR: image z sampling is below half the velocity sampling"},
        // Values far off the grid are refused, never wrapped.
        {{"image_dx=1e11"}, {}, "ERROR: image x sampling is too large for the velocity sampling"},
        {{"image_xmin=1e20"}, {}, "ERROR: igrid%ax%n is negative or too large"},
        {{"image_xmax=-1e20"}, {}, "ERROR: igrid%ax%n is negative or too large"},
        {{"image_ymin=1300"}, {}, "ERROR: igrid%ay%n is negative or too large"},
        {{"image_zmin=60", "image_zmax=40"}, {}, "ERROR: igrid%az%n is negative or too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.front());
        SetUp();
        auto r = run("imgadj", c.words);
        if (c.fatal) {
            expect_fatal(r, c.fatal);
            EXPECT_EQ(history("bimg"), "<no title>");
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string& l : c.lines) EXPECT_TRUE(has(r.out, l)) << l << "\n" << r.out;
    }
}

// A velocity or input-image sampling that is not positive is refused before
// anything divides by it.
TEST_F(Histos, SamplingNotPositive) {
    struct Case {
        const char* bvel;
        const char* mode;
        const char* dimg;
        const char* message;
    };
    const Case cases[] = {
        {"n1=101 d1=-10 o1=0\nn2=11 d2=20 o2=1000\nn3=21 d3=5 o3=0\n", "imgadj", kImage,
         "ERROR: x sampling of bvel_ is not positive"},
        {"n1=101 d1=10 o1=0\nn2=11 d2=0 o2=1000\nn3=21 d3=5 o3=0\n", "tominv", kImage,
         "ERROR: y sampling of bvel_ is not positive"},
        {"n1=101 d1=10 o1=0\nn2=11 d2=20 o2=1000\nn3=21 d3=0 o3=0\n", "tomadj", kImage,
         "ERROR: z sampling of bvel_ is not positive"},
        {kBvel, "tomadj", "n1=1 d1=1 o1=0 n2=1 d2=1 o2=0 n3=5 d3=0 o3=0 n4=1 d4=1 o4=0 n5=1 d5=1 o5=0\n",
         "ERROR: image x sampling is below half the velocity sampling"},
    };
    for (const Case& c : cases) {
        write_file(dir.file("bvel"), c.bvel);
        write_file(dir.file("dimg"), c.dimg);
        expect_fatal(run(c.mode), c.message);
    }
}

// Snapping, the velocity extent and the decimation are evaluated in single
// precision: on a sampling of 0.1 (not exact in binary) the default box
// passes, 1.25 snaps up and 0.25 / 0.1 rounds up to 3.
TEST_F(Histos, SinglePrecisionOnTheVelocityGrid) {
    write_file(dir.file("bvel"), "n1=10 d1=0.1 o1=1\nn2=11 d2=20 o2=1000\nn3=21 d3=5 o3=0\n");
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{}, {"igrid%x= 1 1.9000001 0.100000001", "igrid%ax= 10 0.100000001 1"}},
        {{"image_xmin=1.25"}, {"igrid%x= 1.29999995 1.9000001 0.100000001"}},
        {{"image_dx=0.25"}, {"igrid%j= 3 1 1", "igrid%x= 1 1.9000001 0.300000012"}},
    };
    for (const Case& c : cases) {
        auto r = run("imgadj", c.words);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string& l : c.lines) EXPECT_TRUE(has(r.out, l)) << l << "\n" << r.out;
    }
    // The extent of an axis of the most negative length does not wrap.
    write_file(dir.file("bvel"), "n1=-2147483648 d1=10 o1=0\nn2=11 d2=20 o2=1000\nn3=21 d3=5 o3=0\n");
    expect_fatal(run("imgadj", {"image_xmax=0"}), "image_xmax is out of the input velocity model");
}

// Source records against the receiver data; the count lines appear only in
// the modelling mode.
TEST_F(Histos, SourceRecords) {
    Flags com;
    com.comsou = true;
    auto r = run("tomadj", {}, com);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(has(r.out, "dgrid%ntrg,nshg,ntrs,nshs= 33 12 33 12")) << r.out;

    // Without common sources the source history is not read at all.
    write_file(dir.file("csou"), "");
    r = run("tomadj");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "dgrid%ntrg,nshg,ntrs,nshs= 33 12 1 1")) << r.out;

    write_file(dir.file("csou"), std::string(kCrec) + "n2=2\n");
    expect_fatal(run("tomadj", {}, com), "ERROR: dgrid%ntrs /= dgrid%ntrg");
    write_file(dir.file("csou"), std::string(kCrec) + "n4=3\n");
    expect_fatal(run("tomfwd", {}, com), "ERROR: dgrid%nshs /= dgrid%nshg");

    // A count past a 4-byte integer ends the run instead of wrapping.
    write_file(dir.file("crec"), std::string(kCrec) + "n1=100000 n2=100000\n");
    expect_fatal(run("tomadj"), "ERROR: dgrid%ntrg is negative or too large");

    // Receiver origins are kept when the receiver axes are offsets.
    write_file(dir.file("crec"), kCrec);
    Flags off;
    off.offset = true;
    r = run("tomadj", {}, off);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "dgrid%gxmin_save,gymin_save= 900 1980")) << r.out;
}

// Modelling: geometry from parameters, frequencies from the source data;
// the receiver history written with its labels and esize 8; the image grid
// read from the image history with its decimation and shot axes.
TEST_F(Histos, ModellingWritesTheReceiverHistory) {
    write_file(dir.file("crec"), "");
    write_file(dir.file("csou"), "n1=4 d1=1 o1=0 n2=2 d2=1 o2=0 n3=8 d3=0.5 o3=2\n"
                                     "n4=3 d4=1 o4=0 n5=1 d5=1 o5=0\n");
    Flags f;
    f.comsou = true;
    f.offset = true;
    const std::vector<std::string> words = {"ngx=4", "dgx=25", "ogx=-50", "ngy=2", "ogy=-10",
                                            "nsx=3", "dsx=100", "osx=500", "nxpad_end=7"};
    auto r = run("imgfwd", words, f);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, " dgrid%ntrs= 8 ?    dgrid%ntrg= 8\n dgrid%nshs= 3 ?    dgrid%nshg= 3\n");
    for (const char* l :
         {"dgrid%agx= 4 25 -50", "dgrid%agy= 2 1 -10", "dgrid%aw= 8 0.5 2", "dgrid%asx= 3 100 500",
          "dgrid%asy= 1 1 0", "dgrid%ntrg,nshg,ntrs,nshs= 8 3 8 3",
          "dgrid%gxmin_save,gymin_save= -50 -10", "pgrid%pads= 0 7 0 0 0 0",
          "igrid%ax= 51 20 0", "igrid%ay= 6 40 1000", "igrid%az= 10 10 5", "igrid%ahx= 5 1 -2",
          "igrid%ahy= 1 1 0", "igrid%asx= 6 50 100", "igrid%asy= 2 100 1000", "igrid%j= 2 2 2",
          "igrid%x= 0 0 20", "igrid%y= 0 0 40", "igrid%z= 0 0 10", "igrid%ahz= 0 0 0"})
        EXPECT_TRUE(has(r.out, l)) << l << "\n" << r.out;
    const std::string axes = axis_lines(1, "4", "25", "-50") + axis_lines(2, "2", "1", "-10") +
                             axis_lines(3, "8", "0.5", "2") + axis_lines(4, "3", "100", "500") +
                             axis_lines(5, "1", "1", "0");
    EXPECT_EQ(history("crec"), axes + label(1, "offx") + label(2, "offy") + label(3, "freq") +
                                   label(4, "sx") + label(5, "sy") + "\t\tesize=8\n");

    // Receiver positions: "gx" and "gy"; no count lines without common
    // sources; a stacked image takes no shot axes from the image history.
    write_file(dir.file("crec"), "");
    write_file(dir.file("bimg"), "n1=5 d1=1 o1=-2\nn2=1 d2=1 o2=0\nn3=51 d3=20 o3=0\n"
                                 "n4=6 d4=40 o4=1000\nn5=10 d5=10 o5=5\n");
    Flags stk;
    stk.stkimg = true;
    r = run("imgfwd", words, stk);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(has(r.out, "igrid%asx= 1 1 0")) << r.out;
    EXPECT_EQ(history("crec"), axes + label(1, "gx") + label(2, "gy") + label(3, "freq") +
                                   label(4, "sx") + label(5, "sy") + "\t\tesize=8\n");

    // The count lines come before the check that ends the run.
    write_file(dir.file("crec"), "");
    r = run("imgfwd", {"ngx=5", "nsx=3"}, f);
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, " dgrid%ntrs= 8 ?    dgrid%ntrg= 5\n dgrid%nshs= 3 ?    dgrid%nshg= 3\n"
                     "prog: ERROR: dgrid%ntrs /= dgrid%ntrg\n");
    EXPECT_EQ(history("crec"), "<no title>");
}

// Shots listed in a shot-position table: the count from the table, checked
// against axis 4 of the receiver data, whose shot axes still give the
// image's.
TEST_F(Histos, MigrationWithShotTable) {
    Flags f;
    f.hdrsou = true;
    write_file(dir.file("hsou"), "n1=2 n2=6\n");
    auto r = run("imgadj", {}, f);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "dgrid%ntrg,nshg,ntrs,nshs= 33 6 1 1")) << r.out;
    EXPECT_TRUE(has(r.out, "dgrid%asx= 0 0 0")) << r.out;
    EXPECT_TRUE(has(r.out, "igrid%asx= 6 50 100")) << r.out;

    write_file(dir.file("hsou"), "n1=2 n2=12\n");
    expect_fatal(run("imgadj", {}, f), "ERROR: hsou-nshg /= crec-nshg");

    write_file(dir.file("hsou"), "n1=2 n2=6\n");
    write_file(dir.file("crec"),
               "n1=11 d1=20 o1=900\nn2=3 d2=20 o2=1980\nn3=8 d3=0.5 o3=2\nn4=6 d4=50 o4=100\n"
               "n5=2 d5=100\n");
    expect_fatal(run("imgadj", {}, f),
                 "missing history value: " + padded("o5", 128) + " from file: crec");
    f.stkimg = true;
    EXPECT_EQ(run("imgadj", {}, f).status, 0);
}

// Tomography forward: the perturbation must lie on the velocity grid
// exactly; the image perturbation's history has no esize.
TEST_F(Histos, TomographyForward) {
    write_file(dir.file("dimg"), "");
    write_file(dir.file("dvel"), kBvel);
    auto r = run("tomfwd", {"image_dz=10", "image_zmin=20"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(history("dimg"),
              axis_lines(1, "1", "10", "0") + label(1, "hx") + axis_lines(2, "1", "20", "0") +
                  label(2, "hy") + axis_lines(3, "101", "10", "0") + label(3, "mx") +
                  axis_lines(4, "11", "20", "1000") + label(4, "my") +
                  axis_lines(5, "9", "10", "20") + label(5, "mz") +
                  axis_lines(6, "6", "50", "100") + axis_lines(7, "2", "100", "1000") +
                  label(6, "sx") + label(7, "sy"));

    struct Case {
        const char* extra;
        const char* message;
    };
    const Case cases[] = {
        {"d1=10.000001\n", "ERROR: x's in bvel_ and dvel_ don't match"},
        {"n2=12\n", "ERROR: y's in bvel_ and dvel_ don't match"},
        {"o3=1\n", "ERROR: z's in bvel_ and dvel_ don't match"},
        {"o3=1 n1=100\n", "ERROR: x's in bvel_ and dvel_ don't match"},
    };
    for (const Case& c : cases) {
        write_file(dir.file("dimg"), "");
        write_file(dir.file("dvel"), std::string(kBvel) + c.extra);
        expect_fatal(run("tomfwd"), c.message);
        EXPECT_EQ(history("dimg"), "<no title>");
    }
}

// Tomography adjoint: image grid and shot axes from the image perturbation;
// the perturbation and illumination histories get the velocity axes and
// labels, no esize.
TEST_F(Histos, TomographyAdjoint) {
    auto r = run("tomadj");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* l : {"igrid%ax= 51 20 0", "igrid%ahx= 5 1 -2", "igrid%asy= 2 100 1000",
                          "igrid%j= 2 2 2", "igrid%x= 0 0 20", "vgrid%az= 21 5 0"})
        EXPECT_TRUE(has(r.out, l)) << l << "\n" << r.out;
    EXPECT_EQ(history("dvel"), velocity_lines(true));
    EXPECT_EQ(history("srIl"), velocity_lines(true));
    EXPECT_EQ(history("dimg"), "<no title>");
}

// Inversion: the image history without esize and with the data's shot axes,
// the Hessian's only when wanted, the three velocity-shaped cubes unlabelled.
TEST_F(Histos, Inversion) {
    Flags f;
    f.wnthes = true;
    auto r = run("tominv", {"nhx=3", "ohx=-10", "image_dx=20"}, f);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* l : {"hgrid%ax_modl= 51 20 0", "hgrid%ay_modl= 11 20 1000",
                          "hgrid%az_modl= 21 5 0", "hgrid%ahx_modl= 3 10 -10",
                          "hgrid%ahy_modl= 1 20 0", "hgrid%asx= 6 50 100",
                          "hgrid%asy= 2 100 1000", "igrid%asx= 6 50 100"})
        EXPECT_TRUE(has(r.out, l)) << l << "\n" << r.out;
    const std::string image = axis_lines(1, "3", "10", "-10") + label(1, "hx") +
                              axis_lines(2, "1", "20", "0") + label(2, "hy") +
                              axis_lines(3, "51", "20", "0") + label(3, "mx") +
                              axis_lines(4, "11", "20", "1000") + label(4, "my") +
                              axis_lines(5, "21", "5", "0") + label(5, "mz") +
                              axis_lines(6, "6", "50", "100") + axis_lines(7, "2", "100", "1000") +
                              label(6, "sx") + label(7, "sy");
    EXPECT_EQ(history("bimg"), image);
    EXPECT_EQ(history("hess"),
              axis_lines(1, "3", "10", "-10") + label(1, "hx_modl") +
                  axis_lines(2, "1", "20", "0") + label(2, "hy_modl") +
                  axis_lines(3, "51", "20", "0") + label(3, "mx_modl") +
                  axis_lines(4, "11", "20", "1000") + label(4, "my_modl") +
                  axis_lines(5, "21", "5", "0") + label(5, "mz_modl") +
                  axis_lines(6, "6", "50", "100") + label(6, "sx") +
                  axis_lines(7, "2", "100", "1000") + label(7, "sy"));
    for (const char* t : {"grdo", "grdp", "srch"}) EXPECT_EQ(history(t), velocity_lines(false));

    SetUp();
    write_file(dir.file("hess"), "");
    r = run("tominv");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("hess")).find('='), std::string::npos);
    EXPECT_TRUE(has(r.out, "hgrid%ax_modl= 0 0 0")) << r.out;
    EXPECT_TRUE(has(r.out, "hgrid%asx= 0 0 0")) << r.out;
}

// Hessian: receiver geometry from "grec" or from parameters with the
// frequencies of "gsou"; the model axes labelled as the image's.
TEST_F(Histos, Hessian) {
    write_file(dir.file("grec"), kCrec);
    write_file(dir.file("gsou"), "n3=16 d3=0.25 o3=1\n");
    Flags f;
    f.grecin = true;
    auto r = run("hesian", {}, f);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "dgrid%aw= 8 0.5 2")) << r.out;
    const std::string five = axis_lines(1, "1", "10", "0") + label(1, "hx") +
                             axis_lines(2, "1", "20", "0") + label(2, "hy") +
                             axis_lines(3, "101", "10", "0") + label(3, "mx") +
                             axis_lines(4, "11", "20", "1000") + label(4, "my") +
                             axis_lines(5, "21", "5", "0") + label(5, "mz");
    EXPECT_EQ(history("hess"), five + axis_lines(6, "6", "50", "100") + label(6, "sx") +
                                   axis_lines(7, "2", "100", "1000") + label(7, "sy"));

    write_file(dir.file("hess"), "");
    write_file(dir.file("grec"), "");
    Flags stk;
    stk.stkimg = true;
    r = run("hesian", {"nsx=4", "dsx=30"}, stk);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* l : {"dgrid%aw= 16 0.25 1", "dgrid%asx= 4 30 0", "dgrid%agx= 1 1 0",
                          "igrid%asx= 1 1 0", "hgrid%asx= 1 1 0", "hgrid%ax_modl= 101 10 0"})
        EXPECT_TRUE(has(r.out, l)) << l << "\n" << r.out;
    EXPECT_EQ(history("hess"), five);
}

// The steps of each mode in their order: where two steps would both end the
// run, the earlier one does, and the histories of the steps before it are
// written, those after it are not.
TEST_F(Histos, StepOrder) {
    const std::string vel_o3_missing = "n1=101 d1=10 o1=0\nn2=11 d2=20 o2=1000\nn3=21 d3=5\n";
    struct Case {
        const char* mode;
        Flags flags;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> words;
        std::string message;
        std::vector<std::pair<std::string, std::string>> histories;  // tag, appended lines
    };
    Flags com;
    com.comsou = true;
    Flags hdr;
    hdr.hdrsou = true;
    const Case cases[] = {
        // Modelling writes the receiver history before it reads the velocity.
        {"imgfwd", {}, {{"crec", ""}, {"bvel", ""}}, {"ngx=2", "nsx=3"},
         "missing history value: " + padded("n1", 128) + " from file: bvel\nhistory \"bvel\" of tag bvel was empty",
         {{"crec", axis_lines(1, "2", "1", "0") + axis_lines(2, "1", "1", "0") +
                       axis_lines(3, "8", "0.5", "2") + axis_lines(4, "3", "1", "0") +
                       axis_lines(5, "1", "1", "0") + label(1, "gx") + label(2, "gy") +
                       label(3, "freq") + label(4, "sx") + label(5, "sy") + "\t\tesize=8\n"}}},
        // The shot table's count before axis 4 of the receiver data.
        {"imgadj", hdr,
         {{"hsou", ""}, {"crec", "n1=11 d1=20 o1=900\nn2=3 d2=20 o2=1980\nn3=8 d3=0.5 o3=2\n"}},
         {}, "missing history value: n2 from file: hsou", {{"bimg", "<no title>"}}},
        // Source traces are checked before source records, both before the
        // velocity is read.
        {"tominv", com, {{"csou", std::string(kCrec) + "n2=2 n4=3\n"}, {"bvel", ""}}, {},
         "ERROR: dgrid%ntrs /= dgrid%ntrg",
         {{"bimg", "<no title>"}}},
        {"tominv", com, {{"csou", std::string(kCrec) + "n4=3\n"}, {"bvel", ""}}, {},
         "ERROR: dgrid%nshs /= dgrid%nshg", {{"bimg", "<no title>"}}},
        // The velocity before the image box.
        {"tominv", {}, {{"bvel", vel_o3_missing}}, {"image_xmin=-15"},
         "missing history value: " + padded("o3", 128) + " from file: bvel",
         {{"bimg", "<no title>"}, {"grdo", "<no title>"}}},
        // The decimation before the box checks; x before y.
        {"imgadj", {}, {}, {"image_dx=4.9", "image_xmin=-15"},
         "ERROR: image x sampling is below half the velocity sampling", {}},
        {"imgadj", {}, {}, {"image_ymin=970", "image_xmax=1005"},
         "image_xmax is out of the input velocity model", {}},
        // The perturbation's axes are checked before the image box.
        {"tomfwd", {}, {{"dvel", std::string(kBvel) + "d1=10.5\n"}}, {"image_xmin=-15"},
         "ERROR: x's in bvel_ and dvel_ don't match", {{"dimg", "<no title>"}}},
        // The image perturbation is read before the output histories.
        {"tomadj", {}, {{"dimg", ""}}, {},
         "missing history value: " + padded("n1", 128) + " from file: dimg\nhistory \"dimg\" of tag dimg was empty",
         {{"dvel", "<no title>"}, {"srIl", "<no title>"}}},
        // The Hessian's geometry from parameters: its frequencies from "gsou".
        {"hesian", {}, {{"gsou", ""}}, {},
         "missing history value: " + padded("n3", 128) + " from file: gsou\nhistory \"gsou\" of tag gsou was empty",
         {{"hess", "<no title>"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        SetUp();
        write_file(dir.file("dvel"), kBvel);
        write_file(dir.file("gsou"), kCrec);
        for (const auto& [file, text] : c.files) write_file(dir.file(file), text);
        expect_fatal(run(c.mode, c.words, c.flags), c.message);
        for (const auto& [tag, lines] : c.histories) EXPECT_EQ(history(tag), lines) << tag;
    }
}

// Every mode keeps the receiver origins of offset data (the modelling those
// of its parameters) and reads the padding.
TEST_F(Histos, OffsetsAndPaddingInEveryMode) {
    Flags f;
    f.offset = true;
    f.grecin = true;
    for (const char* mode : {"imgfwd", "imgadj", "tomfwd", "tomadj", "tominv", "hesian"}) {
        SCOPED_TRACE(mode);
        SetUp();
        write_file(dir.file("dvel"), kBvel);
        write_file(dir.file("grec"), kCrec);
        write_file(dir.file("gsou"), kCrec);
        auto r = run(mode, {"ogx=-50", "ogy=-10", "nxpad_beg=2", "nzpad_end=3"}, f);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.out, std::string(mode) == "imgfwd"
                                   ? "dgrid%gxmin_save,gymin_save= -50 -10"
                                   : "dgrid%gxmin_save,gymin_save= 900 1980"))
            << r.out;
        EXPECT_TRUE(has(r.out, "pgrid%pads= 2 0 0 0 0 3")) << r.out;
    }
}

// A data set opened for update that has no history yet ends the run at its
// first axis key, and says that the history did not exist (the run removes
// the one it created).
TEST_F(Histos, AbsentInputHistory) {
    std::remove(dir.file("crec").c_str());
    expect_fatal(run("tomadj"), "missing history value: " + padded("n1", 128) +
                                    " from file: crec\nhistory \"crec\" of tag crec did not exist");
    EXPECT_EQ(access(dir.file("crec").c_str(), F_OK), -1);
}

// The recorded wavefield's history: propagation x and y, frequency, depth
// steps, shots; esize 8, no labels.
TEST(HistosWfld, FiveAxesAndEsize) {
    TempDir dir;
    ChildOptions opt;
    opt.cwd = dir.path();
    const std::string dp = "datapath=" + dir.path() + "/";
    auto r = run_child([&] {
        testsupport::set_args({dp, "head=/dev/null", "noheader=y"});
        vak::set_no_putch();
        auxinout_("bwfs", 4);
        dat_grid d;
        pro_grid p;
        p.ax.n = 64;
        p.ax.d = 10.0f;
        p.ax.o = 500.0f;
        p.ay.n = 32;
        p.ay.d = 20.0f;
        p.ay.o = 900.0f;
        p.az.n = 21;
        p.az.d = 5.0f;
        p.az.o = 10.0f;
        p.nzstep = 20;
        d.aw.n = 8;
        d.aw.d = 3.14159274f;
        d.aw.o = 12.5663706f;
        d.nshg = 12;
        kro_histos_mod::kro_histos_wfld(d, p, "bwfs");
        return 0;
    }, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(appended(read_file(dir.file("bwfs"))),
              axis_lines(1, "64", "10", "500") + axis_lines(2, "32", "20", "900") +
                  axis_lines(3, "8", "3.14159", "12.5664") + axis_lines(4, "20", "5", "10") +
                  axis_lines(5, "12", "1", "0") + "\t\tesize=8\n");
}
