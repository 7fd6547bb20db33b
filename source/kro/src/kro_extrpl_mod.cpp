#include "kro_extrpl_mod.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "base_ivdep.h"
#include "base_vmath_mod.h"
#include "console_line.h"
#include "guarded_exit.h"
#include "vak_clones.h"

namespace kro_extrpl_mod {

namespace {

[[noreturn]] void refuse(const char* who, const char* what) {
    core::stop_program([who, what] { core::console_line(std::string("ERROR: ") + who + ":", what); });
}

void check_slice(const char* who, const slice_t& wfld_slice, std::int32_t nx, std::int32_t ny) {
    if (nx < 1 || ny < 1 || wfld_slice.extent(0) != nx || wfld_slice.extent(1) != ny)
        refuse(who, "the slice is not nx by ny");
}

void check_maps(const char* who, const core::FArray<float, 1>& kx2, const core::FArray<float, 1>& ky2, std::int32_t nx,
                std::int32_t ny) {
    if (static_cast<std::int64_t>(kx2.size()) < nx || static_cast<std::int64_t>(ky2.size()) < ny)
        refuse(who, "wavenumber maps shorter than nx or ny");
}

void check_velocity_slice(const char* who, const core::FArray<float, 2>& vmod_slice, std::int32_t nx, std::int32_t ny) {
    if (vmod_slice.extent(0) != nx || vmod_slice.extent(1) != ny) refuse(who, "the velocity slice is not nx by ny");
}

void check_scalars(const char* who, float vref, float ws) {
    if (!(ws > 0.0f) || !std::isfinite(ws)) refuse(who, "the angular frequency ws must be positive");
    if (!(vref > 0.0f) || !std::isfinite(vref)) refuse(who, "the reference velocity must be positive");
}

void check_plans(const char* who, const slice_t& wfld_slice, const plan_t& f, const plan_t& i) {
    if (!f.made() || !i.made() || f.array().data() != wfld_slice.data() || i.array().data() != wfld_slice.data())
        refuse(who, "the plan pair was not made on this slice");
}

// The helpers of the complex loops take complex values by reference and
// write the parts: clang moves a complex value passed or returned by value
// as one vector of two floats, and a loop that loads or stores such a vector
// does not vectorise.

// (a + ib)(c + id) in single precision.
inline void times(cmplx& s, float c, float d) {
    const float a = s.real(), b = s.imag();
    s.real(a * c - b * d);
    s.imag(a * d + b * c);
}

// The value of a transform output whose division by sc (sqrt(N)) was left to
// this pass; sc is 1 where no transform precedes (x / 1 is x).
inline cmplx unscale(const cmplx& v, float sc) { return {v.real() / sc, v.imag() / sc}; }
inline void unscale_here(cmplx& v, float sc) {
    v.real(v.real() / sc);
    v.imag(v.imag() / sc);
}

// Points per pass of the phase loops: the arithmetic of a run is done in
// vectorisable passes over stack arrays, then the sin/cos or exp per point.
constexpr std::int32_t kRun = 256;

// The points of a run split by kind: propagating ones (kz2 >= 0) turn by
// sin/cos of their argument, evanescent ones decay by its exp; each kind is
// gathered into a run of its own for the vector math. turn false: the
// propagating points' sin/cos are not wanted (not made).
struct kind_runs {
    std::int32_t np = 0, ne = 0;
    std::int32_t ip[kRun], ie[kRun];  // positions in the run
    float ap[kRun], sp[kRun], cp[kRun], ae[kRun], ee[kRun];
    void evaluate(const float* kz2, const float* arg, std::int32_t m, bool turn = true) {
        std::int32_t up = 0;
        for (std::int32_t i = 0; i < m; ++i) up += kz2[i] >= 0.0f;
        np = ne = 0;
        if (up == 0 || up == m) {
            // One kind only (whole rows are evanescent at low frequencies):
            // positions in order, no gathering.
            std::int32_t* at = up == 0 ? ie : ip;
            for (std::int32_t i = 0; i < m; ++i) at[i] = i;
            (up == 0 ? ne : np) = m;
            if (up == 0)
                base_vmath_mod::exp_run(arg, ee, m);
            else if (turn)
                base_vmath_mod::sincos_run(arg, sp, cp, m);
            return;
        }
        for (std::int32_t i = 0; i < m; ++i) {
            if (kz2[i] >= 0.0f) {
                ip[np] = i;
                ap[np++] = arg[i];
            } else {
                ie[ne] = i;
                ae[ne++] = arg[i];
            }
        }
        if (turn) base_vmath_mod::sincos_run(ap, sp, cp, np);
        base_vmath_mod::exp_run(ae, ee, ne);
    }
    // The evanescent points of row times their decay.
    void decay(cmplx* row) const {
        const std::int32_t n = ne;  // clang: a store to a complex value may alias any member
        if (n > 0 && ie[n - 1] == n - 1) {  // the whole run, in order
            for (std::int32_t j = 0; j < n; ++j) row[j] *= ee[j];
            return;
        }
        for (std::int32_t j = 0; j < n; ++j) row[ie[j]] *= ee[j];
    }
};

WEMVA_CLONES void phase_factor(
    std::int32_t psign, cmplx* p, const float* kx2, const float* ky2, float vref, float ws, float dz,
    std::int32_t nx, std::int32_t ny, float sc) {
    const float wov = ws / vref;
    const float wov2 = wov * wov;
    const float pw = static_cast<float>(psign) * wov * dz;
    const float ew = -wov * dz;
    float kxw[kRun], kz2[kRun], arg[kRun];
    kind_runs runs;
    for (std::int32_t x0 = 0; x0 < nx; x0 += kRun) {
        const std::int32_t m = std::min(kRun, nx - x0);
        for (std::int32_t i = 0; i < m; ++i) kxw[i] = kx2[x0 + i] / wov2;
        for (std::int32_t iy = 0; iy < ny; ++iy) {
            const float ky = ky2[iy] / wov2;
            cmplx* row = p + static_cast<std::int64_t>(iy) * nx + x0;
            for (std::int32_t i = 0; i < m; ++i) {
                const float k = 1.0f - ky - kxw[i];
                kz2[i] = k;
                // pw * sqrt(k) or ew * sqrt(-k), with no branch to vectorise
                const bool up = k >= 0.0f;
                arg[i] = (up ? pw : ew) * std::sqrt(up ? k : -k);
            }
            if (sc != 1.0f)
                for (std::int32_t i = 0; i < m; ++i) unscale_here(row[i], sc);
            runs.evaluate(kz2, arg, m);
            for (std::int32_t j = 0; j < runs.np; ++j) times(row[runs.ip[j]], runs.cp[j], runs.sp[j]);
            runs.decay(row);
        }
    }
}

// Returns false when a velocity is not positive and finite.
// ratio: null, or vref / v - 1 per point made beforehand (then v is not read
// and true is returned).
WEMVA_CLONES bool split_step(
    std::int32_t psign, cmplx* p, const float* v, float vref, float ws, float dz, std::int32_t nx,
    std::int32_t ny, float sc, const float* ratio = nullptr) {
    const float wov = ws / vref;
    const float pw = static_cast<float>(psign) * wov * dz;
    const std::int64_t n = static_cast<std::int64_t>(nx) * ny;
    bool ok = true;
    float split[kRun], sv[kRun], cv[kRun];
    for (std::int64_t k0 = 0; k0 < n; k0 += kRun) {
        const std::int64_t m = std::min<std::int64_t>(kRun, n - k0);
        cmplx* q = p + k0;
        if (ratio) {
            for (std::int64_t i = 0; i < m; ++i) split[i] = pw * ratio[k0 + i];
        } else {
            for (std::int64_t i = 0; i < m; ++i) {
                const float x = v[k0 + i];
                ok = ok & (x > 0.0f) & std::isfinite(x);
                split[i] = pw * (vref / x - 1.0f);
            }
        }
        if (sc != 1.0f)
            for (std::int64_t i = 0; i < m; ++i) unscale_here(q[i], sc);
        base_vmath_mod::sincos_run(split, sv, cv, m);
        for (std::int64_t i = 0; i < m; ++i) times(q[i], cv[i], sv[i]);
    }
    return ok;
}

inline std::int32_t sign_of(bool adj, std::int32_t opsign) { return adj ? -opsign : opsign; }

// ---------------------------------------------------------------------------
// Finite-difference helpers.

inline cmplx mul(cmplx a, cmplx b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// q = n / d with the operands widened to double and the quotient stored in
// single; false (q untouched) when d is 0.
inline bool cdiv(cmplx n, cmplx d, cmplx& q) {
    const double dr = d.real(), di = d.imag();
    const double m = dr * dr + di * di;
    if (m == 0.0) return false;
    const double nr = n.real(), ni = n.imag();
    q = cmplx(static_cast<float>((nr * dr + ni * di) / m), static_cast<float>((ni * dr - nr * di) / m));
    return true;
}

void check_positive(const char* who, float v, const char* what) {
    if (!(v > 0.0f) || !std::isfinite(v)) refuse(who, what);
}

void check_velocities(const char* who, const core::FArray<float, 2>& vmod_slice) {
    for (float v : vmod_slice)
        if (!(v > 0.0f) || !std::isfinite(v)) refuse(who, "velocities must be positive");
}

void check_work(const char* who, const core::FArray<float, 1>& rwrk1d, const core::FArray<cmplx, 1>& cwrk1d,
                std::int32_t nx, std::int32_t ny) {
    const std::int64_t n = static_cast<std::int64_t>(nx) + ny;
    if (static_cast<std::int64_t>(rwrk1d.size()) < n) refuse(who, "rwrk1d is shorter than nx + ny");
    if (static_cast<std::int64_t>(cwrk1d.size()) < 5 * n) refuse(who, "cwrk1d is shorter than 5 (nx + ny)");
}

void check_line(const char* who, std::int32_t nh, std::initializer_list<std::size_t> sizes) {
    if (nh < 1) refuse(who, "a line needs at least one sample");
    for (std::size_t n : sizes)
        if (n < static_cast<std::size_t>(nh)) refuse(who, "a line vector is shorter than nh");
}

// The slice, velocity slice, work vectors and scalars of a finite-difference
// step; dx and dy where a line or the filter uses them.
void check_fd_step(const char* who, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice, float ws,
                   float dx, float dy, std::int32_t nx, std::int32_t ny, bool need_dx, bool need_dy,
                   const core::FArray<float, 1>& rwrk1d, const core::FArray<cmplx, 1>& cwrk1d,
                   bool check_v = true) {
    check_slice(who, wfld_slice, nx, ny);
    check_velocity_slice(who, vmod_slice, nx, ny);
    check_work(who, rwrk1d, cwrk1d, nx, ny);
    check_positive(who, ws, "the angular frequency ws must be positive");
    if (need_dx) check_positive(who, dx, "the x sampling dx must be positive");
    if (need_dy) check_positive(who, dy, "the y sampling dy must be positive");
    if (check_v) check_velocities(who, vmod_slice);
}

// Complex vectors kept as parts: lane l's sample j at re[j * st + l] and
// im[j * st + l]. A single line of cmplx is st 2 (re and im interleaved); a
// batch of lines is st kLanes, its lanes side by side.
struct parts {
    float* re;
    float* im;
    std::int64_t st;
    explicit parts(cmplx* p) : re(reinterpret_cast<float*>(p)), im(re + 1), st(2) {}
    parts(float* r, float* i, std::int64_t s) : re(r), im(i), st(s) {}
    void set(std::int64_t j, std::int32_t l, float r, float i) const {
        re[j * st + l] = r;
        im[j * st + l] = i;
    }
    // The parts of sample j, lane l. A loop marked WEMVA_IVDEP stores through
    // these in its own body: clang does not carry the mark into the stores of
    // a function inlined there (set), and then tests the vectors' overlap.
    float& r(std::int64_t j, std::int32_t l) const { return re[j * st + l]; }
    float& i(std::int64_t j, std::int32_t l) const { return im[j * st + l]; }
};

// Conjugate transpose of the line systems of lanes 0..nl-1 in place.
void conj_transpose(parts a, parts b, parts c, std::int32_t nh, std::int32_t nl) {
    for (std::int64_t j = 1; j < nh; ++j)
        for (std::int32_t l = 0; l < nl; ++l) {
            std::swap(a.re[j * a.st + l], c.re[(j - 1) * c.st + l]);
            std::swap(a.im[j * a.st + l], c.im[(j - 1) * c.st + l]);
        }
    for (std::int64_t j = 0; j < nh; ++j)
        for (std::int32_t l = 0; l < nl; ++l) {
            a.im[j * a.st + l] = -a.im[j * a.st + l];
            b.im[j * b.st + l] = -b.im[j * b.st + l];
            c.im[j * c.st + l] = -c.im[j * c.st + l];
        }
}

void conj_transpose(cmplx* ah, cmplx* bh, cmplx* ch, std::int32_t nh) {
    conj_transpose(parts(ah), parts(bh), parts(ch), nh, 1);
}

void solve_tridiag(const cmplx* a, const cmplx* b, const cmplx* c, cmplx* r, cmplx* u, std::int32_t n) {
    cmplx bet = b[0];
    if (!cdiv(r[0], bet, u[0])) refuse("ctridiag", "vanishing pivot");
    for (std::int32_t j = 1; j < n; ++j) {
        cmplx gam;
        cdiv(c[j - 1], bet, gam);  // bet is not 0 here
        r[j - 1] = gam;
        bet = b[j] - mul(a[j], gam);
        if (!cdiv(r[j] - mul(a[j], u[j - 1]), bet, u[j])) refuse("ctridiag", "vanishing pivot");
    }
    for (std::int32_t j = n - 2; j >= 0; --j) u[j] = u[j] - mul(r[j], u[j + 1]);
}

// out = conj(T) in, T the line system (coefficients conjugated in place).
void conj_apply(const cmplx* ah, const cmplx* bh, const cmplx* ch, const cmplx* in, cmplx* out, std::int32_t nh) {
    for (std::int32_t j = 0; j < nh; ++j) {
        cmplx acc{};
        if (j > 0) acc = mul(std::conj(ah[j]), in[j - 1]);
        acc += mul(std::conj(bh[j]), in[j]);
        if (j + 1 < nh) acc += mul(std::conj(ch[j]), in[j + 1]);
        out[j] = acc;
    }
}

void line_step(bool adj, cmplx* wfdh, const cmplx* ah, const cmplx* bh, const cmplx* ch, cmplx* rh, std::int32_t nh) {
    if (!adj) {
        conj_apply(ah, bh, ch, wfdh, rh, nh);
        solve_tridiag(ah, bh, ch, rh, wfdh, nh);
    } else {
        std::fill(rh, rh + nh, cmplx{});
        solve_tridiag(ah, bh, ch, wfdh, rh, nh);
        conj_apply(ah, bh, ch, rh, wfdh, nh);
    }
}

// Runs row(j, has_a, has_c) on the rows of a line of nh samples, has_a and
// has_c (a row coupled to its left or right neighbour) as compile-time
// constants so that the loops over the lanes inside are branch-free.
template <class Row>
[[gnu::always_inline]] inline void for_rows(std::int32_t nh, Row row) {
    using yes = std::true_type;
    using no = std::false_type;
    if (nh == 1) {
        row(std::int64_t{0}, no{}, no{});
        return;
    }
    row(std::int64_t{0}, no{}, yes{});
    for (std::int64_t j = 1; j + 1 < nh; ++j) row(j, yes{}, yes{});
    row(std::int64_t{nh - 1}, yes{}, no{});
}

// The end rows' diagonal, one - (one + bndp) x, and the inner rows', one - 2 x.
template <bool kInner>
inline cmplx diagonal(float xr, float xi, cmplx end) {
    if constexpr (kInner) {
        return {1.0f - 2.0f * xr, 0.0f - 2.0f * xi};
    } else {
        const cmplx m = mul(cmplx(xr, xi), end);
        return {1.0f - m.real(), 0.0f - m.imag()};
    }
}

// The finishing touches of a line system: conjugate transpose for the adjoint,
// no coupling past the ends.
void close_system(bool adj, parts a, parts b, parts c, std::int32_t nh, std::int32_t nl) {
    if (adj) conj_transpose(a, b, c, nh, nl);
    for (std::int32_t l = 0; l < nl; ++l) {
        a.set(0, l, 0.0f, 0.0f);
        c.set(nh - 1, l, 0.0f, 0.0f);
    }
}

// The line systems of lanes 0..nl-1, lane l's velocities at v[j * vst + l].
void ifd_system(bool adj, parts a, parts b, parts c, const float* v, std::int64_t vst, std::int32_t nl, float ws,
                float dh, float dz, float alph, float beta, float trick, cmplx bndp, std::int32_t nh,
                std::int32_t opsign, bool bullet) {
    const float g = beta / (ws * ws);
    const float s = static_cast<float>(opsign) * 0.5f * dz * alph / ws;
    const float dh2 = dh * dh;
    auto bb = [&](float p, float q) { return g * p * q / dh2 + trick; };
    auto aa = [&](float p, float q) { return s * std::sqrt(p) * std::sqrt(q) / dh2; };  // times i
    const cmplx end = cmplx(1.0f, 0.0f) + bndp;
    auto rows = [&](auto bul) {
        for_rows(nh, [&](std::int64_t j, auto has_a, auto has_c) {
            const float* vo = v + j * vst;
            const float* vm = has_a ? vo - vst : vo;  // the neighbours, the end sample past the ends
            const float* vp = has_c ? vo + vst : vo;
WEMVA_IVDEP
            for (std::int32_t l = 0; l < nl; ++l) {
                const float velo = vo[l];
                const float bbo = bb(velo, velo), aao = aa(velo, velo);
                if constexpr (decltype(bul)::value) {
                    a.r(j, l) = bb(velo, vm[l]);
                    a.i(j, l) = -aa(vm[l], velo);
                    c.r(j, l) = bb(velo, vp[l]);
                    c.i(j, l) = -aa(velo, vp[l]);
                } else {
                    a.r(j, l) = bbo;
                    a.i(j, l) = -aao;
                    c.r(j, l) = bbo;
                    c.i(j, l) = -aao;
                }
                const cmplx d = diagonal<decltype(has_a)::value && decltype(has_c)::value>(bbo, -aao, end);
                b.r(j, l) = d.real();
                b.i(j, l) = d.imag();
            }
        });
    };
    bullet ? rows(std::true_type{}) : rows(std::false_type{});
    close_system(adj, a, b, c, nh, nl);
}

void ifd_system(bool adj, cmplx* ah, cmplx* bh, cmplx* ch, const float* velh, float ws, float dh, float dz, float alph,
                float beta, float trick, cmplx bndp, std::int32_t nh, std::int32_t opsign, bool bullet) {
    ifd_system(adj, parts(ah), parts(bh), parts(ch), velh, 1, 1, ws, dh, dz, alph, beta, trick, bndp, nh, opsign,
               bullet);
}

void ffd_system(bool adj, parts a, parts b, parts c, const float* v, std::int64_t vst, std::int32_t nl, float vref,
                float ws, float dh, float dz, float alph, float beta, float trick, cmplx bndp, std::int32_t dip,
                std::int32_t nh, std::int32_t opsign, bool bullet) {
    if (dip != 45 && dip != 65 && dip != 75)
        core::stop_program([] { core::console_line("ERROR: dip has to be either 45 or 65 for FFD"); });
    const float ws2dh2 = (ws * ws) * (dh * dh);
    const float q = static_cast<float>(opsign) * dz * alph / (2.0f * ws * (dh * dh));
    const cmplx end = cmplx(1.0f, 0.0f) + bndp;
    auto rows = [&](auto bul, auto d45) {
        auto bf = [&](float x) {
            if constexpr (decltype(d45)::value)
                return beta * (x * x + x * vref + vref * vref);
            else
                return beta * (x * x + vref * vref);
        };
        for_rows(nh, [&](std::int64_t j, auto has_a, auto has_c) {
            const float* vo = v + j * vst;
WEMVA_IVDEP
            for (std::int32_t l = 0; l < nl; ++l) {
                const float x = vo[l];
                const float cr = bf(x) / ws2dh2 + trick;
                float ci;
                if constexpr (decltype(bul)::value) {
                    ci = -(q * (1.0f - vref / x) * x);
                    if constexpr (decltype(has_a)::value) {
                        const float xm = vo[l - vst];
                        a.r(j, l) = std::sqrt(bf(xm)) * std::sqrt(bf(x)) / ws2dh2 + trick;
                        a.i(j, l) = -(q * (1.0f - vref / xm) * std::sqrt(xm) * std::sqrt(x));
                    } else {
                        a.r(j, l) = 0.0f;
                        a.i(j, l) = 0.0f;
                    }
                    if constexpr (decltype(has_c)::value) {
                        const float xp = vo[l + vst];
                        c.r(j, l) = std::sqrt(bf(x)) * std::sqrt(bf(xp)) / ws2dh2 + trick;
                        c.i(j, l) = -(q * (1.0f - vref / xp) * std::sqrt(x) * std::sqrt(xp));
                    } else {
                        c.r(j, l) = 0.0f;
                        c.i(j, l) = 0.0f;
                    }
                } else {
                    ci = -(q * (x - vref));
                    a.r(j, l) = cr;
                    a.i(j, l) = ci;
                    c.r(j, l) = cr;
                    c.i(j, l) = ci;
                }
                // one - end c as one - c end: products and sums commute bit for bit
                const cmplx d = diagonal<decltype(has_a)::value && decltype(has_c)::value>(cr, ci, end);
                b.r(j, l) = d.real();
                b.i(j, l) = d.imag();
            }
        });
    };
    using yes = std::true_type;
    using no = std::false_type;
    if (bullet)
        dip == 45 ? rows(yes{}, yes{}) : rows(yes{}, no{});
    else
        dip == 45 ? rows(no{}, yes{}) : rows(no{}, no{});
    close_system(adj, a, b, c, nh, nl);
}

void ffd_system(bool adj, cmplx* ah, cmplx* bh, cmplx* ch, const float* velh, float vref, float ws, float dh, float dz,
                float alph, float beta, float trick, cmplx bndp, std::int32_t dip, std::int32_t nh, std::int32_t opsign,
                bool bullet) {
    ffd_system(adj, parts(ah), parts(bh), parts(ch), velh, 1, 1, vref, ws, dh, dz, alph, beta, trick, bndp, dip, nh,
               opsign, bullet);
}

// Lines solved kLanes at a time, lane l's sample j at [j * kLanes + l], real
// and imaginary parts apart. The lanes' eliminations are independent: the
// loops over the lanes run on contiguous values and vectorise, and every lane
// gets the same operations in the same order as alone.
constexpr std::int32_t kLanes = 16;

// A batch's line systems and their elimination (multipliers g, pivots bet),
// arrays of n floats (real and imaginary parts apart), n at least kLanes *
// nh: in full, ten (a, b, c, g, bet); compact, six (x, g, bet), for systems
// coupled by one value a row, a = c = x and b its diagonal (those made
// without bullet), or their conjugate transposes (adj).
struct kept_system {
    float* f;
    std::int64_t n;
    bool compact = false;
    bool adj = false;
    float end_re = 0.0f, end_im = 0.0f;  // the end rows' one + bndp (compact)
    parts a() const { return {f, f + n, kLanes}; }
    parts b() const { return {f + 2 * n, f + 3 * n, kLanes}; }
    parts c() const { return {f + 4 * n, f + 5 * n, kLanes}; }
    float* x(int part) const { return f + part * n; }
    float* g(int part) const { return f + ((compact ? 2 : 6) + part) * n; }
    float* bet(int part) const { return f + ((compact ? 4 : 8) + part) * n; }
    static constexpr int kArrays = 10, kCompactArrays = 6;
};

// The coefficients a line step reads at row offset o (j * kLanes), lane l:
// from the arrays of a system in full, or made from x (compact, forward or
// adjoint) by the operations that made them in full.
struct full_view {
    parts a, b, c;
    float ar(std::int64_t o, std::int32_t l) const { return a.re[o + l]; }
    float ai(std::int64_t o, std::int32_t l) const { return a.im[o + l]; }
    float cr(std::int64_t o, std::int32_t l) const { return c.re[o + l]; }
    float ci(std::int64_t o, std::int32_t l) const { return c.im[o + l]; }
    template <bool kInner>
    void bd(std::int64_t o, std::int32_t l, float& r, float& i) const {
        r = b.re[o + l];
        i = b.im[o + l];
    }
};

template <bool kAdj>
struct compact_view {
    const float* xr;
    const float* xi;
    cmplx end;
    // Forward a_j = c_j = x_j; adjoint a_j = conj(x_(j-1)), c_j = conj(x_(j+1)).
    float ar(std::int64_t o, std::int32_t l) const { return kAdj ? xr[o - kLanes + l] : xr[o + l]; }
    float ai(std::int64_t o, std::int32_t l) const { return kAdj ? -xi[o - kLanes + l] : xi[o + l]; }
    float cr(std::int64_t o, std::int32_t l) const { return kAdj ? xr[o + kLanes + l] : xr[o + l]; }
    float ci(std::int64_t o, std::int32_t l) const { return kAdj ? -xi[o + kLanes + l] : xi[o + l]; }
    // diagonal(x_j), conjugated for the adjoint.
    template <bool kInner>
    void bd(std::int64_t o, std::int32_t l, float& r, float& i) const {
        float di;
        if constexpr (kInner) {
            r = 1.0f - 2.0f * xr[o + l];
            di = 0.0f - 2.0f * xi[o + l];
        } else {
            const cmplx d = diagonal<false>(xr[o + l], xi[o + l], end);
            r = d.real();
            di = d.imag();
        }
        i = kAdj ? -di : di;
    }
};

struct line_batch {
    std::vector<float> wr, wi, rr, ri, v, systems;
    parts w() { return {wr.data(), wi.data(), kLanes}; }
    parts r() { return {rr.data(), ri.data(), kLanes}; }
    // The batch's own systems, where none are kept.
    kept_system sys() { return {systems.data(), static_cast<std::int64_t>(v.size())}; }
};

void make_room(line_batch& bt, std::int32_t nh) {
    const std::size_t n = static_cast<std::size_t>(kLanes) * static_cast<std::size_t>(std::max(nh, 0));
    if (bt.v.size() < n) {
        for (auto* x : {&bt.wr, &bt.wi, &bt.rr, &bt.ri, &bt.v}) x->resize(n);
        bt.systems.resize(kept_system::kArrays * n);
    }
}

// One batch per thread, made at set-up (kro_extrpl_lines); each thread uses
// only its own.
std::vector<line_batch> batches;

// The calling thread's batch with room for lines of nh samples: the one made
// at set-up, or, for a caller that made none that large, `own`.
line_batch& batch(std::int32_t nh, line_batch& own) {
    const auto t = static_cast<std::size_t>(omp_get_thread_num());
    if (t < batches.size() &&
        batches[t].v.size() >= static_cast<std::size_t>(kLanes) * static_cast<std::size_t>(std::max(nh, 0)))
        return batches[t];
    make_room(own, nh);
    return own;
}

// cdiv on parts, computed whatever d; true when d is 0. The test is made on
// the floats: the squares of floats never underflow in double, so m is 0
// exactly when both parts are.
inline bool cdiv_parts(float nr_, float ni_, float dr_, float di_, float& qr, float& qi) {
    const double dr = dr_, di = di_;
    const double m = dr * dr + di * di;
    const double nr = nr_, ni = ni_;
    qr = static_cast<float>((nr * dr + ni * di) / m);
    qi = static_cast<float>((ni * dr - nr * di) / m);
    return (dr_ == 0.0f) & (di_ == 0.0f);
}

// The elimination of solve_tridiag on the lanes 0..nl-1 at once (st kLanes,
// the vectors apart: the loops over the lanes vectorise with no overlap
// tests; wider vectors where the machine has them, the same operations per
// value), on systems a, b, c: its multipliers g (row j: c_j / bet_j, the
// last row none) and pivots bet. A vanishing pivot stops the run.
WEMVA_CLONES void factor_lanes(
    const float* __restrict ar, const float* __restrict ai, const float* __restrict br, const float* __restrict bi,
    const float* __restrict cr, const float* __restrict ci, float* __restrict gr_, float* __restrict gi_,
    float* __restrict betr, float* __restrict beti, std::int32_t n, std::int32_t nl) {
    int bad = 0;
    for (std::int32_t l = 0; l < nl; ++l) {
        betr[l] = br[l];
        beti[l] = bi[l];
        bad |= (br[l] == 0.0f) & (bi[l] == 0.0f);
    }
    for (std::int64_t j = 1; j < n; ++j) {
        const std::int64_t o = j * kLanes, p = o - kLanes;
        for (std::int32_t l = 0; l < nl; ++l) {
            float gr, gi;
            cdiv_parts(cr[p + l], ci[p + l], betr[p + l], beti[p + l], gr, gi);
            gr_[p + l] = gr;
            gi_[p + l] = gi;
            const float xr = ar[o + l], xi = ai[o + l];
            betr[o + l] = br[o + l] - (xr * gr - xi * gi);
            beti[o + l] = bi[o + l] - (xr * gi + xi * gr);
            bad |= (betr[o + l] == 0.0f) & (beti[o + l] == 0.0f);
        }
    }
    if (bad) refuse("ctridiag", "vanishing pivot");
}

// conj(x) y, as mul(std::conj(x), y).
[[gnu::always_inline]] inline void conj_term(float xr, float xi_, float yr, float yi, float& tr, float& ti) {
    const float xi = -xi_;
    tr = xr * yr - xi * yi;
    ti = xr * yi + xi * yr;
}

// Row o (j * kLanes), lane l, of conj(T) y, T the systems s views: y's row
// above at index m of mr, mi (read where kA), its own row and the one below
// in yr, yi (below read where kC). It starts from zero and adds, as
// conj_apply does (0 + -0 is +0).
template <bool kA, bool kC, class View>
[[gnu::always_inline]] inline void conj_row(const View& s, std::int64_t o, std::int32_t l, const float* mr,
                                            const float* mi, std::int64_t m, const float* yr, const float* yi,
                                            float& accr, float& acci) {
    float tr, ti, br, bi;
    accr = 0.0f, acci = 0.0f;
    if constexpr (kA) conj_term(s.ar(o, l), s.ai(o, l), mr[m], mi[m], accr, acci);
    s.template bd<kA && kC>(o, l, br, bi);
    conj_term(br, bi, yr[o + l], yi[o + l], tr, ti);
    accr += tr;
    acci += ti;
    if constexpr (kC) {
        conj_term(s.cr(o, l), s.ci(o, l), yr[o + kLanes + l], yi[o + kLanes + l], tr, ti);
        accr += tr;
        acci += ti;
    }
}

// Row o of the back substitution on the lanes 0..nl-1: u_j less g_j u_(j+1).
[[gnu::always_inline]] inline void back_row(const float* gr, const float* gi, float* ur, float* ui, std::int64_t o,
                                            std::int32_t nl) {
    const std::int64_t p = o + kLanes;
WEMVA_IVDEP
    for (std::int32_t l = 0; l < nl; ++l) {
        const float xr = gr[o + l], xi = gi[o + l], vr = ur[p + l], vi = ui[p + l];
        ur[o + l] = ur[o + l] - (xr * vr - xi * vi);
        ui[o + l] = ui[o + l] - (xr * vi + xi * vr);
    }
}

// The forward line step on the lanes 0..nl-1 (st kLanes; wider vectors where
// the machine has them), in place on w: conj_apply, then the substitutions of
// solve_tridiag with the elimination factor_lanes made, the same operations
// per value as they do. One sweep down: each row's right-hand side is made as
// the elimination reaches it (from w's row above as it was, kept aside), then
// the sweep back.
template <class View>
[[gnu::always_inline]] inline void apply_solve(const View& s, const float* __restrict gr,
                                               const float* __restrict gi, const float* __restrict betr,
                                               const float* __restrict beti, parts w, std::int32_t nh,
                                               std::int32_t nl) {
    float upr[kLanes], upi[kLanes];  // w's row above as it was
    for_rows(nh, [&](std::int64_t j, auto has_a, auto has_c) __attribute__((always_inline)) {
        const std::int64_t o = j * kLanes;
WEMVA_IVDEP
        for (std::int32_t l = 0; l < nl; ++l) {
            float accr, acci;
            conj_row<decltype(has_a)::value, decltype(has_c)::value>(s, o, l, upr, upi, l, w.re, w.im, accr, acci);
            upr[l] = w.re[o + l];
            upi[l] = w.im[o + l];
            if constexpr (decltype(has_a)::value) {
                const float xr = s.ar(o, l), xi = s.ai(o, l);
                const float vr = w.re[o - kLanes + l], vi = w.im[o - kLanes + l];
                const float nr = accr - (xr * vr - xi * vi), ni = acci - (xr * vi + xi * vr);
                cdiv_parts(nr, ni, betr[o + l], beti[o + l], w.re[o + l], w.im[o + l]);
            } else {
                cdiv_parts(accr, acci, betr[o + l], beti[o + l], w.re[o + l], w.im[o + l]);
            }
        }
    });
    for (std::int64_t j = nh - 2; j >= 0; --j) back_row(gr, gi, w.re, w.im, j * kLanes, nl);
}

// The adjoint line step on the lanes 0..nl-1: the substitutions of
// solve_tridiag with the elimination factor_lanes made (right-hand sides w,
// solution u), then conj_apply from u into w, the same operations per value
// as they do. The sweep back makes each row of w as soon as the substitution
// has the rows it takes.
template <class View>
[[gnu::always_inline]] inline void solve_apply(const View& s, const float* __restrict gr,
                                               const float* __restrict gi, const float* __restrict betr,
                                               const float* __restrict beti, parts w, parts u, std::int32_t nh,
                                               std::int32_t nl) {
    for (std::int32_t l = 0; l < nl; ++l) cdiv_parts(w.re[l], w.im[l], betr[l], beti[l], u.re[l], u.im[l]);
    for (std::int64_t j = 1; j < nh; ++j) {
        const std::int64_t o = j * kLanes, p = o - kLanes;
WEMVA_IVDEP
        for (std::int32_t l = 0; l < nl; ++l) {
            const float xr = s.ar(o, l), xi = s.ai(o, l);
            const float vr = u.re[p + l], vi = u.im[p + l];
            const float nr = w.re[o + l] - (xr * vr - xi * vi), ni = w.im[o + l] - (xr * vi + xi * vr);
            cdiv_parts(nr, ni, betr[o + l], beti[o + l], u.re[o + l], u.im[o + l]);
        }
    }
    // Row j of conj(T) u into w.
    auto emit = [&](std::int64_t j, auto has_a, auto has_c) __attribute__((always_inline)) {
        const std::int64_t o = j * kLanes;
WEMVA_IVDEP
        for (std::int32_t l = 0; l < nl; ++l) {
            float accr, acci;
            conj_row<decltype(has_a)::value, decltype(has_c)::value>(s, o, l, u.re, u.im, o - kLanes + l, u.re,
                                                                     u.im, accr, acci);
            w.re[o + l] = accr;
            w.im[o + l] = acci;
        }
    };
    auto back = [&](std::int64_t j) __attribute__((always_inline)) { back_row(gr, gi, u.re, u.im, j * kLanes, nl); };
    using yes = std::true_type;
    using no = std::false_type;
    if (nh == 1) return emit(std::int64_t{0}, no{}, no{});
    back(nh - 2);
    emit(std::int64_t{nh - 1}, yes{}, no{});
    for (std::int64_t j = nh - 3; j >= 0; --j) {
        back(j);
        emit(j + 1, yes{}, yes{});
    }
    emit(std::int64_t{0}, no{}, yes{});
}

// The line steps on the lanes 0..nl-1 (st kLanes; wider vectors where the
// machine has them), one function per form of the systems (compact: the
// forward's, the adjoint's).
WEMVA_CLONES void apply_solve_full(const kept_system& s, parts w, std::int32_t nh, std::int32_t nl) {
    apply_solve(full_view{s.a(), s.b(), s.c()}, s.g(0), s.g(1), s.bet(0), s.bet(1), w, nh, nl);
}
WEMVA_CLONES void solve_apply_full(const kept_system& s, parts w, parts u, std::int32_t nh, std::int32_t nl) {
    solve_apply(full_view{s.a(), s.b(), s.c()}, s.g(0), s.g(1), s.bet(0), s.bet(1), w, u, nh, nl);
}
WEMVA_CLONES void apply_solve_compact(const kept_system& s, parts w, std::int32_t nh, std::int32_t nl) {
    const compact_view<false> v{s.x(0), s.x(1), {s.end_re, s.end_im}};
    apply_solve(v, s.g(0), s.g(1), s.bet(0), s.bet(1), w, nh, nl);
}
WEMVA_CLONES void solve_apply_compact(const kept_system& s, parts w, parts u, std::int32_t nh, std::int32_t nl) {
    const compact_view<true> v{s.x(0), s.x(1), {s.end_re, s.end_im}};
    solve_apply(v, s.g(0), s.g(1), s.bet(0), s.bet(1), w, u, nh, nl);
}

// Eliminates the systems just made in full (a batch's own) into s, and keeps
// in s what its form keeps of them (nothing more where s is full itself).
// Compact: x_j is a_j (j > 0) and c_0 forward, the conjugates of a_(j+1)
// (j < nh - 1) and of c_(nh-2) adjoint (nh at least 2).
void keep_system(const kept_system& full, const kept_system& s, std::int32_t nh, std::int32_t nl) {
    factor_lanes(full.a().re, full.a().im, full.b().re, full.b().im, full.c().re, full.c().im, s.g(0), s.g(1),
                 s.bet(0), s.bet(1), nh, nl);
    if (s.f == full.f) return;
    const auto m = static_cast<std::size_t>(kLanes) * static_cast<std::size_t>(nh);
    if (!s.compact) {
        for (int k = 0; k < 6; ++k) std::copy_n(full.f + k * full.n, m, s.f + k * s.n);
        return;
    }
    const parts a = full.a(), c = full.c();
    float *xr = s.x(0), *xi = s.x(1);
    for (std::int64_t j = 0; j < nh; ++j) {
        const std::int64_t o = j * kLanes;
        for (std::int32_t l = 0; l < nl; ++l) {
            if (!s.adj) {
                xr[o + l] = j == 0 ? c.re[l] : a.re[o + l];
                xi[o + l] = j == 0 ? c.im[l] : a.im[o + l];
            } else {
                const std::int64_t q = j + 1 < nh ? o + kLanes : (nh - 2) * kLanes;
                const parts& from = j + 1 < nh ? a : c;
                xr[o + l] = from.re[q + l];
                xi[o + l] = -from.im[q + l];
            }
        }
    }
}

// line_step on the lanes 0..nl-1 of the batch with the systems and their
// elimination in s.
void line_step_kept(bool adj, line_batch& bt, const kept_system& s, std::int32_t nh, std::int32_t nl) {
    if (!s.compact)
        adj ? solve_apply_full(s, bt.w(), bt.r(), nh, nl) : apply_solve_full(s, bt.w(), nh, nl);
    else if (!adj)
        apply_solve_compact(s, bt.w(), nh, nl);
    else
        solve_apply_compact(s, bt.w(), bt.r(), nh, nl);
}

// Runs step(batch, nh, nl, k) on every x line (rows iy) or every y line
// (columns ix), kLanes lines at a time (k: the batch's number from 0), each
// line copied into the batch and back once (divided by sc on the way in: see
// unscale).
// v: the slice's velocities, copied into the batch beside the lines; null
// where the step needs none.
template <class Step>
void x_lines(const slice_t& w, const float* v, std::int32_t nx, std::int32_t ny, Step step, float sc = 1.0f) {
    line_batch own;
    line_batch& bt = batch(nx, own);
    // The batch's storage held apart: with clang a store to a complex value
    // may alias the vectors' own pointers.
    float *wr = bt.wr.data(), *wi = bt.wi.data(), *bv = bt.v.data();
    // In tiles of kLanes columns: the tile of the batch stays in the cache.
    for (std::int32_t iy0 = 1; iy0 <= ny; iy0 += kLanes) {
        const std::int32_t nl = std::min(kLanes, ny - iy0 + 1);
        for (std::int32_t x0 = 0; x0 < nx; x0 += kLanes) {
            const std::int32_t mx = std::min(kLanes, nx - x0);
            for (std::int32_t l = 0; l < nl; ++l) {
                const cmplx* row = &w(1, iy0 + l) + x0;
                const std::size_t o = static_cast<std::size_t>(x0) * kLanes + l;
                if (sc != 1.0f)
                    for (std::int32_t i = 0; i < mx; ++i) {
                        const cmplx x = unscale(row[i], sc);
                        wr[o + i * kLanes] = x.real();
                        wi[o + i * kLanes] = x.imag();
                    }
                else
                    for (std::int32_t i = 0; i < mx; ++i) {
                        wr[o + i * kLanes] = row[i].real();
                        wi[o + i * kLanes] = row[i].imag();
                    }
                if (v) {
                    const float* vrow = v + static_cast<std::size_t>(iy0 - 1 + l) * nx + x0;
                    for (std::int32_t i = 0; i < mx; ++i) bv[o + i * kLanes] = vrow[i];
                }
            }
        }
        step(bt, nx, nl, (iy0 - 1) / kLanes);
        for (std::int32_t x0 = 0; x0 < nx; x0 += kLanes) {
            const std::int32_t mx = std::min(kLanes, nx - x0);
            for (std::int32_t l = 0; l < nl; ++l) {
                cmplx* row = &w(1, iy0 + l) + x0;
                const std::size_t o = static_cast<std::size_t>(x0) * kLanes + l;
                for (std::int32_t i = 0; i < mx; ++i) row[i] = cmplx(wr[o + i * kLanes], wi[o + i * kLanes]);
            }
        }
    }
}

template <class Step>
void y_lines(const slice_t& w, const float* v, std::int32_t nx, std::int32_t ny, Step step, float sc = 1.0f) {
    line_batch own;
    line_batch& bt = batch(ny, own);
    float *wr = bt.wr.data(), *wi = bt.wi.data(), *bv = bt.v.data();  // as in x_lines
    for (std::int32_t ix0 = 1; ix0 <= nx; ix0 += kLanes) {
        const std::int32_t nl = std::min(kLanes, nx - ix0 + 1);
        for (std::int32_t iy = 1; iy <= ny; ++iy) {
            const cmplx* row = &w(ix0, iy);
            const std::size_t o = static_cast<std::size_t>(iy - 1) * kLanes;
WEMVA_IVDEP
            for (std::int32_t l = 0; l < nl; ++l) {
                const cmplx x = unscale(row[l], sc);
                wr[o + l] = x.real();
                wi[o + l] = x.imag();
            }
            if (v) {
                const float* vrow = v + static_cast<std::size_t>(iy - 1) * nx + (ix0 - 1);
                for (std::int32_t l = 0; l < nl; ++l) bv[o + l] = vrow[l];
            }
        }
        step(bt, ny, nl, (ix0 - 1) / kLanes);
        for (std::int32_t iy = 1; iy <= ny; ++iy) {
            cmplx* row = &w(ix0, iy);
            const std::size_t o = static_cast<std::size_t>(iy - 1) * kLanes;
            for (std::int32_t l = 0; l < nl; ++l) row[l] = cmplx(wr[o + l], wi[o + l]);
        }
    }
}

// Every value of a slice divided by sc: the pass a transform would have made.
void divide(const slice_t& w, float sc) {
    float* f = reinterpret_cast<float*>(w.data());
    const std::int64_t nf = 2 * w.size();
#pragma omp simd
    for (std::int64_t k = 0; k < nf; ++k) f[k] /= sc;
}

void thin_lens(bool adj, cmplx* p, const float* v, float ws, float dz, std::int32_t nx, std::int32_t ny,
               std::int32_t opsign) {
    const float shift = static_cast<float>(sign_of(adj, opsign)) * dz;
    const std::int64_t n = static_cast<std::int64_t>(nx) * ny;
    float arg[kRun], sv[kRun], cv[kRun];
    for (std::int64_t k0 = 0; k0 < n; k0 += kRun) {
        const std::int64_t m = std::min<std::int64_t>(kRun, n - k0);
        for (std::int64_t i = 0; i < m; ++i) arg[i] = (ws / v[k0 + i]) * shift;
        base_vmath_mod::sincos_run(arg, sv, cv, m);
        for (std::int64_t i = 0; i < m; ++i) times(p[k0 + i], cv[i], sv[i]);
    }
}

// The error filter on a transformed slice (divided by sc on the way: see
// unscale). evanescent_only: the evanescent wavenumbers' decay alone, the
// propagating ones left as they are (dx, dy and the steps not read).
void error_filter(bool adj, cmplx* p, const float* kx2, const float* ky2, const coef_t& alph,
                  const coef_t& beta, float trick, float ws, float vref, float dx, float dy, float dz, std::int32_t nx,
                  std::int32_t ny, std::int32_t nstep, std::int32_t opsign, float sc, bool evanescent_only = false) {
    const float wov = ws / vref;
    const float wov2 = wov * wov;
    const float dx2 = dx * dx, dy2 = dy * dy;
    coef_t f{}, bx{}, by{};
    for (std::int32_t k = 0; k < nstep; ++k) {
        f[k] = static_cast<float>(opsign) * 0.5f * dz * alph[k] / wov;
        bx[k] = trick * dx2 + beta[k] / wov2;
        by[k] = trick * dy2 + beta[k] / wov2;
    }
    const float pw = static_cast<float>(opsign) * wov * dz;
    const float ew = -wov * dz;
    // Response of the splitting steps along one direction.
    auto split = [&](float lapl, const coef_t& b, cmplx& acc) {
        acc = cmplx(1.0f, 0.0f);
        for (std::int32_t k = 0; k < nstep; ++k) {
            const cmplx den(1.0f - b[k] * lapl, f[k] * lapl);
            if (!cdiv(mul(acc, std::conj(den)), den, acc)) return false;
        }
        return true;
    };
    auto vanishing = [] { refuse("ifd_errfltr", "vanishing line-step response"); };
    // Per run of columns: the x response of each column formed once, then
    // every row; sin/cos and exp of a row's run gathered per kind.
    cmplx spltx_of[kRun];
    bool okx_of[kRun];
    float kz2[kRun], arg[kRun], cos_of[kRun];
    kind_runs runs;
    for (std::int32_t x0 = 0; x0 < nx; x0 += kRun) {
        const std::int32_t m = std::min(kRun, nx - x0);
        if (!evanescent_only) {
            // cos(kx dx) of the run's columns (kz2 takes the sines here).
            for (std::int32_t i = 0; i < m; ++i) arg[i] = std::sqrt(kx2[x0 + i]) * dx;
            base_vmath_mod::sincos_run(arg, kz2, cos_of, m);
            for (std::int32_t i = 0; i < m; ++i) {
                const float laplx = (2.0f - 2.0f * cos_of[i]) / dx2;
                okx_of[i] = split(laplx, bx, spltx_of[i]);
            }
        }
        for (std::int32_t iy = 0; iy < ny; ++iy) {
            cmplx splty(1.0f, 0.0f);
            bool ok_y = true;
            if (!evanescent_only) {
                const float ky = std::sqrt(ky2[iy]) * dy;
                float sin_y, cos_y;
                base_vmath_mod::sincos_run(&ky, &sin_y, &cos_y, 1);
                const float laply = (2.0f - 2.0f * cos_y) / dy2;
                ok_y = split(laply, by, splty);
            }
            cmplx* row = p + static_cast<std::int64_t>(iy) * nx + x0;
            for (std::int32_t i = 0; i < m; ++i) {
                const float k = 1.0f - kx2[x0 + i] / wov2 - ky2[iy] / wov2;
                kz2[i] = k;
                const bool up = k >= 0.0f;
                arg[i] = up ? pw * (std::sqrt(up ? k : -k) - 1.0f) : ew * std::sqrt(up ? k : -k);
            }
            for (std::int32_t i = 0; i < m; ++i) unscale_here(row[i], sc);
            runs.evaluate(kz2, arg, m, !evanescent_only);
            const std::int32_t np = evanescent_only ? 0 : runs.np;  // the propagating points weighted
            for (std::int32_t j = 0; j < np; ++j) {
                const std::int32_t i = runs.ip[j];
                if (!ok_y || !okx_of[i]) vanishing();
                times(row[i], runs.cp[j], adj ? -runs.sp[j] : runs.sp[j]);
                const cmplx spltx = spltx_of[i];
                if (!cdiv(row[i], adj ? std::conj(spltx) : spltx, row[i]) ||
                    !cdiv(row[i], adj ? std::conj(splty) : splty, row[i]))
                    vanishing();
            }
            runs.decay(row);
        }
    }
}

// True when a wavenumber pair of the maps is evanescent at vref, by the
// filter's own kz2 (its rounding is monotone: the largest kx2 and ky2 give
// the smallest kz2).
bool any_evanescent(const float* kx2, const float* ky2, float ws, float vref, std::int32_t nx, std::int32_t ny) {
    const float wov = ws / vref;
    const float wov2 = wov * wov;
    const float kx2max = *std::max_element(kx2, kx2 + nx), ky2max = *std::max_element(ky2, ky2 + ny);
    return !(1.0f - kx2max / wov2 - ky2max / wov2 >= 0.0f);
}

// What a band or a damping of the transformed slice was made for: the maps
// (their values, by a sum of their bits) and the scalars. A thread keeps the
// factors of its last call and makes them again only when this changes.
struct factor_key {
    const float *kx2 = nullptr, *ky2 = nullptr;
    std::int32_t nx = 0, ny = 0, psign = 0;
    std::uint64_t bits = 0, slice = 0;
    float ws = 0.0f, v1 = 0.0f, v2 = 0.0f, dz = 0.0f;
    bool operator==(const factor_key&) const = default;
};

// more: further scalars the factors depend on, mixed into bits.
factor_key key_of(const float* kx2, const float* ky2, std::int32_t nx, std::int32_t ny, float ws, float v1, float v2,
                  float dz, std::int32_t psign, std::initializer_list<float> more = {}) {
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const float* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) h = (h ^ std::bit_cast<std::uint32_t>(p[i])) * 1099511628211ull;
    };
    mix(kx2, static_cast<std::size_t>(nx));
    mix(ky2, static_cast<std::size_t>(ny));
    mix(more.begin(), more.size());
    return {kx2, ky2, nx, ny, psign, h, 0, ws, v1, v2, dz};
}

// A factor per wavenumber of the transformed slice, or per point of the
// slice, made once for what its key names and kept by the thread for the
// fields that cross the slice at that frequency: its conjugate serves the
// other sign of the phase.
struct kept_factors {
    factor_key key;
    std::vector<cmplx> g;

