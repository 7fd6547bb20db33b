/*
 * Reads a history text into its record and writes a history piece by piece until it is closed. An
 * input text passes from readhdr through make_queues into the record's lookup table. On the
 * writing side, copied text must come before the title, the title before the entries, and
 * vakstr_ready_out adds the data name, if still missing, and the data format before the data
 * start. The flags header_title, header_outname and ready_out carry that order and let finished
 * steps be skipped. With the dataname follow_hdr the data share the history's stream, so no entry
 * may follow ready_out and vakstr_hclose leaves the stream open.
 */
#include "vak_history.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "keep_6_outputs.h"
#include "vak_datapath.h"
#include "vak_format.h"
#include "vak_handover.h"
#include "vak_hetch.h"
#include "vak_histopen.h"
#include "vak_start.h"
#include "vak_stream.h"

namespace {

constexpr char kNoInputHeader[] = "No input header \n";
constexpr char kInputFromTty[] = "Input from a tty\n";
// Largest history read: more is no history (a device, a runaway stream).
constexpr std::size_t kMaxHistoryBytes = static_cast<std::size_t>(kMaxNamedFileBytes);

bool writes_history(const streaminf* info) {
    return info->entrytype == STREAMOUT || info->entrytype == STREAMINOUT ||
           info->entrytype == STREAMSCR || info->entrytype == STREAMSOCKOUT;
}

// Update and scratch records keep their table in step with what is written, so that an entry just
// put can be looked up without reading the file again.
bool has_table_kind(const streaminf* info) {
    return info->entrytype == STREAMINOUT || info->entrytype == STREAMSCR;
}

void put_text(streaminf* info, const std::string& text, const char* syserr_prefix) {
    // Settling comes before the write because open_stream may have put off emptying an existing
    // file until the first entry.
    vakstr_settle_history(info);
    if (!vakstr_put(info->headfile, text.data(), text.size())) {
        vak_syserr(syserr_prefix);
        vakerr("vakstrput() I/O error on output header for tag %s\n", info->tagname.c_str());
    }
}

std::string user_name() {
    // getlogin can fail where the process has no login terminal, as in a batch job; the password
    // entry of the effective user is tried next, and an empty name is accepted after that.
    if (const char* l = getlogin(); l && *l) return l;
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name) return pw->pw_name;
    return std::string();
}

std::string host_name() {
    char buf[256] = {};
    // One byte is held back and the buffer starts zeroed, because gethostname need not terminate a
    // name it has to cut.
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return buf;
}

// Closes a history stream that is not one of the standard streams.
void close_history_stream(streaminf* info) {
    std::FILE* f = info->headfile;
    // Forgotten before it is closed, so a second call finds null and returns, and vakstr_hclose
    // can tell a repeated close by the null headfile.
    info->headfile = nullptr;
    if (!f) return;
    if (f == stdin || f == stdout || f == stderr) {
        vakkeep_gated([f] { return std::fflush(f); });
    } else if (info->head_popen) {
        // A stream from popen has to end with pclose, which also waits for the command to finish;
        // fclose would leave the child unreaped.
        pclose(f);
    } else {
        vakkeep_gated([f] { return std::fclose(f); });
    }
    info->head_popen = 0;
}

}  // namespace

