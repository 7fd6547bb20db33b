// One-way extrapolators of one complex frequency slice by one depth step:
// phase shift (ssr_phs) and split-step Fourier (ssr_ssf), with their two
// building blocks, the wavenumber-domain phase factor (phase_shift) and the
// space-domain split-step correction (ssf_correct); implicit finite
// differences (ssr_ifd, with its line systems, line step, tridiagonal solver
// and wavenumber-domain error filter) and Fourier finite differences
// (ssr_ffd).
//
// Sign: the phase applied is opsign in the forward step and -opsign in the
// adjoint; evanescent wavenumbers are always damped. Both extrapolators work
// in place on wfld_slice, which must be the block the plan pair was made on
// (forward plan_2dxf, inverse plan_2dxi, each unitary). The adjoint branch is
// the exact adjoint of the forward one.
//
// ws, vref (and, where read, every velocity of vmod_slice) must be positive
// and finite, and the slice, maps and velocity slice must have nx by ny
// samples: anything else stops the run with a message instead of filling the
// slice with infinities. A thread keeps the factors of its last band and
// damping for its next call with the same arguments (they change no result);
// the procedures may run on many threads at once, each on its own slice and
// plan pair.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "base_fftwv3_mod.h"
#include "base_struct_mod.h"
#include "farray.h"