    // Made by make(ones) where k is not what they were made for.
    template <class Make>
    const cmplx* of(const factor_key& k, std::size_t m, Make make) {
        if (!(k == key) || g.size() != m) {
            key = {};
            g.assign(m, cmplx(1.0f, 0.0f));
            make(g.data());
            key = k;
        }
        return g.data();
    }
};

// p[j] (divided by sc: see unscale) times g[j], or its conjugate.
void times_factors(cmplx* p, const cmplx* g, std::size_t m, bool conj, float sc) {
    float* q = reinterpret_cast<float*>(p);
    const float* h = reinterpret_cast<const float*>(g);
    const float sg = conj ? -1.0f : 1.0f;
#pragma omp simd
    for (std::size_t j = 0; j < m; ++j) {
        const float a = q[2 * j] / sc, b = q[2 * j + 1] / sc, c = h[2 * j], d = sg * h[2 * j + 1];
        q[2 * j] = a * c - b * d;
        q[2 * j + 1] = a * d + b * c;
    }
}

// The factors of phase_factor at sign +1, kept by the thread for the slice's
// maps, frequency, reference and depth step.
const cmplx* phase_factors(const float* kx2, const float* ky2, float vref, float ws, float dz, std::int32_t nx,
                           std::int32_t ny) {
    thread_local kept_factors kept;
    const auto m = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    return kept.of(key_of(kx2, ky2, nx, ny, ws, vref, 0.0f, dz, 0), m, [&](cmplx* ones) {
        phase_factor(1, ones, kx2, ky2, vref, ws, dz, nx, ny, 1.0f);
    });
}

// phase_factor from the thread's factors.
void phase_kept(std::int32_t psign, cmplx* p, const float* kx2, const float* ky2, float vref, float ws, float dz,
                std::int32_t nx, std::int32_t ny, float sc) {
    times_factors(p, phase_factors(kx2, ky2, vref, ws, dz, nx, ny), static_cast<std::size_t>(nx) * ny, psign < 0,
                  sc);
}

// What a prepared slice's own factors at a frequency are kept for: its
// prepare's serial and the scalars.
factor_key slice_key(std::uint64_t serial, float ws, float vref, float dz, std::int32_t psign = 0,
                     std::initializer_list<float> more = {}) {
    factor_key k = key_of(nullptr, nullptr, 0, 0, ws, vref, 0.0f, dz, psign, more);
    k.slice = serial;
    return k;
}

// The line systems of a prepared slice at a frequency and their
// elimination, made by the first field that crosses it and kept by the
// thread for the others that cross it the same way (the forward's and the
// adjoint's are each other's conjugate transposes). A slice whose systems
// take more than kLineRoom bytes is not kept.
constexpr std::size_t kLineRoom = std::size_t(16) << 20;

struct kept_lines {
    factor_key key;
    std::int32_t nx = 0, ny = 0, nstep = 0;
    bool compact = false, adj = false;
    cmplx end{};
    std::vector<float> store;
    bool made[2] = {false, false};  // the x lines', the y lines'

