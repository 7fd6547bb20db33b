// Image-domain objectives of a stacked subsurface-offset image and their
// residuals. The image of tag bimg_ is read depth slice by depth slice and
// each slice is overwritten with its residual; fobj receives the objective.
//   "imgpow": -1/2 sum I^2, residual -I; with the Hessian (hgrid.wnthes)
//             -sum I^2/(H + 1e-5), residual -I/sqrt(H + 1e-5).
//   "offdso": 1/2 sum (W I)^2, residual W W I (W: kro_offdso_mod weights);
//             with dsorms 1/2 sum_xy D/(E + eps), D and E the column energies
//             of W I and I over every depth and offset; with grdfix the
//             residual's hx planes are differenced.
//   "combos": "offdso" minus objeps/2 times the energy of the zero-offset
//             image.
// Any other objtyp does nothing. The image mask (igrid.imgmsk, tag imsk_)
// multiplies every slice as it is read. Sums over a slice are formed in
// single precision and added to the objective in double precision.
#pragma once

#include <cstdint>
#include <string_view>

#include "base_struct_mod.h"
#include "fixstr.h"
#include "kro_struct_mod.h"

namespace kro_restom_mod {

// Returns 0. A complex image, an image with more than one shot position
// that is not stacked, or (where the zero offset is used: "combos", and
// "offdso" with dsorms and grdfix) offset axes without the zero offset stop
// the program (status 3) before any data set is read.
std::int32_t kro_restom_oper(std::string_view bimg_, std::string_view hess_, std::string_view imsk_,
                             const base_struct_mod::img_grid& igrid,
                             const kro_struct_mod::hes_grid& hgrid, double& fobj, float hcut,
                             std::int32_t dsotyp, bool dsorms, const core::FixStr<6>& objtyp,
                             float objeps, bool grdfix);

// True for the objectives the residuals compute: "imgpow", "offdso",
// "combos" (compared exactly).
bool objective_known(const core::FixStr<6>& objtyp);

// True for the objectives that weight the offsets ("offdso", "combos"), so
// that their dsotyp is used.
bool offset_weighted(const core::FixStr<6>& objtyp);

namespace detail {

// Index (from 1) of the offset sample nearest to 0: int((0 - o)/d + 1.5),
// truncated towards zero; 0 when that is not a finite 4-byte integer.
std::int32_t zero_offset_index(const base_struct_mod::axis& a);

// Differencing of the hx planes (hy index 1) of a residual slice: planes
// k = 1 .. nhx/2 become imag(k+1) - imag(k), and right after each of them
// plane nhx-k+1 becomes imag(nhx-k) - imag(nhx-k+1).
void difference_offsets(core::FArray<float, 4>& imag);

}  // namespace detail

}  // namespace kro_restom_mod
