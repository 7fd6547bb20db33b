/*
 * Computes an image from two wavefield slices by multiplying source and receiver samples shifted
 * apart by horizontal offsets, and spreads an image back into either slice as the adjoint. One
 * file-wide state, st, links the steps: kro_imgcon_init copies the grids, fills the caller's index
 * tables and derives run lengths and summation orders from them, and the operators then only read
 * these. Calls enter through image_op or detail::imgcon_raw and reach the raw loops here, which
 * reorder the plain loop nest of imgcon_loops for contiguous passes. The reordering keeps the
 * order in which each sample receives its terms, because float sums depend on it. The operators
 * are valid only between init and clos.
 */
#include "kro_imgcon_mod.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "base_ivdep.h"
#include "console_line.h"
#include "guarded_exit.h"
#include "vak_clones.h"

namespace kro_imgcon_mod {

namespace {

// Holds pointers to the caller's four tables, not copies, so the tables must live and stay
// unchanged until kro_imgcon_clos or the next init.
state st;

// Nearest whole number of samples of q = h/d, halves away from zero. Values
// beyond any grid saturate (a NaN, from 0/0, is no offset), so the index
// arithmetic below never overflows.
std::int64_t nearest_samples(float q) {
    constexpr float lim = 2147483648.0f;  // 2**31
    // A NaN fails both comparisons below and would reach lround, so it is sorted out first. It
    // arises when offset and spacing are both zero; a nonzero offset over zero spacing is infinite
    // and saturates instead.
    if (std::isnan(q)) return 0;
    if (q >= lim) return static_cast<std::int64_t>(lim);
    if (q <= -lim) return -static_cast<std::int64_t>(lim);
    return static_cast<std::int64_t>(std::lround(q));
}

// The lower bound is applied last, so the result is at least 1 even when n is 0.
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
    // An empty table has no last image point, so e[nmx - 1] below would lie outside it.
    if (nt == 0) return;
    for (std::int32_t ihx = 0; ihx < nhx; ++ihx) {
        std::int32_t* s = st.run_sx.data() + static_cast<std::int64_t>(ihx) * nmx;
        std::int32_t* r = st.run_rx.data() + static_cast<std::int64_t>(ihx) * nmx;
        std::int32_t* e = st.run_end.data() + static_cast<std::int64_t>(ihx) * nmx;
        for (std::int32_t imx = 0; imx < nmx; ++imx) {
            // The tables count samples from 1, the run arrays from 0.
            s[imx] = (*st.index_mxs)(ihx + 1, imx + 1) - 1;
            r[imx] = (*st.index_mxr)(ihx + 1, imx + 1) - 1;
        }
        // Filled from the last point backwards, so each point, not just the first of a run, knows
        // where its run ends. With 6 points on 6 samples and an offset of one sample, s is 0 0 1 2
        // 3 4 and r is 1 2 3 4 5 5, which gives ends 1 5 5 5 5 6: clamping at either edge breaks
        // the run.
        e[nmx - 1] = nmx;
        for (std::int32_t imx = nmx - 2; imx >= 0; --imx)
            e[imx] = s[imx + 1] == s[imx] + 1 && r[imx + 1] == r[imx] + 1 ? e[imx + 1] : imx + 1;
    }
}

// Samples of offset ih of ah along the propagation axis ap, towards the side.
std::int64_t offset_samples(const base_struct_mod::axis& ah, std::int32_t ih, const base_struct_mod::axis& ap,
                            std::int32_t side) {
    const float h = ah.o + static_cast<float>(ih - 1) * ah.d;
    // Rounding comes before the sign, so source and receiver shifts are exact opposites. With ah.o
    // = -20, ah.d = 10 and ap.d = 20, offset 2 is h = -10, a ratio of -0.5 that rounds to -1: the
    // source shift is +1, the receiver shift -1.
    return side * nearest_samples(h / ap.d);
}

// Blocks of image points along x for one side's x table, x offsets at the
// positions pos (from 0): a block grows while no sample would take a term of
// a later image point, or a later offset of the same point, before an
// earlier one. Each sample keeps the highest offset position entered in the
// current block (stamped by the block). A block of one point runs its
// offsets in ascending order.
void make_blocks(const index_table& tab, std::int32_t nhx, std::int32_t nmx, const std::vector<std::int32_t>& pos,
                 std::vector<std::int32_t>& end) {
    std::int32_t top = 0;
    for (std::int32_t imx = 1; imx <= nmx; ++imx)
        for (std::int32_t ihx = 1; ihx <= nhx; ++ihx) top = std::max(top, tab(ihx, imx));
    // Indexed directly by the tables' 1-based samples, hence top + 1 entries. The stamp -1 matches
    // no block, and raising id retires all old entries without clearing the arrays.
    std::vector<std::int32_t> stamp(static_cast<std::size_t>(top) + 1, -1), last(stamp.size(), 0);
    std::int32_t id = 0;
    // Adds the terms of image point b to block id; false if the order breaks.
    auto enter = [&](std::int32_t b) {
        for (std::int32_t ihx = 0; ihx < nhx; ++ihx) {
            const std::size_t j = static_cast<std::size_t>(std::max(tab(ihx + 1, b + 1), 0));
            // An equal position is allowed: it is the same offset at a later image point, and one
            // offset takes its points in ascending order.
            if (stamp[j] == id && last[j] > pos[ihx]) return false;
            if (stamp[j] != id || last[j] < pos[ihx]) last[j] = pos[ihx];
            stamp[j] = id;
        }
        return true;
    };
    end.assign(static_cast<std::size_t>(nmx), 0);
    std::int32_t a = 0;
    for (std::int32_t b = 0; b < nmx; ++b) {
        // A failed enter may leave some offsets of b stamped with the current id. Both ways on
        // from here raise id, so these leftovers never count against a later block.
        if (enter(b)) continue;
        if (b > a) {
            end[a] = b;
            ++id;
            a = b;
            // The second try is against an empty block, so it fails only if b conflicts with
            // itself. With receiver shifts -1, 0, +1 at positions 2, 1, 0, the last grid sample n
            // takes shift 0 at position 1 and then the clamped shift +1 at position 0, so that
            // point gets a block of its own.
            if (enter(b)) continue;
        }
        end[b] = b + 1;
        ++id;
        a = b + 1;
    }
    // Ends are set only at block starts and the other entries stay 0, so a reader has to step from
    // a to end[a].
    if (a < nmx) end[a] = nmx;
}

// The order of one side's adjoint (side: kSourceSide or kReceiverSide; xw,
// yw: its tables). Along x, a later image point meets an earlier one's sample
// at an offset of fewer samples towards the side: x offsets go by decreasing
// shift, equal shifts in ascending order.
void make_adjoint_order(state::adjoint_order& o, std::int32_t side, const index_table& xw, const index_table& yw) {
    const std::int32_t nhx = st.ogrid.ahx.n, nhy = st.ogrid.ahy.n, nmx = st.ogrid.ax.n, nmy = st.ogrid.ay.n;
    // An empty grid leaves the three vectors empty; the kernels return on the same sizes before
    // they index them.
    o = {};
    if (nhx <= 0 || nhy <= 0 || nmx <= 0 || nmy <= 0) return;
    std::vector<std::int64_t> shift(static_cast<std::size_t>(nhx));
    for (std::int32_t ihx = 0; ihx < nhx; ++ihx) shift[ihx] = offset_samples(st.ogrid.ahx, ihx + 1, st.pgrid.ax, side);
    o.offset_order.resize(static_cast<std::size_t>(nhx));
    std::iota(o.offset_order.begin(), o.offset_order.end(), 0);
    // With receiver shifts -1, 0, +1 the order becomes 2, 1, 0. Sample 5 then gets image point 4
    // (shift +1), point 5 (shift 0) and point 6 (shift -1), the same sequence as in the loop nest.
    // A stable sort keeps offsets that round to one shift ascending, as the nest has them.
    std::stable_sort(o.offset_order.begin(), o.offset_order.end(),
                     [&shift](std::int32_t i, std::int32_t j) { return shift[i] > shift[j]; });
    std::vector<std::int32_t> pos(static_cast<std::size_t>(nhx));
    // Inverts the order: pos[ihx] is the turn at which offset ihx runs.
    for (std::int32_t j = 0; j < nhx; ++j) pos[o.offset_order[j]] = j;
    make_blocks(xw, nhx, nmx, pos, o.block_end);
    // Running y offsets outermost is harmless to the sums only if each written row belongs to one
    // y offset. Clamping breaks this at the edges: on the source side, offsets of 0 and 1 sample
    // at image row 1 can both land on y sample 1, and the row is marked 0.
    o.rows_apart.assign(static_cast<std::size_t>(nmy), 1);
    for (std::int32_t imy = 1; imy <= nmy; ++imy)
        for (std::int32_t i = 2; i <= nhy; ++i)
            for (std::int32_t j = 1; j < i; ++j)
                if (yw(i, imy) == yw(j, imy)) o.rows_apart[imy - 1] = 0;
}

}  // namespace

