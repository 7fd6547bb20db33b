// Linked into every program of wemva_omp_program: the program's own
// initialiser runs after those of its libraries. libgomp has read its
// environment in its initialiser; libomp reads it when it starts, which the
// first call into it makes it do. Then the bounded spin (base_ompwait_mod.h)
// leaves the environment again.
#include <omp.h>

#include "base_ompwait_mod.h"

namespace {

[[gnu::constructor]] void after_openmp_runtime() {
    (void)omp_get_max_threads();
    base_ompwait_mod::restore_user_environment();
}

}  // namespace
