// Imaging condition with horizontal subsurface offsets for one frequency
// slice, and its two adjoints.
//
// Forward: modl(ihx,ihy,imx,imy) += S(x-h) * p * R(x+h) (real part for a real
// image). Adjoint into the source side ("sou"): S(x-h) += m * conj(R(x+h)) *
// conj(p); into the receiver side ("rec"): R(x+h) += m * conj(S(x-h)) *
// conj(p). Any other side word, or adj false, runs the forward. Outputs are
// only added to. The operators use p = (1, 0).
//
// kro_imgcon_init fills the caller's four offset index tables once per shot
// group (offset, image point) -> propagation-grid index; the operators only
// look them up. The operators may run on many threads at once, each with its
// own output array; init and clos run in serial code.
//
// Array arguments are any 1-based arrays or views with operator()(i, ...):
// modl (ihx, ihy, imx, imy), wfds and wfdr (x, y).
#pragma once

#include <cassert>
#include <complex>
#include <cstdint>
#include <vector>
#include <span>

#include "base_struct_mod.h"
#include "farray.h"
#include "fixstr.h"

namespace kro_imgcon_mod {

using cmplx = std::complex<float>;
using index_table = core::FArray<std::int32_t, 2>;

// The module's settings, written by kro_imgcon_init and kro_imgcon_clos only.
struct state {
    base_struct_mod::out_grid ogrid;
    base_struct_mod::pro_grid pgrid;
    std::int32_t indx = 0, indy = 0, indz = 0;
    std::int32_t nw = 0, nsh = 0;
    index_table* index_mxs = nullptr;  // (ahx.n, ax.n): x index of the source side
    index_table* index_mxr = nullptr;  // (ahx.n, ax.n): x index of the receiver side
    index_table* index_mys = nullptr;  // (ahy.n, ay.n): y index of the source side
    index_table* index_myr = nullptr;  // (ahy.n, ay.n): y index of the receiver side
    // Per x offset (ahx.n by ax.n, from 0): the source and receiver x sample of
    // each image point and the end of the run of consecutive samples starting
    // there; made by init from the tables.
    std::vector<std::int32_t> run_sx, run_rx, run_end;
    // The adjoints on raw arrays, per written side (source, receiver): the x
    // offsets (from 0) in the order they run within a block; blocks of image
    // points along x within which they can run outermost with every
    // wavefield sample still taking its terms in the loop order, as the end
    // of the block starting at each block start (from 0; a block of one
    // point runs its offsets in ascending order); and per image row whether
    // its y samples differ between y offsets.
    struct adjoint_order {
        std::vector<std::int32_t> offset_order;
        std::vector<std::int32_t> block_end;
        std::vector<std::uint8_t> rows_apart;
    };
    adjoint_order adj_source, adj_receiver;
};

// The settings in force (read only).
const state& current();

// Stores the grids, attaches the tables and fills them: for offset h and image
// point j, source index clamp(j - nint(h/d)), receiver index clamp(j +
// nint(h/d)), clamped to 1..n of the propagation grid. Tables indexed from 1,
// at least (ogrid.ahx.n, ogrid.ax.n) and (ogrid.ahy.n, ogrid.ay.n).
std::int32_t kro_imgcon_init(const base_struct_mod::out_grid& ogrid_in, const base_struct_mod::pro_grid& pgrid_in,
                             std::int32_t nw_in, std::int32_t nsh_in, index_table& index_mxs_in,
                             index_table& index_mxr_in, index_table& index_mys_in, index_table& index_myr_in);

// One offset index table along one axis: offsets ah against image points am
// (image point im on propagation sample ind + (im - 1)*jm) of a propagation
// axis ap; entry clamp(ind + (im - 1)*jm + side*nint(h/ap.d)) into 1..ap.n,
// halves rounded away from zero. side -1 reads at x - h (source), +1 at x + h
// (receiver). Fills (1..ah.n, 1..am.n) only.
inline constexpr std::int32_t kSourceSide = -1;
inline constexpr std::int32_t kReceiverSide = 1;
void fill_offset_table(index_table& tab, const base_struct_mod::axis& ah, const base_struct_mod::axis& am,
                       std::int32_t ind, std::int32_t jm, const base_struct_mod::axis& ap, std::int32_t side);

// The tables of a shot group's window as kro_imgcon_init fills them; the
// receiver pair only when `receiver`.
void fill_offset_tables(const base_struct_mod::out_grid& ogrid, const base_struct_mod::pro_grid& pgrid,
                        index_table& mxs, index_table& mxr, index_table& mys, index_table& myr, bool receiver);

// Forgets the window origins and the tables (which stay with their owner).
std::int32_t kro_imgcon_clos();

// conj(x)/x: unit factor with minus twice the phase of x; 1 for x = 0.
cmplx conj(cmplx x);

namespace detail {

// Operands by reference: clang moves a complex value passed by value as one
// vector of two floats, and the loops that load one do not vectorise.
inline cmplx mul(const cmplx& a, const cmplx& b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
inline cmplx cj(const cmplx& a) { return {a.real(), -a.imag()}; }
inline cmplx scale(float m, const cmplx& a) { return {m * a.real(), m * a.imag()}; }
inline cmplx scale(const cmplx& m, const cmplx& a) { return mul(m, a); }

enum class branch { forward, source, receiver };

inline branch pick(bool adj, const core::FixStr<3>& pside) {
    if (adj && pside == "sou") return branch::source;
    if (adj && pside == "rec") return branch::receiver;
    return branch::forward;
}

// The loop nest of one branch for any views, in the order that fixes the
// sums of the adjoints; image rows imy0..imy1 (all by default).
template <bool Real, branch B, class M, class S, class R>
void imgcon_loops(M& modl, S& wfds, R& wfdr, cmplx p, std::int32_t imy0 = 1, std::int32_t imy1 = -1) {
    const state& st = current();
    const std::int32_t nhx = st.ogrid.ahx.n, nhy = st.ogrid.ahy.n, nmx = st.ogrid.ax.n;
    const std::int32_t nmy = imy1 < 0 ? st.ogrid.ay.n : imy1;
    const index_table& mxs = *st.index_mxs;
    const index_table& mxr = *st.index_mxr;
    const index_table& mys = *st.index_mys;
    const index_table& myr = *st.index_myr;
    const cmplx pc = cj(p);
    for (std::int32_t imy = imy0; imy <= nmy; ++imy) {
        for (std::int32_t imx = 1; imx <= nmx; ++imx) {
            for (std::int32_t ihy = 1; ihy <= nhy; ++ihy) {
                const std::int32_t sy = mys(ihy, imy), ry = myr(ihy, imy);
                for (std::int32_t ihx = 1; ihx <= nhx; ++ihx) {
                    const std::int32_t sx = mxs(ihx, imx), rx = mxr(ihx, imx);
                    if constexpr (B == branch::forward) {
                        const cmplx c = mul(mul(cmplx(wfds(sx, sy)), p), cmplx(wfdr(rx, ry)));
                        if constexpr (Real)
                            modl(ihx, ihy, imx, imy) += c.real();
                        else
                            modl(ihx, ihy, imx, imy) += c;
                    } else if constexpr (B == branch::source) {
                        wfds(sx, sy) += mul(scale(modl(ihx, ihy, imx, imy), cj(wfdr(rx, ry))), pc);
                    } else {
                        wfdr(rx, ry) += mul(scale(modl(ihx, ihy, imx, imy), cj(wfds(sx, sy))), pc);
                    }
                }
            }
        }
    }
}

// Raw views: slices (n1 along x) and the image (nhx, nhy, nmx, nmy), all
// from 1, first index fastest.
template <class T>
struct raw_plane {
    T* p;
    std::int64_t n1;
    T& operator()(std::int32_t i, std::int32_t j) const { return p[(i - 1) + std::int64_t{j - 1} * n1]; }
};
template <class T>
struct raw_image {
    T* p;
    std::int64_t n1, n2, n3;
    T& operator()(std::int32_t i, std::int32_t j, std::int32_t k, std::int32_t l) const {
        return p[(i - 1) + n1 * ((j - 1) + n2 * ((k - 1) + n3 * std::int64_t{l - 1}))];
    }
};

// Forward on raw arrays: for each offset, runs of image points along x whose
// source and receiver samples are consecutive are formed as one contiguous
// pass, then added into the image.
template <bool Real, class T>
void imgcon_forward_raw(T* modl, const cmplx* wfds, const cmplx* wfdr, std::int64_t n1, cmplx p);

// Adjoint into the source (`source`) or receiver side on raw arrays: per
// image row whose y samples differ between y offsets, y offsets outermost,
// then the blocks of the written side, x offsets, and the runs of image
// points whose samples are consecutive on both sides as one contiguous pass;
// other rows through the loop nest. The three arrays must not overlap.
template <bool Real, class T>
void imgcon_adjoint_raw(bool source, const T* modl, cmplx* wfds, cmplx* wfdr, std::int64_t n1, cmplx p);

// The loop nest shared by both image types.
template <bool Real, class M, class S, class R>
void imgcon_kernel(bool adj, M& modl, S& wfds, R& wfdr, cmplx p, const core::FixStr<3>& pside) {
    const state& st = current();
    const std::int32_t nhx = st.ogrid.ahx.n, nhy = st.ogrid.ahy.n, nmx = st.ogrid.ax.n, nmy = st.ogrid.ay.n;
    if (nhx <= 0 || nhy <= 0 || nmx <= 0 || nmy <= 0) return;
    assert(st.index_mxs && st.index_mxr && st.index_mys && st.index_myr);  // between init and clos only
    switch (pick(adj, pside)) {
        case branch::forward:
            imgcon_loops<Real, branch::forward>(modl, wfds, wfdr, p);
            break;
        case branch::source:
            imgcon_loops<Real, branch::source>(modl, wfds, wfdr, p);
            break;
        case branch::receiver:
            imgcon_loops<Real, branch::receiver>(modl, wfds, wfdr, p);
            break;
    }
}

// Every branch on raw arrays: image (nhx, nhy, nmx, nmy) and slices of n1
// samples along x, none overlapping another (an adjoint given one slice for
// both sides takes the loop nest).
template <bool Real, class T>
void imgcon_raw(bool adj, const core::FixStr<3>& pside, T* modl, cmplx* wfds, cmplx* wfdr, std::int64_t n1, cmplx p) {
    const state& st = current();
    if (st.ogrid.ahx.n <= 0 || st.ogrid.ahy.n <= 0 || st.ogrid.ax.n <= 0 || st.ogrid.ay.n <= 0) return;
    assert(st.index_mxs && st.index_mxr && st.index_mys && st.index_myr);  // between init and clos only
    const branch b = pick(adj, pside);
    if (b == branch::forward) {
        imgcon_forward_raw<Real>(modl, wfds, wfdr, n1, p);
    } else if (wfds == wfdr) {
        raw_image<T> m{modl, st.ogrid.ahx.n, st.ogrid.ahy.n, st.ogrid.ax.n};
        raw_plane<cmplx> s{wfds, n1}, r{wfdr, n1};
        imgcon_kernel<Real>(adj, m, s, r, p, pside);
    } else {
        imgcon_adjoint_raw<Real>(b == branch::source, modl, wfds, wfdr, n1, p);
    }
}

}  // namespace detail

// General procedures with an explicit phase-shaping factor p.
template <class M, class S, class R>
void imgcon_kernel_real(bool adj, M&& modl, S&& wfds, R&& wfdr, cmplx phase_shaping, const core::FixStr<3>& pside) {
    detail::imgcon_kernel<true>(adj, modl, wfds, wfdr, phase_shaping, pside);
}

template <class M, class S, class R>
void imgcon_kernel_cplx(bool adj, M&& modl, S&& wfds, R&& wfdr, cmplx phase_shaping, const core::FixStr<3>& pside) {
    detail::imgcon_kernel<false>(adj, modl, wfds, wfdr, phase_shaping, pside);
}

// Real image slice; ws is not used.
template <class M, class S, class R>
std::int32_t kro_imgcon_real_oper(bool adj, M&& modl, S&& wfds, R&& wfdr, [[maybe_unused]] float ws,
                                  const core::FixStr<3>& pside) {
    const cmplx phase_shaping(1.0f, 0.0f);
    imgcon_kernel_real(adj, modl, wfds, wfdr, phase_shaping, pside);
    return 0;
}

// Complex image slice; ws is not used.
template <class M, class S, class R>
std::int32_t kro_imgcon_cplx_oper(bool adj, M&& modl, S&& wfds, R&& wfdr, [[maybe_unused]] float ws,
                                  const core::FixStr<3>& pside) {
    const cmplx phase_shaping(1.0f, 0.0f);
    imgcon_kernel_cplx(adj, modl, wfds, wfdr, phase_shaping, pside);
    return 0;
}

// The imaging condition of one frequency slice with the set-up in force, as
// a linear operator in the wavefield of one side ("sou" or "rec"), the other
// side's slice fixed: forward image = (image if add) + I w, adjoint w = (w if
// add) + I' image. Wavefield slices hold the pgrid.ax.n * pgrid.ay.n values
// of the propagation grid, image slices the ahx.n * ahy.n * ax.n * ay.n
// values of the output grid (first index fastest); T is float (real image)
// or cmplx. The other side's slice must outlive the operator.
template <class T>
class image_op {
public:
    image_op(const core::FixStr<3>& side, std::span<const cmplx> other) : side_(side), other_(other) {}
    void operator()(bool adj, bool add, std::span<cmplx> wfld, std::span<T> image) const;

private:
    core::FixStr<3> side_;
    std::span<const cmplx> other_;
};

// Made for T = float and T = cmplx.

}  // namespace kro_imgcon_mod
