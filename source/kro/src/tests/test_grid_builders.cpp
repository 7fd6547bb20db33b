/*
 * Checks the three grid builders against hand-worked tables. base_progrd_gen3d derives the
 * propagation grid from the survey and the velocity model, base_outgrd_gen3d cuts the image to
 * that grid and sets its nzstep, and base_velgrd_gen3d finds both grids' windows in the velocity
 * model. Each builder gets hand-made grids here instead of another builder's result. Positions
 * turn into indices by one rule: offset from the axis origin over the step, plus 1.5, cut toward
 * zero, counting from 1. Settings that have to stop the run are tried in a child.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base_outgrd_mod.h"
#include "base_progrd_mod.h"
#include "base_velgrd_mod.h"
#include "child.h"
#include "kro_fixture.h"

using namespace base_struct_mod;

namespace {

using kro_test::ax1;

// Velocity model 0..1000 in x, 0..500 in y, 0..100 in depth.
vel_grid model() {
    vel_grid v;
    v.ax = ax1(101, 10.0f, 0.0f);
    v.ay = ax1(51, 10.0f, 0.0f);
    v.az = ax1(21, 5.0f, 0.0f);
    return v;
}

// Receivers 200..400 in x, 100..200 in y; receiver depth axis never filled.
dat_grid receivers() {
    // agz keeps the zeros of a fresh record, so the tables expect gzmin and gzmax of 0 and
    // receiver depth indices that belong to depth 0.
    dat_grid d;
    d.agx = ax1(11, 20.0f, 200.0f);
    d.agy = ax1(6, 20.0f, 100.0f);
    return d;
}

// One survey and the grid it has to yield. With comsou true the aperture spans the receivers alone
// and the source indices stay unwritten; with false the source position widens it where needed.
// Borders count samples of the velocity step, and negative ones take samples away.
struct ProCase {
    const char* name;
    bool comsou;
    float sx, sy;
    int pad[6];  // nxpad_beg, nxpad_end, nypad_beg, nypad_end, nzpad_beg, nzpad_end
    axis agx;    // receiver x (agy fixed)
    axis ax, ay, az;                 // expected
    int rec[6];                      // expected index_recpro_xmin .. zmax
    int src[3];                      // expected index_datpro_sx, sy, sz (-7: untouched)
};

}  // namespace

// In the borders case, receivers from 200 to 400 with 2 samples before and 3 after give 180 to
// 430, hence 26 samples, and the first receiver is at (200 - 180) / 10 + 1.5 = 3.5, cut to 3.
// Shrinking by 2 starts the grid at 220 and gives (200 - 220) / 10 + 1.5 = -0.5, cut to 0, where
// rounding down would give -1. Receiver indices can thus lie outside 1 to n.
TEST(ProGrid, TableOfShots) {
    const std::vector<ProCase> cases = {
        {"receiver box only", true, 150, 250, {0, 0, 0, 0, 0, 0}, ax1(11, 20, 200),
         ax1(21, 10, 200), ax1(11, 10, 100), ax1(21, 5, 0), {1, 21, 1, 11, 1, 1}, {-7, -7, -7}},
        {"source widens the aperture", false, 150, 250, {0, 0, 0, 0, 0, 0}, ax1(11, 20, 200),
         ax1(26, 10, 150), ax1(16, 10, 100), ax1(21, 5, 0), {6, 26, 1, 11, 1, 1}, {1, 16, 1}},
        {"source inside, tie to the later sample", false, 205, 150, {0, 0, 0, 0, 0, 0}, ax1(11, 20, 200),
         ax1(21, 10, 200), ax1(11, 10, 100), ax1(21, 5, 0), {1, 21, 1, 11, 1, 1}, {2, 6, 1}},
        {"borders", true, 0, 0, {2, 3, 1, 1, 0, 0}, ax1(11, 20, 200),
         ax1(26, 10, 180), ax1(13, 10, 90), ax1(21, 5, 0), {3, 23, 2, 12, 1, 1}, {-7, -7, -7}},
        {"receivers on the velocity edges pass", true, 0, 0, {0, 0, 0, 0, 0, 0}, ax1(101, 10, 0),
         ax1(101, 10, 0), ax1(11, 10, 100), ax1(21, 5, 0), {1, 101, 1, 11, 1, 1}, {-7, -7, -7}},
        {"padded edge equal to the velocity edge passes", true, 0, 0, {20, 60, 10, 30, 0, 0}, ax1(11, 20, 200),
         ax1(101, 10, 0), ax1(51, 10, 0), ax1(21, 5, 0), {21, 41, 11, 21, 1, 1}, {-7, -7, -7}},
        {"negative borders shrink", true, 0, 0, {-2, -1, 0, 0, -2, -3}, ax1(11, 20, 200),
         ax1(18, 10, 220), ax1(11, 10, 100), ax1(16, 5, 10), {0, 19, 1, 11, 0, 0}, {-7, -7, -7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dat_grid d = receivers();
        d.agx = c.agx;
        d.comsou = c.comsou;
        d.sx = c.sx;
        d.sy = c.sy;
        pro_grid p;
        p.nxpad_beg = c.pad[0];
        p.nxpad_end = c.pad[1];
        p.nypad_beg = c.pad[2];
        p.nypad_end = c.pad[3];
        p.nzpad_beg = c.pad[4];
        p.nzpad_end = c.pad[5];
        // A value that none of the computed source indices takes here, so an index left alone can
        // be told from one set to 0.
        p.index_datpro_sx = p.index_datpro_sy = p.index_datpro_sz = -7;
        base_progrd_mod::base_progrd_gen3d(p, d, model());
        const axis* got[3] = {&p.ax, &p.ay, &p.az};
        const axis* want[3] = {&c.ax, &c.ay, &c.az};
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(got[k]->n, want[k]->n) << "axis " << k;
            EXPECT_EQ(got[k]->o, want[k]->o) << "axis " << k;
            EXPECT_EQ(got[k]->d, want[k]->d) << "axis " << k;
        }
        const int rec[6] = {p.index_recpro_xmin, p.index_recpro_xmax, p.index_recpro_ymin,
                            p.index_recpro_ymax, p.index_recpro_zmin, p.index_recpro_zmax};
        for (int k = 0; k < 6; ++k) EXPECT_EQ(rec[k], c.rec[k]) << "recpro " << k;
        EXPECT_EQ(p.index_datpro_sx, c.src[0]);
        EXPECT_EQ(p.index_datpro_sy, c.src[1]);
        EXPECT_EQ(p.index_datpro_sz, c.src[2]);
        // The source position is carried over in every case, also when comsou keeps it out of the
        // aperture.
        EXPECT_EQ(p.sx, c.sx);
        EXPECT_EQ(p.sy, c.sy);
        EXPECT_EQ(p.sz, 0.0f);
        EXPECT_EQ(p.gxmin, c.agx.o);
        EXPECT_EQ(p.gxmax, static_cast<float>(c.agx.n - 1) * c.agx.d + c.agx.o);
        EXPECT_EQ(p.gymin, 100.0f);
        EXPECT_EQ(p.gymax, 200.0f);
        EXPECT_EQ(p.gzmin, 0.0f);
        EXPECT_EQ(p.gzmax, 0.0f);
    }
}

// The index rule is evaluated in single precision: with an interval of 0.1,
// 0.25 and 0.35 land on samples 4 and 5 (in double they would be 3 and 4).
TEST(ProGrid, IndexRuleInSinglePrecision) {
    vel_grid v;
    v.ax = v.ay = ax1(21, 0.1f, 0.0f);
    v.az = ax1(3, 0.1f, 0.0f);
    dat_grid d;
    // With one receiver and the source at the record's 0, the source sets the start of each axis
    // and the receiver its end: 0.25 / 0.1 + 1.5 reaches 4 in float, so x has 4 samples.
    d.agx = ax1(1, 0.1f, 0.25f);
    d.agy = ax1(1, 0.1f, 0.35f);
    d.comsou = false;
    pro_grid p;
    base_progrd_mod::base_progrd_gen3d(p, d, v);
    EXPECT_EQ(p.ax.n, 4);
    EXPECT_EQ(p.ay.n, 5);
    EXPECT_EQ(p.az.n, 3);
    EXPECT_EQ(p.index_recpro_xmin, 4);
    EXPECT_EQ(p.index_recpro_xmax, 4);
    EXPECT_EQ(p.index_recpro_ymin, 5);
    EXPECT_EQ(p.index_recpro_ymax, 5);
    EXPECT_EQ(p.index_datpro_sx, 1);
    EXPECT_EQ(p.index_datpro_sy, 1);
    EXPECT_EQ(p.index_datpro_sz, 1);
}

// A grid edge may touch the velocity edge but not pass it. The message prints both ends of the
// failing axis, whichever is out: in the first case 1000 > 1000 appears though only the start, 0 -
// 10 = -10, lies outside.
TEST(ProGrid, StopsWhenLeavingTheModel) {
    struct StopCase {
        const char* name;
        int pad[6];
        axis agx;
        std::string err;
    };
    // The borders step one sample out: 400 + 61 * 10 = 1010 in x, 200 + 31 * 10 = 510 in y. Depth
    // already spans the whole model, so a single border sample gives 100 + 5 = 105. Where y and
    // depth both fail, only the y message is expected, which pins the order of the checks.
    const std::vector<StopCase> cases = {
        {"x begin", {1, 0, 0, 0, 0, 0}, ax1(101, 10, 0),
         " ERROR: pgrid_xmin < vgrid_xmin .or. pgrid_xmax > vgrid_xmax\n"
         " sx =  150  sy =  250\n"
         " pgrid_xmin= -10  <  vgrid_xmin= 0\n"
         " pgrid_xmax= 1000  >  vgrid_xmax= 1000\n"},
        {"x end", {0, 61, 0, 0, 0, 0}, ax1(11, 20, 200),
         " ERROR: pgrid_xmin < vgrid_xmin .or. pgrid_xmax > vgrid_xmax\n"
         " sx =  150  sy =  250\n"
         " pgrid_xmin= 200  <  vgrid_xmin= 0\n"
         " pgrid_xmax= 1010  >  vgrid_xmax= 1000\n"},
        {"y", {0, 0, 11, 0, 0, 0}, ax1(11, 20, 200),
         " ERROR: pgrid_ymin < vgrid_ymin .or. pgrid_ymax > vgrid_ymax\n"
         " sx =  150  sy =  250\n"
         " pgrid_ymin= -10  <  vgrid_ymin= 0\n"
         " pgrid_ymax= 200  >  vgrid_ymax= 500\n"},
        {"y checked before depth", {0, 0, 0, 31, 1, 0}, ax1(11, 20, 200),
         " ERROR: pgrid_ymin < vgrid_ymin .or. pgrid_ymax > vgrid_ymax\n"
         " sx =  150  sy =  250\n"
         " pgrid_ymin= 100  <  vgrid_ymin= 0\n"
         " pgrid_ymax= 510  >  vgrid_ymax= 500\n"},
        {"any positive depth border", {0, 0, 0, 0, 0, 1}, ax1(11, 20, 200),
         " ERROR: pgrid_zmin < vgrid_zmin .or. pgrid_zmax > vgrid_zmax\n"
         " sx =  150  sy =  250\n"
         " pgrid_zmin= 0  <  vgrid_zmin= 0\n"
         " pgrid_zmax= 105  >  vgrid_zmax= 100\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = testsupport::run_child([&] {
            dat_grid d = receivers();
            d.agx = c.agx;
            d.comsou = true;
            d.sx = 150;
            d.sy = 250;
            pro_grid p;
            p.nxpad_beg = c.pad[0];
            p.nxpad_end = c.pad[1];
            p.nypad_beg = c.pad[2];
            p.nypad_end = c.pad[3];
            p.nzpad_beg = c.pad[4];
            p.nzpad_end = c.pad[5];
            base_progrd_mod::base_progrd_gen3d(p, d, model());
            return 0;
        });
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

namespace {

// img and pro are the input axes, n and o the output axis. imin and imax give its window in image
// samples, pmin and pmax the same ends in propagation samples. An empty window has n = 0 and upper
// indices one below the lower ones.
struct OutCase {
    const char* name;
    axis img, pro;
    int n;
    float o;
    int imin, imax, pmin, pmax;
};

}  // namespace

// The same per-axis rule holds along x, y and depth.
TEST(OutGrid, TableOfWindowsOnEachAxis) {
    // When the image covers the grid, both grid ends move to the nearest image sample. For a grid
    // from 105 to 205 and image step 20, 105 / 20 + 1.5 = 6.75 gives sample 6 at 100, and 205 / 20
    // + 1.5 = 11.75 gives sample 11 at 200. Such a sample can fall outside the grid: 80 against a
    // start of 95 gives (80 - 95) / 10 + 1.5 = 0, so pmin is 0.
    const std::vector<OutCase> cases = {
        {"one-sample propagation axis takes the whole image axis", ax1(5, 20, 100), ax1(1, 10, 500), 5, 100, 1, 5,
         -38, -30},
        {"image inside", ax1(11, 20, 200), ax1(101, 10, 0), 11, 200, 1, 11, 21, 41},
        {"image after the propagation grid", ax1(5, 10, 200), ax1(11, 10, 0), 0, 200, 1, 0, 21, 20},
        {"image before the propagation grid", ax1(5, 10, 0), ax1(11, 10, 500), 0, 0, 1, 0, -48, -49},
        {"image starts after, ends beyond", ax1(10, 20, 40), ax1(11, 10, 0), 4, 40, 1, 4, 5, 11},
        {"image starts before, ends inside", ax1(11, 10, -50), ax1(101, 10, 0), 6, 0, 6, 11, 1, 6},
        {"image covers, nearest sample to op", ax1(31, 20, 0), ax1(11, 10, 105), 6, 100, 6, 11, 1, 11},
        {"image covers, first sample before op gives index 0", ax1(16, 40, 0), ax1(11, 10, 95), 4, 80, 3, 6, 0,
         12},
        {"image covers, ties to the later sample; last sample one past the grid", ax1(31, 20, 0),
         ax1(11, 10, 110), 6, 120, 7, 12, 2, 12},
        // Single precision: (0.25 - 0)/0.1 + 1.5 is 4 (3 in double).
        {"single precision, image covers", ax1(11, 0.1f, 0), ax1(6, 0.1f, 0.25f), 6, 0.3f, 4, 9, 2, 7},
        {"single precision, image starts after", ax1(8, 0.1f, 0.25f), ax1(11, 0.1f, 0), 8, 0.25f, 1, 8, 4, 11},
    };
    for (int k = 0; k < 3; ++k) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " axis " + std::to_string(k));
            img_grid ig;
            pro_grid p;
            // The two axes not under test get an ordinary overlapping pair, so only axis k carries
            // the case.
            ig.ax = ig.ay = ig.az = ax1(3, 10, 0);
            p.ax = p.ay = p.az = ax1(3, 10, 0);
            axis* ia[3] = {&ig.ax, &ig.ay, &ig.az};
            axis* pa[3] = {&p.ax, &p.ay, &p.az};
            *ia[k] = c.img;
            *pa[k] = c.pro;
            out_grid og;
            base_outgrd_mod::base_outgrd_gen3d(og, ig, p);
            const axis* oa[3] = {&og.ax, &og.ay, &og.az};
            const int idx[3][4] = {
                {og.index_outimg_xmin, og.index_outimg_xmax, og.index_outpro_xmin, og.index_outpro_xmax},
                {og.index_outimg_ymin, og.index_outimg_ymax, og.index_outpro_ymin, og.index_outpro_ymax},
                {og.index_outimg_zmin, og.index_outimg_zmax, og.index_outpro_zmin, og.index_outpro_zmax}};
            EXPECT_EQ(oa[k]->n, c.n);
            EXPECT_EQ(oa[k]->o, c.o);
            EXPECT_EQ(oa[k]->d, c.img.d);
            EXPECT_EQ(idx[k][0], c.imin);
            EXPECT_EQ(idx[k][1], c.imax);
            EXPECT_EQ(idx[k][2], c.pmin);
            EXPECT_EQ(idx[k][3], c.pmax);
        }
    }
}

// Offset axes and image strides have to pass unchanged to the output grid, whatever the depth axis
// does. nzstep is written into the propagation grid: the level of the last image depth, held to
// the 21 levels of the grid.
TEST(OutGrid, CopiesAndDepthSteps) {
    img_grid ig;
    ig.ax = ax1(11, 20, 200);
    ig.ay = ax1(1, 1, 0);
    ig.ahx = ax1(5, 1, -2);
    ig.ahy = ax1(3, 1, -1);
    ig.ahz = ax1(1, 1, 0);
    ig.aht = ax1(7, 0.5f, -1.5f);
    ig.image_jx = 2;
    ig.image_jy = 1;
    ig.image_jz = 3;
    pro_grid p;
    p.ax = ax1(101, 10, 0);
    p.ay = ax1(1, 10, 0);
    p.az = ax1(21, 5, 0);

    // Worked nzstep values: a last image depth of 45 gives 45 / 5 + 1 = 10; 135 lies below the
    // grid and gives 21; 100 is the last level, 21; 60 gives 13.
    struct DepthCase {
        axis iz;
        int nzstep;
    };
    // Image shallower than the grid, reaching below it, and ending on its last level.
    for (const auto& c : std::vector<DepthCase>{{ax1(4, 15, 0), 10}, {ax1(10, 15, 0), 21}, {ax1(7, 15, 10), 21},
                                                {ax1(3, 15, 30), 13}}) {
        ig.az = c.iz;
        // p is shared by the cases, so without this reset a value left by the case before could
        // pass as a new result.
        p.nzstep = -1;
        out_grid og;
        base_outgrd_mod::base_outgrd_gen3d(og, ig, p);
        EXPECT_EQ(p.nzstep, c.nzstep) << c.iz.n << " " << c.iz.o;
        EXPECT_EQ(og.ahx.n, 5);
        EXPECT_EQ(og.ahx.o, -2.0f);
        EXPECT_EQ(og.ahy.n, 3);
        EXPECT_EQ(og.aht.d, 0.5f);
        EXPECT_EQ(og.aht.o, -1.5f);
        EXPECT_EQ(og.image_jx, 2);
        EXPECT_EQ(og.image_jz, 3);
        EXPECT_EQ(og.ay.n, 1);  // one-sample propagation axis
    }
}

TEST(VelGrid, WindowsAndStops) {
    // pro and img replace axis axis_k of an ordinary setting, and only that axis is compared. The
    // four indices are checked only when err is empty.
    struct VelCase {
        const char* name;
        int axis_k;
        axis pro, img;
        int pmin, pmax, imin, imax;
        std::string err;  // empty: passes
        bool y_beyond = false;  // the y window fails too
    };
    // The propagation window has to stay within 1 to n of the velocity axis: a start at -10 gives
    // -1 + 1.5 = 0.5, cut to 0, and an end at 1010 gives 102 of 101. The image window is not held
    // to that: an image at -100 passes with index -8.
    const std::vector<VelCase> cases = {
        {"inside", 0, ax1(21, 10, 200), ax1(11, 20, 200), 21, 41, 21, 41, ""},
        {"ends on the last sample", 0, ax1(21, 10, 800), ax1(1, 20, -100), 81, 101, -8, -8, ""},
        {"x before", 0, ax1(21, 10, -10), ax1(11, 20, 200), 0, 20, 21, 41,
         " error: vgrid%index_provel_xmin or xmax\n"},
        {"x beyond", 0, ax1(21, 10, 810), ax1(11, 20, 200), 82, 102, 21, 41,
         " error: vgrid%index_provel_xmin or xmax\n"},
        {"y beyond", 1, ax1(12, 10, 400), ax1(11, 20, 200), 41, 52, 21, 41,
         " error: vgrid%index_provel_ymin or ymax\n"},
        {"depth beyond", 2, ax1(22, 5, 0), ax1(11, 5, 0), 1, 22, 1, 11, " error: vgrid%index_provel_zmin or zmax\n"},
        {"x checked before y", 0, ax1(21, 10, -10), ax1(11, 20, 200), 0, 20, 21, 41,
         " error: vgrid%index_provel_xmin or xmax\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pro_grid p;
        img_grid ig;
        p.ax = ax1(21, 10, 200);
        p.ay = ax1(11, 10, 100);
        p.az = ax1(21, 5, 0);
        ig.ax = ig.ay = ig.az = ax1(1, 10, 0);
        axis* pa[3] = {&p.ax, &p.ay, &p.az};
        axis* ia[3] = {&ig.ax, &ig.ay, &ig.az};
        *pa[c.axis_k] = c.pro;
        *ia[c.axis_k] = c.img;
        // 400 to 510 ends on sample 52 of 51, so x and y both fail and the expected x message
        // shows which comes first.
        if (c.y_beyond) p.ay = ax1(12, 10, 400);
        if (c.err.empty()) {
            vel_grid v = model();
            base_velgrd_mod::base_velgrd_gen3d(v, p, ig);
            const int w[3][4] = {
                {v.index_provel_xmin, v.index_provel_xmax, v.index_imgvel_xmin, v.index_imgvel_xmax},
                {v.index_provel_ymin, v.index_provel_ymax, v.index_imgvel_ymin, v.index_imgvel_ymax},
                {v.index_provel_zmin, v.index_provel_zmax, v.index_imgvel_zmin, v.index_imgvel_zmax}};
            EXPECT_EQ(w[c.axis_k][0], c.pmin);
            EXPECT_EQ(w[c.axis_k][1], c.pmax);
            EXPECT_EQ(w[c.axis_k][2], c.imin);
            EXPECT_EQ(w[c.axis_k][3], c.imax);
        } else {
            // A stop ends the process, so it has to happen in the child; the 0 returned below is
            // reached only if the builder comes back, and then the status is not 3.
            auto r = testsupport::run_child([&] {
                vel_grid v = model();
                base_velgrd_mod::base_velgrd_gen3d(v, p, ig);
                return 0;
            });
            EXPECT_EQ(r.status, 3);
            EXPECT_EQ(r.err, c.err);
        }
    }
}

// Windows in the velocity grid by the index rule in single precision.
TEST(VelGrid, IndexRuleInSinglePrecision) {
    vel_grid v;
    v.ax = v.ay = v.az = ax1(21, 0.1f, 0.0f);
    pro_grid p;
    // The samples at 0.25, 0.45 and 0.55 lie halfway between velocity samples, so the last bit of
    // the division decides the index: in float 0.25 / 0.1 + 1.5 reaches 4, and 0.45 gives 6.
    p.ax = ax1(3, 0.1f, 0.25f);
    p.ay = p.az = ax1(1, 0.1f, 0.0f);
    img_grid ig;
    ig.ax = ax1(2, 0.1f, 0.45f);
    ig.ay = ig.az = ax1(1, 0.1f, 0.0f);
    base_velgrd_mod::base_velgrd_gen3d(v, p, ig);
    EXPECT_EQ(v.index_provel_xmin, 4);  // 3 in double
    EXPECT_EQ(v.index_provel_xmax, 6);
    EXPECT_EQ(v.index_imgvel_xmin, 6);  // 5 in double
    EXPECT_EQ(v.index_imgvel_xmax, 7);
    EXPECT_EQ(v.index_provel_ymin, 1);
    EXPECT_EQ(v.index_provel_zmax, 1);
}
