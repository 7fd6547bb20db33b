// Outputs kept before a run first writes to them: every way a run stops
// after that puts each history and data file back byte for byte and removes
// what the run created; a run that ends well keeps what it wrote and leaves
// no copy behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "guarded_exit.h"
#include "lib_child.h"
#include "vak_hetch.h"
#include "vak_keep.h"
#include "vak_rawio.h"
#include "vak_start.h"
#include "vak_stream.h"
#include "vak_surface.h"

using namespace testsupport;

namespace {

// How the child's run ends after its writes.
enum class End { sigterm, sigint, sighup, fatal, stop, fexit, finished };

struct Ending {
    const char* name;
    End end;
    int status;
};

const Ending kEndings[] = {
    {"SIGTERM", End::sigterm, 128 + SIGTERM}, {"SIGINT", End::sigint, 128 + SIGINT},
    {"SIGHUP", End::sighup, 128 + SIGHUP},    {"fatal error", End::fatal, 23},
    {"stop", End::stop, 3},                   {"fexit", End::fexit, 5},
    {"finished", End::finished, 0},
};

int end_run(End e) {
    switch (e) {
        case End::sigterm: kill(getpid(), SIGTERM); break;
        case End::sigint: kill(getpid(), SIGINT); break;
        case End::sighup: kill(getpid(), SIGHUP); break;
        case End::fatal: vakerr("write failed\n");
        case End::stop: core::stop_program([] {});
        case End::fexit: fexit(5);
        case End::finished: vakkeep_release(); return 0;
    }
    return 99;
}

constexpr long long kMB = 1024 * 1024;

// Writes a history entry and, from byte at, data to update tag u.
int write_u(End e, long long at = 0) {
    auxinout("u");
    vakkeep_tag("u");
    vakkeep_tag("u");
    const int n1 = 77;
    auxputch("n1", "i", &n1, "u");
    const std::string bytes(3000, 'w');
    if (sseek_l_l("u", at, 0) != at) return 97;
    if (srite_raw("u", bytes.data(), static_cast<long long>(bytes.size())) != 3000) return 98;
    return end_run(e);
}

bool has_copy(const TempDir& d) {
    for (const auto& [name, bytes] : files_in(d))
        if (name.find(".before-run.") != std::string::npos) return true;
    return false;
}

}  // namespace

// An existing data set in one file, one in two files (written across the
// end of the first) and a new one: a stop leaves the directory as it was, a
// good end changes the data set and leaves no copy.
TEST(KeptOutputs, PutBackByEveryStopAndReleasedAtTheEnd) {
    struct Layout {
        const char* name;
        std::vector<std::string> files;  // history, then data files
        long long at = 0;
    };
    const Layout layouts[] = {
        {"one file", {"\t\tn1=4\n\t\tin=\"./u@\"\n", "data"}},
        {"two files", {"\t\tin=\"./u@;./u@1\"\n", std::string(kMB, 'a'), "b"}, kMB - 1000},
        {"new", {}},
    };
    for (const auto& l : layouts)
        for (const auto& e : kEndings) {
            SCOPED_TRACE(std::string(l.name) + ", " + e.name);
            TempDir d;
            std::vector<std::string> args = {"u=u.H"};
            if (!l.files.empty()) {
                write_file(d.file("u.H"), l.files[0]);
                write_file(d.file("u@"), l.files[1]);
                if (l.files.size() > 2) {
                    write_file(d.file("u@1"), l.files[2]);
                    args.push_back("filesize=1");
                }
            }
            const auto before = files_in(d);
            const auto r = run_lib(d.path(), args, [&] { return write_u(e.end, l.at); });
            EXPECT_EQ(r.status, e.status) << r.err;
            EXPECT_FALSE(has_copy(d));
            if (e.end == End::finished) {
                EXPECT_NE(files_in(d), before);
                EXPECT_NE(read_file(d.file("u.H")).find("n1=77"), std::string::npos);
            } else {
                EXPECT_EQ(files_in(d), before);
            }
        }
}

// A signal the run was started to ignore stays ignored: the run goes on.
TEST(KeptOutputs, IgnoredSignalStaysIgnored) {
    TempDir d;
    write_file(d.file("u.H"), "\t\tin=\"./u@\"\n");
    write_file(d.file("u@"), "data");
    const auto r = run_lib(d.path(), {"u=u.H"}, [] {
        signal(SIGHUP, SIG_IGN);
        write_u(End::sighup);
        return end_run(End::finished);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d.file("u@")), std::string(3000, 'w'));
    EXPECT_FALSE(has_copy(d));
}
