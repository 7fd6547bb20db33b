/*
 * Keeps one shared record of the grids, window origins and table addresses, which the Hessian
 * loops read through current().
 */
#include "kro_hescpt_mod.h"

namespace kro_hescpt_mod {

namespace {

state st;

}  // namespace

const state& current() { return st; }

std::int32_t kro_hescpt_init(const base_struct_mod::out_grid& ogrid_in, const base_struct_mod::pro_grid& pgrid_in,
                             index_table& index_mxs_in, index_table& index_mxr_in, index_table& index_mys_in,
                             index_table& index_myr_in, std::int32_t hestyp) {
    st.indx = ogrid_in.index_outpro_xmin;
    st.indy = ogrid_in.index_outpro_ymin;
    st.indz = ogrid_in.index_outpro_zmin;
    st.ogrid = ogrid_in;
    st.pgrid = pgrid_in;
    st.index_mxs = &index_mxs_in;
    st.index_mxr = &index_mxr_in;
    st.index_mys = &index_mys_in;
    st.index_myr = &index_myr_in;
    // Passes the stored copies, so both grids must be assigned first.
    kro_imgcon_mod::fill_offset_tables(st.ogrid, st.pgrid, index_mxs_in, index_mxr_in, index_mys_in, index_myr_in,
                                       hestyp == 2);
    return 0;
}

// The grids stay in st, so hessian_loop still sees the old axis counts after this call and it is
// the null tables that its assert catches.
std::int32_t kro_hescpt_clos() {
    st.indx = 0;
    st.indy = 0;
    st.indz = 0;
    st.index_mxs = nullptr;
    st.index_mxr = nullptr;
    st.index_mys = nullptr;
    st.index_myr = nullptr;
    return 0;
}

}  // namespace kro_hescpt_mod
