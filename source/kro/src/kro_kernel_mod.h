// Operator kernels: module state, set-up from parameters and histories, and
// the memory prediction of a run.
#pragma once
#include <cstdint>

#include "base_struct_mod.h"
#include "fixstr.h"
#include "kro_struct_mod.h"

namespace kro_kernel_mod {

// ---- module state (written by the set-up) --------------------------------
inline base_struct_mod::dat_grid dgrid;
inline base_struct_mod::pro_grid pgrid;
inline base_struct_mod::vel_grid vgrid;
inline base_struct_mod::out_grid ogrid;
inline base_struct_mod::img_grid igrid;
inline kro_struct_mod::hes_grid hgrid;
inline base_struct_mod::block wblock;
inline kro_struct_mod::kro_ftag ftag_;
inline std::int32_t nth = 0;
inline std::int32_t ompchunk = 0;
inline bool report = false;
inline bool memchk = false;
inline bool wntwfs = false;
inline bool wntwfr = false;
inline bool bIllumBal_ = false;
inline bool imgfwd_oper = false;
inline std::int32_t imgfwd_sign = 0;
inline bool tombwd_oper = false;
inline std::int32_t tombwd_sign = 0;
inline std::int32_t bscnop = 0;
inline core::FixStr<6> bsctyp;
inline core::FixStr<6> bsccoe;
inline std::int32_t nzrept = 0;

// Reads the operator parameters, sets up the mode's data sets and histories,
// the thread count, the first shot group's grids and the frequency blocks,
// and predicts the memory use (with memchk, the default, the run reports and
// stops there). The grids and the tag table are handed back as copies.
void kro_kernel_init(base_struct_mod::dat_grid& dgrid_out, base_struct_mod::pro_grid& pgrid_out,
                     base_struct_mod::vel_grid& vgrid_out, base_struct_mod::img_grid& igrid_out,
                     kro_struct_mod::hes_grid& hgrid_out, kro_struct_mod::kro_ftag& ftag_out_);

// Predicted memory of the run's arrays in gigabytes, from the module state.
double kro_memory_size();

// With memchk: prints the predicted memory use and ends the run (status 0).
// Otherwise does nothing.
void kro_memory_chck(bool memchk);

// Releases nothing. Returns 0.
int kro_kernel_clos();

}  // namespace kro_kernel_mod
