/*
 * Applies spline interpolation and its adjoint without storing a matrix: for each data sample, the
 * weights of the few knots around it are computed on the spot and used to gather from modl or to
 * scatter into it. The axes live in one shared state, so the init of the same dimensionality must
 * run before an operator, and a later init changes what every operator uses.
 */
#include "base_spline_mod.h"

#include <algorithm>

#include "console_line.h"
#include "guarded_exit.h"

namespace base_spline_mod {

namespace {

// One copy serves all dimensionalities: base_spln1d_init also replaces the x axes that the 2-D and
// 3-D operators read.
state st;

}  // namespace

const state& current() { return st; }

namespace {

// Knots j = jlo..jhi reached by one data sample and their weights.
struct knot_weights {
    // The default range is empty (jhi < jlo), so a sample that reaches no knot makes the operator
    // loops do nothing.
    std::int32_t jlo = 1;
    std::int32_t jhi = 0;
    float w[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};

// Finds the 1-based fractional knot position t of data sample i and weighs the knots around it.
// With knots from 0 every 10 and xd = 25, t is 3.5 and knots 2 to 5 lie 15, 5, 5 and 15 away;
// their weights are about 0.0021, 0.0479, 0.0479 and 0.0021, which sum to 1 / ak.d.
knot_weights weights(const axis& ad, const axis& ak, std::int32_t i) {
    knot_weights kw;
    const float xd = ad.o + static_cast<float>(i - 1) * ad.d;
    const float t = (xd - ak.o) / ak.d + 1.0f;
    // Beyond these bounds no knot is reached; they also keep the conversion
    // to an integer defined.
    if (!(t > -3.0f) || t > static_cast<float>(ak.n) + 3.0f) return kw;
    // The conversion truncates toward zero, so below zero it rounds up and the range can include a
    // knot out of reach; spline gives that knot a weight of zero.
    const std::int32_t j0 = static_cast<std::int32_t>(t);
    // Knots off either end are dropped and the remaining weights are not rescaled, so their sum
    // falls near the edges. Slot 0 of w belongs to jlo after this clamp, not to j0 - 1.
    kw.jlo = std::max(j0 - 1, 1);
    kw.jhi = std::min(j0 + 2, ak.n);
    for (std::int32_t j = kw.jlo; j <= kw.jhi; ++j) {
        const float xk = ak.o + static_cast<float>(j - 1) * ak.d;
        kw.w[j - kw.jlo] = spline(xd - xk, ak.d);
    }
    return kw;
}

// Written as a negated test so that a NaN spacing is refused along with zero and negative ones;
// weights divides by it.
void check_knots(const axis& ak) {
    if (!(ak.d > 0.0f)) core::stop_program([] { core::console_line("ERROR: knot spacing d must be positive"); });
}

// Requires lower bounds of 1 and extents equal to the axis counts, since the operators index the
// arrays straight from those axes. A negative count is treated as zero.
template <class A>
void check_shape(const A& a, std::size_t rank, const std::int32_t* n, const char* who, const char* name) {
    for (std::size_t r = 0; r < rank; ++r) {
        if (a.lbound(r) != 1 || a.extent(r) != std::max<std::int32_t>(n[r], 0)) {
            core::stop_program([who, name] {
                core::console_line(std::string(who) + ":", name, "does not match the axes");
            });
        }
    }
}

}  // namespace

// The pieces are even in x and meet at the knots: before the final division the value is 2/3 at x
// = 0, 1/6 at a distance dx from either side, and 0 at 2 dx. dx must be positive for the branch
// order to hold.
float spline(float x, float dx) {
    float s;
    if (x < -2.0f * dx) {
        s = 0.0f;
    } else if (x < -dx) {
        const float a = x + 2.0f * dx;
        s = a * a * a / 6.0f / (dx * dx * dx);
    } else if (x < 0.0f) {
        const float a = -x;
        s = 0.5f * (a * a * a) / (dx * dx * dx) + 0.6666667f - x * x / (dx * dx);
    } else if (x < dx) {
        s = 0.5f * (x * x * x) / (dx * dx * dx) + 0.6666667f - x * x / (dx * dx);
    } else if (x <= 2.0f * dx) {
        const float a = 2.0f * dx - x;
        s = a * a * a / 6.0f / (dx * dx * dx);
    } else {
        s = 0.0f;
    }
    // This division makes the integral over x equal to 1, whatever the knot spacing.
    return s / dx;
}

std::int32_t base_spln1d_init(const axis& axd_in, const axis& axk_in) {
    check_knots(axk_in);
    st.axd = axd_in;
    st.axk = axk_in;
    return 0;
}

std::int32_t base_spln2d_init(const axis& axd_in, const axis& ayd_in, const axis& axk_in, const axis& ayk_in) {
    check_knots(axk_in);
    check_knots(ayk_in);
    st.axd = axd_in;
    st.ayd = ayd_in;
    st.axk = axk_in;
    st.ayk = ayk_in;
    return 0;
}

std::int32_t base_spln3d_init(const axis& axd_in, const axis& ayd_in, const axis& azd_in, const axis& axk_in,
                              const axis& ayk_in, const axis& azk_in) {
    check_knots(axk_in);
    check_knots(ayk_in);
    check_knots(azk_in);
    st.axd = axd_in;
    st.ayd = ayd_in;
    st.azd = azd_in;
    st.axk = axk_in;
    st.ayk = ayk_in;
    st.azk = azk_in;
    return 0;
}

// Both directions run the same loops with the same w and only swap which array is read, which is
// what keeps them exact transposes. A change to the weights must therefore reach both branches.
std::int32_t base_spln1d_oper(bool adj, bool add, core::FArray<float, 1>& modl, core::FArray<float, 1>& data) {
    const std::int32_t nk[1] = {st.axk.n}, nd[1] = {st.axd.n};
    check_shape(modl, 1, nk, "base_spln1d_oper", "modl");
    check_shape(data, 1, nd, "base_spln1d_oper", "data");
    // Clears only the array about to be written; the input of the chosen direction is left alone.
    if (!add) (adj ? modl : data).fill(0.0f);
    for (std::int32_t ix = 1; ix <= st.axd.n; ++ix) {
        const knot_weights wx = weights(st.axd, st.axk, ix);
        for (std::int32_t jx = wx.jlo; jx <= wx.jhi; ++jx) {
            const float w = wx.w[jx - wx.jlo];
            if (adj)
                modl(jx) += w * data(ix);
            else
                data(ix) += w * modl(jx);
        }
    }
    return 0;
}

// The 2-D weight is the product of the x and y weights, so a data sample touches at most 16 knots.
// If either axis reaches no knot, the sample contributes nothing.
std::int32_t base_spln2d_oper(bool adj, bool add, core::FArray<float, 2>& modl, core::FArray<float, 2>& data) {
    const std::int32_t nk[2] = {st.axk.n, st.ayk.n}, nd[2] = {st.axd.n, st.ayd.n};
    check_shape(modl, 2, nk, "base_spln2d_oper", "modl");
    check_shape(data, 2, nd, "base_spln2d_oper", "data");
    if (!add) (adj ? modl : data).fill(0.0f);
    for (std::int32_t iy = 1; iy <= st.ayd.n; ++iy) {
        const knot_weights wy = weights(st.ayd, st.ayk, iy);
        for (std::int32_t ix = 1; ix <= st.axd.n; ++ix) {
            const knot_weights wx = weights(st.axd, st.axk, ix);
            for (std::int32_t jy = wy.jlo; jy <= wy.jhi; ++jy) {
                for (std::int32_t jx = wx.jlo; jx <= wx.jhi; ++jx) {
                    const float w = wx.w[jx - wx.jlo] * wy.w[jy - wy.jlo];
                    if (adj)
                        modl(jx, jy) += w * data(ix, iy);
                    else
                        data(ix, iy) += w * modl(jx, jy);
                }
            }
        }
    }
    return 0;
}

// Extends the same product to three axes, at most 64 knots per data sample. The z and y weights
// are computed outside the x loop because they do not change along it.
std::int32_t base_spln3d_oper(bool adj, bool add, core::FArray<float, 3>& modl, core::FArray<float, 3>& data) {
    const std::int32_t nk[3] = {st.axk.n, st.ayk.n, st.azk.n}, nd[3] = {st.axd.n, st.ayd.n, st.azd.n};
    check_shape(modl, 3, nk, "base_spln3d_oper", "modl");
    check_shape(data, 3, nd, "base_spln3d_oper", "data");
    if (!add) (adj ? modl : data).fill(0.0f);
    for (std::int32_t iz = 1; iz <= st.azd.n; ++iz) {
        const knot_weights wz = weights(st.azd, st.azk, iz);
        for (std::int32_t iy = 1; iy <= st.ayd.n; ++iy) {
            const knot_weights wy = weights(st.ayd, st.ayk, iy);
            for (std::int32_t ix = 1; ix <= st.axd.n; ++ix) {
                const knot_weights wx = weights(st.axd, st.axk, ix);
                for (std::int32_t jz = wz.jlo; jz <= wz.jhi; ++jz) {
                    for (std::int32_t jy = wy.jlo; jy <= wy.jhi; ++jy) {
                        for (std::int32_t jx = wx.jlo; jx <= wx.jhi; ++jx) {
                            const float w = wx.w[jx - wx.jlo] * wy.w[jy - wy.jlo] * wz.w[jz - wz.jlo];
                            if (adj)
                                modl(jx, jy, jz) += w * data(ix, iy, iz);
                            else
                                data(ix, iy, iz) += w * modl(jx, jy, jz);
                        }
                    }
                }
            }
        }
    }
    return 0;
}

// Nothing is released or reset: the axes stay in st, and current() still returns them afterwards.
std::int32_t base_spln1d_clos() { return 0; }
std::int32_t base_spln2d_clos() { return 0; }
std::int32_t base_spln3d_clos() { return 0; }

}  // namespace base_spline_mod
