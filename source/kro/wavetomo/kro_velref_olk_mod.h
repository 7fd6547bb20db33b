// wavetomo's reference velocities of one depth slice. One to three
// references as the library picks them (mean; extremes; extremes and mean);
// from four on the minimum, the maximum and, between them, the slice values
// at evenly spaced ranks (quantiles), printed as "vrefs by quantile:" and the
// whole list. The count is the library's (kro_velref_mod::kro_velref_init
// and kro_velref_clos); oper runs in serial code once per depth slice.
#pragma once

#include <cstdint>
#include <span>

#include "farray.h"

namespace kro_velref_olk_mod {

// vref_slice(1..nvrf) receives the list of vmod_slice, every further element
// 0.0. A list shorter than nvrf ends the run (status 23, "ERROR: nref larger
// than the size of vref_slice(:)"); with nvrf of 0 or less the list is only
// cleared. Ranks below 1 (an empty or tiny slice) are taken as 1 and ranks
// past the slice as its last; an empty slice leaves the inner elements 0.
// Returns 0.
std::int32_t kro_velref_oper(const core::FArray<float, 2>& vmod_slice, core::FArray<float, 1>& vref_slice);

// The k-th smallest element of x (duplicates counted), 1 <= k <= size of x;
// x is not changed. A rank outside that range stops the run.
float quantile(std::int32_t k, std::span<const float> x);

}  // namespace kro_velref_olk_mod
