#include "vak_histopen.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "keep_6_outputs.h"
#include "vak_backend.h"
#include "vak_format.h"
#include "vak_handover.h"
#include "vak_hetch.h"
#include "vak_history.h"
#include "vak_start.h"

namespace {

constexpr std::size_t kHistoryBuffer = 8192;

bool has(const std::string& s, char c) { return s.find(c) != std::string::npos; }

// A stdio stream on the history of info opened with flags (created 0664);
// a FIFO or socket is refused, emptying an
// existing file waits for the first entry written, a created file is noted,
// an output's existing file is locked before it is read (vakkeep_opened).
std::FILE* open_stream(streaminf* info, int flags, const char* mode) {
    const vakbe::Opened r =
        vakbe::open_file(info->headername.c_str(), flags, info->tagname.c_str(), "history");
    if (r.fd < 0) return nullptr;
    std::FILE* f = fdopen(r.fd, mode);
    if (!f) {
        const int e = errno;
        ::close(r.fd);
        errno = e;
        return nullptr;
    }
    if (r.created) vakstr_note_created(info->tagname.c_str(), r.fd, info->headername, true);
    else vakkeep_opened(info->tagname.c_str(), r.fd, info->headername, "history");
    if (r.truncate_pending) vakstr_defer_truncate(info, r.fd, true);
    return f;
}

void full_buffer(std::FILE* f) { std::setvbuf(f, nullptr, _IOFBF, kHistoryBuffer); }

// Pipelines and sockets run or connect only for names the user gave; a
// companion name read from a history may be the socket a piped 3-D close
// hands it over on, on this machine.
void check_trusted(const streaminf* info) {
    const std::string& n = info->headername;
    if (info->name_trusted || (!has(n, '|') && !has(n, ':'))) return;
    if (info->handover_name && !has(n, '|') && is_handover_address(n)) return;
    vakerr("history name \"%s\" of tag \"%s\" was read from a history; a pipeline or socket "
           "is taken only from the command line or a parameter file\n",
           n.c_str(), info->tagname.c_str());
}

void not_regular(const streaminf* info, const char* kind) {
    const std::string& n = info->headername;
    if (has(n, '|') || has(n, ':') || n == "stdin" || n == "stdout")
        vakerr("Headername \"%s\" for tag \"%s\" cannot be opened as %s dataset because it is "
               "not a regular file \n",
               n.c_str(), info->tagname.c_str(), kind);
}

// Data format named by the history's data_format entry: 0 when absent.
int history_format(streaminf* info) {
    if (!info->headerbuf) return 0;
    std::vector<char> v(4097, '\0');
    if (vakstrpar(info, "data_format", "s", v.data(), 4096) <= 0) return 0;
    return known_format_num(v.data());
}

// Stats the history of info once what a gone run left for it is put right:
// whether it exists is decided after the put-right, never before.
int stat_righted(const streaminf* info, struct stat& st) {
    vakkeep_opening(info->headername, info->tagname.c_str(), "history");
    return stat(info->headername.c_str(), &st);
}

void new_table(streaminf* info) {
    info->hqlen = new_history_queue_size;
    info->hetch_queue = new_queue(info->hqlen);
}

}  // namespace

bool noheader() {
    auto v = vak_text_param("noheader");
    return v && !v->empty() && (*v)[0] == 'y';
}

void open_infile(streaminf* info) {
    struct stat st;
    if (stat_righted(info, st) == 0) {
        info->headfile = open_stream(info, O_RDONLY, "r");
        if (!info->headfile) info->head_errno = errno;
        return;
    }
    if (errno == ENOENT) return;
    vak_syserr("vakstrhead, openfile()");
    vakerr("Bad header name '%s' for tag %s \n", info->headername.c_str(), info->tagname.c_str());
}

void openstdin(streaminf* info) { info->headfile = stdin; }

void open_inpipe(streaminf* info) {
    const std::string& n = info->headername;
    if (n.empty() || n.back() != '|')
        vakerr("input pipe command '%s' doesn't end with '|' for tag %s \n", n.c_str(),
               info->tagname.c_str());
    const std::string cmd = n.substr(0, n.size() - 1);
    std::fflush(nullptr);
    std::FILE* f = popen(cmd.c_str(), "r");
    if (!f) {
        vak_syserr("vakstrhead:openpipe() ");
        vakerr("error in opening input pipe \"%s\" for tag \"%s\" \n", cmd.c_str(),
               info->tagname.c_str());
    }
    info->headfile = f;
    info->head_popen = 1;
}

void vakstr_in_head(streaminf* info) {
    if (noheader() && info->tagname == "in") {
        readhdr(info);
        open_instream(info);
        return;
    }
    check_trusted(info);
    const std::string& n = info->headername;
    if (has(n, '|')) open_inpipe(info);
    else if (has(n, ':')) open_insok(info);
    else if (n == "stdin") openstdin(info);
    else open_infile(info);
    if (!info->headfile) {
        info->valid = 0;
        return;
    }
    if (info->headfile != stdin) full_buffer(info->headfile);
    readhdr(info);
    open_instream(info);
}

