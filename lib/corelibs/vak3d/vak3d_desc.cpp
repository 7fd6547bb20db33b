/*
 * Finds the header format file and the grid format file that belong to a data set, and reads or
 * writes axis descriptions and grid windows through them. One set of helpers serves both kinds,
 * steered by a Companion record. A name found or made is kept in the tag's streaminf, where later
 * calls find it first. The header and grid axis functions and the window functions resolve the
 * companion before anything else is done with it, and hand a nonzero status straight back. The
 * entries at the end convert strings passed with explicit lengths and call the same functions.
 */
#include "vak3d_desc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <optional>
#include <vector>

#include "vak_backend.h"
#include "vak_datapath.h"
#include "vak_handover.h"
#include "vak_hetch.h"
#include "vak_history.h"
#include "vak_par.h"
#include "vak_rawio.h"
#include "vak_start.h"
#include "vak_stream.h"
#include "vak_surface.h"
#include "vak_window.h"

namespace {

// What differs between the header and the grid companion.
struct Companion {
    const char* key;        // entry in the data set's history
    const char* key_in;     // command-line override for an input data set
    const char* pipe_stem;  // stem of a made name for a piped "out"
    const char* suffix;     // appended to a made name
    bool grid;
    // Selects the streaminf member that holds the attached name, so the same code serves both
    // kinds.
    std::string _streamh::*field;
};

// For a headername "dst" the made names are "dst@@" for headers and "dst@@@@" for the grid, so the
// two never collide.
constexpr Companion kHeader{"hff", "hff_in", "hff_", "@@", false, &_streamh::headerformatfile};
constexpr Companion kGrid{"gff", "gff_in", "gff_", "@@@@", true, &_streamh::gridformatfile};

// A companion name read by a lookup of count results; over-long is fatal.
bool one_name(int count, const std::vector<char>& buf, const char* tag, std::string& out) {
    // A count other than 1, a negative lookup error included, is treated as no name and leaves out
    // unchanged.
    if (count != 1) return false;
    if (std::strlen(buf.data()) > kVak3dMaxName)
        vakerr("format file name of %s longer than %zu characters\n", tag, kVak3dMaxName);
    out = buf.data();
    return true;
}

// Lookups into this buffer are given kVak3dMaxName + 1, one more than a legal name, so that
// one_name can notice an over-long name; the last byte is for the terminator.
std::vector<char> name_buffer() { return std::vector<char>(kVak3dMaxName + 2, '\0'); }

// A companion name read from a history's contents (checked as it is opened,
// after its expansion) names a file, or the socket of a piped 3-D close: a
// pipeline or any other socket is taken only from the command line or a
// parameter file.
const std::string& from_history(const Companion& c, const char* tag, const std::string& name) {
    if (!vak3d_history_name_ok(name))
        vakerr("%s name \"%s\" of tag %s was read from a history; a pipeline or socket is taken "
               "only from the command line or a parameter file\n",
               c.key, name.c_str(), tag);
    return name;
}

// A new file for the companion of a piped "out": path, stem, a number and
// suffix, created here so that two runs never share one.
std::string new_pipe_companion(const Companion& c) {
    std::string path;
    datapath(path);
    const vakbe::NewFile f = vakbe::create_new_file(path + c.pipe_stem, c.suffix, "out", c.key);
    if (f.fd >= 0) {
        // Only the name is wanted. The empty file stays behind to hold it, and the companion is
        // opened later by name.
        close(f.fd);
        return f.name;
    }
    // EEXIST means that the names tried were all taken, which gets its own message below. Any
    // other error is reported with the system's reason. Both paths end in vakerr, which does not
    // return, so no return statement follows.
    if (errno != EEXIST) {
        vak_syserr("vak3d");
        vakerr("cannot create %s file %s for tag out\n", c.key, f.name.c_str());
    }
    vakerr("cannot find a free %s file name in %s for tag out\n", c.key, path.c_str());
}

bool history_is_pipe(const streaminf* info) {
    // Either the recorded flag or the open history file itself can show a pipe. headfile may be
    // null and is tested before fileno.
    return info->isapipe || (info->headfile && isapipe(fileno(info->headfile)));
}

// Attaches a companion to a tag that is not an input: the name goes into the tag's record and its
// history, and the companion is then opened under its own name. Returns 1 when the tag has no
// record.
int put_companion(const Companion& c, const char* tag, const char* name) {
    VAK_REQUIRE(tag && name);
    streaminf* info = tag_info(tag, TAG_INQUIRE);
    if (!info) return 1;
    if (info->entrytype == STREAMIN)
        vakerr("Can not call %s for STREAMIN tag \n",
               c.grid ? "vak_put_grid_format_tag" : "vak_put_header_format_tag");
    if (std::strlen(name) > kVak3dMaxName)
        vakerr("format file name of %s longer than %zu characters\n", tag, kVak3dMaxName);
    // The record and the history entry are set together. The record answers later calls in this
    // process, the history tells later readers of the data set.
    info->*c.field = name;
    auxputch(c.key, "s", name, tag);
    // A pure output gets a companion opened for output; the other entry types that reach this
    // point get one opened through auxscr.
    if (info->entrytype == STREAMOUT)
        auxout(name);
    else
        auxscr(name);
    // Grid values are integers, as the int arrays of the grid window functions show.
    if (c.grid) set_format(name, "xdr_int");
    return 0;
}

// Resolves the companion name of a tag. A name already attached wins; after that the source
// depends on how the tag was opened: history for in-out tags, history or command line for inputs,
// command line or a made name for the rest. Returns 0 with the name in out, 1 when the tag has no
// record, and 2 when there is no companion.
int get_companion(const Companion& c, const char* tag, std::string& out) {
    VAK_REQUIRE(tag);
    streaminf* info = tag_info(tag, TAG_INQUIRE);
    if (!info) return 1;
    const std::string& attached = info->*c.field;
    if (!attached.empty()) {
        out = attached;
        // An attached grid name starting with "-1" stands for no grid. Here status 2 comes with
        // out filled in, which the callers below allow for. A header name gets no such test at
        // this point.
        return c.grid && attached.rfind("-1", 0) == 0 ? 2 : 0;
    }
    auto buf = name_buffer();
    std::string name;
    // An in-out data set may already name its companion. Without an entry in its history it falls
    // through to the code that chooses a name for a tag being written.
    if (info->entrytype == STREAMINOUT &&
        one_name(auxpar(c.key, "s", buf.data(), tag, kVak3dMaxName + 1), buf, tag, name)) {
        if (c.grid) name = expandnm(name, tag);
        from_history(c, tag, name);
        info->*c.field = name;
        out = name;
        return 0;
    }
    if (info->entrytype == STREAMIN) {
        // The history is read first, but the command line has the last word: with hff="a@@" in the
        // history and hff_in=b given, the name is b.
        bool found = one_name(auxpar(c.key, "s", buf.data(), tag, kVak3dMaxName + 1), buf, tag, name);
        auto over = name_buffer();
        std::string given;
        bool read = found;  // from the history
        if (one_name(getch(c.key_in, "s", over.data(), kVak3dMaxName + 1), over, tag, given)) {
            name = given;
            found = true;
            // A name from the command line may be a pipeline or socket, so it is no longer marked
            // as read from a history.
            read = false;
        }
        // This covers both sources, so hff_in=-1 switches off a companion that the history names.
        // Nothing is attached, and the next call looks again.
        if (!found || name.rfind("-1", 0) == 0) return 2;
        // For "in" the companion has to be attached before this function is asked for it. An "in"
        // without a companion has already returned 2 and does not get here.
        if (info->tagname == "in")
            vakerr(c.grid ? "vak_get_grid_tag():must call init_3d at the begining of your vak3d "
                            "program \n"
                          : "vak_get_header_tag():must call init_3d at the begining of your "
                            "vak3d program \n");
        bool expanded_read = false;
        name = expandnm(name, tag, &expanded_read);
        // The check has to follow the expansion, since it is the expanded name that will be
        // opened. It also applies to a command-line name when expandnm sets expanded_read.
        if (read || expanded_read) from_history(c, tag, name);
        info->*c.field = name;
        out = name;
        // Opens the companion as an input of its own, so that axis lookups can use its name as a
        // tag.
        auxin(name.c_str());
        return 0;
    }
    // Reached by tags being written that have no name yet. The key here is "hff" or "gff"; the
    // "_in" forms apply to inputs only.
    if (!one_name(getch(c.key, "s", buf.data(), kVak3dMaxName + 1), buf, tag, name)) {
        if (info->tagname == "out" && !history_is_pipe(info)) {
            // When standard output is a regular file, the companion's name is built from that
            // file's own name, which has to be found from the descriptor. If it cannot be found,
            // the user must give a name.
            if (!info->headfile || findnm(fileno(info->headfile), name, 1024) <= 0)
                vakerr(c.grid ? "When stdout is not in the same directory you need to specify "
                                "the Grid Format file with gff on the command line"
                              : "When stdout is not in the same directory you need to specify "
                                "the Headerr Format file with hff on the command line");
            name += c.suffix;
        } else if (info->tagname == "out") {
            // A pipe has no file name to build on, so a new file is created under the data path.
            name = new_pipe_companion(c);
        } else {
            name = info->headername + c.suffix;
        }
    }
    // The result needs no test: the record is known to exist here, and inputs have already
    // returned above.
    put_companion(c, tag, name.c_str());
    if (c.grid) {
        out = name;
        return 0;
    }
    // The record and the history keep the name as it was given or made; only the header name
    // handed to the caller is expanded.
    bool expanded_read = false;
    out = expandnm(name, tag, &expanded_read);
    if (expanded_read) from_history(c, tag, out);
    return 0;
}

// Gives the name as a strdup copy that the caller must free. *name is left alone when there is
// nothing to hand out, so callers should start it at null.
int get_companion(const Companion& c, const char* tag, char** name) {
    VAK_REQUIRE(name);
    std::string s;
    int r = get_companion(c, tag, s);
    if (r == 0 || (r == 2 && !s.empty())) *name = strdup(s.c_str());
    return r;
}

// Copies the name into the caller's buffer. room counts characters without the terminator, so the
// buffer needs room + 1 bytes: a five-character name with room 5 writes six. A longer name is
// fatal and is never cut.
int fget_companion(const Companion& c, const char* tag, char* buffer, std::size_t room) {
    VAK_REQUIRE(buffer);
    std::string s;
    int r = get_companion(c, tag, s);
    if (r == 0 || (r == 2 && !s.empty())) {
        if (s.size() > room)
            vakerr("format file name %s of %s does not fit %zu characters\n", s.c_str(), tag,
                   room);
        std::memcpy(buffer, s.c_str(), s.size() + 1);
    }
    return r;
}

// One axis line: "<key>%d=%d o..." through auxputhead.
void put_axis(const std::string& where, const char* fmt, int i, int n, float o, float d,
              const char* label) {
    // The index is passed once for each key in fmt, so a format must take its arguments in exactly
    // this order. Axis 2 gives, for example, n2=10 o2=0 d2=0.5 label2="offset". A null label is
    // written as an empty one.
    auxputhead(where.c_str(), fmt, i, n, i, static_cast<double>(o), i, static_cast<double>(d), i,
               label ? label : "");
}

// Reads one axis, filling absent entries with n = 1, o = 0, d = 1 and an empty label. A negative
// lookup result returns at once, when earlier outputs may already have been set.
int get_axis(const char* where, const char* suffix, int i, int* n, float* o, float* d,
             std::string& label) {
    char key[48];
    // Axis 2 of a grid gives the key "n2_grid"; data and header axes use an empty suffix and give
    // "n2".
    std::snprintf(key, sizeof key, "n%d%s", i, suffix);
    int r = auxpar(key, "d", n, where, 1);
    if (r < 0) return r;
    if (r == 0) *n = 1;
    std::snprintf(key, sizeof key, "o%d%s", i, suffix);
    r = auxpar(key, "f", o, where, 1);
    if (r < 0) return r;
    if (r == 0) *o = 0.0f;
    std::snprintf(key, sizeof key, "d%d%s", i, suffix);
    r = auxpar(key, "f", d, where, 1);
    if (r < 0) return r;
    if (r == 0) *d = 1.0f;
    std::snprintf(key, sizeof key, "label%d%s", i, suffix);
    std::optional<std::string> text;
    streaminf* info = tag_info(where, TAG_IN);
    // The label is fetched as a string of its own, so its length is not bound by a fixed buffer as
    // the keys are.
    text = vakdp::history_string(info, key);
    label = text ? *text : std::string();
    return 0;
}

// An axis put names a tag open for writing (when it has a record already).
void axis_target(const char* tag, const char* who, const int* i_axis, const char* into) {
    VAK_REQUIRE(tag && i_axis);
    vakstr_require_writable(tag, who, "axis " + std::to_string(*i_axis), into);
}

// Common path of reading (mode -1) and writing (mode 1) a grid window.
int grid_window(int mode, const char* tag, const int* n_dim_grid, const int* n_grid,
                const int* n_wind, const int* f_wind, const int* j_wind, void* values) {
    VAK_REQUIRE(n_dim_grid);
    std::string gff;
    if (int r = get_companion(kGrid, tag, gff); r != 0) return r;
    // Grid axes are numbered from 2, so the caller's count includes an axis 1 that the grid file
    // does not have: n_dim_grid = 3 means two axes here.
    const int ndim = *n_dim_grid - 1;
    if (mode < 0) {
        const streaminf* g = tag_info(gff.c_str(), TAG_IN);
        // A grid whose history names no data, or names "-1", has nothing to read, and the window
        // call gets mode 0 in place of the read mode.
        if (g->dataname.empty() || g->dataname.rfind("-1", 0) == 0) mode = 0;
    }
    // The 4 is the size in bytes of one grid value, matching the xdr_int format set when the grid
    // was attached.
    return vak_window(mode, gff.c_str(), &ndim, n_grid, n_wind, f_wind, j_wind, 4, values);
}

}  // namespace

