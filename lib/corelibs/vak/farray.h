// 1-based (or explicit lower bound), first-index-fastest multi-dimensional array
// over contiguous, 64-byte aligned storage (suitable for FFTW execution).
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/mman.h>

namespace core {

// Blocks of 4 MiB and more (the wavefield cubes) sit on 2 MiB boundaries and
// ask for huge pages: their first touch then faults once per 2 MiB instead of
// once per 4 KiB.
inline constexpr std::size_t huge_page = std::size_t{2} << 20;
inline bool huge_block(std::size_t bytes) { return bytes >= 2 * huge_page; }
inline void advise_huge(void* p, std::size_t bytes) {
    ::madvise(p, bytes, MADV_HUGEPAGE);  // advice only: failure changes nothing
}

template <class T, std::size_t Align = 64>
struct AlignedAllocator {
    using value_type = T;
    AlignedAllocator() noexcept = default;
    template <class U>
    AlignedAllocator(const AlignedAllocator<U, Align>&) noexcept {}
    template <class U>
    struct rebind { using other = AlignedAllocator<U, Align>; };
    T* allocate(std::size_t n) {
        if (n == 0) return nullptr;
        if (n > std::size_t(-1) / sizeof(T) / 2) throw std::bad_alloc();
        const bool huge = huge_block(n * sizeof(T));
        const std::size_t align = huge ? huge_page : Align;
        const std::size_t bytes = (n * sizeof(T) + align - 1) / align * align;
        void* p = std::aligned_alloc(align, bytes);
        if (!p) throw std::bad_alloc();
        if (huge) advise_huge(p, bytes);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { std::free(p); }
    friend bool operator==(const AlignedAllocator&, const AlignedAllocator&) { return true; }
};

template <class T>
using aligned_vector = std::vector<T, AlignedAllocator<T>>;

template <class T>
struct is_complex : std::false_type {};
template <class T>
struct is_complex<std::complex<T>> : std::true_type {};

// Types whose value T{} is all zero bytes and that need no construction.
template <class T>
inline constexpr bool zero_bytes_value = std::is_arithmetic_v<T> || is_complex<T>::value;

// Storage of n values of such a type, all zero when made, 64-byte aligned.
// Huge blocks are fresh anonymous mappings on huge-page boundaries: the system hands
// them over zeroed, page by page at first touch, so making one costs no pass
// over it and its pages are first touched (and zeroed) by whichever threads
// write them.
template <class T>
class zeroed_storage {
    static_assert(zero_bytes_value<T>);

public:
    zeroed_storage() = default;
    zeroed_storage(const zeroed_storage& o) {
        make(o.n_);
        if (o.n_) std::memcpy(p_, o.p_, o.n_ * sizeof(T));
    }
    zeroed_storage(zeroed_storage&& o) noexcept { swap(o); }
    zeroed_storage& operator=(zeroed_storage o) noexcept {
        swap(o);
        return *this;
    }
    ~zeroed_storage() { release(); }

    // n zero values in place of the old ones.
    void assign_zero(std::size_t n) {
        release();
        make(n);
    }
    void clear() { release(); }
    void shrink_to_fit() {}

    T* data() { return p_; }
    const T* data() const { return p_; }
    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    T* begin() { return p_; }
    T* end() { return p_ + n_; }
    const T* begin() const { return p_; }
    const T* end() const { return p_ + n_; }
    T& operator[](std::size_t k) { return p_[k]; }
    const T& operator[](std::size_t k) const { return p_[k]; }

    friend bool operator==(const zeroed_storage& a, const zeroed_storage& b) {
        return a.n_ == b.n_ && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    void swap(zeroed_storage& o) noexcept {
        std::swap(p_, o.p_);
        std::swap(n_, o.n_);
        std::swap(map_, o.map_);
        std::swap(map_bytes_, o.map_bytes_);
    }
    void make(std::size_t n) {
        if (n == 0) return;
        if (n > std::size_t(-1) / sizeof(T) / 2) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (huge_block(bytes)) {
            const std::size_t len = (bytes + huge_page - 1) / huge_page * huge_page + huge_page;
            void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED) throw std::bad_alloc();
            const auto a = (reinterpret_cast<std::uintptr_t>(m) + huge_page - 1) / huge_page * huge_page;
            advise_huge(reinterpret_cast<void*>(a), len - (a - reinterpret_cast<std::uintptr_t>(m)));
            map_ = m;
            map_bytes_ = len;
            p_ = reinterpret_cast<T*>(a);
        } else {
            void* q = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
            if (!q) throw std::bad_alloc();
            std::memset(q, 0, bytes);
            p_ = static_cast<T*>(q);
        }
        n_ = n;
    }
    void release() noexcept {
        if (map_)
            ::munmap(map_, map_bytes_);
        else
            std::free(p_);
        p_ = nullptr;
        n_ = 0;
        map_ = nullptr;
        map_bytes_ = 0;
    }

