/*
 * Keeps one record per tag in a process-wide linked list and turns a tag into an opened history
 * and data stream. tag_info finds the record or builds it, links it, refuses a file another record
 * shares where one of them writes, and opens the history by entry type; the data are opened later,
 * through vakstr_open_data. Truncation of files opened for writing can be queued, and is carried
 * out when the file is settled, when its tag is closed or at exit. Files the run created are
 * remembered, so that a fatal end can remove those whose tag never got data.
 */
#include "vak_stream.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "guarded_exit.h"
#include "keep_6_outputs.h"
#include "vak_backend.h"
#include "vak_datapath.h"
#include "vak_format.h"
#include "vak_handover.h"
#include "vak_hetch.h"
#include "vak_histopen.h"
#include "vak_history.h"
#include "vak_start.h"

// The records of all tags, in creation order.
static streaminf* streamlist = nullptr;
// Null exactly when streamlist is null; vakstr_addend, vakstr_addstart and vakstr_del keep the two
// in step.
static streaminf* streamtail = nullptr;
// Names read from histories that are to become tags: 1 for a companion of
// the 3-D layer, 0 for any other.
static std::map<std::string, int> history_names;

namespace {

// The record of an existing tag, or none.
streaminf* find_tag(const char* tag) {
    // The first match from the head wins; the comparison is exact and case-sensitive.
    for (streaminf* s = streamlist; s; s = s->next)
        if (s->tagname == tag) return s;
    return nullptr;
}

// Removes a file name; devices, pipes and directories named as histories or
// data (/dev/null) stay.
void unlink_file(const std::string& path) {
    struct stat st;
    // lstat looks at the link itself, so a symbolic link is removed and its target stays. A path
    // that does not exist is passed over.
    if (lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
        unlink(path.c_str());
}

// ---- one run never writes over its own input -------------------------------

bool special_data_name(const std::string& d) {
    // Words that stand for something other than a file to be looked up by name.
    return d.empty() || d == "stdin" || d == "stdout" || d == "follow_hdr" || d == "-1";
}

// A '|' or ':' anywhere in the name rules it out: "run.H" passes, "host:5000" does not.
bool plain_history_name(const std::string& h) {
    return !h.empty() && h != "stdin" && h != "stdout" && h != "stderr" &&
           h.find('|') == std::string::npos && h.find(':') == std::string::npos;
}

// Device and inode decide whether two uses mean one file, so hard links, symbolic links and
// different spellings of a path compare equal. The name and what serve the message only; what
// points at a string literal and is not owned.
struct FileUse {
    dev_t dev;
    ino_t ino;
    const char* what;  // "history" or "data file"
    std::string name;
};

// The file at path as the file system holds it now: a FUSE mount's cache
// may still give the file a name had before another mount replaced it.
std::optional<FileUse> regular_file(const std::string& path, const char* what) {
    struct statx sx;
    // Links are followed, so the target is what gets compared. A file that does not exist yet
    // gives none, hence a brand-new output cannot clash with anything.
    if (statx(AT_FDCWD, path.c_str(), AT_STATX_FORCE_SYNC, STATX_TYPE | STATX_INO, &sx) != 0 || !S_ISREG(sx.stx_mode))
        return std::nullopt;
    return FileUse{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, what, path};
}

// A record's history and data names that can name files (no pipeline,
// socket or standard stream), data names that start with a variable expanded
// as the back end expands them. An unknown variable is fatal for the record
// being opened (its own open would stop there); another record's name of that
// kind names no file yet.
std::vector<std::pair<std::string, const char*>> names_of(streaminf* s, bool opening) {
    std::vector<std::pair<std::string, const char*>> out;
    if (plain_history_name(s->headername)) out.emplace_back(s->headername, "history");
    streaminf* from = s->entrytype == STREAMOUT ? nullptr : s;
    // One data name may list several files joined by ';', and each is judged by itself:
    // "a;stdin;b" yields a and b.
    for (const std::string& d : vakdp::split(s->dataname, ';')) {
        if (special_data_name(d)) continue;
        std::optional<std::string> name = opening ? expand_info(d, from) : vakdp::expand_known(d, from);
        if (name) out.emplace_back(*name, "data file");
    }
    return out;
}

// The regular files that exist among a record's history and data files.
std::vector<FileUse> files_of(streaminf* s, bool opening) {
    // Names without an existing regular file drop out, so the result can be shorter than that of
    // names_of.
    std::vector<FileUse> out;
    for (const auto& [name, what] : names_of(s, opening))
        if (auto u = regular_file(name, what)) out.push_back(*u);
    return out;
}

// A file that info uses and that another record uses as well, where one of
// the two writes, is fatal before anything is written.
void refuse_shared(streaminf* info, const FileUse& mine) {
    for (streaminf* s = streamlist; s; s = s->next) {
        // Two readers may share a file; any other pairing is compared. The record itself is
        // skipped, so its own history and data are not held against each other here. The other
        // records' files are looked up afresh on each call, because they may have come into being
        // since the last one.
        if (s == info || (s->entrytype == STREAMIN && info->entrytype == STREAMIN)) continue;
        for (const FileUse& u : files_of(s, false))
            if (u.dev == mine.dev && u.ino == mine.ino)
                vakerr("%s \"%s\" of tag %s is the same file as %s \"%s\" of tag %s; a run never "
                       "writes over its own input\n",
                       mine.what, mine.name.c_str(), info->tagname.c_str(), u.what, u.name.c_str(),
                       s->tagname.c_str());
    }
}

// ---- files of this run -------------------------------------------------------

struct Created {
    // Held by name and not by pointer, because auxclose deletes the record. goes_at_failure then
    // finds no record and leaves the file alone.
    std::string tag;
    std::string path;
    // Identity at creation time. It tells this file from another one put under the same path
    // later, which must not be removed.
    dev_t dev;
    ino_t ino;
    bool history;
};

// A truncation still owed to a file opened for writing. The descriptor is borrowed and has to stay
// open until the entry is settled; auxclose settles both kinds before it deletes the record, so
// info does not dangle.
struct Pending {
    streaminf* info;
    int fd;
    bool history;
};

// Taken for each change to g_created, g_pending and the counter that mirrors g_pending.
std::mutex g_files;
std::vector<Created> g_created;
std::vector<Pending> g_pending;
// Equals g_pending.size(), stored under the lock, so that settle can return without locking when
// nothing is owed.
std::atomic<int> g_npending{0};

void truncate_now(const Pending& p) {
    // True when the history's stdio stream works on the very descriptor that is to be cut; its
    // buffer and position then need care as well.
    const bool shared = p.history && p.info->headfile && fileno(p.info->headfile) == p.fd;
    const bool emptied = vakkeep_gated([&] {
        // Buffered bytes go out before the cut and vanish with it. Left in the buffer, they would
        // land in the emptied file at the next flush.
        if (shared) std::fflush(p.info->headfile);
        return ftruncate(p.fd, 0) == 0;
    });
    if (!emptied) {
        vak_syserr("ftruncate");
        vakerr("%s of tag %s cannot be emptied\n", p.history ? "history" : "data file",
               p.info->tagname.c_str());
    }
    // ftruncate does not move the file offset. With the stream at byte 500, the next write would
    // otherwise start there and leave 500 zero bytes in front of it.
    if (p.history && p.info->headfile && fileno(p.info->headfile) == p.fd) std::rewind(p.info->headfile);
}

// Carries out the owed truncations of one record's history or data, or of everything when all is
// set; info and history are then ignored.
void settle(streaminf* info, bool history, bool all) {
    if (g_npending.load() == 0) return;
    std::vector<Pending> due;
    {
        std::lock_guard<std::mutex> lock(g_files);
        for (auto it = g_pending.begin(); it != g_pending.end();) {
            if (all || (it->info == info && it->history == history)) {
                due.push_back(*it);
                it = g_pending.erase(it);
            } else {
                ++it;
            }
        }
        g_npending.store(static_cast<int>(g_pending.size()));
    }
    // The due entries were taken off the queue under the lock, so none is truncated twice. The
    // work itself runs after the lock is released, since truncate_now can end in vakerr.
    for (const Pending& p : due) truncate_now(p);
}

// Normal end of the process: files opened for writing and never touched are
// emptied as their opening asked.
void settle_all_at_exit() { settle(nullptr, false, true); }

// A file this run created for a tag that never got data (and whose history
// was not completed): a fatal end removes it again.
bool goes_at_failure(const Created& c) {
    // No record means the tag was closed, and its files are kept. Data written or a completed
    // history also keep them.
    const streaminf* s = find_tag(c.tag.c_str());
    if (!s || s->data_written || s->ready_out) return false;
    struct stat st;
    if (lstat(c.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != c.dev || st.st_ino != c.ino)
        return false;
    // An unfinished history goes whatever its size, but a data file goes only while it is still
    // empty.
    return c.history || st.st_size == 0;
}

void remove_unfinished() {
    for (const Created& c : g_created)
        if (goes_at_failure(c)) unlink(c.path.c_str());
}

}  // namespace

// The identity is read from the descriptor, so it is that of the file really opened, even if the
// path has changed since. Pipes, devices and other non-regular files are not recorded.
void vakstr_note_created(const char* tag, int fd, const std::string& path, bool history) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    {
        std::lock_guard<std::mutex> lock(g_files);
        // Nothing is ever erased from g_created, so it is empty only before the first entry and
        // the cleanup is registered once.
        if (g_created.empty()) core::add_failure_cleanup(remove_unfinished);
        g_created.push_back(Created{tag, path, st.st_dev, st.st_ino, history});
    }
    vakkeep_created(tag, fd, path, history ? "history" : "data file");
}

// Does nothing for an unknown tag or an input. The names are expanded as for a record being
// opened, so an unknown variable in a data name is fatal here.
void vakstr_keep(const char* tag, bool data) {
    VAK_REQUIRE(tag);
    streaminf* info = find_tag(tag);
    if (!info || info->entrytype == STREAMIN) return;
    vakkeep_tag(tag, names_of(info, true), data);
}

// Answers for the present moment: true while the tag's history was created by this run and a fatal
// end now would remove it. It turns false once data are written or the history is complete.
bool vakstr_history_goes_at_failure(const char* tag) {
    std::lock_guard<std::mutex> lock(g_files);
    return std::any_of(g_created.begin(), g_created.end(),
                       [&](const Created& c) { return c.history && c.tag == tag && goes_at_failure(c); });
}

// Queues the truncation instead of doing it. The exit handler is registered with the first entry,
// so a file that nobody touches afterwards is still emptied. The caller keeps fd open until then.
void vakstr_defer_truncate(streaminf* info, int fd, bool history) {
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit(settle_all_at_exit); });
    std::lock_guard<std::mutex> lock(g_files);
    g_pending.push_back(Pending{info, fd, history});
    g_npending.store(static_cast<int>(g_pending.size()));
}

