// Names and identities of the files a run leaves, on every file system:
// naming a file without ever replacing another where rename flags are
// refused (NFS, FUSE, CephFS), and telling a file from a later one on the
// same inode number where there is no birth time (ext4 with 128-byte
// inodes, NFSv3, FUSE). What a file system gives is the probe's
// (keep_2_fs_answers.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace vakfileid {

// Names from as to in the directory open on dir, never over a file at to
// (-1 with EEXIST then): 0, or -1 with errno set. The way is the one the
// file system's probed answers give (keep_4_fs_probe.h: the caller probes
// the directory first, in ordinary code), an error of it final:
// - renameat2 with RENAME_NOREPLACE where the flag works;
// - else, where a link keeps the inode number: a link to then from
//   removed. A link never replaces a name, on NFS too (an EEXIST there
//   whose to is from's very inode is a lost reply of a link made: taken as
//   made). Where from cannot be removed after the link, 0 all the same:
//   to names the file, and from stays as a second name of it;
// - else (links refused, or a link that is another inode, as on sshfs): to
//   is reserved by an empty file made with O_EXCL and mode 0, and from
//   renamed over that reservation (still the one made: else EEXIST, nothing
//   renamed). A process ended between the two leaves both names: from as it
//   was and an empty mode-0 file at to that holds no byte of anyone's.
// Where the file system was not probed, renameat2 with the flag, and where
// the flag is refused (EINVAL, ENOSYS, EOPNOTSUPP) the reservation: the
// ways that need no answer.
// The callers name run-numbered temporary names (a partial copy, a new file,
// a journal being made), so they tolerate from left standing; a next run
// that finds from still there takes to, where it is an empty mode-0 file,
// for that run's reservation: to was not named yet.
// by_link, where given, tells whether to was named by a link (see
// by_its_name). Async-signal-safe: reads the probe's cache, allocates
// nothing (a signal handler's play moves a file aside with it).
int name_new(int dir, const char* from, const char* to, bool* by_link = nullptr);

// As name_new, but from stays as a second name of the file where a link
// names to, which it does where the probe found that a link keeps the
// inode number; else from is renamed as name_new does (by_link as there).
// Async-signal-safe.
int name_second(int dir, const char* from, const char* to, bool* by_link = nullptr);

// A file just named name in dir by a link, open on fd: where the file
// system's link may be another node than the old name (FUSE, or not
// probed), a handle of name opened with flags (creating and truncating
// nothing) takes fd's place (fd closed), where it is the same file and take
// (where given) holds for it; else fd. So what is written reaches the node
// a later reader of name finds. Ordinary code.
int by_its_name(int dir, const char* name, int flags, int fd, bool (*take)(int) = nullptr);

// The names in the directory open on fd on the disk (fsync): 0, or -1 with
// errno set. A file system whose probe found no sync of a directory offered
// (some FUSE ones refuse it) counts as synced: it holds no name change back
// for a sync to write (FUSE sends each one to its server as it is made).
// Where it was not probed, a refusal (EINVAL, ENOSYS, EOPNOTSUPP) counts
// so. Async-signal-safe.
int sync_dir(int fd);

// The status of the file open on fd as its file system holds it now, past a
// client's cache of its attributes (FUSE: sshfs, bindfs), which may still
// give a file's size and time from before another client replaced it:
// statx with AT_STATX_FORCE_SYNC, fstat where statx is refused. 0, or -1
// with errno set. What a run notes of a file is read so.
int fresh_stat(int fd, struct stat& st);

// The kernel's bound on a file handle's bytes (MAX_HANDLE_SZ).
inline constexpr std::size_t kMaxHandle = 128;

// A file as a remount or another node keeps it, beyond its device (which
// both change): its inode number; its birth time (-1: none given); its file
// handle for name_to_handle_at (handle_bytes 0: none), which holds the
// inode's generation where the file system keeps one (ext4 with or without
// birth times, XFS, NFS's own handle); its generation (FS_IOC_GETVERSION,
// -1: none). A FUSE file system's handle is its node id, which a remount
// changes and a fresh mount may give to another file: none is taken where
// the probe says the handle does not last.
struct Identity {
    unsigned long long ino = 0;
    long long btime_ns = -1;
    int handle_type = 0;
    unsigned handle_bytes = 0;
    unsigned char handle[kMaxHandle] = {};
    long long generation = -1;
};

// The identity of the file open on fd (any open, O_PATH included; the
// generation needs a file open for reading); false with errno set where
// not even its inode number is read. Async-signal-safe.
bool read(int fd, Identity& id);

// Whether a file is the one noted: same, other (another inode number, or
// the same with another birth time, handle or generation), or cannot_tell
// (the same inode number, and nothing both sides give to tell them apart).
// The first that both sides give decides: birth time, else handle, else
// generation. So a mismatch is a proof of another file and a match a proof
// of the same one: where the file system gives nothing stable (FUSE's
// handle: none is taken), the answer is cannot_tell, never other. A caller
// removes a file only on same, and on cannot_tell neither removes it nor
// refuses for ever: it keeps to a rule that needs no identity (a file that
// bears its run's own name is that run's).
enum class Match { same, other, cannot_tell };

// noted against the file open on fd. Async-signal-safe.
Match compare(const Identity& noted, int fd);

// Whether id holds more than the inode number (a birth time, a handle or a
// generation): whether a later look can tell the file from another one made
// on its inode.
bool tells(const Identity& id);

// noted against the file at path in the directory open on dir (AT_FDCWD:
// the current one), not followed where a link: other where nothing is
// there, cannot_tell where it cannot be looked at (errno set).
// Async-signal-safe: allocates nothing.
Match compare(const Identity& noted, int dir, const char* path);

// id as one field of a journal line: "i:INO", then ",b:NS" for a birth
// time, ",h:TYPE:HEX" for a handle and ",g:N" for a generation, each only
// where given; no blank, tab or newline.
std::string text(const Identity& id);

// The identity text gives, or none where it is not one text() writes.
std::optional<Identity> parse(std::string_view text);

}  // namespace vakfileid
