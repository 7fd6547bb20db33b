// Per-thread FFT plan pairs: for each thread t one forward and one inverse
// in-place 2-D plan on slice t of a stack of work slices. Made in serial
// set-up code; inside a parallel region thread t (from 0) executes only
// plans t + 1 of both arrays, each on its own slice. The FFTW plans are made
// once, on slice 1, and shared by the plans of the other slices (every slice
// of a stack starts on a 64-byte boundary, so all have slice 1's FFTW
// alignment): planning is paid once and every thread runs the same algorithm.
#pragma once

#include <cstdint>

#include "base_fftwv3_mod.h"
#include "farray.h"

namespace kro_fftwv3_mod {

using plan_array = core::FArray<base_fftwv3_mod::plan_2d, 1>;
using slice_stack = base_fftwv3_mod::fft_stack<2>;

// plan_2dxf(t) forward (flag 1) and plan_2dxi(t) inverse (flag -1) on slice t
// of wfld_slice (nx by ny), t = 1..nthread in order; nothing for nthread <= 0.
// Plan arrays shorter than nthread or not indexed from 1 are made 1..nthread;
// wfld_slice must have extents (nx, ny, >= nthread). Planning overwrites
// slice 1.
void kro_fftw_init(plan_array& plan_2dxf, plan_array& plan_2dxi, const std::shared_ptr<slice_stack>& wfld_slice,
                   std::int32_t nx, std::int32_t ny, std::int32_t nthread);

// Releases plans 1..nthread of both arrays (forward, then inverse, per t);
// indices outside an array are skipped.
void kro_fftw_clos(plan_array& plan_2dxf, plan_array& plan_2dxi, std::int32_t nthread);

}  // namespace kro_fftwv3_mod
