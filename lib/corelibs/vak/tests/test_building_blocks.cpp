/*
 * Checks the array, fixed-width string, console text and guarded exit helpers, and the
 * child-process helper that tests of whole programs need. The array and string tests run inside
 * the test process and compare exact element positions and texts. What ends a process or depends
 * on its surroundings runs in a child instead, and the parent judges it by exit status, standard
 * output and standard error.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <thread>
#include <vector>

#include "child.h"
#include "console_line.h"
#include "farray.h"
#include "fixstr.h"
#include "guarded_exit.h"

using core::FArray;
using core::FixStr;

TEST(FArray, FirstIndexFastestFromOne) {
    FArray<float, 3> a(3, 4, 2);
    ASSERT_EQ(a.size(), 24u);
    for (int k = 1; k <= 2; ++k)
        for (int j = 1; j <= 4; ++j)
            for (int i = 1; i <= 3; ++i) a(i, j, k) = static_cast<float>(i + 10 * j + 100 * k);
    EXPECT_EQ(a[0], 111.f);
    EXPECT_EQ(a[1], 112.f);
    EXPECT_EQ(a[3], 121.f);
    EXPECT_EQ(a[12], 211.f);
    // The zero-based offset is (3-1) + 3*((4-1) + 4*(2-1)) = 23, the last of the 24 elements.
    EXPECT_EQ(a.linear(3, 4, 2), 23u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % 64, 0u);
}

TEST(FArray, ExplicitBoundsAndEmpty) {
    FArray<int, 2> a;
    // Both bounds are inclusive: 0..2 and -1..1 give 3 * 3 = 9 elements, and (2, 1) lies at 2 +
    // 3*(1+1) = 8.
    a.reshape({core::Bounds{0, 2}, core::Bounds{-1, 1}});
    EXPECT_EQ(a.size(), 9u);
    a(0, -1) = 7;
    a(2, 1) = 9;
    EXPECT_EQ(a[0], 7);
    EXPECT_EQ(a[8], 9);
    EXPECT_EQ(a.ubound(1), 1);
    FArray<int, 2> e(0, 5);
    EXPECT_TRUE(e.empty());
}

// Small and large arrays (the large on fresh mappings) are zero when made and
// when reshaped, aligned for FFTW, and copies own their values.
TEST(FArray, ZeroWhenMadeCopiedAndReshaped) {
    for (std::int64_t n : {std::int64_t{5}, std::int64_t{1} << 20}) {  // 40 bytes, 8 MiB
        SCOPED_TRACE(n);
        core::FArray<std::complex<float>, 2> a(n, 2);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % 64, 0u);
        bool zero = true;
        for (const auto& v : a) zero = zero && v == std::complex<float>{};
        EXPECT_TRUE(zero);
        a(n, 2) = {1.0f, -2.0f};
        a(1, 1) = {3.0f, 0.0f};
        auto b = a;
        EXPECT_EQ(b.storage(), a.storage());
        b(1, 1) = {};
        EXPECT_EQ(a(1, 1), std::complex<float>(3.0f, 0.0f));
        // The assignment also brings back the 3 at (1, 1) that was cleared in b above, which the
        // check after the move relies on.
        b = a;
        EXPECT_EQ(b(n, 2), std::complex<float>(1.0f, -2.0f));
        auto c = std::move(b);
        EXPECT_EQ(c(1, 1), std::complex<float>(3.0f, 0.0f));
        // The shape stays the same, yet the old values must go: a resize that kept the storage
        // untouched would still show 1 and -2 at (n, 2).
        c.resize(n, 2);
        EXPECT_EQ(c(n, 2), std::complex<float>{});
        EXPECT_EQ(c(1, 1), std::complex<float>{});
        c.clear();
        EXPECT_TRUE(c.empty());
    }
    // 2^21 floats take 8 MiB, and an array of this size has to start on a 2 MiB boundary.
    core::FArray<float, 1> big(std::int64_t{1} << 21);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big.data()) % (std::uintptr_t{2} << 20), 0u);
}

TEST(FixStr, TruncatesPadsAndComparesAsWords) {
    FixStr<6> m = "tomadjXYZ";
    EXPECT_EQ(m.view(), "tomadj");
    FixStr<8> p = "phsft";
    EXPECT_EQ(p.view(), "phsft   ");
    EXPECT_TRUE(p == "phsft");
    EXPECT_TRUE(p == "phsft  ");
    EXPECT_FALSE(p == "phs");
    // Only trailing blanks are ignored in a comparison; a leading one makes a different word.
    EXPECT_FALSE(p == " phsft");
    EXPECT_EQ(p.trimmed(), "phsft");
    FixStr<4> q = "reed";
    EXPECT_TRUE(q == FixStr<10>("reed"));
}

TEST(ConsoleLine, ItemsSeparatedByBlanks) {
    EXPECT_EQ(core::console_text("nthread =", 4), " nthread = 4");
    EXPECT_EQ(core::console_text("isx,isy", 3, -2), " isx,isy 3 -2");
    EXPECT_EQ(core::console_text("v", 1.5f), " v 1.5");
}

TEST(GuardedExit, TwoThreadsPrintOnce) {
    auto r = testsupport::run_child([] {
        std::vector<std::thread> ts;
        for (int t = 0; t < 2; ++t)
            ts.emplace_back([] { core::guarded_exit(23, [] { std::fputs("fatal\n", stderr); std::fputs("fatal\n", stdout); }); });
        // Joining keeps the child's main thread waiting while the two race to exit. Its return of
        // 0 would show only if both guarded exits came back.
        for (auto& t : ts) t.join();
        return 0;
    });
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "fatal\n");
    EXPECT_EQ(r.out, "fatal\n");
}

TEST(ChildHelper, EnvInputAndDirectory) {
    testsupport::TempDir dir;
    testsupport::ChildOptions opt;
    opt.cwd = dir.path();
    opt.env["WEMVA_X"] = "42";
    opt.input = "hello";
    auto r = testsupport::run_program("/bin/sh", {"sh", "-c", "pwd; echo $WEMVA_X; cat; echo err >&2; exit 5"}, opt);
    EXPECT_EQ(r.status, 5);
    // The input has no newline and cat adds none, so the output ends right after "hello".
    EXPECT_EQ(r.out, dir.path() + "\n42\nhello");
    EXPECT_EQ(r.err, "err\n");
}
