/*
 * Finds data formats by exact name, -1 marking the failure that known_format_num turns into a
 * fatal error.
 */
#include "vak_format.h"

#include <cstring>

#include "vak_start.h"

int get_format_num(const char* name) {
    if (!name) return -1;
    for (int i = 0; i < kNumFormats; ++i)
        if (std::strcmp(name, kFormatNames[i]) == 0) return i;
    return -1;
}

char* get_format_name(int num) {
    return strdup(num >= 0 && num < kNumFormats ? kFormatNames[num] : "unknown");
}

int known_format_num(const char* name) {
    const int num = get_format_num(name);
    // A null name is printed as an empty text, since %s needs a string.
    if (num < 0)
        vakerr("unknown data format: %s \n %s \n", name ? name : "",
               "known types are xdr..., native.., cm..., and figra");
    return num;
}