    static std::size_t per_step(std::int32_t lines, std::int32_t nh, bool compact) {
        const auto batches = static_cast<std::size_t>((lines + kLanes - 1) / kLanes);
        const int arrays = compact ? kept_system::kCompactArrays : kept_system::kArrays;
        return batches * static_cast<std::size_t>(arrays) * kLanes * static_cast<std::size_t>(nh);
    }
    static std::size_t floats(std::int32_t nx, std::int32_t ny, std::int32_t nstep, bool compact) {
        return static_cast<std::size_t>(nstep) * (per_step(ny, nx, compact) + per_step(nx, ny, compact));
    }
    // Ready to keep the systems for k, on a slice nx by ny with nstep
    // splitting steps, compact (end: their one + bndp) or in full; false
    // where they would take too much room.
    bool ready(const factor_key& k, std::int32_t nx_, std::int32_t ny_, std::int32_t nstep_, bool compact_,
               bool adj_, cmplx end_) {
        const std::size_t floats = kept_lines::floats(nx_, ny_, nstep_, compact_);
        if (floats * sizeof(float) > kLineRoom) return false;
        // The key names bullet, bndp and the direction.
        if (k == key && nx == nx_ && ny == ny_ && nstep == nstep_) return true;
        key = k;
        nx = nx_, ny = ny_, nstep = nstep_;
        compact = compact_, adj = adj_, end = end_;
        store.resize(floats);
        made[0] = made[1] = false;
        return true;
    }
    // The systems of batch b of the x lines (dir 0) or y lines (1), splitting step is.
    kept_system at(int dir, std::int32_t b, std::int32_t is) {
        const std::int32_t nh = dir == 0 ? nx : ny;
        const std::size_t base = dir == 0 ? 0 : static_cast<std::size_t>(nstep) * per_step(ny, nx, compact);
        const std::int64_t n = static_cast<std::int64_t>(kLanes) * nh;
        const auto entry = static_cast<std::size_t>(b) * static_cast<std::size_t>(nstep) + static_cast<std::size_t>(is);
        const int arrays = compact ? kept_system::kCompactArrays : kept_system::kArrays;
        return {store.data() + base + entry * static_cast<std::size_t>(arrays) * static_cast<std::size_t>(n), n,
                compact, adj, end.real(), end.imag()};
    }
    // Whether batch b is the last of its direction's lines.
    bool last(int dir, std::int32_t b) const { return b == ((dir == 0 ? ny : nx) - 1) / kLanes; }
};

// The thread's kept line systems for the forward or the adjoint step of a
// prepared slice (serial not 0): null where none are kept. Systems made
// without bullet are kept compact (bndp: the ends' condition).
kept_lines* lines_kept(bool adj, std::uint64_t serial, factor_key k, std::int32_t nx, std::int32_t ny,
                       std::int32_t nstep, bool bullet, cmplx bndp) {
    if (serial == 0) return nullptr;
    thread_local kept_lines lines;
    k.psign = 2 * k.psign + (adj ? 1 : 0);
    return lines.ready(k, nx, ny, nstep, !bullet, adj, cmplx(1.0f, 0.0f) + bndp) ? &lines : nullptr;
}

// thin_lens, from the thread's factors where the slice was prepared (serial
// not 0), p divided by sc on the way (see unscale).
void lens_kept(bool adj, cmplx* p, const float* v, std::uint64_t serial, float ws, float dz, std::int32_t nx,
               std::int32_t ny, std::int32_t opsign, float sc = 1.0f) {
    const auto m = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    if (serial == 0) {
        if (sc != 1.0f)
            for (std::size_t j = 0; j < m; ++j) unscale_here(p[j], sc);
        return thin_lens(adj, p, v, ws, dz, nx, ny, opsign);
    }
    thread_local kept_factors kept;
    const cmplx* g = kept.of(slice_key(serial, ws, 0.0f, dz), m,
                             [&](cmplx* ones) { thin_lens(false, ones, v, ws, dz, nx, ny, 1); });
    times_factors(p, g, m, sign_of(adj, opsign) < 0, sc);
}

// split_step with its prepared ratios, from the thread's factors where the
// slice was prepared (serial not 0).
void split_kept(std::int32_t psign, cmplx* p, const float* v, float vref, float ws, float dz, std::int32_t nx,
                std::int32_t ny, float sc, const float* ratio, std::uint64_t serial) {
    if (serial == 0 || !ratio) {
        split_step(psign, p, v, vref, ws, dz, nx, ny, sc, ratio);
        return;
    }
    thread_local kept_factors kept;
    const auto m = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    const cmplx* g = kept.of(slice_key(serial, ws, vref, dz), m,
                             [&](cmplx* ones) { split_step(1, ones, v, vref, ws, dz, nx, ny, 1.0f, ratio); });
    times_factors(p, g, m, psign < 0, sc);
}

// A band of wavenumbers of a slice, kept apart from its line steps: those
// beyond ws / vcut (k^2 above (ws / vcut)^2). The lines' rational
// approximations carry what lies past their poles, or is evanescent, as if it
// propagated, with a phase of their own; at a sideways jump they also move it
// into the band that propagates. The band is taken from the transformed slice
// before the steps, times the phase shift of the step at vref, and put back in
// their place after them. One per thread: prepare, take, the steps, then give.
struct band_apart {
    factor_key key;
    std::vector<cmplx> f;          // the phase shift's factor at sign +1 in the band, 0 elsewhere
    const cmplx* factors = nullptr;  // or those given for this call
    std::vector<std::uint8_t> in;  // 1 in the band
    std::vector<cmplx> kept;
    bool any = false;
    std::int32_t sign = 1;         // the sign of this call's phase: -1 takes the conjugate