bool vak3d_history_name_ok(const std::string& name) {
    // Any name with '|' is refused, and one with ':' is refused unless it is a handover address.
    if (name.find('|') != std::string::npos ||
        (name.find(':') != std::string::npos && !is_handover_address(name)))
        return false;
    vakstr_history_name(name, true);
    return true;
}

int vak_get_header_format_tag(const char* tag_history, char** name) {
    return get_companion(kHeader, tag_history, name);
}
int vak_get_grid_format_tag(const char* tag_history, char** name) {
    return get_companion(kGrid, tag_history, name);
}
int vak_get_header_format_tag(const char* tag_history, std::string& name) {
    return get_companion(kHeader, tag_history, name);
}
int vak_get_grid_format_tag(const char* tag_history, std::string& name) {
    return get_companion(kGrid, tag_history, name);
}
int fget_header_format_tag(const char* tag_history, char* buffer, std::size_t room) {
    return fget_companion(kHeader, tag_history, buffer, room);
}
int fget_grid_format_tag(const char* tag_history, char* buffer, std::size_t room) {
    return fget_companion(kGrid, tag_history, buffer, room);
}
int vak_put_header_format_tag(const char* tag_history, const char* tag_header) {
    return put_companion(kHeader, tag_history, tag_header);
}
int vak_put_grid_format_tag(const char* tag_history, const char* tag_grid) {
    return put_companion(kGrid, tag_history, tag_grid);
}

