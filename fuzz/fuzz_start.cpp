// The library of the fuzz targets: started with a command line of the
// program name alone, and its fatal path (a designed refusal of the input,
// which ends the process) turned into an exception that the target catches
// (the link wraps core::guarded_exit).
#include <functional>

#include "fuzz_input.h"
#include "vak_start.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static char prog[] = "fuzz";
    static char* argv[] = {prog, nullptr};
    initpar(1, argv);
    return 0;
}

// core::guarded_exit(int, const std::function<void()>&)
extern "C" [[noreturn]] void __wrap__ZN4core12guarded_exitEiRKSt8functionIFvvEE(int status,
                                                                                const std::function<void()>&) {
    throw fuzz::Fatal{status};
}
