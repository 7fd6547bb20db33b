// fcntl and fcntl64 of a module that preloaded into a program changes what
// locks do: each call goes to the module's through(fd, cmd, arg), arg being
// fcntl's third argument, where it has one, as a word (a number or a
// pointer). Included by one source of each such module.
#pragma once

#include <stdarg.h>

int through(int fd, int cmd, void* arg);

extern "C" {

int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return through(fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) __attribute__((alias("fcntl")));
}
