// Whole-array writes and reads of module vak; VAK_DRIVER_CASE picks the case.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vak.h"

using core::FArray;
using vak::cfloat;

namespace {

// The rank is part of the value, so data from an array of another rank does not pass the check:
// k=3 with rank 2 gives 3.5. Halves and small integers are exact in float, which lets check_real
// compare with !=.
float real_at(std::size_t k, int rank) { return 0.5f * static_cast<float>(k) + static_cast<float>(rank); }
// Both parts change with k, so swapped or shifted parts show up: k=4 with rank 3 gives (7, -1).
// Quarters are exact in float too.
cfloat complex_at(std::size_t k, int rank) {
    return cfloat(static_cast<float>(k) + static_cast<float>(rank), -0.25f * static_cast<float>(k));
}

// Fills by the flat index, which starts at 0 and follows storage order, so one loop serves every
// rank; the round-bracket indexes used in main start at 1.
template <class A>
void fill_real(A& a, int rank) {
    for (std::size_t k = 0; k < a.size(); ++k) a[k] = real_at(k, rank);
}
template <class A>
void fill_complex(A& a, int rank) {
    for (std::size_t k = 0; k < a.size(); ++k) a[k] = complex_at(k, rank);
}
// Compares exactly and stops at the first difference. The rank must be the one given to fill_real,
// or each element differs.
template <class A>
bool check_real(const A& a, int rank) {
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k] != real_at(k, rank)) return false;
    return true;
}
template <class A>
bool check_complex(const A& a, int rank) {
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k] != complex_at(k, rank)) return false;
    return true;
}

// A mismatch is only printed: the run goes on to the next array and the exit status stays 0.
void report(const char* tag, bool ok) { std::printf("%s %s\n", tag, ok ? "ok" : "DIFFERS"); }

}  // namespace

