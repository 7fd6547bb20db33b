/*
 * Sets up the geometry of one shot and moves samples between traces and the wavefield at the
 * source and receiver positions. kro_glocal must run first for each shot: it places the source,
 * may shift the receiver axes, derives the grids and stops the program if a point falls outside.
 * The transfer routines then recompute the same grid points without testing them again. With adj
 * set they carry traces into the wavefield, otherwise the wavefield into traces. Thin adapters let
 * one template serve both a plain wavefield and one level of a stored one.
 */
#include "kro_glocal_mod.h"

#include <algorithm>
#include <cmath>

#include "base_outgrd_mod.h"
#include "base_progrd_mod.h"
#include "base_velgrd_mod.h"
#include "console_line.h"
#include "guarded_exit.h"

namespace kro_glocal_mod {

using base_struct_mod::axis;
using base_struct_mod::dat_grid;
using base_struct_mod::pro_grid;

namespace {

// Grid column (or row) of coordinate c on axis a: nearest sample, ties to the
// later one.
std::int32_t grid_point(float c, const axis& a) {
    // With origin 1000 and step 25, coordinate 1060 gives 2.4 + 1.5 = 3.9, cut to 3, the sample at
    // 1050; the tie 1062.5 gives 4. Up to half a step before the origin still maps to 1, and
    // further out the result is below 1, which check_inside catches.
    float t = (c - a.o) / a.d + 1.5f;
    return static_cast<std::int32_t>(t);
}

float receiver_x(const dat_grid& dgrid, std::int32_t ix) {
    return dgrid.agx.o + static_cast<float>(ix - 1) * dgrid.agx.d;
}
float receiver_y(const dat_grid& dgrid, std::int32_t iy) {
    return dgrid.agy.o + static_cast<float>(iy - 1) * dgrid.agy.d;
}

// Receivers, and the source point when it is used, must fall on the grid.
void check_inside(const dat_grid& dgrid, const pro_grid& pgrid, std::int32_t ish) {
    // The transfer loops index the wavefield with these same points and no test of their own, so
    // this must pass first. With comsou the source traces sit at the receiver positions, already
    // covered by the loop, so the source point is not tested.
    const std::int32_t nx = pgrid.ax.n, ny = pgrid.ay.n;
    for (std::int32_t iy = 1; iy <= dgrid.agy.n; ++iy) {
        const std::int32_t jy = grid_point(receiver_y(dgrid, iy), pgrid.ay);
        for (std::int32_t ix = 1; ix <= dgrid.agx.n; ++ix) {
            const std::int32_t jx = grid_point(receiver_x(dgrid, ix), pgrid.ax);
            if (jx < 1 || jx > nx || jy < 1 || jy > ny) {
                core::stop_program([&] {
                    core::console_line("ERROR: receiver outside the propagation grid: ish =", ish, " ix, iy =", ix,
                                       iy, " jx, jy =", jx, jy, " nx, ny =", nx, ny);
                });
            }
        }
    }
    if (!dgrid.comsou) {
        const std::int32_t isx = pgrid.index_datpro_sx, isy = pgrid.index_datpro_sy;
        if (isx < 1 || isx > nx || isy < 1 || isy > ny) {
            core::stop_program([&] {
                core::console_line("ERROR: source outside the propagation grid: ish =", ish, " isx, isy =", isx,
                                   isy, " nx, ny =", nx, ny);
            });
        }
    }
}

// The wavefield side of an injection pair: the whole (x, y, frequency) array,
// or one level of a stored (x, y, frequency, level) wavefield.
struct field3 {
    // Held by reference, so the const call operator can still hand out writable samples of the
    // caller's array.
    core::FArray<cplx, 3>& w;
    std::int64_t nw() const { return w.extent(2); }
    cplx& operator()(std::int32_t ix, std::int32_t iy, std::int64_t iw) const { return w(ix, iy, iw); }
    void clear() const { w.fill(cplx(0.0f, 0.0f)); }
};

struct field4 {
    core::FArray<cplx, 4>& w;
    std::int64_t lev;
    std::int64_t nw() const { return w.extent(2); }
    cplx& operator()(std::int32_t ix, std::int32_t iy, std::int64_t iw) const { return w(ix, iy, iw, lev); }
    void clear() const {
        // Clears level lev alone, as one run, which works because the level is the last index. An
        // empty level is skipped, since it has no element (1, 1, 1, lev) to start from.
        const std::int64_t n = w.extent(0) * w.extent(1) * w.extent(2);
        if (n > 0) std::fill_n(&w(1, 1, 1, lev), n, cplx(0.0f, 0.0f));
    }
};

// Unless the pair adds, clears its output: the wavefield for the adjoint,
// the traces otherwise.
template <class F>
void clear_output(bool adj, bool add, const F& wfld, core::FArray<cplx, 2>& traces) {
    if (add) return;
    if (adj)
        wfld.clear();
    else
        traces.fill(cplx(0.0f, 0.0f));
}

}  // namespace

// The order matters: the source position feeds the receiver origins, these feed the propagation
// grid, and the output and velocity grids are derived from that. The final check needs the
// finished pgrid. ish counts from 1.
int kro_glocal(base_struct_mod::pro_grid& pgrid, base_struct_mod::out_grid& ogrid,
               base_struct_mod::vel_grid& vgrid, base_struct_mod::dat_grid& dgrid,
               const base_struct_mod::img_grid& igrid, const kro_struct_mod::hes_grid& /*hgrid*/,
               std::int32_t ish) {
    if (dgrid.hdrsou) {
        dgrid.sx = dgrid.hsou(1, ish);
        dgrid.sy = dgrid.hsou(2, ish);
    } else {
        if (dgrid.asx.n < 1 || dgrid.asy.n < 1) {
            core::stop_program([&] {
                core::console_line("ERROR: empty shot axes: asx%n, asy%n =", dgrid.asx.n, dgrid.asy.n);
            });
        }
        // Shots run fastest along x. With asx.n 10 and ish 23, 22 % 10 = 2 and 22 / 10 = 2, so the
        // shot is two steps from the origin on both axes, provided asy.n is at least 3. The test
        // above keeps the divisors from being zero.
        dgrid.sx = static_cast<float>((ish - 1) % dgrid.asx.n) * dgrid.asx.d + dgrid.asx.o;
        dgrid.sy = static_cast<float>(((ish - 1) / dgrid.asx.n) % dgrid.asy.n) * dgrid.asy.d + dgrid.asy.o;
    }
    if (dgrid.offset) {
        // Rebuilt from the saved offsets rather than moved on from the last origin, so shifts do
        // not add up from shot to shot.
        dgrid.agx.o = dgrid.sx + dgrid.gxmin_save;
        dgrid.agy.o = dgrid.sy + dgrid.gymin_save;
    }

    base_progrd_mod::base_progrd_gen3d(pgrid, dgrid, vgrid);
    base_outgrd_mod::base_outgrd_gen3d(ogrid, igrid, pgrid);
    base_velgrd_mod::base_velgrd_gen3d(vgrid, pgrid, igrid);

    check_inside(dgrid, pgrid, ish);
    return 0;
}

namespace {

template <class F>
int receiver_pair(bool adj, bool add, const F& wfdr, core::FArray<cplx, 2>& crec, const dat_grid& dgrid,
                  const pro_grid& pgrid) {
    // Must precede the loops, which add to what is there. Receivers that share a grid point are
    // summed in the adjoint, and each gets that point's value in the other direction.
    clear_output(adj, add, wfdr, crec);
    const std::int64_t nw = wfdr.nw();
    for (std::int32_t iy = 1; iy <= dgrid.agy.n; ++iy) {
        const std::int32_t jy = grid_point(receiver_y(dgrid, iy), pgrid.ay);
        for (std::int32_t ix = 1; ix <= dgrid.agx.n; ++ix) {
            const std::int32_t jx = grid_point(receiver_x(dgrid, ix), pgrid.ax);
            // Traces run fastest along x: with agx.n 4, ix 3 and iy 2 give trace 3 + 1 * 4 = 7.
            const std::int32_t itr = ix + (iy - 1) * dgrid.agx.n;
            if (adj) {
                for (std::int64_t iw = 1; iw <= nw; ++iw) wfdr(jx, jy, iw) = wfdr(jx, jy, iw) + crec(itr, iw);
            } else {
                for (std::int64_t iw = 1; iw <= nw; ++iw) crec(itr, iw) = crec(itr, iw) + wfdr(jx, jy, iw);
            }
        }
    }
    return 0;
}

template <class F>
int source_pair(bool adj, bool add, const F& wfds, core::FArray<cplx, 2>& csou, const dat_grid& dgrid,
                const pro_grid& pgrid) {
    clear_output(adj, add, wfds, csou);
    // The frequency count is that of the output side, so the input must have at least as many.
    const std::int64_t nw = adj ? wfds.nw() : csou.extent(1);

    // Each source trace belongs to a receiver position here. The mapping is that of receiver_pair,
    // but samples are conjugated in both directions.
    if (dgrid.comsou) {
        for (std::int32_t iy = 1; iy <= dgrid.agy.n; ++iy) {
            const std::int32_t jy = grid_point(receiver_y(dgrid, iy), pgrid.ay);
            for (std::int32_t ix = 1; ix <= dgrid.agx.n; ++ix) {
                const std::int32_t jx = grid_point(receiver_x(dgrid, ix), pgrid.ax);
                const std::int32_t itr = ix + (iy - 1) * dgrid.agx.n;
                if (adj) {
                    for (std::int64_t iw = 1; iw <= nw; ++iw)
                        wfds(jx, jy, iw) = wfds(jx, jy, iw) + std::conj(csou(itr, iw));
                } else {
                    for (std::int64_t iw = 1; iw <= nw; ++iw)
                        csou(itr, iw) = csou(itr, iw) + std::conj(wfds(jx, jy, iw));
                }
            }
        }
        return 0;
    }

    const std::int32_t isx = pgrid.index_datpro_sx, isy = pgrid.index_datpro_sy;
    if (!dgrid.smtsou) {
        if (adj) {
            for (std::int64_t iw = 1; iw <= nw; ++iw) wfds(isx, isy, iw) = std::conj(csou(1, iw));
        } else {
            for (std::int64_t iw = 1; iw <= nw; ++iw) csou(1, iw) = std::conj(wfds(isx, isy, iw));
        }
        return 0;
    }

    // Raised-cosine spread over up to 5 by 5 points, normalised by the sum of
    // the weights inside the grid.
    const float pi = 3.1415927f;
    const std::int32_t iy0 = std::max(1, isy - 2), iy1 = std::min(isy + 2, pgrid.ay.n);
    const std::int32_t ix0 = std::max(1, isx - 2), ix1 = std::min(isx + 2, pgrid.ax.n);
    auto weight = [&](std::int32_t ix, std::int32_t iy) {
        // Weights per axis are 1 at the source, 0.75 one point away and 0.25 two away; at three
        // they would be 0, hence the reach of 2. Inside the grid an axis sums to 3 and s is 9; at
        // a corner it is 2 * 2 = 4. The source lies on the grid, so s is not zero.
        const float wx = 0.5f * std::cos(pi * static_cast<float>(ix - isx) / 3.0f) + 0.5f;
        const float wy = 0.5f * std::cos(pi * static_cast<float>(iy - isy) / 3.0f) + 0.5f;
        return wx * wy;
    };
    float s = 0.0f;
    for (std::int32_t iy = iy0; iy <= iy1; ++iy)
        for (std::int32_t ix = ix0; ix <= ix1; ++ix) s = s + weight(ix, iy);

    // Both directions use the same weights and the same s, so a change to one must be made to the
    // other to keep them a matching pair.
    if (adj) {
        for (std::int32_t iy = iy0; iy <= iy1; ++iy)
            for (std::int32_t ix = ix0; ix <= ix1; ++ix) {
                const float w = weight(ix, iy);
                for (std::int64_t iw = 1; iw <= nw; ++iw)
                    wfds(ix, iy, iw) = wfds(ix, iy, iw) + w * std::conj(csou(1, iw)) / s;
            }
    } else {
        for (std::int64_t iw = 1; iw <= nw; ++iw) {
            cplx sum(0.0f, 0.0f);
            for (std::int32_t iy = iy0; iy <= iy1; ++iy)
                for (std::int32_t ix = ix0; ix <= ix1; ++ix) sum = sum + weight(ix, iy) * std::conj(wfds(ix, iy, iw));
            csou(1, iw) = csou(1, iw) + sum / s;
        }
    }
    return 0;
}

}  // namespace

int kro_wfs_init(bool adj, bool add, core::FArray<cplx, 3>& wfds, core::FArray<cplx, 2>& csou,
                 const base_struct_mod::dat_grid& dgrid, const base_struct_mod::pro_grid& pgrid) {
    return source_pair(adj, add, field3{wfds}, csou, dgrid, pgrid);
}

// lev counts from 1, and the other levels of wfds stay untouched, even when the output is cleared.
int kro_wfs_init(bool adj, bool add, core::FArray<cplx, 4>& wfds, std::int64_t lev, core::FArray<cplx, 2>& csou,
                 const base_struct_mod::dat_grid& dgrid, const base_struct_mod::pro_grid& pgrid) {
    return source_pair(adj, add, field4{wfds, lev}, csou, dgrid, pgrid);
}

int kro_wfr_init(bool adj, bool add, core::FArray<cplx, 3>& wfdr, core::FArray<cplx, 2>& crec,
                 const base_struct_mod::dat_grid& dgrid, const base_struct_mod::pro_grid& pgrid) {
    return receiver_pair(adj, add, field3{wfdr}, crec, dgrid, pgrid);
}

int kro_wfr_init(bool adj, bool add, core::FArray<cplx, 4>& wfdr, std::int64_t lev, core::FArray<cplx, 2>& crec,
                 const base_struct_mod::dat_grid& dgrid, const base_struct_mod::pro_grid& pgrid) {
    return receiver_pair(adj, add, field4{wfdr, lev}, crec, dgrid, pgrid);
}

}  // namespace kro_glocal_mod