// Returns 0 for a tag that is not a pipe, 1 for a piped "out" and -1 for any other pipe. A tag
// without a record also gives 1.
int vak_tag_is_pipe(const char* tag) {
    VAK_REQUIRE(tag);
    const streaminf* info = tag_info(tag, TAG_INQUIRE);
    if (!info) return 1;
    if (!history_is_pipe(info)) return 0;
    return info->tagname == "out" ? 1 : -1;
}

int vak_put_data_axis_par(const char* tag_history, const int* i_axis, const int* n,
                          const float* o, const float* d, const char* label) {
    // Data axes go into the data set's own history, so no companion is looked up, and axis 1 is
    // allowed here.
    axis_target(tag_history, "vak_put_data_axis_par()", i_axis, "the history");
    put_axis(tag_history, "\t \tn%d=%d o%d=%g d%d=%g label%d=\"%s\" \n", *i_axis, *n, *o, *d,
             label);
    return 0;
}

int vak_put_header_axis_par(const char* tag_history, const int* i_axis, const int* n,
                            const float* o, const float* d, const char* label) {
    // This comes before the lookup because get_companion can choose a name, write it to the
    // history and open a file for a tag being written.
    axis_target(tag_history, "vak_put_header_axis_par()", i_axis, "the header format file");
    std::string hff;
    if (int r = get_companion(kHeader, tag_history, hff); r != 0) return r;
    // Axis 1 of the header file is the list of keys, which has a call of its own.
    if (*i_axis == 1)
        vakerr("vak_put_header_axis_par i_axis == 1 is not legal --- Use vak_put_number_keys");
    put_axis(hff, "\t \tn%d=%d o%d=%g d%d=%g label%d=\"%s\"\n", *i_axis, *n, *o, *d, label);
    return 0;
}

