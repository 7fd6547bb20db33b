// Operator kernels: the record of one operator run, its set-up from
// parameters and histories, the operator arrays and the memory prediction.
//
// The state of a run is one kernel_record: grids, frequency blocks, tag
// table, thread count, flags and keyword values, the arrays every thread
// reads, and one thread_record per thread with that thread's slices, plan
// pairs and work arrays. The module keeps its own record, reached through
// kernel(); the procedures without a record argument work on it.
//
// The shared set-up (kro_kernel_setup, kro_arrays_init, kro_module_init,
// kro_arrays_rset, kro_memory_size, kro_memory_chck with a record argument)
// serves both the library's kernels and wavetomo's: a setup_variant says
// where wavetomo's differs (its mode list, its own mode "tomimi", tag 22,
// progress markers, the refusal of wavefield recording, bvel_xyz and fwrk2d).
// wavetomo's kernel module keeps a record of its own and calls
//   kro_kernel_mod::kro_kernel_setup(rec, variant); // variant from tomography_variant()
//   kro_kernel_mod::copy_results(rec, dgrid_out, ..., ftag_out_);
//
// Use from a kernel: the shared arrays are written only by serial code
// between the parallel regions; inside them
//   auto& k = kro_kernel_mod::kernel();
//   #pragma omp parallel for schedule(dynamic, k.ompchunk)
//   for (...) {
//       auto& t = kro_kernel_mod::own_thread(k);
//       const kro_wfdexp_mod::step_op down(-1, k.bvel, k.bvrf, ws, kro_kernel_mod::source_work(t));
//       ...
//   }
// A thread touches only its own thread_record; the plans of a thread_record
// act on that record's slices, so an operation that transforms is always
// handed the slice its pair was made on. The linear pieces (step_op,
// kro_imgcon_mod::image_op, kro_bornsc_mod::scatter_op,
// kro_glocal_mod::injection_op) share one shape, op(adj, add, modl, data).
#pragma once

#include <complex>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base_fftwv3_mod.h"
#include "base_struct_mod.h"
#include "farray.h"
#include "fixstr.h"
#include "kro_fftwv3_mod.h"
#include "kro_struct_mod.h"
#include "kro_wfdexp_mod.h"

