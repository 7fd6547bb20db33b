#include "kro_imgcon_mod.h"

#include <algorithm>
#include <cmath>
#include <vector>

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

// The x runs of the forward imaging condition from the attached tables.
void make_x_runs() {
    const std::int32_t nhx = st.ogrid.ahx.n, nmx = st.ogrid.ax.n;
    const std::size_t nt = static_cast<std::size_t>(std::max(nhx, 0)) * static_cast<std::size_t>(std::max(nmx, 0));
    st.run_sx.assign(nt, 0);
    st.run_rx.assign(nt, 0);
    st.run_end.assign(nt, 0);
    if (nt == 0) return;
    for (std::int32_t ihx = 0; ihx < nhx; ++ihx) {
        std::int32_t* s = st.run_sx.data() + static_cast<std::int64_t>(ihx) * nmx;
        std::int32_t* r = st.run_rx.data() + static_cast<std::int64_t>(ihx) * nmx;
        std::int32_t* e = st.run_end.data() + static_cast<std::int64_t>(ihx) * nmx;
        for (std::int32_t imx = 0; imx < nmx; ++imx) {
            s[imx] = (*st.index_mxs)(ihx + 1, imx + 1) - 1;
            r[imx] = (*st.index_mxr)(ihx + 1, imx + 1) - 1;
        }
        e[nmx - 1] = nmx;
        for (std::int32_t imx = nmx - 2; imx >= 0; --imx)
            e[imx] = s[imx + 1] == s[imx] + 1 && r[imx + 1] == r[imx] + 1 ? e[imx + 1] : imx + 1;
    }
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
    make_x_runs();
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
    st.run_sx.clear();
    st.run_rx.clear();
    st.run_end.clear();
    return 0;
}

const state& current() { return st; }

namespace {

std::size_t count(std::int32_t n1, std::int32_t n2) {
    return static_cast<std::size_t>(std::max(n1, 0)) * static_cast<std::size_t>(std::max(n2, 0));
}

}  // namespace

namespace detail {

template <bool Real, class T>
void imgcon_forward_raw(T* modl, const cmplx* wfds, const cmplx* wfdr, std::int64_t n1, cmplx p) {
    const state& st = current();
    const std::int32_t nhx = st.ogrid.ahx.n, nhy = st.ogrid.ahy.n, nmx = st.ogrid.ax.n, nmy = st.ogrid.ay.n;
    const std::int64_t nh = static_cast<std::int64_t>(nhx) * nhy;
    const std::vector<std::int32_t>&sx = st.run_sx, &rx = st.run_rx, &run = st.run_end;
    thread_local std::vector<T> line;
    line.resize(static_cast<std::size_t>(nmx));
    T* t = line.data();
    for (std::int32_t imy = 1; imy <= nmy; ++imy) {
        for (std::int32_t ihy = 1; ihy <= nhy; ++ihy) {
            const cmplx* srow = wfds + ((*st.index_mys)(ihy, imy) - 1) * n1;
            const cmplx* rrow = wfdr + ((*st.index_myr)(ihy, imy) - 1) * n1;
            for (std::int32_t ihx = 0; ihx < nhx; ++ihx) {
                const std::int32_t* s = sx.data() + static_cast<std::int64_t>(ihx) * nmx;
                const std::int32_t* r = rx.data() + static_cast<std::int64_t>(ihx) * nmx;
                const std::int32_t* e = run.data() + static_cast<std::int64_t>(ihx) * nmx;
                for (std::int32_t k0 = 0; k0 < nmx;) {
                    const std::int32_t k1 = e[k0];
                    const cmplx* sp = srow + (s[k0] - k0);
                    const cmplx* rp = rrow + (r[k0] - k0);
                    for (std::int32_t k = k0; k < k1; ++k) {
                        const cmplx c = mul(mul(sp[k], p), rp[k]);
                        if constexpr (Real)
                            t[k] = c.real();
                        else
                            t[k] = c;
                    }
                    k0 = k1;
                }
                T* m = modl + ihx + nhx * (ihy - 1) + nh * nmx * std::int64_t{imy - 1};
                for (std::int32_t k = 0; k < nmx; ++k) m[k * nh] += t[k];
            }
        }
    }
}

template void imgcon_forward_raw<true, float>(float*, const cmplx*, const cmplx*, std::int64_t, cmplx);
template void imgcon_forward_raw<false, cmplx>(cmplx*, const cmplx*, const cmplx*, std::int64_t, cmplx);

}  // namespace detail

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
    // other_ is only read: the kernel writes the side it was given.
    cmplx* f = const_cast<cmplx*>(other_.data());
    constexpr bool real = std::is_same_v<T, float>;
    const cmplx one(1.0f, 0.0f);
    if (source)
        detail::imgcon_raw<real>(adj, side_, image.data(), wfld.data(), f, p.ax.n, one);
    else
        detail::imgcon_raw<real>(adj, side_, image.data(), f, wfld.data(), p.ax.n, one);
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
