// Opening histories and data files: FIFOs never hold a run, names in
// directories writable by others are not followed, a refused run leaves its
// inputs as they were and no new file behind.
#include <gtest/gtest.h>
#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "stream_fixture.h"
#include "vak_datapath.h"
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

// The user's own link as an output history in a directory writable by
// others is followed: only its owner can replace it there.
TEST(OpenPaths, OwnLinkAsOutputHistoryInASharedDirectoryIsFollowed) {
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
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(streamtest::untitled(read_file(d.file("target"))), "<T>\t\tn1=1\n");
    struct stat st;
    EXPECT_TRUE(lstat(d.file("o.H").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
}

namespace {

// Links planted by other users need files of other owners and a run as
// another user: root gives them away (lchown) and a child drops to an
// unprivileged user. The reason why not, or "" when that can be done.
constexpr uid_t kPlanter = 12345;
constexpr uid_t kUnprivileged = 65534;

std::string cannot_act_as_others() {
    if (std::string why = testsupport::cannot_give_files_to(kPlanter); !why.empty()) return why;
    auto r = testsupport::run_child([] { return setgid(kUnprivileged) == 0 && setuid(kUnprivileged) == 0 ? 0 : 1; });
    if (r.status != 0) return "a child cannot switch to an unprivileged user";
    return "";
}

// Switches the child to user me (root stays root).
bool become(uid_t me) {
    return me == 0 || (setgroups(0, nullptr) == 0 && setgid(me) == 0 && setuid(me) == 0);
}

// A directory of the user ("mine", holding "file" and "target") and, beside
// it, links into it planted by kPlanter or made by the user or by a
// directory's owner.
void plant(const TempDir& d, uid_t me) {
    auto dir = [&](const char* name, mode_t mode, uid_t owner) {
        ASSERT_EQ(mkdir(d.file(name).c_str(), 0700), 0);
        ASSERT_EQ(chmod(d.file(name).c_str(), mode), 0);
        ASSERT_EQ(lchown(d.file(name).c_str(), owner, -1), 0);
    };
    auto link = [&](const std::string& target, const char* name, uid_t owner) {
        ASSERT_EQ(symlink(target.c_str(), d.file(name).c_str()), 0);
        ASSERT_EQ(lchown(d.file(name).c_str(), owner, -1), 0);
    };
    ASSERT_EQ(chmod(d.path().c_str(), 0755), 0);
    dir("mine", 0755, me);
    write_file(d.file("mine/file"), "KEEP");
    ASSERT_EQ(lchown(d.file("mine/file").c_str(), me, -1), 0);
    dir("theirs", 0755, kPlanter);  // another user's directory
    link(d.file("mine/file"), "theirs/o.H@", kPlanter);
    link(d.file("mine/file"), "theirs/h2.H", kPlanter);
    dir("sticky", 01777, 0);  // writable by all, owned by root
    link(d.file("mine"), "sticky/link", kPlanter);
    link(d.file("mine"), "sticky/mylink", me);
    link(d.file("mine/file"), "sticky/h.H", kPlanter);
    link(d.file("mine/target"), "sticky/o.H@", me);
    dir("adm", 0755, kPlanter);  // only its owner can write it
    link(d.file("mine"), "adm/scratch", kPlanter);
    dir("open", 01777, kPlanter);  // writable by all, the link its owner's
    link(d.file("mine"), "open/link", kPlanter);
    write_file(d.file("mine/target"), "TARGET");
    ASSERT_EQ(lchown(d.file("mine/target").c_str(), me, -1), 0);
    dir("root", 0755, 0);  // only root writes it
    link(d.file("mine/target"), "root/o.H@", 0);
}

}  // namespace

// Links on the way to a file the run writes, as root and as an unprivileged
// user: a link another user planted in a directory writable by others, or
// one standing for the file itself in another user's directory, is not
// followed and the user's file stays; the user's own links, and links of a
// directory's owner, are.
TEST(OpenPaths, LinksPlantedByOtherUsersAreNotFollowedForWriting) {
    if (const std::string why = cannot_act_as_others(); !why.empty()) GTEST_SKIP() << why;
    const std::string through_sticky =
        ", which lies in a directory writable by others and belongs neither to you nor to that directory's owner\n";
    const std::string in_theirs =
        ", which lies in a directory of another user: a file there is created, never taken over through a link\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string err;         // with the directory for %; "" = the run succeeds
        std::string written;     // the data file a successful run writes
    };
    const Case cases[] = {
        {"data path on another user's directory holding a link", {"o=o.H", "datapath=%/theirs/"},
         "./prog: data file %/theirs/o.H@ for tag \"o\" is the link %/theirs/o.H@" + in_theirs, ""},
        {"history as another user's link", {"o=%/theirs/h2.H", "datapath=%/mine/"},
         "./prog: history %/theirs/h2.H for tag \"o\" is the link %/theirs/h2.H" + in_theirs, ""},
        {"history as a link planted in a sticky directory", {"o=%/sticky/h.H", "datapath=%/mine/"},
         "./prog: history %/sticky/h.H for tag \"o\" is reached through the link %/sticky/h.H" + through_sticky,
         ""},
        {"the user's own link as the data file in a sticky directory", {"o=o.H", "datapath=%/sticky/"}, "",
         "target"},
        {"data path through a directory link planted in a sticky directory", {"o=o.H", "datapath=%/sticky/link/"},
         "./prog: data file %/sticky/link/o.H@ for tag \"o\" is reached through the link %/sticky/link" +
             through_sticky, ""},
        {"second file of a multi-file data set", {"o=o.H", "datapath=%/mine/;%/sticky/link/"},
         "./prog: data file %/sticky/link/o.H@1 for tag \"o\" is reached through the link %/sticky/link" +
             through_sticky, ""},
        {"history through a planted directory link", {"o=%/sticky/link/h.H", "datapath=%/mine/"},
         "./prog: history %/sticky/link/h.H for tag \"o\" is reached through the link %/sticky/link" +
             through_sticky, ""},
        {"the user's own link in a sticky directory", {"o=o.H", "datapath=%/sticky/mylink/"}, "", "o.H@"},
        {"a directory owner's link where only they write", {"o=o.H", "datapath=%/adm/scratch/"}, "", "o.H@"},
        {"the owner's link in a directory writable by others", {"o=%/open/link/h.H", "datapath=%/open/link/"}, "",
         "h.H@"},
        {"root's link as the data file in a directory only root writes", {"o=o.H", "datapath=%/root/"}, "",
         "target"},
    };
    for (const auto& user : {std::pair{"as root", uid_t{0}}, std::pair{"as an unprivileged user", kUnprivileged}}) {
        const char* const who = user.first;
        const uid_t me = user.second;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(who) + ": " + c.what);
            TempDir d;
            plant(d, me);
            auto fill = [&](std::string s) {
                for (std::size_t p; (p = s.find('%')) != std::string::npos;) s.replace(p, 1, d.path());
                return s;
            };
            std::vector<std::string> args;
            for (const auto& a : c.args) args.push_back(fill(a));
            auto r = run_lib(d.file("mine"), args, [me] {
                if (!become(me)) return 99;
                auxout("o");
                const float x = 1;
                srite("o", &x, 4);
                return 0;
            });
            ASSERT_NE(r.status, 99) << "cannot switch to user " << me;
            EXPECT_EQ(read_file(d.file("mine/file")), "KEEP");
            if (c.err.empty()) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(read_file(d.file("mine/" + c.written)).size(), 4u);
            } else {
                EXPECT_EQ(r.status, 23);
                EXPECT_EQ(r.err, fill(c.err));
                EXPECT_EQ(names_in(d.file("mine")), (std::set<std::string>{"file", "target"}));
                EXPECT_EQ(read_file(d.file("mine/target")), "TARGET");
            }
        }
    }
}

