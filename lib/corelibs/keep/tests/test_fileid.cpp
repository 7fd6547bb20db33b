// Naming a file without replacing another, whatever the file system refuses
// (rename flags, links), and telling a file from a later one on its inode
// number by what both sides give: birth time, handle, generation.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "child.h"
#include "keep_2_file_id.h"

using namespace testsupport;
using vakfileid::Identity;
using vakfileid::Match;

namespace {

unsigned long long ino_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

const char* said(Match m) {
    switch (m) {
    case Match::same:
        return "same";
    case Match::other:
        return "other";
    case Match::cannot_tell:
        return "cannot_tell";
    }
    return "?";
}

// What a driver said after its probe of the directory.
std::string after_probe(const std::string& err) {
    const std::size_t at = err.find("probed\n");
    return at == std::string::npos ? err : err.substr(at + 7);
}

// The files of d but a probe's that its unlinkat could not remove (journals
// in the making of runs other than keep, which a next look clears).
std::map<std::string, std::string> files_but_probes(const TempDir& d, const std::string& keep = "") {
    auto files = files_in(d);
    std::erase_if(files, [&](const auto& f) {
        return f.first.starts_with("before-run.") && f.first.ends_with(".making") &&
               f.first != "before-run." + keep + ".making";
    });
    return files;
}

}  // namespace

// Each way (rename flag, link, reservation), the one the probe of the
// directory found, names the very file and never
// replaces one at the name; a link whose old name cannot be removed leaves
// both names.
TEST(KeepingFileId, NameNewNeverReplacesInEachWay) {
    const std::string driver = std::string(WEMVA_TEST_BIN_DIR) + "/fileid_driver";
    struct Way {
        const char* refused;
        const char* err;        // the name free
        const char* err_taken;  // the name taken: nothing is removed
        bool from_stays;
    };
    const Way ways[] = {
        {"", "", "", false},
        {"renameat2", "", "", false},
        {"renameat2 linkat", "", "", false},
        {"renameat2 unlinkat", "unlinkat refused\n", "", true},
    };
    for (const Way& w : ways) {
        for (const bool taken : {false, true}) {
            SCOPED_TRACE(std::string("refused: '") + w.refused + (taken ? "', the name taken" : "'"));
            TempDir d;
            write_file(d.file("f.new-file.7"), "run");
            ASSERT_EQ(chmod(d.file("f.new-file.7").c_str(), 0640), 0);
            if (taken) write_file(d.file("f"), "user");
            const unsigned long long made = ino_of(d.file("f.new-file.7"));
            ChildOptions opt;
            preload(opt.env, WEMVA_NAMES_REFUSED);
            opt.env["WEMVA_NAMES_REFUSED"] = w.refused;
            const auto r = run_program(driver, {"fileid_driver", d.path(), "f.new-file.7", "f"}, opt);
            ASSERT_EQ(r.status, 0) << r.err;
            if (taken) {
                EXPECT_EQ(r.out, "EEXIST\n");
                EXPECT_EQ(after_probe(r.err), w.err_taken);
                EXPECT_EQ(files_but_probes(d),
                          (std::map<std::string, std::string>{{"f", "user"}, {"f.new-file.7", "run"}}));
                continue;
            }
            EXPECT_EQ(r.out, "named\n");
            EXPECT_EQ(after_probe(r.err), w.err);
            std::map<std::string, std::string> named{{"f", "run"}};
            if (w.from_stays) named["f.new-file.7"] = "run";
            EXPECT_EQ(files_but_probes(d), named);
            struct stat st;
            ASSERT_EQ(stat(d.file("f").c_str(), &st), 0);
            EXPECT_EQ(st.st_ino, made);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
        }
    }
}

