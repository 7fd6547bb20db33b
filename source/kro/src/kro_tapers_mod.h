// Lateral edge tapers of a frequency slice: the first and last ntpx columns
// and the first and last ntpy rows are scaled by a rising half Hamming window
// (0.08 at the edge, 1.0 innermost), mirrored at the far edge. One instance,
// set up once per run in serial code; the taper vectors stay owned by the
// caller. kro_tapers_oper only reads the state and may run on many threads.
#pragma once

#include <cstdint>

#include "base_fftwv3_mod.h"
#include "farray.h"

namespace kro_tapers_mod {

// Refers to tapx_in and tapy_in (at least ntpx_in and ntpy_in elements; they
// must outlive their use), stores the lengths and fills the vectors:
// element i of n is 0.54 - 0.46 cos(pi (i-1)/(n-1)), 1.0 for n = 1, nothing
// for n < 1. Returns 0.
std::int32_t kro_tapers_init(core::FArray<float, 1>& tapx_in, core::FArray<float, 1>& tapy_in, std::int32_t ntpx_in,
                             std::int32_t ntpy_in);

// Tapers wfld_slice (nx, ny) in place: x edges, then y edges; a taper longer
// than the slice is cut to it. Returns 0.
std::int32_t kro_tapers_oper(const base_fftwv3_mod::fft_block<2>& wfld_slice, std::int32_t nx, std::int32_t ny);

// Lengths back to 0, references dropped. Returns 0.
std::int32_t kro_tapers_clos();

}  // namespace kro_tapers_mod
