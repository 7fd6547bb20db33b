// Outputs kept before a run first writes to them: every way a run stops
// after that puts each history and data file back byte for byte and removes
// what the run created; a run that ends well keeps what it wrote and leaves
// no copy behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guarded_exit.h"
#include "lib_child.h"
#include "vak_datapath.h"
#include "vak_handover.h"
#include "vak_hetch.h"
#include "vak_journal.h"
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

// Writes a history entry and, from byte at, 3000 bytes 'w' to tag t.
int write_to(const char* t, long long at = 0) {
    vakkeep_tag(t);
    vakkeep_tag(t);
    const int n1 = 77;
    auxputch("n1", "i", &n1, t);
    const std::string bytes(3000, 'w');
    if (sseek_l_l(t, at, 0) != at) return 97;
    if (srite_raw(t, bytes.data(), static_cast<long long>(bytes.size())) != 3000) return 98;
    return 0;
}

// Writes to update tag u, then ends the run.
int write_u(End e, long long at = 0) {
    auxinout("u");
    if (const int rc = write_to("u", at)) return rc;
    return end_run(e);
}

// Anything a run leaves in dir: a copy, partial copy, journal or link.
bool has_copy(const std::string& dir) {
    for (const auto& [name, bytes] : files_in(dir))
        for (const char* kind : {"before-run.", ".partial-copy."})
            if (name.find(kind) != std::string::npos) return true;
    return false;
}
bool has_copy(const TempDir& d) { return has_copy(d.path()); }

// An existing data set u in one file ("data").
void existing_u(const TempDir& d) {
    write_file(d.file("u.H"), "\t\tn1=4\n\t\tin=\"./u@\"\n");
    write_file(d.file("u@"), "data");
}

}  // namespace

// An existing data set in one file, one in two files (written across the
// end of the first; the second absent before the run) and a new one: a stop
// leaves the directory as it was, a good end changes the data set and leaves
// no copy.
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
        {"second file new", {"\t\tin=\"./u@;./u@1\"\n", std::string(kMB, 'a'), ""}, kMB - 1000},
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
                    if (!l.files[2].empty()) write_file(d.file("u@1"), l.files[2]);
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
    existing_u(d);
    const auto r = run_lib(d.path(), {"u=u.H"}, [] {
        signal(SIGHUP, SIG_IGN);
        write_u(End::sighup);
        return end_run(End::finished);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d.file("u@")), std::string(3000, 'w'));
    EXPECT_FALSE(has_copy(d));
}

namespace {

enum class Start { by_default, ignored, handled, ignored_by_the_library };
enum class Moment { set_up, written, fault };

struct SignalCase {
    std::string name;
    int sig;
    Start start = Start::by_default;
    Moment moment = Moment::written;
};

volatile sig_atomic_t g_handled = 0;
void note_signal(int) { g_handled = 1; }

// Opens an existing u and a new v (history and data) and, unless the signal
// comes during that set-up, writes to both; then the signal (or a fault).
int run_to_signal(const SignalCase& c) {
    prctl(PR_SET_DUMPABLE, 0);  // no core files
    if (c.start == Start::by_default) signal(c.sig, SIG_DFL);
    if (c.start == Start::ignored) signal(c.sig, SIG_IGN);
    if (c.start == Start::handled) signal(c.sig, note_signal);
    vakkeep_begin();
    auxinout("u");
    auxinout("v");
    if (sseek_l_l("v", 0, 0) != 0) return 96;
    if (c.moment != Moment::set_up)
        for (const char* t : {"u", "v"})
            if (const int rc = write_to(t)) return rc;
    if (c.moment == Moment::fault) {
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile char*>(page) = 1;
    } else {
        kill(getpid(), c.sig);
    }
    vakkeep_release();
    return c.start == Start::handled && !g_handled ? 95 : 0;
}

}  // namespace

// Every signal whose default action ends the process puts the outputs back
// (a new output created during the set-up is removed too) and then ends the
// process by that signal; one ignored or handled when the run began is left
// so, and the run goes on.
TEST(KeptOutputs, EverySignalThatEndsTheProcessPutsBack) {
    std::vector<SignalCase> cases;
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
                  SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS,
                  SIGRTMIN, SIGRTMAX})
        cases.push_back({sigabbrev_np(s) ? sigabbrev_np(s) : std::to_string(s), s});
    cases.push_back({"SIGINT during the set-up", SIGINT, Start::by_default, Moment::set_up});
    cases.push_back({"SIGQUIT during the set-up", SIGQUIT, Start::by_default, Moment::set_up});
    cases.push_back({"a fault", SIGSEGV, Start::by_default, Moment::fault});
    cases.push_back({"SIGPIPE, ignored by the library", SIGPIPE, Start::ignored_by_the_library});
    cases.push_back({"SIGUSR1, ignored", SIGUSR1, Start::ignored});
    cases.push_back({"SIGPROF, handled", SIGPROF, Start::handled});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        existing_u(d);
        const auto before = files_in(d);
        const auto r = run_lib(d.path(), {"u=u.H", "v=v.H"}, [&] { return run_to_signal(c); });
        EXPECT_FALSE(has_copy(d));
        if (c.start == Start::by_default) {
            EXPECT_EQ(r.status, 128 + c.sig) << r.err;
            EXPECT_EQ(files_in(d), before);
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(d.file("u@")), std::string(3000, 'w'));
            EXPECT_EQ(read_file(d.file("v.H@")), std::string(3000, 'w'));
        }
    }
}