// With ind = 3, jm = 2 and im = 4 the image point sits on sample 9. A shift of 2 samples gives 7
// on the source side and 11 on the receiver side, which becomes 10 if ap.n is 10.
void fill_offset_table(index_table& tab, const base_struct_mod::axis& ah, const base_struct_mod::axis& am,
                       std::int32_t ind, std::int32_t jm, const base_struct_mod::axis& ap, std::int32_t side) {
    for (std::int32_t ih = 1; ih <= ah.n; ++ih) {
        const std::int64_t jh = offset_samples(ah, ih, ap, side);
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
    // The grids have to be in st before the steps below, since make_x_runs and make_adjoint_order
    // read them from there and not from the arguments.
    st.ogrid = ogrid_in;
    st.pgrid = pgrid_in;
    st.nw = nw_in;
    st.nsh = nsh_in;
    st.index_mxs = &index_mxs_in;
    st.index_mxr = &index_mxr_in;
    st.index_mys = &index_mys_in;
    st.index_myr = &index_myr_in;
    fill_offset_tables(st.ogrid, st.pgrid, index_mxs_in, index_mxr_in, index_mys_in, index_myr_in, true);
    // Runs and orders are derived from the table entries, so this must follow the filling; tables
    // changed afterwards would no longer match them.
    make_x_runs();
    make_adjoint_order(st.adj_source, kSourceSide, index_mxs_in, index_mys_in);
    make_adjoint_order(st.adj_receiver, kReceiverSide, index_mxr_in, index_myr_in);
    return 0;
}

void fill_offset_tables(const base_struct_mod::out_grid& o, const base_struct_mod::pro_grid& p, index_table& mxs,
                        index_table& mxr, index_table& mys, index_table& myr, bool receiver) {
    const std::int32_t indx = o.index_outpro_xmin, indy = o.index_outpro_ymin;
    fill_offset_table(mxs, o.ahx, o.ax, indx, o.image_jx, p.ax, kSourceSide);
    fill_offset_table(mys, o.ahy, o.ay, indy, o.image_jy, p.ay, kSourceSide);
    // Without `receiver` the mxr and myr tables are not touched.
    if (!receiver) return;
    fill_offset_table(mxr, o.ahx, o.ax, indx, o.image_jx, p.ax, kReceiverSide);
    fill_offset_table(myr, o.ahy, o.ay, indy, o.image_jy, p.ay, kReceiverSide);
}

// Grids, nw and nsh keep their values. Null table pointers, not zero sizes, mark the closed state,
// and the kernels' asserts test for them.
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
    st.adj_source = {};
    st.adj_receiver = {};
    return 0;
}

