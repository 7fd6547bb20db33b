// What a module that makes a place did, noted for the test: with
// WEMVA_PLACE_NOTES set, a line is appended to that file (by system calls:
// no allocation, whatever the program is doing).
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

inline void place_note(const char* line) {
    const char* to = std::getenv("WEMVA_PLACE_NOTES");
    if (!to || !*to) return;
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, to, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd < 0) return;
    syscall(SYS_write, fd, line, std::strlen(line));
    syscall(SYS_close, fd);
}