namespace kro_extrpl_mod {

using cmplx = std::complex<float>;
using slice_t = base_fftwv3_mod::fft_block<2>;
using plan_t = base_fftwv3_mod::plan_2d;
using base_struct_mod::fd_settings;
using base_struct_mod::slice_geom;

// Phase-shift step: forward transform, phase factor, inverse transform (the
// adjoint: inverse, conjugate phase, forward). vmod_slice is not read.
// Returns 0.
std::int32_t ssr_phs(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                     const core::FArray<float, 1>& kx2, const core::FArray<float, 1>& ky2, float vref, float ws,
                     float dz, std::int32_t nx, std::int32_t ny, std::int32_t opsign, const plan_t& plan_2dxf,
                     const plan_t& plan_2dxi);

// Split-step Fourier step: the phase-shift step followed by the split-step
// correction (the adjoint: the conjugate correction first). Returns 0.
std::int32_t ssr_ssf(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                     const core::FArray<float, 1>& kx2, const core::FArray<float, 1>& ky2, float vref, float ws,
                     float dz, std::int32_t nx, std::int32_t ny, std::int32_t opsign, const plan_t& plan_2dxf,
                     const plan_t& plan_2dxi);

// The levels of the local damping of a slice (damp_local, and ssr_ifd and
// ssr_ffd with apart): its points split by slowness into kDampBins bins of
// equal width from the slowest velocity vlo to the fastest vhi; the points of
// every bin but the slowest form a level, damped at the velocity of its
// slowest point (never faster than their own: what propagates at a point's
// own velocity is never damped there).
inline constexpr std::int32_t kDampBins = 2;
struct damp_levels {
    std::int32_t n = 0;                       // levels
    std::array<float, kDampBins - 1> vel{};   // their velocities, in order
    std::vector<std::uint8_t> of;             // per point: its level 1..n, or 0
};

// The levels of vmod_slice, whose slowest and fastest velocities are vlo
// and vhi: none where these are not positive, finite and apart (a slice of one
// velocity, or one whose velocities differ by less than their slownesses can
// tell).
void damp_levels_of(const core::FArray<float, 2>& vmod_slice, float vlo, float vhi, damp_levels& levels);

// The local damping, forward (adj false) or its adjoint: past the phase shift
// at vref, the points of level l take the decay of a phase shift at the
// level's velocity v_l: with kappa(c) = sqrt(max(0, k^2 - (ws / c)^2)) and
// D_l(k) = exp(-dz (kappa(v_l) - kappa(vref))), P_l the points of level l,
//   forward  u <- u + sum_l P_l F^-1 (D_l - 1) F u,
//   adjoint  u <- u + F^-1 sum_l (D_l - 1) F P_l u.
// Velocities must be positive and finite.
void damp_local(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                const core::FArray<float, 1>& kx2, const core::FArray<float, 1>& ky2, float vref, float ws, float dz,
                std::int32_t nx, std::int32_t ny, const plan_t& plan_2dxf, const plan_t& plan_2dxi);

// Values of one depth slice that the steps otherwise make on every call, made
// once per slice for all frequencies (kro_wfdexp_mod::kro_wfdexp_prepare).
// The bytes a thread keeps from one call of the impfd and foufd steps to the
// next on an nx by ny slice (nstep splitting steps): the line systems and
// their elimination where they take at most 16 MiB (six floats a sample,
// ten with bullet), and two factors a point (impfd's error filter and lens,
// foufd's phase shift and split step).
double kro_extrpl_kept_bytes(std::int32_t nx, std::int32_t ny, std::int32_t nstep, bool bullet);

struct slice_prep {
    const float* ratio = nullptr;         // vref / v - 1 per point, about the step's vref
    float vmax = 0.0f;                    // largest velocity of the slice
    bool valid = false;                   // every velocity positive and finite
    float vmin = 0.0f;                    // its slowest velocity (0: the step looks for it)
    const damp_levels* levels = nullptr;  // the local damping's levels (null: the step makes them)
    // One number a prepare, never 0 there: what a thread keeps for the slice
    // and a frequency is known by it (0: nothing is kept).
    std::uint64_t serial = 0;
};

// ssr_ssf, ssr_ifd and ssr_ffd with the slice's prepared values (the same results).
std::int32_t ssr_ssf_prepared(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                              const slice_prep& prep, const core::FArray<float, 1>& kx2,
                              const core::FArray<float, 1>& ky2, float vref, float ws, float dz, std::int32_t nx,
                              std::int32_t ny, std::int32_t opsign, const plan_t& plan_2dxf, const plan_t& plan_2dxi);
std::int32_t ssr_ifd_prepared(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                              const slice_prep& prep, const core::FArray<float, 1>& kx2,
                              const core::FArray<float, 1>& ky2, float vref, float ws, float dz,
                              const slice_geom& geom, const fd_settings& fd, std::int32_t opsign,
                              core::FArray<float, 1>& rwrk1d, core::FArray<cmplx, 1>& cwrk1d, const plan_t& plan_2dxf,
                              const plan_t& plan_2dxi, bool apart = false);
std::int32_t ssr_ffd_prepared(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                              const slice_prep& prep, const core::FArray<float, 1>& kx2,
                              const core::FArray<float, 1>& ky2, float vref, float ws, float dz,
                              const slice_geom& geom, const fd_settings& fd, std::int32_t opsign,
                              core::FArray<float, 1>& rwrk1d, core::FArray<cmplx, 1>& cwrk1d, const plan_t& plan_2dxf,
                              const plan_t& plan_2dxi, bool apart = false);

// One reference of the forward multi-reference step: the forward ssr_phs
// (split false) or ssr_ssf step about vref of the slice in, of which only the
// points whose map entry is ivrf are made, into out. ratio: null, or vref / v
// - 1 at the points of this reference (prepared). wfld_slice is work space.
// The first call (spectrum false) replaces in by its forward transform, not
// yet divided by scale, and sets spectrum; later calls start from it.
void select_step(const slice_t& wfld_slice, cmplx* in, bool& spectrum, float& scale, cmplx* out,
                 const std::int32_t* map, std::int32_t ivrf, bool split, const core::FArray<float, 2>& vmod_slice, const float* ratio,
                 const core::FArray<float, 1>& kx2, const core::FArray<float, 1>& ky2, float vref, float ws, float dz,
                 std::int32_t nx, std::int32_t ny, std::int32_t opsign, const plan_t& plan_2dxf,
                 const plan_t& plan_2dxi);

// Multiplies a slice in the wavenumber domain by exp(i psign wov dz sqrt(kz2)),
// kz2 = 1 - ky2/wov^2 - kx2/wov^2, wov = ws/vref, where kz2 >= 0, and by
// exp(-wov dz sqrt(-kz2)) elsewhere. No transform.
void phase_shift(bool adj, const slice_t& wfld_slice, const core::FArray<float, 1>& kx2,
                 const core::FArray<float, 1>& ky2, float vref, float ws, float dz, std::int32_t nx, std::int32_t ny,
                 std::int32_t opsign);

// Multiplies a slice in space by exp(i psign wov dz (vref/v - 1)), v the
// local velocity.
void ssf_correct(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice, float vref, float ws,
                 float dz, std::int32_t nx, std::int32_t ny, std::int32_t opsign);

// ---------------------------------------------------------------------------
// Implicit finite differences.
//
// A line system of nh points is three complex vectors: row j reads
// ah(j) u(j-1) + bh(j) u(j) + ch(j) u(j+1); ah(1) and ch(nh) are 0. The line
// procedures take spans over the caller's work vectors, element j of a line
// being span[j - 1]; every span must hold at least nh values.
//
// Work vectors of ssr_ifd and ssr_ffd: rwrk1d at least nx + ny reals (the x
// line's velocities from 1, the y line's from nx + 1) and cwrk1d at least
// 5 (nx + ny) complex values (x line, ah, bh, ch, rh of nx values each from
// 1, nx + 1, ..., 4 nx + 1; then the same for the y line of ny values from
// 5 nx + 1). Both belong to the calling thread.
//
// Inputs the steps cannot use (a slice or velocity slice other than nx by ny,
// short work vectors or maps, a plan pair made on another slice, ws, vref,
// dx, dy or a velocity that is not positive and finite) stop the run with a
// message before the slice is changed; so does a dip outside the tables. A
// vanishing pivot of a line system or of the error filter's line response
// stops the run instead of filling the slice with infinities.

// Splitting coefficients of one to five steps; alph[k - 1] and beta[k - 1]
// hold step k.
using coef_t = std::array<float, 5>;

// One implicit finite-difference step, forward (adj false) or its adjoint:
// the thin-lens phase of every point, the splitting steps along every x line
// and then every y line, then the error filter about vref (errflt); the
// adjoint runs these in reverse with the steps from nstep down to 1. Without
// errflt the evanescent wavenumbers at vref are damped all the same, as the
// filter damps them, at its place in the order (no transform when the slice
// has none). With apart, the band beyond the lines' first pole at the
// slice's fastest velocity v (ws / (v sqrt(beta)), beta the largest of the
// steps), or beyond ws / vref where that is nearer, is kept apart from the
// lens and the lines and takes the phase shift at vref instead (the lines
// carry what lies past their pole as if it propagated, with a phase of their
// own, and at a sideways jump move it into the band that propagates); and
// the local damping (damp_local) follows the forward step and precedes the
// adjoint one, in the step's own transforms.
// Returns 0.
std::int32_t ssr_ifd(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                     const core::FArray<float, 1>& kx2, const core::FArray<float, 1>& ky2, float vref, float ws,
                     float dz, const slice_geom& geom, const fd_settings& fd, std::int32_t opsign,
                     core::FArray<float, 1>& rwrk1d, core::FArray<cmplx, 1>& cwrk1d, const plan_t& plan_2dxf,
                     const plan_t& plan_2dxi, bool apart = false);

// Splitting coefficients of dip 15, 45, 65, 79, 80, 87, 89 or 90 degrees:
// nstep and steps 1..nstep of alph and beta (the rest untouched). Any other
// dip: "ERROR: select dip in (15,45,65,79,80,87,89,90) in implicit finite
// difference", stop.
void ifd_coeffts(coef_t& alph, coef_t& beta, std::int32_t& nstep, std::int32_t dip);

// Thin-lens term: every point times exp(i psign (ws / v) dz), psign opsign or,
// in the adjoint, -opsign.
void ifd_sftterm(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice, float ws, float dz,
                 std::int32_t nx, std::int32_t ny, std::int32_t opsign);

// The system T = I + x D2 of one splitting step along a line of velocities
// velh, x = trick + beta v^2 / (ws dh)^2 - i opsign alph dz v / (2 ws dh^2);
// end rows take the missing outside sample as (1 - bndp) times the end
// sample. bullet: neighbour products on the off-diagonals. adj: the
// conjugate transpose.
void ifd_sysform(bool adj, std::span<cmplx> ah, std::span<cmplx> bh, std::span<cmplx> ch, std::span<const float> velh,
                 float ws, float dh, float dz, float alph, float beta, float trick, cmplx bndp, std::int32_t nh,
                 std::int32_t opsign, bool bullet);

// One line step in place: wfdh = T^-1 conj(T) wfdh; with adj (the system
// already conjugate-transposed, S = T^H) wfdh = conj(S) S^-1 wfdh, the
// adjoint of the forward step. The system is not changed; rh is scratch.
void ifd_dfrterm(bool adj, std::span<cmplx> wfdh, std::span<const cmplx> ah, std::span<const cmplx> bh,
                 std::span<const cmplx> ch, std::span<cmplx> rh, std::int32_t nh);

// Solves a(j) u(j-1) + b(j) u(j) + c(j) u(j+1) = r(j), j = 1..n, by
// elimination without pivoting; r is overwritten (elimination factors in
// 1..n-1); r and u must not overlap. a(1) and c(n) are not read. Divisions
// in double precision.
void ctridiag(std::span<const cmplx> a, std::span<const cmplx> b, std::span<const cmplx> c, std::span<cmplx> r,
              std::span<cmplx> u, std::int32_t n);

// Error filter on a slice in the wavenumber domain: the exact one-way phase
// over the thin-lens phase and the splitting steps' response at vref, for
// propagating wavenumbers; evanescent ones are damped by
// exp(-wov dz sqrt(-kz2)). adj: the conjugate weight.
void ifd_errfltr(bool adj, const slice_t& wfld_slice, const core::FArray<float, 1>& kx2,
                 const core::FArray<float, 1>& ky2, const coef_t& alph, const coef_t& beta, float trick, float ws,
                 float vref, float dz, const slice_geom& geom, std::int32_t nstep, std::int32_t opsign);

// ---------------------------------------------------------------------------
// Fourier finite differences.

// One step: the split-step Fourier step with vref (phase shift, then the
// split-step correction), then the finite-difference correction along x and
// then y lines; the adjoint runs the pieces in reverse. The coefficient pair
// follows fd.pdip and the ratio of the slice's largest velocity to vref.
// With apart, the band beyond the lines' first pole at the slice's fastest
// velocity v (where beta (v^2 + v vref + vref^2) k^2, or beta (v^2 + vref^2)
// k^2 at dips 65 and 75, reaches ws^2), or beyond ws / vref where that is
// nearer, skips the split-step correction and the lines and takes the phase
// shift at vref alone; and the local damping (damp_local) follows the
// forward step and precedes the adjoint one, in the step's own transforms.
// Returns 0.
std::int32_t ssr_ffd(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                     const core::FArray<float, 1>& kx2, const core::FArray<float, 1>& ky2, float vref, float ws,
                     float dz, const slice_geom& geom, const fd_settings& fd, std::int32_t opsign,
                     core::FArray<float, 1>& rwrk1d, core::FArray<cmplx, 1>& cwrk1d, const plan_t& plan_2dxf,
                     const plan_t& plan_2dxi, bool apart = false);

// Coefficient pair of dip 45, 65 or 75 (75: by mmax = vmax / vref). Any
// other dip: "ERROR: select dip in (45,65,75) in Fourier finite difference",
// stop.
void ffd_coeffts(float& alph, float& beta, float mmax, std::int32_t dip);

// The finite-difference correction in place: forward x lines then y lines,
// adjoint y lines then x lines; lines of one sample are skipped.
void ffd_correct(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice, float alph, float beta,
                 float vref, float ws, float dz, const slice_geom& geom, const fd_settings& fd, std::int32_t opsign,
                 core::FArray<float, 1>& rwrk1d, core::FArray<cmplx, 1>& cwrk1d);

// The system of one line of the correction (adj: its conjugate transpose).
// A dip other than 45, 65 or 75: "ERROR: dip has to be either 45 or 65 for
// FFD", stop.
void ffd_sysform(bool adj, std::span<cmplx> ah, std::span<cmplx> bh, std::span<cmplx> ch, std::span<const float> velh,
                 float vref, float ws, float dh, float dz, float alph, float beta, float trick, cmplx bndp,
                 std::int32_t dip, std::int32_t nh, std::int32_t opsign, bool bullet);

// ---------------------------------------------------------------------------
// Other forms of the Fourier finite-difference line system and of the
// tridiagonal solver. Line vectors are spans as above (element j is
// span[j - 1]). Like ffd_sysform, the builders stop on short vectors and on a
// ws, dh, vref or velocity that is not positive and finite.

// The plain dip-45 system of ffd_sysform written per point with ws / v and
// vref / v: c(j) = beta (1 + rov + rov^2) / (wov^2 dh^2) + trick
// - i (opsign alph dz / 2) (1 - rov) / (wov dh^2); off-diagonals c, diagonal
// 1 - 2 c inside and 1 - (1 + bndp) c at the ends. dip and bullet are not
// read. adj: the conjugate transpose.
void ffd_sysform2(bool adj, std::span<cmplx> ah, std::span<cmplx> bh, std::span<cmplx> ch, std::span<const float> velh,
                  float vref, float ws, float dh, float dz, float alph, float beta, float trick, cmplx bndp,
                  std::int32_t dip, std::int32_t nh, std::int32_t opsign, bool bullet);

// The system about the line's smallest velocity, which is returned in vref:
// plain (as ffd_sysform with that reference) or, with bullet, the
// neighbour-product rows (bndp not used there). Dip 45 or 65 only, else
// "ERROR: dip has to be either 45 or 65 for FFD", stop. No adjoint.
void ffd_sysform3(std::span<cmplx> ah, std::span<cmplx> bh, std::span<cmplx> ch, std::span<const float> velh,
                  float& vref, float ws, float dh, float dz, float alph, float beta, float trick, cmplx bndp,
                  std::int32_t dip, std::int32_t nh, std::int32_t opsign, bool bullet);

// Solves the system (a, b, c) for r into u by elimination without pivoting,
// the factors kept aside: a, b, c and r are left as they are. Divisions in
// double precision; a vanishing pivot stops the run.
void ctridiag2(std::span<const cmplx> a, std::span<const cmplx> b, std::span<const cmplx> c, std::span<const cmplx> r,
               std::span<cmplx> u, std::int32_t n);

// Solves the system (a, b, c) in place: u holds the right-hand side and
// receives the solution; b receives the pivots and c(1..n-1) the normalised
// super-diagonal. a and c(n) are not changed. Divisions in double
// precision; a vanishing pivot stops the run.
void ctridiag3(std::span<const cmplx> a, std::span<cmplx> b, std::span<cmplx> c, std::span<cmplx> u, std::int32_t n);

// -1, 0 or +1: 0 when |x| <= 2^-23 (and for NaN).
std::int32_t rsign(float x);

// Work space of the finite-difference line steps ("impfd", "foufd") for
// threads 0..nthreads-1 of a parallel loop and lines up to nmax samples, made
// once at set-up so that the steps allocate nothing; a step called otherwise
// makes its own on the call. 0 threads frees it.
void kro_extrpl_lines(std::int32_t nthreads, std::int32_t nmax);

}  // namespace kro_extrpl_mod