int readhdr(streaminf* info) {
    VAK_REQUIRE(info && (info->entrytype == STREAMIN || info->entrytype == STREAMINOUT ||
                         info->entrytype == STREAMSCR));
    // Must stay ahead of the headfile check: with noheader, vakstr_in_head calls this for tag "in"
    // without opening any history.
    if (noheader() && info->tagname == "in") {
        info->headerbuf = std::string(kNoInputHeader);
        info->hdrlen = 16;
        return 0;
    }
    VAK_REQUIRE(info->headfile);
    // A terminal is not read, so the program does not sit waiting for someone to type a history.
    if (isatty(fileno(info->headfile))) {
        info->headerbuf = std::string(kInputFromTty);
        info->hdrlen = 16;
        return 0;
    }
    std::string text;
    text.reserve(3000);
    bool at_eot = false;
    struct stat st;
    const int fd = fileno(info->headfile);
    // Standard input is left out even when it is a socket, and goes through the getc loop below
    // like a file or pipe.
    const bool on_socket =
        info->headfile != stdin && fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    if (on_socket) {
        // A socket peer: the whole history within the time limit, however
        // slowly it comes.
        const int rc = read_socket_history(fd, text, at_eot, kMaxHistoryBytes);
        // Here 1 means over the size limit, -1 the time limit, and other negative values a read
        // error with errno to report. The text gathered so far separates a silent peer from one
        // that stopped midway.
        if (rc == 1)
            vakerr("history \"%s\" of tag %s is larger than %zu MiB\n", info->headername.c_str(),
                   info->tagname.c_str(), kMaxHistoryBytes >> 20);
        if (rc == -1 && text.empty())
            vakerr("history \"%s\" of tag %s: nothing came within the time limit (timeout)\n",
                   info->headername.c_str(), info->tagname.c_str());
        if (rc == -1)
            vakerr("history \"%s\" of tag %s did not come whole within the time limit (timeout)\n",
                   info->headername.c_str(), info->tagname.c_str());
        if (rc < 0) {
            vak_syserr("readhdr()");
            vakerr("history \"%s\" of tag %s cannot be read\n", info->headername.c_str(),
                   info->tagname.c_str());
        }
    }
    while (!on_socket) {
        int c = std::getc(info->headfile);
        if (c == EOF) {
            // EOF from getc means either the end or an error. Only an error with EINTR is retried,
            // and its flag must be cleared first or the ferror test after the loop would report
            // it.
            if (!std::ferror(info->headfile) || errno != EINTR) break;
            std::clearerr(info->headfile);  // a signal cut the read short: go on
            continue;
        }
        // Character 4 is the last byte of kHistoryEnd. It is consumed but not stored, and reading
        // stops there because the bytes after it are data.
        if (c == 4) {
            at_eot = true;
            break;
        }
        // Tested before the character is stored, so a text of exactly kMaxHistoryBytes is accepted
        // and one more character is fatal.
        if (text.size() == kMaxHistoryBytes)
            vakerr("history \"%s\" of tag %s is larger than %zu MiB\n", info->headername.c_str(),
                   info->tagname.c_str(), kMaxHistoryBytes >> 20);
        text.push_back(static_cast<char>(c));
    }
    if (std::ferror(info->headfile)) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            vakerr("history \"%s\" of tag %s: nothing came within the time limit (timeout)\n",
                   info->headername.c_str(), info->tagname.c_str());
        vak_syserr("readhdr()");
        vakerr("history \"%s\" of tag %s cannot be read\n", info->headername.c_str(),
               info->tagname.c_str());
    }
    // After a full end mark the text still ends in a newline and two form feeds. headerbuf and
    // hdrlen are filled before syncin runs, since it gets nothing but the record.
    const bool examine = at_eot && !text.empty();
    info->hdrlen = static_cast<int>(text.size());
    info->headerbuf = std::move(text);
    // The end mark's form feeds, or the hand-over line of a piped writer.
    if (examine) syncin(info);
    return 0;
}

void make_queues(streaminf* info) {
    if (info->hetch_queue) return;
    if (!vakxargv) vakerr("Must call initpar() at the start of your program\n");
    // A record without history text keeps a null hetch_queue, so callers must test it after this
    // call.
    if (!info->headerbuf || info->hdrlen <= 0) return;
    // strndup below stops at the first NUL and would silently drop the entries behind it, so such
    // a text is refused first.
    refuse_nul(std::string_view(*info->headerbuf).substr(0, static_cast<std::size_t>(info->hdrlen)),
               "history \"" + info->headername + "\" of tag " + info->tagname);
    info->hqlen = hetch_queue_size;
    info->hetch_queue = new_queue(info->hqlen);
    char* text = strndup(info->headerbuf->data(), static_cast<std::size_t>(info->hdrlen));
    if (!text) vakerr("alloc(vak):can't allocate %d bytes\n", info->hdrlen + 1);
    getpar_push_input(text, 1, "history \"" + info->headername + "\" of tag " + info->tagname);
    getpar_scan(info->hetch_queue, info->hqlen);
}

void vakstr_check_open_history(streaminf* info, const char* what) {
    // Both conditions are needed: entries may still be added before completion, and also after it
    // when the data live in a separate file.
    if (info->ready_out && info->dataname == "follow_hdr")
        vakerr("%s: history of tag %s is complete and its data follow it in the same stream; "
               "no entry can be added\n",
               what, info->tagname.c_str());
}

