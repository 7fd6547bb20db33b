// Header keys of a data set: their number and definitions in the header
// format file, and the layout of one header record (4 bytes per key, in key
// order).
#pragma once

#include <cstdint>
#include <string>

// All return 0 on success, the header format file name request's code (1, 2),
// 3 for a key name not found, or -1 for a key definition missing or refused.
int vak_put_number_keys(const char* tag_history, const int* n_keys);
int vak_get_number_keys(const char* tag_history, int* n_keys);
int vak_put_key(const char* tag_history, const char* key_name, const char* key_type,
                const char* key_fmt, const int* key_index);
int vak_get_key_index(const char* tag_history, const char* key_name, int* key_index);
// The key's definition into text; text is left as it was when absent (-1).
int vak_get_key_name(const char* tag_history, const int* key_index, std::string& text);
int vak_get_key_type(const char* tag_history, const int* key_index, std::string& text);
int vak_get_key_fmt(const char* tag_history, const int* key_index, std::string& text);
// First byte of a key inside a record; n_keys + 1 gives the record length.
int vak_get_key_first_byte(const char* tag_history, const int* key_index, int* key_byte);
int vak_get_header_bytes(const char* tag_history, int* n_bytes);

extern "C" {
int vak_put_number_keys_(const char* tag, const int* n_keys, std::uint32_t ltag);
int vak_put_number_keys__(const char* tag, const int* n_keys, std::uint32_t ltag);
int vak_get_number_keys_(const char* tag, int* n_keys, std::uint32_t ltag);
int vak_get_number_keys__(const char* tag, int* n_keys, std::uint32_t ltag);
int vak_put_key_(const char* tag, const char* key_name, const char* key_type, const char* key_fmt,
                 const int* key_index, std::uint32_t ltag, std::uint32_t lname,
                 std::uint32_t ltype, std::uint32_t lfmt);
int vak_put_key__(const char* tag, const char* key_name, const char* key_type,
                  const char* key_fmt, const int* key_index, std::uint32_t ltag,
                  std::uint32_t lname, std::uint32_t ltype, std::uint32_t lfmt);
int vak_get_key_index_(const char* tag, const char* key_name, int* key_index, std::uint32_t ltag,
                       std::uint32_t lname);
int vak_get_key_index__(const char* tag, const char* key_name, int* key_index,
                        std::uint32_t ltag, std::uint32_t lname);
int vak_get_key_name_(const char* tag, const int* key_index, char* text, std::uint32_t ltag,
                      std::uint32_t ltext);
int vak_get_key_name__(const char* tag, const int* key_index, char* text, std::uint32_t ltag,
                       std::uint32_t ltext);
int vak_get_key_type_(const char* tag, const int* key_index, char* text, std::uint32_t ltag,
                      std::uint32_t ltext);
int vak_get_key_type__(const char* tag, const int* key_index, char* text, std::uint32_t ltag,
                       std::uint32_t ltext);
int vak_get_key_fmt_(const char* tag, const int* key_index, char* text, std::uint32_t ltag,
                     std::uint32_t ltext);
int vak_get_key_fmt__(const char* tag, const int* key_index, char* text, std::uint32_t ltag,
                      std::uint32_t ltext);
int vak_get_key_first_byte_(const char* tag, const int* key_index, int* key_byte,
                            std::uint32_t ltag);
int vak_get_key_first_byte__(const char* tag, const int* key_index, int* key_byte,
                             std::uint32_t ltag);
int vak_get_header_bytes_(const char* tag, int* n_bytes, std::uint32_t ltag);
int vak_get_header_bytes__(const char* tag, int* n_bytes, std::uint32_t ltag);
}