    // The band beyond ws / vcut and the phase shift over dz at vref (sign
    // psign: the evanescent wavenumbers' decay, the others' phase), its
    // factors as phase_factor makes them. Returns whether the band has any
    // wavenumber.
    // given: where not null, the band's factors are taken from there (the
    // phase shift's factors at vref over the whole slice, as phase_factors
    // makes them), not made here.
    bool prepare(const float* kx2, const float* ky2, std::int32_t nx, std::int32_t ny, float ws, float vcut,
                 float vref, float dz, std::int32_t psign, const cmplx* given = nullptr) {
        const bool own = given == nullptr;
        factors = given;
        // One set of factors for both signs: the forward and adjoint fields
        // that cross a slice share it.
        sign = psign > 0 ? 1 : -1;
        const factor_key k = key_of(kx2, ky2, nx, ny, ws, vcut, vref, dz, 0, {own ? 1.0f : 0.0f});
        if (k == key) return any;
        key = {};
        const auto m = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
        f.assign(own ? m : 0, cmplx{});
        in.assign(m, 0);
        kept.resize(m);
        any = false;
        const float a = (ws / vcut) * (ws / vcut);
        const float wov = ws / vref;
        const float wov2 = wov * wov, pw = wov * dz, ew = -wov * dz;
        float kz2[kRun], arg[kRun];
        kind_runs runs;
        for (std::int32_t iy = 0; iy < ny; ++iy)
            for (std::int32_t x0 = 0; x0 < nx; x0 += kRun) {
                const std::int32_t n = std::min(kRun, nx - x0);
                std::int32_t nb = 0;
                std::int32_t pos[kRun];
                for (std::int32_t i = 0; i < n; ++i)
                    if (kx2[x0 + i] + ky2[iy] > a) pos[nb++] = i;
                if (nb == 0) continue;
                any = true;
                const std::size_t row = static_cast<std::size_t>(iy) * static_cast<std::size_t>(nx) + x0;
                for (std::int32_t q = 0; q < nb; ++q) in[row + pos[q]] = 1;
                if (!own) continue;
                for (std::int32_t q = 0; q < nb; ++q) {
                    const float kk = 1.0f - ky2[iy] / wov2 - kx2[x0 + pos[q]] / wov2;
                    kz2[q] = kk;
                    const bool up = kk >= 0.0f;
                    arg[q] = (up ? pw : ew) * std::sqrt(up ? kk : -kk);
                }
                runs.evaluate(kz2, arg, nb);
                for (std::int32_t q = 0; q < runs.np; ++q)
                    f[row + pos[runs.ip[q]]] = {runs.cp[q], runs.sp[q]};
                for (std::int32_t q = 0; q < runs.ne; ++q) f[row + pos[runs.ie[q]]] = {runs.ee[q], 0.0f};
            }
        key = k;
        return any;
    }
    // On the transformed slice k, its values still to be divided by sc (see
    // unscale), plus add times dm where add is not null (the adjoint
    // damping's levels): the band moved here times its factors, zero left in
    // its place, the rest divided and times g (or its conjugate) where g is
    // not null.
    void take(cmplx* k, float sc, const cmplx* g = nullptr, bool conj = false, const cmplx* add = nullptr,
              const float* dm = nullptr) {
        if (g && add) return take_as<true, true>(k, sc, g, conj, add, dm);
        if (g) return take_as<true, false>(k, sc, g, conj, add, dm);
        if (add) return take_as<false, true>(k, sc, g, conj, add, dm);
        take_as<false, false>(k, sc, g, conj, add, dm);
    }
    // On the transformed slice k, its values still to be divided by sc: the
    // band as taken, the rest divided and times g (or its conjugate) where g
    // is not null; out, where not null, the result times dm (the forward
    // damping's level).
    void give(cmplx* k, float sc, const cmplx* g = nullptr, bool conj = false, const float* dm = nullptr,
              cmplx* out = nullptr) const {
        if (g && out) return give_as<true, true>(k, sc, g, conj, dm, out);
        if (g) return give_as<true, false>(k, sc, g, conj, dm, out);
        if (out) return give_as<false, true>(k, sc, g, conj, dm, out);
        give_as<false, false>(k, sc, g, conj, dm, out);
    }

private:
    template <bool G, bool A>
    void take_as(cmplx* k, float sc, const cmplx* g, bool conj, const cmplx* add, const float* dm) {
        float* q = reinterpret_cast<float*>(k);
        float* o = reinterpret_cast<float*>(kept.data());
        const float* h = reinterpret_cast<const float*>(factors ? factors : f.data());
        const float* gg = reinterpret_cast<const float*>(g);
        const float* ad = reinterpret_cast<const float*>(add);
        const std::uint8_t* b = in.data();
        const float sg = static_cast<float>(sign), gs = conj ? -1.0f : 1.0f;
        const std::size_t m = in.size();
#pragma omp simd
        for (std::size_t j = 0; j < m; ++j) {
            float x = q[2 * j], y = q[2 * j + 1];
            if constexpr (A) {
                x += ad[2 * j] * dm[j];
                y += ad[2 * j + 1] * dm[j];
            }
            const float a = x / sc, bb = y / sc;
            const float c = h[2 * j], d = sg * h[2 * j + 1];
            o[2 * j] = a * c - bb * d;
            o[2 * j + 1] = a * d + bb * c;
            const float r = b[j] ? 0.0f : a, i = b[j] ? 0.0f : bb;
            if constexpr (G) {
                const float e = gg[2 * j], t = gs * gg[2 * j + 1];
                q[2 * j] = r * e - i * t;
                q[2 * j + 1] = r * t + i * e;
            } else {
                q[2 * j] = r;
                q[2 * j + 1] = i;
            }
        }
    }
    template <bool G, bool D>
    void give_as(cmplx* k, float sc, const cmplx* g, bool conj, const float* dm, cmplx* out) const {
        float* q = reinterpret_cast<float*>(k);
        const float* o = reinterpret_cast<const float*>(kept.data());
        const float* gg = reinterpret_cast<const float*>(g);
        float* u = reinterpret_cast<float*>(out);
        const std::uint8_t* b = in.data();
        const float gs = conj ? -1.0f : 1.0f;
        const std::size_t m = in.size();
#pragma omp simd
        for (std::size_t j = 0; j < m; ++j) {
            float a = q[2 * j] / sc, bb = q[2 * j + 1] / sc;
            if constexpr (G) {
                const float e = gg[2 * j], t = gs * gg[2 * j + 1];
                const float r = a * e - bb * t, i = a * t + bb * e;
                a = r, bb = i;
            }
            a = b[j] ? o[2 * j] : a;
            bb = b[j] ? o[2 * j + 1] : bb;
            q[2 * j] = a;
            q[2 * j + 1] = bb;
            if constexpr (D) {
                u[2 * j] = a * dm[j];
                u[2 * j + 1] = bb * dm[j];
            }
        }
    }
};

// The local damping beside the band: past what the step does at its
// reference vref, the points of the level (those faster than the slice's
// middle slowness) take the decay of a phase shift at the level's velocity
// v_l, D(k) = exp(-dz (kappa(v_l) - kappa(vref))) with kappa(c) =
// sqrt(max(0, k^2 - (ws / c)^2)). Forward, on the step's output spectrum U:
// u = F^-1 U + P F^-1 (D - 1) U (P: the level's points); adjoint, on its
// input u: U = F u + (D - 1) F P u. The level's part goes through a slice of
// the thread's own with the step's plans. One per thread.
struct local_damping {
    static_assert(kDampBins == 2, "one level");
    factor_key key;
    std::vector<float> dm1;  // D - 1 per wavenumber
    bool damps = false;      // some factor below 1 (not all round to 1)
    const damp_levels* levels = nullptr;
    bool on = false;
    std::shared_ptr<base_fftwv3_mod::fft_array<2>> part;
    slice_t block;  // part's

