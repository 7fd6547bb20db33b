/*
 * Forks a child that locks the journal's first byte and reports over one pipe, then waits on
 * another until its far end closes; also formats a journal line from two files' stat data.
 */
#include "live_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

LiveRun::LiveRun(const std::string& journal) {
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    if (pipe2(release, O_CLOEXEC) != 0) {
        close(ready[0]);
        close(ready[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // Nothing but system calls until it ends: the test process may have
        // threads.
        close(ready[0]);
        // Without this close the child would hold a write end of its own pipe, and its read below
        // would never see the end.
        close(release[1]);
        const int fd = open(journal.c_str(), O_RDWR | O_CLOEXEC);
        struct flock f {};
        f.l_type = F_WRLCK;
        f.l_whence = SEEK_SET;
        f.l_start = 0;
        f.l_len = 1;
        const char said = fd >= 0 && fcntl(fd, F_OFD_SETLK, &f) == 0 ? 'y' : 'n';
        if (write(ready[1], &said, 1) != 1) _exit(1);
        char c;
        while (read(release[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    // Lets the read below return 0 if the child ends without a word.
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char said = 'n';
    if (pid_ > 0 && read(ready[0], &said, 1) == 1) holds_ = said == 'y';
    close(ready[0]);
}

LiveRun::~LiveRun() {
    // Closing comes first: it ends the child's read, and waiting before it would block for good.
    if (release_ >= 0) close(release_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

std::string keep_line(const std::string& path, const std::string& file, const std::string& copy) {
    struct stat f {}, c {};
    stat(file.c_str(), &f);
    stat(copy.c_str(), &c);
    // Whole nanoseconds: 5 s and 7 ns give 5000000007.
    const long long mtime = static_cast<long long>(c.st_mtim.tv_sec) * 1000000000LL + c.st_mtim.tv_nsec;
    return "keep\t" + path + "\t\t" + std::to_string(static_cast<unsigned long long>(f.st_ino)) + "\t" +
           std::to_string(static_cast<long long>(c.st_size)) + "\t" + std::to_string(mtime) + "\n";
}

}  // namespace testsupport
