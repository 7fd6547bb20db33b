// The journal's playback: a rollback touches only the very files the run
// made or kept, a partial copy never stops a run, readers wait for a
// put-right in progress instead of failing, and another user's journal
// fails no run on files it does not name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keep_1_lock.h"
#include "keep_2_file_id.h"
#include "keep_2_says.h"
#include "keep_3_journal_format.h"
#include "keep_5_journal_play.h"
#include "keep_5_journal_putright.h"
#include "keep_5_journal_writer.h"
#include "lib_child.h"
#include "live_run.h"

using namespace testsupport;
using vakjournal::Entry;
using vakjournal::Outcome;

namespace {

// Set in a child where what it calls must allocate nothing: an allocation
// then aborts it.
bool g_no_allocation = false;

}  // namespace

// Allocations by malloc, freed by free (a sanitizer's own delete would not
// pair with this new). Not inlined: inlined, the compiler would see free
// given what operator new returned.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (g_no_allocation) std::abort();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }

[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr char kRun[] = "41";

std::string real_dir(const TempDir& d) { return std::filesystem::canonical(d.path()).string(); }

struct Ids {
    dev_t dev;
    ino_t ino;
    long long btime;
};

Ids ids_of(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    struct stat st {};
    fstat(fd, &st);
    vakfileid::Identity id;
    vakfileid::read(fd, id);
    close(fd);
    return {st.st_dev, st.st_ino, id.btime_ns};
}

long long mtime_ns(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return vakjournal::mtime_ns_of(st);
}

// The entries as a journal's chain, newest first (entries in the order noted).
struct Chain {
    explicit Chain(const std::vector<Entry>& entries) : nodes(entries.size()) {
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            nodes[i].entry = vakjournal::named(entries[i], kRun);
            nodes[i].next = i ? &nodes[i - 1] : nullptr;
        }
    }
    const vakjournal::Noted* newest() const { return nodes.empty() ? nullptr : &nodes.back(); }
    std::vector<vakjournal::Noted> nodes;
};

// A play as the next run makes it (holding nothing open), or as the run's
// own stop (no holder).
Outcome play(const Chain& c, const std::string& journal, bool next_run) {
    static char buf[4096];
    const vakjournal::Holder h{[](void*, dev_t, ino_t) { return false; },
                               [](void*, const std::string&, dev_t, ino_t) {}, nullptr, nullptr, buf,
                               sizeof buf};
    return vakjournal::play(c.newest(), journal, false, next_run ? &h : nullptr);
}

std::string said(const Outcome& o) {
    char text[512];
    vakjournal::describe(o, text, sizeof text);
    return text;
}

// The journal of run kRun in dir with the entries' lines.
std::string put_journal(const std::string& dir, const std::string& lines, mode_t mode = 0600) {
    const std::string j = vakjournal::journal_of(dir, kRun);
    write_file(j, "wemva run journal 1\n" + lines);
    chmod(j.c_str(), mode);
    return j;
}

// put_right for dir/name as a next run, reading (or writing) it.
ChildResult put_right(const TempDir& d, const std::string& name, bool reads, const std::function<void()>& before = {}) {
    return run_lib(d.path(), {}, [&] {
        if (before) before();
        vakjournal::put_right_dead(real_dir(d) + "/" + name, "7", "history \"" + name + "\" of tag t",
                              [](dev_t, ino_t) { return false; }, reads);
        return 0;
    });
}

}  // namespace

