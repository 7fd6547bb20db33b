// Operator arrays of a run record: which exist per keyword, mode and variant,
// their sizes, the thread records and their plans, and the per-shot
// re-creation of the output-window arrays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.h"
#include "kro_kernel_mod.h"

using kro_kernel_mod::kernel_record;
using kro_kernel_mod::thread_record;

namespace {

// A first shot group with every size distinct.
kernel_record record(const char* mode, const char* oper, bool tomography = false) {
    // Nothing is allocated here: a test may still change the record, and has to do so before
    // kro_arrays_init, which takes the extents from these counts.
    kernel_record k;
    k.variant = tomography ? kro_kernel_mod::tomography_variant() : kro_kernel_mod::library_variant();
    auto& p = k.pgrid;
    p.mode = mode;
    p.extrap.oper = oper;
    p.extrap.nvrf = 3;
    p.ax = {6, 10.0f, 0.0f};
    p.ay = {5, 20.0f, 0.0f};
    p.nzstep = 4;
    // A taper of two samples along x and none along y, so that one record covers both a filled
    // tapx and an empty tapy.
    p.ntpx = 2;
    p.ntpy = 0;
    k.wblock.ns = 2;
    k.nth = 3;
    k.dgrid.ntrs = 7;
    k.dgrid.ntrg = 9;
    k.ogrid.ahx.n = 3;
    k.ogrid.ahy.n = 1;
    // The output window (4 by 2) differs from the igrid axes (8 by 3) so that a shape tells which
    // grid an array was sized from: rimg ends in 4, 2 and imag in 8, 3.
    k.ogrid.ax.n = 4;
    k.ogrid.ay.n = 2;
    k.ogrid.az.n = 4;
    k.igrid.ahx.n = 3;
    k.igrid.ahy.n = 1;
    k.igrid.ax.n = 8;
    k.igrid.ay.n = 3;
    return k;
}

// The rank comes from the caller and has to match the array. Dimensions count from 0 here, while
// elements are indexed from 1. An array that was not made shows as zeros, which the re-creation
// test relies on.
std::vector<std::int64_t> shape(const auto& a, std::size_t rank) {
    std::vector<std::int64_t> s;
    for (std::size_t d = 0; d < rank; ++d) s.push_back(a.extent(d));
    return s;
}
using V = std::vector<std::int64_t>;

// Names of the shared and per-thread arrays that exist.
std::string present(const kernel_record& k) {
    std::string s;
    // Joins the names with single spaces in the order of the calls below. The result is compared
    // as one string, so an expected list has to keep this order, and an unexpected array fails the
    // test just as a missing one does.
    auto add = [&s](bool there, const char* name) {
        if (there) s += std::string(s.empty() ? "" : " ") + name;
    };
    // Per-thread arrays are looked up in the first thread record, so kro_arrays_init has to have
    // run with at least one thread.
    const thread_record& t = k.threads.front();
    add(!t.cwrk1d.empty(), "cwrk1d");
    add(!t.rwrk1d.empty(), "rwrk1d");
    add(!t.cwrk3d.empty(), "cwrk3d");
    add(!t.iwrk2d.empty(), "iwrk2d");
    add(!t.fwrk2d.empty(), "fwrk2d");
    add(!k.bvel_xyz.empty(), "bvel_xyz");
    add(!k.sfnc.empty(), "sfnc");
    add(!k.csou.empty(), "csou");
    add(!k.crec.empty(), "crec");
    add(!k.bwfs.empty(), "bwfs");
    add(!k.bwfr.empty(), "bwfr");
    add(!k.bwfse.empty(), "bwfse");
    add(!k.bwfre.empty(), "bwfre");
    add(!k.dvel1.empty(), "dvel1");
    add(!k.bvel.empty(), "bvel");
    add(!k.bvrf.empty(), "bvrf");
    add(!t.dvel.empty(), "dvel");
    add(!k.dwfs.empty(), "dwfs");
    add(!k.dwfr.empty(), "dwfr");
    // The slice sets are held through pointers, so their existence is a null test rather than
    // empty().
    add(k.bwfs_slice != nullptr, "bwfs_slice");
    add(k.bwfr_slice != nullptr, "bwfr_slice");
    add(k.dwfs_slice != nullptr, "dwfs_slice");
    add(k.dwfr_slice != nullptr, "dwfr_slice");
    add(k.wtmp_slice != nullptr, "wtmp_slice");
    add(!k.index_mxs.empty(), "index_mxs");
    add(!k.index_mys.empty(), "index_mys");
    add(!k.index_mxr.empty(), "index_mxr");
    add(!k.index_myr.empty(), "index_myr");
    add(!t.rimg.empty(), "rimg");
    add(!t.cimg.empty(), "cimg");
    add(!t.rimgh0.empty(), "rimgh0");
    add(!k.imag.empty(), "imag");
    add(!k.imsk.empty(), "imsk");
    return s;
}

// The arrays of each keyword and mode, and the plan pairs the mode makes.
TEST(KernelArrays, PerKeywordAndMode) {
    struct Case {
        const char* mode;
        const char* oper;
        bool tomography;
        // A plain function pointer: the lambdas in the table capture nothing and convert to it.
        // Null leaves the record as built.
        void (*tweak)(kernel_record&);
        std::string arrays;
        std::string plans;  // pairs made: s, r, t
    };
    // The names before "iwrk2d" in a case follow the extrapolator: cwrk3d for ssfpi and phspi,
    // cwrk1d and rwrk1d for impfd and foufd, neither for phsft and ssfou.
    const std::string always = "iwrk2d";
    const std::string tom = "csou crec bwfs bwfr bvel bvrf dvel dwfs dwfr bwfs_slice bwfr_slice dwfs_slice "
                            "dwfr_slice wtmp_slice index_mxs index_mys index_mxr index_myr rimg";
    // The adjoint list is the forward one plus bwfse, bwfre and dvel1, placed where present()
    // reports them.
    const std::string tomadj = "csou crec bwfs bwfr bwfse bwfre dvel1 bvel bvrf dvel dwfs dwfr bwfs_slice "
                               "bwfr_slice dwfs_slice dwfr_slice wtmp_slice index_mxs index_mys index_mxr "
                               "index_myr rimg";
    // Imaging does without dvel, dwfs, dwfr and the bwfs, bwfr and wtmp slices. The image array is
    // left out because cpximg decides between rimg and cimg.
    const std::string img = "csou crec bwfs bwfr bvel bvrf dwfs_slice dwfr_slice index_mxs index_mys index_mxr "
                            "index_myr";
    const Case cases[] = {
        {"imgadj", "ssfpi", false, nullptr, "cwrk3d iwrk2d " + img + " rimg", "sr"},
        {"imgfwd", "impfd", false, [](kernel_record& k) { k.igrid.cpximg = true; },
         "cwrk1d rwrk1d iwrk2d " + img + " cimg", "sr"},
        {"tomfwd", "phsft", false, nullptr, always + " " + tom, "srt"},
        {"tomadj", "ssfou", false, nullptr, always + " " + tomadj, "srt"},
        {"tominv", "foufd", false, [](kernel_record& k) { k.igrid.cpximg = true; },
         "cwrk1d rwrk1d iwrk2d " + tomadj + " imag", "srt"},
        {"tominv", "phspi", false,
         [](kernel_record& k) {
             // In tominv sfnc needs hestyp 2 as well as wnthes: the case after this one sets
             // wnthes alone and expects no sfnc.
             k.hgrid.wnthes = true;
             k.hgrid.hestyp = 2;
             k.igrid.imgmsk = true;
         },
         "cwrk3d iwrk2d sfnc " + tomadj + " imag imsk", "srt"},
        {"tominv", "phsft", false, [](kernel_record& k) { k.hgrid.wnthes = true; }, always + " " + tomadj + " imag",
         "srt"},
        {"hesian", "phsft", false, [](kernel_record& k) { k.hgrid.hestyp = 1; },
         always + " sfnc csou bwfs bvel bvrf dwfs_slice index_mxs index_mys rimg", "s"},
        {"hesian", "phsft", false, [](kernel_record& k) { k.hgrid.hestyp = 2; },
         always + " sfnc csou crec bwfs bwfr bvel bvrf dwfs_slice dwfr_slice index_mxs index_mys index_mxr "
                  "index_myr rimg",
         "sr"},
        {"imginv", "ssfpi", false, nullptr, "cwrk3d iwrk2d", ""},
        {"tomfwd", "phsft", true, nullptr, "iwrk2d fwrk2d bvel_xyz " + tom, "srt"},
        {"tomimi", "ssfpi", true, nullptr, "cwrk3d iwrk2d fwrk2d bvel_xyz " + tomadj + " rimgh0", "srt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.oper + (c.tomography ? " tomography" : ""));
        auto k = record(c.mode, c.oper, c.tomography);
        // The tweak has to come before kro_arrays_init, since settings such as cpximg, hestyp and
        // imgmsk decide which arrays are made.
        if (c.tweak) c.tweak(k);
        kro_kernel_mod::kro_arrays_init(k);
        // Fatal on a mismatch, because threads[2] is indexed below.
        ASSERT_EQ(k.threads.size(), 3u);
        EXPECT_EQ(present(k), c.arrays);
        // "tominv" also zero-fills its data sets: the set-up tests run it.
        if (k.pgrid.mode == "tominv") continue;
        kro_kernel_mod::kro_module_init(k);
        std::string plans;
        // The last of the three threads is inspected, so plans made for the first thread alone
        // would not pass.
        const thread_record& t3 = k.threads[2];
        // A letter needs both plans of its pair; a pair that is half made reads as a missing
        // letter.
        if (t3.plan_2dsf.made() && t3.plan_2dsi.made()) plans += "s";
        if (t3.plan_2drf.made() && t3.plan_2dri.made()) plans += "r";
        if (t3.plan_2dtf.made() && t3.plan_2dti.made()) plans += "t";
        EXPECT_EQ(plans, c.plans);
        // Every thread's plans act on that thread's own slices.
        for (const auto& t : k.threads) {
            if (t.plan_2dsf.made()) {
                // Addresses are compared, not values: a plan bound to another thread's slice would
                // let two threads transform the same memory.
                EXPECT_EQ(t.plan_2dsf.array().data(), t.dwfs_slice.data());
            }
            if (t.plan_2dri.made()) {
                EXPECT_EQ(t.plan_2dri.array().data(), t.dwfr_slice.data());
            }
            if (t.plan_2dtf.made()) {
                EXPECT_EQ(t.plan_2dtf.array().data(), t.wtmp_slice.data());
            }
        }
    }
}

// A block wavefield's plane at (iws, izs) and a thread's slice as the
// operators see them.
TEST(KernelArrays, PlanesAndSpans) {
    auto k = record("tomfwd", "phsft");
    kro_kernel_mod::kro_arrays_init(k);
    const auto pl = kro_kernel_mod::plane_of(k.bwfs, 2, 3);
    pl(4, 5) = {1.0f, 2.0f};
    // The value written through the plane is read back from the block array, so plane_of gives a
    // view and not a copy.
    EXPECT_EQ(k.bwfs(4, 5, 2, 3), std::complex<float>(1.0f, 2.0f));
    EXPECT_EQ(pl.span().size(), 30u);
    // The span runs fastest along x and counts from 0: sample (4, 5) lies at (4 - 1) + (5 - 1) * 6
    // = 27 of the 30.
    EXPECT_EQ(&pl.span()[3 + 4 * 6], &k.bwfs(4, 5, 2, 3));
    const auto sp = kro_kernel_mod::span_of(k.threads[1].wtmp_slice);
    EXPECT_EQ(sp.size(), 30u);
    // Slices are numbered from 1, so the second thread record owns slice 2.
    EXPECT_EQ(sp.data(), k.wtmp_slice->slice_data(2));
}

// Sizes come from the first group's grids, the block size, the trace counts
// and the thread count; the maps and tapers are filled.
TEST(KernelArrays, SizesMapsAndTapers) {
    // impfd brings the one-dimensional work arrays and tominv the imag array, so this one record
    // shows the sizes of both.
    auto k = record("tominv", "impfd");
    k.igrid.imgmsk = true;
    kro_kernel_mod::kro_arrays_init(k);
    k.pgrid.mode = "tomadj";  // the maps and tapers without the zero fills
    kro_kernel_mod::kro_module_init(k);
    const auto& t = k.threads[1];
    EXPECT_EQ(t.slot, 2);
    EXPECT_EQ(shape(t.cwrk1d, 1), V{55});
    EXPECT_EQ(shape(t.rwrk1d, 1), V{11});
    EXPECT_EQ(shape(t.iwrk2d, 2), (V{6, 5}));
    EXPECT_EQ(shape(t.dvel, 2), (V{6, 5}));
    EXPECT_EQ(shape(t.rimg, 4), (V{3, 1, 4, 2}));
    EXPECT_EQ(shape(t.dwfs_slice, 2), (V{6, 5}));
    EXPECT_EQ(shape(k.csou, 2), (V{7, 2}));
    EXPECT_EQ(shape(k.crec, 2), (V{9, 2}));
    // The extents are nx, ny, the block size and the depth steps; bwfse below has no block
    // dimension.
    EXPECT_EQ(shape(k.bwfs, 4), (V{6, 5, 2, 4}));
    EXPECT_EQ(shape(k.bwfse, 3), (V{6, 5, 4}));
    EXPECT_EQ(shape(k.bvrf, 1), V{3});
    // Index tables run over the offsets first and then the window's points: 3 by 4 along x, and 1
    // by 2 along y for index_myr.
    EXPECT_EQ(shape(k.index_mxs, 2), (V{3, 4}));
    EXPECT_EQ(shape(k.index_myr, 2), (V{1, 2}));
    EXPECT_EQ(shape(k.imag, 4), (V{3, 1, 8, 3}));
    EXPECT_EQ(shape(k.imsk, 2), (V{8, 3}));
    EXPECT_EQ(shape(k.tapx, 1), V{2});
    EXPECT_TRUE(k.tapy.empty());
    EXPECT_EQ(k.dwfs_slice->nslice(), 3);
    // (2 pi m / (n d))^2 in transform order; the taper's ends.
    const float dk = 6.2831855f / (6.0f * 10.0f);
    // With six samples the wavenumber multiples are 0, 1, 2, 3, 2, 1 in size. Samples 2 and 6
    // therefore agree, and sample 4 holds the largest, (3 dk)^2 = 9 dk^2.
    EXPECT_FLOAT_EQ(k.kx2(1), 0.0f);
    EXPECT_FLOAT_EQ(k.kx2(2), dk * dk);
    EXPECT_FLOAT_EQ(k.kx2(6), dk * dk);
    EXPECT_FLOAT_EQ(k.kx2(4), 9 * dk * dk);
    EXPECT_FLOAT_EQ(k.tapx(1), 0.08f);
    EXPECT_FLOAT_EQ(k.tapx(2), 1.0f);
}

// wavetomo's maps by the reciprocal of n d hold the values of the library's.
TEST(KernelArrays, MapsOfBothVariants) {
    // A single sample, even and odd lengths and a power of two, since the place where the order
    // folds back depends on the parity of n.
    for (int n : {1, 2, 7, 64, 301}) {
        auto a = record("tomfwd", "phsft");
        auto b = record("tomfwd", "phsft", true);
        // The axes are replaced before kro_arrays_init so that the maps get n entries.
        a.pgrid.ax = b.pgrid.ax = {n, 12.5f, 0.0f};
        a.pgrid.ay = b.pgrid.ay = {1, 3.0f, 0.0f};
        a.nth = b.nth = 1;
        kro_kernel_mod::kro_arrays_init(a);
        kro_kernel_mod::kro_arrays_init(b);
        kro_kernel_mod::kro_module_init(a);
        kro_kernel_mod::kro_module_init(b);
        // Multiplying by a reciprocal may round differently from dividing, so the maps are held to
        // a few units in the last place and not to equal bits.
        for (int i = 1; i <= n; ++i) EXPECT_FLOAT_EQ(a.kx2(i), b.kx2(i)) << n << " " << i;
        // An axis of one sample has just the zero wavenumber, which has to come out exactly.
        EXPECT_EQ(b.ky2(1), 0.0f);
    }
}

// Per shot group: nothing changes for equal counts; other counts re-create
// the image slices and index tables of the mode with the new window.
TEST(KernelArrays, PerShotRecreation) {
    struct Case {
        const char* mode;
        bool cpximg;
        int hestyp;
        bool tomography;
    };
    const Case cases[] = {{"imgadj", false, 1, false}, {"imgfwd", true, 1, false}, {"tominv", true, 1, false},
                          {"hesian", false, 1, false}, {"hesian", false, 2, false}, {"imginv", false, 1, false},
                          {"tomimi", false, 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " hestyp " + std::to_string(c.hestyp));
        auto k = record(c.mode, "phsft", c.tomography);
        k.igrid.cpximg = c.cpximg;
        k.hgrid.hestyp = c.hestyp;
        kro_kernel_mod::kro_arrays_init(k);
        // The prefix test alone would also accept imginv, which makes no image slices. Wrapping
        // the literal in std::string compares the text and not the pointers.
        const bool imaging = std::string(c.mode).starts_with("img") && c.mode != std::string("imginv");
        const bool active = c.mode != std::string("imginv");
        // The Hessian mode has receiver tables just for hestyp 2; the other active modes have them
        // in any case.
        const bool receiver = active && (c.mode != std::string("hesian") || c.hestyp == 2);
        // cpximg swaps rimg for cimg in the imaging modes alone: the tominv case sets it too and
        // still expects rimg.
        const bool complex_image = imaging && c.cpximg;
        auto& t = k.threads[2];
        const auto* before = k.index_mxs.data();

        // Same counts: nothing is touched.
        kro_kernel_mod::kro_arrays_rset(k, 4, 2, 4);
        // An unchanged data pointer shows that the table was kept, which equal shapes could not
        // tell from a new allocation.
        EXPECT_EQ(k.index_mxs.data(), before);

        // A narrower window along x.
        k.ogrid.ax.n = 2;
        // The arguments are the x, y and depth counts the arrays were made for. The record now
        // holds 2 points along x against the 4 passed, which triggers the re-creation.
        kro_kernel_mod::kro_arrays_rset(k, 4, 2, 4);
        const V img = active ? V{3, 1, 2, 2} : V{3, 1, 4, 2};
        const V none{0, 0, 0, 0};
        EXPECT_EQ(shape(t.rimg, 4), complex_image ? none : (active ? img : none));
        EXPECT_EQ(shape(t.cimg, 4), complex_image ? img : none);
        EXPECT_EQ(shape(k.index_mxs, 2), active ? (V{3, 2}) : (V{0, 0}));
        EXPECT_EQ(shape(k.index_mxr, 2), receiver ? (V{3, 2}) : (V{0, 0}));
        EXPECT_EQ(shape(k.index_mys, 2), active ? (V{1, 2}) : (V{0, 0}));
        // rimgh0 follows the new window too, but keeps one sample in each offset dimension.
        EXPECT_EQ(shape(t.rimgh0, 4), c.tomography ? (V{1, 1, 2, 2}) : none);
        // Only the depth count differs: same shapes again.
        kro_kernel_mod::kro_arrays_rset(k, 2, 2, 9);
        EXPECT_EQ(shape(k.index_mxs, 2), active ? (V{3, 2}) : (V{0, 0}));
    }
}

// The prediction of the tomography variant counts bvel_xyz and treats
// "tomimi" as "tomadj".
TEST(KernelArrays, TomographyPrediction) {
    auto set = [](kernel_record& k, const char* mode) {
        k.pgrid.mode = mode;
        k.pgrid.extrap.oper = "ssfpi";
        // With 1024 by 1024 points and nearly all other counts at one, the size is governed by the
        // grid and the 100 depth steps.
        k.pgrid.ax.n = k.pgrid.ay.n = 1024;
        k.pgrid.nzstep = 100;
        k.pgrid.ntpx = k.pgrid.ntpy = k.pgrid.extrap.nvrf = 1;
        k.wblock.ns = 1;
        k.nth = 1;
        for (auto* a : {&k.ogrid.ax, &k.ogrid.ay, &k.ogrid.ahx, &k.ogrid.ahy}) a->n = 1;
        k.dgrid.ntrg = k.dgrid.ntrs = 1;
    };
    kernel_record lib, tom;
    set(lib, "tomadj");
    tom.variant = kro_kernel_mod::tomography_variant();
    set(tom, "tomimi");
    const double G = 1073741824.0;
    // The difference is one 4-byte sample per grid point and depth step: 4 * 1024 * 1024 * 100
    // bytes, or 0.390625 in units of 2^30 bytes.
    EXPECT_NEAR(kro_kernel_mod::kro_memory_size(tom),
                kro_kernel_mod::kro_memory_size(lib) + 4.0 * 1024 * 1024 * 100 / G, 1e-12);
    EXPECT_NEAR(kro_kernel_mod::kro_memory_size(tom), 3.58, 0.005);
}

// Arrays that cannot be made end the run with their name and size (status
// 23); so does a thread beyond the set-up's count.
TEST(KernelArrays, RefusedArraysAndThreads) {
    struct Case {
        // Used for both lateral sizes. With 2^28 there are 2^56 points and the quoted 2^60 bytes,
        // 16 per point, a count that fits but cannot be met. With 2^30 the same 16 bytes per point
        // reach 2^64, past a 64-bit count.
        int n;
        std::string err;
    } cases[] = {
        {1 << 28, "kro_arrays_init: cannot allocate cwrk3d (1152921504606846976 bytes)\n"},
        {1 << 30, "kro_arrays_init: the size of cwrk3d overflows a 64-bit count\n"},
    };
    for (const auto& c : cases) {
#if defined(WEMVA_SANITIZE)
        // The sanitizer's allocator aborts on a request it cannot meet.
        if (c.err.find("cannot allocate") != std::string::npos) continue;
#endif
        // The refusal ends the process, so it runs in a child; a status of 0 would mean that the
        // allocation went through.
        const auto r = testsupport::run_child([&c] {
            auto k = record("imgadj", "ssfpi");
            k.pgrid.ax.n = k.pgrid.ay.n = c.n;
            kro_kernel_mod::kro_arrays_init(k);
            return 0;
        });
        EXPECT_EQ(r.status, 23);
        EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    }
    const auto r = testsupport::run_child([] {
        auto k = record("imgadj", "phsft");
        k.nth = 1;
        kro_kernel_mod::kro_arrays_init(k);
#pragma omp parallel num_threads(2)
        // One thread record exists, so the region's second thread finds none and ends the run.
        // This needs the runtime to deliver both threads.
        kro_kernel_mod::own_thread(k);
        return 0;
    });
    // This refusal has status 3, unlike the 23 of a failed allocation, and its message counts
    // threads from 1.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, " ERROR: thread 2 runs beyond the 1 threads the kernel set-up made\n");
}

}  // namespace
