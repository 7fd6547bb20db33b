#include "keep_2_fs_answers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "keep_1_sys.h"

namespace vakfsprobe {

namespace {

// Answers published once whole (ready) and never changed after: a signal
// handler reads them without a lock. A mount probed again later (its first
// probe found no place for a file) takes a newer slot.
constexpr int kSlots = 64;
struct Slot {
    std::atomic<bool> ready{false};
    Answers answers;
};
struct State {
    Slot slots[kSlots];
    std::atomic<int> used{0};
    std::mutex publishing;
};
State g;

const Answers* cached(long long id) {
    if (id < 0) return nullptr;
    for (int i = g.used.load(std::memory_order_acquire); i-- > 0;)
        if (g.slots[i].ready.load(std::memory_order_acquire) && g.slots[i].answers.mount_id == id)
            return &g.slots[i].answers;
    return nullptr;
}

// Under publishing; where every slot is taken, a mount is asked again.
void publish(const Answers& a) {
    const int i = g.used.load(std::memory_order_relaxed);
    if (a.mount_id < 0 || i == kSlots) return;
    g.slots[i].answers = a;
    g.slots[i].ready.store(true, std::memory_order_release);
    g.used.store(i + 1, std::memory_order_release);
}

// The pieces of text between sep.
template <typename Each>
void for_each_piece(std::string_view text, char sep, Each each) {
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find(sep, at);
        each(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) return;
        at = end + 1;
    }
}

bool has_option(std::string_view options, std::string_view name) {
    bool found = false;
    for_each_piece(options, ',', [&](std::string_view o) { found = found || o == name; });
    return found;
}

// Whether options hold a local_lock= other than none.
bool local_lock(std::string_view options) {
    constexpr std::string_view key = "local_lock=";
    bool found = false;
    for_each_piece(options, ',', [&](std::string_view o) {
        found = found || (o.starts_with(key) && o.substr(key.size()) != "none");
    });
    return found;
}

bool fuse_type(std::string_view type) {
    return type == "fuse" || type.starts_with("fuse.") || type == "fuseblk" || type.starts_with("fuseblk.");
}

// File systems whose locks a lock service carries to every node that
// mounts them; any other that is not FUSE keeps them on this host.
bool cluster_type(std::string_view type) {
    constexpr std::string_view kTypes[] = {"nfs",  "nfs4",  "lustre", "gpfs", "ceph", "cifs",
                                           "smb3", "beegfs", "ocfs2", "gfs2", "afs"};
    return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

Reach reach_of(std::string_view type, std::string_view mount_options, std::string_view super_options) {
    if (fuse_type(type)) return Reach::one_mount;
    const auto either = [&](auto test) { return test(mount_options) || test(super_options); };
    const auto nolock = [](std::string_view o) { return has_option(o, "nolock"); };
    const auto localflock = [](std::string_view o) { return has_option(o, "localflock"); };
    if ((type == "nfs" || type == "nfs4") && (either(nolock) || either(local_lock))) return Reach::node_local;
    if (type == "lustre" && either(localflock)) return Reach::node_local;
    return cluster_type(type) ? Reach::cluster : Reach::host;
}

// A line of the mount table: ID PARENT MAJOR:MINOR ROOT POINT OPTIONS
// [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS; blanks within a path escaped
// (\040).
struct Line {
    long long id = -1;
    std::string_view point, options, type, source, super;
};

std::optional<Line> line_of(std::string_view line) {
    std::string_view f[64];
    std::size_t n = 0;
    for_each_piece(line, ' ', [&](std::string_view piece) {
        if (n < std::size(f)) f[n++] = piece;
    });
    const auto sep = std::find(f + std::min<std::size_t>(n, 6), f + n, "-");
    long long id = -1;
    const auto [end, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), id);
    if (sep == f + n || f + n - sep < 4 || ec != std::errc{} || end != f[0].data() + f[0].size()) return std::nullopt;
    return Line{id, f[4], f[5], sep[1], sep[2], sep[3]};
}

// A path as the mount table escapes it (\ooo), whole again.
std::string unescaped(std::string_view field) {
    std::string path;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](std::size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            path += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            path += field[i];
        }
    }
    return path;
}

// Adds a directory to a's shown ones; past kShown, the whole mount.
void add_shown(Answers& a, Answers::Dir dir) {
    if (a.shown == Answers::kShown) a.shown = Answers::kShown + 1;
    if (a.shown < Answers::kShown) a.shown_dirs[a.shown++] = dir;
}

// The directories of the mount shown (its id in the table, at: its mount
// point there) that FUSE mounts of the table show: each a source path on
// that mount; a source above its mount point shows all of it. bindfs names
// a source whose path an option cannot carry (blanks, commas) by its own
// name: its root then gives the source's inode number, on whatever device,
// and a root that cannot be read may show anything.
void note_shown(std::string_view table, long long shown, std::string_view at, Answers& a) {
    constexpr int kAll = Answers::kShown + 1;
    for_each_piece(table, '\n', [&](std::string_view text) {
        const auto l = line_of(text);
        if (!l || a.shown == kAll || !fuse_type(l->type)) return;
        if (!l->source.starts_with('/')) {
            if (l->type != "fuse.bindfs") return;
            struct statx root {};
            if (statx(AT_FDCWD, unescaped(l->point).c_str(), AT_STATX_DONT_SYNC, STATX_INO, &root) != 0 ||
                !(root.stx_mask & STATX_INO))
                a.shown = kAll;
            else
                add_shown(a, {Answers::kAnyDev, root.stx_ino});
            return;
        }
        const std::string_view s = l->source == "/" ? std::string_view() : l->source;
        if (at.starts_with(s) && (at.size() == s.size() || at[s.size()] == '/')) {
            a.shown = kAll;
            return;
        }
        struct statx sx {};
        if (statx(AT_FDCWD, unescaped(l->source).c_str(), AT_STATX_DONT_SYNC, STATX_MNT_ID | STATX_INO, &sx) != 0 ||
            !(sx.stx_mask & STATX_MNT_ID) || static_cast<long long>(sx.stx_mnt_id) != shown)
            return;
        add_shown(a, {makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino});
    });
}