// A file the run did not create is never removed, whatever its mode; one it
// created is removed by every name it has while its identity is the one
// noted, or at its new-file name where nothing tells. At the user's name,
// a file nothing tells from a later one is moved aside by a next run, never
// removed; a reservation of the name beside the standing new file goes.
TEST(KeepingPlay, ARollbackRemovesOnlyTheVeryFileTheRunCreated) {
    enum class Noted { to_create, same, other, untold, old_birth, old_other_birth, old_no_birth };
    enum class Lies { at_file, at_new, both_names, reserved };
    struct Case {
        const char* what;
        Noted noted;
        Lies lies;
        bool next_run;
        bool removed;     // every name of the file gone
        bool moved_aside;
    };
    const Case cases[] = {
        {"to be created, the user's file of mode 0 at the name", Noted::to_create, Lies::at_file, true, false, false},
        {"to be created, the run's new file", Noted::to_create, Lies::at_new, true, true, false},
        {"its identity", Noted::same, Lies::at_file, true, true, false},
        {"its identity, under its new name", Noted::same, Lies::at_new, false, true, false},
        {"another file on its inode", Noted::other, Lies::at_file, true, false, false},
        {"nothing tells, under its new name", Noted::untold, Lies::at_new, true, true, false},
        {"nothing tells, at the user's name, next run", Noted::untold, Lies::at_file, true, false, true},
        {"nothing tells, at the user's name, its own stop", Noted::untold, Lies::at_file, false, true, false},
        {"both names left, its identity", Noted::same, Lies::both_names, true, true, false},
        {"both names left, nothing tells", Noted::untold, Lies::both_names, true, true, false},
        {"the user's name reserved beside its new name", Noted::same, Lies::reserved, true, true, false},
        {"the user's name reserved, nothing tells", Noted::untold, Lies::reserved, true, true, false},
        {"earlier version, its birth time", Noted::old_birth, Lies::at_file, true, true, false},
        {"earlier version, the inode since reused", Noted::old_other_birth, Lies::at_file, true, false, false},
        {"earlier version, no birth time, next run", Noted::old_no_birth, Lies::at_file, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        const std::string dir = real_dir(d), file = dir + "/new.H", made = vakjournal::new_file_of(file, kRun);
        const std::string left = file + ".left-by-run." + kRun;
        const std::string at = c.lies == Lies::at_file ? file : made;
        write_file(at, "bytes of the file\n");
        vakfileid::Identity id;
        {
            const int fd = open(at.c_str(), O_RDONLY);
            ASSERT_TRUE(vakfileid::read(fd, id));
            close(fd);
        }
        const Ids ids = ids_of(at);  // read before its mode is taken away
        chmod(at.c_str(), 0);
        if (c.lies == Lies::both_names) {
            ASSERT_EQ(link(made.c_str(), file.c_str()), 0);
        }
        if (c.lies == Lies::reserved) {
            write_file(file, "");
            chmod(file.c_str(), 0);
        }
        std::vector<Entry> entries{Entry::to_create(file)};
        vakfileid::Identity noted = id;
        if (c.noted == Noted::untold) noted = vakfileid::Identity{}, noted.ino = id.ino;
        if (c.noted == Noted::other) {
            // Another file on the inode: what tells first differs.
            if (noted.btime_ns >= 0) ++noted.btime_ns;
            else if (noted.handle_bytes > 0) noted.handle[noted.handle_bytes - 1] ^= 1;
            else ++noted.ino;
        }
        if (c.noted == Noted::same || c.noted == Noted::other || c.noted == Noted::untold)
            entries.push_back(Entry::made(file, ids.dev, noted));
        if (c.noted == Noted::old_birth || c.noted == Noted::old_other_birth || c.noted == Noted::old_no_birth) {
            if (ids.btime < 0 && c.noted != Noted::old_no_birth) {
                std::printf("no birth time given here, left out: %s\n", c.what);
                continue;
            }
            const long long btime = c.noted == Noted::old_birth ? ids.btime : c.noted == Noted::old_no_birth ? -1 : ids.btime - 1;
            entries.push_back(Entry::made(file, ids.dev, ids.ino, btime));
        }
        const std::string journal = put_journal(dir, "");
        const Chain chain(entries);
        const auto r = run_lib(d.path(), {}, [&] {
            const Outcome o = play(chain, journal, c.next_run);
            return o.failed() ? 1 : 0;
        });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(std::filesystem::exists(at), !c.removed && !c.moved_aside);
        if (c.lies != Lies::at_file) {
            EXPECT_FALSE(std::filesystem::exists(file));
        }
        EXPECT_EQ(std::filesystem::exists(left), c.moved_aside);
        EXPECT_FALSE(std::filesystem::exists(journal));
        EXPECT_EQ(r.err, c.moved_aside ? "'" + file +
                                             "' was created by a run that did not finish, but nothing the file system "
                                             "gives tells it from a file made later on its inode: it is moved aside to '" +
                                             left + "', not removed; remove that once you know it is not yours\n"
                                       : "");
    }
}

// A file nothing tells from a later one, which the next run holds open at
// the user's name, cannot be moved aside: the play refuses, nothing touched.
TEST(KeepingPlay, AnUntoldFileTheNextRunHoldsIsRefused) {
    TempDir d;
    const std::string dir = real_dir(d), file = dir + "/new.H";
    write_file(file, "bytes\n");
    const Ids ids = ids_of(file);
    vakfileid::Identity noted;
    noted.ino = ids.ino;
    const Chain chain({Entry::to_create(file), Entry::made(file, ids.dev, noted)});
    const std::string journal = put_journal(dir, "");
    static char buf[4096];
    const vakjournal::Holder holds_all{[](void*, dev_t, ino_t) { return true; },
                                       [](void*, const std::string&, dev_t, ino_t) {}, [](void*) {}, nullptr, buf,
                                       sizeof buf};
    const Outcome o = vakjournal::play(chain.newest(), journal, false, &holds_all);
    EXPECT_EQ(said(o), "its file '" + file + "' cannot be told from another file on the same inode, and this run holds it open");
    EXPECT_FALSE(o.touched);
    EXPECT_EQ(read_file(file), "bytes\n");
    EXPECT_TRUE(std::filesystem::exists(journal));
}

// A copy whose name was reserved (an empty mode-0 file) while its partial
// copy, the one noted, still stands was never named: the reservation and
// the partial copy go, the file stays as it is. Committed, a created file's
// second name left by a link goes and the file stays.
TEST(KeepingPlay, LeftoversOfNamingCutShortArePutRight) {
    TempDir d;
    const std::string dir = real_dir(d), file = dir + "/s.H@";
    const std::string copy = vakjournal::copy_of(file, kRun), partial = vakjournal::partial_of(file, kRun);
    write_file(file, "before");
    write_file(partial, "before");
    write_file(copy, "");
    chmod(copy.c_str(), 0);
    vakfileid::Identity pid;
    {
        const int fd = open(partial.c_str(), O_RDONLY);
        ASSERT_TRUE(vakfileid::read(fd, pid));
        close(fd);
    }
    const Chain chain({Entry::kept(file, ids_of(file).ino, 6, mtime_ns(partial)), Entry::copy_made(file, pid)});
    const std::string journal = put_journal(dir, "");
    const Outcome o = play(chain, journal, true);
    EXPECT_FALSE(o.failed()) << said(o);
    EXPECT_EQ(files_in(d), (std::map<std::string, std::string>{{"s.H@", "before"}}));

    const std::string made = dir + "/n.H", second = vakjournal::new_file_of(made, kRun);
    write_file(made, "written");
    ASSERT_EQ(link(made.c_str(), second.c_str()), 0);
    const Ids ids = ids_of(made);
    const Chain created({Entry::to_create(made), Entry::made(made, ids.dev, ids.ino, ids.btime)});
    const std::string committed = vakjournal::committed_of(put_journal(dir, ""));
    ASSERT_EQ(rename(vakjournal::journal_of(dir, kRun).c_str(), committed.c_str()), 0);
    EXPECT_FALSE(vakjournal::play(created.newest(), committed, true, nullptr).failed());
    EXPECT_EQ(files_in(d), (std::map<std::string, std::string>{{"s.H@", "before"}, {"n.H", "written"}}));

    // Committed, a created file at its new-file name alone (named at the
    // commit), or beside the reservation of that naming cut short, takes
    // the user's name.
    for (const bool reserved : {false, true}) {
        SCOPED_TRACE(reserved ? "reserved" : "alone");
        const std::string late = dir + "/l.H", at_new = vakjournal::new_file_of(late, kRun);
        write_file(at_new, "late");
        if (reserved) {
            write_file(late, "");
            chmod(late.c_str(), 0);
        }
        const Ids late_ids = ids_of(at_new);
        const Chain named({Entry::to_create(late), Entry::made(late, late_ids.dev, late_ids.ino, late_ids.btime)});
        const std::string at_commit = vakjournal::committed_of(put_journal(dir, ""));
        ASSERT_EQ(rename(vakjournal::journal_of(dir, kRun).c_str(), at_commit.c_str()), 0);
        const Outcome named_o = vakjournal::play(named.newest(), at_commit, true, nullptr);
        EXPECT_FALSE(named_o.failed()) << said(named_o);
        EXPECT_EQ(files_in(d), (std::map<std::string, std::string>{
                                   {"s.H@", "before"}, {"n.H", "written"}, {"l.H", "late"}}));
        unlink(late.c_str());
    }
}

// A copy is the run's only with the size and time noted and, where the
// journal noted it, its own inode: another file of the same size and time
// under its name (swapped in by another writer) stops the rollback with
// nothing touched. A partial copy of any size or mode never stops it.
TEST(KeepingPlay, ACopyIsKnownByItsOwnInodeAndAPartialCopyByNothing) {
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "a copy swapped for another" : "the run's copy");
        TempDir d;
        const std::string dir = real_dir(d), file = dir + "/s.H@", other = dir + "/go.H@";
        const std::string copy = vakjournal::copy_of(file, kRun), partial = vakjournal::partial_of(file, kRun);
        write_file(file, "written by the killed run");
        write_file(copy, "s before");
        write_file(other, "g before");
        write_file(partial, "");
        chmod(partial.c_str(), 0644);
        // Both copies of the same size and time, as unpacked from one archive.
        const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
        utimensat(AT_FDCWD, copy.c_str(), times, AT_SYMLINK_NOFOLLOW);
        utimensat(AT_FDCWD, other.c_str(), times, AT_SYMLINK_NOFOLLOW);
        const Entry keep = Entry::kept(file, ids_of(file).ino, 8, mtime_ns(copy));
        const Entry copied = Entry::copy_made(file, ids_of(copy).ino, ids_of(copy).btime);
        if (swapped) {
            ASSERT_EQ(rename(other.c_str(), copy.c_str()), 0);
        }
        const std::string journal = put_journal(dir, "");
        const Chain chain({keep, copied});
        const Outcome o = play(chain, journal, true);
        if (swapped) {
            EXPECT_EQ(said(o), "its copy '" + copy + "' is not the copy the run made (another file has its name)");
            EXPECT_FALSE(o.touched);
            EXPECT_EQ(read_file(file), "written by the killed run");
            EXPECT_EQ(read_file(copy), "g before");
            EXPECT_TRUE(std::filesystem::exists(partial));
        } else {
            EXPECT_FALSE(o.failed()) << said(o);
            EXPECT_EQ(read_file(file), "s before");
            EXPECT_FALSE(std::filesystem::exists(copy));
            EXPECT_FALSE(std::filesystem::exists(partial));
            EXPECT_FALSE(std::filesystem::exists(journal));
        }
    }
}

