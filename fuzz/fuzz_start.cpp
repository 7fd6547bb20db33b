// The library of the fuzz targets starts with a command line of the program
// name alone.
#include "vak_start.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static char prog[] = "fuzz";
    static char* argv[] = {prog, nullptr};
    initpar(1, argv);
    return 0;
}
