// Typed interface of the data-set library for the numerical code: start-up,
// command-line parameters and their echo, history values, whole arrays.
//
// Names and tags are fixed-length fields as passed (std::string_view over the
// whole field); the library receives them without trailing blanks, messages
// quote them as passed. A character value found by a lookup is stored as its
// characters and one NUL when shorter than the variable (the rest left as it
// was); a character default is assigned blank padded.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "farray.h"
#include "fixstr.h"

namespace vak {

// A caller's fixed-length character variable.
struct CharVar {
    char* data;
    std::size_t size;
    CharVar(std::span<char> s) : data(s.data()), size(s.size()) {}
    template <std::size_t N>
    CharVar(core::FixStr<N>& s) : data(s.data()), size(N) {}
    template <std::size_t N>
    CharVar(char (&s)[N]) : data(s), size(N) {}
    std::string_view view() const { return std::string_view(data, size); }
};

// ---- start-up and command-line parameters -------------------------------

// Rebuilds the argument vector; with a documentation source, shows the
// documentation and ends (status 1) when started without arguments at a
// terminal.
void vak_init();
void vak_init(std::string_view source);
// The same with the argument vector of main (a program's start-up).
void vak_init(int argc, char* const* argv);
void vak_init(int argc, char* const* argv, std::string_view source);

// One value from the command line and the parameter files it names, else the
// default, else fatal ("missing parameter value: " name). Echoed while the
// echo is on.
void from_param_int(std::string_view name, int& value);
void from_param_int(std::string_view name, int& value, int def);
void from_param_real(std::string_view name, float& value);
void from_param_real(std::string_view name, float& value, float def);
void from_param_bool(std::string_view name, bool& value);
void from_param_bool(std::string_view name, bool& value, bool def);
void from_param_char(std::string_view name, CharVar value);
void from_param_char(std::string_view name, CharVar value, std::string_view def);

// Twins of the four above.
void from_par_int(std::string_view name, int& value);
void from_par_int(std::string_view name, int& value, int def);
void from_par_real(std::string_view name, float& value);
void from_par_real(std::string_view name, float& value, float def);
void from_par_bool(std::string_view name, bool& value);
void from_par_bool(std::string_view name, bool& value, bool def);
void from_par_char(std::string_view name, CharVar value);
void from_par_char(std::string_view name, CharVar value, std::string_view def);

// Arrays: the whole list under name, else element by element (name1, name2,
// ...); element names carry up to three digits (from_param_) or four
// (from_par_).
void from_param_int_array(std::string_view name, std::span<int> value);
void from_param_int_array(std::string_view name, std::span<int> value, std::span<const int> def);
void from_param_real_array(std::string_view name, std::span<float> value);
void from_param_real_array(std::string_view name, std::span<float> value,
                           std::span<const float> def);
void from_par_int_array(std::string_view name, std::span<int> value);
void from_par_int_array(std::string_view name, std::span<int> value, std::span<const int> def);
void from_par_real_array(std::string_view name, std::span<float> value);
void from_par_real_array(std::string_view name, std::span<float> value,
                         std::span<const float> def);

// One history line: into the history of file when given (always), else into
// "out" while the echo is on.
void to_history_int(std::string_view name, int value);
void to_history_int(std::string_view name, int value, std::string_view file);
void to_history_real(std::string_view name, float value);
void to_history_real(std::string_view name, float value, std::string_view file);
void to_history_bool(std::string_view name, bool value);
void to_history_bool(std::string_view name, bool value, std::string_view file);
void to_history_char(std::string_view name, std::string_view value);
void to_history_char(std::string_view name, std::string_view value, std::string_view file);

// A list into the history of tag ("out" when absent), whatever the echo says.
void to_history_int_array(std::string_view name, std::span<const int> value);
void to_history_int_array(std::string_view name, std::span<const int> value, std::string_view tag);
void to_history_real_array(std::string_view name, std::span<const float> value);
void to_history_real_array(std::string_view name, std::span<const float> value,
                           std::string_view tag);

// Echo switches.
void set_no_putch();
void set_yes_putch();
void set_alternate_putch(std::string_view tag);

// True when the command line defines name with a value.
bool exist_file(std::string_view name);
// Removes every blank; the other characters move to the front.
void strip_blanks(CharVar string);
// Number of grid axes of the data set file ("in" when absent).
int number_grid_axes();
int number_grid_axes(std::string_view file);

// ---- history values ------------------------------------------------------

// Input history ("in"), by hetch; fatal "missing history value: " name.
void from_history_int(std::string_view name, int& value);
void from_history_int(std::string_view name, int& value, int def);
void from_history_real(std::string_view name, float& value);
void from_history_real(std::string_view name, float& value, float def);
void from_history_char(std::string_view name, CharVar value);
void from_history_char(std::string_view name, CharVar value, std::string_view def);

// History of file, by auxpar; fatal "missing history value: " name
// " from file: " file.
void from_aux_int(std::string_view file, std::string_view name, int& value);
void from_aux_int(std::string_view file, std::string_view name, int& value, int def);
void from_aux_real(std::string_view file, std::string_view name, float& value);
void from_aux_real(std::string_view file, std::string_view name, float& value, float def);
void from_aux_bool(std::string_view file, std::string_view name, bool& value);
void from_aux_bool(std::string_view file, std::string_view name, bool& value, bool def);
void from_aux_char(std::string_view file, std::string_view name, CharVar value);
void from_aux_char(std::string_view file, std::string_view name, CharVar value,
                   std::string_view def);

// Command line, then input history, by fetch; echoed under "From either: ".
void from_either_int(std::string_view name, int& value);
void from_either_int(std::string_view name, int& value, int def);
void from_either_real(std::string_view name, float& value);
void from_either_real(std::string_view name, float& value, float def);
void from_either_bool(std::string_view name, bool& value);
void from_either_bool(std::string_view name, bool& value, bool def);
void from_either_char(std::string_view name, CharVar value);
void from_either_char(std::string_view name, CharVar value, std::string_view def);

// Command line first, by tetch; fatal "missing old value: " name.
void from_old_int(std::string_view name, int& value);
void from_old_int(std::string_view name, int& value, int def);
void from_old_real(std::string_view name, float& value);
void from_old_real(std::string_view name, float& value, float def);

// One side from the input history (value1 when flag, else value2), the other
// by from_old_ with its default and recorded under name.
void from_conj_int(bool flag, std::string_view name, int& value1, int def1, int& value2, int def2);
void from_conj_real(bool flag, std::string_view name, float& value1, float def1, float& value2,
                    float def2);

// Lists: the whole list, else element by element.
void from_history_int_array(std::string_view name, std::span<int> values);
void from_history_int_array(std::string_view name, std::span<int> values,
                            std::span<const int> defaults);
void from_history_real_array(std::string_view name, std::span<float> values);
void from_history_real_array(std::string_view name, std::span<float> values,
                             std::span<const float> defaults);
void from_aux_int_array(std::string_view file, std::string_view name, std::span<int> values);
void from_aux_int_array(std::string_view file, std::string_view name, std::span<int> values,
                        std::span<const int> defaults);
void from_aux_real_array(std::string_view file, std::string_view name, std::span<float> values);
void from_aux_real_array(std::string_view file, std::string_view name, std::span<float> values,
                         std::span<const float> defaults);

// Axis lengths and element size. An esize of 48 stands for 4 or 8 where the
// rule applies (8 doubles n1).
void from_history_dim(int& n1, int* n2 = nullptr, int* n3 = nullptr, int* n4 = nullptr,
                      std::optional<int> esize = std::nullopt,
                      std::optional<bool> compress = std::nullopt);
void from_history_dim_array(std::span<int> n, std::optional<int> esize = std::nullopt);
void from_aux_dim(std::string_view file, int& n1, int* n2 = nullptr, int* n3 = nullptr,
                  std::optional<int> esize = std::nullopt);
void from_aux_dim_array(std::string_view file, std::span<int> n,
                        std::optional<int> esize = std::nullopt);
void from_either_dim(int& n1, int* n2 = nullptr, int* n3 = nullptr,
                     std::optional<int> esize = std::nullopt);

// Number of data axes of file ("in" when absent).
int vak_dimension();
int vak_dimension(std::string_view file);
// var ("n" when absent) followed by i, in three characters.
core::FixStr<3> axisname(int i, std::string_view var = "n");
// Ends the history of "out".
void vak_close();

// ---- whole arrays --------------------------------------------------------
// Reads move n1*n2*...*esize bytes from the tag's current data position into
// the leading elements of data in one raw read; writes of rank 1 are one raw
// write, of rank 2 to 5 one raw write of n1*esize bytes per column. Absent
// dimensions are the array's extents; esize defaults to 4 (real) or 8
// (complex); the tag defaults to "in" for reads and "out" for writes.

using cfloat = std::complex<float>;
using opt = std::optional<int>;

void vak_read_1d(core::FArray<float, 1>& data, std::string_view file = "in", opt dim = {},
                 opt esize = {});
void vak_read_2d(core::FArray<float, 2>& data, std::string_view file = "in", opt dim1 = {},
                 opt dim2 = {}, opt esize = {});
void vak_read_3d(core::FArray<float, 3>& data, std::string_view file = "in", opt dim1 = {},
                 opt dim2 = {}, opt dim3 = {}, opt esize = {});
void vak_read_4d(core::FArray<float, 4>& data, std::string_view file = "in", opt dim1 = {},
                 opt dim2 = {}, opt dim3 = {}, opt dim4 = {}, opt esize = {});
void vak_read_5d(core::FArray<float, 5>& data, std::string_view file = "in", opt dim1 = {},
                 opt dim2 = {}, opt dim3 = {}, opt dim4 = {}, opt dim5 = {}, opt esize = {});
void vak_read_complex_1d(core::FArray<cfloat, 1>& data, std::string_view file = "in",
                         opt dim = {}, opt esize = {});
void vak_read_complex_2d(core::FArray<cfloat, 2>& data, std::string_view file = "in",
                         opt dim1 = {}, opt dim2 = {}, opt esize = {});
void vak_read_complex_3d(core::FArray<cfloat, 3>& data, std::string_view file = "in",
                         opt dim1 = {}, opt dim2 = {}, opt dim3 = {}, opt esize = {});
void vak_read_complex_4d(core::FArray<cfloat, 4>& data, std::string_view file = "in",
                         opt dim1 = {}, opt dim2 = {}, opt dim3 = {}, opt dim4 = {},
                         opt esize = {});
void vak_read_complex_5d(core::FArray<cfloat, 5>& data, std::string_view file = "in",
                         opt dim1 = {}, opt dim2 = {}, opt dim3 = {}, opt dim4 = {},
                         opt dim5 = {}, opt esize = {});

void vak_write_1d(const core::FArray<float, 1>& data, std::string_view file = "out", opt dim = {},
                  opt esize = {});
void vak_write_2d(const core::FArray<float, 2>& data, std::string_view file = "out",
                  opt dim1 = {}, opt dim2 = {}, opt esize = {});
void vak_write_3d(const core::FArray<float, 3>& data, std::string_view file = "out",
                  opt dim1 = {}, opt dim2 = {}, opt dim3 = {}, opt esize = {});
void vak_write_4d(const core::FArray<float, 4>& data, std::string_view file = "out",
                  opt dim1 = {}, opt dim2 = {}, opt dim3 = {}, opt dim4 = {}, opt esize = {});
void vak_write_5d(const core::FArray<float, 5>& data, std::string_view file = "out",
                  opt dim1 = {}, opt dim2 = {}, opt dim3 = {}, opt dim4 = {}, opt dim5 = {},
                  opt esize = {});
void vak_write_complex_1d(const core::FArray<cfloat, 1>& data, std::string_view file = "out",
                          opt dim = {}, opt esize = {});
void vak_write_complex_2d(const core::FArray<cfloat, 2>& data, std::string_view file = "out",
                          opt dim1 = {}, opt dim2 = {}, opt esize = {});
void vak_write_complex_3d(const core::FArray<cfloat, 3>& data, std::string_view file = "out",
                          opt dim1 = {}, opt dim2 = {}, opt dim3 = {}, opt esize = {});
void vak_write_complex_4d(const core::FArray<cfloat, 4>& data, std::string_view file = "out",
                          opt dim1 = {}, opt dim2 = {}, opt dim3 = {}, opt dim4 = {},
                          opt esize = {});
void vak_write_complex_5d(const core::FArray<cfloat, 5>& data, std::string_view file = "out",
                          opt dim1 = {}, opt dim2 = {}, opt dim3 = {}, opt dim4 = {},
                          opt dim5 = {}, opt esize = {});

}  // namespace vak
