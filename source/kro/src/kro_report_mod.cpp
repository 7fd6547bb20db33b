/*
 * Prints a fixed sequence of console lines for one shot group, framed by equals signs and divided
 * by dashes. A grid's axes come first as count, origin and step, followed by end coordinates
 * worked out from the same values. The grids are only read, and the order of the calls in
 * kro_report is the order of the output.
 */
#include "kro_report_mod.h"

#include <string>

#include "console_line.h"

namespace kro_report_mod {

using base_struct_mod::axis;

namespace {

// Built during static initialisation, so kro_report must not be called from another file's static
// initialiser.
const std::string kEquals(58, '=');
const std::string kDashes(58, '-');

void axis_line(const char* text, const axis& a) { core::console_line(text, a.n, a.o, a.d); }

// o = 100, d = 20, n = 51 prints 100 and 1100. The ends are not sorted: a negative step puts the
// larger coordinate first, under the min label.
void extent_line(const char* text, const axis& a) {
    core::console_line(text, a.o, static_cast<float>(a.n - 1) * a.d + a.o);
}

}  // namespace

void kro_report(const base_struct_mod::dat_grid& dgrid, const base_struct_mod::vel_grid& vgrid,
                const base_struct_mod::pro_grid& pgrid, const base_struct_mod::out_grid& ogrid,
                const base_struct_mod::img_grid& igrid, std::int32_t ish) {
    core::console_line(kEquals);
    // Position comes from pgrid and the last number from dgrid, so both must already be set for
    // group ish.
    core::console_line("ish      =", ish, pgrid.sx, pgrid.sy, dgrid.nshg);
    core::console_line(kDashes);
    axis_line("agx      =", dgrid.agx);
    axis_line("agy      =", dgrid.agy);
    extent_line("xmin, xmax =", dgrid.agx);
    extent_line("ymin, ymax =", dgrid.agy);
    core::console_line(kDashes);
    axis_line("vgrid%ax =", vgrid.ax);
    axis_line("vgrid%ay =", vgrid.ay);
    axis_line("vgrid%az =", vgrid.az);
    extent_line("xmin, xmax =", vgrid.ax);
    extent_line("ymin, ymax =", vgrid.ay);
    extent_line("zmin, zmax =", vgrid.az);
    core::console_line(kDashes);
    axis_line("pgrid%ax =", pgrid.ax);
    axis_line("pgrid%ay =", pgrid.ay);
    axis_line("pgrid%az =", pgrid.az);
    extent_line("xmin, xmax =", pgrid.ax);
    extent_line("ymin, ymax =", pgrid.ay);
    extent_line("zmin, zmax =", pgrid.az);
    core::console_line(kDashes);
    axis_line("ogrid%ax =", ogrid.ax);
    axis_line("ogrid%ay =", ogrid.ay);
    axis_line("ogrid%az =", ogrid.az);
    axis_line("ogrid%ahx=", ogrid.ahx);
    axis_line("ogrid%ahy=", ogrid.ahy);
    // The offset axes get no extent line here or for igrid; their ends must be worked out from the
    // raw values.
    extent_line("xmin, xmax =", ogrid.ax);
    extent_line("ymin, ymax =", ogrid.ay);
    extent_line("zmin, zmax =", ogrid.az);
    core::console_line(kDashes);
    axis_line("igrid%ax =", igrid.ax);
    axis_line("igrid%ay =", igrid.ay);
    axis_line("igrid%az =", igrid.az);
    axis_line("igrid%ahx=", igrid.ahx);
    axis_line("igrid%ahy=", igrid.ahy);
    extent_line("xmin, xmax =", igrid.ax);
    extent_line("ymin, ymax =", igrid.ay);
    extent_line("zmin, zmax =", igrid.az);
    core::console_line(kEquals);
}

}  // namespace kro_report_mod
