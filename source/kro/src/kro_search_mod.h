// Search directions of a velocity update from gradient cubes held in data
// sets (steepest descent and nonlinear conjugate gradients) and a line search
// along such a direction. Every cube is a
// real single-precision (nx, ny, nz) cube on the sample counts of the caller's
// velocity axes, read and written whole; no state survives a call.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base_struct_mod.h"
#include "fixstr.h"
#include "kro_struct_mod.h"

namespace kro_search_mod {

// Added to the denominator of the conjugate-gradient factor: 2^-52.
inline constexpr double beta_eps = 2.220446049250313e-16;

// srch = -grdo, sample by sample in single precision. `before_write` runs
// once grdo is read, before srch is written (the caller's history entries of
// srch, so that a run that cannot read grdo leaves srch as it was). Refused
// (status 3) before grdo is read: a grdo_ or srch_ (then in that order) whose
// history gives an esize other than 4, a data format other than one of 4-byte
// floats (xdr_float, native_float, tmc_float) or an axis beyond the third of
// a length other than 1. A direction with a sample that is not finite stops
// the run (status 3) before srch is written. Returns 0.
std::int32_t kro_sdstep_oper(std::string_view srch_, std::string_view grdo_,
                             const base_struct_mod::vel_grid& vgrid,
                             const std::function<void()>& before_write = {});

// Polak-Ribiere update from the previous gradient (grdo_), the current one
// (grdp_) and the previous direction (srch_):
//   beta = max(sum grdp*(grdp - grdo) / (sum grdo^2 + beta_eps), 0), 0 on
//   restart or when the quotient is not a number; srch = -grdp + beta*srch.
// The new direction goes to srch_ and the current gradient to grdo_.
// Refused (status 3) before any cube is read, the data sets in the order
// grdo_, grdp_, srch_: one whose history gives an esize other than 4, a data
// format other than one of 4-byte floats or an axis beyond the third of a
// length other than 1; a grdp_ or srch_ whose history gives another n1, n2 or
// n3 than the caller's axes, or whose data hold fewer samples. Refused before
// anything is written: a new direction or current gradient with a sample that
// is not finite. `before_write` runs once every cube is read and checked,
// before srch and grdo are written. Returns 0.
std::int32_t kro_cgstep_oper(std::string_view srch_, std::string_view grdo_,
                             std::string_view grdp_, const base_struct_mod::vel_grid& vgrid,
                             bool restart, const std::function<void()>& before_write = {});

// One step of a line search on the velocity of bvel_ along the direction of
// srch_, scaled to a largest magnitude of 1 (S). Trial i = 1 .. nsrc writes
// V0 + (alph*i)*S to bvel_, migrates the data of csou_ and crec_ into bimg_
// (kro_kernel_mod::kro_kerimg_oper) and takes the objective of the image
// residuals (kro_restom_mod::kro_restom_oper with hess_, imsk_, igrid, hgrid
// and the arguments from hcut on). The trial of smallest objective, the later
// one among equals, is accepted when its value does not exceed fobj: bvel_
// gets its velocity, fobj its value and alph its step length divided by
// (nsrc + 1)/2. Otherwise bvel_ gets V0 back and alph is halved. bimg_ keeps
// the residual of the last trial. Needs the kernel set-up for imaging in this
// process. An objtyp the residuals do not know, a dsotyp that its offset
// weights do not know, nsrc below 1 and a direction that is zero everywhere
// (or not finite) stop the run (status 3) before bvel_ is written. Returns 0.
std::int32_t kro_linsec_oper(std::string_view csou_, std::string_view crec_, std::string_view bvel_,
                             std::string_view bimg_, std::string_view hess_, std::string_view srch_,
                             std::string_view imsk_, const base_struct_mod::vel_grid& vgrid,
                             const base_struct_mod::img_grid& igrid, const kro_struct_mod::hes_grid& hgrid,
                             std::int32_t nsrc, float& alph, double& fobj, float hcut, std::int32_t dsotyp,
                             bool dsorms, const core::FixStr<6>& objtyp, float objeps, bool grdfix);

// The objective of trial i, called after the trial's velocity was written.
using trial_objective = std::function<double(std::int32_t i)>;

// The same step with the objective of every trial from `objective`.
std::int32_t kro_linsec_oper(std::string_view bvel_, std::string_view srch_,
                             const base_struct_mod::vel_grid& vgrid, std::int32_t nsrc, float& alph,
                             double& fobj, const trial_objective& objective);

}  // namespace kro_search_mod