void vakstr_inout_head(streaminf* info) {
    not_regular(info, "an in/out");
    const std::string& n = info->headername;
    struct stat st;
    const int rc = stat_righted(info, st);
    const int stat_errno = errno;
    // A name gone since its status was read (a FUSE mount's cache gave it)
    // is a history to create.
    if (rc == 0 && st.st_size > 0) info->headfile = open_stream(info, O_RDWR, "r+");
    if (rc == 0 && st.st_size > 0 && !info->headfile && errno != ENOENT)
        vakerr("Headername \"%s\" for tag \"%s\" cannot be opened read/write \n", n.c_str(),
               info->tagname.c_str());
    if (info->headfile) {
        full_buffer(info->headfile);
        readhdr(info);
        std::fseek(info->headfile, 0, SEEK_END);
        info->format_num = history_format(info);
    } else {
        if (rc != 0 && stat_errno != ENOENT) {
            errno = stat_errno;
            vak_syserr("vakstrinouthead, openfile()");
            vakerr("Bad header name '%s' for tag %s \n", n.c_str(), info->tagname.c_str());
        }
        info->head_empty = rc == 0 && st.st_size == 0 ? 2 : 1;
        info->headfile = open_stream(info, O_RDWR | O_CREAT | O_TRUNC, "w+");
        // Known now, not at the first entry written.
        if (!info->headfile) {
            vak_syserr("vakstrinouthead, openfile()");
            vakerr("cannot create history \"%s\" of update tag %s\n", n.c_str(),
                   info->tagname.c_str());
        }
        full_buffer(info->headfile);
        info->format_num = 0;
        new_table(info);
    }
    open_inoutstream(info);
}

void vakstr_scr_head(streaminf* info) {
    not_regular(info, "a scratch");
    info->headfile = open_stream(info, O_RDWR | O_CREAT | O_TRUNC, "w+");
    info->format_num = 0;
    new_table(info);
    if (!info->headfile) {
        info->valid = 0;
        return;
    }
    full_buffer(info->headfile);
    open_scrstream(info);
}

void open_outfile(streaminf* info) {
    const std::string& n = info->headername;
    struct stat st;
    const int rc = stat_righted(info, st);
    if (rc != 0 && errno != ENOENT) {
        vak_syserr("vakstrhead, openfile()");
        vakerr("Bad header name '%s' for tag %s \n", n.c_str(), info->tagname.c_str());
    }
    if (rc == 0) {
        // Read access as well where the file allows it (running entries).
        info->headfile = open_stream(info, O_RDWR | O_TRUNC, "w+");
        if (!info->headfile && errno == EACCES) info->headfile = open_stream(info, O_WRONLY | O_TRUNC, "w");
    }
    // A name gone since its status was read (a FUSE mount's cache gave it)
    // is created.
    if (rc != 0 || (!info->headfile && errno == ENOENT)) {
        info->headfile = open_stream(info, O_RDWR | O_CREAT | O_TRUNC, "w+");
        if (!info->headfile && errno == EACCES)
            info->headfile = open_stream(info, O_WRONLY | O_CREAT | O_TRUNC, "w");
    }
    // Found now, not when the first data are written after all the work.
    if (!info->headfile) {
        vak_syserr("vakstrhead, openfile()");
        vakerr("cannot open history \"%s\" of output tag %s for writing\n", n.c_str(),
               info->tagname.c_str());
    }
    full_buffer(info->headfile);
}

void open_outpipe(streaminf* info) {
    const std::string& n = info->headername;
    if (n.empty() || n[0] != '|')
        vakerr("output pipe command '%s' doesn't start with | for tag %s\n", n.c_str(),
               info->tagname.c_str());
    const std::string cmd = n.substr(1);
    std::fflush(nullptr);
    std::FILE* f = popen(cmd.c_str(), "w");
    if (!f) {
        vak_syserr("vakstrhead:openpipe() ");
        vakerr("error in opening output pipe %s for tag %s \n", cmd.c_str(),
               info->tagname.c_str());
    }
    full_buffer(f);
    info->headfile = f;
    info->head_popen = 1;
    info->isapipe = 1;
}

void openstdout(streaminf* info) {
    auto head = vak_text_param("head");
    if (!head || *head == "stdout") {
        if (head) info->headername = "stdout";
        info->headfile = stdout;
        info->isapipe = isapipe(1);
        vak_stdout_is_data();
    } else if (*head == "stderr") {
        info->headername = "stderr";
        info->headfile = stderr;
        info->isapipe = isapipe(2);
    } else if (head->empty()) {
        info->headfile = stdout;
        vak_stdout_is_data();
    } else {
        info->headername = *head;
        if (has(*head, '|')) open_outpipe(info);
        else if (has(*head, ':')) open_outsok(info);
        else open_outfile(info);
    }
}

void vakstr_out_head(streaminf* info) {
    VAK_REQUIRE(info->entrytype == STREAMOUT);
    check_trusted(info);
    const std::string& n = info->headername;
    if (has(n, '|')) open_outpipe(info);
    else if (has(n, ':')) open_outsok(info);
    else if (n == "stdout" && info->tagname == "out") openstdout(info);
    else if (n == "stdout") {
        // The process's standard output, whatever "head" says of tag "out".
        info->headfile = stdout;
        info->isapipe = isapipe(1);
        vak_stdout_is_data();
    } else open_outfile(info);
    if (!info->headfile) {
        info->valid = 0;
        return;
    }
    info->format_num = 0;
    if (info->tagname == "out") {
        std::vector<char> v(4097, '\0');
        if (fetch("data_format", "s", v.data(), 4096) > 0) info->format_num = known_format_num(v.data());
    }
    open_outstream(info);
    if (info->tagname == "out") vakstr_copyh(tag_info("in", TAG_IN), info);
}