// The files a run makes for itself (the scratch file that buffers piped data)
// take the same way: not through a link another user planted in a sticky
// directory, through the user's own.
TEST(OpenPaths, ScratchFilesTakeTheSameWay) {
    if (const std::string why = cannot_act_as_others(); !why.empty()) GTEST_SKIP() << why;
    for (const uid_t me : {uid_t{0}, kUnprivileged}) {
        for (const bool planted : {true, false}) {
            SCOPED_TRACE(std::string(me == 0 ? "as root" : "as an unprivileged user") +
                         (planted ? ", planted link" : ", own link"));
            TempDir d;
            plant(d, me);
            const std::string via = d.file(planted ? "sticky/link" : "sticky/mylink");
            write_file(d.file("h"), std::string("\t\tin=\"stdin\"\n\n\f\f\x04") + "0123");
            // The pipeline quoted for the scanner, its path for the shell.
            const std::string crec = "crec=\"cat " + testsupport::shell_quote(d.file("h")) + " |\"";
            auto r = run_lib(d.file("mine"), {crec, "datapath=" + via + "/"}, [me] {
                if (!become(me)) return 99;
                make_unpipe("crec");
                char b[4];
                std::printf("%lld", static_cast<long long>(sreed("crec", b, 4)));
                return 0;
            });
            ASSERT_NE(r.status, 99) << "cannot switch to user " << me;
            EXPECT_EQ(names_in(d.file("mine")), (std::set<std::string>{"file", "target"}));
            if (planted) {
                EXPECT_EQ(r.status, 23);
                const std::string head = "./prog: scratch file " + via + "/Unpipe_";
                const std::string tail = " for tag \"crec\" is reached through the link " + via +
                                         ", which lies in a directory writable by others and belongs neither to "
                                         "you nor to that directory's owner\n";
                EXPECT_TRUE(r.err.starts_with(head) && r.err.ends_with(tail)) << r.err;
            } else {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.out, "4");
            }
        }
    }
}

