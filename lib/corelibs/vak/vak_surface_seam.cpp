// Weak stand-ins for the raw data operations until their layer defines them;
// each ends the run. Remove this file once sreed, srite, sreed2, srite2,
// sseek, sseek_block, sseekable, file_position, slice and snap are defined.
#include "vak_rawio.h"
#include "vak_start.h"

#define VAK_WEAK __attribute__((weak))

VAK_WEAK std::int64_t sreed(const char* tag, void*, std::int64_t) { vakerr("sreed(): no raw data layer for %s\n", tag); }
VAK_WEAK std::int64_t srite(const char* tag, const void*, std::int64_t) { vakerr("srite(): no raw data layer for %s\n", tag); }
VAK_WEAK std::int64_t sreed2(const char* tag, void*, std::int64_t, const char*) { vakerr("sreed2(): no raw data layer for %s\n", tag); }
VAK_WEAK std::int64_t srite2(const char* tag, const void*, std::int64_t, const char*) { vakerr("srite2(): no raw data layer for %s\n", tag); }
VAK_WEAK std::int64_t sseek(const char* tag, int, int) { vakerr("sseek(): no raw data layer for %s\n", tag); }
VAK_WEAK int sseek_block(const char* tag, int, int, int) { vakerr("sseek_block(): no raw data layer for %s\n", tag); }
VAK_WEAK int sseekable(const char* tag) { vakerr("sseekable(): no raw data layer for %s\n", tag); }
VAK_WEAK int file_position(const char* tag, std::int64_t, int*, int*) { vakerr("file_position(): no raw data layer for %s\n", tag); }
VAK_WEAK int slice(const char* name, int, int, int, const void*) { vakerr("slice(): no raw data layer for %s\n", name); }
VAK_WEAK int snap(const char* name, int, int, const void*) { vakerr("snap(): no raw data layer for %s\n", name); }