    // Ready for one call; false: nothing to damp.
    bool prepare(const damp_levels& l, const float* kx2, const float* ky2, std::int32_t nx, std::int32_t ny,
                 float ws, float vref, float dz) {
        levels = &l;
        on = false;
        if (l.n == 0) return false;
        const float v = l.vel[0];
        const float aref = (ws / vref) * (ws / vref);
        const float kx2max = *std::max_element(kx2, kx2 + nx), ky2max = *std::max_element(ky2, ky2 + ny);
        const float a = (ws / v) * (ws / v);
        if (!(v > vref) || !(kx2max + ky2max > a)) return false;
        const factor_key k = key_of(kx2, ky2, nx, ny, ws, v, vref, dz, 0);
        if (!(k == key)) {
            key = {};
            dm1.resize(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
            // The exponents in vector runs, as the phase shift makes its decays.
            float arg[kRun], e[kRun];
            for (std::int32_t iy = 0; iy < ny; ++iy)
                for (std::int32_t x0 = 0; x0 < nx; x0 += kRun) {
                    const std::int32_t m = std::min(kRun, nx - x0);
                    float* d = dm1.data() + static_cast<std::size_t>(iy) * nx + x0;
                    for (std::int32_t i = 0; i < m; ++i) {
                        const float k2 = kx2[x0 + i] + ky2[iy];
                        arg[i] = k2 > a ? -dz * (std::sqrt(k2 - a) - std::sqrt(std::max(k2 - aref, 0.0f))) : 0.0f;
                    }
                    base_vmath_mod::exp_run(arg, e, m);
                    for (std::int32_t i = 0; i < m; ++i) d[i] = kx2[x0 + i] + ky2[iy] > a ? e[i] - 1.0f : 0.0f;
                }
            // A level whose factors all round to 1 damps nothing.
            damps = std::any_of(dm1.begin(), dm1.end(), [](float d) { return d < -0x1p-24f; });
            key = k;
        }
        on = damps;
        return on;
    }
    // D - 1 where this call damps, else null.
    const float* dm() const { return on ? dm1.data() : nullptr; }
    // The thread's slice for the level's part, of w's extents (the step's
    // plans run on it).
    const slice_t& room(const slice_t& w) {
        if (!part || part->extent(0) != w.extent(0) || part->extent(1) != w.extent(1)) {
            part = base_fftwv3_mod::fft_array<2>::create(w.extent(0), w.extent(1));
            block = part->block();
        }
        return block;
    }
    // Forward: w is F^-1 U and the room (D - 1) U, both undivided by sc: w
    // divided, the level's part added at its points.
    void finish(cmplx* w, std::size_t m, float sc, const plan_t& plan_2dxi) {
        const float s2 = base_fftwv3_mod::sfftw_dft_2dx_unscaled_on(plan_2dxi, block);
        float* q = reinterpret_cast<float*>(w);
        const float* u = reinterpret_cast<const float*>(block.data());
        const std::uint8_t* of = levels->of.data();
#pragma omp simd
        for (std::size_t j = 0; j < m; ++j) {
            const float a = q[2 * j] / sc, b = q[2 * j + 1] / sc;
            q[2 * j] = of[j] == 1 ? a + u[2 * j] / s2 : a;
            q[2 * j + 1] = of[j] == 1 ? b + u[2 * j + 1] / s2 : b;
        }
    }
    // Adjoint: the level's part of the input w, transformed (undivided) in
    // the room; its values times dm() go with w's own undivided transform.
    const cmplx* gather(const cmplx* w, std::size_t m, const plan_t& plan_2dxf) {
        cmplx* u = block.data();
        const std::uint8_t* of = levels->of.data();
        for (std::size_t j = 0; j < m; ++j) u[j] = of[j] == 1 ? w[j] : cmplx{};
        base_fftwv3_mod::sfftw_dft_2dx_unscaled_on(plan_2dxf, block);
        return u;
    }
};

// A thread's band and damping.
band_apart& thread_band() {
    thread_local band_apart band;
    return band;
}
local_damping& thread_damping() {
    thread_local local_damping damping;
    return damping;
}

// The forward step's last transform: plan_2dxi on w, and the damping's level
// where dm is not null (its part made in the room beside w's spectrum).
void finish(local_damping& damp, cmplx* w, std::size_t m, const float* dm, const plan_t& plan_2dxi) {
    if (!dm) return base_fftwv3_mod::sfftw_dft_2dx_oper(plan_2dxi);
    damp.finish(w, m, base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxi), plan_2dxi);
}

[[noreturn]] void ifd_dip_stop() {
    core::stop_program(
        [] { core::console_line("ERROR: select dip in (15,45,65,79,80,87,89,90) in implicit finite difference"); });
}

}  // namespace

double kro_extrpl_kept_bytes(std::int32_t nx, std::int32_t ny, std::int32_t nstep, bool bullet) {
    const double lines = static_cast<double>(kept_lines::floats(nx, ny, nstep, !bullet) * sizeof(float));
    const double slice = static_cast<double>(nx) * static_cast<double>(ny);
    return (lines > static_cast<double>(kLineRoom) ? 0.0 : lines) + 16.0 * slice;
}

void phase_shift(bool adj, const slice_t& wfld_slice, const core::FArray<float, 1>& kx2,
                 const core::FArray<float, 1>& ky2, float vref, float ws, float dz, std::int32_t nx, std::int32_t ny,
                 std::int32_t opsign) {
    check_slice("phase_shift", wfld_slice, nx, ny);
    check_maps("phase_shift", kx2, ky2, nx, ny);
    check_scalars("phase_shift", vref, ws);
    phase_factor(sign_of(adj, opsign), wfld_slice.data(), kx2.data(), ky2.data(), vref, ws, dz, nx, ny, 1.0f);
}

void damp_levels_of(const core::FArray<float, 2>& vmod_slice, float vlo, float vhi, damp_levels& levels) {
    levels.n = 0;
    levels.of.assign(vmod_slice.size(), 0);
    const float den = 1.0f / vlo - 1.0f / vhi;
    if (!(vhi > vlo && vlo > 0.0f && std::isfinite(vhi) && den > 0.0f)) return;
    std::array<float, kDampBins> low;
    low.fill(INFINITY);
    const float* v = vmod_slice.data();
    std::uint8_t* of = levels.of.data();
    for (std::size_t j = 0; j < levels.of.size(); ++j) {
        // The bin of the point's slowness, from the slowest velocity (0).
        const float f = (1.0f / vlo - 1.0f / v[j]) / den * static_cast<float>(kDampBins);
        const std::int32_t b = f >= static_cast<float>(kDampBins - 1) ? kDampBins - 1
                               : f > 0.0f                                ? static_cast<std::int32_t>(f)
                                                                         : 0;
        of[j] = static_cast<std::uint8_t>(b);
        low[b] = std::min(low[b], v[j]);
    }
    std::array<std::uint8_t, kDampBins> level{};
    for (std::int32_t b = 1; b < kDampBins; ++b)
        if (low[b] < INFINITY) {
            levels.vel[levels.n] = low[b];
            level[b] = static_cast<std::uint8_t>(++levels.n);
        }
    for (std::size_t j = 0; j < levels.of.size(); ++j) of[j] = level[of[j]];
}