// A file noted twice (at its open where locks cannot tell runs apart, then
// before its copy) is known by its newest note: an older note of another
// size and time (a client's cache gave it) stops neither a rollback nor a
// clean-up. Committed, a copy that is another file is set aside as
// FILE.left-by-run.N, said in a line, and the clean-up goes on.
TEST(KeepingPlay, TheNewestNoteTellsTheCopyAndACommittedRunsOtherFileIsSetAside) {
    struct Case {
        const char* what;
        bool committed;
        bool other;  // another file at the copy's name
    };
    const Case cases[] = {
        {"rolled back", false, false},
        {"cleaned up", true, false},
        {"cleaned up, another file at its copy's name", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        const std::string dir = real_dir(d), file = dir + "/s.H@", copy = vakjournal::copy_of(file, kRun);
        const std::string left = file + ".left-by-run." + kRun;
        write_file(file, "written");
        write_file(copy, "before");
        const Entry older = Entry::kept(file, ids_of(file).ino, 3, mtime_ns(copy) - 1000000000);
        const Entry newest = Entry::kept(file, ids_of(file).ino, 6, mtime_ns(copy));
        const Entry copied = Entry::copy_made(file, ids_of(copy).ino, ids_of(copy).btime);
        if (c.other) write_file(copy, "another file");
        std::string journal = put_journal(dir, "");
        if (c.committed) {
            const std::string done = vakjournal::committed_of(journal);
            ASSERT_EQ(rename(journal.c_str(), done.c_str()), 0);
            journal = done;
        }
        const Chain chain({older, newest, copied});
        const auto r = run_lib(d.path(), {}, [&] {
            static char buf[4096];
            const vakjournal::Holder h{[](void*, dev_t, ino_t) { return false; },
                                       [](void*, const std::string&, dev_t, ino_t) {}, nullptr, nullptr, buf,
                                       sizeof buf};
            const Outcome o = vakjournal::play(chain.newest(), journal, c.committed, &h);
            if (o.failed()) std::fprintf(stderr, "%s\n", said(o).c_str());
            return o.failed() ? 1 : 0;
        });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(file), c.committed ? "written" : "before");
        EXPECT_FALSE(std::filesystem::exists(copy));
        EXPECT_FALSE(std::filesystem::exists(journal));
        EXPECT_EQ(std::filesystem::exists(left), c.other);
        EXPECT_EQ(r.err, c.other ? "run " + std::string(kRun) + " had finished, but its copy '" + copy +
                                       "' is not the copy the run made (another file has its name): that file is set "
                                       "aside as '" + left + "', not removed; remove it once you know it is not needed\n"
                                 : "");
    }
}