// Whether the file open on fd lies at or below a directory of a (its
// mount's answers) that a FUSE mount shows; where its path cannot be read,
// it may.
bool below_shown(int fd, const Answers& a) {
    if (a.shown > Answers::kShown) return true;
    char link[32], path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0 || path[0] != '/') return true;
    for (std::string at(path, static_cast<std::size_t>(n));;) {
        struct stat st;
        if (stat(at.c_str(), &st) == 0)
            for (int i = 0; i < a.shown; ++i)
                if ((a.shown_dirs[i].dev == st.st_dev || a.shown_dirs[i].dev == Answers::kAnyDev) &&
                    a.shown_dirs[i].ino == st.st_ino)
                    return true;
        if (at == "/") return false;
        at.erase(std::max<std::size_t>(at.rfind('/'), 1));
    }
}

bool fuse_magic(int fd) {
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC;
}

// STATX_MNT_ID_UNIQUE (Linux 6.8): a mount id never given again, where the
// older one is given to the next mount once its mount is gone.
constexpr unsigned kUniqueMountId = 0x4000U;

// The mount id of path in dir (flags: AT_EMPTY_PATH or AT_SYMLINK_NOFOLLOW):
// the unique one where asked and given, else the one the mount table shows
// (statx, else the file handle's); -1 where none.
long long id_of(int dir, const char* path, int flags, bool unique) {
    struct statx sx {};
    const unsigned want = unique ? kUniqueMountId : STATX_MNT_ID;
    if (statx(dir, path, flags | AT_STATX_DONT_SYNC, want, &sx) == 0 && (sx.stx_mask & want))
        return static_cast<long long>(sx.stx_mnt_id);
    if (unique) return id_of(dir, path, flags, false);
    alignas(struct file_handle) unsigned char room[sizeof(struct file_handle) + MAX_HANDLE_SZ];
    auto* fh = reinterpret_cast<struct file_handle*>(room);
    fh->handle_bytes = MAX_HANDLE_SZ;
    int mount_id = -1;
    // A handle too long for the room still gives the mount id.
    if (name_to_handle_at(dir, path, fh, &mount_id, flags) == 0 || errno == EOVERFLOW) return mount_id;
    return -1;
}

// What the mount table and the file system's magic say of the mount of the
// file open on fd (id: its key in the cache).
Answers mount_part(int fd, long long id) {
    Answers a;
    a.mount_id = id;
    a.fuse = fuse_magic(fd);
    const long long shown = id_of(fd, "", AT_EMPTY_PATH, false);
    if (shown < 0) return a;
    const auto table = vaksys::file_text("/proc/self/mountinfo");
    const Mount m = table ? mount_in(*table, shown) : Mount{};
    if (m.found) a.reach = a.fuse ? Reach::one_mount : m.reach;
    a.fuse = a.fuse || m.fuse;
    if (m.found && !a.fuse) note_shown(*table, shown, m.point, a);
    return a;
}

}  // namespace

Mount mount_in(std::string_view mountinfo, long long mount_id) {
    Mount m;
    for_each_piece(mountinfo, '\n', [&](std::string_view text) {
        const auto l = line_of(text);
        if (l && l->id == mount_id) m = {true, fuse_type(l->type), reach_of(l->type, l->options, l->super), l->point};
    });
    return m;
}

long long mount_id_of(int fd) { return id_of(fd, "", AT_EMPTY_PATH, true); }

long long mount_id_at(int dir, const char* path) { return id_of(dir, path, AT_SYMLINK_NOFOLLOW, true); }

Answers probed_with(int dir, bool (*probe)(int dir, Answers& a)) {
    const std::lock_guard<std::mutex> lock(g.publishing);
    const long long id = mount_id_of(dir);
    const Answers* had = cached(id);
    if (had && had->probed) return *had;
    Answers a = had ? *had : mount_part(dir, id);
    // Without a mount id nothing is cached: no probe file each time.
    if (id >= 0 && probe(dir, a)) a.probed = true;
    if (!had || a.probed) publish(a);
    return a;
}

Answers of(int fd) {
    Answers a;
    {
        const std::lock_guard<std::mutex> lock(g.publishing);
        const long long id = mount_id_of(fd);
        const Answers* had = cached(id);
        a = had ? *had : mount_part(fd, id);
        if (!had) publish(a);
    }
    if (a.shown > 0 && below_shown(fd, a)) a.reach = Reach::below_fuse;
    return a;
}

const Answers* known(int fd) { return cached(mount_id_of(fd)); }

const Answers* known_at(int dir, const char* path) { return cached(mount_id_at(dir, path)); }

bool handle_lasts(int fd) {
    const Answers* a = known(fd);
    return a ? !a->fuse : !fuse_magic(fd);
}

}  // namespace vakfsprobe
