// wavetomo's operator kernels: the tomography operator over the shot groups
// of a survey, forward ("tomfwd"), adjoint ("tomadj") and the adjoint
// imitation ("tomimi"), on a kernel record set up as the library's kernels
// are, with wavetomo's variant (its three modes, tag "bimgh0", progress
// markers, per-thread interpolation weights).
//
// kro_kernel_init once, then kro_kertom_oper once. The kernels share the
// block's frequencies out over the run's threads; each thread works on its
// own slices, plan pairs, work arrays and output copies, which serial code
// sums in ascending thread slot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base_struct_mod.h"
#include "fixstr.h"
#include "kro_kernel_mod.h"
#include "kro_struct_mod.h"

namespace kro_kernel_olk_mod {

using tag_t = core::FixStr<256>;

// The tag table of wavetomo: the library's 21 fields and "bimgh0".
struct kro_ftag : kro_struct_mod::kro_ftag {
    tag_t bimgh0_;
};

// The kernel set-up of wavetomo: parameters, refusals, the mode's data sets
// and histories, threads, first shot group, blocks, memory prediction (with
// memchk, the default, it reports and stops), arrays, maps, tapers, plans.
// Hands out copies of the grids and of the tag table.
void kro_kernel_init(base_struct_mod::dat_grid& dgrid_out, base_struct_mod::pro_grid& pgrid_out,
                     base_struct_mod::vel_grid& vgrid_out, base_struct_mod::img_grid& igrid_out,
                     kro_struct_mod::hes_grid& hgrid_out, kro_ftag& ftag_out_);

// Predicted memory of the run in gigabytes, and its report and stop.
double kro_memory_size();
void kro_memory_chck(bool memchk);

// The tomography operator over every shot group: adjoint (adj) or forward;
// imit runs the imitation kernel with "bimgh0" in the place of crec_.
// The inputs are checked first (kro_kernel_mod::check_tomography_inputs),
// then the output histories the set-up holds are written. Unless add, the
// outputs ("dvel" and, with bIllumBal, "srIl" in the adjoint; "dimg" in the
// forward) are zero-filled first; with add, an output that holds no data yet
// reads as zeros. Returns 0.
int kro_kertom_oper(bool adj, bool add, const tag_t& csou_, const tag_t& crec_, const tag_t& bvel_,
                    const tag_t& dvel_, const tag_t& dimg_, const tag_t& sril_, bool imit);

// A whole wavetomo run: kro_kernel_init, then kro_kertom_oper in the mode
// the set-up read (tomfwd forward; tomadj, and tomimi with "bimgh0",
// adjoint). Returns the mode.
std::string kro_kertom_run(bool add);

// The per-group arrays again when the output grid's counts differ from the
// given ones.
void kro_arrays_rset(std::int32_t ogrid_nx_bak, std::int32_t ogrid_ny_bak, std::int32_t ogrid_nz_bak);

// The tomography kernel and the imitation kernel of one shot group (tags in
// the order csou, crec or bimgh0, bvel, dvel, srIl, dimg); add is not read.
void kro_tom1st(bool adj, bool add, std::string_view csou_, std::string_view crec_, std::string_view bvel_,
                std::string_view dvel_, std::string_view sril_, std::string_view dimg_, std::int32_t ish,
                std::int32_t ishx, std::int32_t ishy);
void kro_tomo_imit_1st(bool adj, bool add, std::string_view csou_, std::string_view crec_,
                       std::string_view bvel_, std::string_view dvel_, std::string_view sril_,
                       std::string_view dimg_, std::int32_t ish, std::int32_t ishx, std::int32_t ishy);

// Releases nothing. Returns 0.
int kro_kernel_clos();

}  // namespace kro_kernel_olk_mod
