/*
 * Clips each image axis to the span of the propagation axis while keeping the image interval, then
 * turns the result into 1-based sample ranges in both grids. The ranges are computed from the
 * clipped origin and count, so clipping comes first. The propagation axes must already be built,
 * and both grids need nonzero spacings.
 */
#include "base_outgrd_mod.h"

#include <algorithm>
#include <cstdint>

namespace base_outgrd_mod {

using base_struct_mod::axis;

namespace {

std::int32_t nint15(float t) { return static_cast<std::int32_t>(t + 1.5f); }

float last(const axis& a) { return static_cast<float>(a.n - 1) * a.d + a.o; }

// Output axis (n, o) of one spatial axis; its interval is the image interval.
void window_axis(axis& out, const axis& img, const axis& pro) {
    const float oi = img.o, di = img.d, op = pro.o;
    const float imax = last(img), pmax = last(pro);
    out.d = di;
    // A propagation axis with fewer than two samples does not clip: the whole image axis is kept.
    if (pro.n < 2) {
        out.n = img.n;
        out.o = oi;
    } else if (oi > op) {
        out.o = oi;
        if (oi > pmax)
            out.n = 0;
        else if (imax > pmax)
            out.n = nint15((pmax - out.o) / di);
        else
            out.n = nint15((imax - out.o) / di);
    } else {
        if (imax < op) {
            out.n = 0;
            out.o = oi;
        } else {
            // The origin snaps to the image sample nearest op, so it may lie up to half an
            // interval before op. With oi = 0, di = 10 and op = 34, nint15 gives 4 and the origin
            // is 30.
            out.o = static_cast<float>(nint15((op - oi) / di) - 1) * di + oi;
            if (imax > pmax)
                out.n = nint15((pmax - out.o) / di);
            else
                out.n = nint15((imax - out.o) / di);
        }
    }
}

void window_index(const axis& out, const axis& img, const axis& pro, std::int32_t& imin, std::int32_t& imax,
                  std::int32_t& pmin, std::int32_t& pmax) {
    const float o = out.o, oi = img.o, di = img.d, op = pro.o, dp = pro.d;
    const float span = static_cast<float>(out.n - 1) * di;
    // Where window_axis found no overlap, o equals oi and span is -di, which gives imin = 1 and
    // imax = 0, an empty range.
    imin = nint15((o - oi) / di);
    imax = nint15(((o - oi) + span) / di);
    pmin = nint15((o - op) / dp);
    pmax = nint15((span + (o - op)) / dp);
}

}  // namespace

void base_outgrd_gen3d(base_struct_mod::out_grid& ogrid, const base_struct_mod::img_grid& igrid,
                       base_struct_mod::pro_grid& pgrid) {
    ogrid.ax.d = igrid.ax.d;
    ogrid.ay.d = igrid.ay.d;
    ogrid.az.d = igrid.az.d;
    ogrid.ahx = igrid.ahx;
    ogrid.ahy = igrid.ahy;
    ogrid.ahz = igrid.ahz;
    ogrid.aht = igrid.aht;
    ogrid.image_jx = igrid.image_jx;
    ogrid.image_jy = igrid.image_jy;
    ogrid.image_jz = igrid.image_jz;

    window_axis(ogrid.ax, igrid.ax, pgrid.ax);
    window_axis(ogrid.ay, igrid.ay, pgrid.ay);
    window_axis(ogrid.az, igrid.az, pgrid.az);

    window_index(ogrid.ax, igrid.ax, pgrid.ax, ogrid.index_outimg_xmin, ogrid.index_outimg_xmax,
                 ogrid.index_outpro_xmin, ogrid.index_outpro_xmax);
    window_index(ogrid.ay, igrid.ay, pgrid.ay, ogrid.index_outimg_ymin, ogrid.index_outimg_ymax,
                 ogrid.index_outpro_ymin, ogrid.index_outpro_ymax);
    window_index(ogrid.az, igrid.az, pgrid.az, ogrid.index_outimg_zmin, ogrid.index_outimg_zmax,
                 ogrid.index_outpro_zmin, ogrid.index_outpro_zmax);

    // Rounding can carry the window past the last propagation depth, hence the cap. With both
    // origins 0, ten propagation depths 10 apart and a deeper image sampled every 20, the window
    // ends at 100, index 11, and nzstep becomes 10.
    pgrid.nzstep = std::min(ogrid.index_outpro_zmax, pgrid.az.n);
}

}  // namespace base_outgrd_mod