// The reference stays valid for the whole run, but what it shows changes with each init and clos.
const state& current() { return st; }

namespace {

// Negative sizes count as empty, and the product is formed in size_t so that large grids do not
// overflow 32 bits.
std::size_t count(std::int32_t n1, std::int32_t n2) {
    return static_cast<std::size_t>(std::max(n1, 0)) * static_cast<std::size_t>(std::max(n2, 0));
}

}  // namespace

namespace detail {

namespace {

template <bool Real, class T>
[[gnu::always_inline]] inline void forward_raw(T* modl, const cmplx* wfds, const cmplx* wfdr, std::int64_t n1,
                                               cmplx p) {
    const state& st = current();
    const std::int32_t nhx = st.ogrid.ahx.n, nhy = st.ogrid.ahy.n, nmx = st.ogrid.ax.n, nmy = st.ogrid.ay.n;
    const std::int64_t nh = static_cast<std::int64_t>(nhx) * nhy;
    const std::vector<std::int32_t>&sx = st.run_sx, &rx = st.run_rx, &run = st.run_end;
    // Image points along x in chunks: the products of a chunk, run by run
    // (a run clipped at the chunk's end), then added into the image.
    constexpr std::int32_t chunk = 512;
    T line[chunk];
    for (std::int32_t imy = 1; imy <= nmy; ++imy) {
        for (std::int32_t ihy = 1; ihy <= nhy; ++ihy) {
            const cmplx* srow = wfds + ((*st.index_mys)(ihy, imy) - 1) * n1;
            const cmplx* rrow = wfdr + ((*st.index_myr)(ihy, imy) - 1) * n1;
            for (std::int32_t ihx = 0; ihx < nhx; ++ihx) {
                const std::int32_t* s = sx.data() + static_cast<std::int64_t>(ihx) * nmx;
                const std::int32_t* r = rx.data() + static_cast<std::int64_t>(ihx) * nmx;
                const std::int32_t* e = run.data() + static_cast<std::int64_t>(ihx) * nmx;
                // Image point 0 of this offset; neighbours along x lie nh elements apart because
                // the offsets are the fastest indices.
                T* m = modl + ihx + nhx * (ihy - 1) + nh * nmx * std::int64_t{imy - 1};
                for (std::int32_t c0 = 0; c0 < nmx; c0 += chunk) {
                    const std::int32_t c1 = std::min(nmx, c0 + chunk);
                    for (std::int32_t k0 = c0; k0 < c1;) {
                        // A run cut at c1 resumes in the next chunk, as e holds the end for every
                        // point: a run over 0..699 is done as 0..511 and then, from e[512] = 700,
                        // as 512..699. Since e[k0] > k0, the loop always advances.
                        const std::int32_t k1 = std::min(e[k0], c1);
                        // Rebased so that sp[k] is srow[s[k0] + k - k0] and the inner loop can use
                        // k for both slices.
                        const cmplx* sp = srow + (s[k0] - k0);
                        const cmplx* rp = rrow + (r[k0] - k0);
                        for (std::int32_t k = k0; k < k1; ++k) {
                            // The factors are grouped as in imgcon_loops, (S * p) * R, so both
                            // paths round alike.
                            const cmplx c = mul(mul(sp[k], p), rp[k]);
                            if constexpr (Real)
                                line[k - c0] = c.real();
                            else
                                line[k - c0] = T(c.real(), c.imag());  // parts: see mul
                        }
                        k0 = k1;
                    }
                    // nh >= 1: every k adds into its own image sample.
WEMVA_IVDEP
                    for (std::int32_t k = c0; k < c1; ++k) m[k * nh] += line[k - c0];
                }
            }
        }
    }
}

namespace {

// One run of the adjoint: w[k] += m[k*stride] * conj(o[k]) * pc, the terms
// as the loop nest forms them; a unit stride spelt out for the vectoriser.
template <class T>
[[gnu::always_inline]] inline void adjoint_run(cmplx* __restrict w, const cmplx* __restrict o, const T* __restrict m, std::int64_t stride,
                 std::int32_t n, cmplx pc) {
    // The stride is nhx * nhy, so this case is an image with a single offset. The __restrict
    // pointers require the written and the read slice to be distinct, which is why imgcon_raw
    // sends equal slices to the loop nest.
    if (stride == 1) {
        for (std::int32_t k = 0; k < n; ++k) w[k] += mul(scale(m[k], cj(o[k])), pc);
    } else {
        for (std::int32_t k = 0; k < n; ++k) w[k] += mul(scale(m[k * stride], cj(o[k])), pc);
    }
}

}  // namespace

template <bool Real, class T>
[[gnu::always_inline]] inline void adjoint_raw(bool source, const T* modl, cmplx* wfds, cmplx* wfdr, std::int64_t n1,
                                               cmplx p) {
    const state& st = current();
    const std::int32_t nhx = st.ogrid.ahx.n, nhy = st.ogrid.ahy.n, nmx = st.ogrid.ax.n, nmy = st.ogrid.ay.n;
    const std::int64_t nh = static_cast<std::int64_t>(nhx) * nhy;
    const state::adjoint_order& ord = source ? st.adj_source : st.adj_receiver;
    // w: the written side, o: the other side.
    const index_table& yw = source ? *st.index_mys : *st.index_myr;
    const index_table& yo = source ? *st.index_myr : *st.index_mys;
    const std::int32_t* xw = (source ? st.run_sx : st.run_rx).data();
    const std::int32_t* xo = (source ? st.run_rx : st.run_sx).data();
    // Runs are consecutive on both sides at once, so one array serves either adjoint.
    const std::int32_t* run = st.run_end.data();
    cmplx* w = source ? wfds : wfdr;
    const cmplx* o = source ? wfdr : wfds;
    const cmplx pc = cj(p);
    for (std::int32_t imy = 1; imy <= nmy; ++imy) {
        // Two y offsets write the same row here, so y offsets cannot go outermost; the loop nest
        // handles just this image row.
        if (!ord.rows_apart[imy - 1]) {
            // The view needs a mutable pointer, but the adjoint branches only read the image.
            raw_image<T> m{const_cast<T*>(modl), nhx, nhy, nmx};
            raw_plane<cmplx> s{wfds, n1}, r{wfdr, n1};
            if (source)
                imgcon_loops<Real, branch::source>(m, s, r, p, imy, imy);
            else
                imgcon_loops<Real, branch::receiver>(m, s, r, p, imy, imy);
            continue;
        }
        for (std::int32_t ihy = 1; ihy <= nhy; ++ihy) {
            cmplx* wrow = w + (yw(ihy, imy) - 1) * n1;
            const cmplx* orow = o + (yo(ihy, imy) - 1) * n1;
            const T* mrow = modl + nhx * std::int64_t{ihy - 1} + nh * nmx * std::int64_t{imy - 1};
            for (std::int32_t a = 0, b = 0; a < nmx; a = b) {
                b = ord.block_end[a];
                const bool wide = b - a > 1;
                for (std::int32_t j = 0; j < nhx; ++j) {
                    // A block of one point may hold offsets clamped onto one sample, where the
                    // sorted order would reverse their terms; it takes them ascending, like the
                    // loop nest.
                    const std::int64_t ihx = wide ? ord.offset_order[j] : j;
                    const std::int32_t* sw = xw + ihx * nmx;
                    const std::int32_t* so = xo + ihx * nmx;
                    const std::int32_t* e = run + ihx * nmx;
                    for (std::int32_t k0 = a; k0 < b;) {
                        // Runs ignore the blocks, so they are cut at the block's end; going past
                        // it would add terms of later points too early.
                        const std::int32_t k1 = std::min(e[k0], b);
                        adjoint_run(wrow + sw[k0], orow + so[k0], mrow + ihx + k0 * nh, nh, k1 - k0, pc);
                        k0 = k1;
                    }
                }
            }
        }
    }
}

// The raw loops for each image type, with wider vectors where the machine
// has them (the same operations per value).
WEMVA_CLONES_AVX2 void forward_real(float* modl, const cmplx* wfds, const cmplx* wfdr, std::int64_t n1, cmplx p) {
    forward_raw<true>(modl, wfds, wfdr, n1, p);
}
WEMVA_CLONES_AVX2 void forward_cplx(cmplx* modl, const cmplx* wfds, const cmplx* wfdr, std::int64_t n1, cmplx p) {
    forward_raw<false>(modl, wfds, wfdr, n1, p);
}
WEMVA_CLONES_AVX2 void adjoint_real(bool source, const float* modl, cmplx* wfds, cmplx* wfdr, std::int64_t n1,
                                    cmplx p) {
    adjoint_raw<true>(source, modl, wfds, wfdr, n1, p);
}
WEMVA_CLONES_AVX2 void adjoint_cplx(bool source, const cmplx* modl, cmplx* wfds, cmplx* wfdr, std::int64_t n1,
                                    cmplx p) {
    adjoint_raw<false>(source, modl, wfds, wfdr, n1, p);
}

}  // namespace

// The header declares these templates without a body; the specialisations supply them for real
// images in float and complex images in cmplx. They stand ahead of image_op because a
// specialisation must precede its first use.
template <>
void imgcon_forward_raw<true, float>(float* modl, const cmplx* wfds, const cmplx* wfdr, std::int64_t n1, cmplx p) {
    forward_real(modl, wfds, wfdr, n1, p);
}
template <>
void imgcon_forward_raw<false, cmplx>(cmplx* modl, const cmplx* wfds, const cmplx* wfdr, std::int64_t n1, cmplx p) {
    forward_cplx(modl, wfds, wfdr, n1, p);
}
template <>
void imgcon_adjoint_raw<true, float>(bool source, const float* modl, cmplx* wfds, cmplx* wfdr, std::int64_t n1,
                                     cmplx p) {
    adjoint_real(source, modl, wfds, wfdr, n1, p);
}
template <>
void imgcon_adjoint_raw<false, cmplx>(bool source, const cmplx* modl, cmplx* wfds, cmplx* wfdr, std::int64_t n1,
                                      cmplx p) {
    adjoint_cplx(source, modl, wfds, wfdr, n1, p);
}

}  // namespace detail

