#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "child.h"
#include "kro_fixture.h"
#include "kro_histos_mod.h"
#include "kro_kernel_mod.h"
#include "lib_args.h"
#include "vak.h"
#include "console_line.h"
#include <omp.h>
#include <cstdint>
#include <cstring>
#include <filesystem>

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

using kro_test::kBvel;
// 11 x 3 receivers inside the model, 8 frequencies, 2 x 1 shots.
const char* const kCrec =
    "n1=11 d1=20 o1=300\nn2=3 d2=20 o2=1050\nn3=8 d3=0.5 o3=2\n"
    "n4=2 d4=50 o4=350\nn5=1 d5=100 o5=1080\n";
const char* const kImage =
    "n1=5 d1=1 o1=-2\nn2=1 d2=1 o2=0\nn3=51 d3=20 o3=0\nn4=6 d4=40 o4=1000\n"
    "n5=10 d5=10 o5=5\nn6=2 d6=50 o6=350\nn7=1 d7=100 o7=1080\n";

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A working directory with the input histories; each run calls the kernel
// set-up in a child with the given words and prints the results.
class Kernel : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override {
        write_file(dir.file("bvel"), kBvel);
        write_file(dir.file("crec"), kCrec);
        write_file(dir.file("csou"), kCrec);
        write_file(dir.file("dimg"), kImage);
        write_file(dir.file("bimg"), kImage);
    }
    ChildResult run(std::vector<std::string> words, int threads = 3) {
        words.push_back("datapath=" + dir.path() + "/");
        words.push_back("head=/dev/null");
        words.push_back("noheader=y");
        ChildOptions opt;
        opt.cwd = dir.path();
        return run_child([&] {
            omp_set_num_threads(threads);
            testsupport::set_args(words);
            vak::set_no_putch();
            dat_grid d;
            pro_grid p;
            vel_grid v;
            img_grid i;
            hes_grid h;
            kro_ftag t;
            kro_kernel_mod::kro_kernel_init(d, p, v, i, h, t);
            // The output histories, as the first operator writes them after
            // its input checks.
            kro_histos_mod::kro_histos_write();
            const auto& k = kro_kernel_mod::kernel();
            const auto& fd = p.extrap.fd;
            std::printf("returned mode=%s oper=%s nth=%d chunk=%d ns=%d nb=%d\n",
                        std::string(p.mode.view()).c_str(), std::string(p.extrap.oper.view()).c_str(),
                        k.nth, k.ompchunk, k.wblock.ns, k.wblock.nb);
            std::printf("aw= %d %.9g %.9g\n", d.aw.n, d.aw.d, d.aw.o);
            std::printf("pgrid= %d %d %d\n", p.ax.n, p.ay.n, p.nzstep);
            std::printf("gsou_=[%s]\n", std::string(t.gsou_.trimmed()).c_str());
            std::printf("fd= %d %.9g %.9g %.9g T%d%d\n", fd.pdip, fd.trick, fd.bndp.real(),
                        fd.bndp.imag(), fd.bullet, fd.errflt);
            std::printf("hsou= %lld", static_cast<long long>(d.hsou.size()));
            for (std::size_t k = 0; k < d.hsou.size(); ++k) std::printf(" %g", d.hsou.data()[k]);
            std::printf("\n");
            const auto& o = k.ogrid;
            std::printf("sizes= %d %d %d %d %d %d\n", o.ax.n, o.ay.n, o.ahx.n, o.ahy.n, d.ntrs,
                        d.ntrg);
            int empty = 0;
            for (const auto* f : {&t.dwfs_, &t.dwfr_}) empty += f->view() == std::string(256, ' ');
            std::printf("tags= [%s] [%s] empty=%d\n", std::string(t.sril_.view()).c_str(),
                        std::string(t.hsou_.trimmed()).c_str(), empty);
            {
                std::printf("keys= %d%d%d%d%d %d%d%d%d %d%d %g %d %d %d %d%d%d %d %d %d %d [%s] [%s] "
                            "%d %d%d%d%d%d\n",
                            d.radian, d.offset, d.comsou, d.hdrsou, d.smtsou, i.cpximg, i.stkimg,
                            i.imgmsk, v.grdmsk, p.srcbnd, p.recbnd, p.vsfc, p.ntpx, p.ntpy,
                            p.extrap.nvrf, h.wnthes, h.difsou, h.grecin, h.hestyp, h.rdmtyp, k.wblock.ns,
                            k.bscnop, std::string(k.bsctyp.view()).c_str(),
                            std::string(k.bsccoe.view()).c_str(), k.nzrept, k.wntwfs, k.wntwfr, k.report,
                            k.memchk, k.bIllumBal_);
            }
            std::fflush(stdout);
            return 0;
        }, opt);
    }
    // The tomography program's set-up on a record of its own: markers and
    // refusals on standard error, the mode and array counts on standard out.
    ChildResult run_tomography(std::vector<std::string> words) {
        words.push_back("datapath=" + dir.path() + "/");
        words.push_back("head=/dev/null");
        words.push_back("noheader=y");
        ChildOptions opt;
        opt.cwd = dir.path();
        return run_child([&] {
            omp_set_num_threads(2);
            testsupport::set_args(words);
            vak::set_no_putch();
            kro_kernel_mod::kernel_record k;
            kro_kernel_mod::kro_kernel_setup(k, kro_kernel_mod::tomography_variant());
            std::printf("mode=%s tag22=[%s] threads=%zu bvel_xyz=%zu\n",
                        std::string(k.pgrid.mode.view()).c_str(), std::string(k.bimgh0_.trimmed()).c_str(),
                        k.threads.size(), k.bvel_xyz.size());
            std::fflush(stdout);
            return 0;
        }, opt);
    }
};


