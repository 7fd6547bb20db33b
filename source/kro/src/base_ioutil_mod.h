// One regular axis moved between a program and the history of a data set
// named by its tag: keys n<k>, d<k>, o<k> for axis k (1 to 9).
#pragma once

#include <optional>
#include <string_view>

#include "base_struct_mod.h"

namespace base_ioutil_mod {

// Reads axis ndim of the history of filetag into ax, in the order n, d, o.
// A missing key takes its default when one is given, else ends the run
// ("missing history value: ").
void hinaxis(std::string_view filetag, base_struct_mod::axis& ax, int ndim,
             std::optional<int> ndefault = std::nullopt,
             std::optional<float> ddefault = std::nullopt,
             std::optional<float> odefault = std::nullopt);

// Writes ax as axis ndim into the history of filetag: n (integer), then d
// and o (reals), one line each.
void houaxis(std::string_view filetag, const base_struct_mod::axis& ax, int ndim);

}  // namespace base_ioutil_mod
