/*
 * Makes, shares and runs in-place FFTW plans on pinned blocks. The init functions turn a flag into
 * an exponent sign and build a plan; sharing binds that same FFTW plan to a further block; the
 * execution functions run it and either divide by sqrt(N) or hand that factor back. A plan must be
 * made or shared before it is executed, and a block's extents and alignment are compared with the
 * plan's before it is bound or passed in.
 */
#include "base_fftwv3_mod.h"

#include <cmath>
#include <string>

#include "console_line.h"
#include "guarded_exit.h"

namespace base_fftwv3_mod {

namespace detail {

// Holds the code that reaches into fft_plan, which names this struct as a friend; the public
// functions below go through it.
struct plan_access {
    template <std::size_t R>
    static void make(fft_plan<R>& plan, const fft_block<R>& a, const std::array<std::int32_t, R>& n,
                     int sign) {
        // The total N is built up in 64 bits while each dimension is checked, because a product of
        // 32-bit sizes can exceed 32 bits.
        std::int64_t count = 1;
        for (std::size_t d = 0; d < R; ++d) {
            if (n[d] != a.extent(d)) {
                core::stop_program([] { core::console_line("ERROR: FFT dimensions differ from the array's"); });
            }
            count *= n[d];
        }
        // std::complex<float> and fftwf_complex both store real then imaginary part, so the block
        // can be passed without copying. The same pointer as input and output makes the plan an
        // in-place one, and later executions must be in place too.
        auto* p = reinterpret_cast<fftwf_complex*>(a.data());
        fftwf_plan fp = nullptr;
        // FFTW takes the slowest dimension first.
        if constexpr (R == 1) {
            fp = fftwf_plan_dft_1d(n[0], p, p, sign, FFTW_MEASURE);
        } else if constexpr (R == 2) {
            fp = fftwf_plan_dft_2d(n[1], n[0], p, p, sign, FFTW_MEASURE);
        } else {
            fp = fftwf_plan_dft_3d(n[2], n[1], n[0], p, p, sign, FFTW_MEASURE);
        }
        if (!fp) core::stop_program([] { core::console_line("ERROR: FFTW could not make a plan"); });
        // From here the part owns the FFTW plan and destroys it when the last state that refers to
        // it goes.
        auto part = std::make_shared<typename fft_plan<R>::fftw_part>();
        part->p = fp;
        part->scale = std::sqrt(static_cast<float>(count));
        // Recorded because FFTW's new-array execute needs arrays aligned like those planned on;
        // check_fits compares against this value.
        part->alignment = fftwf_alignment_of(reinterpret_cast<float*>(a.data()));
        // Replaces whatever this plan held before; copies taken earlier keep their old state.
        plan.st_ = std::make_shared<const typename fft_plan<R>::state>(
            typename fft_plan<R>::state{std::move(part), a});
    }

    // b has the extents of the plan's block and the FFTW alignment of the
    // array it was made on; otherwise the program stops.
    template <std::size_t R>
    static void check_fits(const typename fft_plan<R>::state& st, const fft_block<R>& b) {
        if (b.extents() != st.target.extents() ||
            fftwf_alignment_of(reinterpret_cast<float*>(b.data())) != st.fp->alignment) {
            core::stop_program(
                [] { core::console_line("ERROR: FFT plan shared with an array of another shape or alignment"); });
        }
    }

    template <std::size_t R>
    static void share(fft_plan<R>& out, const fft_plan<R>& made, const fft_block<R>& b) {
        if (!made.st_) core::stop_program([] { core::console_line("sfftw_dft_share: plan not made"); });
        check_fits(*made.st_, b);
        // A new state is made around the same FFTW part, so no planning takes place and the scale
        // and alignment carry over. The block b is stored in it, which keeps its storage alive.
        out.st_ = std::make_shared<const typename fft_plan<R>::state>(typename fft_plan<R>::state{made.st_->fp, b});
    }

    // As execute, on b in place of the plan's block.
    template <std::size_t R>
    static float execute_on(const fft_plan<R>& plan, const fft_block<R>& b, const char* who) {
        const auto* st = plan.st_.get();
        if (!st) core::stop_program([who] { core::console_line(std::string(who) + ": plan not made"); });
        // This block was never bound to the plan, so the check is repeated on every call rather
        // than once at set-up.
        check_fits(*st, b);
        auto* p = reinterpret_cast<fftwf_complex*>(b.data());
        fftwf_execute_dft(st->fp->p, p, p);
        return st->fp->scale;
    }

    // Leaves the values unscaled and returns sqrt(N), so the caller has to apply the division.
    template <std::size_t R>
    static float execute(const fft_plan<R>& plan, const char* who) {
        const auto* st = plan.st_.get();
        if (!st) {
            core::stop_program([who] { core::console_line(std::string(who) + ": plan not made"); });
        }
        // New-array execute: the block has the plan's extents and alignment
        // (checked when it was bound), and the transform is in place.
        auto* p = reinterpret_cast<fftwf_complex*>(st->target.data());
        fftwf_execute_dft(st->fp->p, p, p);
        return st->fp->scale;
    }

