// Opening histories and data files: FIFOs never hold a run, names in
// directories writable by others are not followed, a refused run leaves its
// inputs as they were and no new file behind.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "stream_fixture.h"
#include "vak_hetch.h"
#include "vak_rawio.h"
#include "vak_stream.h"

using streamtest::run_lib;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

bool is_fifo(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

const std::string kFifoTail =
    ", not a regular file; a pipe is taken only as a standard stream or from the library's own "
    "hand-over\n";

}  // namespace

// A FIFO named as a history or a data file, for reading or writing, is
// refused at once: nothing waits for a peer that never comes.
TEST(OpenPaths, FifosAreRefusedWithoutWaiting) {
    struct Case {
        const char* what;
        bool shared;  // the directory is writable by others
        std::function<std::vector<std::string>(const TempDir&)> args;
        std::function<void()> call;
        std::string message;  // after "./prog: ", with the FIFO's path for %
    };
    char b[4];
    const Case cases[] = {
        {"output data file in a shared directory", true,
         [](const TempDir& d) { return std::vector<std::string>{"o=o.H", "o.out=" + d.file("fifo")}; },
         [] { float x = 1; srite("o", &x, 4); }, "data file \"%\" of tag o is a FIFO"},
        {"input data named by in=", false,
         [](const TempDir& d) {
             write_file(d.file("x.H"), "\t\tin=\"" + d.file("fifo") + "\"\n");
             return std::vector<std::string>{"x=x.H"};
         },
         [&b] { sreed("x", b, 4); }, "data file \"%\" of tag x is a FIFO"},
        {"input history", false, [](const TempDir& d) { return std::vector<std::string>{"x=" + d.file("fifo")}; },
         [] { auxin("x"); }, "history \"%\" of tag x is a FIFO"},
        {"update history", false, [](const TempDir& d) { return std::vector<std::string>{"x=" + d.file("fifo")}; },
         [] { auxinout("x"); }, "history \"%\" of tag x is a FIFO"},
        {"output history in a shared directory", true,
         [](const TempDir& d) { return std::vector<std::string>{"x=" + d.file("fifo"), "x.out=./x@"}; },
         [] { auxout("x"); }, "history \"%\" of tag x is a FIFO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        ASSERT_EQ(mkfifo(d.file("fifo").c_str(), 0666), 0);
        if (c.shared) chmod(d.path().c_str(), 0777);
        std::string msg = c.message;
        msg.replace(msg.find('%'), 1, d.file("fifo"));
        auto r = run_lib(d.path(), c.args(d), [&] { c.call(); return 0; });
        EXPECT_EQ(r.status, 23) << r.err;
        EXPECT_EQ(r.err, "./prog: " + msg + kFifoTail);
        EXPECT_TRUE(is_fifo(d.file("fifo")));
        chmod(d.path().c_str(), 0700);
    }
}

// An output history in a directory writable by others is created, not taken
// over: a symbolic link planted under its name is not followed.
TEST(OpenPaths, OutputHistoryInASharedDirectoryIsNotFollowed) {
    TempDir d;
    write_file(d.file("target"), "KEEP");
    ASSERT_EQ(symlink(d.file("target").c_str(), d.file("o.H").c_str()), 0);
    chmod(d.path().c_str(), 0777);
    auto r = run_lib(d.path(), {"o=o.H", "o.out=./o@"}, [] {
        auxout("o");
        const int n = 1;
        auxputch("n1", "i", &n, "o");
        return 0;
    });
    chmod(d.path().c_str(), 0700);
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "vakstrhead, openfile(): Too many levels of symbolic links\n"
                     "./prog: cannot open history \"o.H\" of output tag o for writing\n");
    EXPECT_EQ(read_file(d.file("target")), "KEEP");
}

// An output opened before the input it would overwrite: the refusal comes
// when the input is opened and both files are still byte for byte as they
// were.
TEST(OpenPaths, RefusedRunLeavesItsInputs) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {"output data file on the input's data file", {"a=a.H", "o=o.H", "o.out=%/a@"},
         "data file \"%/a@\" of tag a is the same file as data file \"%/a@\" of tag o; a run never writes "
         "over its own input\n"},
        {"output history on the input's history", {"a=a.H", "o=a.H", "o.out=./o@"},
         "history \"a.H\" of tag a is the same file as history \"a.H\" of tag o; a run never writes over "
         "its own input\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        const std::string hist = "\t\tn1=4\n\t\tin=\"" + d.file("a@") + "\"\n";
        write_file(d.file("a.H"), hist);
        write_file(d.file("a@"), "0123456789abcdef");
        auto fill = [&](std::string s) {
            for (std::size_t p; (p = s.find('%')) != std::string::npos;) s.replace(p, 1, d.path());
            return s;
        };
        std::vector<std::string> args;
        for (const auto& a : c.args) args.push_back(fill(a));
        auto r = run_lib(d.path(), args, [] {
            auxout("o");
            char b[16];
            sreed("a", b, 16);
            return 0;
        });
        EXPECT_EQ(r.status, 23);
        EXPECT_EQ(r.err, "./prog: " + fill(c.message));
        EXPECT_EQ(read_file(d.file("a.H")), hist);
        EXPECT_EQ(read_file(d.file("a@")), "0123456789abcdef");
    }
}

