#include "base_ompwait_mod.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

extern char** environ;

namespace base_ompwait_mod {

bool wants_wait_policy(char* const* env) {
    if (!env) return true;
    auto names = [](const char* entry, const char* name) {
        const std::size_t n = std::strlen(name);
        return std::strncmp(entry, name, n) == 0 && entry[n] == '=';
    };
    for (char* const* e = env; *e; ++e)
        if (names(*e, "OMP_WAIT_POLICY") || names(*e, spin_name)) return false;
    return true;
}

namespace {

// set_wait_policy added spin_name.
bool added = false;

}  // namespace

void set_wait_policy() {
    if (wants_wait_policy(environ)) added = setenv(spin_name, spin_value, 0) == 0;
}

void restore_user_environment() {
    if (added) unsetenv(spin_name);
    added = false;
}

void forget_runtime_registration() {
#if defined(WEMVA_OMP_LIBOMP)
    char name[64];
    std::snprintf(name, sizeof name, "/__KMP_REGISTERED_LIB_%d_%d", static_cast<int>(getpid()),
                  static_cast<int>(getuid()));
    shm_unlink(name);
#endif
}

namespace {

// The registration's file, named ahead of time for the process pid.
struct registration_file {
    pid_t pid = 0;
    char path[96] = {};
};
registration_file registration;

}  // namespace

void name_runtime_registration() {
#if defined(WEMVA_OMP_LIBOMP)
    registration.pid = getpid();
    std::snprintf(registration.path, sizeof registration.path, "/dev/shm/__KMP_REGISTERED_LIB_%d_%d",
                  static_cast<int>(registration.pid), static_cast<int>(getuid()));
#endif
}

void forget_runtime_registration_by_signal() {
#if defined(WEMVA_OMP_LIBOMP)
    if (registration.pid == getpid()) unlink(registration.path);
#endif
}

}  // namespace base_ompwait_mod
