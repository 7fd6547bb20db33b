// Reference velocities of one depth slice: the velocities with which the
// multi-reference extrapolators step every frequency of that depth.
//   1 reference:  the mean of the slice;
//   2 references: minimum and maximum;
//   3 references: minimum, mean, maximum;
//   4 or more:    minimum, an evenly spaced set between the secondary
//                 extremes (the extremes of the values more than 50.0 away
//                 from the primary ones), maximum.
// init per shot group, oper per depth slice and clos at the end of the group,
// all in serial code; the list is then only read by the threads.
#pragma once

#include <cstdint>

#include "farray.h"

namespace kro_velref_mod {

// Stores the number of reference velocities to pick. Returns 0.
std::int32_t kro_velref_init(std::int32_t nvrf_in);

// vref_slice(1..nvrf) receives the list of the slice vmod_slice, every
// further element 0.0. A list shorter than nvrf ends the run (status 23,
// "ERROR: nref larger than the size of vref_slice(:)"). With nvrf of 0 or
// less the list is only cleared. Returns 0.
std::int32_t kro_velref_oper(const core::FArray<float, 2>& vmod_slice, core::FArray<float, 1>& vref_slice);

// Sets the count back to 0. Returns 0.
std::int32_t kro_velref_clos();

// The count in force (0 before init and after clos).
std::int32_t kro_velref_nvrf();

// Minimum, maximum and single-precision sum (in storage order) of a slice;
// an empty slice gives the largest finite float, its negative and 0.
struct slice_stats {
    float vmin;
    float vmax;
    float vsum;
};
slice_stats kro_velref_stats(const core::FArray<float, 2>& vmod_slice);

// The part of kro_velref_oper that every selection shares: the length check,
// the cleared list and the lists of one to three references. Returns true
// when the list is complete, false when nvrf is 4 or more (elements 1 and
// nvrf then hold the minimum and the maximum, the others 0).
bool kro_velref_few(const core::FArray<float, 2>& vmod_slice, core::FArray<float, 1>& vref_slice);

}  // namespace kro_velref_mod