const std::string kEcho =
    " In kro_kernel_mod, bIllumBal_=.false.\n"
    " imgfwd_type =  bckward\n"
    " imgfwd_oper =  F 1\n"
    " tombwd_type =  adjoint\n"
    " tombwd_oper =  T -1\n"
    " oper =  ssfpi  nvrf =  1\n";

std::string banner(double gb) {
    const std::string plus = " " + std::string(59, '+') + "\n";
    const std::string blank = " " + std::string(59, ' ') + "\n";
    return plus + blank + core::console_text("        Predicted memory usage: ", gb, " GB") +
           "\n" + blank + plus;
}

// No keys at all: migration with the defaults, stopped after the memory
// report with status 0; the image history is written by then.
TEST_F(Kernel, DefaultsReportAndStopAfterPrediction) {
    auto r = run({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // imgadj, ssfpi, nth 3: group-1 grid 21 x 3 x 21 steps, output window
    // 21 x 3 without offsets, one source and 33 receiver traces.
    const double nx = 21, ny = 3, nz = 21, ns = 1, nth = 3, mx = 21, my = 3, nhx = 1, nhy = 1;
    const double w = nx * ny * nz * ns, s = nth * nx * ny, x = nhx * mx + nhy * my,
                 rr = nth * nhx * nhy * mx * my;
    const double bytes = 4 * (nx + ny) + 4 * (1 + 1) + 18 * nth * nx * ny + 16 * w + 16 * s +
                         4 * nx * ny + 4 * 1 + 32 * nth + 8 * ns * (1 + 33) + 4 * x + 4 * rr;
    const std::string procs = std::to_string(omp_get_num_procs());
    EXPECT_EQ(r.err, kEcho + " Imaging: ADJOINT\n nthread = 3 " + procs + "\n" +
                         banner(bytes / 1073741824.0));
    EXPECT_TRUE(has(read_file(dir.file("bimg")), "esize=")) << read_file(dir.file("bimg"));

    // The same run carried on: the figures the banner was made of.
    r = run({"memchk=n"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "returned mode=imgadj oper=ssfpi nth=3 chunk=1 ns=1 nb=8")) << r.out;
    EXPECT_TRUE(has(r.out, "pgrid= 21 3 21")) << r.out;
    EXPECT_TRUE(has(r.out, "sizes= 21 3 1 1 1 33")) << r.out;
    EXPECT_TRUE(has(r.out, "fd= 0 0 0 0 T00")) << r.out;
    EXPECT_TRUE(has(r.out, "tags= [srIl" + std::string(252, ' ') + "] [hsou] empty=2")) << r.out;
    EXPECT_TRUE(has(r.out, "gsou_=[gsou]")) << r.out;
    EXPECT_TRUE(has(r.out, "hsou= 0\n")) << r.out;
    EXPECT_EQ(r.err.find("Predicted"), std::string::npos);
}

// Banner per mode, the data sets each mode opens, and the quiet form.
TEST_F(Kernel, ModesBannersAndDataSets) {
    struct Case {
        const char* mode;
        const char* banner;
        std::vector<const char*> created;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"imgfwd", " Imaging: FORWARD\n", {"crec"},
         {"ngx=11", "dgx=20", "ogx=300", "ngy=3", "dgy=20", "ogy=1050", "nsx=2", "dsx=50",
          "osx=350", "nsy=1", "osy=1080"}},
        {"imgadj", " Imaging: ADJOINT\n", {}, {}},
        {"tomfwd", " Tomography: FORWARD\n", {"srIl"}, {}},
        {"tomadj", " Tomography: ADJOINT\n", {"dvel", "srIl"}, {}},
    };
    for (const auto& c : cases) {
        SetUp();
        for (const char* f : {"dvel", "srIl"}) std::remove(dir.file(f).c_str());
        std::remove(dir.file("crec").c_str());
        if (std::string(c.mode) != "imgfwd") write_file(dir.file("crec"), kCrec);
        if (std::string(c.mode) == "tomfwd") write_file(dir.file("dvel"), kBvel);
        auto words = c.words;
        words.push_back(std::string("mode=") + c.mode);
        words.push_back("memchk=n");
        auto r = run(words);
        ASSERT_EQ(r.status, 0) << c.mode << r.err;
        EXPECT_EQ(r.err.substr(0, kEcho.size() + std::strlen(c.banner)), kEcho + c.banner)
            << c.mode;
        EXPECT_TRUE(has(r.out, std::string("returned mode=") + c.mode)) << r.out;
        for (const char* f : c.created)
            EXPECT_TRUE(std::filesystem::exists(dir.file(f))) << c.mode << " " << f;
        if (std::string(c.mode) == "tomadj") {
            EXPECT_TRUE(has(read_file(dir.file("srIl")), "n3=21")) << read_file(dir.file("srIl"));
        }
        if (std::string(c.mode) == "tomfwd") {
            EXPECT_EQ(read_file(dir.file("srIl")), "");
        }
    }
    // report off: the illumination line alone.
    auto r = run({"report=n", "memchk=n", "bIllumBal=y"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, " In kro_kernel_mod, bIllumBal_=.true.\n");
}

// A mode that cannot size its grids, and wrong extrapolation types, stop the
// run with status 3 before any data set is opened.
TEST_F(Kernel, RefusedSettings) {
    struct Case {
        std::vector<std::string> words;
        std::string last_line;
    };
    const Case cases[] = {
        {{"mode=imginv"}, " ERROR: WRONG MODE\n"},
        {{"mode=foo"}, " ERROR: WRONG MODE\n"},
        {{"imgfwd_type=forward", "tombwd_type=xx"},
         " In kro_kernel_mod, bIllumBal_=.false.\n"
         " imgfwd_type has to be either <bckward> or <adjoint>\n"},
        {{"tombwd_type=bckwar"},
         " In kro_kernel_mod, bIllumBal_=.false.\n"
         " tombwd_type has to be either <bckward> or <adjoint>\n"},
        {{"nvrf=0"}, " ERROR: nvrf has to be at least 1: 0\n"},
    };
    for (const auto& c : cases) {
        SetUp();
        auto r = run(c.words);
        EXPECT_EQ(r.status, 3) << c.words[0] << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.ends_with(c.last_line)) << r.err;
        EXPECT_EQ(r.err.find("Imaging"), std::string::npos);
        EXPECT_EQ(read_file(dir.file("bimg")), kImage) << c.words[0];
    }
}

// Every key with its default, and every key read under its own name.
TEST_F(Kernel, KeysAndDefaults) {
    auto r = run({"memchk=n"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "keys= 10000 0100 00 1500 1 1 1 000 1 2 1 2 [fourie] [optimz] 50 00100\n"))
        << r.out;
    r = run({"memchk=n", "smtsou=y", "cpximg=y", "stkimg=n", "imgmsk=y", "grdmsk=y", "srcbnd=y",
             "recbnd=y", "vsfc=2000", "ntpx=3", "ntpy=4", "nvrf=5", "wnthes=y", "difsou=y",
             "grecin=y", "hestyp=2", "rdmtyp=3", "nws=2", "bscnop=4", "bsctyp=taylor",
             "bsccoe=fixedc", "nzrept=7", "wntwfr=y", "report=n", "bIllumBal=y"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "keys= 10001 1011 11 2000 3 4 5 111 2 3 2 4 [taylor] [fixedc] 7 01001\n"))
        << r.out;
}

// Finite-difference keys are read only for the non-interpolating operators.
TEST_F(Kernel, FiniteDifferenceKeys) {
    auto r = run({"oper=phsft", "memchk=n"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "fd= 45 0.140000001 0 0 T01")) << r.out;
    r = run({"oper=foufd", "pdip=65", "trick=0.5", "bndpr=1.5", "bndpi=-2", "bullet=y",
             "errflt=n", "memchk=n"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "fd= 65 0.5 1.5 -2 T10")) << r.out;
    r = run({"oper=phspi", "pdip=65", "bullet=y", "memchk=n"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "fd= 0 0 0 0 T00")) << r.out;
}

// Frequencies in radians, the thread count of the run time, and one thread.
TEST_F(Kernel, FrequencyAxisAndThreads) {
    auto r = run({"radian=n", "memchk=n", "nws=3"});
    ASSERT_EQ(r.status, 0) << r.err;
    char line[64];
    std::snprintf(line, sizeof line, "aw= 8 %.9g %.9g", 2.0f * 0.5f * 3.1415927f,
                  2.0f * 2.0f * 3.1415927f);
    EXPECT_TRUE(has(r.out, line)) << r.out;
    EXPECT_TRUE(has(r.out, "ns=3 nb=3")) << r.out;
    r = run({"memchk=n"}, 1);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "nth=1 ")) << r.out;
    EXPECT_TRUE(has(r.err, " nthread = 1 ")) << r.err;
    r = run({"memchk=n", "nws=0"});
    EXPECT_EQ(r.status, 3) << r.err;
}