void damp_local(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                const core::FArray<float, 1>& kx2, const core::FArray<float, 1>& ky2, float vref, float ws, float dz,
                std::int32_t nx, std::int32_t ny, const plan_t& plan_2dxf, const plan_t& plan_2dxi) {
    check_slice("damp_local", wfld_slice, nx, ny);
    check_plans("damp_local", wfld_slice, plan_2dxf, plan_2dxi);
    check_maps("damp_local", kx2, ky2, nx, ny);
    check_velocity_slice("damp_local", vmod_slice, nx, ny);
    check_scalars("damp_local", vref, ws);
    check_velocities("damp_local", vmod_slice);
    const auto [vlo, vhi] = std::minmax_element(vmod_slice.begin(), vmod_slice.end());
    damp_levels levels;
    damp_levels_of(vmod_slice, *vlo, *vhi, levels);
    local_damping& damp = thread_damping();
    if (!damp.prepare(levels, kx2.data(), ky2.data(), nx, ny, ws, vref, dz)) return;
    cmplx* w = wfld_slice.data();
    const auto m = static_cast<std::size_t>(wfld_slice.size());
    const float* dm = damp.dm();
    cmplx* part = damp.room(wfld_slice).data();
    if (!adj) {
        const float sc = base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxf);
        for (std::size_t j = 0; j < m; ++j) {
            unscale_here(w[j], sc);
            part[j] = w[j] * dm[j];
        }
        finish(damp, w, m, dm, plan_2dxi);
    } else {
        const cmplx* add = damp.gather(w, m, plan_2dxf);
        const float sc = base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxf);
        for (std::size_t j = 0; j < m; ++j) w[j] = unscale(w[j] + add[j] * dm[j], sc);
        base_fftwv3_mod::sfftw_dft_2dx_oper(plan_2dxi);
    }
}

void ssf_correct(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice, float vref, float ws,
                 float dz, std::int32_t nx, std::int32_t ny, std::int32_t opsign) {
    check_slice("ssf_correct", wfld_slice, nx, ny);
    check_velocity_slice("ssf_correct", vmod_slice, nx, ny);
    check_scalars("ssf_correct", vref, ws);
    if (!split_step(sign_of(adj, opsign), wfld_slice.data(), vmod_slice.data(), vref, ws, dz, nx, ny, 1.0f))
        refuse("ssf_correct", "velocities must be positive");
}

std::int32_t ssr_phs(bool adj, const slice_t& wfld_slice,
                     [[maybe_unused]] const core::FArray<float, 2>& vmod_slice, const core::FArray<float, 1>& kx2,
                     const core::FArray<float, 1>& ky2, float vref, float ws, float dz, std::int32_t nx,
                     std::int32_t ny, std::int32_t opsign, const plan_t& plan_2dxf, const plan_t& plan_2dxi) {
    check_slice("ssr_phs", wfld_slice, nx, ny);
    check_plans("ssr_phs", wfld_slice, plan_2dxf, plan_2dxi);
    check_maps("ssr_phs", kx2, ky2, nx, ny);
    check_scalars("ssr_phs", vref, ws);
    const std::int32_t psign = sign_of(adj, opsign);
    const float sc = base_fftwv3_mod::sfftw_dft_2dx_unscaled(adj ? plan_2dxi : plan_2dxf);
    phase_factor(psign, wfld_slice.data(), kx2.data(), ky2.data(), vref, ws, dz, nx, ny, sc);
    base_fftwv3_mod::sfftw_dft_2dx_oper(adj ? plan_2dxf : plan_2dxi);
    return 0;
}

namespace {

std::int32_t ssf_step(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                      const slice_prep* prep, const core::FArray<float, 1>& kx2, const core::FArray<float, 1>& ky2,
                      float vref, float ws, float dz, std::int32_t nx, std::int32_t ny, std::int32_t opsign,
                      const plan_t& plan_2dxf, const plan_t& plan_2dxi) {
    const float* ratio = prep ? prep->ratio : nullptr;
    check_slice("ssr_ssf", wfld_slice, nx, ny);
    check_plans("ssr_ssf", wfld_slice, plan_2dxf, plan_2dxi);
    check_maps("ssr_ssf", kx2, ky2, nx, ny);
    check_velocity_slice("ssr_ssf", vmod_slice, nx, ny);
    check_scalars("ssr_ssf", vref, ws);
    const std::int32_t psign = sign_of(adj, opsign);
    bool ok = !prep || prep->valid;
    if (adj) {
        ok = split_step(psign, wfld_slice.data(), vmod_slice.data(), vref, ws, dz, nx, ny, 1.0f, ratio) && ok;
        if (!ok) refuse("ssr_ssf", "velocities must be positive");
        const float sc = base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxi);
        phase_factor(psign, wfld_slice.data(), kx2.data(), ky2.data(), vref, ws, dz, nx, ny, sc);
        base_fftwv3_mod::sfftw_dft_2dx_oper(plan_2dxf);
    } else {
        float sc = base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxf);
        phase_factor(psign, wfld_slice.data(), kx2.data(), ky2.data(), vref, ws, dz, nx, ny, sc);
        sc = base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxi);
        ok = split_step(psign, wfld_slice.data(), vmod_slice.data(), vref, ws, dz, nx, ny, sc, ratio) && ok;
        if (!ok) refuse("ssr_ssf", "velocities must be positive");
    }
    return 0;
}

}  // namespace

std::int32_t ssr_ssf(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                     const core::FArray<float, 1>& kx2, const core::FArray<float, 1>& ky2, float vref, float ws,
                     float dz, std::int32_t nx, std::int32_t ny, std::int32_t opsign, const plan_t& plan_2dxf,
                     const plan_t& plan_2dxi) {
    return ssf_step(adj, wfld_slice, vmod_slice, nullptr, kx2, ky2, vref, ws, dz, nx, ny, opsign, plan_2dxf,
                    plan_2dxi);
}

std::int32_t ssr_ssf_prepared(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                              const slice_prep& prep, const core::FArray<float, 1>& kx2,
                              const core::FArray<float, 1>& ky2, float vref, float ws, float dz, std::int32_t nx,
                              std::int32_t ny, std::int32_t opsign, const plan_t& plan_2dxf, const plan_t& plan_2dxi) {
    return ssf_step(adj, wfld_slice, vmod_slice, &prep, kx2, ky2, vref, ws, dz, nx, ny, opsign, plan_2dxf,
                    plan_2dxi);
}

void select_step(const slice_t& wfld_slice, cmplx* in, bool& spectrum, float& scale, cmplx* out,
                 const std::int32_t* map, std::int32_t ivrf, bool split, const core::FArray<float, 2>& vmod_slice, const float* ratio,
                 const core::FArray<float, 1>& kx2, const core::FArray<float, 1>& ky2, float vref, float ws, float dz,
                 std::int32_t nx, std::int32_t ny, std::int32_t opsign, const plan_t& plan_2dxf,
                 const plan_t& plan_2dxi) {
    const char* who = split ? "ssr_ssf" : "ssr_phs";
    check_slice(who, wfld_slice, nx, ny);
    check_plans(who, wfld_slice, plan_2dxf, plan_2dxi);
    check_maps(who, kx2, ky2, nx, ny);
    if (split) check_velocity_slice(who, vmod_slice, nx, ny);
    check_scalars(who, vref, ws);
    cmplx* w = wfld_slice.data();
    const std::int64_t n = static_cast<std::int64_t>(nx) * ny;
    std::copy(in, in + n, w);
    if (!spectrum) {
        // The forward transform is the same for every reference: made once.
        scale = base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxf);
        std::copy(w, w + n, in);
        spectrum = true;
    }
    phase_factor(opsign, wfld_slice.data(), kx2.data(), ky2.data(), vref, ws, dz, nx, ny, scale);
    const float sc = base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxi);
    if (!split) {
        for (std::int64_t k = 0; k < n; ++k)
            if (map[k] == ivrf) out[k] = unscale(w[k], sc);
        return;
    }
    const float* v = vmod_slice.data();
    if (!ratio)
        for (std::int64_t k = 0; k < n; ++k)
            if (!(v[k] > 0.0f) || !std::isfinite(v[k])) refuse(who, "velocities must be positive");
    const float pw = static_cast<float>(opsign) * (ws / vref) * dz;
    // The points of reference ivrf gathered run by run.
    std::int64_t at[kRun];
    float shift[kRun], sv[kRun], cv[kRun];
    for (std::int64_t k0 = 0; k0 < n; k0 += kRun) {
        const std::int64_t e = std::min<std::int64_t>(n, k0 + kRun);
        std::int64_t m = 0;
        for (std::int64_t k = k0; k < e; ++k)
            if (map[k] == ivrf) {
                at[m] = k;
                shift[m++] = pw * (ratio ? ratio[k] : vref / v[k] - 1.0f);
            }
        base_vmath_mod::sincos_run(shift, sv, cv, m);
        for (std::int64_t j = 0; j < m; ++j) {
            cmplx o = unscale(w[at[j]], sc);
            times(o, cv[j], sv[j]);
            out[at[j]] = o;
        }
    }
}

// ---------------------------------------------------------------------------
// Implicit finite differences.

void ifd_coeffts(coef_t& alph, coef_t& beta, std::int32_t& nstep, std::int32_t dip) {
    switch (dip) {
        case 15:
            nstep = 1;
            alph[0] = 0.5f, beta[0] = 0.0f;
            break;
        case 45:
            nstep = 1;
            alph[0] = 0.5f, beta[0] = 0.25f;
            break;
        case 65:
            nstep = 1;
            alph[0] = 0.47824207f, beta[0] = 0.37636954f;
            break;
        case 79:
            nstep = 1;
            alph[0] = 0.4575f, beta[0] = 0.4575f;
            break;
        case 80:
            nstep = 2;
            alph[0] = 0.45728958f, beta[0] = 0.22269198f;
            alph[1] = 0.04031516f, beta[1] = 0.87398165f;
            break;
        case 87:
            nstep = 3;
            alph[0] = 0.4142366f, beta[0] = 0.15084392f;
            alph[1] = 0.08131288f, beta[1] = 0.7444181f;
            alph[2] = 0.00421042f, beta[2] = 0.97292614f;
            break;
        case 89:
            nstep = 4;
            alph[0] = 0.36701325f, beta[0] = 0.105756626f;
            alph[1] = 0.11759201f, beta[1] = 0.61452067f;
            alph[2] = 0.01485351f, beta[2] = 0.91943264f;
            alph[3] = 0.000523275f, beta[3] = 0.9940651f;
            break;
        case 90:
            nstep = 5;
            alph[0] = 0.31801382f, beta[0] = 0.073588215f;
            alph[1] = 0.14379808f, beta[1] = 0.48334077f;
            alph[2] = 0.033860918f, beta[2] = 0.82491857f;
            alph[3] = 0.004172967f, beta[3] = 0.964828f;
            alph[4] = 0.000153427f, beta[4] = 0.99737024f;
            break;
        default:
            ifd_dip_stop();
    }
}

void ifd_sftterm(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice, float ws, float dz,
                 std::int32_t nx, std::int32_t ny, std::int32_t opsign) {
    check_slice("ifd_sftterm", wfld_slice, nx, ny);
    check_velocity_slice("ifd_sftterm", vmod_slice, nx, ny);
    check_positive("ifd_sftterm", ws, "the angular frequency ws must be positive");
    check_velocities("ifd_sftterm", vmod_slice);
    thin_lens(adj, wfld_slice.data(), vmod_slice.data(), ws, dz, nx, ny, opsign);
}

void ifd_sysform(bool adj, std::span<cmplx> ah, std::span<cmplx> bh, std::span<cmplx> ch, std::span<const float> velh,
                 float ws, float dh, float dz, float alph, float beta, float trick, cmplx bndp, std::int32_t nh,
                 std::int32_t opsign, bool bullet) {
    check_line("ifd_sysform", nh, {ah.size(), bh.size(), ch.size(), velh.size()});
    check_positive("ifd_sysform", ws, "the angular frequency ws must be positive");
    check_positive("ifd_sysform", dh, "the sampling dh must be positive");
    for (std::int32_t j = 0; j < nh; ++j) check_positive("ifd_sysform", velh[j], "velocities must be positive");
    ifd_system(adj, ah.data(), bh.data(), ch.data(), velh.data(), ws, dh, dz, alph, beta, trick, bndp, nh, opsign,
               bullet);
}

void ifd_dfrterm(bool adj, std::span<cmplx> wfdh, std::span<const cmplx> ah, std::span<const cmplx> bh,
                 std::span<const cmplx> ch, std::span<cmplx> rh, std::int32_t nh) {
    check_line("ifd_dfrterm", nh, {wfdh.size(), ah.size(), bh.size(), ch.size(), rh.size()});
    line_step(adj, wfdh.data(), ah.data(), bh.data(), ch.data(), rh.data(), nh);
}

void ctridiag(std::span<const cmplx> a, std::span<const cmplx> b, std::span<const cmplx> c, std::span<cmplx> r,
              std::span<cmplx> u, std::int32_t n) {
    check_line("ctridiag", n, {a.size(), b.size(), c.size(), r.size(), u.size()});
    solve_tridiag(a.data(), b.data(), c.data(), r.data(), u.data(), n);
}

void ifd_errfltr(bool adj, const slice_t& wfld_slice, const core::FArray<float, 1>& kx2,
                 const core::FArray<float, 1>& ky2, const coef_t& alph, const coef_t& beta, float trick, float ws,
                 float vref, float dz, const slice_geom& geom, std::int32_t nstep, std::int32_t opsign) {
    const auto [nx, ny, dx, dy] = geom;
    check_slice("ifd_errfltr", wfld_slice, nx, ny);
    check_maps("ifd_errfltr", kx2, ky2, nx, ny);
    check_scalars("ifd_errfltr", vref, ws);
    check_positive("ifd_errfltr", dx, "the x sampling dx must be positive");
    check_positive("ifd_errfltr", dy, "the y sampling dy must be positive");
    if (nstep < 1 || nstep > 5) refuse("ifd_errfltr", "nstep must lie in 1..5");
    error_filter(adj, wfld_slice.data(), kx2.data(), ky2.data(), alph, beta, trick, ws, vref, dx, dy, dz, nx, ny,
                 nstep, opsign, 1.0f);
}

