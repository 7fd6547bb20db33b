// Propagation grid of one shot group.
#pragma once

#include "base_struct_mod.h"

namespace base_progrd_mod {

// Builds pgrid on the velocity sampling from the receiver box (and the source
// unless comsou), padded by the border counts; stops when it leaves the
// velocity model.
void base_progrd_gen3d(base_struct_mod::pro_grid& pgrid, const base_struct_mod::dat_grid& dgrid,
                       const base_struct_mod::vel_grid& vgrid);

}  // namespace base_progrd_mod
