/*
 * Adds a spin limit to the environment before the OpenMP runtime reads it, and takes it out again
 * afterwards. The flag added links the two steps, so a setting that came from the user is left in
 * place.
 */
#include "base_ompwait_mod.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern char** environ;

namespace base_ompwait_mod {

bool wants_wait_policy(char* const* env) {
    if (!env) return true;
    auto names = [](const char* entry, const char* name) {
        // The character after the name must be '=', so a longer variable name that merely begins
        // with it does not match.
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
    // The final 0 forbids overwriting, and added becomes true only when setenv succeeds.
    if (wants_wait_policy(environ)) added = setenv(spin_name, spin_value, 0) == 0;
}

void restore_user_environment() {
    if (added) unsetenv(spin_name);
    added = false;
}

void forget_runtime_registration() {
#if defined(WEMVA_OMP_LIBOMP)
    // "/dev/shm/__KMP_REGISTERED_LIB_<pid>_<uid>", written without stdio:
    // the end by a signal calls this too.
    char name[64] = "/dev/shm/__KMP_REGISTERED_LIB_";
    // The prefix is 30 characters; two 32-bit ids of up to 10 digits, the underscore and the
    // terminator bring it to 52 of the 64.
    std::size_t at = std::strlen(name);
    auto decimal = [&](unsigned long v) {
        char digits[24];
        int n = 0;
        // Digits come out lowest first and are copied back in reverse; the do loop still yields
        // one digit for user id 0.
        do digits[n++] = static_cast<char>('0' + v % 10);
        while ((v /= 10) != 0);
        while (n > 0) name[at++] = digits[--n];
    };
    decimal(static_cast<unsigned long>(getpid()));
    name[at++] = '_';
    decimal(static_cast<unsigned long>(getuid()));
    name[at] = '\0';
    unlink(name);
#endif
}

}  // namespace base_ompwait_mod
