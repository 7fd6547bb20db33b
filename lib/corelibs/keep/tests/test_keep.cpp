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
#include "keep_5_journal_putright.h"
#include "keep_6_outputs.h"
#include "lib_child.h"
#include "vak_datapath.h"
#include "vak_handover.h"
#include "vak_hetch.h"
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
    vakstr_keep(t);
    vakstr_keep(t);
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
TEST(Keeping, PutBackByEveryStopAndReleasedAtTheEnd) {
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

// The keeping asks nothing of the tags above it: a file named to it with no
// tag open is put back by every stop and left as written by a good end.
TEST(Keeping, AFileNamedWithNoTagOpen) {
    for (const auto& e : kEndings) {
        SCOPED_TRACE(e.name);
        TempDir d;
        write_file(d.file("f"), "before");
        const auto before = files_in(d);
        const auto r = run_lib(d.path(), {}, [&] {
            vakkeep_begin();
            vakkeep_tag("f", {{"f", "data file"}});
            const int fd = open("f", O_WRONLY | O_CLOEXEC);
            if (fd < 0 || !vakkeep_gated([&] { return ftruncate(fd, 0) == 0 && write(fd, "after", 5) == 5; }))
                return 97;
            close(fd);
            return end_run(e.end);
        });
        EXPECT_EQ(r.status, e.status) << r.err;
        EXPECT_FALSE(has_copy(d));
        if (e.end == End::finished) EXPECT_EQ(read_file(d.file("f")), "after");
        else EXPECT_EQ(files_in(d), before);
    }
}

// A signal the run was started to ignore stays ignored: the run goes on.
TEST(Keeping, IgnoredSignalStaysIgnored) {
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
enum class Moment { set_up, written };

struct SignalCase {
    std::string name;
    int sig;
    Start start = Start::by_default;
    Moment moment = Moment::written;
};

volatile sig_atomic_t g_handled = 0;
void note_signal(int) { g_handled = 1; }

// Opens an existing u and a new v (history and data) and, unless the signal
// comes during that set-up, writes to both; then the signal.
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
    kill(getpid(), c.sig);
    vakkeep_release();
    return c.start == Start::handled && !g_handled ? 95 : 0;
}

}  // namespace

// Every signal whose default action ends the process, sent to it, puts the
// outputs back (a new output created during the set-up is removed too) and
// then ends the process by that signal; one ignored or handled when the run
// began is left so, and the run goes on.
TEST(Keeping, EverySignalThatEndsTheProcessPutsBack) {
    std::vector<SignalCase> cases;
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
                  SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS,
                  SIGRTMIN, SIGRTMAX})
        cases.push_back({sigabbrev_np(s) ? sigabbrev_np(s) : std::to_string(s), s});
    cases.push_back({"SIGINT during the set-up", SIGINT, Start::by_default, Moment::set_up});
    cases.push_back({"SIGQUIT during the set-up", SIGQUIT, Start::by_default, Moment::set_up});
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
                vakjournal::put_right_dead(std::filesystem::canonical(dir).string() + "/" + name, "0", "next run",
                                      [](dev_t, ino_t) { return false; });
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    return r.err;
}

}  // namespace

