#include "keep_2_file_id.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "keep_1_sys.h"
#include "keep_2_fs_answers.h"

namespace vakfileid {

namespace {

// The probe's answers for from in dir, where they are known whole.
const vakfsprobe::Answers* probed(int dir, const char* from) {
    const vakfsprobe::Answers* a = vakfsprobe::known_at(dir, from);
    return a && a->probed ? a : nullptr;
}

// A link names a file there as its old name does.
bool links_keep(const vakfsprobe::Answers* a) { return a && a->links && a->link_keeps_inode; }

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// a and b in dir name one inode.
bool one_inode(int dir, const char* a, const char* b) {
    struct stat sa, sb;
    return fstatat(dir, a, &sa, AT_SYMLINK_NOFOLLOW) == 0 && fstatat(dir, b, &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_inode(sa, sb);
}

// to linked to from (a lost reply of a link made counts as made): true, or
// false with errno set.
bool linked(int dir, const char* from, const char* to) {
    if (linkat(dir, from, dir, to, 0) == 0) return true;
    const int e = errno;
    if (e == EEXIST && one_inode(dir, from, to)) return true;
    errno = e;
    return false;
}

// to reserved by an empty file of mode 0 made with O_EXCL, then from renamed
// over it; the reservation removed again where the rename fails.
int over_reservation(int dir, const char* from, const char* to) {
    int fd;
    while ((fd = openat(dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0)) < 0 && errno == EINTR) {
    }
    if (fd < 0) return -1;
    struct stat made, there;
    const bool made_ok = fstat(fd, &made) == 0;
    close(fd);
    const auto still_ours = [&] {
        return made_ok && fstatat(dir, to, &there, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(made, there);
    };
    // Another file took the place of the reservation: it is not replaced.
    if (!still_ours()) {
        errno = EEXIST;
        return -1;
    }
    if (renameat(dir, from, dir, to) == 0) return 0;
    const int e = errno;
    if (still_ours()) unlinkat(dir, to, 0);
    errno = e;
    return -1;
}

long long nanoseconds(const struct statx_timestamp& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The generation of the inode open on fd, or -1 (the kernel writes an int
// whatever the size the request declares).
long long generation_of(int fd) {
    long long room = 0;
    if (ioctl(fd, FS_IOC_GETVERSION, &room) != 0) return -1;
    unsigned int generation;
    std::memcpy(&generation, &room, sizeof generation);
    return generation;
}

// The file handle of the file open on fd into id, unless its file system is
// one whose handle does not last (FUSE's). The handle's room is the
// kernel's bound, so one call tells: an EOVERFLOW there (a handle too long,
// or one the file system cannot encode) or EOPNOTSUPP means none.
void handle_of(int fd, Identity& id) {
    if (!vakfsprobe::handle_lasts(fd)) return;
    alignas(struct file_handle) unsigned char room[sizeof(struct file_handle) + kMaxHandle];
    auto* fh = reinterpret_cast<struct file_handle*>(room);
    fh->handle_bytes = kMaxHandle;
    int mount_id;
    if (name_to_handle_at(fd, "", fh, &mount_id, AT_EMPTY_PATH) != 0 || fh->handle_bytes > kMaxHandle) return;
    id.handle_type = fh->handle_type;
    id.handle_bytes = fh->handle_bytes;
    std::memcpy(id.handle, fh->f_handle, fh->handle_bytes);
}

// What the first thing both give says, where the inode numbers are one;
// need_generation set where the generation would decide but now has none.
Match decided(const Identity& noted, const Identity& now, bool* need_generation = nullptr) {
    if (noted.ino != now.ino) return Match::other;
    if (noted.btime_ns >= 0 && now.btime_ns >= 0)
        return noted.btime_ns == now.btime_ns ? Match::same : Match::other;
    if (noted.handle_bytes > 0 && now.handle_bytes > 0)
        return noted.handle_type == now.handle_type && noted.handle_bytes == now.handle_bytes &&
                       std::memcmp(noted.handle, now.handle, noted.handle_bytes) == 0
                   ? Match::same
                   : Match::other;
    if (noted.generation >= 0 && now.generation >= 0)
        return noted.generation == now.generation ? Match::same : Match::other;
    if (need_generation) *need_generation = noted.generation >= 0;
    return Match::cannot_tell;
}

// Appends the decimal digits of v.
void put_number(std::string& out, unsigned long long v) {
    char digits[24];
    std::size_t n = 0;
    do digits[n++] = static_cast<char>('0' + v % 10);
    while ((v /= 10) != 0);
    while (n > 0) out += digits[--n];
}

// A decimal number at the front of s up to max, taken off s.
bool take_number(std::string_view& s, unsigned long long max, unsigned long long& v) {
    std::size_t n = 0;
    v = 0;
    for (; n < s.size() && s[n] >= '0' && s[n] <= '9'; ++n) {
        const unsigned digit = static_cast<unsigned>(s[n] - '0');
        if (v > (max - digit) / 10) return false;
        v = v * 10 + digit;
    }
    s.remove_prefix(n);
    return n > 0;
}

// The key at the front of s, taken off s.
bool take(std::string_view& s, std::string_view key) {
    if (!s.starts_with(key)) return false;
    s.remove_prefix(key.size());
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

constexpr unsigned long long kLongMax = static_cast<unsigned long long>(LLONG_MAX);

}  // namespace

int name_new(int dir, const char* from, const char* to, bool* by_link) {
    if (by_link) *by_link = false;
    const vakfsprobe::Answers* a = probed(dir, from);
    if (!a || a->rename_noreplace) {
        if (renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
        if (a || !vaksys::flag_refused(errno)) return -1;
    }
    if (links_keep(a)) {
        if (!linked(dir, from, to)) return -1;
        // Where from stays, it is a second name of the file to names.
        unlinkat(dir, from, 0);
        if (by_link) *by_link = true;
        return 0;
    }
    return over_reservation(dir, from, to);
}

int name_second(int dir, const char* from, const char* to, bool* by_link) {
    if (!links_keep(probed(dir, from))) return name_new(dir, from, to, by_link);
    if (by_link) *by_link = true;
    return linked(dir, from, to) ? 0 : -1;
}

int by_its_name(int dir, const char* name, int flags, int fd, bool (*take)(int)) {
    const vakfsprobe::Answers* a = vakfsprobe::known_at(dir, name);
    if (a && !a->reopen_after_link) return fd;
    const int named =
        vaksys::openat_retried(dir, name, (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_CLOEXEC);
    if (named < 0) return fd;
    struct stat was, is;
    if (fstat(fd, &was) != 0 || fstat(named, &is) != 0 || !same_inode(was, is) || (take && !take(named))) {
        close(named);
        return fd;
    }
    close(fd);
    return named;
}

int sync_dir(int fd) {
    const vakfsprobe::Answers* a = vakfsprobe::known(fd);
    if (a && a->probed && !a->dir_sync) return 0;
    if (fsync(fd) == 0) return 0;
    return !(a && a->probed) && vaksys::flag_refused(errno) ? 0 : -1;
}

bool read(int fd, Identity& id) {
    id = Identity{};
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_BTIME, &sx) != 0) return false;
    id.ino = sx.stx_ino;
    // A birth time before 1970 is none the file system kept.
    if ((sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec >= 0) id.btime_ns = nanoseconds(sx.stx_btime);
    handle_of(fd, id);
    id.generation = generation_of(fd);
    return true;
}

int fresh_stat(int fd, struct stat& st) {
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) != 0) {
        if (errno != ENOSYS && errno != EINVAL) return -1;
        return fstat(fd, &st);
    }
    st = {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_blksize = sx.stx_blksize;
    st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st.st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    st.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st.st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    return 0;
}

Match compare(const Identity& noted, int fd) {
    Identity now;
    return read(fd, now) ? decided(noted, now) : Match::cannot_tell;
}

bool tells(const Identity& id) { return id.btime_ns >= 0 || id.handle_bytes > 0 || id.generation >= 0; }

Match compare(const Identity& noted, int dir, const char* path) {
    int fd;
    while ((fd = openat(dir, path, O_PATH | O_NOFOLLOW | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? Match::other : Match::cannot_tell;
    Identity now;
    bool need_generation = false;
    struct stat st;
    Match m = read(fd, now) ? decided(noted, now, &need_generation) : Match::cannot_tell;
    // The generation needs the file open for reading: a regular file only,
    // and only where it is the one looked at.
    if (need_generation && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        int rd;
        while ((rd = openat(dir, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) < 0 &&
               errno == EINTR) {
        }
        struct stat again;
        if (rd >= 0 && fstat(rd, &again) == 0 && same_inode(st, again)) {
            now.generation = generation_of(rd);
            m = decided(noted, now);
        }
        if (rd >= 0) close(rd);
    }
    close(fd);
    return m;
}

std::string text(const Identity& id) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "i:";
    put_number(out, id.ino);
    if (id.btime_ns >= 0) {
        out += ",b:";
        put_number(out, static_cast<unsigned long long>(id.btime_ns));
    }
    if (id.handle_bytes > 0) {
        out += ",h:";
        put_number(out, static_cast<unsigned long long>(id.handle_type));
        out += ':';
        for (unsigned i = 0; i < id.handle_bytes; ++i) {
            out += kHex[id.handle[i] >> 4];
            out += kHex[id.handle[i] & 15];
        }
    }
    if (id.generation >= 0) {
        out += ",g:";
        put_number(out, static_cast<unsigned long long>(id.generation));
    }
    return out;
}

std::optional<Identity> parse(std::string_view s) {
    Identity id;
    unsigned long long v;
    if (!take(s, "i:") || !take_number(s, ULLONG_MAX, id.ino)) return std::nullopt;
    if (take(s, ",b:")) {
        if (!take_number(s, kLongMax, v)) return std::nullopt;
        id.btime_ns = static_cast<long long>(v);
    }
    if (take(s, ",h:")) {
        if (!take_number(s, INT_MAX, v) || !take(s, ":")) return std::nullopt;
        id.handle_type = static_cast<int>(v);
        std::size_t n = 0;
        while (n < s.size() && hex_digit(s[n]) >= 0) ++n;
        if (n == 0 || n % 2 != 0 || n / 2 > kMaxHandle) return std::nullopt;
        id.handle_bytes = static_cast<unsigned>(n / 2);
        for (std::size_t i = 0; i < n / 2; ++i)
            id.handle[i] = static_cast<unsigned char>(hex_digit(s[2 * i]) * 16 + hex_digit(s[2 * i + 1]));
        s.remove_prefix(n);
    }
    if (take(s, ",g:")) {
        if (!take_number(s, kLongMax, v)) return std::nullopt;
        id.generation = static_cast<long long>(v);
    }
    if (!s.empty()) return std::nullopt;
    return id;
}

}  // namespace vakfileid