// Committed, the files a run created still at their new-file names (named
// at the commit's clean-up) where another file took one of their names: none
// is named, each is set aside as FILE.left-by-run.N, said in one line, and
// the other file stays.
TEST(KeepingPlay, ACommittedRunsCreatedFilesWhoseNameIsTakenAreSetAside) {
    TempDir d;
    const std::string dir = real_dir(d), history = dir + "/new.H", data = dir + "/new.H@";
    std::vector<Entry> entries;
    for (const std::string& file : {history, data}) {
        const std::string at_new = vakjournal::new_file_of(file, kRun);
        write_file(at_new, "written to " + vakjournal::leaf(file));
        const Ids ids = ids_of(at_new);
        entries.push_back(Entry::to_create(file));
        entries.push_back(Entry::made(file, ids.dev, ids.ino, ids.btime));
    }
    write_file(history, "another run's history");
    const std::string journal = vakjournal::committed_of(put_journal(dir, ""));
    ASSERT_EQ(rename(vakjournal::journal_of(dir, kRun).c_str(), journal.c_str()), 0);
    const Chain chain(entries);
    const auto r = run_lib(d.path(), {}, [&] { return vakjournal::play(chain.newest(), journal, true, nullptr).failed(); });
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string left = std::string(".left-by-run.") + kRun;
    EXPECT_EQ(files_in(d), (std::map<std::string, std::string>{{"new.H", "another run's history"},
                                                               {"new.H" + left, "written to new.H"},
                                                               {"new.H@" + left, "written to new.H@"}}));
    EXPECT_EQ(r.err, "run " + std::string(kRun) + " had finished, but '" + history +
                         "', the name of a file it created, is another file's now: what it created is set aside, not "
                         "named: '" + data + left + "', '" + history + left +
                         "'; rename those to keep them, or remove them\n");
}

