// Rising half of a Hamming window.
#pragma once

#include <cstdint>

#include "farray.h"

namespace base_window_mod {

// win(i) = 0.54 - 0.46 cos(pi (i-1)/(n-1)) for i = 1..n (1 when n is 1);
// nothing is written for n < 1, nor past element n. A vector shorter than n
// stops the program.
void hammiwin1d(core::FArray<float, 1>& win, std::int32_t n);

}  // namespace base_window_mod
