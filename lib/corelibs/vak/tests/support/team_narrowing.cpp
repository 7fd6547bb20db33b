#include "team_narrowing.h"

#include <dlfcn.h>
#include <omp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

using parallel_entry = void (*)(void (*)(void*), void*, unsigned, unsigned);

// -1: not read from the environment yet; 0: off.
std::atomic<int> width{-1};
// 1: the regions of odd count (the first one full); 0: those of even count.
std::atomic<int> narrowed_parity{1};
std::atomic<long> regions{0};
std::atomic<long> narrowed{0};
std::atomic<int> widest{0};

// A region's body, run through `counted` so that its team size is seen.
struct region {
    void (*fn)(void*);
    void* data;
};

void counted(void* p) {
    const auto* r = static_cast<const region*>(p);
    if (omp_get_thread_num() == 0) {
        const int n = omp_get_num_threads();
        int w = widest.load();
        while (n > w && !widest.compare_exchange_weak(w, n)) {
        }
    }
    r->fn(r->data);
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

parallel_entry next_entry() {
    static const parallel_entry next = [] {
        auto* p = reinterpret_cast<parallel_entry>(dlsym(RTLD_NEXT, "GOMP_parallel"));
        if (p == nullptr) {
            std::fputs("team narrowing: no GOMP_parallel after this one\n", stderr);
            std::abort();
        }
        return p;
    }();
    return next;
}

}  // namespace

extern "C" void GOMP_parallel(void (*fn)(void*), void* data, unsigned num_threads, unsigned flags) {
    const int w = armed_width();
    if (w > 0 && regions.fetch_add(1) % 2 == narrowed_parity.load()) {
        const auto limit = static_cast<unsigned>(w);
        if (num_threads == 0 || num_threads > limit) {
            num_threads = limit;
            if (narrowed.fetch_add(1) == 0) {
                if (narrowed_parity.load() == 0)
                    std::fprintf(stderr,
                                 "team narrowing: the first parallel region and every second after it get at "
                                 "most %d threads\n",
                                 w);
                else
                    std::fprintf(stderr, "team narrowing: every second parallel region gets at most %d threads\n",
                                 w);
            }
        }
    }
    region r{fn, data};
    next_entry()(counted, &r, num_threads, flags);
}

namespace testsupport {

void narrow_teams(int w, bool first) {
    regions = 0;
    narrowed_parity = first ? 0 : 1;
    width = w > 0 ? w : 0;
    widest = 0;
}

int widest_team() { return widest.load(); }

long narrowed_regions() { return narrowed.load(); }

}  // namespace testsupport