namespace {

// The run whose number a name left by a run carries, or "".
std::string run_of(const std::string& name) {
    for (const std::string kind : {"before-run.", ".partial-copy."})
        if (std::size_t at = name.find(kind); at != std::string::npos) {
            at += kind.size();
            return name.substr(at, name.find('.', at) - at);
        }
    return "";
}

// What the next run does with what a killed run left, for every file in
// dirs: the killed run put right (rolled back or completed); the lines it
// said.
std::string recover(const std::vector<std::string>& dirs, const std::vector<std::string>& words = {}) {
    const auto r = run_lib(dirs.front(), words, [&] {
        for (const auto& dir : dirs)
            for (const auto& [name, bytes] : files_in(dir))
                vakjournal::put_right(std::filesystem::canonical(dir).string() + "/" + name, vakjournal::places_away(),
                                      "0", "next run", [](dev_t, ino_t) { return false; });
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    return r.err;
}

}  // namespace

// SIGKILL puts nothing back, but every file under a copy's name is a whole
// copy, killed in the middle of a copy or after the writes, and the journal
// lists each output the run created. The next run gives the directory as it
// was.
TEST(KeptOutputs, AKilledRunLeavesOnlyWholeCopiesUnderTheirName) {
    for (const bool in_copy : {true, false}) {
        SCOPED_TRACE(in_copy ? "killed in a copy" : "killed after the writes");
        TempDir d;
        write_file(d.file("u.H"), "\t\tn1=4\n\t\tin=\"./u@\"\n");
        std::string data(2 * kMB + 4096, 'd');
        for (std::size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i / 4096);
        write_file(d.file("u@"), data);
        const auto before = files_in(d);
        const auto r = run_lib(d.path(), {"u=u.H", "v=v.H"}, [&] {
            // The history's copy comes first, whole; then the data's first
            // piece (of a megabyte).
            if (in_copy)
                vakkeep_on_copy_progress([](long long copied) {
                    if (copied >= kMB) kill(getpid(), SIGKILL);
                });
            vakkeep_begin();
            auxinout("u");
            auxinout("v");
            for (const char* t : {"u", "v"})
                if (const int rc = write_to(t)) return rc;
            kill(getpid(), SIGKILL);
            return 0;
        });
        EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
        int copies = 0, partial = 0;
        for (const auto& [name, bytes] : files_in(d)) {
            if (const auto at = name.find(".before-run."); at != std::string::npos) {
                ++copies;
                ASSERT_TRUE(before.count(name.substr(0, at))) << name;
                EXPECT_TRUE(bytes == before.at(name.substr(0, at))) << name << " is not a whole copy";
            } else if (name.find(".partial-copy.") != std::string::npos) {
                ++partial;
                EXPECT_LT(bytes.size(), data.size());
            } else if (name.starts_with("before-run.")) {
                EXPECT_TRUE(name.ends_with(".journal")) << name;
                // v.H and v.H@ noted as created as they were opened.
                EXPECT_NE(bytes.find("created\tv.H@\t"), std::string::npos) << bytes;
            }
        }
        EXPECT_EQ(copies, in_copy ? 1 : 2);
        EXPECT_EQ(partial, in_copy ? 1 : 0);
        EXPECT_NE(recover({d.path()}).find("did not finish: it is rolled back"), std::string::npos);
        EXPECT_TRUE(files_in(d) == before);
    }
}

// The hand-over's wait for a reader takes the alarm signal for itself (an
// alarm ends the wait, not the run) and gives it back after: a later alarm
// puts back and ends the run.
TEST(KeptOutputs, TheHandOverWaitGivesTheAlarmBack) {
    TempDir d;
    existing_u(d);
    const auto before = files_in(d);
    const auto r = run_lib(d.path(), {"u=u.H"}, [] {
        auxinout("u");
        if (const int rc = write_to("u")) return rc;
        std::string port = "0";
        const int sock = opensock1(port, 0);
        const itimerval soon{{0, 0}, {0, 50000}};
        setitimer(ITIMER_REAL, &soon, nullptr);
        std::printf("wait %d\n", socklisten(sock, 10));
        std::fflush(stdout);
        kill(getpid(), SIGALRM);
        return 0;
    });
    EXPECT_EQ(r.status, 128 + SIGALRM) << r.err;
    EXPECT_EQ(r.out, "wait -1\n");
    EXPECT_EQ(files_in(d), before);
}

namespace {

ino_t inode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// An output the run may write in a directory it may not (named there, or
// through a link into it): the run works, its copies lie in the data path, a
// stop writes their bytes back into the same files (text its history's
// stream still held reaches the file before that, or never), a good end
// removes them.
TEST(KeptOutputs, OutputsInADirectoryTheRunCannotWriteAreKeptInTheDataPath) {
    for (const char* name : {"ro/u.H", "link.H"})
        for (const auto& e : {kEndings[0], kEndings[3], kEndings[5], kEndings[6]}) {
            SCOPED_TRACE(std::string(name) + ", " + e.name);
            TempDir d;
            const std::string ro = d.file("ro");
            ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
            write_file(ro + "/u.H", "\t\tn1=4\n\t\tin=\"" + ro + "/u@\"\n");
            write_file(ro + "/u@", "data");
            ASSERT_EQ(symlink("ro/u.H", d.file("link.H").c_str()), 0);
            ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
            const auto before = files_in(d), ro_before = files_in(ro);
            const ino_t history = inode(ro + "/u.H"), data = inode(ro + "/u@");
            const auto r = run_lib(d.path(), {std::string("u=") + name}, [&] {
                if (!obey_permissions()) return 90;
                // The directory cannot take a file.
                if (open((ro + "/probe").c_str(), O_WRONLY | O_CREAT, 0644) >= 0 || errno != EACCES) return 91;
                auxinout("u");
                vakkeep_tag("u");
                int copies = 0, journals = 0;
                for (const auto& [file, bytes] : files_in(d.path())) {
                    journals += file.starts_with("before-run.") && bytes.find("\tro/u.H\t") != std::string::npos;
                    copies += file.find(".before-run.") != std::string::npos;
                }
                std::printf("%d copies in the data path, %d journal\n", copies, journals);
                std::fflush(stdout);
                if (const int rc = write_to("u")) return rc;
                std::fputs("\t\tbuffered=1\n", tag_info("u", TAG_INQUIRE)->headfile);
                return end_run(e.end);
            });
            chmod(ro.c_str(), 0755);
            EXPECT_EQ(r.status, e.status) << r.err;
            EXPECT_TRUE(r.out.starts_with("2 copies in the data path, 1 journal\n")) << r.out;
            EXPECT_FALSE(has_copy(d) || has_copy(ro));
            if (e.end == End::finished) {
                EXPECT_EQ(read_file(ro + "/u@"), std::string(3000, 'w'));
            } else {
                EXPECT_EQ(files_in(d), before);
                EXPECT_EQ(files_in(ro), ro_before);
                EXPECT_EQ(inode(ro + "/u.H"), history);
                EXPECT_EQ(inode(ro + "/u@"), data);
            }
        }
}

// A run on an output that another running program keeps is refused before
// it writes (status 23, naming the output); the first run finishes and
// keeps what it wrote. The output existed, or the first run created it.
TEST(KeptOutputs, ASecondWriterIsRefusedBeforeItWrites) {
    const std::string driver = std::string(WEMVA_TEST_BIN_DIR) + "/keep_driver";
    for (const bool fresh : {false, true}) {
        SCOPED_TRACE(fresh ? "new output" : "existing output");
        TempDir d;
        if (!fresh) existing_u(d);
        const auto r = run_lib(d.path(), {"u=u.H"}, [&] {
            vakkeep_begin();
            auxinout("u");
            if (const int rc = write_to("u")) return rc;
            ChildOptions opt;
            opt.cwd = d.path();
            opt.env["DATAPATH"] = d.path() + "/";
            const auto second = run_program(driver, {"./keep_driver", "u=u.H"}, opt);
            std::printf("%d %s", second.status, second.err.c_str());
            return end_run(End::finished);
        });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "23 ./keep_driver: history \"u.H\" of tag u: another run is writing it; nothing was written\n");
        const std::string data = fresh ? "u.H@" : "u@";
        EXPECT_EQ(read_file(d.file(data)), std::string(3000, 'w'));
        EXPECT_NE(read_file(d.file("u.H")).find("n1=77"), std::string::npos);
        EXPECT_EQ(read_file(d.file("u.H")).find("n1=99"), std::string::npos);
        EXPECT_FALSE(has_copy(d));
    }
}

namespace {

// A journal of a run in dir, committed or not.
bool has_journal(const std::string& dir, bool committed) {
    for (const auto& [name, bytes] : files_in(dir))
        if (name.starts_with("before-run.") && name.ends_with(committed ? ".committed" : ".journal")) return true;
    return false;
}

// The good end's moment to signal: the removal step (-1: before the good end),
// the signal, and whether it reaches another thread than the one removing.
int g_step = 0, g_sig = 0;
bool g_other_thread = false;

void signal_at_removal(int step) {
    if (step != g_step) return;
    if (g_other_thread) {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, g_sig);
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
    }
    kill(getpid(), g_sig);
    // Until the other thread has taken it.
    for (sigset_t pending; g_other_thread && sigpending(&pending) == 0 && sigismember(&pending, g_sig);)
        usleep(1000);
    if (g_other_thread) usleep(20000);
}

}  // namespace

// A signal that comes while a finished run removes its copies, to the thread
// removing them or to another, is held: the copies all go, then the run ends
// by the signal with every output as written. After SIGKILL at any step the
// next run gives every output as written (the run committed), or as before
// when it came before the good end; never a mix.
TEST(KeptOutputs, TheGoodEndCannotBeSplit) {
    struct Case {
        int sig, step;
        bool other_thread = false;
    };
    std::vector<Case> cases = {{SIGTERM, 0}, {SIGTERM, 2}, {SIGTERM, 1, true}, {SIGINT, 4}, {SIGKILL, -1}};
    for (int step = 0; step <= 4; ++step) cases.push_back({SIGKILL, step});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(sigabbrev_np(c.sig)) + " at step " + std::to_string(c.step) +
                     (c.other_thread ? " in another thread" : ""));
        TempDir d;
        existing_u(d);
        const std::string sub = d.file("sub");
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        write_file(sub + "/w.H", "\t\tn1=4\n\t\tin=\"" + sub + "/w@\"\n");
        write_file(sub + "/w@", "wwww");
        const auto before = files_in(d), sub_before = files_in(sub);
        const auto r = run_lib(d.path(), {"u=u.H", "w=sub/w.H"}, [&] {
            g_step = c.step;
            g_sig = c.sig;
            g_other_thread = c.other_thread;
            std::thread([] {
                for (;;) pause();
            }).detach();
            vakkeep_on_removal(signal_at_removal);
            auxinout("u");
            auxinout("w");
            for (const char* t : {"u", "w"})
                if (const int rc = write_to(t)) return rc;
            if (c.step < 0) kill(getpid(), c.sig);
            vakkeep_release();
            return 0;
        });
        EXPECT_EQ(r.status, 128 + c.sig) << r.err;
        if (c.sig == SIGKILL) {
            // Where it stands is told by the journal's name alone.
            EXPECT_TRUE(has_journal(d.path(), c.step >= 0));
            EXPECT_FALSE(has_journal(d.path(), c.step < 0) || has_journal(sub, true) || has_journal(sub, false));
            recover({d.path(), sub});
        }
        EXPECT_FALSE(has_copy(d) || has_copy(sub));
        if (c.step < 0) {
            EXPECT_EQ(files_in(d), before);
            EXPECT_EQ(files_in(sub), sub_before);
        } else {
            EXPECT_EQ(read_file(d.file("u@")), std::string(3000, 'w'));
            EXPECT_EQ(read_file(sub + "/w@"), std::string(3000, 'w'));
            EXPECT_NE(read_file(d.file("u.H")).find("n1=77"), std::string::npos);
            EXPECT_NE(read_file(sub + "/w.H").find("n1=77"), std::string::npos);
        }
    }
}