// Has to run before new history is written to the file, because a truncation settled later would
// wipe that text.
void vakstr_settle_history(streaminf* info) { settle(info, true, false); }

// The same rule for data: settle first, then write.
void vakstr_settle_data(streaminf* info) { settle(info, false, false); }

// The flush is part of success. fwrite may only fill the buffer, and a full disk would then show
// up after the caller had been told all went well.
bool vakstr_put(std::FILE* f, const char* text, std::size_t n) {
    return vakkeep_gated([&] { return std::fwrite(text, 1, n, f) == n && std::fflush(f) == 0; });
}

// Builds a record and picks its history name, but neither links nor opens it; tag_info does both.
// TAG_INQUIRE is fatal because an inquiry must not create a record.
streaminf* vakstr_new(const char* tag, tagtype type) {
    VAK_REQUIRE(tag);
    if (type == TAG_INQUIRE) vakerr("Unknown tag \"%s\" \n", tag);
    auto* info = new streaminf();
    info->tagname = tag;
    switch (type) {
        case TAG_OUT: info->entrytype = STREAMOUT; break;
        case TAG_IN: info->entrytype = STREAMIN; break;
        case TAG_INOUT: info->entrytype = STREAMINOUT; break;
        case TAG_SOCKET: info->entrytype = STREAMSOCKOUT; break;
        case TAG_SCR: info->entrytype = STREAMSCR; break;
        default: vakerr("Unknown tag \"%s\" \n", tag);
    }
    std::optional<std::string> name;
    if (info->tagname == "in") {
        name = vak_text_param("stdin");
        if (!name) name = "stdin";
    } else if (info->tagname == "out") {
        name = vak_text_param("stdout");
        if (!name) name = "stdout";
    } else if (info->tagname.find_first_of(" \t\n") != std::string::npos) {
        // No parameter's name: a file's (the 3-D layer's companions are
        // opened by it), never split at its blanks into names to look up.
        name = info->tagname;
        info->name_trusted = 1;
    } else {
        bool from_history = false;
        // The parameter named like the tag gives the file, else the tag itself does: tag "vel"
        // with vel=/d/v.H opens "/d/v.H", without it "vel". A value that came from a history
        // leaves the name untrusted.
        name = vak_text_param(tag, type == TAG_IN || type == TAG_INOUT, &from_history);
        if (!name) name = info->tagname;
        info->name_trusted = from_history ? 0 : 1;
    }
    // A tag read from a history names nothing the user gave, whatever
    // parameter it matches.
    if (auto h = history_names.find(info->tagname); h != history_names.end()) {
        info->name_trusted = 0;
        info->handover_name = h->second;
    }
    if (name->size() > kMaxHeaderName)
        vakerr("history name of tag %s is longer than %zu characters\n", tag, kMaxHeaderName);
    info->headername = *name;
    return info;
}

