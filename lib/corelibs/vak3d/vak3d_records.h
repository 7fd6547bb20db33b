// Header records of a data set: values of one key moved between the header
// data and the caller's arrays, whole records, and key values inside record
// blocks held in memory; marks and copies of a data set's description; the
// start and the end of a program that uses the 3-D layer.
#pragma once

#include <cstdint>

// All but init_3d and vak_3d_close return 0 on success, or the code of the
// step that failed: 1 (no tag record), 2 (no header or grid format file),
// 3 (key name not found), -1 (a key definition missing or refused, a tag
// without record in a copy). A failed seek or a short transfer is fatal.

// The values of one key (4 bytes each, in the caller's representation) for
// n_values consecutive records from record_number (from 1) on; in the header
// data they are stored in the key's data format.
int vak_put_val_by_index(const char* tag_history, const int* record_number, const int* key_index,
                         const int* n_values, const void* values);
int vak_get_val_by_index(const char* tag_history, const int* record_number, const int* key_index,
                         const int* n_values, void* values);
int vak_put_val_by_name(const char* tag_history, const int* record_number, const char* key_name,
                        const int* n_values, const void* values);
int vak_get_val_by_name(const char* tag_history, const int* record_number, const char* key_name,
                        const int* n_values, void* values);

// n_headers whole records from record_number on.
int vak_get_val_headers(const char* tag_history, const int* record_number, const int* n_headers,
                        void* header_values);
// n_headers whole records where the header data stand; record_number places
// nothing.
int vak_put_val_headers(const char* tag_history, const int* record_number, const int* n_headers,
                        const void* header_values);

// The bytes of key key_index of each of the first n_values records of the
// block all_values (whole records, as in the header data) to or from values;
// no conversion.
int vak_extract_val_by_index(const char* tag_history, const int* key_index, const int* n_values,
                             void* values, const void* all_values);
int vak_insert_val_by_index(const char* tag_history, const int* key_index, const int* n_values,
                            const void* values, void* all_values);

// "hff" / "gff" of "-1" into the tag's history: no headers, no grid.
int vak_set_no_headers(const char* tag);
int vak_set_no_grid(const char* tag);
// A data pointer of "-1" in the grid format file's history: a regular grid.
int vak_set_regular_grid(const char* tag_history);

// Copies from tag_in to tag_out. The data pointer ("sets next: in") names the
// data of tag_in ("-1" when it has none); -1 when either tag has no record.
int vak_copy_data_pointer(const char* tag_in, const char* tag_out);
// Number of keys and every key definition.
int vak_copy_header_keys(const char* tag_in, const char* tag_out);
// Number of keys, header axes, key definitions, and a data pointer to the
// input's header data.
int vak_copy_hff(const char* tag_in, const char* tag_out);
// Grid axes and a data pointer to the input's grid data.
int vak_copy_gff(const char* tag_in, const char* tag_out);
// The grid format file's history and its grid data. 1 when the input has no
// grid format file; -1 when the output has none or the grid axes cannot be
// counted or read.
int vak_copy_grid(const char* intag, const char* outtag);

// First call of the layer: attaches and opens the companions of the standard
// input.
void init_3d();
// Last call of the layer: closes the standard output history; when it goes
// down a pipe, its companions are handed to the reader through sockets first,
// unless data written before the close sent the history on already (it then
// names the companion files, which stay).
void vak_3d_close();

extern "C" {

#define VAK3D_VAL_ENTRY(f, V)                                                                 \
    int f(const char* tag, const int* record_number, const int* key_index, const int* n_values, \
          V* values, std::uint32_t ltag);
VAK3D_VAL_ENTRY(vak_put_val_by_index_, const void)
VAK3D_VAL_ENTRY(vak_put_val_by_index__, const void)
VAK3D_VAL_ENTRY(vak_get_val_by_index_, void)
VAK3D_VAL_ENTRY(vak_get_val_by_index__, void)
#undef VAK3D_VAL_ENTRY

#define VAK3D_NAME_ENTRY(f, V)                                                              \
    int f(const char* tag, const int* record_number, const char* key_name, const int* n_values, \
          V* values, std::uint32_t ltag, std::uint32_t lname);
VAK3D_NAME_ENTRY(vak_put_val_by_name_, const void)
VAK3D_NAME_ENTRY(vak_put_val_by_name__, const void)
VAK3D_NAME_ENTRY(vak_get_val_by_name_, void)
VAK3D_NAME_ENTRY(vak_get_val_by_name__, void)
#undef VAK3D_NAME_ENTRY

#define VAK3D_BLOCK_ENTRY(f, V, B)                                                        \
    int f(const char* tag, const int* key_index, const int* n_values, V* values, B* all_values, \
          std::uint32_t ltag);
VAK3D_BLOCK_ENTRY(vak_extract_val_by_index_, void, const void)
VAK3D_BLOCK_ENTRY(vak_extract_val_by_index__, void, const void)
VAK3D_BLOCK_ENTRY(vak_insert_val_by_index_, const void, void)
VAK3D_BLOCK_ENTRY(vak_insert_val_by_index__, const void, void)
#undef VAK3D_BLOCK_ENTRY

#define VAK3D_HEADERS_ENTRY(f, V)                                                          \
    int f(const char* tag, const int* record_number, const int* n_headers, V* header_values, \
          std::uint32_t ltag);
VAK3D_HEADERS_ENTRY(vak_put_val_headers_, const void)
VAK3D_HEADERS_ENTRY(vak_put_val_headers__, const void)
VAK3D_HEADERS_ENTRY(vak_get_val_headers_, void)
VAK3D_HEADERS_ENTRY(vak_get_val_headers__, void)
#undef VAK3D_HEADERS_ENTRY

#define VAK3D_COPY_ENTRY(f) \
    int f(const char* tag_in, const char* tag_out, std::uint32_t lin, std::uint32_t lout);
VAK3D_COPY_ENTRY(vak_copy_data_pointer_)
VAK3D_COPY_ENTRY(vak_copy_data_pointer__)
VAK3D_COPY_ENTRY(vak_copy_header_keys_)
VAK3D_COPY_ENTRY(vak_copy_header_keys__)
VAK3D_COPY_ENTRY(vak_copy_grid_)
VAK3D_COPY_ENTRY(vak_copy_grid__)
VAK3D_COPY_ENTRY(vak_copy_hff_)
VAK3D_COPY_ENTRY(vak_copy_hff__)
VAK3D_COPY_ENTRY(vak_copy_gff_)
VAK3D_COPY_ENTRY(vak_copy_gff__)
#undef VAK3D_COPY_ENTRY

int vak_set_no_headers_(const char* tag, std::uint32_t ltag);
int vak_set_no_headers__(const char* tag, std::uint32_t ltag);
int vak_set_regular_grid_(const char* tag, std::uint32_t ltag);
int vak_set_regular_grid__(const char* tag, std::uint32_t ltag);
int vak_set_no_grid_(const char* tag, std::uint32_t ltag);
int vak_set_no_grid__(const char* tag, std::uint32_t ltag);

void init_3d_();
void init_3d__();
void vak_3d_close_();
void vak_3d_close__();

}  // extern "C"