namespace kro_kernel_mod {

using cmplx = std::complex<float>;
using slice_t = base_fftwv3_mod::fft_block<2>;
using slice_stack = base_fftwv3_mod::fft_stack<2>;
using plan_t = base_fftwv3_mod::plan_2d;
using plan_array = kro_fftwv3_mod::plan_array;

struct kernel_record;

// A mode of a variant's own: its banner (printed when `report`) and the
// procedure that opens its data sets and sets up their histories.
struct mode_setup {
    std::string_view mode;
    std::string_view banner;
    void (*open)(kernel_record& k) = nullptr;
};

// Where a kernel set-up differs from the library's.
// A depth step of one thread's slice (kro_wfdexp_mod::kro_wfdexp_oper's
// arguments and the thread's weight slice fwrk2d) and a reference-velocity
// selection (kro_velref_mod::kro_velref_oper's), for a variant that brings
// its own.
using step_fn = std::int32_t (*)(bool adj, std::int32_t opsign, const slice_t& wfld_slice,
                                 const core::FArray<float, 2>& vmod_slice, const core::FArray<float, 1>& vref_slice,
                                 float ws, core::FArray<std::int32_t, 2>& iwrk2d, core::FArray<float, 1>& rwrk1d,
                                 core::FArray<cmplx, 1>& cwrk1d, core::FArray<cmplx, 3>& cwrk3d,
                                 const plan_t& plan_2dxf, const plan_t& plan_2dxi, core::FArray<float, 2>* fwrk2d);
using velref_fn = std::int32_t (*)(const core::FArray<float, 2>& vmod_slice, core::FArray<float, 1>& vref_slice);

struct setup_variant {
    // Module name in the illumination line "In <name>, bIllumBal_=...".
    std::string_view name = "kro_kernel_mod";
    // Modes accepted right after key `mode` is read: any other stops the run
    // with "ERROR: WRONG MODE" before anything is printed or opened. Empty:
    // every mode goes on to the dispatch.
    std::vector<std::string_view> modes;
    // Modes the dispatch tries after the library's.
    std::vector<mode_setup> own_modes;
    bool echo_mode = false;          // sixth echo line "mode = "
    bool markers = false;            // progress markers "C1".."C9"
    bool refuse_wavefields = false;  // wntwfs/wntwfr end the run (status 23)
    bool velocity_cube = false;      // fwrk2d and bvel_xyz exist; bvel_xyz counted
    bool inline_k2 = false;          // wavenumber maps by the reciprocal of n*d
    bool tag22 = false;              // tag `bimgh0_` gets its default name
    bool image_levels = false;       // the kernels image every propagation level: image_jz 1
    // The kernels' depth step and reference selection; none: the library's.
    step_fn step = nullptr;
    velref_fn velref = nullptr;
};

// The library's set-up.
setup_variant library_variant();
// wavetomo's set-up, without its own modes: the caller adds "tomimi".
setup_variant tomography_variant();

// One thread's part of a run. Slices are blocks of the record's per-thread
// stacks (nx, ny); the plan pairs were made on them (s on dwfs_slice, r on
// dwfr_slice, t on wtmp_slice). Arrays that the run's keyword or mode does
// not use are empty.
struct thread_record {
    std::int32_t slot = 0;  // thread number + 1
    slice_t dwfs_slice;
    slice_t dwfr_slice;
    slice_t wtmp_slice;
    slice_t bwfs_slice;
    slice_t bwfr_slice;
    plan_t plan_2dsf, plan_2dsi;
    plan_t plan_2drf, plan_2dri;
    plan_t plan_2dtf, plan_2dti;
    core::FArray<float, 1> rwrk1d;         // nx + ny ("impfd", "foufd")
    core::FArray<cmplx, 1> cwrk1d;         // 5 (nx + ny) ("impfd", "foufd")
    core::FArray<cmplx, 3> cwrk3d;         // nx, ny, 2 ("phspi", "ssfpi")
    core::FArray<std::int32_t, 2> iwrk2d;  // nx, ny
    core::FArray<float, 2> fwrk2d;         // nx, ny (velocity_cube variant)
    core::FArray<float, 2> dvel;           // nx, ny: velocity perturbation
    core::FArray<float, 4> rimg;           // nhx, nhy, mx, my: image slice
    core::FArray<cmplx, 4> cimg;           // nhx, nhy, mx, my: complex image slice
    core::FArray<float, 4> rimgh0;         // 1, 1, mx, my ("tomimi")
};

// The growth that the depth steps (the extrapolator and the lateral taper
// beside it) give one wavefield of one frequency over the current run of
// consecutive steps of a pass: the natural logarithm g of the norm's
// growth, g = max(0, g + ln(after/before)) per step, and the depth step at
// which the run began. A one-way step never amplifies a field in a lossless
// medium; the line steps of "impfd" and "foufd" can, with lateral velocity
// variation. A remnant does not count: norms below kRemnantFraction of the
// largest norm the field had in the pass are taken at that floor, so a
// field far below its own peak adds nothing until it grows above the floor
// again.
struct step_growth {
    double log = 0.0;
    std::int32_t from = 0;
    double peak = 0.0;  // largest squared norm of the field in the pass
    // A step at depth step izs that took the field's squared norm from
    // before to after. A field that was zero or not finite before is not
    // measured; one that became non-finite has grown without bound.
    void add(double before, double after, std::int32_t izs);
};

// The largest judged growth (see judged_growth) that a run goes on with,
// and the fraction of its peak norm below which a field is a remnant (see
// the measurements beside their values).
extern const double kGrowthBound;
extern const double kRemnantFraction;

// The state of one operator run.
struct kernel_record {
    setup_variant variant;

