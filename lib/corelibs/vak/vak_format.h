// The eight data formats: their names and numbers.
#pragma once

// Data formats, numbered by their place in this table.
inline constexpr int kNumFormats = 8;
inline constexpr const char* kFormatNames[kNumFormats] = {
    "xdr_float", "xdr_int", "xdr_byte", "native_float",
    "native_byte", "figra", "tmc_float", "tmc_byte"};

// Number of the format name; -1 for a null or unknown name.
int get_format_num(const char* name);
// The number of a format of the table; any other name is fatal.
int known_format_num(const char* name);
// A new copy (free with std::free) of the name of format 0 to 7; any other
// number gives "unknown".
char* get_format_name(int num);
