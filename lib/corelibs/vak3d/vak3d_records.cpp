#include "vak3d_records.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "vak3d_axes.h"
#include "vak3d_desc.h"
#include "vak3d_keys.h"
#include "vak_datapath.h"
#include "vak_handover.h"
#include "vak_hetch.h"
#include "vak_history.h"
#include "vak_rawio.h"
#include "vak_start.h"
#include "vak_stream.h"
#include "vak_surface.h"

namespace {

// Grid data move in pieces of at most this many bytes.
constexpr std::int64_t kGridPiece = 65536;
// Wait for the reader of a companion handed over through a socket.
constexpr int kDefaultTimeout = 5;

// Where one key lies in a record.
struct KeySpan {
    std::string fmt;
    int first = 0;   // first byte in the record
    int size = 0;    // bytes of the key
    int record = 0;  // record length
};

// First byte of key_index and of the key after it, and the record length;
// with_fmt: the key's data format first.
int key_span(const char* tag, int key_index, bool with_fmt, KeySpan& s) {
    if (with_fmt)
        if (int r = vak_get_key_fmt(tag, &key_index, s.fmt); r != 0) return r;
    if (int r = vak_get_header_bytes(tag, &s.record); r != 0) return r;
    if (int r = vak_get_key_first_byte(tag, &key_index, &s.first); r != 0) return r;
    const int next = key_index + 1;
    int end = 0;
    if (int r = vak_get_key_first_byte(tag, &next, &end); r != 0) return r;
    s.size = end - s.first;
    return 0;
}

// Values of key_index for n_values records from record_number on, written or
// read one record at a time in the key's format.
int move_values(bool write, const char* tag, const int* record_number, const int* key_index,
                const int* n_values, const void* values) {
    VAK_REQUIRE(record_number && key_index && n_values);
    std::string hff;
    if (int r = vak_get_header_format_tag(tag, hff); r != 0) return r;
    KeySpan s;
    if (int r = key_span(tag, *key_index, true, s); r != 0) return r;
    if (*n_values > 0) VAK_REQUIRE(values);
    auto* p = static_cast<char*>(const_cast<void*>(values));
    for (int i = 0; i < *n_values; ++i) {
        const std::int64_t byte =
            (static_cast<std::int64_t>(*record_number) - 1 + i) * s.record + s.first;
        // A record before the first is a failed seek, not a move at the start.
        if (byte < 0 || sseek_l_l(hff.c_str(), byte, 0) != byte)
            vakerr("sseek error seek_byte=%lld\n", static_cast<long long>(byte));
        char* v = p + static_cast<std::int64_t>(i) * s.size;
        const std::int64_t done = write ? srite2(hff.c_str(), v, s.size, s.fmt.c_str())
                                        : sreed2(hff.c_str(), v, s.size, s.fmt.c_str());
        if (done != s.size) vakerr("sseek error seek_byte=%lld\n", static_cast<long long>(byte));
    }
    return 0;
}

int move_by_name(bool write, const char* tag, const int* record_number, const char* key_name,
                 const int* n_values, const void* values) {
    VAK_REQUIRE(key_name);
    std::string hff;
    if (int r = vak_get_header_format_tag(tag, hff); r != 0) return r;
    int index = 0;
    if (int r = vak_get_key_index(tag, key_name, &index); r != 0) return r;
    return move_values(write, tag, record_number, &index, n_values, values);
}

// Key bytes of the first n_values records of a block to (extract) or from
// the caller's values.
int move_in_block(bool extract, const char* tag, const int* key_index, const int* n_values,
                  char* values, char* block) {
    VAK_REQUIRE(key_index && n_values);
    KeySpan s;
    if (int r = key_span(tag, *key_index, false, s); r != 0) return r;
    if (*n_values > 0) VAK_REQUIRE(values && block);
    for (std::int64_t i = 0; i < *n_values; ++i) {
        char* field = block + i * s.record + s.first;
        char* value = values + i * s.size;
        std::memcpy(extract ? value : field, extract ? field : value,
                    static_cast<std::size_t>(s.size));
    }
    return 0;
}

// Bytes of n_headers whole records of length L; a negative count is fatal.
std::int64_t header_bytes(const char* who, const int* n_headers, int L) {
    VAK_REQUIRE(n_headers);
    if (*n_headers < 0) vakerr("%s: invalid number of records %d\n", who, *n_headers);
    return static_cast<std::int64_t>(*n_headers) * L;
}

int put_mark(const char* key, const char* tag) {
    VAK_REQUIRE(tag);
    auxputch(key, "s", "-1", tag);
    return 0;
}

// The data pointer of tag_in into the history of tag_out.
int copy_pointer(const char* tag_in, const char* tag_out) {
    VAK_REQUIRE(tag_in && tag_out);
    const streaminf* in = tag_info(tag_in, TAG_INQUIRE);
    streaminf* out = tag_info(tag_out, TAG_INQUIRE);
    if (!in || !out) return -1;
    // Without data the copy has none either ("-1").
    const std::string& data = in->dataname;
    vakstrput(out, "sets next: in", "s", data.empty() ? "-1" : data.c_str());
    return 0;
}

// The target of a copy is open for writing (when it has a record already).
void copy_target(const char* tag_in, const char* tag_out, const char* who, const char* what,
                 const char* into) {
    VAK_REQUIRE(tag_in && tag_out);
    vakstr_require_writable(tag_out, who, std::string(what) + " of tag " + tag_in, into);
}

using AxisGet = int (*)(const char*, const int*, int*, float*, float*, std::string&);
using AxisPut = int (*)(const char*, const int*, const int*, const float*, const float*,
                        const char*);

// Axes 2 to count of the input onto the output, one by one.
int copy_axes(const char* tag_in, const char* tag_out, int count, AxisGet get, AxisPut put) {
    for (int i = 2; i <= count; ++i) {
        int n = 1;
        float o = 0.0f, d = 1.0f;
        std::string label;
        if (int r = get(tag_in, &i, &n, &o, &d, label); r != 0) return r;
        if (int r = put(tag_out, &i, &n, &o, &d, label.c_str()); r != 0) return r;
    }
    return 0;
}

bool regular_grid_data(const std::string& dataname) {
    return dataname.empty() || dataname.rfind("-1", 0) == 0;
}

// ---- start and end ---------------------------------------------------------

// What differs between the header and the grid companion at start and end.
struct Side {
    const char* key;        // entry in a history, and the command-line override at the end
    const char* key_in;     // command-line override at the start
    const char* hand_tag;   // socket output that hands the companion over
    const char* already;    // start: a companion is attached already
    const char* trouble;    // end: no name
    const char* closed;     // end: the companion's history is closed
    const char* no_synch;   // end: no reader came
    bool grid;
    std::string _streamh::*field;
    int (*name)(const char*, std::string&);
};

constexpr Side kHeaderSide{
    "hff",
    "hff_in",
    "hff_out",
    "headerformatfile already set in structure init_3d should be the first call in a vak3d "
    "program \n",
    "vak_3d_close(): trouble getting tag_header \n",
    "Can not call auxclose on the headers (most likely by writing out the headers) before "
    "vak_3d_close if you wish to pipe\n",
    "vak_3d_close(): pipe synch failed for hff\n",
    false,
    &_streamh::headerformatfile,
    vak_get_header_format_tag};

constexpr Side kGridSide{
    "gff",
    "gff_in",
    "gff_out",
    "gridformatfile already set in structure init_3d should be the first call in a vak3d "
    "program \n",
    "vak_3d_close(): trouble getting tag_grid \n",
    "Can not call auxclose on the grid (most likely by writing out the headers) before "
    "vak_3d_close if you wish to pipe\n",
    "vak_3d_close(): pipe synch failed for gff\n",
    true,
    &_streamh::gridformatfile,
    vak_get_grid_format_tag};

// A companion of the standard input: the command-line name, else the one in
// its history. A name read from the history, or expanded from it, never runs
// a pipeline, and opens no socket but the one a piped 3-D close names.
void start_companion(const Side& side, const std::optional<std::string>& given, streaminf* in) {
    std::optional<std::string> name = given;
    if (!name) {
        name = vakdp::history_string(in, side.key);
        if (name && name->size() > kVak3dMaxName)
            vakerr("format file name of in longer than %zu characters\n", kVak3dMaxName);
    }
    if (!name) return;
    if (side.grid ? name->rfind("-1", 0) == 0 : *name == "-1") return;
    // Checked as it is opened: after its expansion.
    bool expanded_read = false;
    const std::string expanded = expandnm(*name, "in", &expanded_read);
    if ((!given || expanded_read) && !vak3d_history_name_ok(expanded))
        vakerr("format file name \"%s\" of tag \"in\" was read from a history; a pipeline or "
               "socket is taken only from the command line or a parameter file\n",
               expanded.c_str());
    if (!(in->*side.field).empty()) vakerr("%s", side.already);
    // Attached and opened under one name, so that later requests find the
    // record opened here.
    in->*side.field = expanded;
    auxin(expanded.c_str());
    if (side.grid && make_unpipe(expanded.c_str()) != 0) vakerr("trouble unpiping the grid \n");
}

// A companion of the standard output to hand over through a socket.
struct Handover {
    const Side* side;
    std::string local;  // the companion's tag
};

// Opens the socket output of a companion of "out" and names it in the
// standard output history; none when there is nothing to hand over.
std::optional<Handover> prepare_handover(const Side& side, const streaminf* out) {
    if ((out->*side.field).empty() || vak_text_param(side.key)) return std::nullopt;
    std::string name;
    if (side.name("out", name) != 0) vakerr("%s", side.trouble);
    const streaminf* local = tag_info(name.c_str(), TAG_INQUIRE);
    if (!local || !local->headfile) vakerr("%s", side.closed);
    auxsockout(side.hand_tag);
    // The socket's history name ends with a newline, which is no part of
    // its address.
    std::string address = tag_info(side.hand_tag, TAG_INQUIRE)->headername;
    while (!address.empty() && address.back() == '\n') address.pop_back();
    putch(side.key, "s", address.c_str());
    return Handover{&side, name};
}

// Waits for the reader, sends it the companion's history and puts the socket
// output in the companion's place.
void hand_over(const Handover& h, int seconds, streaminf* out) {
    const Side& side = *h.side;
    streaminf* sock = tag_info(side.hand_tag, TAG_INQUIRE);
    const int conn = socklisten(sock->sockfd, seconds);
    if (conn < 0) vakerr("%s", side.no_synch);
    ::close(sock->sockfd);
    sock->sockfd = 0;
    sock->headfile = fdopen(conn, "w");
    if (!sock->headfile) {
        vak_syserr("vak_3d_close()");
        vakerr("vak_3d_close(): cannot write to the reader of %s\n", side.key);
    }
    if (sock->valid && !sock->ioinf) vakstr_open_data(sock);
    streaminf* local = tag_info(h.local.c_str(), TAG_INQUIRE);
    std::FILE* from = local->headfile;
    std::fflush(from);
    if (std::fseek(from, 0, SEEK_SET) != 0) std::perror("file_seek");
    for (int c; (c = std::getc(from)) != EOF && c != 4;)
        if (std::putc(c, sock->headfile) == EOF) break;
    if (std::fflush(sock->headfile) != 0 || std::ferror(sock->headfile)) {
        vak_syserr("vak_3d_close()");
        vakerr("vak_3d_close(): trouble sending %s to its reader\n", side.key);
    }
    // The copied history names the companion's data and their format; the
    // close must not point the reader at the socket instead.
    sock->header_outname = 1;
    sock->format_num = local->format_num;
    auxhclose(side.hand_tag);
    const std::string history = local->headername;
    auxclose(h.local.c_str());
    struct stat st;
    if (lstat(history.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(history.c_str());
    out->*side.field = side.hand_tag;
}

}  // namespace

int vak_put_val_by_index(const char* tag_history, const int* record_number, const int* key_index,
                         const int* n_values, const void* values) {
    VAK_REQUIRE(tag_history && key_index);
    vakstr_require_writable(tag_history, "vak_put_val_by_index()",
                            "values of key " + std::to_string(*key_index), "the header data");
    return move_values(true, tag_history, record_number, key_index, n_values, values);
}

int vak_get_val_by_index(const char* tag_history, const int* record_number, const int* key_index,
                         const int* n_values, void* values) {
    return move_values(false, tag_history, record_number, key_index, n_values, values);
}

int vak_put_val_by_name(const char* tag_history, const int* record_number, const char* key_name,
                        const int* n_values, const void* values) {
    VAK_REQUIRE(tag_history && key_name);
    vakstr_require_writable(tag_history, "vak_put_val_by_name()",
                            std::string("values of key ") + key_name, "the header data");
    return move_by_name(true, tag_history, record_number, key_name, n_values, values);
}

int vak_get_val_by_name(const char* tag_history, const int* record_number, const char* key_name,
                        const int* n_values, void* values) {
    return move_by_name(false, tag_history, record_number, key_name, n_values, values);
}

int vak_get_val_headers(const char* tag_history, const int* record_number, const int* n_headers,
                        void* header_values) {
    VAK_REQUIRE(record_number);
    std::string hff;
    if (int r = vak_get_header_format_tag(tag_history, hff); r != 0) return r;
    int L = 0;
    if (int r = vak_get_header_bytes(tag_history, &L); r != 0) return r;
    const std::int64_t bytes = header_bytes("vak_get_val_headers", n_headers, L);
    const std::int64_t before = static_cast<std::int64_t>(*record_number) - 1;
    if (before < 0 || sseek_block_d(hff.c_str(), before, L, 0) != static_cast<double>(before))
        vakerr("vak_get_val_headers: sseek error seek_byte=%lld\n",
               static_cast<long long>(before * L));
    if (sreed(hff.c_str(), header_values, bytes) != bytes)
        vakerr("vak_get_val_headers: sreed error \n");
    return 0;
}

int vak_put_val_headers(const char* tag_history, const int* /*record_number*/,
                        const int* n_headers, const void* header_values) {
    VAK_REQUIRE(tag_history);
    vakstr_require_writable(tag_history, "vak_put_val_headers()", "header records",
                            "the header data");
    std::string hff;
    if (int r = vak_get_header_format_tag(tag_history, hff); r != 0) return r;
    int L = 0;
    if (int r = vak_get_header_bytes(tag_history, &L); r != 0) return r;
    const std::int64_t bytes = header_bytes("vak_put_val_headers", n_headers, L);
    if (srite(hff.c_str(), header_values, bytes) != bytes)
        vakerr("vak_put_val_headers: srite error \n");
    return 0;
}

int vak_extract_val_by_index(const char* tag_history, const int* key_index, const int* n_values,
                             void* values, const void* all_values) {
    return move_in_block(true, tag_history, key_index, n_values, static_cast<char*>(values),
                         static_cast<char*>(const_cast<void*>(all_values)));
}

int vak_insert_val_by_index(const char* tag_history, const int* key_index, const int* n_values,
                            const void* values, void* all_values) {
    return move_in_block(false, tag_history, key_index, n_values,
                         static_cast<char*>(const_cast<void*>(values)),
                         static_cast<char*>(all_values));
}

int vak_set_no_headers(const char* tag) { return put_mark("hff", tag); }

int vak_set_no_grid(const char* tag) { return put_mark("gff", tag); }

int vak_set_regular_grid(const char* tag_history) {
    std::string gff;
    if (int r = vak_get_grid_format_tag(tag_history, gff); r != 0) return r;
    auxputch("sets next: in", "s", "-1", gff.c_str());
    return 0;
}

int vak_copy_data_pointer(const char* tag_in, const char* tag_out) {
    copy_target(tag_in, tag_out, "vak_copy_data_pointer()", "the data pointer", "the history");
    return copy_pointer(tag_in, tag_out);
}

int vak_copy_header_keys(const char* tag_in, const char* tag_out) {
    copy_target(tag_in, tag_out, "vak_copy_header_keys()", "the keys", "the header format file");
    int count = 0;
    if (int r = vak_get_number_keys(tag_in, &count); r != 0) return r;
    if (int r = vak_put_number_keys(tag_out, &count); r != 0) return r;
    for (int k = 1; k <= count; ++k) {
        std::string name, type, fmt;
        if (vak_get_key_name(tag_in, &k, name) != 0) return 1;
        if (int r = vak_get_key_type(tag_in, &k, type); r != 0) return r;
        if (int r = vak_get_key_fmt(tag_in, &k, fmt); r != 0) return r;
        if (int r = vak_put_key(tag_out, name.c_str(), type.c_str(), fmt.c_str(), &k); r != 0)
            return r;
    }
    return 0;
}

int vak_copy_hff(const char* tag_in, const char* tag_out) {
    copy_target(tag_in, tag_out, "vak_copy_hff()", "the header format", "the header format file");
    int count = 0;
    if (int r = vak_get_number_keys(tag_in, &count); r != 0) return r;
    if (int r = vak_put_number_keys(tag_out, &count); r != 0) return r;
    std::string hin, hout;
    if (int r = vak_get_header_format_tag(tag_in, hin); r != 0) return r;
    if (int r = vak_get_header_format_tag(tag_out, hout); r != 0) return r;
    if (int r = copy_pointer(hin.c_str(), hout.c_str()); r != 0) return r;
    int axes = 0;
    if (int r = vak_get_number_header_axes(tag_in, &axes); r != 0) return r;
    if (int r = copy_axes(tag_in, tag_out, axes, vak_get_header_axis_par, vak_put_header_axis_par);
        r != 0)
        return r;
    return vak_copy_header_keys(tag_in, tag_out);
}

int vak_copy_gff(const char* tag_in, const char* tag_out) {
    copy_target(tag_in, tag_out, "vak_copy_gff()", "the grid format", "the grid format file");
    int axes = 0;
    if (int r = vak_get_number_grid_axes(tag_in, &axes); r != 0) return r;
    if (int r = copy_axes(tag_in, tag_out, axes, vak_get_grid_axis_par, vak_put_grid_axis_par);
        r != 0)
        return r;
    std::string gin, gout;
    if (int r = vak_get_grid_format_tag(tag_in, gin); r != 0) return r;
    if (int r = vak_get_grid_format_tag(tag_out, gout); r != 0) return r;
    return copy_pointer(gin.c_str(), gout.c_str());
}

int vak_copy_grid(const char* intag, const char* outtag) {
    copy_target(intag, outtag, "vak_copy_grid()", "the grid", "the grid format file");
    std::string gin, gout;
    if (vak_get_grid_format_tag(intag, gin) != 0) return 1;
    if (vak_get_grid_format_tag(outtag, gout) != 0) return -1;
    int axes = 0;
    if (vak_get_number_grid_axes(intag, &axes) != 0) return -1;
    std::int64_t cells = 1;
    for (int i = 1; i <= axes; ++i) {
        // Appended piece by piece: GCC 12 misreads "literal" + std::string&& as
        // an overlapping copy (-Wrestrict).
        std::string key = "n";
        key += std::to_string(i);
        key += "_grid";
        int n = 1;
        const int r = auxpar(key.c_str(), "d", &n, gin.c_str(), 1);
        if (r < 0) return -1;
        if (r == 0) n = 1;
        if (n < 0 || (n > 0 && cells > INT64_MAX / 4 / n))
            vakerr("vak_copy_grid(): invalid grid size, %s=%d in %s\n", key.c_str(), n,
                   gin.c_str());
        cells *= n;
    }
    copy_history(gin.c_str(), gout.c_str());
    // A regular grid has no grid data: the copy is regular too.
    if (regular_grid_data(tag_info(gin.c_str(), TAG_IN)->dataname)) {
        auxputch("sets next: in", "s", "-1", gout.c_str());
        return 0;
    }
    const std::int64_t total = 4 * cells;
    std::vector<char> buf(static_cast<std::size_t>(std::min(total, kGridPiece)));
    for (std::int64_t done = 0; done < total;) {
        const std::int64_t piece = std::min(total - done, kGridPiece);
        if (sreed(gin.c_str(), buf.data(), piece) != piece)
            vakerr("vak_copy_grid(): trouble reading in grid values \n");
        if (srite(gout.c_str(), buf.data(), piece) != piece)
            vakerr("vak_copy_grid(): trouble writing out grid values \n");
        done += piece;
    }
    return 0;
}

void init_3d() {
    // Opens the standard input's history and makes the record of "in".
    std::vector<char> unused(kVak3dMaxName + 2, '\0');
    hetch("hff_in", "s", unused.data(), kVak3dMaxName + 1);
    const auto hff_in = vak_text_param("hff_in", false, nullptr, kVak3dMaxName);
    const auto gff_in = vak_text_param("gff_in", false, nullptr, kVak3dMaxName);
    streaminf* in = tag_info("in", TAG_INQUIRE);
    if (!in) return;
    start_companion(kHeaderSide, hff_in, in);
    start_companion(kGridSide, gff_in, in);
}

void vak_3d_close() {
    streaminf* out = tag_info("out", TAG_INQUIRE);
    // A program that never opened its standard output has nothing to close.
    if (!out) return;
    std::vector<Handover> handovers;
    // Data written before the close sent the history on already, naming the
    // companion files themselves: they stay, and nothing is added.
    const bool sent = out->ready_out && out->dataname == "follow_hdr";
    if (vak_tag_is_pipe("out") == 1 && !sent)
        for (const Side* side : {&kHeaderSide, &kGridSide})
            if (auto h = prepare_handover(*side, out)) handovers.push_back(*h);
    hclose();
    // A history that ended in a hand-over line nobody answered within the
    // time-out has no reader of this layer: none will come for the sockets
    // either, and the close ends within that one time-out.
    int stream = 0;
    getch("isoutstream", "1", &stream, 1);
    if (!handovers.empty() && out->dataname == "follow_hdr" && out->isapipe && !stream &&
        out->sockfd <= 0)
        vakerr("%s", handovers.front().side->no_synch);
    int seconds = kDefaultTimeout;
    getch("timeout", "d", &seconds, 1);
    // Every wait has a limit.
    if (seconds < 1) seconds = kDefaultTimeout;
    for (const Handover& h : handovers) hand_over(h, seconds, out);
}

// ---- second calling surface ---------------------------------------------

using vak_surface::StringIn;

extern "C" {

#define VAK3D_VAL_ENTRY(f, g, V)                                                               \
    int f(const char* tag, const int* record_number, const int* key_index, const int* n_values, \
          V* values, std::uint32_t ltag) {                                                      \
        StringIn t(tag, ltag);                                                                  \
        return g(t.get(), record_number, key_index, n_values, values);                          \
    }                                                                                           \
    int f##_(const char* tag, const int* record_number, const int* key_index,                   \
             const int* n_values, V* values, std::uint32_t ltag) {                              \
        return f(tag, record_number, key_index, n_values, values, ltag);                        \
    }
VAK3D_VAL_ENTRY(vak_put_val_by_index_, vak_put_val_by_index, const void)
VAK3D_VAL_ENTRY(vak_get_val_by_index_, vak_get_val_by_index, void)
#undef VAK3D_VAL_ENTRY

#define VAK3D_NAME_ENTRY(f, g, V)                                                              \
    int f(const char* tag, const int* record_number, const char* key_name, const int* n_values, \
          V* values, std::uint32_t ltag, std::uint32_t lname) {                                 \
        StringIn t(tag, ltag), n(key_name, lname);                                              \
        return g(t.get(), record_number, n.get(), n_values, values);                            \
    }                                                                                           \
    int f##_(const char* tag, const int* record_number, const char* key_name,                   \
             const int* n_values, V* values, std::uint32_t ltag, std::uint32_t lname) {         \
        return f(tag, record_number, key_name, n_values, values, ltag, lname);                  \
    }
VAK3D_NAME_ENTRY(vak_put_val_by_name_, vak_put_val_by_name, const void)
VAK3D_NAME_ENTRY(vak_get_val_by_name_, vak_get_val_by_name, void)
#undef VAK3D_NAME_ENTRY

#define VAK3D_BLOCK_ENTRY(f, g, V, B)                                                           \
    int f(const char* tag, const int* key_index, const int* n_values, V* values, B* all_values,  \
          std::uint32_t ltag) {                                                                  \
        StringIn t(tag, ltag);                                                                   \
        return g(t.get(), key_index, n_values, values, all_values);                              \
    }                                                                                            \
    int f##_(const char* tag, const int* key_index, const int* n_values, V* values,              \
             B* all_values, std::uint32_t ltag) {                                                \
        return f(tag, key_index, n_values, values, all_values, ltag);                            \
    }