    // Grids, blocks and tags.
    base_struct_mod::dat_grid dgrid;
    base_struct_mod::pro_grid pgrid;
    base_struct_mod::vel_grid vgrid;
    base_struct_mod::out_grid ogrid;
    base_struct_mod::img_grid igrid;
    kro_struct_mod::hes_grid hgrid;
    base_struct_mod::block wblock;
    kro_struct_mod::kro_ftag ftag_;
    core::FixStr<256> bimgh0_;  // tag 22 (tomography variant)

    // Threads, flags and keyword values.
    std::int32_t nth = 0;
    std::int32_t ompchunk = 0;
    bool report = false;
    bool memchk = false;
    bool wntwfs = false;
    bool wntwfr = false;
    bool bIllumBal_ = false;
    bool imgfwd_oper = false;
    std::int32_t imgfwd_sign = 0;
    bool tombwd_oper = false;
    std::int32_t tombwd_sign = 0;
    std::int32_t bscnop = 0;
    core::FixStr<6> bsctyp;
    core::FixStr<6> bsccoe;
    std::int32_t nzrept = 0;

    // Arrays read by every thread (sizes of the first shot group).
    core::FArray<float, 1> kx2, ky2;           // nx, ny: squared wavenumbers
    core::FArray<float, 1> tapx, tapy;         // ntpx, ntpy: taper weights
    core::FArray<cmplx, 2> csou;               // ntrs, ns
    core::FArray<cmplx, 2> crec;               // ntrg, ns
    core::FArray<cmplx, 1> sfnc;               // ns
    core::FArray<cmplx, 4> bwfs, bwfr;         // nx, ny, ns, nzstep
    core::FArray<cmplx, 4> dwfs, dwfr;         // nx, ny, ns, nzstep
    core::FArray<float, 2> bvel;               // nx, ny
    core::FArray<float, 1> bvrf;               // nvrf
    std::int32_t bvel_iz = 0;                  // depth step of bvel
    std::int32_t bvel_next_iz = 0;             // depth step of bvel_next
    core::FArray<float, 2> bvel_next;          // nx, ny: slice read ahead (tomography)
    core::FArray<float, 1> bvrf_next;          // nvrf
    core::FArray<float, 2> dvel_next;          // nx, ny: perturbation slice read ahead
    core::FArray<float, 2> dvel1;              // nx, ny
    core::FArray<float, 3> bwfse, bwfre;       // nx, ny, nzstep
    core::FArray<float, 3> bvel_xyz;           // nx, ny, nzstep (velocity_cube variant)
    core::FArray<float, 4> imag;               // ihx, ihy, imx, imy
    core::FArray<float, 2> imsk;               // imx, imy
    core::FArray<std::int32_t, 2> index_mxs;   // nhx, mx
    core::FArray<std::int32_t, 2> index_mys;   // nhy, my
    core::FArray<std::int32_t, 2> index_mxr;   // nhx, mx
    core::FArray<std::int32_t, 2> index_myr;   // nhy, my

    // Per-thread stacks (nx, ny, nth) and the plans made on them; thread
    // slot t reaches its part through threads[t - 1].
    std::shared_ptr<slice_stack> dwfs_slice, dwfr_slice, wtmp_slice, bwfs_slice, bwfr_slice;
    plan_array plan_2dsf, plan_2dsi, plan_2drf, plan_2dri, plan_2dtf, plan_2dti;
    std::vector<thread_record> threads;

