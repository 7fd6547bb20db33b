// Companions of a data set (header format file, grid format file), the axes
// of a data set and of its companions, and window access to the grid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Longest companion name.
inline constexpr std::size_t kVak3dMaxName = 1023;

// Name of the companion of tag_history as a new string (free with std::free).
// Returns 0; 1 when the tag has no record; 2 when it has no such companion.
int vak_get_header_format_tag(const char* tag_history, char** name);
int vak_get_grid_format_tag(const char* tag_history, char** name);
// The same into name.
int vak_get_header_format_tag(const char* tag_history, std::string& name);
int vak_get_grid_format_tag(const char* tag_history, std::string& name);
// The same into a buffer of room characters (and its NUL); a longer name is
// fatal.
int fget_header_format_tag(const char* tag_history, char* buffer, std::size_t room);
int fget_grid_format_tag(const char* tag_history, char* buffer, std::size_t room);
// Attaches name to tag_history, writes "hff" / "gff" into its history and
// opens the companion. Returns 0; 1 when the tag has no record.
int vak_put_header_format_tag(const char* tag_history, const char* tag_header);
int vak_put_grid_format_tag(const char* tag_history, const char* tag_grid);
// A companion name that was read from a history's contents, or expanded from
// one, as it is about to be opened: false for a pipeline, and for a socket
// other than the address a piped 3-D close writes for this machine. A name
// that may be opened is marked, so that the record made for it keeps to that.
bool vak3d_history_name_ok(const std::string& name);

// 1 for a tag without record; 0 when its history is not a pipe; when it is,
// 1 for "out" and -1 for any other tag.
int vak_tag_is_pipe(const char* tag);

// Axis lines of the data set itself, its header format file and its grid
// format file. Returns 0, the companion name request's code, or a negative
// lookup result.
int vak_put_data_axis_par(const char* tag_history, const int* i_axis, const int* n,
                          const float* o, const float* d, const char* label);
int vak_put_header_axis_par(const char* tag_history, const int* i_axis, const int* n,
                            const float* o, const float* d, const char* label);
int vak_put_grid_axis_par(const char* tag_history, const int* i_axis, const int* n,
                          const float* o, const float* d, const char* label);
int vak_get_data_axis_par(const char* tag_history, const int* i_axis, int* n, float* o,
                          float* d, std::string& label);
int vak_get_header_axis_par(const char* tag_history, const int* i_axis, int* n, float* o,
                            float* d, std::string& label);
int vak_get_grid_axis_par(const char* tag_history, const int* i_axis, int* n, float* o,
                          float* d, std::string& label);

// Window of the grid (header numbers, 4-byte integers) over n_dim_grid - 1
// axes (grid axes 2 on). Returns the window's result (0, -1, -2) or the
// companion name request's code.
int vak_get_grid_window(const char* tag_history, const int* n_dim_grid, const int* n_grid,
                        const int* n_wind, const int* f_wind, const int* j_wind,
                        int* header_numbers);
int vak_put_grid_window(const char* tag_history, const int* n_dim_grid, const int* n_grid,
                        const int* n_wind, const int* f_wind, const int* j_wind,
                        const int* header_numbers);

extern "C" {

int vak_put_header_format_tag_(const char* tag, const char* name, std::uint32_t ltag,
                               std::uint32_t lname);
int vak_put_header_format_tag__(const char* tag, const char* name, std::uint32_t ltag,
                                std::uint32_t lname);
int vak_put_grid_format_tag_(const char* tag, const char* name, std::uint32_t ltag,
                             std::uint32_t lname);
int vak_put_grid_format_tag__(const char* tag, const char* name, std::uint32_t ltag,
                              std::uint32_t lname);
int vak_get_header_format_tag_(const char* tag, char* name, std::uint32_t ltag,
                               std::uint32_t lname);
int vak_get_header_format_tag__(const char* tag, char* name, std::uint32_t ltag,
                                std::uint32_t lname);
int vak_get_grid_format_tag_(const char* tag, char* name, std::uint32_t ltag,
                             std::uint32_t lname);
int vak_get_grid_format_tag__(const char* tag, char* name, std::uint32_t ltag,
                              std::uint32_t lname);
int vak_tag_is_pipe_(const char* tag, std::uint32_t ltag);
int vak_tag_is_pipe__(const char* tag, std::uint32_t ltag);

#define VAK3D_PUT_AXIS(f)                                                                   \
    int f(const char* tag, const int* i_axis, const int* n, const float* o, const float* d, \
          const char* label, std::uint32_t ltag, std::uint32_t llabel);
#define VAK3D_GET_AXIS(f)                                                                  \
    int f(const char* tag, const int* i_axis, int* n, float* o, float* d, char* label,     \
          std::uint32_t ltag, std::uint32_t llabel);
VAK3D_PUT_AXIS(vak_put_data_axis_par_)
VAK3D_PUT_AXIS(vak_put_data_axis_par__)
VAK3D_PUT_AXIS(vak_put_header_axis_par_)
VAK3D_PUT_AXIS(vak_put_header_axis_par__)
VAK3D_PUT_AXIS(vak_put_grid_axis_par_)
VAK3D_PUT_AXIS(vak_put_grid_axis_par__)
VAK3D_GET_AXIS(vak_get_data_axis_par_)
VAK3D_GET_AXIS(vak_get_data_axis_par__)
VAK3D_GET_AXIS(vak_get_header_axis_par_)
VAK3D_GET_AXIS(vak_get_header_axis_par__)
VAK3D_GET_AXIS(vak_get_grid_axis_par_)
VAK3D_GET_AXIS(vak_get_grid_axis_par__)
#undef VAK3D_PUT_AXIS
#undef VAK3D_GET_AXIS

int vak_get_grid_window_(const char* tag, const int* n_dim_grid, const int* n_grid,
                         const int* n_wind, const int* f_wind, const int* j_wind,
                         int* header_numbers, std::uint32_t ltag);
int vak_get_grid_window__(const char* tag, const int* n_dim_grid, const int* n_grid,
                          const int* n_wind, const int* f_wind, const int* j_wind,
                          int* header_numbers, std::uint32_t ltag);
int vak_put_grid_window_(const char* tag, const int* n_dim_grid, const int* n_grid,
                         const int* n_wind, const int* f_wind, const int* j_wind,
                         const int* header_numbers, std::uint32_t ltag);
int vak_put_grid_window__(const char* tag, const int* n_dim_grid, const int* n_grid,
                          const int* n_wind, const int* f_wind, const int* j_wind,
                          const int* header_numbers, std::uint32_t ltag);

}  // extern "C"
