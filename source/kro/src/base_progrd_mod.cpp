/*
 * Sizes the box for one shot group: the lateral receiver extent is widened to the source, padded
 * and tested against the velocity model, and only then turned into origins, counts and 1-based
 * indices. Depth starts from the model's full extent, not from the receivers. The pad counts in
 * pgrid are inputs and must be set before the call.
 */
#include "base_progrd_mod.h"

#include <algorithm>
#include <cstdint>

#include "console_line.h"
#include "guarded_exit.h"

namespace base_progrd_mod {

using base_struct_mod::axis;

namespace {

// 1-based index of the sample nearest to c, ties to the later sample.
std::int32_t nearest(float c, float o, float d) {
    float t = (c - o) / d + 1.5f;
    return static_cast<std::int32_t>(t);
}

float last(const axis& a) { return static_cast<float>(a.n - 1) * a.d + a.o; }

// Compares coordinates with no tolerance: an edge equal to the model's edge passes, one just
// outside it stops the run.
void check(char x, float pmin, float pmax, const axis& va, const base_struct_mod::pro_grid& pgrid) {
    float vmax = last(va);
    if (!(va.o > pmin || pmax > vmax)) return;
    const std::string c(1, x);
    const std::string head = "ERROR: pgrid_" + c + "min < vgrid_" + c + "min .or. pgrid_" + c + "max > vgrid_" + c + "max";
    core::stop_program([&] {
        core::console_line(head);
        core::console_line("sx = ", pgrid.sx, " sy = ", pgrid.sy);
        core::console_line("pgrid_" + c + "min=", pmin, " < ", "vgrid_" + c + "min=", va.o);
        core::console_line("pgrid_" + c + "max=", pmax, " > ", "vgrid_" + c + "max=", vmax);
    });
}

}  // namespace

void base_progrd_gen3d(base_struct_mod::pro_grid& pgrid, const base_struct_mod::dat_grid& dgrid,
                       const base_struct_mod::vel_grid& vgrid) {
    // Only the spacings last from this copy; origins and counts are replaced once the box has
    // passed its checks.
    pgrid.ax = vgrid.ax;
    pgrid.ay = vgrid.ay;
    pgrid.az = vgrid.az;
    pgrid.sx = dgrid.sx;
    pgrid.sy = dgrid.sy;
    pgrid.sz = dgrid.sz;

    // Receiver origins are used as absolute positions whatever dgrid.offset says, because they are
    // compared with the source position below.
    pgrid.gxmin = dgrid.agx.o;
    pgrid.gxmax = last(dgrid.agx);
    pgrid.gymin = dgrid.agy.o;
    pgrid.gymax = last(dgrid.agy);
    pgrid.gzmin = dgrid.agz.o;
    pgrid.gzmax = last(dgrid.agz);

    float xmin = pgrid.gxmin, xmax = pgrid.gxmax;
    float ymin = pgrid.gymin, ymax = pgrid.gymax;
    if (!dgrid.comsou) {
        xmin = std::min(pgrid.sx, pgrid.gxmin);
        xmax = std::max(pgrid.sx, pgrid.gxmax);
        ymin = std::min(pgrid.sy, pgrid.gymin);
        ymax = std::max(pgrid.sy, pgrid.gymax);
    }
    float zmin = vgrid.az.o;
    float zmax = last(vgrid.az);

    xmin = xmin - static_cast<float>(pgrid.nxpad_beg) * vgrid.ax.d;
    xmax = xmax + static_cast<float>(pgrid.nxpad_end) * vgrid.ax.d;
    ymin = ymin - static_cast<float>(pgrid.nypad_beg) * vgrid.ay.d;
    ymax = ymax + static_cast<float>(pgrid.nypad_end) * vgrid.ay.d;
    zmin = zmin - static_cast<float>(pgrid.nzpad_beg) * vgrid.az.d;
    zmax = zmax + static_cast<float>(pgrid.nzpad_end) * vgrid.az.d;

    check('x', xmin, xmax, vgrid.ax, pgrid);
    check('y', ymin, ymax, vgrid.ay, pgrid);
    check('z', zmin, zmax, vgrid.az, pgrid);

    // The origin is not snapped to a velocity sample; base_velgrd_gen3d rounds it to the nearest
    // one when it places the window.
    pgrid.ax.o = xmin;
    pgrid.ay.o = ymin;
    pgrid.az.o = zmin;
    // The count is the 1-based index of the far edge: xmin = 750, xmax = 1500 and d = 12.5 give 60
    // + 1.5, cut to 61 samples.
    pgrid.ax.n = nearest(xmax, xmin, pgrid.ax.d);
    pgrid.ay.n = nearest(ymax, ymin, pgrid.ay.d);
    pgrid.az.n = nearest(zmax, zmin, pgrid.az.d);

    // With comsou set, the source indices keep the values they had before the call.
    if (!dgrid.comsou) {
        pgrid.index_datpro_sx = nearest(pgrid.sx, xmin, pgrid.ax.d);
        pgrid.index_datpro_sy = nearest(pgrid.sy, ymin, pgrid.ay.d);
        pgrid.index_datpro_sz = nearest(pgrid.sz, zmin, pgrid.az.d);
    }

    // Indices count from the padded origin, so a receiver edge that set the box edge lands at its
    // pad count plus one: 20 pad samples put gxmin at index 21.
    pgrid.index_recpro_xmin = nearest(pgrid.gxmin, xmin, pgrid.ax.d);
    pgrid.index_recpro_xmax = nearest(pgrid.gxmax, xmin, pgrid.ax.d);
    pgrid.index_recpro_ymin = nearest(pgrid.gymin, ymin, pgrid.ay.d);
    pgrid.index_recpro_ymax = nearest(pgrid.gymax, ymin, pgrid.ay.d);
    pgrid.index_recpro_zmin = nearest(pgrid.gzmin, zmin, pgrid.az.d);
    pgrid.index_recpro_zmax = nearest(pgrid.gzmax, zmin, pgrid.az.d);
}

}  // namespace base_progrd_mod
