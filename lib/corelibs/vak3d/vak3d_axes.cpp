/*
 * Counts the axes of a data set, of its header format file and of its grid format file by looking
 * up "n" lengths one index after another. Data axes are counted in the history of the tag itself;
 * the other two first ask the vak3d_desc functions for the companion's name and count under that
 * name. The count goes out through n_axis, and the return value carries the status. The entries
 * with trailing underscores take a string length, convert the tag and call the plain functions.
 */
#include "vak3d_axes.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vak3d_desc.h"
#include "vak_hetch.h"
#include "vak_start.h"
#include "vak_surface.h"

namespace {

// Counts "n<i><suffix>" from first on in the history of tag until the first
// absent one: the largest index whose length is not 1, else 1.
int count_axes(const char* tag, int first, const char* suffix, int* n_axis) {
    // With n1=100 n2=1 n3=5 n4=1 and no n5 the result is 3: a length of 1 counts only when a
    // longer axis follows it.
    int count = 1;
    for (int i = first;; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "n%d%s", i, suffix);
        int n = 1;
        int r = auxpar(key, "d", &n, tag, 1);
        // On a lookup error *n_axis keeps its old value.
        if (r < 0) return r;
        if (r == 0) break;
        if (n != 1) count = i;
    }
    *n_axis = count;
    return 0;
}

// Counts the axes of a companion whose name get_name gives.
int count_companion_axes(int (*get_name)(const char*, char**), const char* tag,
                         const char* suffix, int* n_axis) {
    char* name = nullptr;
    int r = get_name(tag, &name);
    // The name may still be null when get_name fails. It is copied and freed before the status is
    // tested, because status 2 can come with an allocated name.
    std::string companion = name ? name : "";
    std::free(name);
    if (r != 0) return r;
    return count_axes(companion.c_str(), 2, suffix, n_axis);
}

}  // namespace

int vak_get_number_data_axes(const char* tag_history, int* n_axis) {
    int n1[2] = {0, 0};
    // Room for two values lets a list in n1 show up as a count other than 1.
    int r = auxpar("n1", "d", n1, tag_history, 2);
    if (r < 0) return r;
    if (r != 1)
        vakerr("invalid vaklib3d dataset,%s, n1 must exist and by a single integer \n",
               tag_history);
    return count_axes(tag_history, 1, "", n_axis);
}

int vak_get_number_header_axes(const char* tag_history, int* n_axis) {
    return count_companion_axes(vak_get_header_format_tag, tag_history, "", n_axis);
}

int vak_get_number_grid_axes(const char* tag_history, int* n_axis) {
    return count_companion_axes(vak_get_grid_format_tag, tag_history, "_grid", n_axis);
}

extern "C" {

int vak_get_number_data_axes_(const char* tag, int* n_axis, std::uint32_t ltag) {
    vak_surface::StringIn t(tag, ltag);
    return vak_get_number_data_axes(t.get(), n_axis);
}
int vak_get_number_data_axes__(const char* tag, int* n_axis, std::uint32_t ltag) {
    return vak_get_number_data_axes_(tag, n_axis, ltag);
}
int vak_get_number_header_axes_(const char* tag, int* n_axis, std::uint32_t ltag) {
    vak_surface::StringIn t(tag, ltag);
    return vak_get_number_header_axes(t.get(), n_axis);
}
int vak_get_number_header_axes__(const char* tag, int* n_axis, std::uint32_t ltag) {
    return vak_get_number_header_axes_(tag, n_axis, ltag);
}
int vak_get_number_grid_axes_(const char* tag, int* n_axis, std::uint32_t ltag) {
    vak_surface::StringIn t(tag, ltag);
    return vak_get_number_grid_axes(t.get(), n_axis);
}
int vak_get_number_grid_axes__(const char* tag, int* n_axis, std::uint32_t ltag) {
    return vak_get_number_grid_axes_(tag, n_axis, ltag);
}

}  // extern "C"