streaminf* vakstr_head() { return streamlist; }

namespace {

// The keeping's word for how the run opened info.
vakkeep_use use_of(const streaminf* info) {
    switch (info->entrytype) {
        case STREAMIN: return vakkeep_use::input;
        case STREAMOUT: return vakkeep_use::output;
        case STREAMINOUT: return vakkeep_use::update;
        case STREAMSOCKOUT:
        case STREAMSCR: break;
    }
    return vakkeep_use::other;
}

}  // namespace

// Also moves a record that is already linked: it is taken out first, then put at the end. New
// records come this way, which keeps the list in creation order.
void vakstr_addend(streaminf* info) {
    VAK_REQUIRE(info);
    if (info == streamtail) return;
    if (info->prev || info->next || info == streamlist) vakstr_del(info);
    info->prev = streamtail;
    info->next = nullptr;
    if (streamtail) streamtail->next = info;
    else streamlist = info;
    streamtail = info;
    vakkeep_tag_use(info->tagname.c_str(), use_of(info));
}

// Mirror of vakstr_addend. As find_tag searches from the head, a record put here is met first.
void vakstr_addstart(streaminf* info) {
    VAK_REQUIRE(info);
    if (info == streamlist) return;
    if (info->prev || info->next || info == streamtail) vakstr_del(info);
    info->prev = nullptr;
    info->next = streamlist;
    if (streamlist) streamlist->prev = info;
    else streamtail = info;
    streamlist = info;
    vakkeep_tag_use(info->tagname.c_str(), use_of(info));
}

