#include "kro_imgcon_mod.h"

#include <cmath>

namespace kro_imgcon_mod {

namespace {

state st;

// Nearest whole number of samples of q = h/d, halves away from zero. Values
// beyond any grid saturate (a NaN, from 0/0, is no offset), so the index
// arithmetic below never overflows.
std::int64_t nearest_samples(float q) {
    constexpr float lim = 2147483648.0f;  // 2**31
    if (std::isnan(q)) return 0;
    if (q >= lim) return static_cast<std::int64_t>(lim);
    if (q <= -lim) return -static_cast<std::int64_t>(lim);
    return static_cast<std::int64_t>(std::lround(q));
}

std::int32_t clamp(std::int64_t j, std::int32_t n) {
    if (j > n) j = n;
    if (j < 1) j = 1;
    return static_cast<std::int32_t>(j);
}

}  // namespace

void fill_offset_table(index_table& tab, const base_struct_mod::axis& ah, const base_struct_mod::axis& am,
                       std::int32_t ind, std::int32_t jm, const base_struct_mod::axis& ap, std::int32_t side) {
    for (std::int32_t ih = 1; ih <= ah.n; ++ih) {
        const float h = ah.o + static_cast<float>(ih - 1) * ah.d;
        const std::int64_t jh = side * nearest_samples(h / ap.d);
        for (std::int32_t im = 1; im <= am.n; ++im) {
            const std::int64_t jmp = static_cast<std::int64_t>(ind) + static_cast<std::int64_t>(im - 1) * jm;
            tab(ih, im) = clamp(jmp + jh, ap.n);
        }
    }
}

std::int32_t kro_imgcon_init(const base_struct_mod::out_grid& ogrid_in, const base_struct_mod::pro_grid& pgrid_in,
                             std::int32_t nw_in, std::int32_t nsh_in, index_table& index_mxs_in,
                             index_table& index_mxr_in, index_table& index_mys_in, index_table& index_myr_in) {
    st.indx = ogrid_in.index_outpro_xmin;
    st.indy = ogrid_in.index_outpro_ymin;
    st.indz = ogrid_in.index_outpro_zmin;
    st.ogrid = ogrid_in;
    st.pgrid = pgrid_in;
    st.nw = nw_in;
    st.nsh = nsh_in;
    st.index_mxs = &index_mxs_in;
    st.index_mxr = &index_mxr_in;
    st.index_mys = &index_mys_in;
    st.index_myr = &index_myr_in;
    const auto& o = st.ogrid;
    const auto& p = st.pgrid;
    fill_offset_table(index_mxs_in, o.ahx, o.ax, st.indx, o.image_jx, p.ax, kSourceSide);
    fill_offset_table(index_mxr_in, o.ahx, o.ax, st.indx, o.image_jx, p.ax, kReceiverSide);
    fill_offset_table(index_mys_in, o.ahy, o.ay, st.indy, o.image_jy, p.ay, kSourceSide);
    fill_offset_table(index_myr_in, o.ahy, o.ay, st.indy, o.image_jy, p.ay, kReceiverSide);
    return 0;
}

std::int32_t kro_imgcon_clos() {
    st.indx = 0;
    st.indy = 0;
    st.indz = 0;
    st.index_mxs = nullptr;
    st.index_mxr = nullptr;
    st.index_mys = nullptr;
    st.index_myr = nullptr;
    return 0;
}

const state& current() { return st; }

cmplx conj(cmplx x) {
    const float xr = x.real(), xi = x.imag();
    const float xm = xr * xr + xi * xi;
    if (xm == 0.0f) return {1.0f, 0.0f};
    return {(xr * xr - xi * xi) / xm, -2.0f * xr * xi / xm};
}

}  // namespace kro_imgcon_mod
