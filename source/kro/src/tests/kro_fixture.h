// Axes, output and propagation grids, offset index tables and stop checks
// shared by the kro module tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base_struct_mod.h"
#include "child.h"
#include "farray.h"

namespace kro_test {

using base_struct_mod::axis;
using base_struct_mod::out_grid;
using base_struct_mod::pro_grid;
using itab = core::FArray<std::int32_t, 2>;

// An axis of n samples at spacing d from origin o.
inline axis ax1(int n, float d = 1.0f, float o = 0.0f) {
    axis a;
    a.n = n;
    a.d = d;
    a.o = o;
    return a;
}

struct Grids {
    out_grid og;
    pro_grid pg;
};

// Propagation grid nx by ny at spacing d; image window from (ix0, iy0) every
// (jx, jy) samples, nmx by nmy points; offsets (nh, oh, dh) per axis; the
// window starts at depth sample iz0.
inline Grids make_grids(int nx, int ny, float d, int ix0, int iy0, int jx, int jy, int nmx, int nmy, axis ahx,
                        axis ahy, int iz0) {
    Grids g;
    g.pg.ax = {nx, d, 0.0f};
    g.pg.ay = {ny, d, 0.0f};
    g.og.ax = {nmx, d * jx, 0.0f};
    g.og.ay = {nmy, d * jy, 0.0f};
    g.og.ahx = ahx;
    g.og.ahy = ahy;
    g.og.index_outpro_xmin = ix0;
    g.og.index_outpro_ymin = iy0;
    g.og.index_outpro_zmin = iz0;
    g.og.image_jx = jx;
    g.og.image_jy = jy;
    return g;
}

struct Tables {
    itab mxs, mxr, mys, myr;
    explicit Tables(const out_grid& og)
        : mxs(og.ahx.n, og.ax.n), mxr(og.ahx.n, og.ax.n), mys(og.ahy.n, og.ay.n), myr(og.ahy.n, og.ay.n) {}
};

// The values of a data file of big-endian floats.
inline std::vector<float> data_floats(const std::string& path) {
    const std::string bytes = testsupport::read_file(path);
    std::vector<float> v(bytes.size() / 4);
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::uint32_t u = 0;
        for (int b = 0; b < 4; ++b) u = (u << 8) | static_cast<unsigned char>(bytes[4 * i + b]);
        std::memcpy(&v[i], &u, 4);
    }
    return v;
}

// A stop of the numerical code: what runs into it and its message.
struct Stop {
    std::string name;
    std::function<void()> run;
    std::string err;
};

// Each stop, run in a child process, ends with status 3 and exactly its
// message on standard error.
inline void expect_stops(const std::vector<Stop>& stops) {
    for (const auto& s : stops) {
        SCOPED_TRACE(s.name);
        const auto r = testsupport::run_child([&s] {
            s.run();
            return 0;
        });
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, s.err);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace kro_test