// Unlinks only; the record's memory stays with the caller. The comparisons with streamlist and
// streamtail matter because a record outside the list has null links too, and must not disturb the
// ends.
void vakstr_del(streaminf* info) {
    VAK_REQUIRE(info);
    if (info->prev) info->prev->next = info->next;
    else if (streamlist == info) streamlist = info->next;
    if (info->next) info->next->prev = info->prev;
    else if (streamtail == info) streamtail = info->prev;
    // Null links are how vakstr_addend and vakstr_addstart recognise a record that is in no list.
    info->prev = info->next = nullptr;
    vakkeep_tag_use(info->tagname.c_str(), vakkeep_use::none);
}

// An existing record is returned whatever type was asked for, so callers that care check
// entrytype, as open_checked does. Null comes back only for TAG_INQUIRE on an unknown tag.
streaminf* tag_info(const char* tag, tagtype type) {
    VAK_REQUIRE(tag);
    if (streaminf* s = find_tag(tag)) return s;
    if (type == TAG_INQUIRE) return nullptr;
    streaminf* info = vakstr_new(tag, type);
    // Linked before the history is opened: should the opening end fatally, goes_at_failure must
    // find the tag, since it spares files whose tag it cannot find.
    vakstr_addend(info);
    // The comparison precedes the opening, which may change the file. Data names are not set yet
    // and are compared in vakstr_open_data.
    if (plain_history_name(info->headername))
        if (auto u = regular_file(info->headername, "history")) refuse_shared(info, *u);
    switch (info->entrytype) {
        case STREAMIN: vakstr_in_head(info); break;
        case STREAMOUT: vakstr_out_head(info); break;
        case STREAMINOUT: vakstr_inout_head(info); break;
        case STREAMSCR: vakstr_scr_head(info); break;
        case STREAMSOCKOUT: vakstr_socket_head(info); break;
    }
    return info;
}

