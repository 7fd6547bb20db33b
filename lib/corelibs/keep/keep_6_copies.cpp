/*
 * Copies a file piece by piece, by the kernel where it can and else through a buffer, then gives
 * the finished copy its name. Each piece and each later change has a gate of its own, so a stop
 * waits for the call in hand, not for a whole large file, and parks the thread at its next gate.
 * name looks at nothing in the file, so it may follow only a make that left why empty and unsynced
 * false.
 */
#include "keep_6_copies.h"

#include <cerrno>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "keep_1_sys.h"
#include "keep_2_file_id.h"
#include "keep_2_says.h"
#include "keep_3_journal_format.h"
#include "keep_6_gates.h"

namespace vakkeep::copies {

namespace {

struct State {
    void (*progress)(long long) = nullptr;
};
State g;

// Copies in from offset from to its end into out from offset to, piece by
// piece through a buffer, each piece inside a gate (file systems without
// copy_file_range). False with errno set on a failure.
bool copy_through_buffer(int in, off_t from, int out, off_t to) {
    std::vector<char> buf(std::size_t{1} << 20);
    for (;;) {
        const ssize_t n = gates::gated([&]() -> ssize_t {
            ssize_t got;
            while ((got = pread(in, buf.data(), buf.size(), from)) < 0 && errno == EINTR) {
            }
            // Skipped where pread gave 0 or -1, which is then returned as it is. A short write
            // goes on from done.
            for (ssize_t done = 0; done < got;) {
                const ssize_t w = pwrite(out, buf.data() + done, static_cast<std::size_t>(got - done), to + done);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    // A write of 0 bytes sets no errno, and the caller reports errno.
                    if (w == 0) errno = EIO;
                    return -1;
                }
                done += w;
            }
            return got;
        });
        if (n <= 0) return n == 0;
        from += n;
        to += n;
        progress(static_cast<long long>(to));
    }
}

// Copies the bytes of in to out; false with errno set on a failure.
bool copy_bytes(int in, int out) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    // The kernel advances both offsets, so the fallback goes on where it stopped: refused after
    // two full pieces, it starts at 2097152.
    off64_t from = 0, to = 0;
    for (;;) {
        const ssize_t n = gates::gated([&] { return copy_file_range(in, &from, out, &to, kPiece, 0); });
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
            return copy_through_buffer(in, from, out, to);
        if (n <= 0) return n == 0;
        progress(static_cast<long long>(to));
    }
}

}  // namespace

void on_progress(void (*p)(long long)) { g.progress = p; }

void progress(long long copied) {
    if (g.progress) g.progress(copied);
}

Partial make(int fd, const struct stat& st, int dir, const std::string& real, const std::string& run) {
    Partial p;
    const std::string partial = vakjournal::leaf(vakjournal::partial_of(real, run));
    // Mode 0 keeps other users from opening the unfinished copy; this descriptor stays usable.
    p.fd = gates::gated(
        [&] { return vaksys::openat_retried(dir, partial, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0); });
    if (p.fd < 0) {
        p.why = vakkeep::says::failure("open");
        return p;
    }
    progress(0);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    struct stat made;
    if (!copy_bytes(fd, p.fd)) {
        p.why = vakkeep::says::failure("copy");
    } else if (fstat(p.fd, &made) != 0 || made.st_size != st.st_size) {
        errno = EIO;
        p.why = vakkeep::says::text(vakkeep::says::changed_while_copied, false, {});
    } else if (gates::gated([&] { return futimens(p.fd, times); }) != 0) {
        p.why = vakkeep::says::failure("futimens");
    } else if (gates::gated([&] { return fchmod(p.fd, st.st_mode & 07777); }) != 0) {
        p.why = vakkeep::says::failure("fchmod");
    } else if (gates::gated([&] { return fsync(p.fd); }) != 0) {
        p.unsynced = true;
    } else if (!vakfileid::read(p.fd, p.id)) {
        p.why = vakkeep::says::failure("statx");
    }
    // After a failure past the open, fd is still open and the partial copy still there, both left
    // to the caller.
    return p;
}

bool name(int dir, const std::string& real, const std::string& run) {
    const std::string partial = vakjournal::leaf(vakjournal::partial_of(real, run)),
                      copy = vakjournal::leaf(vakjournal::copy_of(real, run));
    return gates::gated([&] { return vakfileid::name_new(dir, partial.c_str(), copy.c_str()); }) == 0;
}

}  // namespace vakkeep::copies
