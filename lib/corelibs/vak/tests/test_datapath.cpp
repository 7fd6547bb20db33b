/*
 * Checks how a data file gets its name: which source supplies the data path, how names are built
 * from prefixes and tails, how the data name of a tag is chosen, and which directories and texts
 * are refused. Small parsers are called directly; code that reads parameters, the environment or
 * the current directory, or that ends the process, runs in a child. There set_args comes before
 * the calls that read parameters, and the answer leaves through standard output or standard error.
 * The parent compares it, with status 23 marking a fatal end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "child.h"
#include "lib_args.h"
#include "vak_datapath.h"
#include "vak_hetch.h"
#include "vak_par.h"
#include "vak_start.h"

using testsupport::ChildOptions;
using testsupport::set_args;
using testsupport::run_child;
using testsupport::TempDir;
using testsupport::write_file;

namespace {


// Leaves non-zero bytes in the stack below the caller's frame.
[[gnu::noinline]] void dirty_stack() {
    // Volatile keeps the compiler from dropping writes that nothing reads. The array sits in a
    // frame of its own because the function is not inlined, so calls made afterwards by the same
    // caller reuse the soiled memory.
    volatile char junk[16384];
    for (auto& c : junk) c = 'x';
}

// The node name cut as the data path code cuts it, so that a test can write a host line which
// matches the machine it runs on.
std::string host_short() {
    utsname u;
    uname(&u);
    return vakdp::short_host(u.nodename);
}

}  // namespace

TEST(DataPath, ParsesDatapathFilesWithHostLines) {
    const std::string text = "datapath=/d1/\nhost1 datapath=/d2/\nhost2 datapath=/d3/\n";
    EXPECT_EQ(vakdp::parse_datapath_text(text, "host1"), "/d2/");
    EXPECT_EQ(vakdp::parse_datapath_text(text, "host2"), "/d3/");
    EXPECT_EQ(vakdp::parse_datapath_text(text, "other"), "/d1/");
    // With two lines for the same host the later one wins: /b/ is replaced by /c/.
    EXPECT_EQ(vakdp::parse_datapath_text("datapath=/a/\nh datapath=/b/\nh datapath=/c/\n", "h"), "/c/");
    // The key has to start the line when no host precedes it, and a key without a value gives no
    // path either.
    EXPECT_EQ(vakdp::parse_datapath_text(" datapath=/a/", "h"), std::nullopt);
    EXPECT_EQ(vakdp::parse_datapath_text("datapath=", "h"), std::nullopt);
    EXPECT_EQ(vakdp::short_host("host1.example.org"), "host1");
    EXPECT_EQ(vakdp::short_host("host1 x"), "host1");
}

// Which source wins, run in a child with its own directory, HOME and DATAPATH.
TEST(DataPath, PrecedenceOfSources) {
    const std::string me = host_short();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* env_datapath;  // null: unset
        const char* cwd_file;      // null: none
        const char* home_file;
        std::string want;
    };
    // Has to outlive the table below, which keeps only the pointer from c_str(). The first line is
    // the fallback for hosts without a line of their own; the last one names this host and must
    // replace it.
    const std::string local = "datapath=/d1/\nnothost datapath=/x/\n" + me + " datapath=/d2/\n";
    // Rows run from the strongest source to the weakest. The upper ones also fill weaker sources
    // with other paths, so a wrong order shows up as a wrong path. The home file row ends its path
    // with a blank that must not become part of it.
    const Case cases[] = {
        {"parameter over DATAPATH", {"datapath=/data/"}, "/scratch/", "datapath=/c/\n", nullptr, "/data/"},
        {"DATAPATH over files", {}, "/scratch/", "datapath=/c/\n", "datapath=/h/\n", "/scratch/"},
        {"current directory file, host line", {}, nullptr, local.c_str(), "datapath=/h/\n", "/d2/"},
        {"current directory file, other host", {}, nullptr, "datapath=/d1/\nnothost datapath=/x/\n",
         nullptr, "/d1/"},
        {"home file", {}, nullptr, nullptr, "datapath=/h/ \n", "/h/"},
        {"built-in default", {}, nullptr, nullptr, nullptr, "/tmp//" + *vakdp::user_name() + "/_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Two separate empty directories per case: a file left by an earlier case, or a .datapath
        // in the real home directory of whoever runs the test, would otherwise answer instead of
        // the source under test.
        TempDir cwd, home;
        if (c.cwd_file) write_file(cwd.file(".datapath"), c.cwd_file);
        if (c.home_file) write_file(home.file(".datapath"), c.home_file);
        ChildOptions opt;
        opt.cwd = cwd.path();
        opt.env["HOME"] = home.path();
        if (c.env_datapath)
            opt.env["DATAPATH"] = c.env_datapath;
        else
            opt.unset_env.push_back("DATAPATH");
        auto r = run_child([&] {
            set_args(c.args);
            // What is printed is the returned string; buf starts with a text that none of the
            // expected paths contains.
            std::string buf = "unchanged";
            std::fputs(datapath(buf).c_str(), stdout);
            return 0;
        }, opt);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.want);
    }
}

TEST(DataPath, BrokenDatapathFileIsFatal) {
    TempDir cwd;
    // The file exists but lacks the "datapath=" key. That must end the run rather than fall
    // through to the home file or the built-in default.
    write_file(cwd.file(".datapath"), "path=/x/\n");
    ChildOptions opt;
    opt.cwd = cwd.path();
    opt.unset_env.push_back("DATAPATH");
    auto r = run_child([] {
        set_args({});
        std::string buf;
        datapath(buf);
        return 0;
    }, opt);
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "prog:  Error reading .datapath file");
}

TEST(DataPath, NamesOfNewDataFiles) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string path, tail;
        std::string want;  // "@CWD@" stands for the current directory
    };
    // In the first row one file of 100 leaves /a/ below its 150 and a second brings it to 200, so
    // the third goes to /b/. With sizes 10,20 and a limit of 25, /a/ is full at 30 after two
    // files; there is no other prefix, so the four asked for become two. The first name ends in a
    // plain "@", and later ones carry a number that runs on across the prefixes.
    const Case cases[] = {
        {"two prefixes, sizes", {"nfiles=3", "filesize=100", "dirsize=150"}, "/a/;/b/", "x.H",
         "/a/x.H@;/a/x.H@1;/b/x.H@2"},
        {"one file by default", {}, "/data/", "dvel", "/data/dvel@"},
        {"every prefix gets one", {"nfiles=1"}, "/a/;/b/;/c/", "v", "/a/v@;/b/v@1;/c/v@2"},
        {"size lists repeat their last value", {"nfiles=4", "filesize=10,20", "dirsize=25"}, "/a/", "v",
         "/a/v@;/a/v@1"},
        {"relative to ./ stays", {}, "./", "dvel", "./dvel@"},
        {"relative prefix made absolute", {}, "d/", "dvel", "@CWD@/d/dvel@"},
        {"default prefix", {}, "/tmp//u/_", "dvel", "/tmp//u/_dvel@"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir cwd;
        ChildOptions opt;
        opt.cwd = cwd.path();
        auto r = run_child([&] {
            set_args(c.args);
            std::fputs(makenames(c.path, c.tail, false).c_str(), stdout);
            return 0;
        }, opt);
        std::string want = c.want;
        // The placeholder is filled with the resolved path because the directory may have been
        // reached through a symbolic link, while a name made absolute in the child holds the real
        // one.
        if (auto p = want.find("@CWD@"); p != std::string::npos) {
            char real[4096];
            ASSERT_NE(realpath(cwd.path().c_str(), real), nullptr);
            want.replace(p, 5, real);
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, want);
    }
    // The planner behind these names, called without parameters: the directory sizes come before
    // the file sizes, and the result is that of the first row as a list.
    EXPECT_EQ(vakdp::plan_names({"/a/", "/b/"}, "x.H", 3, {150}, {100}),
              (std::vector<std::string>{"/a/x.H@", "/a/x.H@1", "/b/x.H@2"}));
}

TEST(DataPath, TooManyDataFilesAreRefused) {
    std::string many;
    // Each prefix gets at least one file, so 1001 prefixes pass the limit of 1000 even though
    // nfiles is not given.
    for (int i = 0; i < 1001; ++i) many += "/p" + std::to_string(i) + "/;";
    many.pop_back();
    struct Case {
        std::vector<std::string> args;
        std::string path;
        std::string err;
    };
    // The first row is refused for the number asked for, the second for the number of prefixes,
    // hence two different messages.
    const Case cases[] = {
        {{"nfiles=1001"}, "/a/", "prog: nfiles to large, max 1000 \n"},
        {{}, many, "prog: makenames(): 1001 data files for the data path, max 1000 \n"},
    };
    for (const auto& c : cases) {
        auto r = run_child([&] {
            set_args(c.args);
            makenames(c.path, "v", false);
            return 0;
        });
        EXPECT_EQ(r.status, 23);
        EXPECT_EQ(r.err, c.err);
        // The same message is expected on both streams, so that it is seen even where one of them
        // is redirected.
        EXPECT_EQ(r.out, c.err);
    }
}

TEST(DataPath, RandomisedNamesAreFreshAndLeaveNothing) {
    TempDir dir;
    auto r = run_child([&] {
        set_args({});
        std::fputs(makenames(dir.path() + "/", "out", true).c_str(), stdout);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string prefix = dir.path() + "/out@";
    // Six characters follow the "@" in a randomised name. Their values are unknown, so only the
    // length and the fixed part before them can be compared.
    ASSERT_EQ(r.out.size(), prefix.size() + 6);
    EXPECT_EQ(r.out.compare(0, prefix.size(), prefix), 0);
    // The name must be free again once it has been handed out: no empty placeholder file may stay
    // behind.
    EXPECT_NE(access(r.out.c_str(), F_OK), 0);
}

TEST(DataPath, FullNamesNeverCut) {
    TempDir dir;
    char real[4096];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    ChildOptions opt;
    opt.cwd = dir.path();
    auto ok = run_child([&] {
        // One name of each kind: a relative one gains the current directory, while an absolute one
        // and one that starts with a variable stay as they are.
        std::string a = "abc", b = "/abs/x", c = "$WORK/v@";
        fullnm(a, 4096);
        fullnm(b, 4096);
        fullnm(c, 4096);
        std::printf("%s|%s|%s", a.c_str(), b.c_str(), c.c_str());
        return 0;
    }, opt);
    EXPECT_EQ(ok.out, std::string(real) + "/abc|/abs/x|$WORK/v@");

    auto cut = run_child([&] {
        std::string a = "abc";
        // The size counts the terminating NUL. With a directory of 10 characters the full name has
        // 14, and a size of 14 holds only 13, so the call must end the run instead of returning a
        // shortened name.
        fullnm(a, std::strlen(real) + 4);  // room for all but the last character
        return 0;
    }, opt);
    EXPECT_EQ(cut.status, 23);
    const std::string msg = "fullnm(): name of " + std::to_string(std::strlen(real) + 4) +
                            " characters does not fit " + std::to_string(std::strlen(real) + 3) + ": " +
                            real + "/abc\n";
    EXPECT_EQ(cut.err, msg);

    // A current directory that no longer exists.
    auto gone = run_child([&] {
        set_args({});
        mkdir("sub", 0700);
        // The directory is removed while the child stands in it, which makes asking for the
        // current directory fail. A setup that does not work returns 1 and so cannot pass for the
        // expected 23.
        if (chdir("sub") != 0 || rmdir("../sub") != 0) return 1;
        // Fills the stack with non-zero bytes first, so that a name buffer printed without ever
        // having been set would show them in the message.
        dirty_stack();
        std::string a = "abc";
        fullnm(a, 4096);
        return 0;
    }, opt);
    EXPECT_EQ(gone.status, 23);
    // Nothing may stand between "4096, " and the newline, since no name was obtained.
    EXPECT_EQ(gone.err, "fullnm:: No such file or directory\nprog: fullnm(): 4096, \n");
}

TEST(DataPath, SmallNameHelpers) {
    EXPECT_EQ(vak_tail("/a/b/Hvel"), "Hvel");
    EXPECT_EQ(vak_tail("vel"), "vel");
    EXPECT_EQ(vak_tail("a/"), "");
    EXPECT_EQ(envhead("$WORK/v@"), "WORK");
    EXPECT_EQ(envhead("$WORK"), "WORK");
    // A variable counts only at the very start of the name; further on, the dollar sign is
    // ordinary text.
    EXPECT_EQ(envhead("/a/$WORK"), std::nullopt);

    TempDir dir;
    ChildOptions opt;
    opt.cwd = dir.path();
    auto r = run_child([&] {
        FILE* f = std::fopen("Hvel", "w");
        std::string name;
        int n = findnm(fileno(f), name, 256);
        // Copied before the second call, which gets the same string and may change it.
        std::string first = name;
        // A size of 3 cannot hold the four characters of "Hvel", so -1 is expected rather than a
        // shortened name.
        int n2 = findnm(fileno(f), name, 3);
        std::printf("%d %s %d", n, first.c_str(), n2);
        return 0;
    }, opt);
    EXPECT_EQ(r.out, "4 Hvel -1");
}

// ---------------------------------------------------------------- records

#include "vak_rawio.h"
#include "vak_stream.h"

using testsupport::read_file;

TEST(DataName, NamesChosenForEachKindOfRecord) {
    struct Case {
        const char* what;
        std::vector<std::string> args;  // "@D@" stands for the directory
        const char* tag;
        tagtype kind;
        std::string want;
    };
    // Rows with tag.out show that it beats the data path and is taken as written, even when
    // relative. Where the name comes from a history, a leading H is dropped: Hvel gives vel@ and
    // Hcube gives cube@. The last row has its history outside the current directory, so the
    // program's name is used with six unknown characters at the end.
    const Case cases[] = {
        {"update from the data path", {"dvel=@D@/dvel"}, "dvel", TAG_INOUT, "@D@/dvel@"},
        {"output from the data path", {"o=@D@/o.H"}, "o", TAG_OUT, "@D@/o.H@"},
        {"scratch from the data path", {"s=@D@/s.H"}, "s", TAG_SCR, "@D@/s.H@"},
        {"tag.out wins", {"dvel=@D@/dvel", "dvel.out=@D@/other@"}, "dvel", TAG_INOUT, "@D@/other@"},
        {"tag.out taken unchanged", {"o=@D@/o.H", "o.out=rel@"}, "o", TAG_OUT, "rel@"},
        {"out=stdout with the history on standard output", {"out=stdout"}, "out", TAG_OUT, "follow_hdr"},
        {"head names a file: its tail without H", {"head=@D@/Hvel"}, "out", TAG_OUT, "@D@/vel@"},
        {"out names the data, made absolute", {"out=rel@"}, "out", TAG_OUT, "@D@/rel@"},
        {"out=stdout with the history in a file", {"stdout=@D@/h", "out=stdout"}, "out", TAG_OUT, "stdout"},
        {"history through a pipe", {"stdout=|cat>/dev/null"}, "out", TAG_OUT, "follow_hdr"},
        {"data path stdout", {"stdout=@D@/h", "datapath=stdout"}, "out", TAG_OUT, "follow_hdr"},
        {"history in the current directory: its tail without H", {"stdout=@D@/Hcube"}, "out", TAG_OUT,
         "@D@/cube@"},
        {"history elsewhere: program name, randomised", {"stdout=@D@/sub/h"}, "out", TAG_OUT, "@D@/prog@??????"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        // Replaces each placeholder in turn, starting the search again from the front. It
        // therefore ends only if the directory's path does not itself contain the placeholder.
        auto subst = [&](std::string s) {
            for (auto p = s.find("@D@"); p != std::string::npos; p = s.find("@D@")) s.replace(p, 3, d.path());
            return s;
        };
        ChildOptions opt;
        opt.cwd = d.path();
        opt.unset_env = {"DATAPATH"};
        mkdir(d.file("sub").c_str(), 0700);
        auto r = run_child([&] {
            // The common parameters come first so that a row can override them: the row with
            // datapath=stdout relies on the later of two equal keys winning.
            std::vector<std::string> args{"datapath=" + d.path() + "/", "noheader=y"};
            for (auto& a : c.args) args.push_back(subst(a));
            set_args(args);
            // Written to standard error because several rows tie standard output to the history or
            // to the data. The brackets mark the exact ends of the name among other messages
            // there.
            std::fprintf(stderr, "[%s]", tag_info(c.tag, c.kind)->dataname.c_str());
            return 0;
        }, opt);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string want = subst(c.want);
        if (auto q = want.find("??????"); q != std::string::npos) {
            const auto at = r.err.find("[" + want.substr(0, q));
            ASSERT_NE(at, std::string::npos) << r.err;
            EXPECT_EQ(r.err.find(']', at), at + 1 + want.size()) << r.err;
        } else {
            EXPECT_NE(r.err.find("[" + want + "]"), std::string::npos) << r.err;
        }
    }
}

// "$VAR/..." data names: the variable from the environment (recorded in the
// history), a parameter, or the data set's own history.
TEST(DataName, VariableNames) {
    TempDir d;
    mkdir(d.file("w").c_str(), 0700);
    ChildOptions opt;
    opt.cwd = d.path();
    opt.env["WORK"] = d.file("w");
    auto w = run_child([&] {
        // No shell is involved, so the dollar sign reaches the program as it stands and the
        // program has to expand it.
        set_args({"dvel=" + d.file("dvel.H"), "dvel.out=$WORK/v@"});
        float x[2] = {1.0f, 2.0f};
        return srite("dvel", x, 8) == 8 ? 0 : 1;
    }, opt);
    ASSERT_EQ(w.status, 0) << w.err;
    const std::string h = read_file(d.file("dvel.H"));
    // The history keeps the name with its variable and adds the value that WORK had at the time,
    // so the data set can be moved by giving WORK another value.
    EXPECT_NE(h.find("sets next: in=\"$WORK/v@\"\n\t\t current environment WORK=\"" + d.file("w") + "\"\n"),
              std::string::npos)
        << h;
    EXPECT_EQ(read_file(d.file("w/v@")).size(), 8u);

    // Read back with WORK unknown to the environment: from a parameter, then
    // from an entry of the history itself.
    ChildOptions bare;
    bare.cwd = d.path();
    bare.unset_env = {"WORK"};
    auto viaparam = run_child([&] {
        set_args({"dvel=" + d.file("dvel.H"), "noheader=y", "WORK=" + d.file("w")});
        float x[2];
        // The value is checked along with the byte count, since a read from a wrong file could
        // still deliver 8 bytes.
        return sreed("dvel", x, 8) == 8 && x[1] == 2.0f ? 0 : 1;
    }, bare);
    EXPECT_EQ(viaparam.status, 0) << viaparam.err;
    // Writes the history anew from the text read earlier, with an entry for WORK added. The next
    // child gets no WORK parameter, so this entry is the only source left to it.
    testsupport::write_file(d.file("dvel.H"), h + "\t\tWORK=\"" + d.file("w") + "\"\n");
    auto viahist = run_child([&] {
        set_args({"dvel=" + d.file("dvel.H"), "noheader=y"});
        float x[2];
        std::printf("%s|", expandnm("$WORK/v@", "dvel").c_str());
        return sreed("dvel", x, 8) == 8 && x[1] == 2.0f ? 0 : 1;
    }, bare);
    EXPECT_EQ(viahist.status, 0) << viahist.err;
    EXPECT_EQ(viahist.out, d.file("w") + "/v@|");
    auto none = run_child([&] {
        set_args({"noheader=y"});
        // With neither a tag nor a parameter nor the environment to supply the variable, the call
        // must end the run and not return the name unexpanded.
        expandnm("$NOWHERE/v@", nullptr);
        return 0;
    }, bare);
    EXPECT_EQ(none.status, 23);
    EXPECT_EQ(none.err, "prog: Unable to obtain pathname variable NOWHERE\n");
}

// Data files are created 0664; a private directory under /tmp must be the
// user's own and closed to others.
TEST(DataName, CreationModeAndPrivateDirectories) {
    TempDir d;
    ChildOptions opt;
    opt.cwd = d.path();
    auto w = run_child([&] {
        // With the mask cleared, the file shows the mode asked for at its creation. A mask of 022
        // would turn 0664 into 0644 and hide a wrong mode.
        umask(0);
        set_args({"datapath=" + d.path() + "/", "o=" + d.file("o.H")});
        float x = 1;
        return srite("o", &x, 4) == 4 ? 0 : 1;
    }, opt);
    ASSERT_EQ(w.status, 0) << w.err;
    struct stat st;
    ASSERT_EQ(stat(d.file("o.H@").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);

    mkdir(d.file("open").c_str(), 0700);
    // A separate chmod is needed because mkdir's mode is reduced by the process mask: 0777 under
    // 022 would give 0755, which others cannot write to.
    chmod(d.file("open").c_str(), 0777);
    mkdir(d.file("closed").c_str(), 0700);
    // The link leads to the directory that is accepted under its own name, so its refusal below
    // shows that the link itself is what gets judged.
    symlink(d.file("closed").c_str(), d.file("link").c_str());
    // Named as a user types it, the doubled slash of the default left out; a
    // missing directory is refused only where a file is to be made in it.
    const std::string shared = "/ for tag \"t\" must be a directory of your own, not writable by others\n";
    const std::string missing = d.file("missing");
    struct Case {
        const char* dir;
        bool creating;
        std::string err;  // empty: accepted
    };
    const Case cases[] = {
        {"closed", true, ""},
        {"open", false, "data directory " + d.file("open") + shared},
        {"link", false, "data directory " + d.file("link") + shared},
        {"missing", false, ""},
        {"missing", true,
         "data directory " + missing + " for tag \"t\" does not exist: make it with mkdir -m 700 " + missing +
             ", or give datapath=DIR/\n"},
    };
    for (const Case& c : cases) {
        auto r = run_child([&] {
            vakdp::check_private_dir(d.path() + "//" + c.dir + "/", "t", c.creating);
            return 0;
        });
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 23) << c.dir;
        EXPECT_EQ(r.err, c.err) << c.dir;
    }
    auto user = vakdp::user_name();
    ASSERT_TRUE(user);
    // The default is recognised with one slash after /tmp as well as with two.
    EXPECT_TRUE(vakdp::in_default_dir("/tmp//" + *user + "/_dvel@"));
    EXPECT_TRUE(vakdp::in_default_dir("/tmp/" + *user + "/_dvel@"));
    EXPECT_FALSE(vakdp::in_default_dir(d.file("dvel@")));
}

// Without a data path, a run that makes a data file in a missing default
// directory names the directory and the ways out.
TEST(DataName, MissingDefaultDirectoryNamesTheWaysOut) {
    if (getlogin()) GTEST_SKIP() << "the login name, not USER, names the default directory here";
    TempDir d, home;
    // The process number makes a clash with an existing directory under /tmp unlikely; the
    // assertion below stops the test if there is one, as the expected message needs the directory
    // to be missing.
    const std::string user = "wemva-none-" + std::to_string(getpid());
    const std::string dir = "/tmp/" + user;
    ASSERT_NE(access(dir.c_str(), F_OK), 0) << dir;
    ChildOptions opt;
    opt.cwd = d.path();
    opt.env["USER"] = user;
    // An empty home and an empty current directory, with DATAPATH unset, leave the built-in
    // default as the only data path.
    opt.env["HOME"] = home.path();
    opt.unset_env = {"DATAPATH"};
    auto r = run_child([&] {
        set_args({"o=" + d.file("o.H")});
        float x = 1;
        return srite("o", &x, 4) == 4 ? 0 : 1;
    }, opt);
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "prog: data directory " + dir + " for tag \"o\" does not exist: make it with mkdir -m 700 " +
                         dir + ", or give datapath=DIR/\n");
}

TEST(DataName, DataNameOfATag) {
    TempDir d;
    mkdir(d.file("sub").c_str(), 0755);  // an output history must open
    ChildOptions opt;
    opt.cwd = d.path();
    auto r = run_child([&] {
        set_args({"g=" + d.file("Hg"), "s=sub/Hs", "out=stdout", "noheader=y", "head=/dev/null"});
        // Both start as "x", so a call that reports 0 without setting its string is noticed.
        std::string a = "x", b = "x";
        int ra = get_data_name("g", a);
        int rb = get_data_name("s", b);
        std::printf("%d %s %d %s", ra, a.c_str(), rb, b.c_str());
        return 0;
    }, opt);
    EXPECT_EQ(r.out, "0 Hg 0 Hs") << r.err;
}

namespace {

// One text with a NUL byte in it, where it is placed, and how the run must end. The fields par,
// history and datapath become files in a fresh directory; "this-host" in datapath is replaced by
// the machine's short name before writing.
struct NulCase {
    const char* what;
    std::string par, history, datapath;  // texts of p, h and .datapath; "" = no such file
    std::vector<std::string> words;
    std::string message;  // after "./prog: "; empty: the run goes on and prints the value of "in"
    bool home = false;    // the .datapath is the home directory's ("HOME" in message names it)
};

std::vector<NulCase> nul_cases() {
    // The explicit length of 14 keeps the NUL and the x behind it: 12 characters, the NUL, then x.
    // Built from the literal alone, the string would stop at "/d/important" and the case would
    // test nothing.
    const std::string cut = std::string("/d/important\0x", 14);
    return {
        {"par file on the command line", "in=" + cut + "\n", "", "", {"par=p"},
         "par file p holds a NUL byte within a line"},
        {"par file named in a history", "in=" + cut + "\n", "par=p\n", "", {}, "par file p holds a NUL byte within a line"},
        {"quoted value in a par file", "in='" + cut + "'\n", "", "", {"par=p"},
         "par file p holds a NUL byte within a line"},
        {"history", "", "\t\tin=\"" + cut + "\"\n", "", {}, "history \"h\" of tag h holds a NUL byte within a line"},
        {".datapath", "", "", "datapath=" + cut + "\n", {}, "data path file .datapath holds a NUL byte in its data path"},
        {".datapath, this host's line", "", "", "datapath=/d/\nthis-host datapath=" + cut + "\n", {},
         "data path file .datapath holds a NUL byte in its data path"},
        {".datapath, NUL in its key", "", "", std::string("data\0path=/d/\n", 14), {},
         "data path file .datapath holds a NUL byte in its \"datapath=\" key"},
        {".datapath, NUL in the key of this host's line", "", "",
         "datapath=/d/\nthis-host data" + std::string(1, '\0') + "path=/dx/\n", {},
         "data path file .datapath holds a NUL byte in line 2"},
        {".datapath, a line of only a NUL before this host's line", "", "",
         "datapath=/d/\n" + std::string(1, '\0') + "\nthis-host datapath=/dx/\n", {},
         "data path file .datapath holds a NUL byte in line 2"},
        {".datapath, NUL in another host's line", "", "",
         "datapath=/d/\nother datapath=/dx/\nelse datapath=/e" + std::string(1, '\0') + "/\n", {},
         "data path file .datapath holds a NUL byte in line 3"},
        {".datapath, NUL in a path this host's line replaces", "", "",
         "datapath=/d" + std::string(1, '\0') + "/\nthis-host datapath=/dx/\n", {},
         "data path file .datapath holds a NUL byte in line 1"},
        {".datapath, NUL after the first line's path", "", "", "datapath=/d/ " + std::string(1, '\0'), {},
         "data path file .datapath holds a NUL byte in line 1"},
        {".datapath without its key, NUL in a later line", "", "", "path=/d/\n\n" + std::string(1, '\0'), {},
         "data path file .datapath holds a NUL byte in line 3"},
        {"home directory's .datapath, NUL in this host's line", "", "",
         "datapath=/d/\nthis-host datapath=/dx/\t" + std::string(1, '\0') + "\n", {},
         "data path file HOME/.datapath holds a NUL byte in line 2", true},
        {"NUL at the start of a line of a history", "", std::string("\t\tin=\"/d/h@\"\n") + '\0' + "in=/x\n", "",
         {}, ""},
    };
}

}  // namespace

// A NUL byte would end a name read from a file (the scanner and the file
// system read C text): a NUL within a line of a par file or a history, or in
// the key or the data path of a ".datapath", ends the run naming the file. A
// NUL at the start of a line of a par file or history only ends the text; a
// NUL anywhere else in a ".datapath" (current or home directory) is named
// with its line.
TEST(DataName, NulBytesNeverCutAName) {
    for (const auto& c : nul_cases()) {
        SCOPED_TRACE(c.what);
        TempDir cwd, home;
        if (!c.par.empty()) write_file(cwd.file("p"), c.par);
        // A history is written for each case, by default with a value for "in", so a par file
        // whose NUL went unnoticed would still give the run something to print and a status of 0.
        write_file(cwd.file("h"), c.history.empty() ? "\t\tin=\"/d/h@\"\n" : c.history);
        std::string dp = c.datapath;
        if (const auto p = dp.find("this-host"); p != std::string::npos) {
            // Zero-filled and passed with one byte less than its size, so the name stays
            // terminated even if gethostname cuts it.
            char host[256] = {};
            gethostname(host, sizeof host - 1);
            // The 9 is the length of "this-host". The row's remaining bytes are carried over by
            // position, so a NUL further on survives the replacement.
            dp = dp.substr(0, p) + vakdp::short_host(host) + dp.substr(p + 9);
        }
        if (!dp.empty()) write_file((c.home ? home : cwd).file(".datapath"), dp);
        ChildOptions opt;
        opt.cwd = cwd.path();
        opt.env["HOME"] = home.path();
        opt.unset_env.push_back("DATAPATH");
        const auto words = c.words;
        // Cases with a .datapath ask for the data path; the others look for "in" among the
        // parameters first and in the history only if it is not found there.
        const bool placing = !dp.empty();
        auto r = run_child(
            [&words, placing] {
                set_args(words, "./prog");
                // One byte less than the array is offered to the readers, which leaves the last
                // zero in place for printing.
                char in[64] = {};
                if (placing) {
                    std::string buf;
                    std::printf("%s", datapath(buf).c_str());
                } else if (getch("in", "s", in, sizeof in - 1) || auxpar("in", "s", in, "h", sizeof in - 1)) {
                    std::printf("%s", in);
                }
                return 0;
            },
            opt);
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "/d/h@");
            continue;
        }
        std::string message = c.message;
        // The home directory is known only at run time. A row with home set must have the word
        // HOME in its message, or replace would throw.
        if (c.home) message.replace(message.find("HOME"), 4, home.path());
        EXPECT_EQ(r.status, 23) << r.err;
        // The whole of standard error is compared, so the file must be named exactly and nothing
        // else may be written.
        EXPECT_EQ(r.err, "./prog: " + message + "\n");
    }
}
