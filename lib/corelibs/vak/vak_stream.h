// Tags and their stream records: one record per tag for the life of the
// process, the open calls, closing, removal and the small history utilities.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vak_par.h"

// Byte offsets and sizes of data.
using vak_off_t = std::int64_t;
using vak_file_size_t = std::int64_t;

// Purpose named by a caller when it looks up a tag.
enum tagtype {
    TAG_OUT = 0,
    TAG_IN = 1,
    TAG_INOUT = 2,
    TAG_SOCKET = 3,
    TAG_INQUIRE = 4,  // look up only; never creates a record
    TAG_SCR = 5,
};

// Kind of an existing record.
enum strtype {
    STREAMIN = 0,
    STREAMOUT = 1,
    STREAMINOUT = 2,
    STREAMSOCKOUT = 3,
    STREAMSCR = 4,
};

// Data back end of a record.
enum IOtyp {
    FD_IO = 0,
    FILE_IO = 1,
    CM_SDA_IO = 2,
    CM_REG_IO = 3,
    MULTI_FD_IO = 4,
};

struct _streamh;
using streaminf = _streamh;

// The six operations of a data back end.
using vak_open_fn = int (*)(streaminf* info, void** state);
using vak_close_fn = int (*)(streaminf* info, void* state);
using vak_read_fn = std::int64_t (*)(streaminf* info, void* state, void* buf, std::int64_t nbytes);
using vak_write_fn = std::int64_t (*)(streaminf* info, void* state, const void* buf,
                                      std::int64_t nbytes);
using vak_seek_fn = vak_file_size_t (*)(streaminf* info, void* state, vak_off_t offset,
                                        int whence);
using vak_size_fn = vak_file_size_t (*)(streaminf* info, void* state);

// The record of one tag. Texts the record owns are std::string; an optional
// text that is not set stands for "none".
struct _streamh {
    _streamh* next = nullptr;
    _streamh* prev = nullptr;
    std::string tagname;
    strtype entrytype = STREAMIN;
    int valid = 1;
    // History: a file name, "stdin", "stdout", "stderr", a pipeline or a socket.
    std::string headername;
    std::FILE* headfile = nullptr;
    // Format files of the 3-D layer; empty when none.
    std::string headerformatfile;
    std::string gridformatfile;
    std::string distribformatfile;
    std::vector<std::string> tag_sect;
    std::vector<std::string> mach_sect;
    // History text read from an input or update history; none until read.
    std::optional<std::string> headerbuf;
    int hdrlen = 0;
    // An update history without text when it was opened: 1 when it did not
    // exist (it was created empty), 2 when it was an empty file; else 0.
    int head_empty = 0;
    // Table of the history's entries and its head count.
    hash_queue hetch_queue = nullptr;
    int hqlen = 0;
    hash_queue tetch_queue = nullptr;
    int tqlen = 0;
    int backseekable = 0;
    int header_title = 0;
    int header_outname = 0;
    int ready_out = 0;
    // Data name: file name(s) joined by ';', "stdin", "stdout", "follow_hdr"
    // or "-1"; empty until settled.
    std::string dataname;
    IOtyp iotype = FILE_IO;
    void* ioinf = nullptr;
    vak_open_fn open_func = nullptr;
    vak_close_fn close_func = nullptr;
    vak_read_fn read_func = nullptr;
    vak_write_fn write_func = nullptr;
    vak_seek_fn seek_func = nullptr;
    vak_size_fn size_func = nullptr;
    std::FILE* streamfile = nullptr;
    int streamfd = -1;
    int format_num = -1;
    int isapipe = 0;
    int sockfd = 0;
    // Header keys of the 3-D layer.
    int n_key = -1;
    std::vector<int> key_bytes;
    // Where headername came from: 1 when from the command line, a parameter
    // file or a default, 0 when read from another data set's history (a
    // pipeline or socket name is then refused).
    int name_trusted = 1;
    // 1 when the tag itself is a companion name read from a history (3-D
    // layer): a socket is then taken only as the address a piped 3-D close
    // writes, on this machine (is_handover_address), with one connection
    // attempt.
    int handover_name = 0;
    // 1 when headfile is a shell pipeline (closed with pclose).
    int head_popen = 0;
    // 1 once data have been written for the tag in this run.
    int data_written = 0;
    // Why the history of an input tag could not be opened (errno), 0 when
    // it was opened or simply absent.
    int head_errno = 0;
};