// The run's journal takes its name in each way: a journal of the run,
// nothing left under its making name but where the old name cannot be
// removed (then a second name of the journal, which a later scan clears).
TEST(KeepingFileId, TheJournalIsNamedInEachWay) {
    const std::string driver = std::string(WEMVA_TEST_BIN_DIR) + "/fileid_driver";
    struct Way {
        const char* refused;
        const char* err;
        bool making_stays;
    };
    const Way ways[] = {
        {"", "", false},
        {"renameat2", "", false},
        {"renameat2 linkat", "", false},
        {"renameat2 unlinkat", "unlinkat refused\n", true},
    };
    for (const Way& w : ways) {
        SCOPED_TRACE(std::string("refused: '") + w.refused + "'");
        TempDir d;
        ChildOptions opt;
        preload(opt.env, WEMVA_NAMES_REFUSED);
        opt.env["WEMVA_NAMES_REFUSED"] = w.refused;
        const auto r = run_program(driver, {"fileid_driver", "journal", d.path(), "9"}, opt);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "made\n");
        EXPECT_EQ(after_probe(r.err), w.err);
        std::map<std::string, std::string> left{{"before-run.9.journal", "wemva run journal 1\n"}};
        if (w.making_stays) left["before-run.9.making"] = "wemva run journal 1\n";
        // The header's run line (host, boot, process) aside.
        auto now = files_but_probes(d, "9");
        for (auto& [name, text] : now)
            if (const auto tab = text.find('\t'); tab != std::string::npos) text = text.substr(0, tab) + "\n";
        EXPECT_EQ(now, left);
    }
}

// The first thing both sides give decides, by descriptor and by path: a
// birth time before a handle, a handle before a generation; nothing to
// tell on one inode is cannot_tell. Rows whose property this file system
// does not give are said and left out (the ext4 test below gives them).
TEST(KeepingFileId, FirstThingBothGiveDecides) {
    TempDir d;
    const std::string path = d.file("f");
    write_file(path, "x");
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Identity id;
    ASSERT_TRUE(vakfileid::read(fd, id));
    EXPECT_EQ(id.ino, ino_of(path));
    enum Needs { nothing = 0, btime = 1, handle = 2, generation = 4 };
    const auto without = [](Identity i, int what) {
        if (what & btime) i.btime_ns = -1;
        if (what & handle) i.handle_bytes = 0;
        if (what & generation) i.generation = -1;
        return i;
    };
    const auto flipped = [](Identity i) {
        i.handle[i.handle_bytes - 1] ^= 1;
        return i;
    };
    struct Row {
        const char* what;
        int needs;
        Identity noted;
        Match match;
    };
    Identity moved = id, younger = id;
    ++moved.ino;
    ++younger.btime_ns;
    const int has = (id.btime_ns >= 0 ? btime : 0) | (id.handle_bytes > 0 ? handle : 0) |
                    (id.generation >= 0 ? generation : 0);
    std::vector<Row> rows{
        {"as read", nothing, id, Match::same},
        {"another inode", nothing, moved, Match::other},
        {"another birth time", btime, younger, Match::other},
        {"nothing to tell", nothing, without(id, btime | handle | generation), Match::cannot_tell},
    };
    if (has & handle) {
        rows.push_back({"birth time before handle", btime | handle, flipped(id), Match::same});
        rows.push_back({"no birth time: the handle", handle, without(id, btime), Match::same});
        rows.push_back({"no birth time: another handle", handle, flipped(without(id, btime)), Match::other});
    }
    if (has & generation) {
        Identity older = without(id, btime | handle);
        ++older.generation;
        rows.push_back({"the generation", generation, without(id, btime | handle), Match::same});
        rows.push_back({"another generation", generation, older, Match::other});
    }
    for (const Row& r : rows) {
        if ((r.needs & has) != r.needs) {
            std::printf("not given here, left out: %s\n", r.what);
            continue;
        }
        SCOPED_TRACE(r.what);
        EXPECT_STREQ(said(vakfileid::compare(r.noted, fd)), said(r.match));
        EXPECT_STREQ(said(vakfileid::compare(r.noted, AT_FDCWD, path.c_str())), said(r.match));
    }
    close(fd);
    write_file(d.file("g"), "y");
    EXPECT_EQ(vakfileid::compare(id, AT_FDCWD, d.file("g").c_str()), Match::other);
    EXPECT_EQ(vakfileid::compare(id, AT_FDCWD, d.file("absent").c_str()), Match::other);
}

