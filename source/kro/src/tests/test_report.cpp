/*
 * Checks the text of the grid report character by character. The test fills five grid records with
 * known axes, runs the report twice in a child process so that its output streams and exit status
 * can be captured, and compares standard error with text built here for the same numbers. The
 * expected text is written out by hand rather than computed from the records, so a changed axis
 * has to be changed in both places.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "child.h"
#include "kro_fixture.h"
#include "kro_report_mod.h"

using namespace base_struct_mod;

namespace {

using kro_test::ax1;

// Only the shot group index varies; the other numbers on that line are the source position (1000,
// 2000) and the group count 6 set in the test.
std::string block_text(int ish) {
    const std::string eq = " " + std::string(58, '=') + "\n";
    const std::string da = " " + std::string(58, '-') + "\n";
    return eq + " ish      = " + std::to_string(ish) + " 1000 2000 6\n" + da +
           " agx      = 11 900 20\n"
           " agy      = 3 1980 20\n"
           " xmin, xmax = 900 1100\n"
           " ymin, ymax = 1980 2020\n" +
           da +
           " vgrid%ax = 301 0 10\n"
           " vgrid%ay = 201 1000 10\n"
           " vgrid%az = 12 0 10\n"
           " xmin, xmax = 0 3000\n"
           " ymin, ymax = 1000 3000\n"
           " zmin, zmax = 0 110\n" +
           da +
           " pgrid%ax = 101 1000 10\n"
           " pgrid%ay = 5 1980 10\n"
           " pgrid%az = 11 0 10\n"
           " xmin, xmax = 1000 2000\n"
           " ymin, ymax = 1980 2020\n"
           " zmin, zmax = 0 100\n" +
           da +
           " ogrid%ax = 0 1200 20\n"
           " ogrid%ay = 3 1990 10\n"
           " ogrid%az = 9 20 10\n"
           " ogrid%ahx= 5 -2 1\n"
           " ogrid%ahy= 1 0 1\n"
           " xmin, xmax = 1200 1180\n"
           " ymin, ymax = 1990 2010\n"
           " zmin, zmax = 20 100\n" +
           da +
           " igrid%ax = 151 0 20\n"
           " igrid%ay = 101 500 20\n"
           " igrid%az = 10 5 10\n"
           " igrid%ahx= 7 -3 1\n"
           " igrid%ahy= 3 -2 2\n"
           " xmin, xmax = 0 3000\n"
           " ymin, ymax = 500 2500\n"
           " zmin, zmax = 5 95\n" +
           eq;
}

}  // namespace

// One 40-line block per shot group on standard error; an empty output axis
// shows o - d as its end. Every grid's axes differ, so each line shows its own
// record.
TEST(Report, BlocksPerShotGroup) {
    auto r = testsupport::run_child([] {
        dat_grid d;
        // ax1 takes count, step, origin, while the report prints count, origin, step: this axis
        // appears as 11 900 20, and its range ends at 900 + 10*20 = 1100.
        d.agx = ax1(11, 20, 900);
        d.agy = ax1(3, 20, 1980);
        d.nshg = 6;
        vel_grid v;
        v.ax = ax1(301, 10, 0);
        v.ay = ax1(201, 10, 1000);
        v.az = ax1(12, 10, 0);
        pro_grid p;
        p.ax = ax1(101, 10, 1000);
        p.ay = ax1(5, 10, 1980);
        p.az = ax1(11, 10, 0);
        p.sx = 1000;
        p.sy = 2000;
        out_grid o;
        // With no samples the end is 1200 + (0 - 1)*20 = 1180, below the start.
        o.ax = ax1(0, 20, 1200);
        o.ay = ax1(3, 10, 1990);
        o.az = ax1(9, 10, 20);
        o.ahx = ax1(5, 1, -2);
        o.ahy = ax1(1, 1, 0);
        img_grid i;
        i.ax = ax1(151, 20, 0);
        i.ay = ax1(101, 20, 500);
        i.az = ax1(10, 10, 5);
        i.ahx = ax1(7, 1, -3);
        i.ahy = ax1(3, 2, -2);
        kro_report_mod::kro_report(d, v, p, o, i, 1);
        kro_report_mod::kro_report(d, v, p, o, i, 2);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    const std::string one = block_text(1);
    // Guards the expected text itself, apart from the report.
    EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 40);
    EXPECT_EQ(r.err, one + block_text(2));
}