// Longest history name.
inline constexpr std::size_t kMaxHeaderName = 4095;

// ---- record and list -------------------------------------------------------
// A record in the list is told to the keeping (vakkeep_tag_use), and as none
// when it leaves the list.
streaminf* vakstr_new(const char* tag, tagtype type);
streaminf* vakstr_head();
void vakstr_addend(streaminf* info);
void vakstr_addstart(streaminf* info);
void vakstr_del(streaminf* info);
streaminf* tag_info(const char* tag, tagtype type);
// Marks a name read from a history's contents that is going to be used as a
// tag: the record made for it later has name_trusted 0 (and handover_name 1
// for a companion of the 3-D layer). A tag that has a record already keeps it.
void vakstr_history_name(const std::string& tag, bool companion);
streaminf* fd_info(int fd);
void debug_tag(const char* tag);
void print_streaminf(const streaminf* info);

// ---- open calls ------------------------------------------------------------
std::FILE* auxin(const char* name);
std::FILE* auxout(const char* name);
std::FILE* auxinout(const char* name);
std::FILE* auxscr(const char* name);
std::FILE* auxtmp(const char* name);
std::FILE* auxsockout(const char* name);
std::FILE* input();
std::FILE* output();
std::FILE* vak_head();

// ---- closing and removal ---------------------------------------------------
int auxclose(const char* name);
int hclose();
int auxhclose(const char* tag);
int aux_unlink(const char* name);

// ---- history utilities -----------------------------------------------------
int copy_history(const char* from, const char* to);
int grab_history(const char* tag, char* buf, int nmax, int* nsize);
int tag_exists(const char* tag);

// ---- files of this run -----------------------------------------------------
// A file this run created for tag: removed again when the run ends on its
// fatal path before any data reached the tag (a data file only while it is
// still empty), and kept once the run keeps its outputs (keep_6_outputs.h).
void vakstr_note_created(const char* tag, int fd, const std::string& path, bool history);
// Keeps the files of tag, an output or update tag that is open, from now on
// (vakkeep_tag): the names of its history and data files (the data's
// expanded), a pipeline, socket or standard stream none. Nothing for an input
// or a tag that is not open.
void vakstr_keep(const char* tag, bool data = true);
// True when the history of tag is a file this run created that a fatal end
// now would remove again.
bool vakstr_history_goes_at_failure(const char* tag);
// An existing file of info that its opening would have emptied: it is
// emptied at the tag's first history write (history) or data operation
// (data), at its close or at the normal end of the process, never by a run
// that ends on its fatal path before.
void vakstr_defer_truncate(streaminf* info, int fd, bool history);
void vakstr_settle_history(streaminf* info);
void vakstr_settle_data(streaminf* info);

// Writes the n bytes at text to the history stream f and flushes it, inside
// a gate of the keeping (vakkeep_gate): false on a failure.
bool vakstr_put(std::FILE* f, const char* text, std::size_t n);

// ---- data ------------------------------------------------------------------
// Chooses and installs the back end from the data name.
void init_io(streaminf* info);
// Opens the data of a valid record through its back end when not yet open.
// Returns 0, or -1 when the record is or becomes invalid.
int vakstr_open_data(streaminf* info);
int make_unpipe(const char* tag);

// ---- provided by the data-placement and back-end layer ---------------------
// Settle the data name of a record whose history was just opened; each ends
// with init_io.
void open_instream(streaminf* info);
void open_inoutstream(streaminf* info);
void open_outstream(streaminf* info);
void open_scrstream(streaminf* info);
// Install the six operations of a back end.
void init_fd_io(streaminf* info);
void init_file_io(streaminf* info);
void init_multifd_io(streaminf* info);