// A signal just as a copy's file (or, away, its note) is made, or just as
// the run creates a new output's history, leaves no file of it: the name is
// listed before the file exists.
TEST(KeptOutputs, ASignalAsAFileIsMadeLeavesNoFile) {
    for (const char* where : {"beside", "away", "a new output"}) {
        SCOPED_TRACE(where);
        const bool away = std::strcmp(where, "away") == 0, created = std::strcmp(where, "a new output") == 0;
        TempDir d;
        const std::string dir = away ? d.file("ro") : d.path();
        if (away) { ASSERT_EQ(mkdir(dir.c_str(), 0755), 0); }
        if (!created) {
            write_file(dir + "/u.H", "\t\tn1=4\n\t\tin=\"" + dir + "/u@\"\n");
            write_file(dir + "/u@", "data");
        }
        if (away) { ASSERT_EQ(chmod(dir.c_str(), 0555), 0); }
        const auto before = files_in(d), dir_before = files_in(dir);
        const auto r = run_lib(d.path(), {"u=" + dir + "/u.H", "datapath=" + d.path() + "/"}, [&] {
            if (!obey_permissions()) return 90;
            vakkeep_on_copy_progress([](long long copied) {
                if (copied == 0) kill(getpid(), SIGTERM);
            });
            vakkeep_begin();
            auxinout("u");
            vakkeep_tag("u");
            return 0;
        });
        chmod(dir.c_str(), 0755);
        EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
        EXPECT_EQ(files_in(d), before);
        EXPECT_EQ(files_in(dir), dir_before);
        if (!created) continue;
        // Made with mode 0 until noted, a new output ends with the mode a
        // plain creation gives it.
        const auto done = run_lib(d.path(), {"u=u.H", "datapath=" + d.path() + "/"}, [&] {
            vakkeep_begin();
            const int rc = write_to("u");
            vakkeep_release();
            return rc;
        });
        EXPECT_EQ(done.status, 0) << done.err;
        const mode_t mask = umask(0);
        umask(mask);
        for (const char* f : {"u.H", "u.H@"}) {
            struct stat st;
            ASSERT_EQ(stat(d.file(f).c_str(), &st), 0) << f;
            EXPECT_EQ(st.st_mode & 07777, 0664 & ~mask) << f;
        }
    }
}

