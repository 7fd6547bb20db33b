/*
 * Looks up parameters by tag and writes history lines. Lookups by tag go through vakstrpar, which
 * searches a record's own table and then its second one; fetch and tetch ask the command line
 * first, so a value given there overrides the stored one. putlin and auxputhead write raw lines
 * straight to headfile, after the same checks and after the title, while putch and auxputch leave
 * the writing to vakstrput.
 */
#include "vak_hetch.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vak_history.h"
#include "vak_start.h"
#include "vak_stream.h"

int vakstrpar(streaminf* info, const char* name, const char* type, void* val,
              std::size_t room) {
    VAK_REQUIRE(info);
    VAK_REQUIRE(info->entrytype == STREAMIN || info->entrytype == STREAMINOUT ||
                info->entrytype == STREAMSCR);
    // The input history could not be read; head_errno gives the cause, with ENOENT standing in
    // when none was recorded.
    if (info->entrytype == STREAMIN && !info->headerbuf)
        vakerr("Attempt to get parameter %s from tag %s which is not a valid description file \n"
               "history \"%s\" of tag %s cannot be read: %s\n",
               name, info->tagname.c_str(), info->headername.c_str(), info->tagname.c_str(),
               std::strerror(info->head_errno ? info->head_errno : ENOENT));
    // The tables must exist before the search below uses them.
    make_queues(info);
    // Any non-zero count ends the search, so the second table serves only names absent from the
    // first.
    if (int n = getpar_decode(info->hetch_queue, info->hqlen, name, type, val, room)) return n;
    if (info->tetch_queue && info->tqlen > 0)
        return getpar_decode(info->tetch_queue, info->tqlen, name, type, val, room);
    return 0;
}

int hetch(const char* name, const char* type, void* val, std::size_t room) {
    return vakstrpar(tag_info("in", TAG_IN), name, type, val, room);
}

int fetch(const char* name, const char* type, void* val, std::size_t room) {
    if (int n = getch(name, type, val, room); n > 0) return n;
    return hetch(name, type, val, room);
}

int tetch(const char* name, const char* type, void* val, std::size_t room) {
    if (int n = getch(name, type, val, room); n > 0) return n;
    streaminf* in = tag_info("in", TAG_IN);
    // The history's own table is passed over here, unlike in hetch.
    if (in->tetch_queue && in->tqlen > 0)
        return getpar_decode(in->tetch_queue, in->tqlen, name, type, val, room);
    return 0;
}

int auxpar(const char* name, const char* type, void* val, const char* tag, std::size_t room) {
    VAK_REQUIRE(tag);
    return vakstrpar(tag_info(tag, TAG_IN), name, type, val, room);
}

int putch(const char* name, const char* type, const void* val) {
    return vakstrput(tag_info("out", TAG_OUT), name, type, val);
}

int auxputch(const char* name, const char* type, const void* val, const char* tag) {
    VAK_REQUIRE(tag);
    return vakstrput(tag_info(tag, TAG_OUT), name, type, val);
}

int putlin(const char* line) {
    VAK_REQUIRE(line);
    streaminf* out = tag_info("out", TAG_OUT);
    VAK_REQUIRE(out);
    vakstr_require_writable(out, "putlin()", "a line", "the history");
    // Lines can be added only while the history is open; later there is no stream to write to.
    if (!out->headfile) vakerr("putlin() called after header is closed");
    vakstr_check_open_history(out, "putlin()");
    vakstr_settle_history(out);
    // The title has to precede the first line, so it is written now if no earlier writer did so.
    if (!out->header_title) write_title(out);
    const std::string text = std::string("\t") + line + "\n";
    if (!vakstr_put(out->headfile, text.data(), text.size())) {
        vak_syserr("putlin()");
        vakerr("putlin() I/O error on output header\n");
    }
    return 0;
}

int auxputhead(const char* tag, const char* fmt, ...) {
    VAK_REQUIRE(tag && fmt);
    streaminf* info = tag_info(tag, TAG_OUT);
    vakstr_require_writable(info, "auxputhead()", "a line", "the history");
    if (!info->headfile)
        vakerr("auxputhead(): history of tag %s is closed\n", info->tagname.c_str());
    vakstr_check_open_history(info, "auxputhead()");
    vakstr_settle_history(info);
    if (!info->header_title) write_title(info);
    va_list ap, ap2;
    va_start(ap, fmt);
    // Formatting runs twice, first to measure and then to write. Each run uses up its argument
    // list, hence the copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    // The size plus one counts the string's own terminator, where vsnprintf puts its NUL.
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, ap);
    va_end(ap);
    text += '\n';
    if (!vakstr_put(info->headfile, text.data(), text.size())) {
        vak_syserr("putch()");
        vakerr("putch() I/O error on output header\n");
    }
    // Records of these two kinds can also be read through vakstrpar, so the line is handed to
    // vakstr_table_line as well as to the stream.
    if (info->entrytype == STREAMINOUT || info->entrytype == STREAMSCR)
        vakstr_table_line(info, text);
    return 0;
}

std::optional<std::string> vak_text_param(const char* name, bool history, bool* from_history,
                                          std::size_t max) {
    if (from_history) *from_history = false;
    // One byte more than a lookup may fill, and zeroed, so strlen stops even if all the room is
    // used. With max 3, room is 4: four characters are seen as too long and refused, not silently
    // cut.
    std::vector<char> buf(max + 2, '\0');
    const std::size_t room = max + 1;
    int n = getch(name, "s", buf.data(), room);
    if (n <= 0 && history) {
        n = hetch(name, "s", buf.data(), room);
        if (n > 0 && from_history) *from_history = true;
    }
    if (n <= 0) return std::nullopt;
    if (std::strlen(buf.data()) > max)
        vakerr("value of %s is longer than %zu characters\n", name, max);
    return std::string(buf.data());
}