TEST(KeepingPlay, WhatWentWrongIsSaidWithItsFileAndError) {
    const std::string path = "/d/it's";
    struct Case {
        Outcome o;
        std::size_t size;
        std::string text;
    };
    const Case cases[] = {
        {{Outcome::copy_not_yours, &path, 0, false}, 512, "its copy '/d/it'\\''s' is not yours"},
        {{Outcome::cannot_rename, &path, EIO, true}, 512, "cannot rename '/d/it'\\''s': Input/output error"},
        {{Outcome::cannot_sync, &path, ENOSPC, true}, 16, "cannot sync '/d"},
    };
    for (const Case& c : cases) {
        char text[512];
        const std::size_t n = vakjournal::describe(c.o, text, c.size);
        EXPECT_EQ(std::string(text), c.text);
        EXPECT_EQ(n, c.text.size());
    }
}

// A partial copy left without a journal (a power cut before the journal's
// name reached the disk) is the user's to lose: removed, the run goes on.
// A whole copy so left refuses the run.
TEST(KeepingPlay, LeftoversWithoutAJournal) {
    for (const bool whole : {false, true}) {
        TempDir d;
        write_file(d.file("s.H"), "history\n");
        const std::string left = d.file(std::string("s.H") + (whole ? ".before-run." : ".partial-copy.") + kRun);
        write_file(left, whole ? "copy" : "");
        chmod(left.c_str(), 0644);
        const auto r = put_right(d, "s.H", true);
        if (whole) {
            EXPECT_EQ(r.status, 23);
            EXPECT_NE(r.err.find("./prog: history \"s.H\" of tag t: run 41 left '" + real_dir(d) +
                                 "/s.H.before-run.41' without a journal that tells whether it finished, so it "
                                 "cannot be put right; look at it and remove it once you know it is not needed, "
                                 "then run this command again; it is not read\n"),
                      std::string::npos)
                << r.err;
            EXPECT_TRUE(std::filesystem::exists(left));
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_FALSE(std::filesystem::exists(left));
        }
    }
}

