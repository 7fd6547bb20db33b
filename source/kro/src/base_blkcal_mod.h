// Partition of a regular axis into blocks of a fixed number of samples.
#pragma once

#include "base_struct_mod.h"

namespace base_blkcal_mod {

// Cuts ax into blocks of xblock.ns samples (the last one shorter when ax.n is
// not a multiple of ns) and fills every other field of xblock, re-creating its
// arrays. A block size below 1 or a negative sample count stops the program.
void base_blkcal(base_struct_mod::block& xblock, const base_struct_mod::axis& ax);

}  // namespace base_blkcal_mod
