#include "team_narrowing.h"

#include <dlfcn.h>
#include <omp.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

// -1: not read from the environment yet; 0: off.
std::atomic<int> width{-1};
// 1: the regions of odd count (the first one full); 0: those of even count.
std::atomic<int> narrowed_parity{1};
std::atomic<long> regions{0};
// Regions cut, and those of them that ran with at most the cut team.
std::atomic<long> narrowed{0};
std::atomic<long> ran_narrowed{0};
std::atomic<int> widest{0};

// Notes the team size of the region the calling thread runs in; `limit` is
// the team the region was cut to (0: not cut) from `wanted` threads.
void note_team(unsigned limit, unsigned wanted) {
    if (omp_get_thread_num() != 0) return;
    const int n = omp_get_num_threads();
    int w = widest.load();
    while (n > w && !widest.compare_exchange_weak(w, n)) {
    }
    if (limit == 0 || static_cast<unsigned>(n) > limit) return;
    if (ran_narrowed.fetch_add(1) == 0)
        std::fprintf(stderr, "team narrowing: a parallel region ran with %d threads of %u\n", n, wanted);
}

// The team a region asking for `asked` threads (0: the default team) gets
// unless it is cut.
unsigned wanted_team(unsigned asked) {
    if (omp_get_active_level() >= omp_get_max_active_levels()) return 1;
    return asked != 0 ? asked : static_cast<unsigned>(omp_get_max_threads());
}

int armed_width() {
    int w = width.load();
    if (w >= 0) return w;
    const char* e = std::getenv("WEMVA_NARROW_TEAMS");
    const int v = e != nullptr ? std::atoi(e) : 0;
    const char* f = std::getenv("WEMVA_NARROW_FIRST");
    if (f != nullptr && (*f == 'y' || *f == 'Y' || *f == '1')) narrowed_parity = 0;
    width.compare_exchange_strong(w, v > 0 ? v : 0);
    return width.load();
}

// The team limit for the region starting now, given the team it would get
// (wanted_team), or 0 when it keeps that team.
unsigned narrowed_team(unsigned wanted) {
    const int w = armed_width();
    if (w <= 0 || regions.fetch_add(1) % 2 != narrowed_parity.load()) return 0;
    const auto limit = static_cast<unsigned>(w);
    if (wanted <= limit) return 0;
    if (narrowed.fetch_add(1) == 0) {
        if (narrowed_parity.load() == 0)
            std::fprintf(stderr,
                         "team narrowing: the first parallel region and every second after it get at most %d "
                         "threads\n",
                         w);
        else
            std::fprintf(stderr, "team narrowing: every second parallel region gets at most %d threads\n", w);
    }
    return limit;
}

// The runtime's own entry that this one stands before.
template <class F>
F next(const char* name) {
    auto* p = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    if (p == nullptr) {
        std::fprintf(stderr, "team narrowing: no %s after this one\n", name);
        std::abort();
    }
    return p;
}

// A program that the module was preloaded into and armed from the
// environment tells at its end how many cut regions ran with the cut team.
[[gnu::destructor]] void tell_at_the_end() {
    if (width.load() > 0) testsupport::tell_cut_regions();
}

#if defined(WEMVA_OMP_LIBOMP)

// libomp: a region starts with __kmpc_fork_call, its team asked for before by
// __kmpc_push_num_threads; the body takes the region's shared values as
// pointer-sized arguments.
using microtask = void (*)(int*, int*, ...);
using fork_entry = void (*)(void*, int, microtask, ...);
using push_entry = void (*)(void*, int, int);
using gtid_entry = int (*)(void*);

constexpr int kMaxArgs = 32;

struct region {
    microtask fn;
    int argc;
    void* args[kMaxArgs];
    unsigned limit;
    unsigned wanted;
};

template <std::size_t... I>
void call_body(const region& r, int* gtid, int* btid, std::index_sequence<I...>) {
    r.fn(gtid, btid, r.args[I]...);
}

template <std::size_t... N>
constexpr auto body_callers(std::index_sequence<N...>) {
    using caller = void (*)(const region&, int*, int*);
    return std::array<caller, sizeof...(N)>{
        [](const region& r, int* g, int* b) { call_body(r, g, b, std::make_index_sequence<N>{}); }...};
}

void counted(int* gtid, int* btid, region* r) {
    static constexpr auto callers = body_callers(std::make_index_sequence<kMaxArgs + 1>{});
    note_team(r->limit, r->wanted);
    callers[static_cast<std::size_t>(r->argc)](*r, gtid, btid);
}

// The team the calling thread asked for its next region (0: none).
thread_local int asked_team = 0;

}  // namespace

extern "C" void __kmpc_push_num_threads(void* loc, int gtid, int num_threads) {
    static const auto real = next<push_entry>("__kmpc_push_num_threads");
    asked_team = num_threads;
    real(loc, gtid, num_threads);
}

extern "C" void __kmpc_fork_call(void* loc, int argc, microtask fn, ...) {
    static const auto real = next<fork_entry>("__kmpc_fork_call");
    static const auto push = next<push_entry>("__kmpc_push_num_threads");
    static const auto gtid = next<gtid_entry>("__kmpc_global_thread_num");
    if (argc < 0 || argc > kMaxArgs) {
        std::fprintf(stderr, "team narrowing: a region with %d arguments\n", argc);
        std::abort();
    }
    region r{fn, argc, {}, 0, 0};
    va_list ap;
    va_start(ap, fn);
    for (int i = 0; i < argc; ++i) r.args[i] = va_arg(ap, void*);
    va_end(ap);
    const int asked = asked_team;
    asked_team = 0;
    r.wanted = wanted_team(static_cast<unsigned>(asked));
    r.limit = narrowed_team(r.wanted);
    if (r.limit != 0) push(loc, gtid(loc), static_cast<int>(r.limit));
    real(loc, 1, reinterpret_cast<microtask>(counted), &r);
}

#else

// libgomp: a region is one call of GOMP_parallel with the team it asks for.
using parallel_entry = void (*)(void (*)(void*), void*, unsigned, unsigned);

struct region {
    void (*fn)(void*);
    void* data;
    unsigned limit;
    unsigned wanted;
};

void counted(void* p) {
    const auto* r = static_cast<const region*>(p);
    note_team(r->limit, r->wanted);
    r->fn(r->data);
}

}  // namespace

extern "C" void GOMP_parallel(void (*fn)(void*), void* data, unsigned num_threads, unsigned flags) {
    static const auto real = next<parallel_entry>("GOMP_parallel");
    const unsigned wanted = wanted_team(num_threads);
    region r{fn, data, narrowed_team(wanted), wanted};
    if (r.limit != 0) num_threads = r.limit;
    real(counted, &r, num_threads, flags);
}

#endif

namespace testsupport {

void narrow_teams(int w, bool first) {
    regions = 0;
    narrowed = 0;
    ran_narrowed = 0;
    narrowed_parity = first ? 0 : 1;
    width = w > 0 ? w : 0;
    widest = 0;
}

int widest_team() { return widest.load(); }

void tell_cut_regions() {
    std::fprintf(stderr, "team narrowing: %ld of %ld cut parallel regions ran with the cut team\n",
                 ran_narrowed.load(), narrowed.load());
}

}  // namespace testsupport