int vak_put_grid_axis_par(const char* tag_history, const int* i_axis, const int* n,
                          const float* o, const float* d, const char* label) {
    axis_target(tag_history, "vak_put_grid_axis_par()", i_axis, "the grid format file");
    std::string gff;
    if (int r = get_companion(kGrid, tag_history, gff); r != 0) return r;
    if (*i_axis == 1) vakerr("vak_put_grid_axis_par i_axis == 1 is not legal");
    put_axis(gff, "\t \tn%d_grid=%d o%d_grid=%g d%d_grid=%g label%d_grid=\"%s\"\n", *i_axis, *n,
             *o, *d, label);
    return 0;
}

int vak_get_data_axis_par(const char* tag_history, const int* i_axis, int* n, float* o,
                          float* d, std::string& label) {
    // The tag itself is the place to look; the header and grid versions below differ only in
    // resolving a companion first.
    return get_axis(tag_history, "", *i_axis, n, o, d, label);
}

int vak_get_header_axis_par(const char* tag_history, const int* i_axis, int* n, float* o,
                            float* d, std::string& label) {
    std::string hff;
    // With status 1 or 2 there is no file to read, and n, o, d and label keep the caller's values.
    if (int r = get_companion(kHeader, tag_history, hff); r != 0) return r;
    return get_axis(hff.c_str(), "", *i_axis, n, o, d, label);
}

