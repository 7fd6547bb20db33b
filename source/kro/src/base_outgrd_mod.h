// Output window of one shot group: the part of the image grid that its
// propagation grid covers.
#pragma once

#include "base_struct_mod.h"

namespace base_outgrd_mod {

// Fills every field of ogrid and sets pgrid.nzstep.
void base_outgrd_gen3d(base_struct_mod::out_grid& ogrid, const base_struct_mod::img_grid& igrid,
                       base_struct_mod::pro_grid& pgrid);

}  // namespace base_outgrd_mod
