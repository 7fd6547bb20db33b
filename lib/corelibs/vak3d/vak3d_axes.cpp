#include "vak3d_axes.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "vak_hetch.h"
#include "vak_par.h"
#include "vak_start.h"
#include "vak_stream.h"
#include "vak_surface.h"

namespace {

// Longest companion name.
constexpr std::size_t kMaxName = 1023;

// Counts "n<i><suffix>" from first on in the history of tag until the first
// absent one: the largest index whose length is not 1, else 1.
int count_axes(const char* tag, int first, const char* suffix, int* n_axis) {
    int count = 1;
    for (int i = first;; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "n%d%s", i, suffix);
        int n = 1;
        int r = auxpar(key, "d", &n, tag, 1);
        if (r < 0) return r;
        if (r == 0) break;
        if (n != 1) count = i;
    }
    *n_axis = count;
    return 0;
}

}  // namespace

int vak_get_number_data_axes(const char* tag_history, int* n_axis) {
    int n1[2] = {0, 0};
    int r = auxpar("n1", "d", n1, tag_history, 2);
    if (r < 0) return r;
    if (r != 1)
        vakerr("invalid vaklib3d dataset,%s, n1 must exist and by a single integer \n",
               tag_history);
    return count_axes(tag_history, 1, "", n_axis);
}

int vak_get_number_grid_axes(const char* tag_history, int* n_axis) {
    streaminf* info = tag_info(tag_history, TAG_INQUIRE);
    if (!info) return 1;
    std::string gff = info->gridformatfile;
    if (gff.empty()) {
        // Room for one character past the limit, so that a longer name is seen.
        char name[kMaxName + 2] = {};
        int found = 0;
        if (info->entrytype == STREAMIN || info->entrytype == STREAMINOUT ||
            info->entrytype == STREAMSCR)
            found = auxpar("gff", "s", name, tag_history, kMaxName + 1);
        if (info->entrytype == STREAMIN) {
            char over[kMaxName + 2] = {};
            if (getch("gff_in", "s", over, kMaxName + 1) == 1) {
                std::memcpy(name, over, sizeof name);
                found = 1;
            }
        }
        if (found != 1) return 2;
        if (std::strlen(name) > kMaxName)
            vakerr("grid format file name of %s longer than %zu characters\n", tag_history,
                   kMaxName);
        gff = name;
    }
    if (gff.rfind("-1", 0) == 0) return 2;
    return count_axes(gff.c_str(), 2, "_grid", n_axis);
}

extern "C" {

int vak_get_number_data_axes_(const char* tag, int* n_axis, std::uint32_t ltag) {
    vak_surface::StringIn t(tag, ltag);
    return vak_get_number_data_axes(t.get(), n_axis);
}
int vak_get_number_data_axes__(const char* tag, int* n_axis, std::uint32_t ltag) {
    return vak_get_number_data_axes_(tag, n_axis, ltag);
}
int vak_get_number_grid_axes_(const char* tag, int* n_axis, std::uint32_t ltag) {
    vak_surface::StringIn t(tag, ltag);
    return vak_get_number_grid_axes(t.get(), n_axis);
}
int vak_get_number_grid_axes__(const char* tag, int* n_axis, std::uint32_t ltag) {
    return vak_get_number_grid_axes_(tag, n_axis, ltag);
}

}  // extern "C"
