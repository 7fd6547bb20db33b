// A run told without locks: its line in a journal, whether its process
// still lives, and where the locks of a file system reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child.h"
#include "keep_2_run_id.h"

using namespace vakrunid;

namespace {

// strcpy checks no length, so host and boot must fit the arrays of RunId with their closing null;
// the longest host passed here has HOST_NAME_MAX characters.
RunId id_of(const char* host, const char* boot, unsigned long long pidns, pid_t pid, unsigned long long start) {
    RunId id;
    std::strcpy(id.host, host);
    std::strcpy(id.boot_id, boot);
    id.pidns = pidns;
    id.pid = pid;
    id.start = start;
    return id;
}

// 36 characters in lower case; the parse cases below show that one digit more, or the same id in
// upper case, reads as unknown.
constexpr char kBoot[] = "5c1f2d0e-8a9b-4c3d-9e7f-0123456789ab";

}  // namespace

TEST(KeepingRunId, TextIsOneLineAndReadsBack) {
    EXPECT_EQ(text(id_of("node7", kBoot, 4026531836, 4567, 61458)),
              "run\thost=node7\tboot=5c1f2d0e-8a9b-4c3d-9e7f-0123456789ab\tpidns=4026531836\tpid=4567\tstart=61458\n");
    // The empty strings and zeros of a default RunId stand for unknown parts, and they are written
    // out rather than left out of the line.
    EXPECT_EQ(text(RunId{}), "run\thost=\tboot=\tpidns=0\tpid=0\tstart=0\n");
    const std::string longest(HOST_NAME_MAX, 'h');
    // The third host holds a backslash followed by n, a real newline and a closing backslash, so
    // an escape that confused the first two would not read back. INT_MAX and ~0ULL are the largest
    // pid and start.
    for (const RunId& id : {id_of("node7", kBoot, 4026531836, 4567, 61458), id_of("a\tb", kBoot, 1, 2, 3),
                            id_of("a\\nb\n\\", kBoot, 1, 2, 3), id_of(longest.c_str(), "", 0, INT_MAX, ~0ULL),
                            RunId{}}) {
        const std::string line = text(id);
        SCOPED_TRACE(line);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
        EXPECT_EQ(parse(line), id);
    }
}

