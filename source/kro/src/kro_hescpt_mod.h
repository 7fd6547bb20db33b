// Diagonal Hessian of the extended image, one frequency slice at a time:
//   source illumination (type 1):  hess(h, x) += ws**4 |S(x - h)|**2
//   encoded source-receiver (2):   hess(h, x) += ws**4 |S(x - h)|**2 |R(x + h)|**2 / (|s(ws)|**2 + 1e-6)
// with the offset index tables of the imaging condition.
//
// kro_hescpt_init fills the caller's tables once per shot group (the receiver
// pair only for type 2); the operators only look them up and add into hess.
// The operators may run on many threads at once, each with its own hess;
// init and clos run in serial code.
//
// Array arguments are any 1-based arrays or views with operator()(i, ...):
// hess (ihx, ihy, imx, imy), wavefield slices (x, y).
#pragma once

#include <cassert>
#include <complex>
#include <cstdint>

#include "base_struct_mod.h"
#include "kro_imgcon_mod.h"

namespace kro_hescpt_mod {

using cmplx = std::complex<float>;
using index_table = kro_imgcon_mod::index_table;

// The module's settings, written by kro_hescpt_init and kro_hescpt_clos only.
struct state {
    base_struct_mod::out_grid ogrid;
    base_struct_mod::pro_grid pgrid;
    std::int32_t indx = 0, indy = 0, indz = 0;
    index_table* index_mxs = nullptr;  // (ahx.n, ax.n): x index of the source side
    index_table* index_mxr = nullptr;  // (ahx.n, ax.n): x index of the receiver side
    index_table* index_mys = nullptr;  // (ahy.n, ay.n): y index of the source side
    index_table* index_myr = nullptr;  // (ahy.n, ay.n): y index of the receiver side
};

// The settings in force (read only).
const state& current();

// Stores the grids and attaches the four tables; fills the source pair, and
// the receiver pair only when hestyp is 2 (otherwise they keep their content).
// Entries equal those of kro_imgcon_mod::kro_imgcon_init for the same grids.
std::int32_t kro_hescpt_init(const base_struct_mod::out_grid& ogrid_in, const base_struct_mod::pro_grid& pgrid_in,
                             index_table& index_mxs_in, index_table& index_mxr_in, index_table& index_mys_in,
                             index_table& index_myr_in, std::int32_t hestyp);

// Forgets the window origins and the tables (which stay with their owner).
std::int32_t kro_hescpt_clos();

namespace detail {

inline float abs2(cmplx a) { return a.real() * a.real() + a.imag() * a.imag(); }

// Loop nest of both operators; term(sx, sy, rx, ry) is the value added.
template <bool Receiver, class H, class Term>
void hessian_loop(H& hess, Term term) {
    const state& st = current();
    const std::int32_t nhx = st.ogrid.ahx.n, nhy = st.ogrid.ahy.n, nmx = st.ogrid.ax.n, nmy = st.ogrid.ay.n;
    if (nhx <= 0 || nhy <= 0 || nmx <= 0 || nmy <= 0) return;
    assert(st.index_mxs && st.index_mys && (!Receiver || (st.index_mxr && st.index_myr)));  // init to clos only
    const index_table& mxs = *st.index_mxs;
    const index_table& mys = *st.index_mys;
    const index_table& mxr = Receiver ? *st.index_mxr : mxs;
    const index_table& myr = Receiver ? *st.index_myr : mys;
    for (std::int32_t imy = 1; imy <= nmy; ++imy) {
        for (std::int32_t imx = 1; imx <= nmx; ++imx) {
            for (std::int32_t ihy = 1; ihy <= nhy; ++ihy) {
                const std::int32_t sy = mys(ihy, imy), ry = myr(ihy, imy);
                for (std::int32_t ihx = 1; ihx <= nhx; ++ihx) {
                    hess(ihx, ihy, imx, imy) += term(mxs(ihx, imx), sy, mxr(ihx, imx), ry);
                }
            }
        }
    }
}

}  // namespace detail

// Source illumination: hess += ws**4 |S(x - h)|**2, ws**4 as (ws*ws)*(ws*ws).
template <class H, class S>
std::int32_t kro_souint_oper(H&& hess, const S& wfds_slice, float ws) {
    const float ws4 = (ws * ws) * (ws * ws);
    detail::hessian_loop<false>(hess, [&](std::int32_t sx, std::int32_t sy, std::int32_t, std::int32_t) {
        return ws4 * detail::abs2(cmplx(wfds_slice(sx, sy)));
    });
    return 0;
}

// Encoded source-receiver: hess += ws**4 |S(x - h)|**2 |R(x + h)|**2 / den,
// den = |sfnc|**2 + 1e-6 once per call. Needs a set-up with hestyp 2.
template <class H, class S, class R>
std::int32_t kro_hesenc_oper(H&& hess, const S& wfds_slice, const R& wfdr_slice, cmplx sfnc, float ws) {
    const float ws4 = (ws * ws) * (ws * ws);
    const float den = detail::abs2(sfnc) + 1.0e-6f;
    detail::hessian_loop<true>(hess, [&](std::int32_t sx, std::int32_t sy, std::int32_t rx, std::int32_t ry) {
        return ws4 * detail::abs2(cmplx(wfds_slice(sx, sy))) * detail::abs2(cmplx(wfdr_slice(rx, ry))) / den;
    });
    return 0;
}

}  // namespace kro_hescpt_mod