int vak_get_grid_axis_par(const char* tag_history, const int* i_axis, int* n, float* o,
                          float* d, std::string& label) {
    std::string gff;
    if (int r = get_companion(kGrid, tag_history, gff); r != 0) return r;
    return get_axis(gff.c_str(), "_grid", *i_axis, n, o, d, label);
}

int vak_get_grid_window(const char* tag_history, const int* n_dim_grid, const int* n_grid,
                        const int* n_wind, const int* f_wind, const int* j_wind,
                        int* header_numbers) {
    return grid_window(-1, tag_history, n_dim_grid, n_grid, n_wind, f_wind, j_wind,
                       header_numbers);
}

int vak_put_grid_window(const char* tag_history, const int* n_dim_grid, const int* n_grid,
                        const int* n_wind, const int* f_wind, const int* j_wind,
                        const int* header_numbers) {
    VAK_REQUIRE(tag_history);
    // As with the axis calls, the tag is checked before grid_window can attach a grid to it.
    vakstr_require_writable(tag_history, "vak_put_grid_window()", "a window", "the grid");
    // The cast only fits the shared signature, which has one pointer for both directions.
    return grid_window(1, tag_history, n_dim_grid, n_grid, n_wind, f_wind, j_wind,
                       const_cast<int*>(header_numbers));
}