// The shot-position table, read whole; a short table ends the run.
TEST_F(Kernel, ShotTable) {
    const std::string hist = "n1=2 n2=2 esize=4 in=\"" + dir.file("hsou.H@") +
                             "\" data_format=\"xdr_float\"\n";
    write_file(dir.file("hsou"), hist);
    // 350, 1080, 400, 1080 as big-endian floats.
    auto be = [](float v) {
        std::uint32_t u;
        std::memcpy(&u, &v, 4);
        std::string s(4, '\0');
        for (int k = 0; k < 4; ++k) s[k] = static_cast<char>(u >> (24 - 8 * k));
        return s;
    };
    write_file(dir.file("hsou.H@"), be(350) + be(1080) + be(400) + be(1080));
    auto r = run({"hdrsou=y", "memchk=n"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "hsou= 4 350 1080 400 1080\n")) << r.out;

    write_file(dir.file("hsou.H@"), be(350) + be(1080) + be(400));
    r = run({"hdrsou=y", "memchk=n"});
    EXPECT_EQ(r.status, 23) << r.err;
    EXPECT_TRUE(has(r.err, "kro_kernel_init: trouble reading shot-position table hsou\n"))
        << r.err;
}

// Recorded-wavefield histories when asked for.
TEST_F(Kernel, WavefieldHistories) {
    auto r = run({"wntwfs=y", "memchk=n"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(read_file(dir.file("bwfs")), "esize=8")) << read_file(dir.file("bwfs"));
    EXPECT_EQ(read_file(dir.file("bwfr")), "");
}

// The prediction from the module state, against the formulas.
TEST(KernelMemory, PredictionFormulas) {
    auto r = run_child([] {
        kro_kernel_mod::kernel_record k;
        auto kro_memory_size = [&k] { return kro_kernel_mod::kro_memory_size(k); };
        auto set = [&](const char* mode, const char* oper) {
            k = kro_kernel_mod::kernel_record{};
            k.pgrid.mode = mode;
            k.pgrid.extrap.oper = oper;
            k.pgrid.ax.n = 1024;
            k.pgrid.ay.n = 1024;
            k.pgrid.nzstep = 100;
            k.pgrid.ntpx = k.pgrid.ntpy = k.pgrid.extrap.nvrf = 1;
            k.wblock.ns = 1;
            k.nth = 1;
            for (auto* a : {&k.ogrid.ax, &k.ogrid.ay, &k.ogrid.ahx, &k.ogrid.ahy, &k.vgrid.ax, &k.vgrid.ay,
                            &k.vgrid.az, &k.igrid.ax, &k.igrid.ay, &k.igrid.ahx, &k.igrid.ahy,
                            &k.hgrid.ax_modl, &k.hgrid.ay_modl, &k.hgrid.ahx_modl, &k.hgrid.ahy_modl})
                a->n = 1;
            k.dgrid.ntrg = k.dgrid.ntrs = 1;
        };
        const double M = 1048576.0, G = 1073741824.0;
        int bad = 0;
        auto check = [&](const char* what, double got, double want) {
            if (std::fabs(got - want) > 1e-12 * want) {
                std::printf("%s: %.17g want %.17g\n", what, got, want);
                ++bad;
            }
        };
        // The worked example: about 3.19 GB.
        set("tomadj", "ssfpi");
        const double tomadj = (4 * 2048 + 8 + 18 * M + 32 * 100 * M + 44 * M + 4 * M + 4 + 48 +
                               16 + 8 + 4) / G;
        check("tomadj", kro_memory_size(), tomadj);
        if (std::fabs(kro_memory_size() - 3.19) > 0.005) ++bad;
        set("tomfwd", "ssfpi");
        check("tomfwd", kro_memory_size(), tomadj);
        // Inversion adds the velocity cubes, the image, the Hessian and the mask.
        set("tominv", "ssfpi");
        check("tominv", kro_memory_size(), tomadj + (12 + 4) / G);
        k.hgrid.wnthes = true;
        k.igrid.imgmsk = true;
        check("tominv+", kro_memory_size(), tomadj + (12 + 4 + 4 + 4) / G);
        // Imaging: complex image doubles the image term.
        const double img = (4 * 2048 + 8 + 18 * M + 16 * 100 * M + 16 * M + 4 * M + 4 + 32 +
                            16 + 8 + 4) / G;
        set("imgfwd", "ssfpi");
        check("imgfwd", kro_memory_size(), img);
        set("imgadj", "ssfpi");
        check("imgadj", kro_memory_size(), img);
        k.igrid.cpximg = true;
        check("imgadj cpx", kro_memory_size(), img + 4 / G);
        // Hessian types.
        set("hesian", "ssfpi");
        const double hes = (4 * 2048 + 8 + 18 * M + 8 * 100 * M + 8 * M + 4 * M + 4 + 16 + 8 +
                            8 + 4 + 4) / G;
        check("hesian", kro_memory_size(), hes);
        k.hgrid.hestyp = 2;
        check("hesian 2", kro_memory_size(),
              hes + (8 * 100 * M + 8 * M + 16 + 8 + 4) / G);
        // Only the always-counted terms for a mode outside the table.
        set("imginv", "phsft");
        check("imginv", kro_memory_size(), (4 * 2048 + 8) / G);
        set("other", "foufd");
        k.nth = 2;
        // impfd and foufd: the lines' systems are kept only up to 16 MiB, six
        // floats a sample (ten with bullet). 256 x 256, x and y lines: 3 MiB
        // a splitting step (5 with bullet); impfd takes two at dip 80, five
        // at dip 90: with bullet, too many.
        check("foufd", kro_memory_size(), (4 * 2048 + 8 + 44 * 2 * 2048 + (29 + 16) * 2 * M) / G);
        k.pgrid.ax.n = k.pgrid.ay.n = 256;
        k.pgrid.extrap.fd.pdip = 80;
        const double m = 65536.0, lines = 6 * 4 * (2 * m), full = 10 * 4 * (2 * m);
        check("foufd 256", kro_memory_size(), (4 * 512 + 8 + 44 * 2 * 512 + 2 * ((29 + 16) * m + lines)) / G);
        set("other", "impfd");
        k.pgrid.ax.n = k.pgrid.ay.n = 256;
        const double common = 4 * 512 + 8 + 44 * 512 + (29 + 16) * m;
        k.pgrid.extrap.fd.pdip = 80;
        check("impfd 256 dip 80", kro_memory_size(), (common + 2 * lines) / G);
        k.pgrid.extrap.fd.pdip = 90;
        check("impfd 256 dip 90", kro_memory_size(), (common + 5 * lines) / G);
        k.pgrid.extrap.fd.pdip = 45;
        check("impfd 256 dip 45", kro_memory_size(), (common + lines) / G);
        k.pgrid.extrap.fd.bullet = true;
        check("impfd 256 dip 45 bullet", kro_memory_size(), (common + full) / G);
        k.pgrid.extrap.fd.pdip = 90;
        check("impfd 256 dip 90 bullet", kro_memory_size(), common / G);
        kro_kernel_mod::kro_memory_chck(k, false);  // returns silently
        std::fflush(stdout);
        return bad;
    });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

// Every size distinct, so that a swapped or dropped factor shows.
TEST(KernelMemory, PredictionWithDistinctSizes) {
    auto r = run_child([] {
        kro_kernel_mod::kernel_record k;
        auto kro_memory_size = [&k] { return kro_kernel_mod::kro_memory_size(k); };
        const double nx = 37, ny = 29, nz = 11, tpx = 3, tpy = 5, nvrf = 7, ns = 2, th = 3;
        const double mx = 13, my = 17, nhx = 19, nhy = 23, ntrg = 41, ntrs = 43;
        const double vnx = 31, vny = 47, vnz = 53, imx = 59, imy = 61, ihx = 67, ihy = 71;
        const double hnx = 73, hny = 79, hnhx = 83, hnhy = 89;
        auto set = [&](const char* mode, const char* oper) {
            k = kro_kernel_mod::kernel_record{};
            k.pgrid.mode = mode;
            k.pgrid.extrap.oper = oper;
            k.pgrid.ax.n = 37;
            k.pgrid.ay.n = 29;
            k.pgrid.nzstep = 11;
            k.pgrid.ntpx = 3;
            k.pgrid.ntpy = 5;
            k.pgrid.extrap.nvrf = 7;
            k.wblock.ns = 2;
            k.nth = 3;
            k.ogrid.ax.n = 13;
            k.ogrid.ay.n = 17;
            k.ogrid.ahx.n = 19;
            k.ogrid.ahy.n = 23;
            k.dgrid.ntrg = 41;
            k.dgrid.ntrs = 43;
            k.vgrid.ax.n = 31;
            k.vgrid.ay.n = 47;
            k.vgrid.az.n = 53;
            k.igrid.ax.n = 59;
            k.igrid.ay.n = 61;
            k.igrid.ahx.n = 67;
            k.igrid.ahy.n = 71;
            k.hgrid.ax_modl.n = 73;
            k.hgrid.ay_modl.n = 79;
            k.hgrid.ahx_modl.n = 83;
            k.hgrid.ahy_modl.n = 89;
        };
        const double G = 1073741824.0;
        const double base = 4 * (nx + ny) + 4 * (tpx + tpy);
        const double w = nx * ny * nz * ns, sl = th * nx * ny, x = nhx * mx + nhy * my,
                     rr = th * nhx * nhy * mx * my, common = 4 * nx * ny + 4 * nvrf;
        const double img = 16 * w + 16 * sl + common + 32 * th + 8 * ns * (ntrs + ntrg) + 4 * x;
        const double tom = 32 * w + 44 * sl + common + 48 * th + 8 * ns * (ntrs + ntrg) + 4 * x +
                           4 * rr;
        const double inv = 12 * vnx * vny * vnz + 4 * ihx * ihy * imx * imy;
        const double hes1 = 8 * w + 8 * sl + common + 16 * th + 8 * ns + 8 * ns * ntrs + 2 * x +
                            4 * rr;
        const double hes2 = 16 * w + 16 * sl + common + 32 * th + 8 * ns +
                            8 * ns * (ntrs + ntrg) + 4 * x + 4 * rr;
        // impfd and foufd: the lines' systems kept, six floats a sample in
        // batches of 16 lines (x lines: 2 batches of 37, y lines: 3 of 29).
        const double fd = 44 * th * (nx + ny) + (29 + 16) * th * nx * ny + th * 4 * 6 * 16 * (2 * nx + 3 * ny),
                     pi = 18 * th * nx * ny;
        int bad = 0;
        auto check = [&](const char* what, double want) {
            const double got = kro_memory_size();
            if (std::fabs(got - want / G) > 1e-13 * (want / G)) {
                std::printf("%s: %.17g want %.17g\n", what, got, want / G);
                ++bad;
            }
        };
        set("imgfwd", "impfd");
        check("imgfwd impfd", base + fd + img + 4 * rr);
        set("imgadj", "phspi");
        k.igrid.cpximg = true;
        check("imgadj phspi cpx", base + pi + img + 8 * rr);
        set("tomfwd", "ssfou");
        check("tomfwd ssfou", base + tom);
        set("tominv", "foufd");
        k.hgrid.wnthes = true;
        k.igrid.imgmsk = true;
        check("tominv foufd",
              base + fd + tom + inv + 4 * hnhx * hnhy * hnx * hny + 4 * imx * imy);
        set("hesian", "ssfpi");
        check("hesian", base + pi + hes1);
        set("hesian", "ssfpi");
        k.hgrid.hestyp = 2;
        check("hesian 2", base + pi + hes2);
        set("imginv", "ssfpi");
        check("imginv", base + pi);
        std::fflush(stdout);
        return bad;
    });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
}

}  // namespace

namespace {

// Inversion and Hessian modes: their optional data sets, and the source tag
// of the Hessian taken from the source data when no separate one is wanted.
TEST_F(Kernel, InversionAndHessianModes) {
    namespace fs = std::filesystem;
    auto r = run({"mode=tominv", "wnthes=y", "imgmsk=y", "grdmsk=y", "memchk=n"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, " oper =  ssfpi  nvrf =  1\n Tomography: INVERSION\n")) << r.err;
    EXPECT_TRUE(has(r.out, "gsou_=[csou]")) << r.out;
    for (const char* f : {"grdo", "grdp", "srch", "hess", "imsk", "gmsk"})
        EXPECT_TRUE(fs::exists(dir.file(f))) << f;
    EXPECT_FALSE(fs::exists(dir.file("gsou")));
    EXPECT_FALSE(fs::exists(dir.file("sfnc")));
    // The gradient and search-direction cubes start as zeros on the whole
    // velocity grid.
    for (const char* f : {"grdo", "grdp", "srch"}) {
        const std::string h = read_file(dir.file(f));
        const auto at = h.rfind("in=\"");
        ASSERT_NE(at, std::string::npos) << h;
        const std::string data = read_file(h.substr(at + 4, h.find('"', at + 4) - at - 4));
        EXPECT_EQ(data, std::string(4 * 101 * 11 * 21, '\0')) << f;
    }

    SetUp();
    for (const char* f : {"hess", "imsk", "gmsk"}) fs::remove(dir.file(f));
    r = run({"mode=tominv", "wnthes=n", "difsou=y", "memchk=n"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "gsou_=[gsou]")) << r.out;
    for (const char* f : {"hess", "gsou", "imsk", "gmsk"}) EXPECT_FALSE(fs::exists(dir.file(f))) << f;

    write_file(dir.file("gsou"), kCrec);
    r = run({"mode=hesian", "hestyp=2", "memchk=n", "ngx=11", "dgx=20", "ogx=300", "ngy=3",
             "dgy=20", "ogy=1050", "nsx=2", "dsx=50", "osx=350", "nsy=1", "osy=1080"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, " oper =  ssfpi  nvrf =  1\n HESSIAN\n")) << r.err;
    EXPECT_TRUE(fs::exists(dir.file("sfnc")));
    EXPECT_FALSE(fs::exists(dir.file("grec")));
}

}  // namespace

namespace {

// wavetomo's set-up: only its three modes, refused before anything is
// printed or opened; markers between the steps; no wavefield recording.
TEST_F(Kernel, TomographyVariant) {
    for (const char* mode : {"", "mode=tominv", "mode=imgadj"}) {
        auto r = run_tomography({mode});
        EXPECT_EQ(r.status, 3) << mode;
        EXPECT_EQ(r.err, " ERROR: WRONG MODE\n") << mode;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(dir.file("bimg")), kImage);
    }
    write_file(dir.file("dvel"), kBvel);
    const std::string echo =
        " In kro_kernel_Olk_mod, bIllumBal_=.false.\n"
        " imgfwd_type =  bckward\n"
        " imgfwd_oper =  F 1\n"
        " tombwd_type =  adjoint\n"
        " tombwd_oper =  T -1\n"
        " oper =  ssfpi  nvrf =  1\n"
        " mode =  tomfwd\n"
        " Tomography: FORWARD\n";
    const std::string procs = std::to_string(omp_get_num_procs());
    const std::string c1to5 = " C1\n C2\n C3\n C4\n C5\n";
    auto r = run_tomography({"mode=tomfwd"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with(echo + " nthread = 2 " + procs + "\n" + c1to5)) << r.err;
    EXPECT_TRUE(has(r.err, "Predicted memory usage")) << r.err;

    r = run_tomography({"mode=tomfwd", "memchk=n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.ends_with(c1to5 + " C6\n C7\n C9\n")) << r.err;
    EXPECT_EQ(r.out, "mode=tomfwd tag22=[bimgh0] threads=2 bvel_xyz=" + std::to_string(21 * 3 * 21) + "\n");

    // An image sampled in depth as the velocity, so the set-up gets as far as
    // the wavefields.
    std::string image = kImage;
    image.replace(image.find("n5=10 d5=10"), 11, "n5=10 d5=5 ");
    write_file(dir.file("dimg"), image);
    r = run_tomography({"mode=tomadj", "memchk=n", "report=n", "wntwfr=y"});
    EXPECT_EQ(r.status, 23) << r.err;
    EXPECT_TRUE(has(r.err, c1to5 + " C6\n C7\n")) << r.err;
    EXPECT_TRUE(has(r.err, ": cannot record wavefields because they are too large\n")) << r.err;
    EXPECT_FALSE(testsupport::has_line(r.err, " C9")) << r.err;
    EXPECT_EQ(read_file(dir.file("bwfr")), "");
}

// A shot group whose propagation grid differs in size from the first
// group's is refused before the arrays are made.
TEST_F(Kernel, ShotGroupWithAnotherPropagationGrid) {
    // The second source lies beyond the receivers and widens its grid.
    const std::string data =
        "n1=11 d1=20 o1=300\nn2=3 d2=20 o2=1050\nn3=8 d3=0.5 o3=2\n"
        "n4=2 d4=300 o4=350\nn5=1 d5=100 o5=1080\n";
    write_file(dir.file("crec"), data);
    write_file(dir.file("csou"), data);
    auto r = run({"memchk=n"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(has(r.err, " ERROR: the propagation grid of shot group 2 differs in size from the first "
                           "group's: nx, ny, nzstep =")) << r.err;
    EXPECT_EQ(r.out, "");
    // With the source not placed on the grid both groups have one size.
    r = run({"memchk=n", "comsou=y"});
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace

// The growth of a field over consecutive steps: each step adds the log of
// its norm ratio, a shrinking step ends a run (never below 0) and the next
// run starts where it grows; norms below kRemnantFraction of the field's
// peak norm count as that floor, so a remnant's regrowth counts only above
// it and a fall counts only down to it; a zero or non-finite field before a
// step is not measured, a non-finite one after it has grown without bound.
TEST(KernelGrowth, RunsOfConsecutiveSteps) {
    const double floor = kro_kernel_mod::kRemnantFraction * kro_kernel_mod::kRemnantFraction * 16.0;
    kro_kernel_mod::step_growth g;
    g.add(1.0, 4.0, 3);  // norm doubled
    g.add(4.0, 16.0, 4);
    EXPECT_DOUBLE_EQ(g.log, 2.0 * std::log(2.0));
    EXPECT_EQ(g.from, 3);
    g.add(16.0, 8.0, 5);
    EXPECT_DOUBLE_EQ(g.log, 1.5 * std::log(2.0));
    EXPECT_EQ(g.peak, 16.0);
    // Down to a remnant, which regrows 5-fold below the floor: nothing.
    g.add(8.0, floor / 100.0, 6);
    EXPECT_EQ(g.log, 0.0);
    g.add(floor / 100.0, floor / 4.0, 7);
    EXPECT_EQ(g.log, 0.0);
    // Above the floor again: the growth from the floor counts.
    g.add(floor / 4.0, 9.0 * floor, 8);
    EXPECT_DOUBLE_EQ(g.log, std::log(3.0));
    EXPECT_EQ(g.from, 8);
    g.add(9.0 * floor, 36.0 * floor, 9);
    EXPECT_DOUBLE_EQ(g.log, std::log(6.0));
    for (const double before : {0.0, double{INFINITY}, double{NAN}}) {
        g.add(before, 1.0, 10);
        EXPECT_DOUBLE_EQ(g.log, std::log(6.0));
        EXPECT_EQ(g.from, 8);
    }
    // A fall to zero counts down to the floor only.
    g.add(4.0 * floor, 0.0, 10);
    EXPECT_DOUBLE_EQ(g.log, std::log(3.0));
    for (const double after : {double{INFINITY}, double{NAN}}) {
        kro_kernel_mod::step_growth h;
        h.add(1.0, after, 2);
        EXPECT_EQ(h.log, INFINITY);
        EXPECT_EQ(h.from, 2);
    }
}

// The judged growth of a frequency: the largest term of the mode's outputs,
// its fields' largest growths in the block (background S, R, scattered s,
// r) added. A later pass clears the sides' runs and keeps the fields'
// growths; a new block clears everything.
TEST(KernelGrowth, JudgedOnTheTermsOfTheOutputs) {
    struct Case {
        const char* mode;
        double S, R, s, r, judged;
    };
    const Case cases[] = {
        {"tomfwd", 1.0, 2.0, 0.5, 0.25, 3.0},  {"tomfwd", 1.0, 2.0, 1.5, 3.5, 4.5},
        {"tomfwd", 1.0, 2.0, 4.0, 0.0, 6.0},   {"tomadj", 1.0, 2.0, 0.5, 0.25, 3.5},
        {"tomadj", 1.0, 2.0, 0.25, 4.0, 7.0},  {"tomimi", 1.0, 2.0, 0.5, 0.25, 4.5},
        {"tomimi", 1.0, 0.5, 3.0, 0.25, 5.5},  {"migpef", 1.0, 2.0, 0.0, 0.0, 3.0},
        {"migpef", 1.0, 0.0, 0.0, 2.5, 3.5},
    };
    kro_kernel_mod::kernel_record k;
    k.growth.resize(2, 3);
    k.field_growth.resize(4, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.judged));
        k.pgrid.mode = c.mode;
        k.field_growth(1, 2) = c.S;
        k.field_growth(2, 2) = c.R;
        k.field_growth(3, 2) = c.s;
        k.field_growth(4, 2) = c.r;
        EXPECT_DOUBLE_EQ(kro_kernel_mod::judged_growth(k, 2), c.judged);
    }
    k.growth(1, 2) = {.log = 1.0, .from = 4, .peak = 2.0};
    k.pass = 1;
    kro_kernel_mod::start_pass(k);
    EXPECT_EQ(k.pass, 2);
    for (const auto& e : k.growth) {
        EXPECT_EQ(e.log, 0.0);
        EXPECT_EQ(e.from, 0);
        EXPECT_EQ(e.peak, 0.0);
    }
    EXPECT_EQ(k.field_growth(4, 2), 2.5);
    kro_kernel_mod::start_block(k);
    EXPECT_EQ(k.pass, 1);
    for (const double e : k.field_growth) EXPECT_EQ(e, 0.0);
}

// The remedies a growth stop names, per keyword and grid: larger lateral
// steps among them where the smallest lateral step with lines (dx, and dy
// with more than one line) is below a twentieth of the longest wavelength
// (4000 m/s at 8 Hz: 500 m, a twentieth 25 m), a smaller depth step where
// it is above half that step, else neither; each list in the order of the
// keyword's measured successes.
TEST(KernelGrowth, StopNamesTheRemediesThatWorkOnTheGrid) {
    const std::string fine = " (the lateral step is below a twentieth of the longest wavelength)";
    const std::string kept = " (the depth step is already at most half the lateral step)";
    const std::string impfd_fine =
        "take another pdip, larger lateral steps, another oper or a smaller depth step against the lateral step" + fine;
    const std::string foufd_fine =
        "take another oper, larger lateral steps, a smaller depth step against the lateral step or another pdip" + fine;
    struct Case {
        const char* oper;
        int nx, ny;
        float dx, dy, dz;
        std::string remedy;
    };
    const Case cases[] = {
        {"impfd", 24, 1, 2.5f, 2.5f, 20.0f, impfd_fine},
        {"foufd", 24, 1, 10.0f, 10.0f, 2.0f, foufd_fine},
        {"impfd", 24, 1, 24.9f, 24.9f, 5.0f, impfd_fine},
        {"impfd", 24, 6, 40.0f, 20.0f, 5.0f, impfd_fine},  // dy counts where there are lines along y
        {"impfd", 24, 1, 40.0f, 2.0f, 30.0f, "take a smaller depth step against the lateral step, another pdip or another oper"},
        {"foufd", 24, 1, 26.0f, 26.0f, 13.1f,
         "take another oper, larger lateral steps, a smaller depth step against the lateral step or another pdip"},
        {"impfd", 1, 8, 2.0f, 40.0f, 20.0f, "take another pdip or another oper" + kept},  // dx does not count
        {"foufd", 24, 6, 40.0f, 30.0f, 15.0f, "take another oper, larger lateral steps or another pdip" + kept},
    };
    kro_kernel_mod::kernel_record k;
    k.bvel_max = 4000.0f;
    k.ws_lo = 2.0f * std::numbers::pi_v<float> * 8.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.oper) + " dx " + std::to_string(c.dx) + " dy " + std::to_string(c.dy) + " dz " +
                     std::to_string(c.dz));
        k.pgrid.extrap.oper = c.oper;
        k.pgrid.ax = {c.nx, c.dx, 0.0f};
        k.pgrid.ay = {c.ny, c.dy, 0.0f};
        k.pgrid.az = {10, c.dz, 0.0f};
        EXPECT_EQ(kro_kernel_mod::growth_remedy(k), c.remedy);
    }
}