// Has no effect once the tag has a record, because vakstr_new reads the map only while building
// one. A repeated call replaces the companion flag.
void vakstr_history_name(const std::string& tag, bool companion) {
    if (find_tag(tag.c_str())) return;
    history_names[tag] = companion ? 1 : 0;
}

// Never returns null: a descriptor that belongs to no open data stream is fatal.
streaminf* fd_info(int fd) {
    for (streaminf* s = streamlist; s; s = s->next)
        if (s->streamfile && fileno(s->streamfile) == fd) return s;
    vakerr("fd_info(): no stream has this file descriptor-> %d \n", fd);
}

void debug_tag(const char* tag) {
    VAK_REQUIRE(tag);
    streaminf* info = find_tag(tag);
    if (!info) vakerr("debug_tag request on an unintialized tag=%s \n", tag);
    print_streaminf(info);
}

void print_streaminf(const streaminf* info) {
    VAK_REQUIRE(info);
    auto text = [](const std::string& s) { return s.empty() ? "(null)" : s.c_str(); };
    // Indexed directly by entrytype, as ios is by iotype. The order must follow the enumerations,
    // and a new enumerator needs its entry here.
    static const char* const kinds[] = {"STREAMIN", "STREAMOUT", "STREAMINOUT", "STREAMSOCKOUT",
                                        "STREAMSCR"};
    static const char* const ios[] = {"FD_IO", "FILE_IO", "CM_SDA_IO", "CM_REG_IO",
                                      "MULTI_FD_IO"};
    // A heap string owned by this function and freed at the end.
    char* fmt = get_format_name(info->format_num);
    std::fprintf(stderr, " tag: %s \n", info->tagname.c_str());
    std::fprintf(stderr, " entrytype: %s \n", kinds[info->entrytype]);
    std::fprintf(stderr, " headername: %s \n", text(info->headername));
    std::fprintf(stderr, " headerlen: %d \n", info->hdrlen);
    std::fprintf(stderr, " headerbuf: %s \n", info->headerbuf ? info->headerbuf->c_str() : "(null)");
    std::fprintf(stderr, " headerformatfile: %s \n", text(info->headerformatfile));
    std::fprintf(stderr, " gridformatfile: %s \n", text(info->gridformatfile));
    std::fprintf(stderr, " distribformatfile: %s \n", text(info->distribformatfile));
    std::fprintf(stderr, " backseekable: %d \n", info->backseekable);
    std::fprintf(stderr, " header_title: %d \n", info->header_title);
    std::fprintf(stderr, " ready_out: %d \n", info->ready_out);
    std::fprintf(stderr, " isapipe: %d \n", info->isapipe);
    std::fprintf(stderr, " dataname: %s \n", text(info->dataname));
    std::fprintf(stderr, " iotype: %s \n", ios[info->iotype]);
    std::fprintf(stderr, " format: %s \n", fmt);
    std::fflush(stderr);
    std::free(fmt);
}

// ---- open calls ------------------------------------------------------------

int vakstr_open_data(streaminf* info) {
    VAK_REQUIRE(info);
    if (!info->valid) return -1;
    // A set ioinf means the data are open already, so repeated calls return 0 without opening
    // anything again.
    if (info->ioinf) return 0;
    if (!info->open_func) return -1;
    // The history was compared in tag_info, so only data files are checked here, before open_func
    // can create or change one.
    for (const FileUse& u : files_of(info, true))
        if (std::string_view(u.what) == "data file") refuse_shared(info, u);
    // The back end reports failure by clearing valid, hence the second look at it.
    info->open_func(info, &info->ioinf);
    return info->valid ? 0 : -1;
}

