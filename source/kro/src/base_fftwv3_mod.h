// In-place, unitary complex FFTs in single precision over FFTW 3.
//
// A plan is bound to the array it was made on. Arrays handed to the planner
// are fft_array (one transform over the whole array) or fft_stack (a stack of
// separately aligned slices, one per thread): both have fixed extents, are
// neither copied, moved nor resized, and live in shared storage. A plan holds
// a share of that storage and the block it transforms, so it is executed only
// on its own block, which cannot move or go away while the plan exists. The
// _oper procedures take the plan alone; the block is reached through
// plan.array().
//
// One FFTW plan may serve several blocks: sfftw_dft_share binds the FFTW plan
// of a made plan to another block of the same extents whose FFTW alignment
// (fftwf_alignment_of) is that of the array the plan was made on, and the
// bound plan runs it there with FFTW's new-array execute. So a stack of
// per-thread slices needs one planning per transform: every thread runs the
// same algorithm.
//
// Index order: first index fastest. Outputs are in FFTW's natural order
// (wavenumber zero first). Every execution divides by sqrt(N).
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "farray.h"

namespace base_fftwv3_mod {

using cmplx = std::complex<float>;

template <std::size_t R>
class fft_array;
template <std::size_t R>
class fft_stack;
namespace detail {
struct plan_access;
}

// An r-dimensional contiguous block of complex values inside pinned storage.
// A view: copies refer to the same values and keep the storage alive.
template <std::size_t R>
class fft_block {
public:
    using index_t = std::int64_t;

    fft_block() { n_.fill(0); }

    template <class... I>
        requires(sizeof...(I) == R)
    cmplx& operator()(I... i) const {
        index_t pos = 0, stride = 1;
        std::size_t d = 0;
        ((pos += (static_cast<index_t>(i) - 1) * stride,
          assert(static_cast<index_t>(i) >= 1 && static_cast<index_t>(i) <= n_[d]),
          stride *= n_[d], ++d),
         ...);
        return p_[pos];
    }

    cmplx* data() const { return p_; }
    index_t extent(std::size_t d) const { return n_[d]; }
    const std::array<index_t, R>& extents() const { return n_; }
    index_t size() const {
        index_t s = 1;
        for (index_t e : n_) s *= e;
        return s;
    }
    cmplx* begin() const { return p_; }
    cmplx* end() const { return p_ + size(); }

private:
    friend class fft_array<R>;
    friend class fft_stack<R>;
    fft_block(std::shared_ptr<const void> owner, cmplx* p, const std::array<index_t, R>& n)
        : owner_(std::move(owner)), p_(p), n_(n) {}

    std::shared_ptr<const void> owner_;
    cmplx* p_ = nullptr;
    std::array<index_t, R> n_;
};

// Complex array of fixed extents at a fixed address (64-byte aligned).
template <std::size_t R>
class fft_array : public std::enable_shared_from_this<fft_array<R>> {
    struct token {
        explicit token() = default;
    };

public:
    template <class... I>
        requires(sizeof...(I) == R)
    static std::shared_ptr<fft_array> create(I... n) {
        return std::make_shared<fft_array>(token{}, n...);
    }
    template <class... I>
    fft_array(token, I... n) : a_(n...) {}
    fft_array(const fft_array&) = delete;
    fft_array& operator=(const fft_array&) = delete;

    template <class... I>
        requires(sizeof...(I) == R)
    cmplx& operator()(I... i) { return a_(i...); }
    template <class... I>
        requires(sizeof...(I) == R)
    const cmplx& operator()(I... i) const { return a_(i...); }

    const core::FArray<cmplx, R>& farray() const { return a_; }
    cmplx* data() { return a_.data(); }
    std::int64_t extent(std::size_t d) const { return a_.extent(d); }
    std::size_t size() const { return a_.size(); }
    void fill(cmplx v) { a_.fill(v); }

    // The whole array as one block.
    fft_block<R> block() {
        std::array<std::int64_t, R> n;
        for (std::size_t d = 0; d < R; ++d) n[d] = a_.extent(d);
        return fft_block<R>(this->shared_from_this(), a_.data(), n);
    }

private:
    core::FArray<cmplx, R> a_;
};

// A stack of nslice blocks of R dimensions, element (i..., t); each slice t
// starts on its own 64-byte boundary. Fixed extents, fixed address.
template <std::size_t R>
class fft_stack : public std::enable_shared_from_this<fft_stack<R>> {
    struct token {
        explicit token() = default;
    };

public:
    using index_t = std::int64_t;

    template <class... I>
        requires(sizeof...(I) == R + 1)
    static std::shared_ptr<fft_stack> create(I... n) {
        return std::make_shared<fft_stack>(token{}, std::array<index_t, R + 1>{static_cast<index_t>(n)...});
    }
    fft_stack(token, const std::array<index_t, R + 1>& n) {
        index_t len = 1;
        for (std::size_t d = 0; d < R; ++d) {
            n_[d] = n[d] > 0 ? n[d] : 0;
            len *= n_[d];
        }
        nslice_ = n[R] > 0 ? n[R] : 0;
        pitch_ = (len + 7) / 8 * 8;  // 8 complex values = 64 bytes
        v_.assign(static_cast<std::size_t>(pitch_ * nslice_), cmplx{});
    }
    fft_stack(const fft_stack&) = delete;
    fft_stack& operator=(const fft_stack&) = delete;

