#include "kro_fileio_olk_mod.h"

#include "kro_fileio_mod.h"

namespace kro_fileio_olk_mod {

void kro_fio_rimgh0(core::FArray<float, 4>& modl, const base_struct_mod::img_grid& igrid,
                    const base_struct_mod::out_grid& ogrid, std::int32_t jz, std::int32_t jsx, std::int32_t jsy,
                    std::string_view filetag, std::string_view flag) {
    // The image cube and window with one sample on both offset axes.
    base_struct_mod::img_grid cube = igrid;
    base_struct_mod::out_grid window = ogrid;
    cube.ahx.n = cube.ahy.n = window.ahx.n = window.ahy.n = 1;
    kro_fileio_mod::kro_fio_rimg(modl, cube, window, jz, jsx, jsy, filetag, flag);
}

}  // namespace kro_fileio_olk_mod