namespace {

// An entry type a call cannot accept. The message is a printf format whose single %s takes the
// tag.
struct Refusal {
    strtype kind;
    const char* message;
};

// tag_info may hand back a record opened earlier in another way, and this is where that is caught:
// auxin("x") after auxout("x") gets a STREAMOUT record and ends with the matching message.
streaminf* open_checked(const char* name, tagtype type, std::initializer_list<Refusal> refused) {
    VAK_REQUIRE(name);
    streaminf* info = tag_info(name, type);
    for (const Refusal& r : refused)
        if (info->entrytype == r.kind) vakerr(r.message, name);
    return info;
}

std::FILE* data_stream(streaminf* info) {
    if (vakstr_open_data(info) != 0) return nullptr;
    return info->streamfile;
}

std::FILE* scratch_open(const char* name) {
    return data_stream(open_checked(
        name, TAG_SCR,
        {{STREAMIN, "auxiscr(\"%s\"): Already opened for input only\n"},
         {STREAMOUT, "auxscr(\"%s\"): Already opened for output only\n"},
         {STREAMINOUT, "auxscr(\"%s\"): Already opened for input/output\n"},
         {STREAMSOCKOUT, "auxscr(\"%s\"): Already opened as auxilary output socket \n"}}));
}

}  // namespace

// Like the other open calls, refuses the four kinds that are not its own. A second auxin of the
// same tag therefore passes the check and gets the stream already open.
std::FILE* auxin(const char* name) {
    return data_stream(open_checked(
        name, TAG_IN,
        {{STREAMOUT, "auxin(\"%s\"): Already opened for output only\n"},
         {STREAMINOUT, "auxin(\"%s\"): Already opened for input/output\n"},
         {STREAMSOCKOUT, "auxin(\"%s\"): Already opened for socket file\n"},
         {STREAMSCR, "auxin(\"%s\"): Already opened for scratch file\n"}}));
}

std::FILE* auxout(const char* name) {
    return data_stream(open_checked(
        name, TAG_OUT,
        {{STREAMIN, "auxout(\"%s\"): Already opened for input only\n"},
         {STREAMINOUT, "auxout(\"%s\"): Already opened for input/output\n"},
         {STREAMSOCKOUT, "auxout(\"%s\"): Already opened for socket out file\n"},
         {STREAMSCR, "auxout(\"%s\"): Already opened for scratch file\n"}}));
}

std::FILE* auxinout(const char* name) {
    return data_stream(open_checked(
        name, TAG_INOUT,
        {{STREAMIN, "auxinout(\"%s\"): Already opened for input only\n"},
         {STREAMOUT, "auxinout(\"%s\"): Already opened for output only\n"},
         {STREAMSOCKOUT, "auxinout(\"%s\"): Already opened for temporary file file\n"},
         {STREAMSCR, "auxinout(\"%s\"): Already opened for scratch file\n"}}));
}

std::FILE* auxscr(const char* name) { return scratch_open(name); }

std::FILE* auxsockout(const char* name) {
    // The data follow the history once a reader has connected: nothing is
    // opened here.
    return open_checked(
               name, TAG_SOCKET,
               {{STREAMIN, "auxiscr(\"%s\"): Already opened for input only\n"},
                {STREAMOUT, "auxsocket(\"%s\"): Already opened for output only\n"},
                {STREAMINOUT, "auxsocket(\"%s\"): Already opened for input/output\n"},
                {STREAMSCR, "auxsocket(\"%s\"): Already opened for scratch file \n"}})
        ->streamfile;
}

std::FILE* auxtmp(const char* name) {
    // Must come first, because aux_unlink is fatal for a tag without a record. Removing the names
    // while the file is open leaves it usable through the stream, and it disappears once closed.
    std::FILE* f = scratch_open(name);
    aux_unlink(name);
    return f;
}

std::FILE* input() { return data_stream(tag_info("in", TAG_IN)); }

std::FILE* output() { return data_stream(tag_info("out", TAG_OUT)); }

// Opens the history of "out" when needed, but not its data.
std::FILE* vak_head() { return tag_info("out", TAG_OUT)->headfile; }

// ---- closing and removal ---------------------------------------------------

