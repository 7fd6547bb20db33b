// A live run as the keeping tells one: another process holding the lock of
// its journal's first byte for writing, and a well-formed journal for it.
#pragma once

#include <string>
#include <sys/types.h>

namespace testsupport {

// A process that holds the write lock of the first byte of journal (an open
// file description lock, as a run does while it lives) until the object is
// destroyed or the process that made it ends.
class LiveRun {
public:
    explicit LiveRun(const std::string& journal);
    ~LiveRun();
    LiveRun(const LiveRun&) = delete;
    LiveRun& operator=(const LiveRun&) = delete;
    // The lock is held.
    bool holds() const { return holds_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool holds_ = false;
};

// The journal line of a file kept (path as the journal holds it, the file
// itself at file) whose copy lies at copy: the file's inode, the copy's size
// and time of change.
std::string keep_line(const std::string& path, const std::string& file, const std::string& copy);

}  // namespace testsupport