// A dead run's journal that another run is putting right is waited for; a
// live run's is not: a reader gets the reader's text at once, a writer the
// writer's.
TEST(KeepingReaders, APutRightInProgressIsWaitedForAndALiveRunRefused) {
    enum class Holder { putting_right, live };
    struct Case {
        const char* what;
        Holder holder;
        bool reads;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"put right by another run", Holder::putting_right, true, 0, ""},
        {"a live run, read", Holder::live, true, 23, "./prog: history \"s.H\" of tag t: another run is writing it; run this command again once that run has ended; it is not read\n"},
        {"a live run, written", Holder::live, false, 23,
         "./prog: history \"s.H\" of tag t: another run is writing it; run this command again once that run has ended; nothing was written\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        const std::string dir = real_dir(d);
        write_file(d.file("s.H"), "written\n");
        write_file(d.file("s.H.before-run.41"), "before\n");
        const std::string journal =
            put_journal(dir, keep_line("s.H", d.file("s.H"), d.file("s.H.before-run.41")));
        const auto r = put_right(d, "s.H", c.reads, [&] {
            // Its first byte held by the live run, another process; the whole
            // journal by a run putting it right (through another open file of
            // this process, as another process would).
            if (c.holder == Holder::live) {
                static std::optional<LiveRun> live;
                live.emplace(journal);
                if (!live->holds()) _exit(91);
                return;
            }
            const int fd = open(journal.c_str(), O_RDWR);
            if (vaklock::take(fd, F_WRLCK) != vaklock::Got::taken) _exit(91);
            std::thread([fd, dir] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                rename((dir + "/s.H.before-run.41").c_str(), (dir + "/s.H").c_str());
                unlink(vakjournal::journal_of(dir, kRun).c_str());
                close(fd);
            }).detach();
        });
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(d.file("s.H")), c.holder == Holder::live ? "written\n" : "before\n");
    }
}

// In a directory open to all (sticky), another user's journal, which this
// user cannot read or cannot parse, fails no run on this user's own files,
// whatever lies beside them: a run of that user there writes none of them.
// A copy of the user's own beside the file, of that journal's number, is the
// user's to look at. Beside a file of that user, where its run left a copy,
// the run is refused naming that user.
TEST(KeepingOtherUsers, AnotherUsersJournalFailsNoRunOnFilesItDoesNotName) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    constexpr uid_t kNobody = 65534;
    enum class Copy { none, nobodys_beside_own, roots_beside_roots };
    struct Case {
        const char* what;
        std::string journal;  // the file root's journal keeps, or its malformed lines
        mode_t mode;
        Copy copy;
        bool live;
        const char* file;  // the file nobody's run opens
        int status;
        std::string err;
    };
    const std::string others = "./prog: history \"%F\" of tag t: run 41 of user root did not end well and only "
                               "its owner can put it right (it left '%C' beside it); user root runs the same "
                               "command again, which puts it right, then run this one again; nothing was read "
                               "or written\n";
    const std::string own = "./prog: history \"%F\" of tag t: run 41 left '%C' without a journal that tells "
                            "whether it finished, so it cannot be put right; look at it and remove it once you "
                            "know it is not needed, then run this command again; nothing was read or written\n";
    const Case cases[] = {
        {"a live run's unreadable journal", "r.H", 0600, Copy::none, true, "n.H", 0, ""},
        {"an unreadable journal, a copy of the user's beside", "r.H", 0600, Copy::nobodys_beside_own, true, "n.H",
         23, own},
        {"a malformed journal, read by all, a copy of the user's beside", "not a line\n", 0644,
         Copy::nobodys_beside_own, false, "n.H", 23, own},
        {"an unreadable journal, its copy beside its user's file", "r.H", 0600, Copy::roots_beside_roots, true,
         "r.H", 23, others},
        {"a malformed journal, read by all, its copy beside its user's file", "not a line\n", 0644,
         Copy::roots_beside_roots, false, "r.H", 23, others},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        const std::string dir = real_dir(d) + "/shared";
        ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
        chmod(dir.c_str(), 01777);
        chmod(d.path().c_str(), 0755);
        write_file(dir + "/r.H", "root's\n");
        chmod((dir + "/r.H").c_str(), 0644);
        write_file(dir + "/n.H", "nobody's\n");
        chown((dir + "/n.H").c_str(), kNobody, kNobody);
        const std::string copy = vakjournal::copy_of(dir + "/" + c.file, kRun);
        if (c.copy != Copy::none) {
            write_file(copy, "before\n");
            chmod(copy.c_str(), 0644);
            if (c.copy == Copy::nobodys_beside_own) chown(copy.c_str(), kNobody, kNobody);
        }
        std::string lines = c.journal;
        if (!lines.ends_with('\n')) {
            // Root's run kept its file: a copy beside it.
            write_file(dir + "/r.H.before-run.41", "root's before\n");
            lines = keep_line(c.journal, dir + "/" + c.journal, dir + "/r.H.before-run.41");
        }
        const std::string journal = put_journal(dir, lines, c.mode);
        const auto r = run_lib(d.path(), {}, [&] {
            // Root's run lives: another process holds its journal's lock.
            std::optional<LiveRun> live;
            if (c.live && !live.emplace(journal).holds()) return 91;
            if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) return 92;
            vakjournal::put_right_dead(dir + "/" + c.file, "7", std::string("history \"") + c.file + "\" of tag t",
                                       [](dev_t, ino_t) { return false; });
            return 0;
        });
        EXPECT_EQ(r.status, c.status) << r.err;
        std::string err = c.err;
        for (const auto& [mark, by] : {std::pair{"%F", std::string(c.file)}, {"%C", copy}})
            if (const auto at = err.find(mark); at != std::string::npos) err.replace(at, 2, by);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(read_file(dir + "/n.H"), "nobody's\n");
        EXPECT_EQ(read_file(dir + "/r.H"), "root's\n");
        EXPECT_TRUE(std::filesystem::exists(journal));
    }
}

