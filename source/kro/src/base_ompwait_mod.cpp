#include "base_ompwait_mod.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace base_ompwait_mod {

bool wants_wait_policy(char* const* env) {
    if (!env) return true;
    for (char* const* e = env; *e; ++e)
        if (std::strncmp(*e, "OMP_WAIT_POLICY=", 16) == 0 || std::strncmp(*e, "GOMP_SPINCOUNT=", 15) == 0)
            return false;
    return true;
}

void restart_with_wait_policy(char* const* argv, char* const* env) {
    if (!argv || !argv[0] || !wants_wait_policy(env)) return;
    std::size_t n = 0;
    while (env && env[n]) ++n;
    // Plain C allocation: this runs before the libraries have started.
    auto** with = static_cast<char**>(std::malloc((n + 2) * sizeof(char*)));
    if (!with) return;
    for (std::size_t k = 0; k < n; ++k) with[k] = env[k];
    with[n] = const_cast<char*>(spin_entry);  // execve only reads it
    with[n + 1] = nullptr;
    ::execve("/proc/self/exe", argv, with);
    std::free(with);
}

}  // namespace base_ompwait_mod