// The "write" case lays down the tags that "read", "read_dim" and "too_big" then ask for, so it
// has to run before them, in a process of its own.
int main() {
    const char* c = std::getenv("VAK_DRIVER_CASE");
    std::string what = c ? c : "";
    vak::vak_init();
    if (what == "write") {
        // The shapes here and in the "read" case have to stay the same, as the check works on flat
        // indexes. They hold 7, 15, 24, 24 and 48 values.
        FArray<float, 1> r1(7);
        FArray<float, 2> r2(3, 5);
        FArray<float, 3> r3(4, 3, 2);
        FArray<float, 4> r4(2, 3, 2, 2);
        FArray<float, 5> r5(2, 2, 3, 2, 2);
        fill_real(r1, 1), fill_real(r2, 2), fill_real(r3, 3), fill_real(r4, 4), fill_real(r5, 5);
        vak::vak_write_1d(r1, "r1");
        // The same seven values under a second tag, kept for the read at the end of the "read"
        // case that asks for eight.
        vak::vak_write_1d(r1, "s7");
        vak::vak_write_2d(r2, "r2");
        vak::vak_write_3d(r3, "r3");
        vak::vak_write_4d(r4, "r4");
        vak::vak_write_5d(r5, "r5");
        // The complex shapes hold 6, 10, 12, 24 and 48 values and are repeated in the "read" case.
        FArray<cfloat, 1> c1(6);
        FArray<cfloat, 2> c2(2, 5);
        FArray<cfloat, 3> c3(3, 2, 2);
        FArray<cfloat, 4> c4(2, 2, 3, 2);
        FArray<cfloat, 5> c5(2, 2, 2, 2, 3);
        fill_complex(c1, 1), fill_complex(c2, 2), fill_complex(c3, 3), fill_complex(c4, 4),
            fill_complex(c5, 5);
        vak::vak_write_complex_1d(c1, "c1");
        vak::vak_write_complex_2d(c2, "c2");
        vak::vak_write_complex_3d(c3, "c3");
        vak::vak_write_complex_4d(c4, "c4");
        vak::vak_write_complex_5d(c5, "c5");
        // Three consecutive blocks on one tag.
        FArray<float, 1> z(1000);
        // The blocks hold 1, 2 and 3 throughout, so a reader can see from a value which write it
        // came from.
        for (int k = 0; k < 3; ++k) {
            z.fill(static_cast<float>(k + 1));
            vak::vak_write_1d(z, "z", {}, 4);
        }
        // The first two rows of each column of a 3 by 4 array.
        FArray<float, 2> a(3, 4);
        // Each value spells its place: 23 is row 3 of column 2. Rows 1 and 2 of the four columns
        // are 11 12 21 22 31 32 41 42.
        for (int j = 1; j <= 4; ++j)
            for (int i = 1; i <= 3; ++i) a(i, j) = static_cast<float>(i + 10 * j);
        vak::vak_write_2d(a, "p2", 2);
    } else if (what == "read") {
        FArray<float, 1> r1(7);
        FArray<float, 2> r2(3, 5);
        FArray<float, 3> r3(4, 3, 2);
        FArray<float, 4> r4(2, 3, 2, 2);
        FArray<float, 5> r5(2, 2, 3, 2, 2);
        vak::vak_read_1d(r1, "r1");
        vak::vak_read_2d(r2, "r2");
        vak::vak_read_3d(r3, "r3");
        vak::vak_read_4d(r4, "r4");
        vak::vak_read_5d(r5, "r5");
        report("r1", check_real(r1, 1)), report("r2", check_real(r2, 2)),
            report("r3", check_real(r3, 3)), report("r4", check_real(r4, 4)),
            report("r5", check_real(r5, 5));
        FArray<cfloat, 1> c1(6);
        FArray<cfloat, 2> c2(2, 5);
        FArray<cfloat, 3> c3(3, 2, 2);
        FArray<cfloat, 4> c4(2, 2, 3, 2);
        FArray<cfloat, 5> c5(2, 2, 2, 2, 3);
        vak::vak_read_complex_1d(c1, "c1");
        vak::vak_read_complex_2d(c2, "c2");
        vak::vak_read_complex_3d(c3, "c3");
        vak::vak_read_complex_4d(c4, "c4");
        vak::vak_read_complex_5d(c5, "c5");
        report("c1", check_complex(c1, 1)), report("c2", check_complex(c2, 2)),
            report("c3", check_complex(c3, 3)), report("c4", check_complex(c4, 4)),
            report("c5", check_complex(c5, 5));
        // Takes the three blocks of 1000 as one array.
        FArray<float, 1> z(3000);
        vak::vak_read_1d(z, "z");
        // Elements 1000 and 1001 lie on the two sides of the first join, so blocks in sequence
        // give 1 1 2 3.
        std::printf("z %g %g %g %g\n", z(1), z(1000), z(1001), z(3000));
        // Two rows of four columns make the 8 values expected under "p2".
        FArray<float, 1> p(8);
        vak::vak_read_1d(p, "p2");
        std::printf("p2");
        for (float v : p) std::printf(" %g", v);
        std::printf("\n");
        // dim1 2 on a 3 by 4 array: the first eight elements in storage order.
        FArray<float, 2> q(3, 4);
        q.fill(-1);
        vak::vak_read_2d(q, "s7", 2);  // s7 holds 7 values: asks 2*4 = 8
    } else if (what == "read_dim") {
        FArray<float, 2> q(3, 4);
        // No value written to "p2" is -1, so the elements the read leaves alone stand out: 8 of
        // the 12 are asked for, and 4 should keep the filler.
        q.fill(-1);
        vak::vak_read_2d(q, "p2", 2);
        for (float v : q) std::printf(" %g", v);
        std::printf("\n");
    } else if (what == "too_big") {
        FArray<float, 2> q(3, 4);
        // Asks for 5 rows where the array has only 3.
        vak::vak_read_2d(q, "p2", 5);
    } else if (what == "long_tag") {
        FArray<float, 2> q(2, 2);
        q.fill(1);
        vak::vak_write_2d(q, std::string(81, 't'));
    } else {
        std::fprintf(stderr, "unknown case %s\n", what.c_str());
        return 99;
    }
    return 0;
}