int auxclose(const char* name) {
    VAK_REQUIRE(name);
    streaminf* info = find_tag(name);
    // An unknown tag is no error, so closing a tag twice does nothing the second time.
    if (!info) return 0;
    // Queue entries hold this record's address and its descriptors, so they have to be settled
    // before either goes away.
    vakstr_settle_history(info);
    vakstr_settle_data(info);
    info->headerbuf.reset();
    info->hdrlen = 0;
    if (info->headfile) {
        if (info->headfile == info->streamfile) {
            // The data back end owns the stream the history shares with the data.
            vakkeep_gated([info] { return std::fflush(info->headfile); });
            info->headfile = nullptr;
        } else {
            if (info->entrytype != STREAMIN) vakkeep_gated([info] { return std::fflush(info->headfile); });
            vakstr_close_history(info);
        }
    }
    // Runs after the history has been dealt with, since a stream shared by history and data is
    // closed by the back end.
    if (info->close_func) info->close_func(info, info->ioinf);
    info->ioinf = nullptr;
    std::free(info->hetch_queue);
    std::free(info->tetch_queue);
    // Taken out of the list before deletion, so that no search reaches freed memory. Pointers to
    // the record obtained from tag_info are invalid from here on.
    vakstr_del(info);
    delete info;
    return 0;
}

int hclose() { return vakstr_hclose(tag_info("out", TAG_OUT)); }

// Unlike hclose, which creates the "out" record if there is none, this ignores an unknown tag. The
// result of vakstr_hclose is dropped.
int auxhclose(const char* tag) {
    VAK_REQUIRE(tag);
    if (streaminf* info = find_tag(tag)) vakstr_hclose(info);
    return 0;
}

// Removes names only: the record stays in the list and streams already open keep working. Each
// data name is expanded before removal, and names that stand for streams, pipelines or sockets are
// skipped.
int aux_unlink(const char* name) {
    VAK_REQUIRE(name);
    streaminf* info = find_tag(name);
    if (!info) vakerr("no structure for tag(%s)\n", name);
    for (const std::string& d : vakdp::split(info->dataname, ';')) {
        if (d.empty() || d == "stdin" || d == "stdout" || d == "follow_hdr" || d == "-1")
            continue;
        unlink_file(expandnm(d, name));
    }
    const std::string& h = info->headername;
    if (!h.empty() && h != "stdin" && h != "stdout" && h != "stderr" &&
        h.find('|') == std::string::npos && h.find(':') == std::string::npos)
        unlink_file(h);
    return 0;
}

// ---- history utilities -----------------------------------------------------

int copy_history(const char* from, const char* to) {
    // Either tag is opened if it has no record yet; an existing record is used as it is, whatever
    // its entry type.
    VAK_REQUIRE(from && to);
    streaminf* f = tag_info(from, TAG_IN);
    streaminf* t = tag_info(to, TAG_OUT);
    vakstr_copyh(f, t);
    return 0;
}

int grab_history(const char* tag, char* buf, int nmax, int* nsize) {
    VAK_REQUIRE(tag && buf && nsize);
    streaminf* info = tag_info(tag, TAG_IN);
    // The smaller of text length and buffer size, never below 0: hdrlen 100 with nmax 80 copies 80
    // bytes. No NUL is added after them, so the caller has to go by *nsize.
    int n = info->hdrlen < nmax ? info->hdrlen : nmax;
    if (n < 0) n = 0;
    const char* text = info->headerbuf ? info->headerbuf->c_str() : "";
    std::strncpy(buf, text, static_cast<std::size_t>(n));
    *nsize = n;
    return 0;
}