// The text of an identity, byte for byte, read back whole; anything else is
// no identity.
TEST(KeepingFileId, TextAndParse) {
    Identity full;
    full.ino = 12;
    full.btime_ns = 34;
    full.handle_type = 1;
    full.handle_bytes = 2;
    full.handle[0] = 0x0a;
    full.handle[1] = 0xff;
    full.generation = 7;
    Identity bare;
    bare.ino = 5;
    Identity widest = full;
    widest.ino = 18446744073709551615ull;
    widest.handle_bytes = vakfileid::kMaxHandle;
    for (unsigned i = 0; i < vakfileid::kMaxHandle; ++i) widest.handle[i] = static_cast<unsigned char>(i * 7);
    EXPECT_EQ(vakfileid::text(full), "i:12,b:34,h:1:0aff,g:7");
    EXPECT_EQ(vakfileid::text(bare), "i:5");
    for (const Identity& id : {full, bare, widest}) {
        const auto back = vakfileid::parse(vakfileid::text(id));
        ASSERT_TRUE(back) << vakfileid::text(id);
        EXPECT_EQ(vakfileid::text(*back), vakfileid::text(id));
    }
    const auto parsed = vakfileid::parse("i:12,h:1:0aff");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->btime_ns, -1);
    EXPECT_EQ(parsed->generation, -1);
    EXPECT_EQ(parsed->handle_bytes, 2u);
    const std::string too_long = "i:1,h:1:" + std::string(2 * vakfileid::kMaxHandle + 2, 'a');
    for (const std::string bad : {"", "i:", "i:x", "b:1", "i:1,b:", "i:1,b:-2", "i:1,h:1:abc", "i:1,h:1:",
                                  "i:1,h:1", "i:1,h:1:AB", "i:1,g:1,b:2", "i:1 ", "i:1\t",
                                  "i:18446744073709551616", "i:1,b:9223372036854775808", too_long.c_str()})
        EXPECT_FALSE(vakfileid::parse(bad)) << bad;
}

// ext4 with 128-byte inodes gives no birth time: its handle holds the
// inode's generation, which a remount keeps and a reuse of the inode
// changes.
TEST(KeepingFileId, Ext4WithoutBirthTimesTellsAReusedInodeByItsHandle) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount an ext4 image";
    TempDir d;
    const std::string image = d.file("ext4.img"), mnt = d.file("mnt");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    // Paths as single shell words, whatever TMPDIR holds (blanks).
    if (std::system(("truncate -s 16M " + shell_quote(image) + " && mkfs.ext4 -q -F -I 128 " + shell_quote(image) +
                     " >/dev/null 2>&1")
                        .c_str()) != 0)
        GTEST_SKIP() << "mkfs.ext4 -I 128 cannot make an image here";
    const std::string mount_it = "mount -o loop " + shell_quote(image) + " " + shell_quote(mnt) + " 2>/dev/null";
    const auto r = run_child([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            std::system(mount_it.c_str()) != 0)
            return 77;
        const std::string a = mnt + "/a", b = mnt + "/b";
        write_file(a, "run");
        const int fd = open(a.c_str(), O_RDONLY | O_CLOEXEC);
        Identity id;
        if (fd < 0 || !vakfileid::read(fd, id)) return 2;
        close(fd);
        std::printf("btime %s, handle %s\n", id.btime_ns < 0 ? "none" : "given", id.handle_bytes ? "given" : "none");
        if (std::system(("umount " + shell_quote(mnt) + " && " + mount_it).c_str()) != 0) return 3;
        std::printf("remounted: %s\n", said(vakfileid::compare(id, AT_FDCWD, a.c_str())));
        unlink(a.c_str());
        write_file(b, "user");
        std::printf("inode reused: %s\n", ino_of(b) == id.ino ? "yes" : "no");
        std::printf("reused: %s\n", said(vakfileid::compare(id, AT_FDCWD, b.c_str())));
        Identity bare = id;
        bare.handle_bytes = 0;
        bare.generation = -1;
        std::printf("nothing noted: %s\n", said(vakfileid::compare(bare, AT_FDCWD, b.c_str())));
        return 0;
    });
    if (r.status == 77) GTEST_SKIP() << "the ext4 image cannot be mounted here";
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "btime none, handle given\nremounted: same\ninode reused: yes\nreused: other\n"
              "nothing noted: cannot_tell\n");
}
