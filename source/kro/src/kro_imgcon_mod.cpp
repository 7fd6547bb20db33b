#include "kro_imgcon_mod.h"

#include <algorithm>
#include <cmath>

#include "console_line.h"
#include "guarded_exit.h"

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
    fill_offset_tables(st.ogrid, st.pgrid, index_mxs_in, index_mxr_in, index_mys_in, index_myr_in, true);
    return 0;
}

void fill_offset_tables(const base_struct_mod::out_grid& o, const base_struct_mod::pro_grid& p, index_table& mxs,
                        index_table& mxr, index_table& mys, index_table& myr, bool receiver) {
    const std::int32_t indx = o.index_outpro_xmin, indy = o.index_outpro_ymin;
    fill_offset_table(mxs, o.ahx, o.ax, indx, o.image_jx, p.ax, kSourceSide);
    fill_offset_table(mys, o.ahy, o.ay, indy, o.image_jy, p.ay, kSourceSide);
    if (!receiver) return;
    fill_offset_table(mxr, o.ahx, o.ax, indx, o.image_jx, p.ax, kReceiverSide);
    fill_offset_table(myr, o.ahy, o.ay, indy, o.image_jy, p.ay, kReceiverSide);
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

namespace {

// Slices seen through the grids of the set-up.
template <class T>
struct plane_view {
    T* p;
    std::int64_t n1;
    T& operator()(std::int32_t i, std::int32_t j) const { return p[(i - 1) + std::int64_t{j - 1} * n1]; }
};
template <class T>
struct image_view {
    T* p;
    std::int64_t n1, n2, n3;
    T& operator()(std::int32_t i, std::int32_t j, std::int32_t k, std::int32_t l) const {
        return p[(i - 1) + n1 * ((j - 1) + n2 * ((k - 1) + n3 * std::int64_t{l - 1}))];
    }
};

std::size_t count(std::int32_t n1, std::int32_t n2) {
    return static_cast<std::size_t>(std::max(n1, 0)) * static_cast<std::size_t>(std::max(n2, 0));
}

}  // namespace

template <class T>
void image_op<T>::operator()(bool adj, bool add, std::span<cmplx> wfld, std::span<T> image) const {
    const auto& o = st.ogrid;
    const auto& p = st.pgrid;
    const std::size_t nw = count(p.ax.n, p.ay.n);
    const std::size_t ni = count(o.ahx.n, o.ahy.n) * count(o.ax.n, o.ay.n);
    const bool source = side_ == "sou";
    if (!source && !(side_ == "rec"))
        core::stop_program([] { core::console_line("ERROR: kro_imgcon_mod::image_op: side has to be <sou> or <rec>"); });
    if (wfld.size() < nw || other_.size() < nw || image.size() < ni)
        core::stop_program([] { core::console_line("ERROR: kro_imgcon_mod::image_op: slice shorter than its grid"); });
    if (!add) {
        if (adj)
            std::fill_n(wfld.begin(), nw, cmplx{});
        else
            std::fill_n(image.begin(), ni, T{});
    }
    image_view<T> m{image.data(), o.ahx.n, o.ahy.n, o.ax.n};
    plane_view<cmplx> w{wfld.data(), p.ax.n};
    // Only read: the kernel writes the side it was given.
    plane_view<cmplx> f{const_cast<cmplx*>(other_.data()), p.ax.n};
    constexpr bool real = std::is_same_v<T, float>;
    const cmplx one(1.0f, 0.0f);
    if (source)
        detail::imgcon_kernel<real>(adj, m, w, f, one, side_);
    else
        detail::imgcon_kernel<real>(adj, m, f, w, one, side_);
}

template class image_op<float>;
template class image_op<cmplx>;

cmplx conj(cmplx x) {
    const float xr = x.real(), xi = x.imag();
    const float xm = xr * xr + xi * xi;
    if (xm == 0.0f) return {1.0f, 0.0f};
    return {(xr * xr - xi * xi) / xm, -2.0f * xr * xi / xm};
}

}  // namespace kro_imgcon_mod