// A put-right removes only files its journal's owner owns and puts back
// only files that owner could have written: nobody's own journal in a
// sticky directory that keeps root's file (its copy beside it), created it
// (the identity root's file has) and links to it plays with those entries
// void, each said in a line, root's file as it was and the copy left for
// nobody to look at (refused, naming it); in a directory only nobody
// writes, the file nobody could write is put back.
TEST(KeepingOtherUsers, APutRightChangesNoFileItsJournalsOwnerCouldNotHave) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    constexpr uid_t kNobody = 65534;
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "a sticky directory, root's file" : "nobody's directory, a file nobody may write");
        TempDir d;
        const std::string dir = real_dir(d) + "/place", file = dir + "/r.H", copy = dir + "/r.H.before-run.41";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        chmod(d.path().c_str(), 0755);
        write_file(file, "root's\n");
        chmod(file.c_str(), shared ? 0644 : 0666);
        write_file(copy, "planted\n");
        const int fd = open(file.c_str(), O_RDONLY);
        struct stat st {};
        vakfileid::Identity id;
        ASSERT_TRUE(fd >= 0 && fstat(fd, &st) == 0 && vakfileid::read(fd, id));
        close(fd);
        // Kept as earlier versions noted it (no size or time): the copy is
        // the run's by its name and owner.
        std::string lines = "keep\t" + file + "\t\t" + std::to_string(st.st_ino) + "\n";
        for (const Entry& e : {Entry::to_create(file), Entry::made(file, st.st_dev, id), Entry::linked(file)})
            lines += vakjournal::line_of(e, dir);
        const std::string journal = put_journal(dir, lines, 0644);
        for (const std::string& f : {dir, journal, copy}) ASSERT_EQ(lchown(f.c_str(), kNobody, kNobody), 0);
        chmod(dir.c_str(), shared ? 01777 : 0755);
        const auto r = run_lib(d.path(), {}, [&] {
            if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) return 92;
            vakjournal::put_right_dead(file, "7", "history \"r.H\" of tag t", [](dev_t, ino_t) { return false; });
            return 0;
        });
        const std::string names = "history \"r.H\" of tag t: run 41's journal '" + journal + "' names '" + file +
                                  "', which that run could not have changed: that entry is void and changes "
                                  "nothing\n";
        const std::string rolled = "history \"r.H\" of tag t: run 41 did not finish: it is rolled back, every "
                                   "file it changed put back as before it and every file it created removed "
                                   "(journal '" + journal + "')\n";
        // Shared: the kept file, the created one and the link void, the
        // copy left as it was, now without its journal (the user's to look
        // at); else the kept file goes back from its copy (a link not the
        // run's stays void).
        const std::string copy_left = "./prog: history \"r.H\" of tag t: run 41 left '" + copy +
                                      "' without a journal that tells whether it finished, so it cannot be put "
                                      "right; look at it and remove it once you know it is not needed, then run "
                                      "this command again; nothing was read or written\n";
        EXPECT_EQ(r.status, shared ? 23 : 0) << r.err;
        EXPECT_EQ(r.err, shared ? names + names + names + rolled + copy_left : names + names + rolled);
        EXPECT_EQ(read_file(file), shared ? "root's\n" : "planted\n");
        EXPECT_EQ(std::filesystem::exists(copy), shared);
        EXPECT_FALSE(std::filesystem::exists(journal));
    }
}