namespace {

// The levels of the local damping of a slice: those prepared, or made here
// from the slice whose slowest and fastest velocities are vlo and vhi.
const damp_levels& levels_of(const slice_prep* prep, const core::FArray<float, 2>& vmod_slice, float vlo, float vhi) {
    if (prep && prep->levels) return *prep->levels;
    thread_local damp_levels own;
    damp_levels_of(vmod_slice, vlo, vhi, own);
    return own;
}

// The slowest and fastest velocities of a slice: those prepared, or looked
// for here.
std::pair<float, float> extremes(const slice_prep* prep, const core::FArray<float, 2>& vmod_slice) {
    if (prep && prep->vmin > 0.0f) return {prep->vmin, prep->vmax};
    float vlo = FLT_MAX, vhi = -FLT_MAX;
    for (const float v : vmod_slice) vlo = std::min(vlo, v), vhi = std::max(vhi, v);
    return {vlo, vhi};
}

std::int32_t ifd_step(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                      const slice_prep* prep, const core::FArray<float, 1>& kx2, const core::FArray<float, 1>& ky2,
                      float vref, float ws, float dz, const slice_geom& geom, const fd_settings& fd,
                      std::int32_t opsign, core::FArray<float, 1>& rwrk1d, core::FArray<cmplx, 1>& cwrk1d,
                      const plan_t& plan_2dxf, const plan_t& plan_2dxi, bool apart_wanted) {
    // Named copies, not bindings: the lambdas below capture them.
    const std::int32_t nx = geom.nx, ny = geom.ny;
    const float dx = geom.dx, dy = geom.dy;
    const float trick = fd.trick;
    const cmplx bndp = fd.bndp;
    const bool bullet = fd.bullet, errflt = fd.errflt;
    coef_t alph, beta;
    std::int32_t nstep = 0;
    ifd_coeffts(alph, beta, nstep, fd.pdip);
    check_fd_step("ssr_ifd", wfld_slice, vmod_slice, ws, dx, dy, nx, ny, nx > 1 || errflt, ny > 1 || errflt, rwrk1d,
                  cwrk1d, !prep);
    if (prep && !prep->valid) refuse("ssr_ifd", "velocities must be positive");
    check_plans("ssr_ifd", wfld_slice, plan_2dxf, plan_2dxi);
    check_maps("ssr_ifd", kx2, ky2, nx, ny);
    check_positive("ssr_ifd", vref, "the reference velocity must be positive");
    // Without the filter the evanescent wavenumbers are still damped as it
    // damps them; a slice with none needs no transform.
    const bool filtered = errflt || any_evanescent(kx2.data(), ky2.data(), ws, vref, nx, ny);
    // All splitting steps of the lines, in order (forward) or reversed
    // (adjoint); the systems of a prepared slice kept for the other fields
    // that cross it at this frequency.
    const std::uint64_t serial = prep ? prep->serial : 0;
    kept_lines* kept = lines_kept(adj, serial,
                                  slice_key(serial, ws, vref, dz, opsign,
                                            {dx, dy, trick, bndp.real(), bndp.imag(), static_cast<float>(fd.pdip),
                                             bullet ? 1.0f : 0.0f}),
                                  nx, ny, nstep, bullet, bndp);
    // The velocities where the lines' systems are to be made.
    auto velocities = [&](int dir) { return kept && kept->made[dir] ? nullptr : vmod_slice.data(); };
    auto steps = [&](float dh, int dir) {
        return [&, dh, dir](line_batch& bt, std::int32_t nh, std::int32_t nl, std::int32_t b) {
            for (std::int32_t k = 0; k < nstep; ++k) {
                const std::int32_t is = adj ? nstep - 1 - k : k;
                const kept_system sys = kept ? kept->at(dir, b, is) : bt.sys();
                if (!kept || !kept->made[dir]) {
                    const kept_system full = bt.sys();
                    ifd_system(adj, full.a(), full.b(), full.c(), bt.v.data(), kLanes, nl, ws, dh, dz, alph[is],
                               beta[is], trick, bndp, nh, opsign, bullet);
                    keep_system(full, sys, nh, nl);
                }
                line_step_kept(adj, bt, sys, nh, nl);
            }
            if (kept && kept->last(dir, b)) kept->made[dir] = true;
        };
    };
    // The filter's factors made once for the slice's maps, frequency,
    // reference and depth step; the adjoint takes their conjugate.
    auto factors = [&] {
        thread_local kept_factors kept;
        const auto size = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
        const factor_key key = key_of(kx2.data(), ky2.data(), nx, ny, ws, vref, dx, dz, opsign,
                                      {dy, trick, static_cast<float>(fd.pdip), errflt ? 1.0f : 0.0f});
        return kept.of(key, size, [&](cmplx* ones) {
            error_filter(false, ones, kx2.data(), ky2.data(), alph, beta, trick, ws, vref, dx, dy, dz, nx, ny, nstep,
                         opsign, 1.0f, !errflt);
        });
    };
    auto filter = [&](float sc) {
        times_factors(wfld_slice.data(), factors(), static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny), adj,
                      sc);
    };
    cmplx* w = wfld_slice.data();
    const auto m = static_cast<std::size_t>(wfld_slice.size());
    if (apart_wanted) {
        // The band beyond the lines' first pole at the slice's fastest
        // velocity, or beyond what is evanescent at vref where that is
        // nearer, takes the phase shift at vref; the local damping takes
        // what is evanescent only at a faster point's own velocity.
        float beta_max = 0.0f;
        for (std::int32_t k = 0; k < nstep; ++k) beta_max = std::max(beta_max, beta[k]);
        const auto [vlo, vhi] = extremes(prep, vmod_slice);
        const float vcut = std::max(vref, vhi * std::sqrt(beta_max));
        band_apart& band = thread_band();
        local_damping& damp = thread_damping();
        const bool banded = band.prepare(kx2.data(), ky2.data(), nx, ny, ws, vcut, vref, dz, sign_of(adj, opsign));
        const bool damped = damp.prepare(levels_of(prep, vmod_slice, vlo, vhi), kx2.data(), ky2.data(), nx, ny, ws,
                                         vref, dz);
        if (banded || damped) {
            const float* dm = damp.dm();
            cmplx* part = dm ? damp.room(wfld_slice).data() : nullptr;
            if (!adj) {
                band.take(w, base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxf));
                const float sc = base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxi);
                lens_kept(false, w, vmod_slice.data(), serial, ws, dz, nx, ny, opsign, sc);
                if (nx > 1) x_lines(wfld_slice, velocities(0), nx, ny, steps(dx, 0));
                if (ny > 1) y_lines(wfld_slice, velocities(1), nx, ny, steps(dy, 1));
                band.give(w, base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxf), factors(), false, dm, part);
                finish(damp, w, m, dm, plan_2dxi);
            } else {
                // The damping, the band and the filter in one transform (the
                // filter is even in the wavenumbers: either direction serves).
                const cmplx* add = dm ? damp.gather(w, m, plan_2dxf) : nullptr;
                band.take(w, base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxf), factors(), true, add, dm);
                const float sc = base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxi);
                if (ny > 1) y_lines(wfld_slice, velocities(1), nx, ny, steps(dy, 1), sc);
                if (nx > 1) x_lines(wfld_slice, velocities(0), nx, ny, steps(dx, 0), ny > 1 ? 1.0f : sc);
                lens_kept(true, w, vmod_slice.data(), serial, ws, dz, nx, ny, opsign, nx > 1 || ny > 1 ? 1.0f : sc);
                band.give(w, base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxf));
                base_fftwv3_mod::sfftw_dft_2dx_oper(plan_2dxi);
            }
            return 0;
        }
    }
    if (!adj) {
        lens_kept(false, wfld_slice.data(), vmod_slice.data(), serial, ws, dz, nx, ny, opsign);
        if (nx > 1) x_lines(wfld_slice, velocities(0), nx, ny, steps(dx, 0));
        if (ny > 1) y_lines(wfld_slice, velocities(1), nx, ny, steps(dy, 1));
        if (filtered) {
            filter(base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxf));
            base_fftwv3_mod::sfftw_dft_2dx_oper(plan_2dxi);
        }
    } else {
        // The division after the last transform goes with the first pass that follows.
        float sc = 1.0f;
        if (filtered) {
            filter(base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxi));
            sc = base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxf);
            if (ny == 1 && nx == 1) divide(wfld_slice, sc);
        }
        if (ny > 1) y_lines(wfld_slice, velocities(1), nx, ny, steps(dy, 1), sc);
        if (nx > 1) x_lines(wfld_slice, velocities(0), nx, ny, steps(dx, 0), ny > 1 ? 1.0f : sc);
        lens_kept(true, wfld_slice.data(), vmod_slice.data(), serial, ws, dz, nx, ny, opsign);
    }
    return 0;
}

}  // namespace

std::int32_t ssr_ifd(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                     const core::FArray<float, 1>& kx2, const core::FArray<float, 1>& ky2, float vref, float ws,
                     float dz, const slice_geom& geom, const fd_settings& fd, std::int32_t opsign,
                     core::FArray<float, 1>& rwrk1d, core::FArray<cmplx, 1>& cwrk1d, const plan_t& plan_2dxf,
                     const plan_t& plan_2dxi, bool apart) {
    return ifd_step(adj, wfld_slice, vmod_slice, nullptr, kx2, ky2, vref, ws, dz, geom, fd, opsign, rwrk1d, cwrk1d,
                    plan_2dxf, plan_2dxi, apart);
}

std::int32_t ssr_ifd_prepared(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                              const slice_prep& prep, const core::FArray<float, 1>& kx2,
                              const core::FArray<float, 1>& ky2, float vref, float ws, float dz,
                              const slice_geom& geom, const fd_settings& fd, std::int32_t opsign,
                              core::FArray<float, 1>& rwrk1d, core::FArray<cmplx, 1>& cwrk1d, const plan_t& plan_2dxf,
                              const plan_t& plan_2dxi, bool apart) {
    return ifd_step(adj, wfld_slice, vmod_slice, &prep, kx2, ky2, vref, ws, dz, geom, fd, opsign, rwrk1d, cwrk1d,
                    plan_2dxf, plan_2dxi, apart);
}

// ---------------------------------------------------------------------------
// Fourier finite differences.

void ffd_coeffts(float& alph, float& beta, float mmax, std::int32_t dip) {
    static constexpr float a75[5] = {0.48879f, 0.48686f, 0.4823f, 0.47826f, 0.47494f};
    static constexpr float b75[5] = {0.43151f, 0.43297f, 0.43601f, 0.43848f, 0.44032f};
    switch (dip) {
        case 45:
            alph = 0.5f, beta = 0.25f;
            break;
        case 65:
            alph = 0.47824207f, beta = 0.37636954f;
            break;
        case 75: {
            // Nearest integer of 2 (mmax - 1.5) + 1, halves away from zero,
            // clamped to 1..5.
            const float t = 2.0f * (mmax - 1.5f) + 1.0f;
            std::int32_t jm = 1;
            if (t >= 6.0f)
                jm = 5;
            else if (t > 0.0f)
                jm = std::clamp(static_cast<std::int32_t>(std::lround(t)), 1, 5);
            alph = a75[jm - 1], beta = b75[jm - 1];
            break;
        }
        default:
            core::stop_program(
                [] { core::console_line("ERROR: select dip in (45,65,75) in Fourier finite difference"); });
    }
}

void ffd_sysform(bool adj, std::span<cmplx> ah, std::span<cmplx> bh, std::span<cmplx> ch, std::span<const float> velh,
                 float vref, float ws, float dh, float dz, float alph, float beta, float trick, cmplx bndp,
                 std::int32_t dip, std::int32_t nh, std::int32_t opsign, bool bullet) {
    if (dip != 45 && dip != 65 && dip != 75)
        core::stop_program([] { core::console_line("ERROR: dip has to be either 45 or 65 for FFD"); });
    check_line("ffd_sysform", nh, {ah.size(), bh.size(), ch.size(), velh.size()});
    check_scalars("ffd_sysform", vref, ws);
    check_positive("ffd_sysform", dh, "the sampling dh must be positive");
    for (std::int32_t j = 0; j < nh; ++j) check_positive("ffd_sysform", velh[j], "velocities must be positive");
    ffd_system(adj, ah.data(), bh.data(), ch.data(), velh.data(), vref, ws, dh, dz, alph, beta, trick, bndp, dip, nh,
               opsign, bullet);
}

namespace {

// kept: where not null, the systems kept for the slice (made on the way
// where they are not yet).
void ffd_lines(bool adj, const slice_t& w, const core::FArray<float, 2>& v, float alph, float beta, float vref,
               float ws, float dx, float dy, float dz, float trick, cmplx bndp, std::int32_t nx, std::int32_t ny,
               std::int32_t dip, std::int32_t opsign, bool bullet, kept_lines* kept = nullptr, float sc = 1.0f) {
    auto velocities = [&](int dir) { return kept && kept->made[dir] ? nullptr : v.data(); };
    auto step = [&](float dh, int dir) {
        return [&, dh, dir](line_batch& bt, std::int32_t nh, std::int32_t nl, std::int32_t b) {
            const kept_system sys = kept ? kept->at(dir, b, 0) : bt.sys();
            if (!kept || !kept->made[dir]) {
                const kept_system full = bt.sys();
                ffd_system(adj, full.a(), full.b(), full.c(), bt.v.data(), kLanes, nl, vref, ws, dh, dz, alph, beta,
                           trick, bndp, dip, nh, opsign, bullet);
                keep_system(full, sys, nh, nl);
            }
            line_step_kept(adj, bt, sys, nh, nl);
            if (kept && kept->last(dir, b)) kept->made[dir] = true;
        };
    };
    // sc: the division of the first pass (see unscale).
    if (!adj) {
        if (nx > 1) x_lines(w, velocities(0), nx, ny, step(dx, 0), sc);
        if (ny > 1) y_lines(w, velocities(1), nx, ny, step(dy, 1), nx > 1 ? 1.0f : sc);
    } else {
        if (ny > 1) y_lines(w, velocities(1), nx, ny, step(dy, 1), sc);
        if (nx > 1) x_lines(w, velocities(0), nx, ny, step(dx, 0), ny > 1 ? 1.0f : sc);
    }
}

}  // namespace

void ffd_correct(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice, float alph, float beta,
                 float vref, float ws, float dz, const slice_geom& geom, const fd_settings& fd, std::int32_t opsign,
                 core::FArray<float, 1>& rwrk1d, core::FArray<cmplx, 1>& cwrk1d) {
    const auto [nx, ny, dx, dy] = geom;
    const auto [dip, trick, bndp, bullet, errflt] = fd;
    check_fd_step("ffd_correct", wfld_slice, vmod_slice, ws, dx, dy, nx, ny, nx > 1, ny > 1, rwrk1d, cwrk1d);
    check_positive("ffd_correct", vref, "the reference velocity must be positive");
    ffd_lines(adj, wfld_slice, vmod_slice, alph, beta, vref, ws, dx, dy, dz, trick, bndp, nx, ny, dip, opsign, bullet);
}