// ---- second calling surface ---------------------------------------------

using vak_surface::StringIn;
using vak_surface::StringInOut;

namespace {

// Common body of the name getters for callers that pass string lengths. The caller's length serves
// as the room, so a name that does not fit is fatal. fget_companion also copies the terminator,
// which means the work buffer must hold lname + 1 bytes. The buffer is written back whatever the
// status is.
int get_name_entry(const Companion& c, const char* tag, char* name, std::uint32_t ltag,
                   std::uint32_t lname) {
    StringIn t(tag, ltag);
    StringInOut nm(name, lname);
    int r = fget_companion(c, t.get(), nm.work(), lname);
    nm.write_back();
    return r;
}

}  // namespace

extern "C" {

// In these entries the string lengths follow all other arguments, in the order of the strings.
// Each name with two underscores forwards to the one with a single underscore, so a change belongs
// in the latter.
int vak_put_header_format_tag_(const char* tag, const char* name, std::uint32_t ltag,
                               std::uint32_t lname) {
    StringIn t(tag, ltag), n(name, lname);
    return vak_put_header_format_tag(t.get(), n.get());
}
int vak_put_header_format_tag__(const char* tag, const char* name, std::uint32_t ltag,
                                std::uint32_t lname) {
    return vak_put_header_format_tag_(tag, name, ltag, lname);
}
int vak_put_grid_format_tag_(const char* tag, const char* name, std::uint32_t ltag,
                             std::uint32_t lname) {
    StringIn t(tag, ltag), n(name, lname);
    return vak_put_grid_format_tag(t.get(), n.get());
}
int vak_put_grid_format_tag__(const char* tag, const char* name, std::uint32_t ltag,
                              std::uint32_t lname) {
    return vak_put_grid_format_tag_(tag, name, ltag, lname);
}
int vak_get_header_format_tag_(const char* tag, char* name, std::uint32_t ltag,
                               std::uint32_t lname) {
    return get_name_entry(kHeader, tag, name, ltag, lname);
}
int vak_get_header_format_tag__(const char* tag, char* name, std::uint32_t ltag,
                                std::uint32_t lname) {
    return vak_get_header_format_tag_(tag, name, ltag, lname);
}
int vak_get_grid_format_tag_(const char* tag, char* name, std::uint32_t ltag,
                             std::uint32_t lname) {
    return get_name_entry(kGrid, tag, name, ltag, lname);
}
int vak_get_grid_format_tag__(const char* tag, char* name, std::uint32_t ltag,
                              std::uint32_t lname) {
    return vak_get_grid_format_tag_(tag, name, ltag, lname);
}
int vak_tag_is_pipe_(const char* tag, std::uint32_t ltag) {
    StringIn t(tag, ltag);
    return vak_tag_is_pipe(t.get());
}
int vak_tag_is_pipe__(const char* tag, std::uint32_t ltag) { return vak_tag_is_pipe_(tag, ltag); }

// Defines a pair of entries for one axis writer: f itself, and f with one more underscore that
// forwards to it. The first use below yields vak_put_data_axis_par_ and vak_put_data_axis_par__.
#define VAK3D_PUT_AXIS(f, g)                                                                 \
    int f(const char* tag, const int* i_axis, const int* n, const float* o, const float* d,  \
          const char* label, std::uint32_t ltag, std::uint32_t llabel) {                     \
        StringIn t(tag, ltag), l(label, llabel);                                             \
        return g(t.get(), i_axis, n, o, d, l.get());                                         \
    }                                                                                        \
    int f##_(const char* tag, const int* i_axis, const int* n, const float* o, const float* d, \
             const char* label, std::uint32_t ltag, std::uint32_t llabel) {                  \
        return f(tag, i_axis, n, o, d, label, ltag, llabel);                                 \
    }