// SIGKILL puts nothing back, but every file under a copy's name is a whole
// copy (none yet while the copies are made), killed in the middle of a copy or after the writes, and the journal
// lists each output the run created. The next run gives the directory as it
// was.
TEST(Keeping, AKilledRunLeavesOnlyWholeCopiesUnderTheirName) {
    for (const bool in_copy : {true, false}) {
        SCOPED_TRACE(in_copy ? "killed in a copy" : "killed after the writes");
        TempDir d;
        write_file(d.file("u.H"), "\t\tn1=4\n\t\tin=\"./u@\"\n");
        std::string data(2 * kMB + 4096, 'd');
        for (std::size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i / 4096);
        write_file(d.file("u@"), data);
        const auto before = files_in(d);
        const auto r = run_lib(d.path(), {"u=u.H", "v=v.H"}, [&] {
            // A tag's partial copies are all made before any takes its
            // name: the history's whole, then the data's first piece (of a
            // megabyte).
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
        EXPECT_EQ(copies, in_copy ? 0 : 2);
        EXPECT_EQ(partial, in_copy ? 2 : 0);
        EXPECT_NE(recover({d.path()}).find("did not finish: it is rolled back"), std::string::npos);
        EXPECT_TRUE(files_in(d) == before);
    }
}

// The hand-over's wait for a reader takes the alarm signal for itself (an
// alarm ends the wait, not the run) and gives it back after: a later alarm
// puts back and ends the run.
TEST(Keeping, TheHandOverWaitGivesTheAlarmBack) {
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

// An output in a directory that takes no new file (named there, or through
// a link into it): neither its copy nor the run's journal could lie beside
// it, where a later run looks, so the run is refused before it changes
// anything, naming the directory.
TEST(Keeping, AnOutputWhoseDirectoryTakesNoNewFileIsRefused) {
    for (const char* name : {"ro/u.H", "link.H"}) {
        SCOPED_TRACE(name);
        TempDir d;
        const std::string ro = d.file("ro");
        ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
        write_file(ro + "/u.H", "\t\tn1=4\n\t\tin=\"" + ro + "/u@\"\n");
        write_file(ro + "/u@", "data");
        ASSERT_EQ(symlink("ro/u.H", d.file("link.H").c_str()), 0);
        ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
        const auto before = files_in(d), ro_before = files_in(ro);
        const auto r = run_lib(d.path(), {std::string("u=") + name, "datapath=" + d.path() + "/"}, [&] {
            if (!obey_permissions()) return 90;
            // The directory cannot take a file.
            if (open((ro + "/probe").c_str(), O_WRONLY | O_CREAT, 0644) >= 0 || errno != EACCES) return 91;
            auxinout("u");
            vakstr_keep("u");
            return write_to("u");
        });
        chmod(ro.c_str(), 0755);
        EXPECT_EQ(r.status, 23) << r.err;
        EXPECT_EQ(r.err, "./prog: history \"" + std::string(name) + "\" of tag u: its directory '" + ro +
                             "' takes no new file (Permission denied), so no copy of it can be kept beside it; "
                             "write the output in a directory that takes new files; nothing was written\n");
        EXPECT_EQ(files_in(d), before);
        EXPECT_EQ(files_in(ro), ro_before);
    }
}

// A run on an output that another running program keeps is refused before
// it writes (status 23, naming the output); the first run finishes and
// keeps what it wrote. The output existed, or the first run created it.
TEST(Keeping, ASecondWriterIsRefusedBeforeItWrites) {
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
        EXPECT_EQ(r.out, "23 ./keep_driver: history \"u.H\" of tag u: another run is writing it; run this command again once that run has ended; nothing was written\n");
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
TEST(Keeping, TheGoodEndCannotBeSplit) {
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

// A signal just as a copy's file is made, or just as the run creates a new
// output's history, leaves no file of it: the name is listed before the
// file exists.
TEST(Keeping, ASignalAsAFileIsMadeLeavesNoFile) {
    for (const bool created : {false, true}) {
        SCOPED_TRACE(created ? "a new output" : "a copy");
        TempDir d;
        const std::string dir = d.path();
        if (!created) {
            write_file(dir + "/u.H", "\t\tn1=4\n\t\tin=\"" + dir + "/u@\"\n");
            write_file(dir + "/u@", "data");
        }
        const auto before = files_in(d);
        const auto r = run_lib(d.path(), {"u=" + dir + "/u.H", "datapath=" + d.path() + "/"}, [&] {
            if (!obey_permissions()) return 90;
            vakkeep_on_copy_progress([](long long copied) {
                if (copied == 0) kill(getpid(), SIGTERM);
            });
            vakkeep_begin();
            auxinout("u");
            vakstr_keep("u");
            return 0;
        });
        EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
        EXPECT_EQ(files_in(d), before);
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

// One writer from the open: a run that has opened its output (and read its
// history) but not written yet holds every file of it, so a second writer is
// refused at its open, having read and written nothing; the first then
// writes and ends well. A tag the first run opened for update without
// writing it (an input) is held under a shared lock: the second writer is
// refused as well, naming the reader, and nothing changes.
TEST(Keeping, ASecondWriterIsRefusedAtItsOpen) {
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
                                 (c.writes ? "writing" : "reading") +
                                 " it; run this command again once that run has ended; nothing was written\n";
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
// writes an output kept away): the moment, and the signal the worker takes.
enum class Held { copy, write };

struct ThreadStop {
    const char* name;
    Held at;
    int sig;
};

std::atomic<pid_t> g_worker{0};
std::atomic<bool> g_went_on{false};
const ThreadStop* g_stop = nullptr;
std::string g_dp;

// The worker: waits for its signal.
void worker() {
    g_worker.store(static_cast<pid_t>(syscall(SYS_gettid)));
    for (;;) pause();
}

bool holds(const std::string& dir, const char* part) {
    for (const auto& [name, bytes] : files_in(dir))
        if (name.find(part) != std::string::npos) return true;
    return false;
}

// The stop on the worker; then, once the put-back has visibly begun (what
// the run had of part in the data path is gone), the main thread goes on.
void stop_on_the_worker(const char* part) {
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
TEST(Keeping, ARunAfterAKilledOnePutsItRight) {
    struct Case {
        const char* name;
        Kill kill;
        bool in_ro = false;  // u in a directory of its own
        int step = -1;       // of the good end
    };
    const Case cases[] = {
        {"in a copy", Kill::in_a_copy},
        {"after the writes", Kill::after_the_writes},
        {"after the writes, u in another directory", Kill::after_the_writes, true},
        {"in the good end, committed", Kill::in_the_good_end, false, 0},
        {"in the good end, the data's copy removed", Kill::in_the_good_end, false, 1},
    };
    for (const auto& c : cases)
        for (const bool twice : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (twice ? ", the next run killed too" : ""));
            TempDir d;
            const std::string ro = d.file("ro"), dp = d.file("dp"), tmp = d.file("tmp");
            for (const auto& dir : {ro, dp, tmp}) ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            const std::string u = (c.in_ro ? ro : d.path()) + "/u.H";
            write_file(u, "\t\tn1=4\n\t\tin=\"" + u + "@\"\n");
            write_file(u + "@", std::string(2 * kMB, 'd'));
            const std::string data_path = "datapath=" + dp + "/";
            const std::vector<std::string> tags = {"u=" + u, "v=v.H"};
            const auto before = files_in(d), ro_before = files_in(ro), dp_before = files_in(dp);

            const auto killed = run_on(d.path(), tags, data_path, tmp, c.kill, c.step);
            ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
            const std::string run = run_in({d.path(), ro, dp});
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

// Another user's journal naming the user's output, with its copy beside
// it: in a directory others can write (a shared data path), where that user
// could not have changed the user's file, it concerns nothing and the run
// ends well, touching it not; in a directory of the user's it is a run only
// its owner can put right, and the run is refused naming that owner,
// touching nothing. The same files of the user's own are the user's run to
// put right, which the run does.
TEST(Keeping, LeftoversOfAnotherUserAreTheirsToPutRight) {
    if (const std::string why = cannot_give_files_to(12345); !why.empty()) GTEST_SKIP() << why;
    enum Whose { theirs, own, theirs_in_own_dir };
    for (const Whose whose : {theirs, own, theirs_in_own_dir}) {
        SCOPED_TRACE(whose == theirs ? "planted by another user" : whose == own ? "the user's own"
                                                                                 : "another user's, beside the output");
        TempDir d;
        const std::string shared = d.file("shared"), tmp = d.file("tmp");
        for (const auto& dir : {shared, tmp}) ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        for (const auto& dir : {shared, tmp}) ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
        // u's data in the shared place.
        write_file(d.file("u.H"), "\t\tn1=4\n\t\tin=\"" + shared + "/u@\"\n");
        write_file(shared + "/u@", "data");
        const bool own_dir = whose == theirs_in_own_dir;
        const std::string place = own_dir ? d.path() : shared, file = own_dir ? d.file("u.H") : shared + "/u@";
        const std::string journal = place + "/before-run.77.journal", copy = file + ".before-run.77";
        write_file(journal, "wemva run journal 1\nkeep\t" + file + "\t\n");
        write_file(copy, "planted");
        if (whose != own) {
            for (const auto& f : {journal, copy}) ASSERT_EQ(lchown(f.c_str(), 12345, -1), 0);
        }
        const auto before = files_in(d);
        const auto r = run_on(d.path(), {"u=u.H"}, "datapath=" + shared + "/", tmp);
        if (whose == own) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("run 77 did not finish: it is rolled back"), std::string::npos) << r.err;
            EXPECT_FALSE(has_copy(shared));
        } else if (whose == theirs) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(read_file(copy), "planted");
            EXPECT_TRUE(std::filesystem::exists(journal));
        } else {
            const std::string subject = own_dir ? "history \"u.H\"" : "data file \"" + shared + "/u@\"";
            EXPECT_EQ(r.status, 23) << r.err;
            EXPECT_EQ(r.err, "./prog: " + subject + " of tag u: run 77 of uid 12345 did not end well and only its "
                             "owner can put it right (its journal '" + journal + "' names it); uid 12345 runs the "
                             "same command again, which puts it right, then run this one again; nothing was read "
                             "or written\n");
            EXPECT_EQ(files_in(d), before);
            EXPECT_EQ(read_file(copy), "planted");
        }
    }
}

// A stop on any thread stops every writer first: a signal sent to a worker
// thread while the main thread copies or writes an output (the main thread
// goes on once the put-back has begun). The main
// thread copies, lists and writes nothing more: every output is as before,
// no place holds anything of the run, and the process ends by the signal.
TEST(Keeping, AStopOnAnyThreadStopsEveryWriterFirst) {
    const ThreadStop stops[] = {
        {"SIGTERM to a worker during a copy", Held::copy, SIGTERM},
        {"SIGTERM to a worker between writes", Held::write, SIGTERM},
    };
    for (const ThreadStop& c : stops) {
        SCOPED_TRACE(c.name);
        TempDir d;
        const std::string ro = d.file("ro"), dp = d.file("dp"), tmp = d.file("tmp");
        for (const auto& dir : {ro, dp, tmp}) ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        write_file(ro + "/u.H", "\t\tn1=4\n\t\tin=\"" + ro + "/u@\"\n");
        write_file(ro + "/u@", std::string(3 * kMB, 'd'));
        const auto ro_before = files_in(ro);
        const auto r = run_lib(d.path(), {"u=ro/u.H", "datapath=" + dp + "/"}, [&] {
            prctl(PR_SET_DUMPABLE, 0);  // no core files
            signal(c.sig, SIG_DFL);     // as in a program (a sanitizer's handler gone)
            setenv("TMPDIR", tmp.c_str(), 1);
            g_stop = &c;
            g_dp = ro;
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
        EXPECT_EQ(r.status, 128 + c.sig) << r.err;
        EXPECT_TRUE(files_in(ro) == ro_before) << "the output as before";
        for (const auto& place : {d.path(), dp, tmp}) EXPECT_EQ(run_in({place}), "") << place;
    }
}

namespace {

// The files fsync reached while noted (this program's fsync, which then
// syncs as the C library's does), and whether it faults instead.
bool g_note_syncs = false, g_fault_in_sync = false;
std::set<std::pair<dev_t, ino_t>> g_synced;

// A fault of the program itself (SIGSEGV from the kernel), no core dumped.
[[noreturn]] void fault() {
    prctl(PR_SET_DUMPABLE, 0);
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile char*>(page) = 1;
    for (;;) pause();
}

// That fault here, or on a worker thread that this one waits for.
bool g_fault_on_a_worker = false;
[[noreturn]] void fault_here() {
    if (g_fault_on_a_worker) std::thread(fault).join();
    fault();
}

}  // namespace

extern "C" int fsync(int fd) {
    if (g_fault_in_sync) fault();
    struct stat st;
    if (g_note_syncs && fstat(fd, &st) == 0) g_synced.insert({st.st_dev, st.st_ino});
    return static_cast<int>(syscall(SYS_fsync, fd));
}

// A run that ends well has every file of its outputs synced (the one it kept,
// the one it created; history and data) before it commits: else, after a
// crash, the next run could delete the copies of outputs whose last writes
// never reached the disk.
TEST(Keeping, TheOutputsAreSyncedBeforeTheRunCommits) {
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

// A fault of the program itself ends the run at once by its signal, in every
// phase of its keeping and on any thread: while it copies or writes, in the
// good end's syncs of its outputs and in its clean-up after the commit,
// where a stop can no longer be made (a signal sent then is held). Nothing
// is put back by the faulted run: the next run puts it right, every output
// as before it or, where it had committed, as it wrote them.
TEST(Keeping, AFaultEndsTheRunAtOnceInEveryPhase) {
    enum class At { copy, writes, sync, clean_up };
    struct Case {
        const char* name;
        At at;
        bool on_a_worker = false;
    };
    const Case cases[] = {
        {"on a worker thread during a copy", At::copy, true},
        {"after the writes", At::writes},
        {"on a worker thread after the writes", At::writes, true},
        {"in the good end's sync of an output", At::sync},
        {"in the clean-up after the commit", At::clean_up},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        write_file(d.file("u.H"), "\t\tn1=4\n\t\tin=\"./u@\"\n");
        write_file(d.file("u@"), std::string(3 * kMB, 'd'));
        const auto before = files_in(d);
        const auto r = run_lib(d.path(), {"u=u.H", "v=v.H"}, [&] {
            signal(SIGSEGV, SIG_DFL);  // as in a program (a sanitizer's handler gone)
            g_fault_on_a_worker = c.on_a_worker;
            vakkeep_begin();
            if (c.at == At::copy)
                vakkeep_on_copy_progress([](long long copied) {
                    if (copied >= kMB) fault_here();
                });
            auxinout("u");
            auxinout("v");
            for (const char* t : {"u", "v"})
                if (const int rc = write_to(t)) return rc;
            if (c.at == At::writes) fault_here();
            g_fault_in_sync = c.at == At::sync;
            if (c.at == At::clean_up)
                vakkeep_on_removal([](int step) {
                    if (step == 0) fault_here();
                });
            vakkeep_release();
            return 0;
        });
        EXPECT_EQ(r.status, 128 + SIGSEGV) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(has_copy(d)) << "nothing is put back by the faulted run";
        const bool committed = c.at == At::clean_up;
        const std::string said = recover({d.path()});
        EXPECT_NE(said.find(committed ? " had finished but not cleaned up" : " did not finish: it is rolled back"),
                  std::string::npos)
            << said;
        EXPECT_FALSE(has_copy(d));
        if (committed) {
            EXPECT_NE(read_file(d.file("u.H")).find("n1=77"), std::string::npos);
            EXPECT_EQ(read_file(d.file("v.H@")), std::string(3000, 'w'));
        } else {
            EXPECT_EQ(files_in(d), before);
        }
    }
}

// An output can be made wherever the user can write, the root directory
// included (its journal there too): a good end keeps it, a stop removes it,
// and neither leaves anything of the run.
TEST(Keeping, AnOutputInTheRootDirectory) {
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
