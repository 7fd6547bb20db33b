// Cubic B-spline operators between a knot grid of coefficients (modl) and a
// finer regular data grid (data), in one, two and three dimensions, each
// with its exact adjoint. The axes are module state set by the _init
// procedures; an _init sets only the axes of its dimensionality.
#pragma once

#include <cstdint>

#include "base_struct_mod.h"
#include "farray.h"

namespace base_spline_mod {

using base_struct_mod::axis;

// The module's settings: data axes and knot axes, written by the _init
// procedures only.
struct state {
    axis axd, ayd, azd;
    axis axk, ayk, azk;
};

// The settings in force (read only).
const state& current();

// Knot spacings must be positive (a stop otherwise).
std::int32_t base_spln1d_init(const axis& axd_in, const axis& axk_in);
std::int32_t base_spln2d_init(const axis& axd_in, const axis& ayd_in, const axis& axk_in, const axis& ayk_in);
std::int32_t base_spln3d_init(const axis& axd_in, const axis& ayd_in, const axis& azd_in, const axis& axk_in,
                              const axis& ayk_in, const axis& azk_in);

// Forward (adj false): data = (data if add) + B modl; adjoint: modl = (modl if
// add) + B' data. modl has the knot counts, data the data counts.
std::int32_t base_spln1d_oper(bool adj, bool add, core::FArray<float, 1>& modl, core::FArray<float, 1>& data);
std::int32_t base_spln2d_oper(bool adj, bool add, core::FArray<float, 2>& modl, core::FArray<float, 2>& data);
std::int32_t base_spln3d_oper(bool adj, bool add, core::FArray<float, 3>& modl, core::FArray<float, 3>& data);

std::int32_t base_spln1d_clos();
std::int32_t base_spln2d_clos();
std::int32_t base_spln3d_clos();

// Cubic B-spline of knot spacing dx at x, divided by dx.
float spline(float x, float dx);

}  // namespace base_spline_mod