// Data names through a variable (of the environment or of the history) are
// compared after expansion for every open tag, whichever was opened first.
TEST(OpenPaths, SameFileThroughAVariableIsRefused) {
    struct Case {
        const char* what;
        std::string u_history;  // "" = no u.H
        std::vector<std::string> args;
        std::function<void()> call;
        std::string message;  // with the directory for %
    };
    char b[16];
    const std::string by_env = "\t\tn1=4\n\t\tin=\"$SCR/a@\"\n";
    const std::string by_history = "\t\tD=\"%\"\n\t\tn1=4\n\t\tin=\"$D/a@\"\n";
    const std::string plain = "\t\tn1=4\n\t\tin=\"%/a@\"\n";
    const Case cases[] = {
        {"update named through the environment, then the input plainly", by_env, {"a=a.H", "u=u.H"},
         [&b] { auxinout("u"); sreed("a", b, 16); },
         "data file \"%/a@\" of tag a is the same file as data file \"%/a@\" of tag u"},
        {"input named through the environment, then an output plainly", "", {"a=b.H", "o=o.H", "o.out=%/a@"},
         [&b] { sreed("a", b, 16); auxout("o"); },
         "data file \"%/a@\" of tag o is the same file as data file \"%/a@\" of tag a"},
        {"both through a variable of their own histories", by_history, {"a=c.H", "u=u.H"},
         [&b] { sreed("a", b, 16); auxinout("u"); },
         "data file \"%/a@\" of tag u is the same file as data file \"%/a@\" of tag a"},
        {"an output history on the input's data file", "", {"a=b.H", "o=a@", "o.out=./o@"},
         [&b] { sreed("a", b, 16); auxout("o"); },
         "history \"a@\" of tag o is the same file as data file \"%/a@\" of tag a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        auto fill = [&](std::string s) {
            for (std::size_t p; (p = s.find('%')) != std::string::npos;) s.replace(p, 1, d.path());
            return s;
        };
        const std::map<std::string, std::string> files = {
            {"a.H", fill(plain)}, {"b.H", by_env}, {"c.H", fill(by_history)}, {"a@", "0123456789abcdef"}};
        for (const auto& [name, text] : files) write_file(d.file(name), text);
        const std::string u = fill(c.u_history);
        if (!u.empty()) write_file(d.file("u.H"), u);
        std::vector<std::string> args;
        for (const auto& a : c.args) args.push_back(fill(a));
        auto r = run_lib(d.path(), args, [&] {
            setenv("SCR", d.path().c_str(), 1);
            c.call();
            return 0;
        });
        EXPECT_EQ(r.status, 23);
        EXPECT_EQ(r.err, "./prog: " + fill(c.message) + "; a run never writes over its own input\n");
        for (const auto& [name, text] : files) EXPECT_EQ(read_file(d.file(name)), text) << name;
        if (!u.empty()) EXPECT_EQ(read_file(d.file("u.H")), u);
    }
}

// A run that ends on its fatal path before any data reached a tag leaves no
// history or data file it created; what existed stays.
TEST(OpenPaths, FailedRunLeavesNoNewFiles) {
    TempDir d;
    write_file(d.file("keep.H"), "\t\tn1=2\n");
    auto r = run_lib(d.path(), {"u=u.H", "o=o.H", "keep=keep.H"}, [] {
        auxinout("u");
        auxout("o");
        auxout("keep");
        const int n = 3;
        auxputch("n1", "i", &n, "u");
        int v = 0;
        auxpar("n1", "i", &v, "absent", 1);
        return 0;
    });
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "./prog: Attempt to get parameter n1 from tag absent which is not a valid description file \n"
                     "history \"absent\" of tag absent cannot be read: No such file or directory\n");
    EXPECT_EQ(names_in(d.path()), (std::set<std::string>{"keep.H"}));
    EXPECT_EQ(read_file(d.file("keep.H")), "\t\tn1=2\n");
}

// An update history that cannot be created is fatal when the tag is opened,
// with the system's reason.
TEST(OpenPaths, UpdateHistoryThatCannotBeCreated) {
    TempDir d;
    auto r = run_lib(d.path(), {"u=nodir/u.H"}, [] {
        auxinout("u");
        const int n = 3;
        auxputch("n1", "i", &n, "u");
        return 0;
    });
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "vakstrinouthead, openfile(): No such file or directory\n"
                     "./prog: cannot create history \"nodir/u.H\" of update tag u\n");
}

// The scanner's refusal of an over-long word names the history it came from.
TEST(OpenPaths, OverLongWordOfAHistoryNamesIt) {
    TempDir d;
    write_file(d.file("h.H"), "\t\tn1=" + std::string(80000, '1') + "\n");
    auto r = run_lib(d.path(), {"h=h.H"}, [] {
        int v = 0;
        auxpar("n1", "i", &v, "h", 1);
        return 0;
    });
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "token too large, exceeds YYLMAX in history \"h.H\" of tag h\n");
}
