/*
 * Locates the propagation and image grids inside the velocity grid by rounding their coordinates
 * to 1-based velocity samples. The propagation axes must already have their final origins and
 * counts. All windows are stored before the tests, which cover the propagation windows only; image
 * windows may extend outside the model.
 */
#include "base_velgrd_mod.h"

#include <cstdint>

#include "console_line.h"
#include "guarded_exit.h"

namespace base_velgrd_mod {

using base_struct_mod::axis;

namespace {

std::int32_t nint15(float t) { return static_cast<std::int32_t>(t + 1.5f); }

void windows(const axis& v, const axis& p, const axis& i, std::int32_t& pmin, std::int32_t& pmax,
             std::int32_t& imin, std::int32_t& imax) {
    pmin = nint15((p.o - v.o) / v.d);
    // Derived from the count, so the window holds exactly p.n samples; this relies on p having the
    // velocity spacing. A start at 61 with 61 samples ends at 121.
    pmax = pmin + p.n - 1;
    imin = nint15((i.o - v.o) / v.d);
    // The image interval may differ from v.d, so the end comes from the last image coordinate: v.o
    // = 0, v.d = 12.5, i.o = 100, i.d = 25 and i.n = 5 give samples 9 to 17.
    imax = nint15(((i.o - v.o) + static_cast<float>(i.n - 1) * i.d) / v.d);
}

void check(std::int32_t pmin, std::int32_t pmax, std::int32_t nv, const char* text) {
    if (pmin < 1 || pmax > nv) core::stop_program([&] { core::console_line(text); });
}

}  // namespace

void base_velgrd_gen3d(base_struct_mod::vel_grid& vgrid, const base_struct_mod::pro_grid& pgrid,
                       const base_struct_mod::img_grid& igrid) {
    windows(vgrid.ax, pgrid.ax, igrid.ax, vgrid.index_provel_xmin, vgrid.index_provel_xmax,
            vgrid.index_imgvel_xmin, vgrid.index_imgvel_xmax);
    windows(vgrid.ay, pgrid.ay, igrid.ay, vgrid.index_provel_ymin, vgrid.index_provel_ymax,
            vgrid.index_imgvel_ymin, vgrid.index_imgvel_ymax);
    windows(vgrid.az, pgrid.az, igrid.az, vgrid.index_provel_zmin, vgrid.index_provel_zmax,
            vgrid.index_imgvel_zmin, vgrid.index_imgvel_zmax);

    check(vgrid.index_provel_xmin, vgrid.index_provel_xmax, vgrid.ax.n, "error: vgrid%index_provel_xmin or xmax");
    check(vgrid.index_provel_ymin, vgrid.index_provel_ymax, vgrid.ay.n, "error: vgrid%index_provel_ymin or ymax");
    check(vgrid.index_provel_zmin, vgrid.index_provel_zmax, vgrid.az.n, "error: vgrid%index_provel_zmin or zmax");
}

}  // namespace base_velgrd_mod