void vakstr_table_line(streaminf* info, const std::string& line) {
    if (!has_table_kind(info)) return;
    // The existing text is entered before the new line, keeping the table in file order. A history
    // without text gets no table from make_queues, so an empty one is made below.
    if (!info->hetch_queue) make_queues(info);
    if (!info->hetch_queue) {
        info->hqlen = new_history_queue_size;
        info->hetch_queue = new_queue(info->hqlen);
    }
    char* text = strndup(line.data(), line.size());
    if (!text) vakerr("alloc(vak):can't allocate %d bytes\n", static_cast<int>(line.size() + 1));
    getpar_push_input(text, 1, "history \"" + info->headername + "\" of tag " + info->tagname);
    getpar_scan(info->hetch_queue, info->hqlen);
}

int vakstr_copyh(streaminf* from, streaminf* to) {
    VAK_REQUIRE(from && to);
    vakstr_require_writable(to, "copy_history()", "the history of tag " + from->tagname,
                            "the history");
    // The copied text must precede this program's own title. After a title has been written, the
    // older history would land behind the newer.
    if (to->header_title)
        vakerr("cannot copy header to output tag \"%s\" after it has been used \n",
               to->tagname.c_str());
    if (!to->headfile || !from->headerbuf) vakerr(" error copying header to output history\n");
    vakstr_settle_history(to);
    const std::size_t n = static_cast<std::size_t>(from->hdrlen);
    if (!vakstr_put(to->headfile, from->headerbuf->data(), n)) {
        vak_syserr("vakstr_copyh()");
        vakerr("I/O error writing output history\n");
    }
    // Writes the title first when it is still missing, so the result reads: copied history, title,
    // data name.
    write_outname(to);
    return 0;
}

int putch_format(std::string& line, const char* name, const char* type, const void* val) {
    VAK_REQUIRE(name && type && val);
    char num[64];
    // Numbers are formatted into num; the yes/no and string cases point value elsewhere, so
    // strings are not bound by its 64 bytes.
    const char* value = num;
    bool quote = false;
    switch (type[0]) {
        case '1':
        case 'l':
            value = *static_cast<const int*>(val) ? "yes" : "no";
            break;
        case 'd':
        case 'i':
            std::snprintf(num, sizeof num, "%d", *static_cast<const int*>(val));
            break;
        case 'f':
        // val must point to a float here and to a double for 'g'; the pointer is cast unchecked.
        // One third comes out as 0.333333 with 'f' and as 0.333333333333333 with 'g'.
        case 'r':
            std::snprintf(num, sizeof num, "%g",
                          static_cast<double>(*static_cast<const float*>(val)));
            break;
        case 'g':
            std::snprintf(num, sizeof num, "%.15g", *static_cast<const double*>(val));
            break;
        case 'm':
            std::snprintf(num, sizeof num, "%lld",
                          static_cast<long long>(*static_cast<const std::int64_t*>(val)));
            break;
        case 's':
            value = static_cast<const char*>(val);
            // A string that already starts with a quote is written as it is: abc becomes
            // name="abc", and "abc" is not quoted twice.
            quote = value[0] != '"';
            break;
        default:
            vakerr("putch_format(): unknown conversion type %d\n%s\n%s\n",
                   static_cast<int>(type[0]), name, type);
    }
    line = "\t\t";
    line += name;
    line += '=';
    if (quote) line += '"';
    line += value;
    if (quote) line += '"';
    line += '\n';
    return 0;
}

void vakstr_require_writable(const streaminf* info, const char* who, const std::string& what,
                             const char* into) {
    VAK_REQUIRE(info);
    if (writes_history(info)) return;
    vakerr("%s: %s cannot be written into %s of tag %s: the tag is open for input only\n", who,
           what.c_str(), into, info->tagname.c_str());
}

void vakstr_require_writable(const char* tag, const char* who, const std::string& what,
                             const char* into) {
    VAK_REQUIRE(tag);
    if (const streaminf* info = tag_info(tag, TAG_INQUIRE))
        vakstr_require_writable(info, who, what, into);
}

int vakstrput(streaminf* info, const char* name, const char* type, const void* val) {
    VAK_REQUIRE(info && name && type);
    vakstr_require_writable(info, "vakstrput()", std::string("entry ") + name, "the history");
    VAK_REQUIRE(val);
    if (!info->headfile)
        vakerr("vakstrput(): Attempt to putch to invalid or closed header for tag %s",
               info->tagname.c_str());
    vakstr_check_open_history(info, "vakstrput()");
    // write_title does not come back through vakstrput, so this cannot recurse.
    if (!info->header_title) write_title(info);
    std::string line;
    putch_format(line, name, type, val);
    put_text(info, line, "vakstrput()");
    vakstr_table_line(info, line);
    return 0;
}

