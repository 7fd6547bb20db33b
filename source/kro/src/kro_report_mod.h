// Grid report of one shot group on standard error.
#pragma once

#include <cstdint>

#include "base_struct_mod.h"

namespace kro_report_mod {

// Prints the 40-line report of shot group ish: source position, receivers,
// and the velocity, propagation, output and image grids.
void kro_report(const base_struct_mod::dat_grid& dgrid, const base_struct_mod::vel_grid& vgrid,
                const base_struct_mod::pro_grid& pgrid, const base_struct_mod::out_grid& ogrid,
                const base_struct_mod::img_grid& igrid, std::int32_t ish);

}  // namespace kro_report_mod