template <class T>
void image_op<T>::operator()(bool adj, bool add, std::span<cmplx> wfld, std::span<T> image) const {
    const auto& o = st.ogrid;
    const auto& p = st.pgrid;
    // The size of a wavefield slice, unrelated to the nw kept in st.
    const std::size_t nw = count(p.ax.n, p.ay.n);
    const std::size_t ni = count(o.ahx.n, o.ahy.n) * count(o.ax.n, o.ay.n);
    const bool source = side_ == "sou";
    // The kernel's pick treats an unknown side word as a forward run even when adj is set, so a
    // wrong word has to be caught here.
    if (!source && !(side_ == "rec"))
        core::stop_program([] { core::console_line("ERROR: kro_imgcon_mod::image_op: side has to be <sou> or <rec>"); });
    if (wfld.size() < nw || other_.size() < nw || image.size() < ni)
        core::stop_program([] { core::console_line("ERROR: kro_imgcon_mod::image_op: slice shorter than its grid"); });
    // Only the output is cleared, and only its grid part; values beyond it in a longer span stay.
    // On an empty image grid the kernel returns at once, so an adjoint without add leaves a zero
    // wavefield.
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
    // The kernel takes source before receiver, so the operator's own slice goes to the position of
    // its side and the fixed slice to the other.
    if (source)
        detail::imgcon_raw<real>(adj, side_, image.data(), wfld.data(), f, p.ax.n, one);
    else
        detail::imgcon_raw<real>(adj, side_, image.data(), f, wfld.data(), p.ax.n, one);
}

// The body of operator() is in this file only, so another image type needs its own line here.
template class image_op<float>;
template class image_op<cmplx>;

// Unlike std::conj this returns a pure phase factor: x = 1 + i gives xm = 2 and the result (0,
// -1).
cmplx conj(cmplx x) {
    const float xr = x.real(), xi = x.imag();
    const float xm = xr * xr + xi * xi;
    // Also taken when the squares underflow to zero, as for x = 1e-30, which avoids a division by
    // zero.
    if (xm == 0.0f) return {1.0f, 0.0f};
    return {(xr * xr - xi * xi) / xm, -2.0f * xr * xi / xm};
}

}  // namespace kro_imgcon_mod