int vakstrputlast(streaminf* info, const char* name, const char* type, const void* val) {
    VAK_REQUIRE(info && name && type);
    vakstr_require_writable(info, "vakstrputlast()", std::string("entry ") + name, "the history");
    // Socket output passes the writable check above but is refused here, because replacing the
    // last line needs a stream that can seek.
    if (!has_table_kind(info) && info->entrytype != STREAMOUT)
        vakerr("vakstrputlast(): entry %s cannot be written into the history of tag %s: the tag "
               "is not open for output or update\n",
               name, info->tagname.c_str());
    VAK_REQUIRE(val);
    VAK_REQUIRE(info->headfile && !info->isapipe);
    vakstr_check_open_history(info, "vakstrputlast()");
    vakstr_settle_history(info);
    if (!info->header_title) write_title(info);
    const std::string key = std::string("putlast: ") + name;
    std::string line;
    putch_format(line, key.c_str(), type, val);
    std::FILE* f = info->headfile;
    auto fail = [info] {
        vak_syserr("vakstrputlast()");
        vakerr("vakstrputlast() I/O error on output header for tag %s\n", info->tagname.c_str());
    };
    // Reads back just enough to hold the previous running line. A new line of 16 characters gives
    // L = 26, which finds an old line of up to 25 characters plus the newline before it. The cap
    // of 256 bounds the read.
    long L = static_cast<long>(line.size()) + 10;
    if (L > 256) L = 256;
    // fseek would write out buffered entries by itself; flushing first makes that write happen
    // inside vakkeep_gated.
    vakkeep_gated([f] { return std::fflush(f); });
    bool replaced = false;
    // Fails when the file is shorter than L. That is no error: the line is then appended.
    if (std::fseek(f, -L, SEEK_END) != 0) {
        std::clearerr(f);
    } else {
        const long start = std::ftell(f);
        std::string tail(static_cast<std::size_t>(L), '\0');
        if (std::fread(tail.data(), 1, tail.size(), f) != tail.size()) fail();
        // The last line: after the last newline before the final character.
        std::size_t nl = tail.rfind('\n', tail.size() - 2);
        // Match the whole name, so that the running entry of n2 does not
        // replace one of n22.
        if (nl != std::string::npos &&
            tail.find(key + "=", nl + 1) != std::string::npos) {
            // File offset of the last line's first byte. In a file of 100 bytes with L = 26, start
            // is 74; an old line of 16 bytes begins at 84, its preceding newline has index 9 in
            // tail, and 74 + 9 + 1 = 84.
            const long cut = start + static_cast<long>(nl) + 1;
            if (!vakkeep_gated([f, cut] { return std::fflush(f) == 0 && ftruncate(fileno(f), cut) == 0; }) ||
                std::fseek(f, cut, SEEK_SET) != 0)
                fail();
            replaced = true;
        }
    }
    // Besides finding the end, this seek is required by stdio between reading a stream and writing
    // to it; the replacing branch has done its own.
    if (!replaced) std::fseek(f, 0, SEEK_END);
    if (!vakstr_put(f, line.data(), line.size())) fail();
    vakstr_table_line(info, line);
    return 0;
}

std::string maketitle() {
    const char* prog = (vakxargv && vakxargc > 0 && vakxargv[0]) ? vakxargv[0] : "";
    std::time_t now = std::time(nullptr);
    char date[64] = {};
    // ctime_r ends its text with a newline, which also ends the title line.
    ctime_r(&now, date);
    std::string t = "\n\n";
    t += prog;
    t += ":   ";
    t += user_name();
    t += '@';
    t += host_name();
    t += "   ";
    t += date;
    return t;
}

int write_title(streaminf* info) {
    VAK_REQUIRE(info);
    const std::string key = info->tagname + ".write_title";
    // Stays 1 when the parameter is absent, so the title is written by default. For tag "out" the
    // key is "out.write_title".
    int want = 1;
    getch(key.c_str(), "d", &want, 1);
    if (want == 1) {
        vakstr_settle_history(info);
        const std::string t = maketitle();
        if (!info->headfile || !vakstr_put(info->headfile, t.data(), t.size())) {
            vak_syserr("write_title");
            vakerr("write_title: unable to write to output header %s for tag %s",
                   info->headername.c_str(), info->tagname.c_str());
        }
    }
    // Set even when the title was declined, so the parameter is not asked for again and
    // vakstr_copyh still refuses a late copy.
    info->header_title = 1;
    return 0;
}

