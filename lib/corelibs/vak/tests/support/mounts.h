// File systems a test mounts, to run the programs where users run them: a
// FUSE mount (bindfs over a directory of its own) and ext4 with 128-byte
// inodes (no birth time) on a small image. Root only: the process first
// takes a mount namespace of its own, so whatever ends it (a failed test, a
// crash, a time-out) its mounts go with it; the programs it starts see them.
// A test that cannot mount says why in one line and is skipped, or fails
// where the environment sets WEMVA_REQUIRE_PLACES=1 (CI as root).
#pragma once

#include <sys/types.h>

#include <string>

#include "child.h"

namespace testsupport {

enum class Fs {
    bindfs,   // FUSE: links but no rename flags, no birth time
    ext4_128  // mkfs.ext4 -I 128: no birth time, inodes reused at once
};

class Mount {
public:
    explicit Mount(Fs fs);
    ~Mount();  // unmounted, however the test went
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    bool mounted() const { return !point_.empty(); }
    // The mounted directory (empty where it could not be mounted).
    const std::string& path() const { return point_; }
    // The one line that says why it is not mounted.
    const std::string& why_not() const { return why_; }

private:
    std::string attach(Fs fs);  // "" or why not

    TempDir base_;  // the image or the directory under the mount, and the mount point
    std::string point_, why_;
    pid_t daemon_ = -1;  // bindfs, in the foreground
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
