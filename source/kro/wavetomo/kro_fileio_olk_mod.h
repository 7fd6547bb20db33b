// Window access to wavetomo's zero-offset background image "bimgh0": the
// image layout (x, y, z, shot x, shot y of the image grid) with both
// subsurface-offset axes of one sample.
#pragma once

#include <cstdint>
#include <string_view>

#include "base_struct_mod.h"
#include "farray.h"

namespace kro_fileio_olk_mod {

// Slice modl(1, 1, x, y) at image depth jz of shot position (jsx, jsy): the
// output grid's lateral window. flag "reed" zero-fills modl and reads,
// "rite" writes; a failed window ends the run ("dak_io_imag: trouble
// reading image file" or "... writing ..."), and so does any other flag
// ("you have to specify the flag for dak_io_imag()"), status 23.
void kro_fio_rimgh0(core::FArray<float, 4>& modl, const base_struct_mod::img_grid& igrid,
                    const base_struct_mod::out_grid& ogrid, std::int32_t jz, std::int32_t jsx, std::int32_t jsy,
                    std::string_view filetag, std::string_view flag);

}  // namespace kro_fileio_olk_mod