    T* p_ = nullptr;
    std::size_t n_ = 0;
    void* map_ = nullptr;  // the mapping of a large block (null: aligned_alloc)
    std::size_t map_bytes_ = 0;
};

// FArray's storage: zeroed_storage where the values allow it.
template <class T>
using farray_storage = std::conditional_t<zero_bytes_value<T>, zeroed_storage<T>, aligned_vector<T>>;

// Bounds of one dimension: lo..hi inclusive (extent hi - lo + 1, may be 0).
struct Bounds {
    std::int64_t lo = 1;
    std::int64_t hi = 0;
};

template <class T, std::size_t Rank>
class FArray {
    static_assert(Rank >= 1 && Rank <= 7);

public:
    using value_type = T;
    using index_t = std::int64_t;

    FArray() { lo_.fill(1); ext_.fill(0); stride_.fill(0); }

    // Extents from 1: FArray<float,3> a(nx, ny, nz).
    template <class... I>
        requires(sizeof...(I) == Rank)
    explicit FArray(I... n) { resize(n...); }

    template <class... I>
        requires(sizeof...(I) == Rank)
    void resize(I... n) {
        std::array<Bounds, Rank> b;
        std::size_t k = 0;
        ((b[k++] = Bounds{1, static_cast<index_t>(n)}), ...);
        reshape(b);
    }

    // Explicit lower and upper bounds per dimension.
    void reshape(const std::array<Bounds, Rank>& b) {
        std::int64_t total = 1;
        for (std::size_t d = 0; d < Rank; ++d) {
            lo_[d] = b[d].lo;
            ext_[d] = b[d].hi >= b[d].lo ? b[d].hi - b[d].lo + 1 : 0;
            stride_[d] = total;
            if (ext_[d] != 0 && total > INT64_MAX / ext_[d]) throw std::length_error("FArray: size overflow");
            total *= ext_[d];
        }
        if constexpr (zero_bytes_value<T>)
            data_.assign_zero(static_cast<std::size_t>(total));
        else
            data_.assign(static_cast<std::size_t>(total), T{});
        offset_ = 0;
        for (std::size_t d = 0; d < Rank; ++d) offset_ += lo_[d] * stride_[d];
    }

    template <class... I>
        requires(sizeof...(I) == Rank)
    T& operator()(I... i) { return data_[linear(i...)]; }
    template <class... I>
        requires(sizeof...(I) == Rank)
    const T& operator()(I... i) const { return data_[linear(i...)]; }

    // Linear (0-based) position of an index tuple.
    template <class... I>
        requires(sizeof...(I) == Rank)
    std::size_t linear(I... i) const {
        std::int64_t pos = -offset_;
        std::size_t d = 0;
        ((pos += static_cast<index_t>(i) * stride_[d], assert(static_cast<index_t>(i) >= lo_[d] && static_cast<index_t>(i) < lo_[d] + ext_[d]), ++d), ...);
        return static_cast<std::size_t>(pos);
    }

    index_t extent(std::size_t d) const { return ext_[d]; }
    index_t lbound(std::size_t d) const { return lo_[d]; }
    index_t ubound(std::size_t d) const { return lo_[d] + ext_[d] - 1; }
    index_t stride(std::size_t d) const { return stride_[d]; }
    std::size_t size() const { return data_.size(); }
    bool empty() const { return data_.empty(); }

    T* data() { return data_.data(); }
    const T* data() const { return data_.data(); }
    T* begin() { return data_.data(); }
    T* end() { return data_.data() + data_.size(); }
    const T* begin() const { return data_.data(); }
    const T* end() const { return data_.data() + data_.size(); }
    T& operator[](std::size_t k) { return data_[k]; }
    const T& operator[](std::size_t k) const { return data_[k]; }

    void fill(const T& v) { std::fill(data_.begin(), data_.end(), v); }
    void clear() { data_.clear(); data_.shrink_to_fit(); ext_.fill(0); }

    farray_storage<T>& storage() { return data_; }
    const farray_storage<T>& storage() const { return data_; }

private:
    farray_storage<T> data_;
    std::array<index_t, Rank> lo_{};
    std::array<index_t, Rank> ext_{};
    std::array<index_t, Rank> stride_{};
    std::int64_t offset_ = 0;
};

}  // namespace core
