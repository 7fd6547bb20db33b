// Data sets spread over several files: size limits, spill-over, full disks,
// reads, writes, seeks and windows across file boundaries.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "stream_fixture.h"
#include "vak_multifile.h"
#include "vak_rawio.h"
#include "vak_stream.h"
#include "vak_window.h"

using streamtest::run_lib;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

constexpr std::int64_t kMB = 1024 * 1024;

// Bytes that differ from one position to the next over long stretches.
std::string pattern(std::int64_t n, unsigned seed = 1) {
    std::string s(static_cast<std::size_t>(n), '\0');
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

vakbe::multifd_info* state(const char* tag) {
    streaminf* info = tag_info(tag, TAG_INQUIRE);
    return info ? static_cast<vakbe::multifd_info*>(info->ioinf) : nullptr;
}

std::int64_t file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

int mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// An input history naming the given data files.
void input_history(const std::string& hist, const std::string& names) {
    write_file(hist, "\t\tin=\"" + names + "\"\n\t\tdata_format=\"xdr_byte\"\n");
}

}  // namespace

// Size limits in bytes from the filesize list (megabytes): the default, one
// value per file, and the last value for the files beyond the list; a write
// fills each file to its own limit.
TEST(MultiFile, SizeLimits) {
    const std::vector<std::int64_t> none, list{1, 3};
    EXPECT_EQ(vakbe::multifd_limit(none, 0), 999999 * kMB);
    EXPECT_EQ(vakbe::multifd_limit(none, 7), 999999 * kMB);
    EXPECT_EQ(vakbe::multifd_limit(list, 0), kMB);
    EXPECT_EQ(vakbe::multifd_limit(list, 1), 3 * kMB);
    EXPECT_EQ(vakbe::multifd_limit(list, 999), 3 * kMB);
    EXPECT_EQ(vakbe::multifd_limit({2147483647}, 0), std::int64_t{2147483647} * kMB);

    TempDir d;
    const std::string data = pattern(4 * kMB, 15);
    const std::string a = d.file("a"), b = d.file("b"), c = d.file("c");
    auto r = run_lib(d.path(), {"v=" + d.file("v.H"), "v.out=" + a + ";" + b + ";" + c, "filesize=1,2"}, [&] {
        return srite_raw("v", data.data(), 4 * kMB) == 4 * kMB ? 0 : 1;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(a), data.substr(0, kMB));
    EXPECT_EQ(read_file(b), data.substr(kMB, 2 * kMB));
    EXPECT_EQ(read_file(c), data.substr(3 * kMB));
}

// Two-megabyte files: writes fill each file to its limit and go on in the
// next; the data name grows with the files used; when the last file is full
// the write ends short.
TEST(MultiFile, WritesSpillIntoTheNextFileUpToTheLimits) {
    TempDir d;
    const std::string data = pattern(4 * kMB);
    auto r = run_lib(d.path(), {"vel=" + d.file("vel.H"), "nfiles=3", "filesize=1"}, [&] {
        umask(0);
        const char* p = data.data();
        std::printf("%lld|", static_cast<long long>(srite_raw("vel", p, kMB + kMB / 2)));
        streaminf* info = tag_info("vel", TAG_INQUIRE);
        std::printf("%s|%d%d%d|", info->dataname.c_str(), state("vel")->used[0], state("vel")->used[1],
                    state("vel")->used[2]);
        std::printf("%lld|", static_cast<long long>(srite_raw("vel", p + kMB + kMB / 2, kMB)));
        std::printf("%s|", info->dataname.c_str());
        std::printf("%lld|", static_cast<long long>(srite_raw("vel", p + 5 * kMB / 2, kMB)));
        std::printf("%lld|", static_cast<long long>(srite_raw("vel", p, 10)));
        std::printf("%lld", static_cast<long long>(sseek_l_l("vel", 0, 1)));
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string f0 = d.file("vel.H@"), f1 = d.file("vel.H@1"), f2 = d.file("vel.H@2");
    EXPECT_EQ(r.out, std::to_string(kMB + kMB / 2) + "|" + f0 + ";" + f1 + "|110|" + std::to_string(kMB) + "|" +
                         f0 + ";" + f1 + ";" + f2 + "|" + std::to_string(kMB / 2) + "|0|" +
                         std::to_string(3 * kMB));
    EXPECT_EQ(read_file(f0), data.substr(0, kMB));
    EXPECT_EQ(read_file(f1), data.substr(kMB, kMB));
    EXPECT_EQ(read_file(f2), data.substr(2 * kMB, kMB));
    for (const auto& f : {f0, f1, f2}) EXPECT_EQ(mode_of(f), 0664) << f;
    // The history names every file of the data set.
    EXPECT_NE(read_file(d.file("vel.H")).find("in=\"" + f0 + ";" + f1 + ";" + f2 + "\""), std::string::npos);

    // Read back as one stream, across both boundaries.
    auto in = run_lib(d.path(), {"vel=" + d.file("vel.H")}, [&] {
        std::string got(3 * kMB + 100, '\0');
        std::int64_t a = sreed_raw("vel", got.data(), kMB - 10);
        std::int64_t b = sreed_raw("vel", got.data() + a, 20);
        std::int64_t c = sreed_raw("vel", got.data() + a + b, 3 * kMB);  // past the end
        std::int64_t e = sreed_raw("vel", got.data(), 5);
        got.resize(static_cast<std::size_t>(a + b + c));
        std::printf("%lld %lld %lld %lld %d %d|", static_cast<long long>(a), static_cast<long long>(b),
                    static_cast<long long>(c), static_cast<long long>(e), state("vel")->active,
                    got == data.substr(0, 3 * kMB) ? 1 : 0);
        std::printf("%lld|", static_cast<long long>(sseek_l_l("vel", 0, 2)));
        streaminf* info = tag_info("vel", TAG_INQUIRE);
        std::printf("%lld", static_cast<long long>(info->size_func(info, info->ioinf)));
        return 0;
    });
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(in.out, std::to_string(kMB - 10) + " 20 " + std::to_string(2 * kMB - 10) + " 0 3 1|" +
                          std::to_string(3 * kMB) + "|" + std::to_string(3 * kMB));
}

// Positions over files of 10, 0 and 20 bytes.
TEST(MultiFile, SeeksCountOverTheWholeSequence) {
    TempDir d;
    const std::string a = pattern(10, 2), c = pattern(20, 3);
    write_file(d.file("a"), a);
    write_file(d.file("b"), "");
    write_file(d.file("c"), c);
    input_history(d.file("h"), d.file("a") + ";" + d.file("b") + ";" + d.file("c"));
    auto r = run_lib(d.path(), {"h=" + d.file("h")}, [&] {
        auto seek = [](std::int64_t off, int whence) {
            long long p = sseek_l_l("h", off, whence);
            const auto* st = state("h");
            std::printf("%lld@%d:%lld ", p, st->active,
                        static_cast<long long>(st->infos[std::min(st->active, 2)].curpos));
        };
        char buf[8];
        sreed_raw("h", buf, 1);  // opens the data
        seek(10, 0);   // the end of the first file stays in it
        seek(11, 0);   // past the empty file
        seek(30, 0);
        seek(31, 0);   // beyond the last file
        seek(-1, 0);
        seek(15, 0);
        seek(-10, 1);  // back into the first file
        seek(20, 1);
        seek(-26, 1);  // before the start
        seek(6, 1);    // beyond the last file
        seek(0, 2);
        seek(-5, 2);
        seek(3, 7);    // unknown: nothing moves
        seek(INT64_MAX, 1);  // far beyond the end: nothing moves
        seek(INT64_MAX, 2);
        sseek_l_l("h", 8, 0);
        std::int64_t n = sreed_raw("h", buf, 5);
        std::printf("|%lld %d ", static_cast<long long>(n),
                    std::string(buf, 5) == a.substr(8) + c.substr(0, 3) ? 1 : 0);
        // Past the end of the last file, then back from there.
        sseek_l_l("h", 28, 0);
        n = sreed_raw("h", buf, 8);
        std::printf("%lld %d|", static_cast<long long>(n), state("h")->active);
        seek(-5, 1);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "10@0:10 11@2:1 30@2:20 -1@2:20 -1@2:20 15@2:5 5@0:5 25@2:15 -1@2:15 -1@2:15 "
                     "30@2:20 25@2:15 25@2:15 -1@2:15 -1@2:15 |5 1 2 3|25@2:15 ");
    EXPECT_EQ(r.err, "unknown seek type requested\n");
}

// An update data set whose last files are empty: its end is the end of the
// data, appends continue in the partly filled file up to its limit and then
// in the next, and the whole reads back unchanged.
TEST(MultiFile, UpdateAppendsAtTheEndOfTheData) {
    TempDir d;
    const std::string first = pattern(kMB, 4), second = pattern(100, 5), more = pattern(kMB, 6);
    const std::string u0 = d.file("u@"), u1 = d.file("u@1"), u2 = d.file("u@2");
    write_file(u0, first);
    write_file(u1, second);
    write_file(u2, "");
    input_history(d.file("u.H"), u0 + ";" + u1 + ";" + u2);
    auto r = run_lib(d.path(), {"u=" + d.file("u.H"), "filesize=1"}, [&] {
        auxinout("u");
        long long end = sseek_l_l("u", 0, 2);
        long long put = srite_raw("u", more.data(), kMB);
        std::printf("%lld %lld %d", end, put, state("u")->active);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(kMB + 100) + " " + std::to_string(kMB) + " 2");
    EXPECT_EQ(file_size(u1), kMB);
    EXPECT_EQ(file_size(u2), 100);
    auto in = run_lib(d.path(), {"u=" + d.file("u.H")}, [&] {
        std::string got(3 * kMB, '\0');
        got.resize(static_cast<std::size_t>(sreed_raw("u", got.data(), 3 * kMB)));
        return got == first + second + more ? 0 : 1;
    });
    EXPECT_EQ(in.status, 0) << in.err;
}

// A first file short of its limit keeps its own size when a later file holds
// data: the end of the data and the appends follow that file's data.
TEST(MultiFile, UpdateKeepsTheSizeOfFilesBeforeTheLastFilled) {
    TempDir d;
    const std::string first = pattern(100, 10), second = pattern(50, 11), more = pattern(30, 12);
    const std::string u0 = d.file("u@"), u1 = d.file("u@1");
    write_file(u0, first);
    write_file(u1, second);
    input_history(d.file("u.H"), u0 + ";" + u1);
    auto r = run_lib(d.path(), {"u=" + d.file("u.H"), "filesize=1"}, [&] {
        auxinout("u");
        long long end = sseek_l_l("u", 0, 2);
        long long put = srite_raw("u", more.data(), 30);
        long long mid = sseek_l_l("u", 120, 0);
        std::printf("%lld %lld %lld %d", end, put, mid, state("u")->active);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "150 30 120 1");
    EXPECT_EQ(read_file(u0), first);
    EXPECT_EQ(read_file(u1), second + more);
}

// A read that ends exactly at the end of the data stays on the last file; the
// next read finds nothing and, at the end of the last input file, runs past
// it. Rewriting from the start goes
// through every file again from its start, and an output refuses a seek from
// the end.
TEST(MultiFile, RereadAndRewriteFromTheStart) {
    TempDir d;
    const std::string a = pattern(kMB + kMB / 2, 13), b = pattern(kMB + kMB / 2, 14);
    auto r = run_lib(d.path(), {"s=" + d.file("s.H"), "nfiles=2", "filesize=1", "o=" + d.file("o.H"),
                                "o.out=" + d.file("o1") + ";" + d.file("o2")},
                     [&] {
                         auxscr("s");
                         std::string got(a.size(), '\0');
                         long long w1 = srite_raw("s", a.data(), kMB + kMB / 2);
                         sseek_l_l("s", 0, 0);
                         long long r1 = sreed_raw("s", got.data(), kMB + kMB / 2);
                         const int at_end = state("s")->active;
                         long long r2 = sreed_raw("s", got.data(), 1);
                         const int past = state("s")->active;
                         const bool same1 = got == a;
                         sseek_l_l("s", 0, 0);
                         long long w2 = srite_raw("s", b.data(), kMB + kMB / 2);
                         sseek_l_l("s", 0, 0);
                         long long r3 = sreed_raw("s", got.data(), kMB + kMB / 2);
                         srite_raw("o", a.data(), 10);
                         long long oend = sseek_l_l("o", 0, 2);
                         std::printf("%lld %lld %d %lld %d %d %lld %lld %d %lld", w1, r1, at_end, r2, past,
                                     same1 ? 1 : 0, w2, r3, got == b ? 1 : 0, oend);
                         return 0;
                     });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string n = std::to_string(kMB + kMB / 2);
    // The scratch files count for their limits: the read that finds nothing
    // stops in the second file, short of its size.
    EXPECT_EQ(r.out, n + " " + n + " 1 0 1 1 " + n + " " + n + " 1 -1");

    // Input files count for their own sizes.
    write_file(d.file("a"), a.substr(0, 10));
    write_file(d.file("c"), a.substr(10, 20));
    input_history(d.file("h"), d.file("a") + ";" + d.file("c"));
    auto in = run_lib(d.path(), {"h=" + d.file("h")}, [&] {
        char buf[40];
        long long r1 = sreed_raw("h", buf, 30);
        const int at_end = state("h")->active;
        long long r2 = sreed_raw("h", buf, 1);
        std::printf("%lld %d %lld %d", r1, at_end, r2, state("h")->active);
        return 0;
    });
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(in.out, "30 1 0 2");
}

// Window writes and reads whose rows cross the boundary between two files.
TEST(MultiFile, WindowsAcrossFileBoundaries) {
    TempDir d;
    const int nd = 2, n[2] = {300, 1000}, one[2] = {1, 1}, zero[2] = {0, 0};
    auto value = [](int i, int j) { return static_cast<float>(i + 1000 * j); };
    auto w = run_lib(d.path(), {"cube=" + d.file("cube.H"), "nfiles=2", "filesize=1"}, [&] {
        std::vector<float> all(300 * 1000);
        for (int j = 0; j < 1000; ++j)
            for (int i = 0; i < 300; ++i) all[static_cast<std::size_t>(i + 300 * j)] = value(i, j);
        return srite_window("cube", &nd, n, n, zero, one, 4, all.data());
    });
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(file_size(d.file("cube.H@")), kMB);
    EXPECT_EQ(file_size(d.file("cube.H@1")), 1200000 - kMB);

    // Rows 860 to 889 hold the boundary (byte 1048576 lies in row 873).
    const int nw[2] = {50, 30}, fw[2] = {10, 860}, jw[2] = {3, 1};
    auto check = [&](float bump) {
        std::vector<float> got(50 * 30);
        if (sreed_window("cube", &nd, n, nw, fw, jw, 4, got.data()) != 0) return 2;
        for (int j = 0; j < 30; ++j)
            for (int i = 0; i < 50; ++i)
                if (got[static_cast<std::size_t>(i + 50 * j)] != value(10 + 3 * i, 860 + j) + bump) return 1;
        return 0;
    };
    EXPECT_EQ(run_lib(d.path(), {"cube=" + d.file("cube.H")}, [&] { return check(0.0f); }).status, 0);

    auto u = run_lib(d.path(), {"cube=" + d.file("cube.H"), "filesize=1"}, [&] {
        auxinout("cube");
        std::vector<float> v(50 * 30);
        for (int j = 0; j < 30; ++j)
            for (int i = 0; i < 50; ++i) v[static_cast<std::size_t>(i + 50 * j)] = value(10 + 3 * i, 860 + j) + 0.5f;
        if (srite_window("cube", &nd, n, nw, fw, jw, 4, v.data()) != 0) return 3;
        return check(0.5f);
    });
    EXPECT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(file_size(d.file("cube.H@")) + file_size(d.file("cube.H@1")), 1200000);
}

// A file that reports a full disk takes nothing and the data go on in the
// next file.
TEST(MultiFile, FullDeviceHandsTheDataToTheNextFile) {
    TempDir d;
    const std::string data = pattern(10000, 7);
    auto r = run_lib(d.path(), {"vel=" + d.file("vel.H"), "vel.out=/dev/full;" + d.file("b@")}, [&] {
        long long put = srite_raw("vel", data.data(), 10000);
        std::printf("%lld %d%d %s", put, state("vel")->used[0], state("vel")->used[1],
                    tag_info("vel", TAG_INQUIRE)->dataname.c_str());
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "10000 01 /dev/full;" + d.file("b@"));
    EXPECT_EQ(read_file(d.file("b@")), data);
}

// A full disk in the middle of the first file: the file is cut back to its
// last complete piece, the rest goes to the second file, and the data read
// back unchanged both through the same record and as an input. Needs a
// small file system of its own (a private mount).
TEST(MultiFile, FullDiskCutsBackAndContinues) {
    TempDir d;
    const std::string small = d.file("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    const std::string data = pattern(200100, 8);
    const std::string a = small + "/a@", b = d.file("b@");
    auto r = run_lib(d.path(), {"vel=" + d.file("vel.H"), "vel.out=" + a + ";" + b}, [&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
            return 77;
        long long p1 = srite_raw("vel", data.data(), 100);
        long long p2 = srite_raw("vel", data.data() + 100, 200000);
        const std::int64_t cut = file_size(a);
        const bool a_ok = read_file(a) == data.substr(0, static_cast<std::size_t>(cut));
        const bool b_ok = read_file(b) == data.substr(static_cast<std::size_t>(cut));
        std::printf("%lld %lld %lld %d%d", p1, p2, static_cast<long long>((cut - 100) % 4096), a_ok, b_ok);
        std::printf(" %d", cut > 100 && cut <= 65536 ? 1 : 0);
        return 0;
    });
    if (r.status == 77) GTEST_SKIP() << "no private mount here";
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "100 200000 0 11 1");
}

// After a cut the record's positions are those of the data written: a seek
// to the start reads everything back.
TEST(MultiFile, FullDiskKeepsPositionsOfTheRecord) {
    TempDir d;
    const std::string small = d.file("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    const std::string data = pattern(150000, 9);
    const std::string a = small + "/a@", b = d.file("b@");
    auto r = run_lib(d.path(), {"u=" + d.file("u.H"), "u.out=" + a + ";" + b}, [&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
            return 77;
        auxscr("u");
        long long put = srite_raw("u", data.data(), 150000);
        long long pos = sseek_l_l("u", 0, 1);
        sseek_l_l("u", 0, 0);
        std::string got(150000, '\0');
        long long back = sreed_raw("u", got.data(), 150000);
        std::printf("%lld %lld %lld %d", put, pos, back, got == data ? 1 : 0);
        return 0;
    });
    if (r.status == 77) GTEST_SKIP() << "no private mount here";
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "150000 150000 150000 1");
}

// The back end's fatal messages (status 23, on both streams after the
// program name, a system error text first where one is given).
TEST(MultiFile, FatalMessages) {
    struct Case {
        const char* what;
        std::function<std::vector<std::string>(const TempDir&)> args;
        std::function<void()> fn;
        std::function<std::string(const TempDir&)> sys;  // system error line, or ""
        std::function<std::string(const TempDir&)> msg;
    };
    auto read_vel = [] {
        char b[64];
        sreed_raw("vel", b, sizeof b);
    };
    auto write_vel = [] {
        char b[64] = {};
        srite_raw("vel", b, sizeof b);
    };
    auto none = [](const TempDir&) { return std::string(); };
    const Case cases[] = {
        {"missing input file",
         [](const TempDir& d) {
             write_file(d.file("a"), "x");
             input_history(d.file("h"), d.file("a") + ";" + d.file("gone"));
             return std::vector<std::string>{"vel=" + d.file("h")};
         },
         read_vel, [](const TempDir&) { return std::string("multifd_open: No such file or directory\n"); },
         [](const TempDir& d) { return "unable to obtain input file \"" + d.file("gone") + "\" for tag \"vel\"\n"; }},
        {"stdin among input files",
         [](const TempDir& d) {
             write_file(d.file("a"), "x");
             input_history(d.file("h"), d.file("a") + ";stdin");
             return std::vector<std::string>{"vel=" + d.file("h")};
         },
         read_vel, none,
         [](const TempDir&) { return std::string("stdin is invalid for file descriptor I/O for tag \"vel\"\n"); }},
        {"stdout among output files",
         [](const TempDir& d) {
             return std::vector<std::string>{"vel=" + d.file("h"), "vel.out=" + d.file("a") + ";stdout"};
         },
         write_vel, none,
         [](const TempDir&) { return std::string("stdout is invalid for file descriptor I/O for tag \"vel\"\n"); }},
        {"output directory missing",
         [](const TempDir& d) {
             return std::vector<std::string>{"vel=" + d.file("h"), "vel.out=" + d.file("a") + ";" + d.file("no/b")};
         },
         write_vel, [](const TempDir&) { return std::string("fd_open: No such file or directory\n"); },
         [](const TempDir& d) { return " unable to open output datafile " + d.file("no/b") + " for tag vel \n"; }},
        {"update directory missing",
         [](const TempDir& d) {
             return std::vector<std::string>{"vel=" + d.file("h"), "vel.out=" + d.file("no/a") + ";" + d.file("b")};
         },
         [] { auxinout("vel"); char b[4] = {}; srite_raw("vel", b, 4); },
         [](const TempDir&) { return std::string("fd_open: No such file or directory\n"); },
         [](const TempDir& d) { return "unable to open input/output datafile " + d.file("no/a") + " for tag vel \n"; }},
        {"scratch directory missing",
         [](const TempDir& d) {
             return std::vector<std::string>{"vel=" + d.file("h"), "vel.out=" + d.file("no/a") + ";" + d.file("b")};
         },
         [] { auxscr("vel"); char b[4] = {}; srite_raw("vel", b, 4); },
         [](const TempDir&) { return std::string("fd_open: No such file or directory\n"); },
         [](const TempDir& d) { return "unable to open scratch datafile " + d.file("no/a") + " for tag vel \n"; }},
        {"socket output",
         [](const TempDir&) { return std::vector<std::string>{}; },
         [] {
             streaminf rec;
             rec.tagname = "sock";
             rec.entrytype = STREAMSOCKOUT;
             rec.dataname = "a;b";
             void* st = nullptr;
             multifd_open(&rec, &st);
         },
         none, [](const TempDir&) { return std::string("Stream socket can not be broken into multiple files \n"); }},
        {"read error in the second file",
         [](const TempDir& d) {
             write_file(d.file("a"), "abc");
             input_history(d.file("h"), d.file("a") + ";" + d.path());  // a directory
             return std::vector<std::string>{"vel=" + d.file("h")};
         },
         read_vel, none,
         [](const TempDir&) { return std::string("multifd_read() : I/O error, tag \"vel\" file number 1\n"); }},
        {"write error other than a full disk",
         [](const TempDir& d) {
             return std::vector<std::string>{"vel=" + d.file("h"), "vel.out=" + d.file("a") + ";" + d.file("b")};
         },
         [] {
             rlimit lim{1000, 1000};
             setrlimit(RLIMIT_FSIZE, &lim);
             signal(SIGXFSZ, SIG_IGN);
             std::string b(5000, 'x');
             srite_raw("vel", b.data(), 5000);
         },
         [](const TempDir&) { return std::string("multifd_write(): File too large\n"); },
         [](const TempDir&) { return std::string("multifd_write() : I/O error, tag \"vel\" file number 0\n"); }},
        {"more than 1000 files",
         [](const TempDir& d) {
             std::string names = d.file("f");
             for (int i = 0; i < 1000; ++i) {
                 names += ';';
                 names += d.file("f");
             }
             return std::vector<std::string>{"vel=" + d.file("h"), "vel.out=" + names};
         },
         write_vel, none,
         [](const TempDir&) { return std::string("multifd_open(): 1001 data files for tag \"vel\", max 1000 \n"); }},
        {"file size not positive",
         [](const TempDir& d) {
             return std::vector<std::string>{"vel=" + d.file("h"), "vel.out=" + d.file("a") + ";" + d.file("b"),
                                             "filesize=1,0"};
         },
         write_vel, none,
         [](const TempDir&) { return std::string("multifd_open(): filesize 0 for tag \"vel\" must be positive\n"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        auto r = run_lib(d.path(), c.args(d), [&] {
            c.fn();
            return 0;
        });
        const std::string msg = "./prog: " + c.msg(d);
        EXPECT_EQ(r.status, 23);
        EXPECT_EQ(r.out, msg);
        EXPECT_EQ(r.err, c.sys(d) + msg);
    }
}