namespace {

// An output in ro (a directory the run cannot write), its copies kept away.
struct AwayOutput {
    TempDir d;
    std::string ro = d.file("ro");
    AwayOutput() {
        mkdir(ro.c_str(), 0755);
        write_file(ro + "/u.H", "\t\tn1=4\n\t\tin=\"" + ro + "/u@\"\n");
        write_file(ro + "/u@", "data");
        chmod(ro.c_str(), 0555);
    }
    ~AwayOutput() { chmod(ro.c_str(), 0755); }
};

// The copies (not notes) in dir and in the directories right under it.
int copies_under(const std::string& dir) {
    int n = 0;
    for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string name = f.path().filename().string();
        n += name.find(".before-run.") != std::string::npos && !name.ends_with(".path");
    }
    return n;
}

}  // namespace

// An output in a directory the run cannot write, the data path missing: the
// copies go to the per-user data directory, else to a private directory the
// run makes under TMPDIR and removes at its end; where neither can take them
// the run is refused before it writes, naming each place tried and why.
TEST(KeptOutputs, CopiesGoWhereTheRunCanWriteOrTheRefusalNamesEachPlace) {
    const std::string user = "wemva-keep-" + std::to_string(getpid());
    const std::string user_dir = "/tmp/" + user;
    struct Case {
        const char* name;
        bool user_dir, tmp;
        End end;
    };
    const Case cases[] = {
        {"private directory, finished", false, true, End::finished},
        {"private directory, SIGTERM", false, true, End::sigterm},
        {"per-user directory, SIGTERM", true, true, End::sigterm},
        {"per-user directory, finished", true, false, End::finished},
        {"no place", false, false, End::finished},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AwayOutput o;
        const std::string tmp = o.d.file("tmp");
        if (c.tmp) { ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0); }
        if (c.user_dir) { ASSERT_EQ(mkdir(user_dir.c_str(), 0700), 0); }
        const auto ro_before = files_in(o.ro);
        const auto r = run_lib(o.d.path(), {"u=ro/u.H", "datapath=" + o.d.file("missing") + "/"}, [&] {
            if (!obey_permissions()) return 90;
            setenv("USER", user.c_str(), 1);
            setenv("TMPDIR", tmp.c_str(), 1);
            if (vakdp::user_name() != user) return 80;
            auxinout("u");
            vakkeep_tag("u");
            std::printf("%d in the per-user directory, %d in the temporary directory\n",
                        c.user_dir ? copies_under(user_dir) : 0, c.tmp ? copies_under(tmp) : 0);
            std::fflush(stdout);
            if (const int rc = write_to("u")) return rc;
            return end_run(c.end);
        });
        if (r.status == 80) {
            rmdir(user_dir.c_str());
            GTEST_SKIP() << "the user name is not taken from USER here";
        }
        if (c.user_dir) {
            EXPECT_EQ(files_in(user_dir).size(), 0u);
            rmdir(user_dir.c_str());
        }
        if (c.tmp) { EXPECT_EQ(files_in(tmp).size(), 0u) << "the private directory is removed"; }
        if (!c.user_dir && !c.tmp) {
            EXPECT_EQ(r.status, 23);
            EXPECT_NE(r.err.find("history \"ro/u.H\" of tag u: the run cannot make its journal, so a stop of the "
                                 "run could not be put right; nothing was written (\"" +
                                 o.ro + "\": open: Permission denied; \"" + o.d.file("missing") +
                                 "/\": open: No such file or directory; \"/tmp//" + user +
                                 "/\": open: No such file or directory; \"" + tmp +
                                 "\": open: No such file or directory)\n"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(files_in(o.ro), ro_before);
            continue;
        }
        EXPECT_EQ(r.status, c.end == End::finished ? 0 : 128 + SIGTERM) << r.err;
        EXPECT_EQ(r.out, c.user_dir ? "2 in the per-user directory, 0 in the temporary directory\n"
                                    : "0 in the per-user directory, 2 in the temporary directory\n");
        if (c.end == End::finished)
            EXPECT_EQ(read_file(o.ro + "/u@"), std::string(3000, 'w'));
        else
            EXPECT_EQ(files_in(o.ro), ro_before);
    }
}

// Two outputs of the same name in two directories the run cannot write keep
// their copies in the data path, told apart by the journal: a stop puts each
// back into its own file, and so does the next run after SIGKILL.
TEST(KeptOutputs, SameNamedOutputsKeptAwayAreToldApart) {
    for (const int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        TempDir d;
        const std::string dp = d.file("dp");
        ASSERT_EQ(mkdir(dp.c_str(), 0755), 0);
        std::vector<std::string> dirs = {d.file("ro1"), d.file("ro2")};
        for (const auto& dir : dirs) {
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            write_file(dir + "/x.H", "\t\tn1=4\n\t\tin=\"" + dir + "/x.H@\"\n");
            write_file(dir + "/x.H@", "bytes of " + dir);
            ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
        }
        const auto one = files_in(dirs[0]), two = files_in(dirs[1]);
        const auto r = run_lib(d.path(), {"a=ro1/x.H", "b=ro2/x.H", "datapath=" + dp + "/"}, [&] {
            if (!obey_permissions()) return 90;
            auxinout("a");
            auxinout("b");
            for (const char* t : {"a", "b"})
                if (const int rc = write_to(t)) return rc;
            kill(getpid(), sig);
            return 0;
        });
        for (const auto& dir : dirs) chmod(dir.c_str(), 0755);
        EXPECT_EQ(r.status, 128 + sig) << r.err;
        if (sig == SIGKILL) {
            EXPECT_EQ(copies_under(dp), 4);
            recover({dirs[0], dirs[1], dp}, {"datapath=" + dp + "/"});
        }
        EXPECT_EQ(files_in(dp).size(), 0u);
        EXPECT_EQ(files_in(dirs[0]), one);
        EXPECT_EQ(files_in(dirs[1]), two);
    }
}

// One writer from the open: a run that has opened its output (and read its
// history) but not written yet holds every file of it, so a second writer is
// refused at its open, having read and written nothing; the first then
// writes and ends well. A tag the first run opened for update without
// writing it (an input) is held under a shared lock: the second writer is
// refused as well, naming the reader, and nothing changes.
TEST(KeptOutputs, ASecondWriterIsRefusedAtItsOpen) {
    const std::string driver = std::string(WEMVA_TEST_BIN_DIR) + "/keep_driver";
    struct Case {
        const char* name;
        bool writes;             // the first run writes u
        const char* second_u;    // the second run's history of u
        const char* refusal;     // the file named
    };
    const Case cases[] = {
        {"same history", true, "u.H", "history \"u.H\""},
        {"another history, the second data file shared", true, "v.H", "data file \"./u@1\""},
        {"input of the first run", false, "u.H", "history \"u.H\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        write_file(d.file("u.H"), "\t\tin=\"./u@;./u@1\"\n");
        write_file(d.file("v.H"), "\t\tin=\"./v@;./u@1\"\n");
        write_file(d.file("u@"), std::string(kMB, 'a'));
        write_file(d.file("u@1"), "b");
        write_file(d.file("v@"), std::string(kMB, 'v'));
        const auto r = run_lib(d.path(), {"u=u.H", "filesize=1"}, [&] {
            vakkeep_begin();
            if (c.writes) vakkeep_output("u");
            auxinout("u");
            const auto before = files_in(d.path());
            ChildOptions opt;
            opt.cwd = d.path();
            opt.env["DATAPATH"] = d.path() + "/";
            const std::string u = std::string("u=") + c.second_u;
            const auto second = run_program(driver, {"./keep_driver", u, "filesize=1"}, opt);
            std::printf("%d|%s|%s|%s\n", second.status, second.out.c_str(), second.err.c_str(),
                        files_in(d.path()) == before ? "unchanged" : "changed");
            if (!c.writes) return 0;
            if (const int rc = write_to("u", kMB - 1000)) return rc;
            return end_run(End::finished);
        });
        ASSERT_EQ(r.status, 0) << r.err;
        // The message on both streams, and no "opened".
        const std::string said = std::string("./keep_driver: ") + c.refusal + " of tag u: another run is " +
                                 (c.writes ? "writing" : "reading") + " it; nothing was written\n";
        EXPECT_EQ(r.out, "23|" + said + "|" + said + "|unchanged\n");
        if (c.writes) {
            EXPECT_EQ(read_file(d.file("u@")), std::string(kMB - 1000, 'a') + std::string(1000, 'w'));
            EXPECT_EQ(read_file(d.file("u@1")), std::string(2000, 'w'));
            EXPECT_NE(read_file(d.file("u.H")).find("n1=77"), std::string::npos);
            EXPECT_EQ(read_file(d.file(c.second_u)).find("n1=99"), std::string::npos);
            EXPECT_FALSE(has_copy(d));
        } else {
            EXPECT_EQ(read_file(d.file("u@")), std::string(kMB, 'a'));
        }
    }
}

namespace {

// The number of the run that left files in dirs, or "".
std::string run_in(const std::vector<std::string>& dirs) {
    for (const auto& dir : dirs)
        for (const auto& [name, bytes] : files_in(dir))
            if (const std::string run = run_of(name); !run.empty()) return run;
    return "";
}

// When SIGKILL ends a run: never, within the copy of u's data, after the
// writes, at a step of the good end, or as it puts a killed run right (at
// its first rename or removal).
enum class Kill { none, in_a_copy, after_the_writes, in_the_good_end, in_putting_right };
// Where the copies of u lie.
enum class Away { no, data_path, private_dir };

int g_kill_step = 0;

void kill_in_a_copy(long long copied) {
    if (copied >= kMB) kill(getpid(), SIGKILL);
}
void kill_at_step(int step) {
    if (step == g_kill_step) kill(getpid(), SIGKILL);
}

// This program's rename and unlink: SIGKILL at the first once set.
bool g_kill_at_change = false;

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    if (g_kill_at_change) kill(getpid(), SIGKILL);
    return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

extern "C" int unlink(const char* path) {
    if (g_kill_at_change) kill(getpid(), SIGKILL);
    return static_cast<int>(syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

namespace {

// Runs on the tags (words "t=history") of the data path word dp with
// TMPDIR tmp: opens and writes each (unless not writing), then ends well
// unless killed.
ChildResult run_on(const std::string& dir, std::vector<std::string> tags, const std::string& dp,
                   const std::string& tmp, Kill kill = Kill::none, int step = -1, bool writing = true) {
    std::vector<std::string> words = tags;
    words.push_back(dp);
    return run_lib(dir, words, [&] {
        if (!obey_permissions()) return 90;
        setenv("TMPDIR", tmp.c_str(), 1);
        g_kill_step = step;
        if (kill == Kill::in_a_copy) vakkeep_on_copy_progress(kill_in_a_copy);
        if (kill == Kill::in_the_good_end) vakkeep_on_removal(kill_at_step);
        g_kill_at_change = kill == Kill::in_putting_right;
        vakkeep_begin();
        for (auto& t : tags) {
            t.resize(1);
            vakkeep_output(t.c_str());
            auxinout(t.c_str());
        }
        for (const auto& t : tags)
            if (const int rc = writing ? write_to(t.c_str()) : 0) return rc;
        if (kill == Kill::after_the_writes) ::kill(getpid(), SIGKILL);
        vakkeep_release();
        return 0;
    });
}


// A stop taken by a worker thread while the main thread goes on (it copies or
// writes an output kept away): the moment, and what the worker takes.
enum class Held { copy, write };

struct ThreadStop {
    const char* name;
    Held at;
    int sig;  // SIGSEGV: a fault of the worker
};

std::atomic<pid_t> g_worker{0};
std::atomic<bool> g_fault{false}, g_went_on{false};
const ThreadStop* g_stop = nullptr;
std::string g_dp;

// The worker: waits, then faults when told to.
void worker() {
    g_worker.store(static_cast<pid_t>(syscall(SYS_gettid)));
    while (!g_fault.load()) usleep(1000);
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile char*>(page) = 1;
}

bool holds(const std::string& dir, const char* part) {
    for (const auto& [name, bytes] : files_in(dir))
        if (name.find(part) != std::string::npos) return true;
    return false;
}

// The stop on the worker; then, once the put-back has visibly begun (what
// the run had of part in the data path is gone), the main thread goes on.
void stop_on_the_worker(const char* part) {
    if (g_stop->sig == SIGSEGV)
        g_fault.store(true);
    else
        syscall(SYS_tgkill, getpid(), g_worker.load(), g_stop->sig);
    for (int i = 0; i < 5000 && holds(g_dp, part); ++i) usleep(1000);
}

// A signal cleanup, after the put-back: the process ends once the main
// thread has gone on (or could not, for a while).
void after_the_put_back() {
    for (int i = 0; i < 300 && !g_went_on.load(); ++i) usleep(1000);
}

}  // namespace

// A run after a killed one on the same outputs puts it right by itself as it
// opens the first file the killed run left something for: every output as
// before (the killed run rolled back: copies back, outputs it created
// removed) or, where it committed, as written, with nothing of it left in
// any place, said in one line; a run killed while it puts right leaves it
// for the next, which does the same. A run after that has nothing to say.
TEST(KeptOutputs, ARunAfterAKilledOnePutsItRight) {
    struct Case {
        const char* name;
        Kill kill;
        Away away = Away::no;
        int step = -1;  // of the good end
    };
    const Case cases[] = {
        {"in a copy", Kill::in_a_copy},
        {"after the writes", Kill::after_the_writes},
        {"after the writes, copies in the data path", Kill::after_the_writes, Away::data_path},
        {"after the writes, copies in a private directory", Kill::after_the_writes, Away::private_dir},
        {"in the good end, committed", Kill::in_the_good_end, Away::no, 0},
        {"in the good end, the data's copy removed", Kill::in_the_good_end, Away::no, 1},
    };
    for (const auto& c : cases)
        for (const bool twice : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (twice ? ", the next run killed too" : ""));
            TempDir d;
            const std::string ro = d.file("ro"), dp = d.file("dp"), tmp = d.file("tmp");
            for (const auto& dir : {ro, dp, tmp}) ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            const std::string u = (c.away == Away::no ? d.path() : ro) + "/u.H";
            write_file(u, "\t\tn1=4\n\t\tin=\"" + u + "@\"\n");
            write_file(u + "@", std::string(2 * kMB, 'd'));
            if (c.away != Away::no) { ASSERT_EQ(chmod(ro.c_str(), 0555), 0); }
            // Without a data path there is no new output: v is new elsewhere.
            const bool new_v = c.away != Away::private_dir;
            const std::string data_path = "datapath=" + (new_v ? dp : d.file("missing")) + "/";
            std::vector<std::string> tags = {"u=" + u};
            if (new_v) tags.push_back("v=v.H");
            const auto before = files_in(d), ro_before = files_in(ro), dp_before = files_in(dp);

            const auto killed = run_on(d.path(), tags, data_path, tmp, c.kill, c.step);
            ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
            std::vector<std::string> places = {d.path(), ro, dp};
            // The private directory (beside the journal, which falls back to
            // TMPDIR there).
            for (const auto& [name, bytes] : files_in(tmp))
                if (std::filesystem::is_directory(tmp + "/" + name)) places.push_back(tmp + "/" + name);
            ASSERT_EQ(places.size(), c.away == Away::private_dir ? 4u : 3u);
            const std::string run = run_in(places);
            ASSERT_FALSE(run.empty());
            const bool finished = c.kill == Kill::in_the_good_end;
            if (twice) {
                // Killed as it puts back the history (or removes its copy).
                const auto r = run_on(d.path(), {tags[0]}, data_path, tmp, Kill::in_putting_right);
                ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
            }
            // The next run opens only u: the killed run is put right whole.
            const auto r = run_on(d.path(), {tags[0]}, data_path, tmp, Kill::none, -1, false);
            EXPECT_EQ(r.status, 0) << r.err;
            const std::string line = "history \"" + u + "\" of tag u: run " + run +
                                     (finished ? " had finished but not cleaned up: its clean-up is completed"
                                               : " did not finish: it is rolled back, every file it changed put "
                                                 "back as before it and every file it created removed") +
                                     " (journal '";
            EXPECT_TRUE(r.err.starts_with(line)) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(run_in({d.path(), ro, dp, tmp}), "");
            EXPECT_EQ(files_in(tmp).size(), 0u);
            if (finished) {
                EXPECT_NE(read_file(d.file("u.H")).find("n1=77"), std::string::npos);
                EXPECT_EQ(read_file(d.file("u.H@")).substr(0, 3000), std::string(3000, 'w'));
                EXPECT_EQ(read_file(dp + "/v.H@"), std::string(3000, 'w'));
            } else {
                EXPECT_EQ(files_in(d), before);
                EXPECT_EQ(files_in(ro), ro_before);
                EXPECT_EQ(files_in(dp), dp_before);
            }
            const auto again = run_on(d.path(), tags, data_path, tmp);
            EXPECT_EQ(again.status, 0) << again.err;
            EXPECT_EQ(again.err, "");
            EXPECT_EQ(run_in({d.path(), ro, dp, tmp}), "");
            chmod(ro.c_str(), 0755);
        }
}

// In a directory others can write (a shared data path, /tmp), only the
// user's own leftovers and the directory owner's count: a journal naming the
// user's output planted there by another user, with its "copy", is left
// alone and the run goes on; the same files of the user's own are the user's
// run to put right, which the run does. A journal of another user in a
// directory of the user's refuses the run, touching nothing.
TEST(KeptOutputs, LeftoversOfAnotherUserInASharedPlaceDoNotCount) {
    if (const std::string why = cannot_give_files_to(12345); !why.empty()) GTEST_SKIP() << why;
    enum Whose { theirs, own, theirs_in_own_dir };
    for (const Whose whose : {theirs, own, theirs_in_own_dir}) {
        SCOPED_TRACE(whose == theirs ? "planted by another user" : whose == own ? "the user's own"
                                                                                 : "another user's, beside the output");
        TempDir d;
        const std::string shared = d.file("shared"), tmp = d.file("tmp");
        for (const auto& dir : {shared, tmp}) ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        for (const auto& dir : {shared, tmp}) ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
        existing_u(d);
        const std::string place = whose == theirs_in_own_dir ? d.path() : shared;
        const std::string journal = place + "/before-run.77.journal", copy = shared + "/u.H.before-run.77.1";
        write_file(journal, "wemva run journal 1\nkeep\t" + d.file("u.H") + "\t" + copy + "\n");
        write_file(copy, "planted");
        if (whose != own) {
            for (const auto& f : {journal, copy}) ASSERT_EQ(lchown(f.c_str(), 12345, -1), 0);
        }
        const auto before = files_in(d);
        const auto r = run_on(d.path(), {"u=u.H"}, "datapath=" + shared + "/", tmp);
        if (whose == theirs) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(read_file(copy), "planted");
        } else if (whose == own) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("run 77 did not finish: it is rolled back"), std::string::npos) << r.err;
            EXPECT_FALSE(has_copy(shared));
        } else {
            EXPECT_EQ(r.status, 23) << r.err;
            EXPECT_EQ(r.err, "./prog: history \"u.H\" of tag u: run 77 did not end well and cannot be put right: its "
                             "journal '" + journal + "' is not yours; nothing was read or written\n");
            EXPECT_EQ(files_in(d), before);
            EXPECT_EQ(read_file(copy), "planted");
        }
    }
}