VAK3D_BLOCK_ENTRY(vak_extract_val_by_index_, vak_extract_val_by_index, void, const void)
VAK3D_BLOCK_ENTRY(vak_insert_val_by_index_, vak_insert_val_by_index, const void, void)
#undef VAK3D_BLOCK_ENTRY

#define VAK3D_HEADERS_ENTRY(f, g, V)                                                          \
    int f(const char* tag, const int* record_number, const int* n_headers, V* header_values,  \
          std::uint32_t ltag) {                                                                \
        StringIn t(tag, ltag);                                                                 \
        return g(t.get(), record_number, n_headers, header_values);                            \
    }                                                                                          \
    int f##_(const char* tag, const int* record_number, const int* n_headers,                  \
             V* header_values, std::uint32_t ltag) {                                           \
        return f(tag, record_number, n_headers, header_values, ltag);                          \
    }
VAK3D_HEADERS_ENTRY(vak_put_val_headers_, vak_put_val_headers, const void)
VAK3D_HEADERS_ENTRY(vak_get_val_headers_, vak_get_val_headers, void)
#undef VAK3D_HEADERS_ENTRY

#define VAK3D_COPY_ENTRY(f, g)                                                                \
    int f(const char* tag_in, const char* tag_out, std::uint32_t lin, std::uint32_t lout) {   \
        StringIn i(tag_in, lin), o(tag_out, lout);                                            \
        return g(i.get(), o.get());                                                           \
    }                                                                                         \
    int f##_(const char* tag_in, const char* tag_out, std::uint32_t lin, std::uint32_t lout) { \
        return f(tag_in, tag_out, lin, lout);                                                 \
    }
