// What a file system gives the keeping, learnt once per file system per run
// (the probe, keep_4_fs_probe.h, fills in what takes files of its own) and
// asked here by every step that depends on it: whether renameat2 takes
// RENAME_NOREPLACE, whether a hard link keeps the inode number (sshfs gives
// the link another), which identity tells a file from a later one on its
// inode, whether open file description locks work and how far they reach,
// whether a directory sync is offered, and whether a file named by a link
// must be opened again by that name (FUSE: the link is another node). A
// file system is its mount, found by its mount id (statx, else the file
// handle's), never by st_dev: btrfs gives every subvolume an anonymous
// device that the mount table does not show. This is the one place that
// names file system types (/proc aside: keep_1_sys.h).
#pragma once

#include <string_view>

namespace vakfsprobe {

// How far a lock taken on the file system is seen.
enum class Reach {
    cluster,     // by every node and every mount (a cluster's file system: NFS with its lock service, Lustre)
    host,        // by every process of this host (a file system of its own): not by another host writing
                 // there through an export that takes no locks (an sshfs server's)
    node_local,  // on its own node only (NFS mounted nolock or with local_lock, Lustre with localflock)
    one_mount,   // through its own mount only (every FUSE mount: two mounts of one directory are two nodes)
    below_fuse,  // a file below a directory that a FUSE mount of this host shows (bindfs over it): not by
                 // runs through that mount
    unknown,     // the mount is not in the mount table: taken as node_local
};

// The identity that tells a file from a later one on its inode, the first
// of them the file system gives.
enum class Identity { birth_time, handle, generation, none };

struct Answers {
    long long mount_id = -1;  // the cache's key (mount_id_of); -1: none could be read
    bool fuse = false;
    Reach reach = Reach::unknown;
    // The rest is known only where a probe file could be made on the
    // file system (probed); else the callers take the ways that need none.
    bool probed = false;
    bool rename_noreplace = false;
    bool links = false;             // linkat works
    bool link_keeps_inode = false;  // and both names show one inode number
    Identity identity = Identity::none;
    int lock_error = 0;             // the error of an open file description lock, 0: it works
    bool dir_sync = true;           // fsync of a directory is offered
    bool reopen_after_link = false; // a handle of the old name is another node than the new name
    // The directories of the mount that FUSE mounts of this host show (their
    // source: bindfs's), by device (kAnyDev: not known) and inode; kShown +
    // 1: more, or the whole mount. Known from the mount table.
    static constexpr int kShown = 8;
    static constexpr unsigned long long kAnyDev = ~0ULL;
    int shown = 0;
    struct Dir {
        unsigned long long dev, ino;
    } shown_dirs[kShown] = {};
};

// What the mount table (the text of /proc/self/mountinfo) says of the mount
// id: its last line of that id.
struct Mount {
    bool found = false;
    bool fuse = false;
    Reach reach = Reach::unknown;
    std::string_view point;  // its mount point, escaped as the table gives it
};
Mount mount_in(std::string_view mountinfo, long long mount_id);

// The mount id of the file open on fd, or of path in the directory open on
// dir (not followed): the one never given again where the kernel gives it
// (a mount id of the mount table is given to the next mount once its mount
// is gone), else the mount table's; -1 where none can be read.
// Async-signal-safe.
long long mount_id_of(int fd);
long long mount_id_at(int dir, const char* path);

// The answers for the file system of the directory open on dir, their file
// part given by probe (keep_4_fs_probe.h: true where it could tell, then
// they count as probed). Cached by mount id: once per file system, again
// only where probe could not tell. Ordinary code.
Answers probed_with(int dir, bool (*probe)(int dir, Answers& a));

// The answers for the file system of the file open on fd: from the mount
// table (reach, fuse) and whatever a probe of that mount cached; reach is
// below_fuse where the file lies below a directory a FUSE mount shows.
// Ordinary code.
Answers of(int fd);

// The cached answers for the mount of the file open on fd, or of path in
// the directory open on dir; nullptr where none are cached.
// Async-signal-safe: reads the cache only, allocates nothing.
const Answers* known(int fd);
const Answers* known_at(int dir, const char* path);

// Whether the file handle of the file open on fd tells a file across
// remounts (FUSE's is a node id: no). Async-signal-safe.
bool handle_lasts(int fd);

}  // namespace vakfsprobe
