// Windows of the propagation grid and of the image grid in the velocity grid.
#pragma once

#include "base_struct_mod.h"

namespace base_velgrd_mod {

// Sets the index windows of vgrid; stops when the propagation window leaves
// the velocity grid.
void base_velgrd_gen3d(base_struct_mod::vel_grid& vgrid, const base_struct_mod::pro_grid& pgrid,
                       const base_struct_mod::img_grid& igrid);

}  // namespace base_velgrd_mod
