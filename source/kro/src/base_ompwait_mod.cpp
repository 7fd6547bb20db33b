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

}  // namespace base_ompwait_mod
