// Axis counts of a data set's description (3-D layer).
#pragma once

#include <cstdint>

// Number of data axes of tag_history: the largest index whose "n" length is
// not 1 (1 when all are), counting "n1", "n2", ... up to the first absent one.
// Fatal when "n1" is not a single integer. Returns 0, or a negative lookup
// result.
int vak_get_number_data_axes(const char* tag_history, int* n_axis);
// Number of header axes of the header format file of tag_history ("n%d" from
// 2 on; 1 when none is longer than 1). Returns 0; 1 when the tag has no
// record; 2 when the data set has no headers; a negative lookup result.
int vak_get_number_header_axes(const char* tag_history, int* n_axis);
// Number of grid axes of the grid format file of tag_history ("n%d_grid" from
// 2 on). Returns 0; 1 when the tag has no record; 2 when the data set has no
// grid; a negative lookup result.
int vak_get_number_grid_axes(const char* tag_history, int* n_axis);

extern "C" {
int vak_get_number_data_axes_(const char* tag, int* n_axis, std::uint32_t ltag);
int vak_get_number_data_axes__(const char* tag, int* n_axis, std::uint32_t ltag);
int vak_get_number_header_axes_(const char* tag, int* n_axis, std::uint32_t ltag);
int vak_get_number_header_axes__(const char* tag, int* n_axis, std::uint32_t ltag);
int vak_get_number_grid_axes_(const char* tag, int* n_axis, std::uint32_t ltag);
int vak_get_number_grid_axes__(const char* tag, int* n_axis, std::uint32_t ltag);
}