    // Element (i..., t), all from 1.
    template <class... I>
        requires(sizeof...(I) == R + 1)
    cmplx& operator()(I... i) { return at(std::array<index_t, R + 1>{static_cast<index_t>(i)...}); }

    index_t extent(std::size_t d) const { return d < R ? n_[d] : nslice_; }
    index_t nslice() const { return nslice_; }
    cmplx* slice_data(index_t t) {
        assert(t >= 1 && t <= nslice_);
        return v_.data() + (t - 1) * pitch_;
    }
    void fill(cmplx v) { std::fill(v_.begin(), v_.end(), v); }

    // Slice t (from 1) as one block.
    fft_block<R> slice(index_t t) { return fft_block<R>(this->shared_from_this(), slice_data(t), n_); }

private:
    cmplx& at(const std::array<index_t, R + 1>& i) {
        index_t pos = 0, stride = 1;
        for (std::size_t d = 0; d < R; ++d) {
            assert(i[d] >= 1 && i[d] <= n_[d]);
            pos += (i[d] - 1) * stride;
            stride *= n_[d];
        }
        return slice_data(i[R])[pos];
    }

    std::array<index_t, R> n_{};
    index_t nslice_ = 0;
    index_t pitch_ = 0;
    core::aligned_vector<cmplx> v_;
};

// A plan: the FFTW plan, the block it transforms and the scale of one
// execution. Copies share one plan; the FFTW plan is destroyed with the last
// copy, which must be dropped in serial code. A default plan is unset and
// must not be executed.
template <std::size_t R>
class fft_plan {
public:
    fft_plan() = default;
    bool made() const { return st_ != nullptr; }
    // The block this plan transforms (in place).
    const fft_block<R>& array() const {
        assert(st_);
        return st_->target;
    }

private:
    friend struct detail::plan_access;
    // The FFTW plan, shared by every block it is bound to.
    struct fftw_part {
        fftwf_plan p = nullptr;
        float scale = 1.0f;  // sqrt(N)
        int alignment = 0;   // fftwf_alignment_of the array it was made on
        fftw_part() = default;
        fftw_part(const fftw_part&) = delete;
        fftw_part& operator=(const fftw_part&) = delete;
        ~fftw_part() {
            if (p) fftwf_destroy_plan(p);
        }
    };
    struct state {
        std::shared_ptr<const fftw_part> fp;
        fft_block<R> target;
    };
    std::shared_ptr<const state> st_;
};

using plan_1d = fft_plan<1>;
using plan_2d = fft_plan<2>;
using plan_3d = fft_plan<3>;

// Plans (serial code only: FFTW's planner is not thread safe). flag 1 is the
// forward transform, flag -1 the inverse; the time transform has the
// opposite sign to the spatial ones. Planning overwrites the block. The
// dimensions must be those of the block. Any other flag: "ERROR: flag", stop.
void sfftw_dft_1dt_init(plan_1d& plan_1dt, const fft_block<1>& vec1d, std::int32_t n1, std::int32_t flag);
void sfftw_dft_1dx_init(plan_1d& plan_1dx, const fft_block<1>& vec1d, std::int32_t n1, std::int32_t flag);
void sfftw_dft_2dx_init(plan_2d& plan_2dx, const fft_block<2>& vec2d, std::int32_t n1, std::int32_t n2,
                        std::int32_t flag);
void sfftw_dft_3dx_init(plan_3d& plan_3dx, const fft_block<3>& vec3d, std::int32_t n1, std::int32_t n2,
                        std::int32_t n3, std::int32_t flag);

// plan_out runs the FFTW plan of `made` (same transform, same scale) in place
// on `vec`, which must have the extents of made's block and its FFTW
// alignment; otherwise the program stops. Serial set-up code only; the copies
// then run concurrently, each on its own block.
template <std::size_t R>
void sfftw_dft_share(fft_plan<R>& plan_out, const fft_plan<R>& made, const fft_block<R>& vec);

// Executes the plan in place on its block, then divides by sqrt(N). Safe in
// parallel regions as long as each thread executes only its own plans.
void sfftw_dft_1dt_oper(const plan_1d& plan_1dt);
void sfftw_dft_1dx_oper(const plan_1d& plan_1dx);
void sfftw_dft_2dx_oper(const plan_2d& plan_2dx);
void sfftw_dft_3dx_oper(const plan_3d& plan_3dx);

// Executes the plan in place without the division and returns sqrt(N): the
// caller divides every value of the block by it in its next pass over the
// block, before any other arithmetic on the value (the same bits as
// sfftw_dft_2dx_oper followed by that pass).
float sfftw_dft_2dx_unscaled(const plan_2d& plan_2dx);
// The same on another block `vec` of the plan's extents and FFTW alignment
// (otherwise the program stops), with no copy of the plan: safe in parallel
// regions on a block of the calling thread's own.
float sfftw_dft_2dx_unscaled_on(const plan_2d& plan_2dx, const fft_block<2>& vec);

}  // namespace base_fftwv3_mod
