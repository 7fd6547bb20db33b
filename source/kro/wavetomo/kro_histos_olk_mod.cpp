/*
 * Sets up the imitation mode by handing the shared adjoint set-up the source data set in both data
 * slots, together with a callback that checks the axes of the background image.
 */
#include "kro_histos_olk_mod.h"

#include <cstdint>

#include "base_ioutil_mod.h"
#include "vak_surface.h"

namespace kro_histos_olk_mod {

void kro_histos_tomimit(base_struct_mod::dat_grid& dgrid, base_struct_mod::pro_grid& pgrid,
                        base_struct_mod::vel_grid& vgrid, base_struct_mod::img_grid& igrid, tag csou_,
                        tag bvel_, tag dvel_, tag dimg_, tag sril_, tag bimgh0_) {
    // No receiver data in this mode: the data geometry is the source's.
    kro_histos_mod::detail::tomography_adjoint(dgrid, pgrid, vgrid, igrid, csou_, csou_, bvel_, dvel_, dimg_,
                                               sril_, [&] {
        base_struct_mod::axis a[5];
        // Axes are numbered from 1 but stored from 0: a[0] and a[1] are the offsets, a[2] to a[4]
        // x, y and z.
        for (int i = 0; i < 5; ++i) base_ioutil_mod::hinaxis(bimgh0_, a[i], i + 1);
        if (a[0].n != 1 || a[1].n != 1 || a[2].n != igrid.ax.n || a[3].n != igrid.ay.n || a[4].n != igrid.az.n) {
            static const char msg[] = "ERROR: the dimension of bimgh0_ and dimg_ are not consistent with each other!";
            vakerr_(msg, sizeof msg - 1);
        }
    });
}

}  // namespace kro_histos_olk_mod
