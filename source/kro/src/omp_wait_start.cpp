// The initialiser of the shared library wemva_ompwait: gives the OpenMP
// runtime a bounded spin before it reads its environment (see
// base_ompwait_mod.h).
#include "base_ompwait_mod.h"

namespace {

[[gnu::constructor]] void before_openmp_runtime() {
    base_ompwait_mod::forget_runtime_registration();
    base_ompwait_mod::set_wait_policy();
}

}  // namespace
