// Records used only by the kro modules: the Hessian grid and the run's tag
// table. The shared grid records are those of base_struct_mod.
#pragma once

#include <cstdint>

#include "base_struct_mod.h"
#include "fixstr.h"

namespace kro_struct_mod {

using base_struct_mod::axis;
using base_struct_mod::block;
using base_struct_mod::dat_grid;
using base_struct_mod::img_grid;
using base_struct_mod::out_grid;
using base_struct_mod::pro_grid;
using base_struct_mod::vel_grid;

// Hessian grid.
struct hes_grid {
    axis ax_modl;
    axis ay_modl;
    axis az_modl;
    axis ahx_modl;
    axis ahy_modl;
    axis ax_offd;
    axis ay_offd;
    axis az_offd;
    axis ahx_offd;
    axis ahy_offd;
    axis asx;
    axis asy;
    std::int32_t nx_offd_pad_beg = 0;
    std::int32_t nx_offd_pad_end = 0;
    std::int32_t ny_offd_pad_beg = 0;
    std::int32_t ny_offd_pad_end = 0;
    std::int32_t nz_offd_pad_beg = 0;
    std::int32_t nz_offd_pad_end = 0;
    std::int32_t hestyp = 0;
    std::int32_t rdmtyp = 0;
    bool wnthes = false;
    bool difsou = false;
    bool grecin = false;
};

// Tag table of a run: the names of the run's data sets, each a 256-character
// blank-padded field. The set-up fills it.
struct kro_ftag {
    core::FixStr<256> csou_;
    core::FixStr<256> crec_;
    core::FixStr<256> bvel_;
    core::FixStr<256> bimg_;
    core::FixStr<256> dvel_;
    core::FixStr<256> sril_;
    core::FixStr<256> dimg_;
    core::FixStr<256> bwfs_;
    core::FixStr<256> bwfr_;
    core::FixStr<256> dwfs_;
    core::FixStr<256> dwfr_;
    core::FixStr<256> srch_;
    core::FixStr<256> grdo_;
    core::FixStr<256> grdp_;
    core::FixStr<256> gsou_;
    core::FixStr<256> grec_;
    core::FixStr<256> sfnc_;
    core::FixStr<256> hess_;
    core::FixStr<256> imsk_;
    core::FixStr<256> gmsk_;
    core::FixStr<256> hsou_;
};

}  // namespace kro_struct_mod
