// History set-up of wavetomo's imitation mode "tomimi": the adjoint
// tomography with the zero-offset background image "bimgh0" in place of
// receiver data.
#pragma once

#include "base_struct_mod.h"
#include "kro_histos_mod.h"

namespace kro_histos_olk_mod {

using kro_histos_mod::tag;

// Fills dgrid (receiver, frequency and shot axes 1 to 5 of the source
// history csou_; with dgrid.comsou its trace and shot counts, else 1 and 1;
// with dgrid.offset the receiver origins kept as for the other modes), the
// padding of pgrid, the velocity axes of bvel_ and the image grid of dimg_
// (shot axes from its axes 6 and 7 unless igrid.stkimg), checks bimgh0_
// (axes 1 to 5 required; n1 = n2 = 1 and n3 to n5 those of dimg_, else
// "ERROR: the dimension of bimgh0_ and dimg_ are not consistent with each
// other!", status 23) and writes the velocity axes, labelled "x", "y", "z",
// into the histories of dvel_ and sril_. The data sets are open before the
// call; failures end the run before any history is written.
void kro_histos_tomimit(base_struct_mod::dat_grid& dgrid, base_struct_mod::pro_grid& pgrid,
                        base_struct_mod::vel_grid& vgrid, base_struct_mod::img_grid& igrid, tag csou_,
                        tag bvel_, tag dvel_, tag dimg_, tag sril_, tag bimgh0_);

}  // namespace kro_histos_olk_mod