// A stop on any thread stops every writer first: a signal sent to a worker
// thread, or a fault of it, while the main thread copies or writes an output
// kept away (the main thread goes on once the put-back has begun). The main
// thread copies, lists and writes nothing more: every output is as before,
// no place holds anything of the run, and the process ends by the signal.
TEST(KeptOutputs, AStopOnAnyThreadStopsEveryWriterFirst) {
    const ThreadStop stops[] = {
        {"SIGTERM to a worker during a copy", Held::copy, SIGTERM},
        {"SIGTERM to a worker between writes", Held::write, SIGTERM},
        {"a fault of a worker during a copy", Held::copy, SIGSEGV},
        {"a fault of a worker between writes", Held::write, SIGSEGV},
    };
    const std::string user = "wemva-stop-" + std::to_string(getpid());
    const std::string user_dir = "/tmp/" + user;
    for (const ThreadStop& c : stops) {
        SCOPED_TRACE(c.name);
        AwayOutput o;
        chmod(o.ro.c_str(), 0755);
        write_file(o.ro + "/u@", std::string(3 * kMB, 'd'));
        chmod(o.ro.c_str(), 0555);
        const std::string dp = o.d.file("dp"), tmp = o.d.file("tmp");
        ASSERT_EQ(mkdir(dp.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(user_dir.c_str(), 0700), 0);
        const auto ro_before = files_in(o.ro);
        const auto r = run_lib(o.d.path(), {"u=ro/u.H", "datapath=" + dp + "/"}, [&] {
            if (!obey_permissions()) return 90;
            prctl(PR_SET_DUMPABLE, 0);  // no core files
            signal(c.sig, SIG_DFL);     // as in a program (a sanitizer's handler gone)
            setenv("USER", user.c_str(), 1);
            setenv("TMPDIR", tmp.c_str(), 1);
            if (vakdp::user_name() != user) return 80;
            g_stop = &c;
            g_dp = dp;
            std::thread(worker).detach();
            while (g_worker.load() == 0) usleep(1000);
            core::add_signal_cleanup(after_the_put_back);
            if (c.at == Held::copy)
                vakkeep_on_copy_progress([](long long copied) {
                    if (copied >= kMB && !g_went_on.load()) stop_on_the_worker(".partial-copy.");
                });
            auxinout("u");
            if (const int rc = write_to("u")) return rc;
            if (c.at == Held::write) {
                stop_on_the_worker(".before-run.");
                if (const int rc = write_to("u", 100)) return rc;
            }
            g_went_on.store(true);
            for (;;) pause();
        });
        chmod(o.ro.c_str(), 0755);
        if (r.status == 80) {
            rmdir(user_dir.c_str());
            GTEST_SKIP() << "the user name is not taken from USER here";
        }
        EXPECT_EQ(r.status, 128 + c.sig) << r.err;
        EXPECT_TRUE(files_in(o.ro) == ro_before) << "the output as before";
        for (const auto& place : {dp, user_dir, tmp}) EXPECT_EQ(files_in(place).size(), 0u) << place;
        std::filesystem::remove_all(user_dir);
    }
}

namespace {

// The files fsync reached while noted (this program's fsync, which then
// syncs as the C library's does).
bool g_note_syncs = false;
std::set<std::pair<dev_t, ino_t>> g_synced;

}  // namespace

extern "C" int fsync(int fd) {
    struct stat st;
    if (g_note_syncs && fstat(fd, &st) == 0) g_synced.insert({st.st_dev, st.st_ino});
    return static_cast<int>(syscall(SYS_fsync, fd));
}

// A run that ends well has every file of its outputs synced (the one it kept,
// the one it created; history and data) before it commits: else, after a
// crash, the next run could delete the copies of outputs whose last writes
// never reached the disk.
TEST(KeptOutputs, TheOutputsAreSyncedBeforeTheRunCommits) {
    TempDir d;
    existing_u(d);
    const auto r = run_lib(d.path(), {"u=u.H", "v=v.H"}, [] {
        auxinout("u");
        auxinout("v");
        for (const char* t : {"u", "v"})
            if (const int rc = write_to(t)) return rc;
        vakkeep_on_removal([](int step) {
            if (step != 0) return;
            for (const char* f : {"u.H", "u@", "v.H", "v.H@"}) {
                struct stat st;
                const bool synced = stat(f, &st) == 0 && g_synced.count({st.st_dev, st.st_ino});
                std::printf("%s %s\n", f, synced ? "synced" : "not synced");
            }
        });
        g_note_syncs = true;
        vakkeep_release();
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "u.H synced\nu@ synced\nv.H synced\nv.H@ synced\n");
    EXPECT_FALSE(has_copy(d));
}

// An output can be made wherever the user can write, the root directory
// included (its journal there too): a good end keeps it, a stop removes it,
// and neither leaves anything of the run.
TEST(KeptOutputs, AnOutputInTheRootDirectory) {
    if (access("/", W_OK) != 0) GTEST_SKIP() << "the root directory cannot be written here";
    for (const auto& e : {kEndings[0], kEndings[6]}) {
        SCOPED_TRACE(e.name);
        TempDir d;
        const std::string name = "/wemva-keep-" + std::to_string(getpid()) + ".H";
        const auto leftovers = [] {
            for (const auto& [file, bytes] : files_in(std::string("/")))
                if (file.starts_with("before-run.") || file.find(".before-run.") != std::string::npos) return true;
            return false;
        };
        ASSERT_FALSE(leftovers());
        const auto r = run_lib(d.path(), {"u=" + name}, [&] {
            vakkeep_begin();
            vakkeep_output("u");
            auxinout("u");
            if (const int rc = write_to("u")) return rc;
            return end_run(e.end);
        });
        EXPECT_EQ(r.status, e.status) << r.err;
        struct stat st;
        EXPECT_EQ(stat(name.c_str(), &st) == 0, e.end == End::finished);
        EXPECT_FALSE(leftovers());
        unlink(name.c_str());
        unlink(d.file(name.substr(1) + "@").c_str());
    }
}