// A run's own stop, as its signal handler makes it, allocates nothing: the
// play of a journal that keeps a file and created one (paths too long to
// fit in a string's own bytes), and its line where the play failed.
TEST(KeepingPlay, TheStopOfARunAllocatesNothing) {
    TempDir d;
    const std::string dir = real_dir(d), kept = dir + "/a-history-of-a-long-name.H",
                      made = dir + "/a-new-history-of-a-long-name.H", stuck = dir + "/a-directory-of-a-long-name";
    write_file(kept, "written");
    write_file(vakjournal::copy_of(kept, kRun), "before");
    write_file(made, "created");
    ASSERT_EQ(mkdir(stuck.c_str(), 0755), 0);
    write_file(stuck + "/in", "");
    write_file(vakjournal::copy_of(stuck, kRun), "cannot go back over a directory");
    const Ids ids = ids_of(made);
    const Chain fine({Entry::kept(kept, 0, -1, -1), Entry::to_create(made),
                      Entry::made(made, ids.dev, ids.ino, ids.btime)});
    const Chain failing({Entry::kept(stuck, 0, -1, -1)});
    const std::string journal = put_journal(dir, "");
    const auto r = run_lib(d.path(), {}, [&] {
        g_no_allocation = true;
        const Outcome done = vakjournal::play(fine.newest(), journal, false, nullptr);
        const Outcome cut = vakjournal::play(failing.newest(), journal, false, nullptr);
        char said[512];
        vakjournal::describe(cut, said, sizeof said);
        vakkeep::says::say(vakkeep::says::not_put_back_whole, {said, journal});
        g_no_allocation = false;
        return done.failed() || cut.what != Outcome::cannot_rename ? 1 : 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "the run could not be put back whole: cannot rename '" + vakjournal::copy_of(stuck, kRun) +
                         "': Is a directory; the next run puts it right from its journal '" + journal + "'\n");
    EXPECT_EQ(read_file(kept), "before");
    EXPECT_FALSE(std::filesystem::exists(made));
}

// Leftovers beside a file without a journal while a live run holds the
// file's lock throughout the wait: that run is writing it, the leftovers
// are its own and stay.
TEST(KeepingReaders, LeftoversBesideAFileALiveRunWritesRefuseAfterTheWait) {
    TempDir d;
    write_file(d.file("s.H"), "written\n");
    const std::string copy = d.file("s.H.before-run.41");
    write_file(copy, "before\n");
    const auto r = put_right(d, "s.H", true, [&] {
        const int fd = open(d.file("s.H").c_str(), O_RDWR);
        if (vaklock::take(fd, F_WRLCK) != vaklock::Got::taken) _exit(91);
    });
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "./prog: history \"s.H\" of tag t: another run is writing it; run this command again once that run has ended; it is not read\n");
    EXPECT_EQ(read_file(copy), "before\n");
}

// The run's phase moves only as its list allows: a move from a phase the
// run is not in fails and changes nothing; a move the list does not hold is
// a fault of the program and aborts, as does a call of the journal in a
// phase it is not made for.
TEST(KeepingPhase, OnlyTheListedMovesAreMade) {
    using vakjournal::Phase;
    TempDir d;
    const auto moves = run_lib(d.path(), {}, [] {
        const bool ok = vakjournal::advance(Phase::idle, Phase::keeping) &&
                        !vakjournal::advance(Phase::ending, Phase::committed) &&
                        vakjournal::phase() == Phase::keeping;
        return ok ? 0 : 1;
    });
    EXPECT_EQ(moves.status, 0) << moves.err;
    const auto fault = run_lib(d.path(), {}, [] {
        vakjournal::advance(Phase::stopped, Phase::keeping);
        return 0;
    });
    EXPECT_EQ(fault.status, 128 + SIGABRT);
    const auto out_of_phase = run_lib(d.path(), {}, [] {
        vakjournal::writer::end_well({}, {}, nullptr);
        return 0;
    });
    EXPECT_EQ(out_of_phase.status, 128 + SIGABRT);
}