int tag_exists(const char* tag) {
    VAK_REQUIRE(tag);
    // A record is enough; otherwise the file named by the parameter, or by the tag itself, must
    // open for reading. No record is created, so asking leaves the list unchanged.
    if (find_tag(tag)) return 1;
    auto name = vak_text_param(tag);
    // Readable is enough; a FIFO there must not wait for a writer.
    const int fd = ::open(name ? name->c_str() : tag, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    ::close(fd);
    return 1;
}

// ---- data ------------------------------------------------------------------

void init_io(streaminf* info) {
    VAK_REQUIRE(info);
    const std::string& d = info->dataname;
    // Data that are both read and written need a file of their own, apart from the history. The
    // two names are compared as text.
    if ((info->entrytype == STREAMINOUT || info->entrytype == STREAMSCR) &&
        (d == "follow_hdr" || d == info->headername))
        vakerr("tag \"%s\" in/out dataset cannot be a pipe or the same file as the header\n",
               info->tagname.c_str());
    // The name alone selects the back end: "stdin" goes to stdio, "a;b" to the multi-file one, "a"
    // to a single descriptor. iotype is set before the back end's own set-up runs.
    if (d == "stdin" || d == "stdout" || d == "follow_hdr") {
        info->iotype = FILE_IO;
        init_file_io(info);
    } else if (d.find(';') != std::string::npos) {
        info->iotype = MULTI_FD_IO;
        init_multifd_io(info);
    } else {
        info->iotype = FD_IO;
        init_fd_io(info);
    }
}

// Copies an input that arrives through a pipe into a scratch file and switches the record to that
// file, so the data can be sought in. Returns 0 at once when the input is no pipe.
int make_unpipe(const char* tag) {
    VAK_REQUIRE(tag);
    streaminf* info = tag_info(tag, TAG_IN);
    VAK_REQUIRE(info->entrytype == STREAMIN);
    // Whether data read from a stream come through a pipe is known once they
    // are open.
    if (info->valid && !info->ioinf && info->iotype == FILE_IO) vakstr_open_data(info);
    if (!info->isapipe) return 0;
    if (vakstr_open_data(info) != 0) vakerr("make_unpipe(): invalid input tag %s\n", tag);
    std::string path;
    datapath(path);
    const auto prefixes = vakdp::split(path, ';');
    // Only the first data path entry is used: "/s1/;/s2/" gives "/s1/Unpipe_".
    const std::string prefix = (prefixes.empty() ? std::string() : prefixes[0]) + "Unpipe_";
    // When the scratch file would land in the default directory, that directory is checked before
    // anything is created in it.
    if (vakdp::in_default_dir(prefix))
        if (auto user = vakdp::user_name()) vakdp::check_private_dir(vakdp::default_dir(*user), tag, true);
    const vakbe::NewFile scratch = vakbe::create_new_file(prefix, "", tag, "scratch file");
    const int fd = scratch.fd;
    const std::string& tmpl = scratch.name;
    if (fd < 0) {
        vak_syserr("Opening scratch file in make_unpipe()");
        vakerr("Unable to create scratch file to buffer a pipe");
    }
    std::vector<char> buf(8192);
    for (;;) {
        std::int64_t n = info->read_func(info, info->ioinf, buf.data(),
                                         static_cast<std::int64_t>(buf.size()));
        if (n == 0) break;
        if (n < 0) {
            vak_syserr("make_unpipe");
            vakerr("make unpipe read failed for tag \"%s\" \n", tag);
        }
        std::int64_t done = 0;
        // write may take fewer bytes than offered: of 8192, a first call that takes 5000 leaves
        // 3192 for the next, from offset 5000. A result of 0 counts as failure, so the loop cannot
        // spin.
        while (done < n) {
            ssize_t w = ::write(fd, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w <= 0) {
                vak_syserr("make_unpipe");
                vakerr("make_unpipe: write failed for tag \"%s\" \n", tag);
            }
            done += w;
        }
    }
    ::close(fd);
    // The pipe's back end is closed while its function and state are still in the record;
    // init_fd_io then sets the record up anew. The stream fields are cleared so that nothing uses
    // the closed stream.
    if (info->close_func) info->close_func(info, info->ioinf);
    info->ioinf = nullptr;
    info->streamfile = nullptr;
    info->streamfd = -1;
    info->dataname = tmpl;
    info->iotype = FD_IO;
    init_fd_io(info);
    // Opened by name, so this has to precede the unlink. Afterwards the scratch file lives through
    // its descriptor alone and goes away when that is closed or the process ends.
    vakstr_open_data(info);
    unlink(tmpl.c_str());
    // With the flag cleared, a further make_unpipe on this tag returns without copying again.
    info->isapipe = 0;
    info->backseekable = 1;
    return 0;
}