// The public file utility writes through the same walk: modes 1 and 2 on a
// link another user planted in a sticky directory stop the run naming it and
// leave the user's file; through the user's own link they write.
TEST(OpenPaths, FileUtilityTakesTheSameWay) {
    if (const std::string why = cannot_act_as_others(); !why.empty()) GTEST_SKIP() << why;
    for (const uid_t me : {uid_t{0}, kUnprivileged}) {
        for (const int mode : {1, 2}) {
            for (const bool planted : {true, false}) {
                SCOPED_TRACE(std::string(me == 0 ? "as root" : "as an unprivileged user") + ", mode " +
                             std::to_string(mode) + (planted ? ", planted link" : ", own link"));
                TempDir d;
                plant(d, me);
                const std::string link = d.file(planted ? "sticky/h.H" : "sticky/o.H@");
                auto r = run_lib(d.file("mine"), {}, [me, mode, &link] {
                    if (!become(me)) return 99;
                    const int fd = file(link.c_str(), mode);
                    return write(fd, "ab", 2) == 2 ? 0 : 98;
                });
                ASSERT_NE(r.status, 99) << "cannot switch to user " << me;
                EXPECT_EQ(read_file(d.file("mine/file")), "KEEP");
                if (planted) {
                    EXPECT_EQ(r.status, 23);
                    EXPECT_EQ(r.err, "./prog: file " + link + " is reached through the link " + link +
                                         ", which lies in a directory writable by others and belongs neither to "
                                         "you nor to that directory's owner\n");
                } else {
                    EXPECT_EQ(r.status, 0) << r.err;
                    EXPECT_EQ(read_file(d.file("mine/target")), mode == 1 ? "ab" : "abRGET");
                }
            }
        }
    }
}

// A ".datapath" in a directory others can write is used only when it belongs
// to the user or to that directory's owner; another's (a file, a link, a FIFO
// or a directory) is skipped with a warning and placement goes on as if it
// were absent (here: the one at home).
TEST(OpenPaths, DatapathFilesOfOtherUsersAreSkipped) {
    if (const std::string why = cannot_act_as_others(); !why.empty()) GTEST_SKIP() << why;
    enum class Kind { kFile, kLink, kFifo, kDirectory };
    struct Case {
        const char* what;
        const char* dir;  // where it lies and the run starts
        Kind kind;
        bool planted;     // made by kPlanter, else by the user
        bool used;
    };
    const Case cases[] = {
        {"another user's file in a sticky directory", "sticky", Kind::kFile, true, false},
        {"another user's link in a sticky directory", "sticky", Kind::kLink, true, false},
        {"another user's FIFO in a sticky directory", "sticky", Kind::kFifo, true, false},
        {"another user's directory in a sticky directory", "sticky", Kind::kDirectory, true, false},
        {"the user's own file in a sticky directory", "sticky", Kind::kFile, false, true},
        {"the user's own link in a sticky directory", "sticky", Kind::kLink, false, true},
        {"the directory owner's file where all write", "open", Kind::kFile, true, true},
        {"another user's file where only they write", "adm", Kind::kFile, true, true},
    };
    for (const uid_t me : {uid_t{0}, kUnprivileged}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(me == 0 ? "as root: " : "as an unprivileged user: ") + c.what);
            TempDir d;
            plant(d, me);
            ASSERT_EQ(mkdir(d.file("home").c_str(), 0755), 0);
            write_file(d.file("home/.datapath"), "datapath=/home-choice/\n");
            write_file(d.file("theirs/dp"), "datapath=/their-choice/\n");
            const std::string name = d.file(std::string(c.dir) + "/.datapath");
            switch (c.kind) {
                case Kind::kFile: write_file(name, "datapath=/their-choice/\n"); break;
                case Kind::kLink: ASSERT_EQ(symlink(d.file("theirs/dp").c_str(), name.c_str()), 0); break;
                case Kind::kFifo: ASSERT_EQ(mkfifo(name.c_str(), 0666), 0); break;
                case Kind::kDirectory: ASSERT_EQ(mkdir(name.c_str(), 0755), 0); break;
            }
            ASSERT_EQ(lchown(name.c_str(), c.planted ? kPlanter : me, -1), 0);
            testsupport::ChildOptions opt;
            opt.cwd = d.file(c.dir);
            opt.env["HOME"] = d.file("home");
            opt.unset_env.push_back("DATAPATH");
            opt.timeout_seconds = 20;
            auto r = testsupport::run_child(
                [me] {
                    if (!become(me)) return 99;
                    testsupport::set_args({}, "./prog");
                    std::string buf;
                    std::printf("%s", datapath(buf).c_str());
                    return 0;
                },
                opt);
            ASSERT_NE(r.status, 99) << "cannot switch to user " << me;
            EXPECT_EQ(r.status, 0) << r.err;
            if (c.used) {
                EXPECT_EQ(r.out, "/their-choice/");
                EXPECT_EQ(r.err, "");
            } else {
                EXPECT_EQ(r.out, "/home-choice/");
                EXPECT_EQ(r.err, "warning: data path file .datapath belongs to another user in a directory "
                                 "writable by others; it is not used\n");
            }
        }
    }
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
        if (!u.empty()) {
            EXPECT_EQ(read_file(d.file("u.H")), u);
        }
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
    EXPECT_EQ(r.err, "token too large, exceeds YYLMAX: a value or comment longer than 79999 characters in history "
                     "\"h.H\" of tag h\n");
}
