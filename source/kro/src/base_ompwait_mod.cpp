#include "base_ompwait_mod.h"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace base_ompwait_mod {

bool wants_wait_policy(char* const* env) {
    if (!env) return true;
    for (char* const* e = env; *e; ++e)
        if (std::strncmp(*e, "OMP_WAIT_POLICY=", 16) == 0 || std::strncmp(*e, "GOMP_SPINCOUNT=", 15) == 0)
            return false;
    return true;
}

void set_wait_policy() {
    if (wants_wait_policy(environ)) setenv(spin_name, spin_value, 0);
}

}  // namespace base_ompwait_mod