TEST(KeepingRunId, ParseTakesWhatItKnowsAndLeavesTheRestUnknown) {
    const RunId full = id_of("n", kBoot, 7, 8, 9);
    const std::string b = std::string("\tboot=") + kBoot;
    struct Case {
        std::string line;
        RunId want;
    };
    // A bad part becomes unknown by itself and the good ones beside it stay. A host given twice is
    // dropped, neither the first nor the last winning. 2147483648 is one above INT_MAX and twenty
    // nines exceed 64 bits, so both read as 0, as do signed numbers, trailing letters and an empty
    // value.
    const Case cases[] = {
        {"run\thost=n" + b + "\tpidns=7\tpid=8\tstart=9", full},  // no newline
        {"run\tnew=x\thost=n\tjunk" + b + "\tpidns=7\tpid=8\tstart=9\tmore=1=2\n", full},
        {"run\tstart=9\tpid=8\tpidns=7" + b + "\thost=n\n", full},
        {"run\n", RunId{}},
        {"run\thost=n\thost=m" + b + "\tpidns=7\tpid=8\tstart=9", id_of("", kBoot, 7, 8, 9)},
        {"run\thost=n\\x" + b + "\tpidns=-7\tpid=2147483648\tstart=99999999999999999999", id_of("", kBoot, 0, 0, 0)},
        {"run\thost=n\\\tboot=5C1F2D0E-8A9B-4C3D-9E7F-0123456789AB\tpidns=+7\tpid=8x\tstart=", RunId{}},
        {"run\thost=" + std::string(HOST_NAME_MAX + 1, 'h') + "\tboot=" + std::string(kBoot) + "0\tpid=-1",
         RunId{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parse(c.line), c.want);
    }
    // The first tab-separated word must be exactly "run": a longer word, a leading blank or a
    // value on it gives nullopt, while a bare "run" above gives a RunId with every part unknown.
    for (const char* not_run : {"", "\n", "runs\thost=n", "keep\tpath", " run\thost=n", "run=1\thost=n"})
        EXPECT_EQ(parse(not_run), std::nullopt) << not_run;
}

TEST(KeepingRunId, ProcStatIsReadAfterTheLastParenthesis) {
    // What follows the parent pid in a stat line. The parent pid is field 4, so this begins at
    // field 5 and its 18th number, 61458, is field 22, the start time.
    const std::string tail = " 1 1 0 -1 4194304 101 0 0 0 0 2 0 0 20 0 1 0 61458 3133440 390 0\n";
    struct Case {
        std::string text;
        std::optional<ProcStat> want;
    };
    // In the second case the name is "a) R 1 (b": splitting at the first parenthesis would give
    // state R and a wrong start, splitting at the last gives S and 61458. A line that ends before
    // field 22, has no parentheses, or has a state that is not one letter after one blank gives
    // nullopt.
    const Case cases[] = {
        {"21234 (cat) R 21212" + tail, ProcStat{'R', 61458}},
        {"21234 (a) R 1 (b) S 21212" + tail, ProcStat{'S', 61458}},
        {"21234 () Z 21212" + tail, ProcStat{'Z', 61458}},
        {"21234 (x)) y) D 21212" + tail, ProcStat{'D', 61458}},
        {"21234 (cat) R 21212 1 1 0", std::nullopt},
        {"21234 (cat) R 21212" + tail.substr(0, tail.find("61458")), std::nullopt},
        {"21234 cat R 21212" + tail, std::nullopt},
        {"21234 (cat) RR 21212" + tail, std::nullopt},
        {"21234 (cat)  R 21212" + tail, std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = proc_stat(c.text);
        // Fatal on a mismatch, so that inside the block below c.want is known to hold a value too.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->state, c.want->state);
            EXPECT_EQ(got->start, c.want->start);
        }
    }
}

TEST(KeepingRunId, ThisProcessIsKnownAndLive) {
    const RunId me = self();
    EXPECT_NE(me.host[0], '\0');
    // 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(std::strlen(me.boot_id), 36u);
    EXPECT_NE(me.pidns, 0u);
    EXPECT_EQ(me.pid, getpid());
    EXPECT_NE(me.start, 0u);
    EXPECT_EQ(self(), me);
    EXPECT_EQ(alive(me), Alive::live);
}

// Another start time under the same pid is a new process; another boot of
// this host has ended every run of it; another host's run is that host's to
// tell; another pid namespace or a part unknown cannot be told.
TEST(KeepingRunId, OtherRunsByWhatDiffers) {
    const RunId me = self();
    struct Case {
        const char* what;
        void (*change)(RunId&);
        Alive want;
    };
    // Each change starts from this live process, so the pid exists in every case that keeps it: a
    // later start is dead all the same. With both host and boot changed the answer is other_host,
    // so the host has to be judged before the boot id.
    const Case cases[] = {
        {"later start", [](RunId& r) { ++r.start; }, Alive::dead},
        {"another boot", [](RunId& r) { r.boot_id[0] = r.boot_id[0] == '0' ? '1' : '0'; }, Alive::dead},
        {"another host", [](RunId& r) { r.host[0] = r.host[0] == 'x' ? 'y' : 'x'; }, Alive::other_host},
        {"another host and boot",
         [](RunId& r) {
             // Picks a character that differs from the present one, whatever this host is called.
             r.host[0] = r.host[0] == 'x' ? 'y' : 'x';
             r.boot_id[0] = r.boot_id[0] == '0' ? '1' : '0';
         },
         Alive::other_host},
        {"another pid namespace", [](RunId& r) { ++r.pidns; }, Alive::cannot_tell},
        {"host unknown", [](RunId& r) { r.host[0] = '\0'; }, Alive::cannot_tell},
        {"boot unknown", [](RunId& r) { r.boot_id[0] = '\0'; }, Alive::cannot_tell},
        {"pid namespace unknown", [](RunId& r) { r.pidns = 0; }, Alive::cannot_tell},
        {"pid unknown", [](RunId& r) { r.pid = 0; }, Alive::cannot_tell},
        {"start unknown", [](RunId& r) { r.start = 0; }, Alive::cannot_tell},
    };
    for (const auto& c : cases) {
        RunId r = me;
        c.change(r);
        EXPECT_EQ(alive(r), c.want) << c.what;
    }
}

// A child named so that its /proc stat holds ") " and digits in its name:
// live while it runs, dead as a zombie and once reaped.
TEST(KeepingRunId, AChildIsLiveThenDead) {
    // Nine characters, within the 15 that PR_SET_NAME keeps, so the name is not cut.
    constexpr char kName[] = "a) R 1 (b";
    // Read before the fork: the child must not take it for its own.
    const RunId me = self();
    // The child sends its line through up, then blocks on hold until the parent lets it go.
    int up[2], hold[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(hold), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(up[0]);
        // Without this the child would hold a write end of its own pipe open, and its read below
        // would never see the end of file.
        close(hold[1]);
        prctl(PR_SET_NAME, kName);
        const std::string line = text(self());
        if (write(up[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
        close(up[1]);
        char c;
        // The parent writes nothing, so read returns 0 when hold closes and the child exits with
        // 0; a failed read gives -1, seen as status 255.
        _exit(static_cast<int>(read(hold[0], &c, 1)));
    }
    // The parent's copy of the write end must go first, or reading up to the end of file would
    // never finish.
    close(up[1]);
    close(hold[0]);
    const std::string line = testsupport::read_file("/dev/fd/" + std::to_string(up[0]));
    close(up[0]);
    // Makes sure the awkward name took effect; otherwise the checks of alive below would pass
    // without testing it.
    EXPECT_EQ(testsupport::read_file("/proc/" + std::to_string(pid) + "/comm"), std::string(kName) + "\n");
    const auto id = parse(line);
    ASSERT_TRUE(id) << line;
    EXPECT_EQ(id->pid, pid);
    EXPECT_STREQ(id->host, me.host);
    EXPECT_STREQ(id->boot_id, me.boot_id);
    EXPECT_EQ(id->pidns, me.pidns);
    // Not strictly greater: start times count clock ticks, and parent and child can start within
    // the same one.
    EXPECT_GE(id->start, me.start);
    EXPECT_EQ(alive(*id), Alive::live);

    // Closes the last write end of hold, which ends the child's read.
    close(hold[1]);
    siginfo_t info{};
    // WNOWAIT reports the exit but leaves the child a zombie, so its pid and stat entry remain for
    // the next two checks; the waitpid further down reaps it.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    ASSERT_EQ(proc_stat(testsupport::read_file("/proc/" + std::to_string(pid) + "/stat"))->state, 'Z');
    // Pid and start time still match here, so only the state Z can tell that the run has ended.
    EXPECT_EQ(alive(*id), Alive::dead) << "zombie";
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(alive(*id), Alive::dead) << "reaped";
}

// Parts that are unknown drop out of the text: pid 0 leaves out the process. The host is escaped,
// so a tab in it shows as \t.
TEST(KeepingRunId, Describe) {
    EXPECT_EQ(describe("123", id_of("node7", kBoot, 1, 4567, 9)), "run 123 of host \"node7\" (process 4567)");
    EXPECT_EQ(describe("12", id_of("a\tb", "", 0, 0, 0)), "run 12 of host \"a\\tb\"");
    EXPECT_EQ(describe("5", RunId{}), "run 5 of an unknown host");
}
