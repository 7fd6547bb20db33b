// What a file system gives, probed once: the mount table read by mount id,
// and the live answers where the tests can mount a file system.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "child.h"
#include "keep_4_fs_probe.h"
#include "mounts.h"

using namespace testsupport;
using vakfsprobe::Identity;
using vakfsprobe::Reach;

TEST(KeepingFsProbe, MountTableByMountId) {
    const std::string mountinfo =
        "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
        "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
        // btrfs: a subvolume's files stat as 0:50 or 0:51, never 0:44.
        "30 27 0:44 /@home /home rw,relatime shared:2 - btrfs /dev/vdb rw,space_cache=v2,subvol=/@home\n"
        "31 27 0:44 / /mnt/top rw - btrfs /dev/vdb rw,subvolid=5\n"
        "32 27 0:61 / /mnt/ssh rw,nosuid,nodev - fuse.sshfs me@host:/data rw,user_id=0,group_id=0\n"
        "33 27 0:62 / /mnt/b1 rw - fuse.bindfs bindfs rw,user_id=0,group_id=0,allow_other\n"
        "34 27 0:63 / /mnt/b2 rw - fuse.bindfs bindfs rw,user_id=0,group_id=0,allow_other\n"
        "35 27 0:64 / /mnt/f rw - fuse /dev/fuse rw,user_id=0\n"
        "40 27 0:50 / /nfs/a rw,relatime shared:7 - nfs srv:/a rw,vers=3,nolock,proto=tcp,local_lock=all\n"
        "41 27 0:51 / /nfs/b\\040c rw - nfs srv:/b\\040c rw,vers=3,local_lock=flock\n"
        "42 27 0:52 / /nfs/d rw - nfs srv:/d rw,vers=3,hard,local_lock=none\n"
        "43 27 0:53 / /nfs/e rw shared:9 master:3 - nfs4 srv:/e rw,vers=4.2,local_lock=none\n"
        "44 27 0:54 / /nfs/f rw,nolock - nfs srv:/f rw,vers=3\n"
        "45 27 0:55 / /lustre rw - lustre 10.0.0.1@tcp:/fs rw,localflock,lazystatfs\n"
        "46 27 0:56 / /lustre2 rw - lustre 10.0.0.1@tcp:/fs2 rw,flock\n"
        // An odd mount point: \040-\040 is not the separator.
        "47 27 0:57 /x\\040-\\040y /m\\040-\\040n rw - nfs4 srv:/x\\040-\\040y rw,vers=4.1,local_lock=posix\n"
        // A line of the same id later (a table the tests show): the last counts.
        "48 27 0:58 / /nfs/g rw - nfs srv:/g rw,local_lock=none\n"
        "48 27 0:58 / /nfs/g rw - nfs srv:/g rw,vers=3,nolock\n"
        "51 27 0:59 / /broken rw nfs srv:/h rw,nolock\n"
        "52 27 0:60 / /tmp rw - tmpfs tmpfs rw";  // no newline at the end
    struct Case {
        long long id;
        bool found, fuse;
        Reach want;
    };
    const Case cases[] = {
        {27, true, false, Reach::host},         // ext4
        {30, true, false, Reach::host},         // btrfs subvolume
        {31, true, false, Reach::host},         // btrfs top
        {32, true, true, Reach::one_mount},     // sshfs
        {33, true, true, Reach::one_mount},     // bindfs
        {34, true, true, Reach::one_mount},     // bindfs, a second mount
        {35, true, true, Reach::one_mount},     // fuse
        {40, true, false, Reach::node_local},   // nfs nolock
        {41, true, false, Reach::node_local},   // nfs local_lock=flock
        {42, true, false, Reach::cluster},      // nfs local_lock=none
        {43, true, false, Reach::cluster},      // nfs4
        {44, true, false, Reach::node_local},   // nolock among the mount's own options
        {45, true, false, Reach::node_local},   // lustre localflock
        {46, true, false, Reach::cluster},      // lustre flock
        {47, true, false, Reach::node_local},   // escaped paths
        {48, true, false, Reach::node_local},   // the last line of the id
        {51, false, false, Reach::unknown},     // no separator: not a mount line
        {52, true, false, Reach::host},         // tmpfs
        {53, false, false, Reach::unknown},     // no such mount
        {44 << 8, false, false, Reach::unknown},
    };
    for (const auto& c : cases) {
        const vakfsprobe::Mount m = vakfsprobe::mount_in(mountinfo, c.id);
        EXPECT_EQ(m.found, c.found) << c.id;
        EXPECT_EQ(m.fuse, c.fuse) << c.id;
        EXPECT_EQ(m.reach, c.want) << c.id;
    }
    EXPECT_EQ(vakfsprobe::mount_in(mountinfo, 41).point, "/nfs/b\\040c");
    EXPECT_FALSE(vakfsprobe::mount_in("", 40).found);
    EXPECT_FALSE(vakfsprobe::mount_in("40 27 0:50 / /a rw - nfs", 40).found);
}

