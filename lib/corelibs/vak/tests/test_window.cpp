/*
 * Checks window transfers, first through vakwin::window on a data set in memory, then through
 * vak_window, srite_window and sreed_window on real files. The in-memory data set logs its moves,
 * so the tests can fix the number, place and size of reads and writes as well as the values. Most
 * cubes hold their own linear index, which lets the expected contents follow from the window's
 * geometry alone. Mode -1 reads, 1 writes and 0 stores positions. The file tests make the library
 * calls in a child process, and the parent then judges its exit status, its output or the bytes on
 * disk.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vak_window.h"

namespace {

// A data set in memory that records every move.
struct MemIo : vakwin::Io {
    std::vector<unsigned char> data;
    // Byte offset shared by read, write and seek_block; it may lie past the end of data.
    std::int64_t pos = 0;
    struct Op {
        char kind;  // 'r', 'w', 's'
        std::int64_t at, n;
    };
    std::vector<Op> ops;
    std::vector<std::string> warnings;
    std::int64_t fail_seeks_from = -1;  // absolute seeks from this one on fail
    std::int64_t write_room = -1;       // bytes a write still takes (-1: all)

    // Delivers what is left after pos, at most n bytes. With pos past the end the difference is
    // negative, and the outer max turns it into a read of 0 bytes.
    std::int64_t read(void* buf, std::int64_t n) override {
        std::int64_t got = std::max<std::int64_t>(0, std::min<std::int64_t>(n, (std::int64_t)data.size() - pos));
        if (got > 0) std::memcpy(buf, data.data() + pos, got);
        // Logs the bytes asked for, not those delivered, and does so before pos moves, so the
        // tests see the request itself.
        ops.push_back({'r', pos, n});
        pos += got;
        return got;
    }
    // Unlike read, this logs the bytes accepted. Once write_room is used up a write still gets
    // logged, with a count of 0.
    std::int64_t write(const void* buf, std::int64_t n) override {
        if (write_room >= 0) {
            n = std::min(n, write_room);
            write_room -= n;
        }
        // A write past the end grows the data set; bytes skipped over by an earlier seek become
        // zero.
        if ((std::int64_t)data.size() < pos + n) data.resize(pos + n);
        std::memcpy(data.data() + pos, buf, n);
        ops.push_back({'w', pos, n});
        pos += n;
        return n;
    }
    // whence 1 moves relative to pos and is neither logged nor made to fail; other values position
    // from the start. The result is the new position in units of bs, with a fraction when pos is
    // not a multiple of bs.
    double seek_block(std::int64_t off, std::int64_t bs, int whence) override {
        if (whence == 1) {
            pos += off * bs;
        } else {
            // A failing seek returns before it is logged, so the count stays put and later
            // absolute seeks fail too. With fail_seeks_from = 1 the first succeeds (0 logged) and
            // the second fails (1 logged).
            if (fail_seeks_from >= 0 && (std::int64_t)moves('s').size() >= fail_seeks_from) return -1;
            pos = off * bs;
            ops.push_back({'s', pos, bs});
        }
        return double(pos) / bs;
    }
    // Returns the code unchanged and does not store it, so the tests check codes through the
    // result of the call under test.
    int warn(int code, const std::string& text) override {
        warnings.push_back(text);
        return code;
    }
    std::vector<Op> moves(char kind) const {
        std::vector<Op> v;
        for (auto& o : ops)
            if (o.kind == kind) v.push_back(o);
        return v;
    }
};

// A cube of 4-byte values holding their own linear index.
MemIo indexed_cube(std::int64_t n) {
    MemIo io;
    io.data.resize(n * 4);
    for (std::int64_t i = 0; i < n; ++i) {
        // The index fits 32 bits for the sizes used here, the largest being 2,000,000 values.
        std::int32_t v = (std::int32_t)i;
        std::memcpy(io.data.data() + 4 * i, &v, 4);
    }
    return io;
}

// One window: axis lengths, sample counts, zero-based first samples and steps, in that order for
// the brace lists below. The four vectors must be equally long, because run passes bare pointers
// and takes the number of axes from n alone.
struct Win {
    std::vector<int> n, nw, fw, jw;
};

// The tag is fixed to "vel", the name that the expected warning texts contain.
int run(int mode, MemIo& io, const Win& w, void* values, int esize = 4) {
    return vakwin::window(mode, "vel", io, (int)w.n.size(), w.n.data(), w.nw.data(), w.fw.data(),
                          w.jw.data(), esize, values);
}

// Expected window contents of an indexed cube, axis 0 fastest.
std::vector<std::int32_t> expected(const Win& w) {
    // Starts from the single index 0 and multiplies the list out axis by axis. For n {4,3}, nw
    // {2,2}, fw {1,1}, jw {1,1}, axis 0 gives 1, 2 and axis 1 with stride 4 gives 5, 6, 9, 10.
    std::vector<std::int64_t> lin{0};
    std::int64_t stride = 1;
    for (std::size_t a = 0; a < w.n.size(); ++a) {
        std::vector<std::int64_t> next;
        // The new axis runs in the outer loop so that the faster axes stay together in the result;
        // a count of 0 leaves the list empty.
        for (int k = 0; k < w.nw[a]; ++k)
            for (auto base : lin) next.push_back(base + (w.fw[a] + (std::int64_t)k * w.jw[a]) * stride);
        lin = next;
        stride *= w.n[a];
    }
    return std::vector<std::int32_t>(lin.begin(), lin.end());
}

}  // namespace

// Fixes how many reads a window costs and where and how large the first one is, so a change in how
// moves are merged shows up even if the values stay right.
TEST(Window, MovesOfTypicalWindows) {
    struct Case {
        const char* what;
        Win w;
        // first_at and first_n are in bytes; the window's own numbers are in samples.
        std::int64_t reads, first_at, first_n;
    };
    // The run inside a trace starts at 4 * (200 + 7 * 1000) = 28800. The strided window on 100 x
    // 20 values comes in one read of all 8000 bytes, gaps included, while the same step on 100 x
    // 300 values takes 300 reads of 400 bytes.
    const Case cases[] = {
        {"whole cube", {{100, 200, 50}, {100, 200, 50}, {0, 0, 0}, {1, 1, 1}}, 1, 0, 4000000},
        {"depth slice", {{30, 20, 10}, {30, 20, 1}, {0, 0, 7}, {1, 1, 1}}, 1, 7 * 4 * 600, 4 * 600},
        {"run inside a trace", {{1000, 50}, {100, 1}, {200, 7}, {1, 1}}, 1, 28800, 400},
        {"strided, buffered", {{100, 20}, {50, 20}, {0, 0}, {2, 1}}, 1, 0, 8000},
        {"trailing single axes", {{8, 4, 3, 2}, {8, 4, 1, 1}, {0, 0, 2, 1}, {1, 1, 1, 1}}, 1,
         4 * 32 * (2 + 3 * 1), 4 * 32},
        {"trace per loop index", {{1000, 50, 3}, {1000, 2, 1}, {0, 3, 2}, {1, 40, 1}}, 2,
         4 * (1000 * (3 + 50 * 2)), 4000},
        {"whole axis too large for the buffer", {{100, 300}, {50, 300}, {0, 0}, {2, 1}}, 300, 0, 400},
        {"run too large for the buffer", {{100, 300}, {50, 200}, {0, 0}, {2, 1}}, 200, 0, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::int64_t n = 1;
        for (int v : c.w.n) n *= v;
        MemIo io = indexed_cube(n);
        auto want = expected(c.w);
        // No cube value is -1, so an element the read left untouched cannot pass as correct.
        std::vector<std::int32_t> got(want.size(), -1);
        ASSERT_EQ(run(-1, io, c.w, got.data()), 0);
        auto reads = io.moves('r');
        // This has to stop the test on a mismatch, because reads[0] is used next.
        ASSERT_EQ((std::int64_t)reads.size(), c.reads);
        EXPECT_EQ(reads[0].at, c.first_at);
        EXPECT_EQ(reads[0].n, c.first_n);
        EXPECT_EQ(got, want);
        EXPECT_TRUE(io.warnings.empty());
    }
}

// A strided read may fetch the gaps and drop them, but a write must leave them alone, so each of
// the 50 * 20 samples gets its own seek and its own 4-byte write.
TEST(Window, StridedWriteMovesOneSampleAtATime) {
    Win w{{100, 20}, {50, 20}, {0, 0}, {2, 1}};
    MemIo io;
    // The fill pattern makes a changed gap byte visible.
    io.data.assign(100 * 20 * 4, 0xEE);
    std::vector<std::int32_t> v(1000);
    for (int i = 0; i < 1000; ++i) v[i] = i + 1;
    ASSERT_EQ(run(1, io, w, v.data()), 0);
    auto writes = io.moves('w');
    ASSERT_EQ(writes.size(), 1000u);
    EXPECT_EQ(io.moves('s').size(), 1000u);
    for (auto& o : writes) EXPECT_EQ(o.n, 4);
    for (int j = 0; j < 20; ++j)
        for (int i = 0; i < 100; ++i) {
            std::int32_t x;
            std::memcpy(&x, io.data.data() + 4 * (i + 100 * j), 4);
            // Even i belong to the window. For i = 4, j = 3 the sample is number 2 + 150, and its
            // value is 153.
            if (i % 2 == 0)
                EXPECT_EQ(x, i / 2 + 50 * j + 1);
            else
                EXPECT_EQ((std::uint32_t)x, 0xEEEEEEEEu) << i << "," << j;
        }
}

// Random windows read back exactly what the cube holds, and a write touches
// the window's samples and nothing else.
TEST(Window, RandomWindowsReadAndWriteExactly) {
    // The fixed seed and the plain modulo draws give the same 300 windows on each run.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        int nd = 1 + rng() % 4;
        Win w;
        std::int64_t n = 1;
        for (int a = 0; a < nd; ++a) {
            // Short outer axes keep the cube at no more than 300 * 12 * 12 * 12 = 518,400 values.
            int nc = 1 + rng() % (a == 0 ? 300 : 12);
            int jw = 1 + rng() % 3;
            if (rng() % 3 == 0) jw = 1;
            // The largest count that fits when starting at 0: for nc = 10 and jw = 3 it is 9 / 3 +
            // 1 = 4, samples 0, 3, 6, 9.
            int maxn = (nc - 1) / jw + 1;
            int nw = 1 + rng() % maxn;
            // Whole axes are drawn more often than chance would give, since they are what lets
            // neighbouring axes be moved together.
            if (rng() % 4 == 0 && jw == 1) nw = nc;
            // The divisor is at least 1 because nw does not exceed maxn. With nc = 10, nw = 3, jw
            // = 3 it is 4, so fw is at most 3 and the last sample is 3 + 6 = 9.
            int fw = rng() % (nc - (nw - 1) * jw);
            w.n.push_back(nc);
            w.nw.push_back(nw);
            w.fw.push_back(fw);
            w.jw.push_back(jw);
            n *= nc;
        }
        SCOPED_TRACE(trial);
        MemIo io = indexed_cube(n);
        auto want = expected(w);
        std::vector<std::int32_t> got(want.size(), -1);
        ASSERT_EQ(run(-1, io, w, got.data()), 0);
        ASSERT_EQ(got, want);

        MemIo out;
        out.data.assign(n * 4, 0);
        std::vector<std::int32_t> ones(want.size());
        // Values start at 1 so that a written sample differs from the zero background.
        for (std::size_t i = 0; i < ones.size(); ++i) ones[i] = (std::int32_t)i + 1;
        ASSERT_EQ(run(1, out, w, ones.data()), 0);
        std::vector<std::int32_t> at(n, 0);
        // The read expectation doubles as the list of target positions. Steps of at least 1 keep
        // these positions distinct, so no value overwrites another.
        for (std::size_t i = 0; i < want.size(); ++i) at[want[i]] = (std::int32_t)i + 1;
        ASSERT_EQ(0, std::memcmp(out.data.data(), at.data(), n * 4));
    }
}

// The zero-based positions 5, 6, 9, 10 come back as 6, 7, 10, 11, and the data set, which is empty
// here, is not touched.
TEST(Window, PositionsModeStoresOneBasedIndices) {
    Win w{{4, 3}, {2, 2}, {1, 1}, {1, 1}};
    MemIo io;
    std::int32_t v[4] = {};
    ASSERT_EQ(run(0, io, w, v), 0);
    EXPECT_EQ(std::vector<std::int32_t>(v, v + 4), (std::vector<std::int32_t>{6, 7, 10, 11}));
    EXPECT_TRUE(io.ops.empty());
}

// A window with an empty axis (also an empty cube axis) moves nothing and
// succeeds, in every mode.
TEST(Window, EmptyAxisMovesNothing) {
    // The first window has an empty cube axis, the second and third an empty window axis in last
    // and middle place.
    const Win wins[] = {{{0, 3}, {0, 1}, {0, 2}, {1, 1}},
                        {{4, 3}, {4, 0}, {0, 0}, {1, 1}},
                        {{4, 3, 2}, {2, 0, 1}, {1, 0, 1}, {2, 1, 1}}};
    for (const auto& w : wins)
        for (int mode : {-1, 0, 1}) {
            MemIo io = indexed_cube(24);
            std::int32_t buf[4] = {7, 7, 7, 7};
            EXPECT_EQ(run(mode, io, w, buf), 0) << mode;
            EXPECT_TRUE(io.ops.empty()) << mode;
            EXPECT_TRUE(io.warnings.empty()) << mode;
            EXPECT_EQ(buf[0], 7);
        }
}

// Both transfer modes must refuse the window with -2 and a single warning before the first seek.
// The warnings number axes from 1. In the first case the last sample would be 1 + 2 * 2 = 5 on an
// axis of length 5.
TEST(Window, InvalidWindowsMoveNothing) {
    struct Case {
        Win w;
        const char* warning;
    };
    const Case cases[] = {
        {{{10, 5}, {10, 3}, {0, 1}, {1, 2}}, "Invalid window parameters (vel) iax=2 ng=5 nw=3 fw=1 jw=2 \n"},
        {{{10, 5}, {10, 1}, {0, 0}, {0, 1}}, "Invalid window parameters (vel) iax=1 ng=10 nw=10 fw=0 jw=0 \n"},
        {{{10, 5}, {2, 1}, {-1, 0}, {1, 1}}, "Invalid window parameters (vel) iax=1 ng=10 nw=2 fw=-1 jw=1 \n"},
        {{{10, 100000, 100000}, {10, 1, 1}, {0, 0, 0}, {1, 1, 1}}, "THE NUMBER OF ELEMENTS IS TO BIG TO BE HANDLED \n"},
    };
    for (const auto& c : cases) {
        MemIo io = indexed_cube(50);
        std::int32_t buf[64];
        for (int mode : {-1, 1}) {
            // The data set is shared by both modes, so its logs are emptied to count for one call
            // at a time.
            io.ops.clear();
            io.warnings.clear();
            EXPECT_EQ(run(mode, io, c.w, buf), -2);
            EXPECT_TRUE(io.ops.empty());
            ASSERT_EQ(io.warnings.size(), 1u);
            EXPECT_EQ(io.warnings[0], c.warning);
        }
    }
}

TEST(Window, ShortReadsGiveMinusOne) {
    MemIo io = indexed_cube(100);
    // Asks for 800 bytes where the data set holds 400.
    Win whole{{200}, {200}, {0}, {1}};
    std::vector<std::int32_t> v(200);
    EXPECT_EQ(run(-1, io, whole, v.data()), -1);
    ASSERT_EQ(io.warnings.size(), 1u);
    EXPECT_EQ(io.warnings[0], "sreed error from tag vel \n");

    MemIo io2 = indexed_cube(100);
    Win strided{{100, 4}, {50, 4}, {0, 0}, {2, 1}};
    // The buffered path also prints a trace to stderr, which is captured so that its text can be
    // compared. The 100 x 4 values are asked for in one read of 1600 bytes, of which 400 arrive.
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(-1, io2, strided, v.data()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(io2.warnings.at(0), "sreed  buffer error for tag vel \n");
    EXPECT_EQ(err,
              "mode=-2 i 0, nloop=1  nloop_buf=200 \n"
              "pos 0 of elem 1  beg=0\n"
              "seeking 0 of size 1600 \n"
              "reading 1600 got=400 \n");
}

// A failed positioning or a short write ends the call with -1; what moved
// before stays moved.
TEST(Window, FailedSeeksAndWritesGiveMinusOne) {
    // Axis 0 whole, one trace of axis 1, every second depth from 6: two moves
    // of 4000 bytes at units 1203 and 1603 of 4000 bytes.
    Win slices{{1000, 200, 10}, {1000, 1, 2}, {0, 3, 6}, {1, 1, 2}};
    std::vector<std::int32_t> v(2000, 7);

    MemIo seek = indexed_cube(2000000);
    // The first absolute seek goes through and the second fails, so one slice has arrived by then.
    seek.fail_seeks_from = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(-1, seek, slices, v.data()), -1);
    // After reading block 1203 the position is 1204 * 4000 = 4816000, and the distance to block
    // 1603 is 399.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vakwindow, SEEK ERROR: big_block=800000 cur=          4816000 \n"
              " seek_to_off=             1603  block_distance=              399 \n");
    ASSERT_EQ(seek.warnings.size(), 1u);
    EXPECT_EQ(seek.warnings[0], "trouble seeking(2) 1603 blocks of size 4000 in tag vel\n");
    EXPECT_EQ(seek.moves('r').size(), 1u);
    EXPECT_EQ(v[0], 3 * 1000 + 6 * 200000);

    MemIo write;
    write.data.assign(2000000 * 4, 0);
    // Room for the first slice and 100 bytes of the second, which makes the second write short.
    write.write_room = 4000 + 100;
    EXPECT_EQ(run(1, write, slices, v.data()), -1);
    ASSERT_EQ(write.warnings.size(), 1u);
    EXPECT_EQ(write.warnings[0], "srite error to tag vel \n");
    EXPECT_EQ(write.moves('w').size(), 2u);
}

// h2c splits a linear index into coordinates, axis 0 fastest, and c2h must undo it for all 4 * 3 *
// 5 = 60 positions.
TEST(Window, HelixIndices) {
    int n[3] = {4, 3, 5};
    int c[3];
    for (std::int64_t h = 0; h < 60; ++h) {
        h2c(h, n, 3, c);
        EXPECT_EQ(c[0], h % 4);
        EXPECT_EQ(c[1], (h / 4) % 3);
        EXPECT_EQ(c[2], h / 12);
        std::int64_t back = -1;
        c2h(&back, n, 3, c);
        EXPECT_EQ(back, h);
    }
    // With no axes the index is 0; the starting 5 shows that c2h stores it.
    std::int64_t z = 5;
    c2h(&z, n, 0, c);
    EXPECT_EQ(z, 0);
    // Positions beyond 32 bits stay exact.
    int big[2] = {100000, 100000};
    // 99999 + 99999 * 100000 = 9999999999, which needs more than 32 bits.
    int cb[2] = {99999, 99999};
    std::int64_t hb;
    c2h(&hb, big, 2, cb);
    EXPECT_EQ(hb, 9999999999LL);
}

// ---------------------------------------------------------------- data sets

#include <sys/stat.h>

#include "child.h"
#include "lib_args.h"
#include "vak_start.h"
#include "vak_stream.h"
#include "vak_xdr.h"

using testsupport::set_args;

namespace {


// An "xdr_float" cube 6 x 5 x 4 holding its linear index.
void make_cube(const testsupport::TempDir& d) {
    std::string data;
    for (int i = 0; i < 120; ++i) {
        float v = float(i);
        unsigned char b[4];
        // Encoded through vakxdr so that the file bytes do not depend on the host's byte order.
        vakxdr::encode32(&v, b, 1);
        data.append(reinterpret_cast<char*>(b), 4);
    }
    testsupport::write_file(d.file("cube@"), data);
    testsupport::write_file(d.file("cube.H"), "\t\tn1=6 n2=5 n3=4\n\t\tin=\"" + d.file("cube@") +
                                                  "\"\n\t\tdata_format=\"xdr_float\"\n");
}

}  // namespace

TEST(WindowDataSet, ReadsOfAnXdrCube) {
    testsupport::TempDir d;
    make_cube(d);
    struct Case {
        const char* what;
        int mode;
        Win w;
        int result;
        std::string out;  // values printed, then the warning text
    };
    // The strided window starts at 1 + 30 = 31 and ends at 5 + 3 * 6 + 3 * 30 = 113. The position
    // 4 + 3 * 6 + 3 * 30 = 112 is reported as 113, counted from 1. The last case claims a fifth
    // depth slice, which begins exactly where the 480 bytes of the file end.
    const Case cases[] = {
        {"whole cube", -1, {{6, 5, 4}, {6, 5, 4}, {0, 0, 0}, {1, 1, 1}}, 0, "0 1 119 "},
        {"depth slice", -1, {{6, 5, 4}, {6, 5, 1}, {0, 0, 2}, {1, 1, 1}}, 0, "60 61 89 "},
        {"strided", -1, {{6, 5, 4}, {3, 2, 2}, {1, 0, 1}, {2, 3, 2}}, 0, "31 33 113 "},
        {"positions", 0, {{6, 5, 4}, {2, 1, 1}, {4, 3, 3}, {1, 1, 1}}, 0, "113 114 "},
        {"invalid axis", -1, {{6, 5, 4}, {6, 5, 2}, {0, 0, 3}, {1, 1, 1}}, -2,
         "Invalid window parameters (cube) iax=3 ng=4 nw=2 fw=3 jw=1 \n"},
        {"beyond the data", -1, {{6, 5, 5}, {6, 5, 1}, {0, 0, 4}, {1, 1, 1}}, -1, "sreed error from tag cube \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::ChildOptions o;
        o.cwd = d.path();
        auto r = testsupport::run_child([&] {
            set_args({"cube=" + d.file("cube.H"), "noheader=y"});
            int nd = 3;
            std::vector<float> v(200, -1.0f);
            int res = vak_window(c.mode, "cube", &nd, c.w.n.data(), c.w.nw.data(), c.w.fw.data(),
                                 c.w.jw.data(), 4, v.data());
            std::int64_t count = (std::int64_t)c.w.nw[0] * c.w.nw[1] * c.w.nw[2];
            // Mode 0 stores 4-byte integers, so the float buffer is read back as such.
            if (res == 0 && c.mode == 0) {
                for (int i = 0; i < count; ++i) std::printf("%d ", reinterpret_cast<std::int32_t*>(v.data())[i]);
            } else if (res == 0) {
                std::printf("%g %g %g ", v[0], v[1], v[count - 1]);
            }
            // Results are 0 or negative, so the sign is turned to make them usable as an exit
            // status.
            return -res;
        }, o);
        EXPECT_EQ(r.status, -c.result) << r.err;
        EXPECT_EQ(r.out, c.out);
        // A refused or short window is expected to show its text on stderr as well as on stdout.
        if (c.result != 0) {
            EXPECT_EQ(r.err, c.out);
        }
    }
}

// A window written into an update data set lands big-endian in its place and
// leaves the rest as it was.
TEST(WindowDataSet, WriteIntoAnUpdateDataSet) {
    testsupport::TempDir d;
    make_cube(d);
    testsupport::ChildOptions o;
    o.cwd = d.path();
    auto r = testsupport::run_child([&] {
        set_args({"cube=" + d.file("cube.H"), "noheader=y"});
        // Opens the tag for reading and writing before the first transfer, so the existing values
        // stay in place.
        auxinout("cube");
        // The first sample lies at 1 + 1 * 6 + 3 * 30 = 97, the next 3 further at 100; the second
        // column, 2 * 6 further on, gives 109 and 112.
        int nd = 3, n[3] = {6, 5, 4}, nw[3] = {2, 2, 1}, fw[3] = {1, 1, 3}, jw[3] = {3, 2, 1};
        float v[4] = {-1, -2, -3, -4};
        return srite_window("cube", &nd, n, nw, fw, jw, 4, v);
    }, o);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string data = testsupport::read_file(d.file("cube@"));
    // The size must still be 120 * 4 bytes: an update neither cuts nor extends the file.
    ASSERT_EQ(data.size(), 480u);
    std::vector<float> v(120);
    vakxdr::decode32(data.data(), v.data(), 120);
    for (int i = 0; i < 120; ++i) {
        float want = float(i);
        if (i == 97) want = -1;
        if (i == 100) want = -2;
        if (i == 109) want = -3;
        if (i == 112) want = -4;
        EXPECT_EQ(v[i], want) << i;
    }
}

// Positions beyond 32 bits: the last depth slice of a cube of more than 4 GiB
// (a sparse file) is written and read back in its place.
TEST(WindowDataSet, DistantPositions) {
    testsupport::TempDir d;
    testsupport::ChildOptions o;
    o.cwd = d.path();
    const int n[3] = {1024, 1024, 1100};
    auto r = testsupport::run_child([&] {
        set_args({"datapath=" + d.path() + "/", "big=" + d.file("big.H")});
        auxinout("big");
        // Slice 1099 starts at byte 1099 * 4194304 = 4609540096, past the 32-bit limit of
        // 4294967296.
        int nd = 3, nw[3] = {1024, 1024, 1}, fw[3] = {0, 0, 1099}, jw[3] = {1, 1, 1};
        std::vector<float> v(1024 * 1024);
        // Indices below 2^20 are exact as float, so equality can be tested directly.
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = float(i);
        if (srite_window("big", &nd, n, nw, fw, jw, 4, v.data()) != 0) return 1;
        std::vector<float> back(v.size() / 2, -1.0f);
        // Reads back the upper half of the slice, so element i must hold i + 524288.
        int nw2[3] = {1024, 512, 1}, fw2[3] = {0, 512, 1099};
        if (sreed_window("big", &nd, n, nw2, fw2, jw, 4, back.data()) != 0) return 2;
        for (std::size_t i = 0; i < back.size(); ++i)
            if (back[i] != float(i + back.size())) return 3;
        return 0;
    }, o);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(d.file("big.H@").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4LL * 1024 * 1024 * 1100);
    unsigned char first[4];
    FILE* f = std::fopen(d.file("big.H@").c_str(), "rb");
    // Skips the first value of the slice, which is 0, and reads the second, 1.0.
    fseeko(f, 4LL * 1024 * 1024 * 1099 + 4, SEEK_SET);
    ASSERT_EQ(std::fread(first, 1, 4, f), 4u);
    std::fclose(f);
    EXPECT_EQ(first[0], 0x3F);  // 1.0 big-endian
    EXPECT_EQ(first[1], 0x80);
}

// A window written first thing into an output whose data follow its history
// in one file: the data begin after the completed history.
TEST(WindowDataSet, FirstWriteAfterItsHistory) {
    testsupport::TempDir d;
    testsupport::ChildOptions o;
    o.cwd = d.path();
    auto w = testsupport::run_child([&] {
        set_args({"o=" + d.file("o.H"), "o.out=follow_hdr"});
        int nd = 1, n[1] = {4}, nw[1] = {2}, fw[1] = {2}, jw[1] = {1};
        const float v[2] = {3, 4};
        // The later half goes first, so the output must place samples 2 and 3 before 0 and 1
        // exist.
        if (srite_window("o", &nd, n, nw, fw, jw, 4, v) != 0) return 1;
        nw[0] = 2;
        fw[0] = 0;
        const float u[2] = {1, 2};
        return srite_window("o", &nd, n, nw, fw, jw, 4, u) == 0 ? 0 : 2;
    }, o);
    ASSERT_EQ(w.status, 0) << w.err;
    const std::string h = testsupport::read_file(d.file("o.H"));
    // The history ends with a newline, two form feeds and a byte 4. After these 4 bytes exactly 4
    // values of 4 bytes must follow.
    const auto end = h.find("\n\f\f\x04");
    ASSERT_NE(end, std::string::npos) << h;
    ASSERT_EQ(h.size(), end + 4 + 16) << h;
    std::vector<float> v(4);
    vakxdr::decode32(h.data() + end + 4, v.data(), 4);
    EXPECT_EQ(v, (std::vector<float>{1, 2, 3, 4}));
}