int write_outname(streaminf* info) {
    VAK_REQUIRE(info);
    if (info->header_outname) return 0;
    if (!info->header_title) write_title(info);
    if (info->dataname != "follow_hdr") {
        vakstrput(info, "sets next: in", "s", info->dataname.c_str());
        if (auto var = envhead(info->dataname); var && !var->empty()) {
            // An unset variable is recorded as an empty value, the same as one set to nothing.
            const char* v = std::getenv(var->c_str());
            std::string line = "\t\t current environment " + *var + "=\"" + (v ? v : "") + "\"\n";
            put_text(info, line, "vakstrput()");
            vakstr_table_line(info, line);
        }
    } else {
        vakstrput(info, "vakstr_ready_out() : sets next in", "s", "stdin");
    }
    info->header_outname = 1;
    return 0;
}

int vakstr_ready_out(streaminf* info) {
    VAK_REQUIRE(info);
    vakstr_require_writable(info, "vakstr_ready_out()", "the data name and format", "the history");
    if (info->ready_out) return 0;
    if (!info->header_title) write_title(info);
    if (!info->header_outname) write_outname(info);
    char* fmt = get_format_name(info->format_num);
    vakstrput(info, "data_format", "s", fmt);
    std::free(fmt);
    // The data start right after the end of the history.
    if (info->dataname == "follow_hdr") syncout(info);
    // Set last: with follow_hdr, vakstrput refuses entries once this is set, and would reject the
    // data_format entry above.
    info->ready_out = 1;
    return 0;
}

int vakstr_hclose(streaminf* info) {
    VAK_REQUIRE(info);
    // An input history has nothing to complete, and its stream may still
    // carry the data.
    if (info->entrytype == STREAMIN) return 0;
    if (!info->headfile) {
        std::fprintf(stderr,
                     "WARNING: Multiple closes of output header with tag \"%s\"\n or close "
                     "called after first write\n",
                     info->tagname.c_str());
        return 0;
    }
    if (!info->ready_out) vakstr_ready_out(info);
    // The stream now carries the data, so neither the closing newline nor the close may happen
    // here.
    if (info->dataname == "follow_hdr") return 0;
    vakstr_settle_history(info);
    if (!vakstr_put(info->headfile, "\n", 1)) {
        vak_syserr("vakstr_hclose()");
        vakerr("vakstrput() I/O error on output header for tag %s\n", info->tagname.c_str());
    }
    close_history_stream(info);
    return 0;
}

void vakstr_close_history(streaminf* info) { close_history_stream(info); }

std::string vakstr_empty_history_line(const char* tag) {
    VAK_REQUIRE(tag);
    const streaminf* info = tag_info(tag, TAG_INQUIRE);
    // vakstr_inout_head sets head_empty to 2 for an existing file of size zero and to 1 for one it
    // had to create; 0 means there was text.
    if (!info || info->entrytype != STREAMINOUT || info->head_empty == 0) return std::string();
    if (info->head_empty == 2) return "history \"" + info->headername + "\" of tag " + info->tagname + " was empty";
    // Removed again by the fatal end this line comes before, or left empty.
    return "history \"" + info->headername + "\" of tag " + info->tagname + " did not exist" +
           (vakstr_history_goes_at_failure(tag) ? "" : " (it was created empty)");
}

int vak_headername(const char* tag, std::string& name) {
    VAK_REQUIRE(tag);
    streaminf* info = tag_info(tag, TAG_INQUIRE);
    if (!info) vakerr("requesting headername from tag(%s) where it is undefined \n", tag);
    if (info->headfile) {
        const int fd = fileno(info->headfile);
        // The open descriptor is asked first, since headername may be just "stdout" while the
        // stream is redirected to a file. If no name is found, headername is the answer.
        if (fd >= 0 && fdordinary(fd)) {
            std::string found;
            const int n = findnm(fd, found, 256);
            if (n < 0) vakerr("trouble in findnm \n");
            if (n > 0) {
                name = found;
                return 0;
            }
        }
    }
    name = info->headername;
    return 0;
}
