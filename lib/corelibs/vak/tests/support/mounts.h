// File systems a test mounts, to run the programs where users run them:
// FUSE mounts (bindfs over a directory of its own, once or twice; sshfs over
// an sshd of the test's own on 127.0.0.1), ext4 with 128-byte inodes (no
// birth time), xfs, a btrfs subvolume, tmpfs and overlayfs, the disk file
// systems on small sparse images. Root only: the process first takes a
// mount namespace of its own, so whatever ends it (a failed test, a crash, a
// time-out) its mounts go with it; the programs it starts see them, and the
// daemons it starts end with it. A test that cannot mount says why in one
// line and is skipped, or fails where the environment sets
// WEMVA_REQUIRE_PLACES=1 (CI as root).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child.h"

namespace testsupport {

enum class Fs {
    bindfs,        // FUSE: links but no rename flags, no birth time
    bindfs_twice,  // two bindfs mounts of one directory (path() and second()): each keeps its own locks
    bindfs_named,  // bindfs over a directory whose name holds a blank and a comma: the mount table
                   // then gives bindfs's own name as its source
    sshfs,         // FUSE over sftp: a link gets another inode number
    sshfs_uncached,  // sshfs caching no names or attributes (its own cache and the kernel's)
    ext4_128,      // mkfs.ext4 -I 128: no birth time, inodes reused at once
    xfs,
    btrfs_subvol,  // a subvolume mounted by itself: stat gives a device that is not the mount's
    tmpfs,
    overlay        // overlayfs over a lower layer that lay fills
};

class Mount {
public:
    // lay, where given, puts the files the test starts from into the
    // directory: on overlay into the lower layer before the mount (the
    // files then lie in the lower layer), elsewhere once mounted.
    explicit Mount(Fs fs, const std::function<void(const std::string& dir)>& lay = {});
    ~Mount();  // unmounted and its daemons ended, however the test went
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    bool mounted() const { return !point_.empty(); }
    // The mounted directory (empty where it could not be mounted).
    const std::string& path() const { return point_; }
    // Fs::bindfs_twice: the second mount of the same directory.
    const std::string& second() const { return second_; }
    // bindfs and sshfs: the directory they show (sshfs: its server's).
    std::string beneath() const { return base_.file(under_); }
    // The one line that says why it is not mounted.
    const std::string& why_not() const { return why_; }

private:
    // Each makes the place at point (and second_): "" or why not.
    std::string attach(Fs fs, const std::string& point);
    std::string fuse(const std::vector<std::string>& argv, const std::string& point);
    std::string sshfs(const std::string& point, bool cached);
    std::string image(const std::vector<std::string>& mkfs, long mib, const std::string& options,
                      const std::string& point);
    std::string mount(const std::vector<std::string>& argv);  // mount(8), its last word the point

    TempDir base_;                  // images, directories under the mounts, the mount points
    std::unique_ptr<TempDir> ssh_;  // sshd's and ssh's keys and configuration (words with no blank)
    std::string point_, second_, why_;
    std::string under_ = "under";  // beneath()'s name in base_
    std::vector<std::string> mounts_;  // unmounted from the last
    std::vector<pid_t> daemons_;       // FUSE daemons and sshd, in the foreground; ended after the unmounts
};

// Whether a test that cannot mount fails rather than being skipped.
bool places_required();

}  // namespace testsupport

// In a test's body or SetUp: ends the test when mount m is not there, with
// its one line (skipped, or failed where places are required).
#define WEMVA_NEED_MOUNT(m)                                                     \
    do {                                                                        \
        if (!(m).mounted()) {                                                   \
            if (testsupport::places_required()) GTEST_FAIL() << (m).why_not(); \
            GTEST_SKIP() << (m).why_not();                                      \
        }                                                                       \
    } while (0)
