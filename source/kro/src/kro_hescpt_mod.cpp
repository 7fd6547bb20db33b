#include "kro_hescpt_mod.h"

namespace kro_hescpt_mod {

base_struct_mod::out_grid ogrid;
base_struct_mod::pro_grid pgrid;
std::int32_t indx = 0, indy = 0, indz = 0;
index_table* index_mxs = nullptr;
index_table* index_mxr = nullptr;
index_table* index_mys = nullptr;
index_table* index_myr = nullptr;

std::int32_t kro_hescpt_init(const base_struct_mod::out_grid& ogrid_in, const base_struct_mod::pro_grid& pgrid_in,
                             index_table& index_mxs_in, index_table& index_mxr_in, index_table& index_mys_in,
                             index_table& index_myr_in, std::int32_t hestyp) {
    using kro_imgcon_mod::fill_offset_table;
    using kro_imgcon_mod::kReceiverSide;
    using kro_imgcon_mod::kSourceSide;
    indx = ogrid_in.index_outpro_xmin;
    indy = ogrid_in.index_outpro_ymin;
    indz = ogrid_in.index_outpro_zmin;
    ogrid = ogrid_in;
    pgrid = pgrid_in;
    index_mxs = &index_mxs_in;
    index_mxr = &index_mxr_in;
    index_mys = &index_mys_in;
    index_myr = &index_myr_in;
    fill_offset_table(*index_mxs, ogrid.ahx, ogrid.ax, indx, ogrid.image_jx, pgrid.ax, kSourceSide);
    fill_offset_table(*index_mys, ogrid.ahy, ogrid.ay, indy, ogrid.image_jy, pgrid.ay, kSourceSide);
    if (hestyp == 2) {
        fill_offset_table(*index_mxr, ogrid.ahx, ogrid.ax, indx, ogrid.image_jx, pgrid.ax, kReceiverSide);
        fill_offset_table(*index_myr, ogrid.ahy, ogrid.ay, indy, ogrid.image_jy, pgrid.ay, kReceiverSide);
    }
    return 0;
}

std::int32_t kro_hescpt_clos() {
    indx = 0;
    indy = 0;
    indz = 0;
    index_mxs = nullptr;
    index_mxr = nullptr;
    index_mys = nullptr;
    index_myr = nullptr;
    return 0;
}

}  // namespace kro_hescpt_mod