VAK3D_COPY_ENTRY(vak_copy_data_pointer_, vak_copy_data_pointer)
VAK3D_COPY_ENTRY(vak_copy_header_keys_, vak_copy_header_keys)
VAK3D_COPY_ENTRY(vak_copy_grid_, vak_copy_grid)
VAK3D_COPY_ENTRY(vak_copy_hff_, vak_copy_hff)
VAK3D_COPY_ENTRY(vak_copy_gff_, vak_copy_gff)
#undef VAK3D_COPY_ENTRY

#define VAK3D_MARK_ENTRY(f, g)                                  \
    int f(const char* tag, std::uint32_t ltag) {                \
        StringIn t(tag, ltag);                                  \
        return g(t.get());                                      \
    }                                                           \
    int f##_(const char* tag, std::uint32_t ltag) { return f(tag, ltag); }
VAK3D_MARK_ENTRY(vak_set_no_headers_, vak_set_no_headers)
VAK3D_MARK_ENTRY(vak_set_regular_grid_, vak_set_regular_grid)
VAK3D_MARK_ENTRY(vak_set_no_grid_, vak_set_no_grid)
#undef VAK3D_MARK_ENTRY

void init_3d_() { init_3d(); }
void init_3d__() { init_3d(); }
void vak_3d_close_() { vak_3d_close(); }
void vak_3d_close__() { vak_3d_close(); }

}  // extern "C"