namespace {

std::int32_t ffd_step(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                      const slice_prep* prep, const core::FArray<float, 1>& kx2, const core::FArray<float, 1>& ky2,
                      float vref, float ws, float dz, const slice_geom& geom, const fd_settings& fd,
                      std::int32_t opsign, core::FArray<float, 1>& rwrk1d, core::FArray<cmplx, 1>& cwrk1d,
                      const plan_t& plan_2dxf, const plan_t& plan_2dxi, bool apart_wanted) {
    // Named copies, not bindings: the lambda below captures them.
    const std::int32_t nx = geom.nx, ny = geom.ny;
    const float dx = geom.dx, dy = geom.dy, trick = fd.trick;
    const std::int32_t dip = fd.pdip;
    const cmplx bndp = fd.bndp;
    const bool bullet = fd.bullet;
    check_velocity_slice("ssr_ffd", vmod_slice, nx, ny);
    float vmax = -FLT_MAX;
    if (prep)
        vmax = prep->vmax;
    else
        for (float v : vmod_slice) vmax = std::max(vmax, v);
    float alph = 0.0f, beta = 0.0f;
    ffd_coeffts(alph, beta, vmax / vref, dip);
    check_fd_step("ssr_ffd", wfld_slice, vmod_slice, ws, dx, dy, nx, ny, nx > 1, ny > 1, rwrk1d, cwrk1d, !prep);
    if (prep && !prep->valid) refuse("ssr_ffd", "velocities must be positive");
    const float* ratio = prep ? prep->ratio : nullptr;
    const std::uint64_t serial = prep ? prep->serial : 0;
    check_plans("ssr_ffd", wfld_slice, plan_2dxf, plan_2dxi);
    check_maps("ssr_ffd", kx2, ky2, nx, ny);
    check_positive("ssr_ffd", vref, "the reference velocity must be positive");
    const std::int32_t psign = sign_of(adj, opsign);
    // The systems of a prepared slice kept for the other fields that cross
    // it at this frequency.
    kept_lines* kept = lines_kept(adj, serial,
                                  slice_key(serial, ws, vref, dz, opsign,
                                            {dx, dy, trick, bndp.real(), bndp.imag(), static_cast<float>(dip),
                                             bullet ? 1.0f : 0.0f, alph, beta}),
                                  nx, ny, 1, bullet, bndp);
    auto lines = [&](float sc) {
        ffd_lines(adj, wfld_slice, vmod_slice, alph, beta, vref, ws, dx, dy, dz, trick, bndp, nx, ny, dip, opsign,
                  bullet, kept, sc);
    };
    cmplx* w = wfld_slice.data();
    const auto m = static_cast<std::size_t>(wfld_slice.size());
    if (apart_wanted) {
        // The band beyond the lines' first pole at the slice's fastest
        // velocity, or beyond what is evanescent at vref where that is
        // nearer, skips the split-step correction and the lines and takes
        // the phase shift at vref alone; the local damping takes what is
        // evanescent only at a faster point's own velocity.
        const float vlo = extremes(prep, vmod_slice).first;
        const float pole = dip == 45 ? vmax * vmax + vmax * vref + vref * vref : vmax * vmax + vref * vref;
        const float vcut = std::max(vref, std::sqrt(beta * pole));
        band_apart& band = thread_band();
        local_damping& damp = thread_damping();
        // The band's factors are the phase shift's own.
        const cmplx* phase = phase_factors(kx2.data(), ky2.data(), vref, ws, dz, nx, ny);
        const bool banded = band.prepare(kx2.data(), ky2.data(), nx, ny, ws, vcut, vref, dz, psign, phase);
        const bool damped =
            damp.prepare(levels_of(prep, vmod_slice, vlo, vmax), kx2.data(), ky2.data(), nx, ny, ws, vref, dz);
        if (banded || damped) {
            const float* dm = damp.dm();
            cmplx* part = dm ? damp.room(wfld_slice).data() : nullptr;
            if (!adj) {
                band.take(w, base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxf), phase, psign < 0);
                const float sc = base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxi);
                split_kept(psign, w, vmod_slice.data(), vref, ws, dz, nx, ny, sc, ratio, serial);
                lines(1.0f);
                band.give(w, base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxf), nullptr, false, dm, part);
                finish(damp, w, m, dm, plan_2dxi);
            } else {
                const cmplx* add = dm ? damp.gather(w, m, plan_2dxf) : nullptr;
                band.take(w, base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxf), nullptr, false, add, dm);
                const float sc = base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxi);
                lines(sc);
                split_kept(psign, w, vmod_slice.data(), vref, ws, dz, nx, ny, nx > 1 || ny > 1 ? 1.0f : sc, ratio,
                           serial);
                band.give(w, base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxf), phase, psign < 0);
                base_fftwv3_mod::sfftw_dft_2dx_oper(plan_2dxi);
            }
            return 0;
        }
    }
    if (!adj) {
        float sc = base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxf);
        phase_kept(psign, wfld_slice.data(), kx2.data(), ky2.data(), vref, ws, dz, nx, ny, sc);
        sc = base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxi);
        split_kept(psign, wfld_slice.data(), vmod_slice.data(), vref, ws, dz, nx, ny, sc, ratio, serial);
        lines(1.0f);
    } else {
        lines(1.0f);
        split_kept(psign, wfld_slice.data(), vmod_slice.data(), vref, ws, dz, nx, ny, 1.0f, ratio, serial);
        const float sc = base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxi);
        phase_kept(psign, wfld_slice.data(), kx2.data(), ky2.data(), vref, ws, dz, nx, ny, sc);
        base_fftwv3_mod::sfftw_dft_2dx_oper(plan_2dxf);
    }
    return 0;
}

}  // namespace

std::int32_t ssr_ffd(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                     const core::FArray<float, 1>& kx2, const core::FArray<float, 1>& ky2, float vref, float ws,
                     float dz, const slice_geom& geom, const fd_settings& fd, std::int32_t opsign,
                     core::FArray<float, 1>& rwrk1d, core::FArray<cmplx, 1>& cwrk1d, const plan_t& plan_2dxf,
                     const plan_t& plan_2dxi, bool apart) {
    return ffd_step(adj, wfld_slice, vmod_slice, nullptr, kx2, ky2, vref, ws, dz, geom, fd, opsign, rwrk1d, cwrk1d,
                    plan_2dxf, plan_2dxi, apart);
}

std::int32_t ssr_ffd_prepared(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                              const slice_prep& prep, const core::FArray<float, 1>& kx2,
                              const core::FArray<float, 1>& ky2, float vref, float ws, float dz,
                              const slice_geom& geom, const fd_settings& fd, std::int32_t opsign,
                              core::FArray<float, 1>& rwrk1d, core::FArray<cmplx, 1>& cwrk1d, const plan_t& plan_2dxf,
                              const plan_t& plan_2dxi, bool apart) {
    return ffd_step(adj, wfld_slice, vmod_slice, &prep, kx2, ky2, vref, ws, dz, geom, fd, opsign, rwrk1d, cwrk1d,
                    plan_2dxf, plan_2dxi, apart);
}

// ---------------------------------------------------------------------------
// Other system forms and solvers.

void ffd_sysform2(bool adj, std::span<cmplx> ah, std::span<cmplx> bh, std::span<cmplx> ch, std::span<const float> velh,
                  float vref, float ws, float dh, float dz, float alph, float beta, float trick, cmplx bndp,
                  std::int32_t /*dip*/, std::int32_t nh, std::int32_t opsign, bool /*bullet*/) {
    check_line("ffd_sysform2", nh, {ah.size(), bh.size(), ch.size(), velh.size()});
    check_scalars("ffd_sysform2", vref, ws);
    check_positive("ffd_sysform2", dh, "the sampling dh must be positive");
    for (std::int32_t j = 0; j < nh; ++j) check_positive("ffd_sysform2", velh[j], "velocities must be positive");
    const float dh2 = dh * dh;
    const float s = static_cast<float>(opsign) * alph * dz / 2.0f;
    const cmplx one(1.0f, 0.0f), end = one + bndp;
    for (std::int32_t j = 0; j < nh; ++j) {
        const float wov = ws / velh[j], rov = vref / velh[j];
        const cmplx c(beta * (1.0f + rov + rov * rov) / (wov * wov * dh2) + trick, -(s * (1.0f - rov) / (wov * dh2)));
        ah[j] = ch[j] = c;
        bh[j] = (j > 0 && j + 1 < nh) ? one - cmplx(2.0f * c.real(), 2.0f * c.imag()) : one - mul(end, c);
    }
    if (adj) conj_transpose(ah.data(), bh.data(), ch.data(), nh);
    ah[0] = cmplx{};
    ch[nh - 1] = cmplx{};
}

void ffd_sysform3(std::span<cmplx> ah, std::span<cmplx> bh, std::span<cmplx> ch, std::span<const float> velh,
                  float& vref, float ws, float dh, float dz, float alph, float beta, float trick, cmplx bndp,
                  std::int32_t dip, std::int32_t nh, std::int32_t opsign, bool bullet) {
    if (dip != 45 && dip != 65)
        core::stop_program([] { core::console_line("ERROR: dip has to be either 45 or 65 for FFD"); });
    check_line("ffd_sysform3", nh, {ah.size(), bh.size(), ch.size(), velh.size()});
    check_positive("ffd_sysform3", ws, "the angular frequency ws must be positive");
    check_positive("ffd_sysform3", dh, "the sampling dh must be positive");
    for (std::int32_t j = 0; j < nh; ++j) check_positive("ffd_sysform3", velh[j], "velocities must be positive");
    std::fill(ah.begin(), ah.begin() + nh, cmplx{});
    std::fill(bh.begin(), bh.begin() + nh, cmplx{});
    std::fill(ch.begin(), ch.begin() + nh, cmplx{});
    const float vmin = *std::min_element(velh.begin(), velh.begin() + nh);
    vref = vmin;

    auto sigma = [vmin](float v) { return vmin / v; };
    auto g = [&](float v) {
        const float s = sigma(v);
        return dip == 45 ? beta * (1.0f + s + s * s) : beta * (1.0f + s * s);
    };
    auto big_b = [&](float v) { return v * v * g(v); };
    auto sgn = [](float x) { return x < 0.0f ? -1.0f : 1.0f; };
    const float ws2dh2 = (ws * ws) * (dh * dh);
    const float dh2 = dh * dh;
    const float half = dz / (2.0f * ws);
    const float psign = static_cast<float>(opsign);
    const cmplx one(1.0f, 0.0f), end = one + bndp;
    for (std::int32_t j = 0; j < nh; ++j) {
        const float v = velh[j];
        const float h = std::abs(1.0f - sigma(v)) * alph / (g(v) * v);
        const float bv = big_b(v);
        if (!bullet) {
            const cmplx c(bv / ws2dh2 + trick, -(psign * sgn(1.0f - sigma(v)) * std::abs(half * h * bv / dh2)));
            ah[j] = ch[j] = c;
            bh[j] = (j > 0 && j + 1 < nh) ? one - cmplx(2.0f * c.real(), 2.0f * c.imag()) : one - mul(end, c);
        } else {
            const float vm = velh[std::max(j - 1, 0)], vp = velh[std::min(j + 1, nh - 1)];
            const float p = half * h / dh2;
            const float bp = big_b(vp);
            ah[j] = cmplx(bv / ws2dh2 + trick, -(psign * sgn(1.0f - sigma(vm)) * std::abs(p * bv)));
            ch[j] = cmplx(bp / ws2dh2 + trick, -(psign * sgn(1.0f - sigma(vp)) * std::abs(p * bp)));
            bh[j] = cmplx(1.0f - (bv + bp) / ws2dh2 - trick, psign * sgn(1.0f - sigma(v)) * std::abs(p * (bv + bp)));
        }
    }
    ah[0] = cmplx{};
    ch[nh - 1] = cmplx{};
}

void ctridiag2(std::span<const cmplx> a, std::span<const cmplx> b, std::span<const cmplx> c, std::span<const cmplx> r,
               std::span<cmplx> u, std::int32_t n) {
    check_line("ctridiag2", n, {a.size(), b.size(), c.size(), r.size(), u.size()});
    // Elimination factors: room for 5000 on the stack, longer lines on the heap.
    constexpr std::int32_t nlocal = 5000;
    std::array<cmplx, nlocal> local;
    std::vector<cmplx> heap;
    cmplx* gam = local.data();
    if (n > nlocal) {
        heap.resize(static_cast<std::size_t>(n));
        gam = heap.data();
    }
    cmplx bet = b[0];
    if (!cdiv(r[0], bet, u[0])) refuse("ctridiag2", "vanishing pivot");
    for (std::int32_t j = 1; j < n; ++j) {
        cdiv(c[j - 1], bet, gam[j]);  // bet is not 0 here
        bet = b[j] - mul(a[j], gam[j]);
        if (!cdiv(r[j] - mul(a[j], u[j - 1]), bet, u[j])) refuse("ctridiag2", "vanishing pivot");
    }
    for (std::int32_t j = n - 2; j >= 0; --j) u[j] = u[j] - mul(gam[j + 1], u[j + 1]);
}

void ctridiag3(std::span<const cmplx> a, std::span<cmplx> b, std::span<cmplx> c, std::span<cmplx> u, std::int32_t n) {
    check_line("ctridiag3", n, {a.size(), b.size(), c.size(), u.size()});
    auto div = [](cmplx& x, cmplx d) {
        if (!cdiv(x, d, x)) refuse("ctridiag3", "vanishing pivot");
    };
    if (n > 1) div(c[0], b[0]);  // c(n) is not part of the system
    div(u[0], b[0]);
    for (std::int32_t i = 1; i < n - 1; ++i) {
        b[i] = b[i] - mul(a[i], c[i - 1]);
        div(c[i], b[i]);
    }
    if (n > 1) b[n - 1] = b[n - 1] - mul(a[n - 1], c[n - 2]);
    for (std::int32_t i = 1; i < n; ++i) {
        u[i] = u[i] - mul(a[i], u[i - 1]);
        div(u[i], b[i]);
    }
    for (std::int32_t i = n - 2; i >= 0; --i) u[i] = u[i] - mul(c[i], u[i + 1]);
}

std::int32_t rsign(float x) {
    constexpr float eps = 1.1920929e-07f;  // 2^-23
    if (x > eps) return 1;
    if (x < -eps) return -1;
    return 0;
}

void kro_extrpl_lines(std::int32_t nthreads, std::int32_t nmax) {
    batches.assign(static_cast<std::size_t>(std::max(nthreads, 0)), line_batch{});
    for (auto& bt : batches) make_room(bt, nmax);
}

}  // namespace kro_extrpl_mod
