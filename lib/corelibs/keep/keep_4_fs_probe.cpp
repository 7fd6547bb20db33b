#include "keep_4_fs_probe.h"

#include <cerrno>
#include <climits>
#include <random>
#include <string>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "keep_1_lock.h"
#include "keep_1_sys.h"
#include "keep_2_file_id.h"
#include "keep_3_journal_format.h"
#include "keep_4_journal_life.h"

namespace vakfsprobe {

namespace {

bool links_refused(int e) { return e == EPERM || e == EOPNOTSUPP || e == EMLINK || e == ENOSYS; }

// A probe file's name: a journal in the making of a number drawn.
std::string drawn_name() {
    static std::mt19937 numbers{std::random_device{}()};
    return vakjournal::making_name(std::to_string(std::uniform_int_distribution<int>(1, INT_MAX)(numbers)));
}

// The identity the file open on fd gives first (a FUSE handle is none).
Identity identity_of(int fd) {
    vakfileid::Identity id;
    if (!vakfileid::read(fd, id)) return Identity::none;
    return id.btime_ns >= 0         ? Identity::birth_time
           : id.handle_bytes > 0    ? Identity::handle
           : id.generation >= 0     ? Identity::generation
                                    : Identity::none;
}

// The file part of a: probed in the directory open on dir with files of
// the run's own, each removed. False where a step gave no answer (the
// directory takes no file, a probe file vanished).
bool probe_files(int dir, Answers& a) {
    const std::string first = drawn_name(), linked = drawn_name(), renamed = drawn_name();
    const int fd = vaksys::openat_retried(dir, first, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // Locked as a live run's journal: a look into the directory meanwhile
    // leaves it.
    const vaklock::Got got = vakjournal::hold_as_live(fd);
    a.lock_error = got == vaklock::Got::failed ? errno : 0;
    a.identity = identity_of(fd);
    a.dir_sync = fsync(dir) == 0 || !vaksys::flag_refused(errno);
    bool ok = true;
    if (linkat(dir, first.c_str(), dir, linked.c_str(), 0) == 0) {
        struct stat s1, s2;
        ok = fstatat(dir, first.c_str(), &s1, AT_SYMLINK_NOFOLLOW) == 0 &&
             fstatat(dir, linked.c_str(), &s2, AT_SYMLINK_NOFOLLOW) == 0;
        a.links = true;
        a.link_keeps_inode = ok && s1.st_dev == s2.st_dev && s1.st_ino == s2.st_ino;
        unlinkat(dir, linked.c_str(), 0);
    } else {
        ok = links_refused(errno);
    }
    if (renameat2(dir, first.c_str(), dir, renamed.c_str(), RENAME_NOREPLACE) == 0) {
        a.rename_noreplace = true;
        unlinkat(dir, renamed.c_str(), 0);
    } else {
        ok = ok && vaksys::flag_refused(errno);
        unlinkat(dir, first.c_str(), 0);
    }
    close(fd);
    a.reopen_after_link = a.fuse && a.links;
    return ok;
}

}  // namespace

Answers of_dir(int dir) { return probed_with(dir, probe_files); }

}  // namespace vakfsprobe