// The reading counterpart. text starts out as the caller's label, so when g returns early without
// setting it, the write-back puts the old label back.
#define VAK3D_GET_AXIS(f, g)                                                                 \
    int f(const char* tag, const int* i_axis, int* n, float* o, float* d, char* label,       \
          std::uint32_t ltag, std::uint32_t llabel) {                                        \
        StringIn t(tag, ltag);                                                               \
        StringInOut l(label, llabel);                                                        \
        std::string text(l.work());                                                          \
        int r = g(t.get(), i_axis, n, o, d, text);                                           \
        l.set(text);                                                                         \
        l.write_back();                                                                      \
        return r;                                                                            \
    }                                                                                        \
    int f##_(const char* tag, const int* i_axis, int* n, float* o, float* d, char* label,    \
             std::uint32_t ltag, std::uint32_t llabel) {                                     \
        return f(tag, i_axis, n, o, d, label, ltag, llabel);                                 \
    }
// These expansions must stay inside the extern "C" block, or the names would get C++ linkage.
VAK3D_PUT_AXIS(vak_put_data_axis_par_, vak_put_data_axis_par)
VAK3D_PUT_AXIS(vak_put_header_axis_par_, vak_put_header_axis_par)
VAK3D_PUT_AXIS(vak_put_grid_axis_par_, vak_put_grid_axis_par)
VAK3D_GET_AXIS(vak_get_data_axis_par_, vak_get_data_axis_par)
VAK3D_GET_AXIS(vak_get_header_axis_par_, vak_get_header_axis_par)
VAK3D_GET_AXIS(vak_get_grid_axis_par_, vak_get_grid_axis_par)
#undef VAK3D_PUT_AXIS
#undef VAK3D_GET_AXIS

int vak_get_grid_window_(const char* tag, const int* n_dim_grid, const int* n_grid,
                         const int* n_wind, const int* f_wind, const int* j_wind,
                         int* header_numbers, std::uint32_t ltag) {
    // Only the tag needs converting; counts and window arrays are already passed by address, as
    // the plain function expects.
    StringIn t(tag, ltag);
    return vak_get_grid_window(t.get(), n_dim_grid, n_grid, n_wind, f_wind, j_wind,
                               header_numbers);
}
int vak_get_grid_window__(const char* tag, const int* n_dim_grid, const int* n_grid,
                          const int* n_wind, const int* f_wind, const int* j_wind,
                          int* header_numbers, std::uint32_t ltag) {
    return vak_get_grid_window_(tag, n_dim_grid, n_grid, n_wind, f_wind, j_wind, header_numbers,
                                ltag);
}
int vak_put_grid_window_(const char* tag, const int* n_dim_grid, const int* n_grid,
                         const int* n_wind, const int* f_wind, const int* j_wind,
                         const int* header_numbers, std::uint32_t ltag) {
    StringIn t(tag, ltag);
    // The check that the tag is writable happens inside this call, so it covers both calling
    // surfaces.
    return vak_put_grid_window(t.get(), n_dim_grid, n_grid, n_wind, f_wind, j_wind,
                               header_numbers);
}
int vak_put_grid_window__(const char* tag, const int* n_dim_grid, const int* n_grid,
                          const int* n_wind, const int* f_wind, const int* j_wind,
                          const int* header_numbers, std::uint32_t ltag) {
    return vak_put_grid_window_(tag, n_dim_grid, n_grid, n_wind, f_wind, j_wind, header_numbers,
                                ltag);
}

}  // extern "C"