    // "impfd" and "foufd" only: the growth of the current pass's fields per
    // side (source 1, receiver 2) and frequency of the block; the largest
    // growth each field of the block had, per frequency: the background
    // fields S and R (the imitation's modelled R too), the scattered fields
    // s and r; the pass of the block (1 for its first). The entries of iws
    // are touched only by the thread that steps iws.
    core::FArray<step_growth, 2> growth;   // 2, ns
    core::FArray<double, 2> field_growth;  // 4 (S, R, s, r), ns
    std::int32_t pass = 0;
    // The largest velocity sample and the lowest angular frequency of the
    // run (check_velocity).
    float bvel_max = 0.0f;
    float ws_lo = 0.0f;
};

// The module's record.
kernel_record& kernel();

// The calling thread's record (inside a parallel region of the operators); a
// thread beyond the set-up's nth stops the run (status 3).
thread_record& own_thread(kernel_record& k);

// Angular frequency of number iws of a block: the product first, then the
// origin added.
float frequency(const base_struct_mod::axis& aws, std::int64_t iws);

// body(thread record, iws, ws) for iws = 1..aws.n, spread over the run's
// threads one frequency at a time.
template <class Body>
void frequency_loop(kernel_record& k, const base_struct_mod::axis& aws, Body body) {
    const std::int32_t nws = aws.n;
    const int nth = k.nth;
#pragma omp parallel for num_threads(nth) schedule(dynamic, 1)
    for (std::int32_t iws = 1; iws <= nws; ++iws) body(own_thread(k), iws, frequency(aws, iws));
}

// One depth step of a thread's source-side (dwfs_slice, plan pair s) or
// receiver-side (dwfr_slice, pair r) slice of frequency iws (angular ws)
// through the current velocity slice, by the variant's step or the
// library's, with the lateral taper before it (taper_first) or after it
// (taper_last). For "impfd" and "foufd" the field's growth by the taper and
// the step is added to its entry of k.growth and to its field's entry of
// k.field_growth, and a judged growth of iws above kGrowthBound stops the
// run (status 3) naming the keyword, the frequency, the factor e^judged and
// the depth steps of the stepped field's run.
enum taper_order { taper_first, taper_last };
void step(kernel_record& k, thread_record& t, bool source, bool adj, std::int32_t sign, std::int64_t iws, float ws,
          taper_order order);

// What can reach the outputs from frequency iws of the block. Each output
// of the mode is a sum of terms, each term a product of fields of one
// frequency, so a term grows by the product of its fields' growths; the
// judged growth is the largest term's, the logarithms of its fields'
// largest growths added (k.field_growth: S, R, s, r):
//  - tomfwd: s R + S r, s made from S and r from R further down the same
//    path: max(max(S, s) + R, S + max(R, r));
//  - tomadj: S s + R r, s made from R and r from S on their way back up:
//    S + R + max(s, r);
//  - tomimi: as tomadj with R modelled up from S (its strength grows by S
//    and R): 2 S + R + max(s, r);
//  - the imaging, modelling and Hessian kernels: S R (or the modelled
//    receiver side made from S): every field added.
double judged_growth(const kernel_record& k, std::int64_t iws);

// The remedies that a growth stop names, first the one that let the most
// stopped runs of bench/fd_sweep.sh finish on such a grid with the keyword
// of k.pgrid: on lateral steps (dx, and dy where there is more than one
// line) below a twentieth of the longest wavelength (k.bvel_max over the
// lowest frequency k.ws_lo) larger lateral steps among them; else, with a
// depth step above half the smallest lateral step, a smaller depth step;
// else another oper or pdip.
std::string growth_remedy(const kernel_record& k);

// The start of a frequency block's first pass of depth steps: every entry
// of k.growth and k.field_growth cleared, k.pass 1.
void start_block(kernel_record& k);

// The start of a later pass of the block: each side's run and peak cleared,
// the fields' largest growths kept, the pass counted.
void start_pass(kernel_record& k);

// Measurement of the growth watch only (the tools in bench/): with a probe
// set, every watched step is handed to it, from the threads that step, and
// no run stops on growth. Null (the default) for every program.
struct growth_probe {
    virtual ~growth_probe() = default;
    // A pass begins: the first of a block (block) or a later one.
    virtual void pass(bool block) = 0;
    // Side 1 (source) or 2 (receiver) of frequency ws stepped at depth step
    // izs from squared norm before to after, and the judged growth then;
    // returns a factor for the stepped field (1: left as it is).
    virtual double step(int side, float ws, std::int32_t izs, double before, double after, double inner_before,
                        double inner_after, double judged) = 0;
};
void set_growth_probe(growth_probe* probe);

// The operators skip a shot group whose output window has no sample along x
// (or y) while the image has more than one there.
bool skip_group(const base_struct_mod::img_grid& igrid, const base_struct_mod::out_grid& ogrid);

// Slice (:, :, iws, izs) of a block wavefield (nx, ny, ns, nzstep): an
// (ix, iy) view for the procedures that index, a span for the operators.
struct plane {
    cmplx* p = nullptr;
    std::int64_t nx = 0, ny = 0;
    cmplx& operator()(std::int64_t ix, std::int64_t iy) const { return p[(ix - 1) + (iy - 1) * nx]; }
    std::span<cmplx> span() const { return {p, static_cast<std::size_t>(nx * ny)}; }
};
plane plane_of(core::FArray<cmplx, 4>& wfld, std::int32_t iws, std::int32_t izs);

// A thread's slice as a span for the operators.
std::span<cmplx> span_of(const slice_t& slice);

// A thread's work for the extrapolator on its source-side slice (plan pair
// s) or its receiver-side slice (plan pair r).
kro_wfdexp_mod::thread_work source_work(thread_record& t);
kro_wfdexp_mod::thread_work receiver_work(thread_record& t);

// Opens the data set of a tag for update, as the mode set-ups do.
void open_tag(const core::FixStr<256>& tag);

// The run writes these tags: each is locked for the run as it is opened,
// before anything is read from it (vakkeep_output).
void writes(std::initializer_list<const core::FixStr<256>*> tags);

// ---- checks of the inputs ----------------------------------------------------
// The operators check what they read before they touch an output: callers
// may write inputs between the set-up and an operator call (the line search
// writes each trial velocity). Each check stops the run (status 3) with a
// message naming the tag.

// A data set an operator reads: its tag, the samples of the cube the
// kernels address and the bytes of a sample (4 real, 8 complex).
struct input_set {
    std::string tag;
    std::int64_t samples = 0;
    int esize = 4;
};

// Samples of a cube of these counts; -1 for a negative count or an overflow.
std::int64_t cube_samples(std::initializer_list<std::int64_t> counts);

// The history's element size (esize, when it gives one) has to be in.esize,
// and data in regular files have to hold in.samples elements (a stream is
// checked as it is read).
void check_input(const input_set& in);

// The element size alone: esize of the history of tag, when it gives one, has
// to be esize (4 real, 8 complex); `use` says what the run does with its
// samples ("read", or "written" for an output whose history stays).
void check_element_size(const std::string& tag, int esize, const char* use = "read");
// The stop of check_element_size for a history giving esize = held.
[[noreturn]] void refuse_element_size(const std::string& tag, int held, int esize, const char* use);

// The velocities for which the single-precision arithmetic of the extrapolator
// keyword oper stays finite at the angular frequencies ws_lo..ws_hi, depth
// step dz and smallest lateral step dh. With V = 2^63 (V^2 a quarter of the
// largest float):
//   lo = max(1/V, sqrt(ws_hi)/V, ws_hi max(1, dz)/V): the slowness squared
//        1/v^2, the Born coefficient ws/v^2, and (ws/v)^2 with the phases
//        ws dz/v of the phase shift, the split step (ws dz/vr)(vr/v - 1) and
//        the thin lens;
//   hi = V min(1, ws_lo): v^2 (the Born term's vref^2, the sums of squares
//        of the finite-difference coefficients, the slice sums of the means)
//        and (ws/v)^2 above the smallest normal float (no 0/0 in
//        kx2/(ws/v)^2);
//   hi = V min(1, ws_lo, ws_lo dh) for "impfd" and "foufd": their
//        coefficients beta v^2/(ws dh)^2 (line systems, error filter).
// Reference velocities (means, quantiles, extremes, 0.99 vmin and what lies
// between them) stay inside a slice's extremes, so the bounds cover them
// whatever nvrf.
struct velocity_bounds {
    float lo = 0.0f, hi = 0.0f;
};
velocity_bounds finite_velocities(std::string_view oper, float ws_lo, float ws_hi, float dz, float dh);

// The line systems of "impfd" and "foufd" (+inf for the other keywords):
// the largest velocity of a line sample at which its row keeps the unit of
// its diagonal at the angular frequency ws_lo (the lowest: the coefficients
// fall as ws grows), depth step dz and step dh along the line. A row reads
// x u(j-1) + (1 - k x) u(j) + x u(j+1), k = 2 inside and 1 + bndp at the
// ends, with |x| <= |trick| + F beta w^2 + alph dz/(2 dh) w, w = v/(ws dh),
// for each splitting step's (alph, beta) of pdip (F = 1; "foufd" with
// vref <= v: F = 3 for dip 45, 2 for 65 and 75; the error filter's
// denominators are the same rows at vref, the slice's smallest velocity).
// Without its unit a row is a plain second difference, and a line of such
// rows is singular (zero-slope ends): its last pivot vanishes, which the
// elimination's rounding brings about from |k x| = 2^24 on. The pivots it
// computes are those of the rows with every entry off by a few roundings
// (2^-22), so a row keeps its unit while max(2, |1 + bndp|) |x| <= 2^21:
// the bound is the largest v with that inequality for every step. A row
// above it beside rows below it no longer cancels its neighbours' terms:
// its products grow as x^2 and end the solve in non-finite values, so every
// sample of a line is held to the bound (check_velocity). With every |x|
// (and the coupling of two samples, their geometric mean) at most 2^20 no
// product of the elimination nears the float range.
float line_velocity(const base_struct_mod::extrap_settings& ex, float ws_lo, float dz, float dh);

// Every sample of the whole velocity of bvel_ (on k.vgrid), read slice by
// slice, has to be finite and above zero and inside finite_velocities of the
// run's keyword, frequencies and grid; the message gives the sample's
// indices (x, y, z), the bound and the quantity that would overflow. For
// "impfd" and "foufd" no sample lies above line_velocity of the x (y) step
// where lines along x (y) are solved (more than one sample on the axis), so
// that every row of every line keeps its unit; the message gives the
// sample, the bound and the line. Keeps the largest sample and the lowest
// angular frequency in k (the longest wavelength of the growth stop).
void check_velocity(kernel_record& k, std::string_view bvel_);

// Before an operator writes an output slice: a non-finite sample in values
// stops the run (status 3) naming the tag and where (what, index), e.g.
// "depth step", 3.
void check_written(std::span<const float> values, std::string_view tag_, const char* what, std::int64_t index);

// The inputs of a tomography run: csou_, crec_ (with imit the zero-offset
// image of mode "tomimi" in its place), dvel_ (forward) or dimg_
// (adjoint), then the velocity.
void check_tomography_inputs(kernel_record& k, bool adj, bool imit, std::string_view csou_,
                             std::string_view crec_, std::string_view bvel_, std::string_view dvel_,
                             std::string_view dimg_);

// ---- shared set-up -------------------------------------------------------

// Reads the operator parameters, sets up the mode's data sets and histories,
// the thread count, the first shot group's grids (no depth step, shot axes
// without a sample for an unstacked image, or a later group that the
// operators do not skip and whose propagation grid differs in size stop the
// run, status 3) and the frequency blocks,
// predicts the memory use (with memchk, the default, the run reports and
// stops there), makes the arrays, maps, tapers and plans, and sets up the
// wavefield histories; all in k, as the variant says. The shot-position
// table's element size is checked before it is read (check_input). The
// entries of the output histories are held (kro_histos_mod::kro_histos_hold)
// and written by the first operator after its input checks, before the zero
// fills of mode "tominv" or before the memory report, so a refused run
// leaves every output history as it was.
void kro_kernel_setup(kernel_record& k, const setup_variant& variant);

// Copies the grids and the tag table of k out (ogrid and wblock stay).
void copy_results(const kernel_record& k, base_struct_mod::dat_grid& dgrid_out,
                  base_struct_mod::pro_grid& pgrid_out, base_struct_mod::vel_grid& vgrid_out,
                  base_struct_mod::img_grid& igrid_out, kro_struct_mod::hes_grid& hgrid_out,
                  kro_struct_mod::kro_ftag& ftag_out_);

// Makes the arrays of the run's keyword and mode, sized by the first shot
// group's grids, the blocks, the trace counts and the thread count.
void kro_arrays_init(kernel_record& k);

// Fills the wavenumber maps and tapers, makes every thread's plan pairs on
// the slices of the mode and, in mode "tominv", zero-fills "grdo", "grdp"
// and "srch".
void kro_module_init(kernel_record& k);

// Re-creates the arrays sized by the output window (image slices and offset
// index tables) when ogrid's x, y or z count differs from the given ones.
void kro_arrays_rset(kernel_record& k, std::int32_t ogrid_nx_bak, std::int32_t ogrid_ny_bak,
                     std::int32_t ogrid_nz_bak);

// Predicted memory of the run's arrays in gigabytes.
double kro_memory_size(const kernel_record& k);

// With memchk: prints the predicted memory use and ends the run (status 0).
void kro_memory_chck(const kernel_record& k, bool memchk);

// ---- the module's procedures (on kernel()) -------------------------------

// kro_kernel_setup with the library's variant, then the copies out.
void kro_kernel_init(base_struct_mod::dat_grid& dgrid_out, base_struct_mod::pro_grid& pgrid_out,
                     base_struct_mod::vel_grid& vgrid_out, base_struct_mod::img_grid& igrid_out,
                     kro_struct_mod::hes_grid& hgrid_out, kro_struct_mod::kro_ftag& ftag_out_);
void kro_arrays_init();
void kro_module_init();
void kro_arrays_rset(std::int32_t ogrid_nx_bak, std::int32_t ogrid_ny_bak, std::int32_t ogrid_nz_bak);
double kro_memory_size();
void kro_memory_chck(bool memchk);

// Releases nothing. Returns 0.
int kro_kernel_clos();

// ---- operators -------------------------------------------------------------
// Tags are blank-padded or trimmed data-set names. Each operator call is a
// complete application over every shot group; add false first zero-fills
// the output data set, add true adds to it. Before that, each checks the
// data sets it reads (check_input, check_velocity), then writes the output
// histories the set-up holds.

// Tomography: adj false maps the velocity perturbation dvel_ to the image
// perturbation dimg_, adj true the reverse (and, with bIllumBal, adds the
// source illumination into sril_). Returns 0.
std::int32_t kro_kertom_oper(bool adj, bool add, std::string_view csou_, std::string_view crec_,
                             std::string_view bvel_, std::string_view dvel_, std::string_view dimg_,
                             std::string_view sril_);
std::int32_t kro_kertom_oper(kernel_record& k, bool adj, bool add, std::string_view csou_, std::string_view crec_,
                             std::string_view bvel_, std::string_view dvel_, std::string_view dimg_,
                             std::string_view sril_);

// The tomography of shot group ish at image shot position (ishx, ishy),
// between the group's module set-ups and resets; add is not used.
void kro_tom1st(bool adj, bool add, std::string_view csou_, std::string_view crec_, std::string_view bvel_,
                std::string_view dvel_, std::string_view sril_, std::string_view dimg_, std::int32_t ish,
                std::int32_t ishx, std::int32_t ishy);
void kro_tom1st(kernel_record& k, bool adj, std::string_view csou_, std::string_view crec_,
                std::string_view bvel_, std::string_view dvel_, std::string_view sril_, std::string_view dimg_,
                std::int32_t ish, std::int32_t ishx, std::int32_t ishy);

// The passes of the adjoint tomography of one block (aws its frequencies),
// for a kernel that builds the receiver-side background itself (wavetomo's
// imitation): the block's fields cleared and its source traces placed on
// level 1 (with the surface condition when srcbnd), the source field stepped
// down through every level, the source illumination summed (and, once per
// group, added into sril_), and the adjoint upward pass into dvel_.
namespace tom_pass {
void source_start(kernel_record& k, std::int32_t iwb, const base_struct_mod::axis& aws, std::int32_t ish,
                  std::string_view csou_);
void source_down(kernel_record& k, std::string_view bvel_, const base_struct_mod::axis& aws);
void illumination_sums(kernel_record& k, const base_struct_mod::axis& aws);
void illumination_write(kernel_record& k, std::string_view sril_);
void adjoint_up(kernel_record& k, std::string_view bvel_, std::string_view dvel_, std::string_view dimg_,
                std::int32_t ishx, std::int32_t ishy, const base_struct_mod::axis& aws);
}  // namespace tom_pass

// Imaging: adj true migrates the receiver data crec_ into the image bimg_,
// adj false models receiver data crec_ from the image. Returns 0.
std::int32_t kro_kerimg_oper(bool adj, bool add, std::string_view csou_, std::string_view crec_,
                             std::string_view bvel_, std::string_view bimg_);
std::int32_t kro_kerimg_oper(kernel_record& k, bool adj, bool add, std::string_view csou_, std::string_view crec_,
                             std::string_view bvel_, std::string_view bimg_);

// The imaging of shot group ish, between the group's module set-ups and
// resets.
void kro_img1st(bool adj, bool add, std::string_view csou_, std::string_view crec_, std::string_view bvel_,
                std::string_view bimg_, std::int32_t ish, std::int32_t ishx, std::int32_t ishy);
void kro_img1st(kernel_record& k, bool adj, bool add, std::string_view csou_, std::string_view crec_,
                std::string_view bvel_, std::string_view bimg_, std::int32_t ish, std::int32_t ishx,
                std::int32_t ishy);

// Hessian: adds the diagonal Hessian with subsurface offsets into hess_
// (zero-filled first unless add): per shot group and frequency block the
// source traces of gsou_ stepped down through the velocity of bvel_ and, at
// every depth of the output window, hgrid.hestyp 1 the source illumination,
// 2 the encoded source-receiver term with the receiver traces of grec_
// (hgrid.grecin) or the source function of sfnc_ encoded per trace. Every
// block ends with the line of its first frequency index and its frequency
// count on standard error. A set-up in another mode than "hesian", or an
// image depth sampling other than the depth step, stops the run (status 3)
// before the Hessian is touched. Returns 0.
std::int32_t kro_kerhes_oper(bool add, std::string_view sfnc_, std::string_view gsou_, std::string_view grec_,
                             std::string_view bvel_, std::string_view hess_);
std::int32_t kro_kerhes_oper(kernel_record& k, bool add, std::string_view sfnc_, std::string_view gsou_,
                             std::string_view grec_, std::string_view bvel_, std::string_view hess_);

// The Hessian of shot group ish at Hessian shot position (ishx, ishy),
// between the group's module set-ups and resets; add is not used.
void kro_hes1st(bool add, std::string_view sfnc_, std::string_view gsou_, std::string_view grec_,
                std::string_view bvel_, std::string_view hess_, std::int32_t ish, std::int32_t ishx,
                std::int32_t ishy);
void kro_hes1st(kernel_record& k, std::string_view sfnc_, std::string_view gsou_, std::string_view grec_,
                std::string_view bvel_, std::string_view hess_, std::int32_t ish, std::int32_t ishx,
                std::int32_t ishy);

}  // namespace kro_kernel_mod
