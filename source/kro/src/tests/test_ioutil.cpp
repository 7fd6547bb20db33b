#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "base_ioutil_mod.h"
#include "child.h"
#include "lib_args.h"
#include "vak.h"
#include "vak_surface.h"

using base_struct_mod::axis;
using testsupport::ChildOptions;
using testsupport::ChildResult;
using testsupport::read_file;
using testsupport::run_child;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// The lines a run appended to a history: everything after its title line.
std::string appended(const std::string& history) {
    const auto t = history.find("\nprog:");
    if (t == std::string::npos) return "<no title>";
    return history.substr(history.find('\n', t + 1) + 1);
}

std::string padded(const std::string& s, std::size_t width) {
    return s + std::string(width - s.size(), ' ');
}

class IoUtil : public ::testing::Test {
protected:
    TempDir dir;
    // Runs fn in a child in dir, with "crec" and "dvel" open for update.
    ChildResult run(const std::function<void()>& fn) {
        ChildOptions opt;
        opt.cwd = dir.path();
        const std::string dp = "datapath=" + dir.path() + "/";
        return run_child([&] {
            testsupport::set_args({dp, "head=/dev/null", "noheader=y"});
            vak::set_no_putch();
            auxinout_("crec", 4);
            auxinout_("dvel", 4);
            fn();
            std::fflush(stdout);
            return 0;
        }, opt);
    }
};

void print_axis(const axis& a) { std::printf("%d %.9g %.9g\n", a.n, a.d, a.o); }

}  // namespace

// Each key is one history line after those already written; n comes back
// exactly, d and o to six significant digits; a second write wins.
TEST_F(IoUtil, WriteThenReadBack) {
    auto r = run([] {
        axis a;
        a.n = 7;
        a.d = 0.004f;
        a.o = 1234.5678f;
        base_ioutil_mod::houaxis("dvel", a, 3);
        axis b;
        base_ioutil_mod::hinaxis("dvel", b, 3);
        print_axis(b);
        a.n = 9;
        a.o = -2.5f;
        base_ioutil_mod::houaxis("dvel", a, 3);
        base_ioutil_mod::hinaxis("dvel", b, 3);
        print_axis(b);
        a.o = 1e-7f;
        base_ioutil_mod::houaxis("dvel", a, 9);
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "7 0.00400000019 1234.56995\n9 0.00400000019 -2.5\n");
    EXPECT_EQ(appended(read_file(dir.file("dvel"))),
              "\t\tn3=7\n\t\td3=0.004\n\t\to3=1234.57\n"
              "\t\tn3=9\n\t\td3=0.004\n\t\to3=-2.5\n"
              "\t\tn9=9\n\t\td9=0.004\n\t\to9=1e-07\n");
}

// Every default stands alone; a missing key without one ends the run at
// that key, naming it in its 128-character field and the tag.
TEST_F(IoUtil, DefaultsAndMissingKeys) {
    write_file(dir.file("crec"), "n3=4 d3=2.5\nn4=6 o4=-1\n");
    struct Case {
        int ndim;
        std::optional<int> n;
        std::optional<float> d, o;
        const char* out;      // axis printed, or "" when the run ends
        const char* missing;  // key of the message
    };
    const Case cases[] = {
        {3, {}, {}, 7.0f, "4 2.5 7\n", nullptr},
        {3, 1, 9.0f, 7.0f, "4 2.5 7\n", nullptr},
        {4, {}, 0.5f, {}, "6 0.5 -1\n", nullptr},
        {3, {}, {}, {}, "", "o3"},
        {4, {}, {}, 3.0f, "", "d4"},
        {5, {}, 1.0f, 1.0f, "", "n5"},
        {5, 2, 1.0f, 1.0f, "2 1 1\n", nullptr},
    };
    for (const Case& c : cases) {
        auto r = run([&] {
            axis a;
            base_ioutil_mod::hinaxis("crec", a, c.ndim, c.n, c.d, c.o);
            print_axis(a);
        });
        if (!c.missing) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, c.out);
            continue;
        }
        const std::string m =
            "prog: missing history value: " + padded(c.missing, 128) + " from file: crec\n";
        EXPECT_EQ(r.status, 23) << c.missing;
        EXPECT_EQ(r.err, m);
        EXPECT_EQ(r.out, m);
    }
}

// An axis number without a one-digit key is refused, not cut.
TEST_F(IoUtil, AxisNumberOutOfRange) {
    for (int ndim : {0, 10}) {
        auto r = run([&] {
            axis a;
            base_ioutil_mod::houaxis("dvel", a, ndim);
        });
        EXPECT_EQ(r.status, 23);
        EXPECT_EQ(r.err, "prog: axis number out of range 1 to 9: " + std::to_string(ndim) + "\n");
        EXPECT_EQ(read_file(dir.file("dvel")).find('='), std::string::npos);
    }
}