namespace {

struct Want {
    bool fuse;
    Reach reach;
    bool rename_noreplace, link_keeps_inode;
    Identity identity;
    bool reopen_after_link;
};

// The answers for dir, probed, and the directory as it was (the probe's
// files gone); cached: the file system's files are asked without a probe.
void expect_answers(const std::string& mounted, const Want& w) {
    const std::string dir = mounted + "/probed";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const vakfsprobe::Answers a = vakfsprobe::of_dir(fd);
    EXPECT_GE(a.mount_id, 0);
    EXPECT_TRUE(a.probed);
    EXPECT_EQ(a.fuse, w.fuse);
    EXPECT_EQ(a.reach, w.reach);
    EXPECT_EQ(a.rename_noreplace, w.rename_noreplace);
    EXPECT_TRUE(a.links);
    EXPECT_EQ(a.link_keeps_inode, w.link_keeps_inode);
    EXPECT_EQ(a.identity, w.identity);
    EXPECT_EQ(a.lock_error, 0);
    EXPECT_TRUE(a.dir_sync);
    EXPECT_EQ(a.reopen_after_link, w.reopen_after_link);
    EXPECT_TRUE(files_in(dir).empty());
    write_file(dir + "/f", "x");
    const vakfsprobe::Answers* known = vakfsprobe::known_at(fd, "f");
    ASSERT_NE(known, nullptr);
    EXPECT_EQ(known->mount_id, a.mount_id);
    EXPECT_TRUE(known->probed);
    EXPECT_EQ(vakfsprobe::handle_lasts(fd), !w.fuse);
    close(fd);
}

}  // namespace

// The test's own directory: whatever gives a birth time (ext4, xfs, btrfs,
// tmpfs, overlay) takes the rename flag and keeps the inode in a link.
TEST(KeepingFsProbe, AnswersHere) {
    TempDir d;
    const int fd = open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const long long id = vakfsprobe::mount_id_of(fd);
    EXPECT_GE(id, 0);
    EXPECT_EQ(vakfsprobe::mount_id_at(AT_FDCWD, d.path().c_str()), id);
    close(fd);
    expect_answers(d.path(), {false, Reach::host, true, true, Identity::birth_time, false});
}

// Each place the tests mount, as it is: ext4 without birth times tells a
// file by its handle; FUSE (bindfs, sshfs) gives no rename flag and no
// identity (its handle is a node id), keeps its locks to its mount and names
// a link through another node; sshfs gives a link another inode number; a
// btrfs subvolume is found by its mount id (stat gives another device).
// One mount after another in one process: a mount id the mount table gave
// an earlier mount is never taken for its answers.
TEST(KeepingFsProbe, AnswersWhereTheTestsMount) {
    struct Place {
        Fs fs;
        Want want;
    };
    const Place places[] = {
        {Fs::ext4_128, {false, Reach::host, true, true, Identity::handle, false}},
        {Fs::xfs, {false, Reach::host, true, true, Identity::birth_time, false}},
        {Fs::btrfs_subvol, {false, Reach::host, true, true, Identity::birth_time, false}},
        {Fs::tmpfs, {false, Reach::host, true, true, Identity::birth_time, false}},
        {Fs::overlay, {false, Reach::host, true, true, Identity::birth_time, false}},
        {Fs::bindfs, {true, Reach::one_mount, false, true, Identity::none, true}},
        {Fs::sshfs, {true, Reach::one_mount, false, false, Identity::none, true}},
    };
    for (const Place& p : places) {
        SCOPED_TRACE("place " + std::to_string(static_cast<int>(p.fs)));
        Mount m(p.fs);
        WEMVA_NEED_MOUNT(m);
        expect_answers(m.path(), p.want);
    }
}

// The directory beneath a bindfs mount: a file below it is one that locks
// taken through the mount do not reach; a file beside it on the same file
// system has the reach the mount table gives, one through the mount FUSE's.
// One place a process: what the mount table shows is read once per mount.
void expect_below_shown(Fs fs) {
    Mount m(fs);
    WEMVA_NEED_MOUNT(m);
    const TempDir beside;
    ASSERT_EQ(mkdir((m.beneath() + "/d").c_str(), 0755), 0);
    write_file(m.beneath() + "/d/f", "x");
    write_file(beside.file("f"), "x");
    const long long id = vakfsprobe::mount_id_at(AT_FDCWD, beside.file("f").c_str());
    ASSERT_EQ(vakfsprobe::mount_id_at(AT_FDCWD, (m.beneath() + "/d/f").c_str()), id);
    const auto table = read_file("/proc/self/mountinfo");
    struct statx sx {};
    ASSERT_EQ(statx(AT_FDCWD, beside.path().c_str(), 0, STATX_MNT_ID, &sx), 0);
    const vakfsprobe::Mount here = vakfsprobe::mount_in(table, static_cast<long long>(sx.stx_mnt_id));
    ASSERT_TRUE(here.found);
    const std::pair<std::string, Reach> cases[] = {
        {m.beneath() + "/d/f", Reach::below_fuse}, {m.beneath() + "/d", Reach::below_fuse},
        {beside.file("f"), here.reach}, {m.path() + "/d/f", Reach::one_mount}};
    for (const auto& [path, want] : cases) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        EXPECT_EQ(vakfsprobe::of(fd).reach, want) << path;
        close(fd);
    }
}

TEST(KeepingFsProbe, BelowWhatAFuseMountShows) { expect_below_shown(Fs::bindfs); }

// So too where the table names bindfs, not the directory.
TEST(KeepingFsProbe, BelowWhatAFuseMountShowsUnnamed) { expect_below_shown(Fs::bindfs_named); }

// A mount id nothing cached is not known; a descriptor that is no file has
// none.
TEST(KeepingFsProbe, NothingKnownUnasked) {
    EXPECT_EQ(vakfsprobe::known(-1), nullptr);
    EXPECT_EQ(vakfsprobe::mount_id_of(-1), -1);
    EXPECT_EQ(vakfsprobe::known_at(AT_FDCWD, "/proc/self/stat"), nullptr);
}
