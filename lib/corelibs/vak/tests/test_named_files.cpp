// Files read because a history names them (par=) or found by the data
// placement (.datapath in the current and the home directory): regular files
// only, opened without waiting, at most 64 MiB; anything else ends the run
// naming the file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "child.h"
#include "lib_args.h"
#include "vak_datapath.h"
#include "vak_hetch.h"
#include "vak_stream.h"

using testsupport::ChildOptions;
using testsupport::run_child;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

constexpr off_t kBound = off_t{64} << 20;

enum class Kind { kFifo, kZeroLink, kDirectory, kOversize, kAtBound };
enum class Place { kParInHistory, kCwdDatapath, kHomeDatapath };

// Makes path a file of the kind; a regular file starts with text and is
// extended (sparse) to its size.
void make(Kind k, const std::string& path, const std::string& text) {
    switch (k) {
        case Kind::kFifo: ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); break;
        case Kind::kZeroLink: ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); break;
        case Kind::kDirectory: ASSERT_EQ(mkdir(path.c_str(), 0755), 0); break;
        case Kind::kOversize:
        case Kind::kAtBound:
            write_file(path, text);
            ASSERT_EQ(truncate(path.c_str(), k == Kind::kAtBound ? kBound : kBound + 1), 0);
            break;
    }
}

}  // namespace

TEST(NamedFiles, ParInAHistoryAndDatapathFilesAreBounded) {
    const struct {
        const char* what;
        Place place;
        Kind kind;
        std::string message;  // after "./prog: ", the file's name for %; empty: the run goes on
    } cases[] = {
        {"par in a history, FIFO", Place::kParInHistory, Kind::kFifo, "par file % is not a regular file"},
        {"par in a history, link to /dev/zero", Place::kParInHistory, Kind::kZeroLink,
         "par file % is not a regular file"},
        {"par in a history, directory", Place::kParInHistory, Kind::kDirectory, "par file % is not a regular file"},
        {"par in a history, over 64 MiB", Place::kParInHistory, Kind::kOversize, "par file % is larger than 64 MiB"},
        // The bound itself is read (one place: every reader is the same).
        {"par in a history, 64 MiB", Place::kParInHistory, Kind::kAtBound, ""},
        {".datapath here, FIFO", Place::kCwdDatapath, Kind::kFifo, "data path file % is not a regular file"},
        {".datapath here, link to /dev/zero", Place::kCwdDatapath, Kind::kZeroLink,
         "data path file % is not a regular file"},
        {".datapath here, directory", Place::kCwdDatapath, Kind::kDirectory, "data path file % is not a regular file"},
        {".datapath here, over 64 MiB", Place::kCwdDatapath, Kind::kOversize, "data path file % is larger than 64 MiB"},
        {".datapath at home, FIFO", Place::kHomeDatapath, Kind::kFifo, "data path file % is not a regular file"},
        {".datapath at home, link to /dev/zero", Place::kHomeDatapath, Kind::kZeroLink,
         "data path file % is not a regular file"},
        {".datapath at home, directory", Place::kHomeDatapath, Kind::kDirectory,
         "data path file % is not a regular file"},
        {".datapath at home, over 64 MiB", Place::kHomeDatapath, Kind::kOversize,
         "data path file % is larger than 64 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir cwd, home;
        ChildOptions opt;
        opt.cwd = cwd.path();
        opt.env["HOME"] = home.path();
        opt.unset_env.push_back("DATAPATH");
        opt.timeout_seconds = 20;  // a FIFO opened waiting would hold the child
        std::string name, want_out;  // want_out: what a run that goes on prints
        if (c.place == Place::kParInHistory) {
            name = "p";
            write_file(cwd.file("h"), "n1=5\npar=p\n");
            make(c.kind, cwd.file(name), "n2=7\n");
            want_out = "7";
        } else {
            name = c.place == Place::kCwdDatapath ? ".datapath" : home.file(".datapath");
            make(c.kind, c.place == Place::kCwdDatapath ? cwd.file(name) : name, "datapath=/d/\n");
        }
        const Place place = c.place;
        auto r = run_child(
            [place] {
                testsupport::set_args({}, "./prog");
                if (place == Place::kParInHistory) {
                    auxin("h");
                    int n2 = 0;
                    auxpar("n2", "d", &n2, "h", 1);
                    std::printf("%d", n2);
                } else {
                    std::string buf;
                    std::printf("%s", datapath(buf).c_str());
                }
                return 0;
            },
            opt);
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, want_out);
            continue;
        }
        std::string message = c.message;
        message.replace(message.find('%'), 1, name);
        EXPECT_EQ(r.status, 23) << r.err;
        EXPECT_EQ(r.err, "./prog: " + message + "\n");
    }
}