    // Execution comes first because it stops the program on an unset plan, so st is not null
    // afterwards. The block is then scaled as plain floats, two per complex value: an 8 by 8 block
    // has N = 64, and its 128 floats are divided by 8.
    template <std::size_t R>
    static void run(const fft_plan<R>& plan, const char* who) {
        execute(plan, who);
        const auto* st = plan.st_.get();
        float* f = reinterpret_cast<float*>(st->target.data());
        const std::int64_t nf = 2 * st->target.size();
        const float s = st->fp->scale;
#pragma omp simd
        for (std::int64_t k = 0; k < nf; ++k) f[k] /= s;
    }
};

}  // namespace detail

namespace {

// Being noreturn, it lets spatial_sign end without a return value for other flags.
[[noreturn]] void bad_flag() {
    core::stop_program([] { core::console_line("ERROR: flag"); });
}

// Sign of a spatial transform: flag 1 forward (exp(-ikx)), flag -1 inverse.
int spatial_sign(std::int32_t flag) {
    if (flag == 1) return FFTW_FORWARD;
    if (flag == -1) return FFTW_BACKWARD;
    bad_flag();
}

}  // namespace

// FFTW's direction constants are -1 and +1, so negating the spatial sign swaps the directions:
// flag 1 gives -(-1) = +1.
void sfftw_dft_1dt_init(plan_1d& plan_1dt, const fft_block<1>& vec1d, std::int32_t n1, std::int32_t flag) {
    // Time axis: flag 1 is exp(+iwt).
    detail::plan_access::make<1>(plan_1dt, vec1d, {n1}, -spatial_sign(flag));
}

void sfftw_dft_1dx_init(plan_1d& plan_1dx, const fft_block<1>& vec1d, std::int32_t n1, std::int32_t flag) {
    detail::plan_access::make<1>(plan_1dx, vec1d, {n1}, spatial_sign(flag));
}

// Sizes are given fastest first, as the block stores them; make reverses them for FFTW, so {n1,
// n2} is planned as (n2, n1).
void sfftw_dft_2dx_init(plan_2d& plan_2dx, const fft_block<2>& vec2d, std::int32_t n1, std::int32_t n2,
                        std::int32_t flag) {
    detail::plan_access::make<2>(plan_2dx, vec2d, {n1, n2}, spatial_sign(flag));
}

void sfftw_dft_3dx_init(plan_3d& plan_3dx, const fft_block<3>& vec3d, std::int32_t n1, std::int32_t n2,
                        std::int32_t n3, std::int32_t flag) {
    detail::plan_access::make<3>(plan_3dx, vec3d, {n1, n2, n3}, spatial_sign(flag));
}

void sfftw_dft_1dt_oper(const plan_1d& plan_1dt) { detail::plan_access::run(plan_1dt, "sfftw_dft_1dt_oper"); }
void sfftw_dft_1dx_oper(const plan_1d& plan_1dx) { detail::plan_access::run(plan_1dx, "sfftw_dft_1dx_oper"); }
void sfftw_dft_2dx_oper(const plan_2d& plan_2dx) { detail::plan_access::run(plan_2dx, "sfftw_dft_2dx_oper"); }
void sfftw_dft_3dx_oper(const plan_3d& plan_3dx) { detail::plan_access::run(plan_3dx, "sfftw_dft_3dx_oper"); }

template <std::size_t R>
void sfftw_dft_share(fft_plan<R>& plan_out, const fft_plan<R>& made, const fft_block<R>& vec) {
    detail::plan_access::share(plan_out, made, vec);
}
// The template body is visible in this source file alone, so the ranks other files can link
// against are instantiated here.
template void sfftw_dft_share<1>(plan_1d&, const plan_1d&, const fft_block<1>&);
template void sfftw_dft_share<2>(plan_2d&, const plan_2d&, const fft_block<2>&);
template void sfftw_dft_share<3>(plan_3d&, const plan_3d&, const fft_block<3>&);

float sfftw_dft_2dx_unscaled(const plan_2d& plan_2dx) {
    return detail::plan_access::execute(plan_2dx, "sfftw_dft_2dx_unscaled");
}

// Takes the block from the caller and leaves the plan unchanged, so one plan can serve several
// threads, each with its own block.
float sfftw_dft_2dx_unscaled_on(const plan_2d& plan_2dx, const fft_block<2>& vec) {
    return detail::plan_access::execute_on(plan_2dx, vec, "sfftw_dft_2dx_unscaled_on");
}

}  // namespace base_fftwv3_mod
