/*
 * Lets callers that pass arguments by address, and text as blank-padded characters with a hidden
 * length behind the argument list, use the library's C functions; this is the usual Fortran
 * convention. Input text goes through StringIn or copied to become a C string, and output text
 * through StringInOut, whose write_back pads it with blanks again. The entry points ending in an
 * underscore convert, call the C function of that name and return its result, and those with two
 * underscores forward to them. At the end stands the exit path, which may put the run's outputs
 * back before the process stops.
 */
#include "vak_surface.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unistd.h>

#include "guarded_exit.h"

#include "keep_6_outputs.h"
#include "vak_datapath.h"
#include "vak_doc.h"
#include "vak_hetch.h"
#include "vak_jobstatus.h"
#include "vak_par.h"
#include "vak_rawio.h"
#include "vak_start.h"
#include "vak_stream.h"
#include "vak_window.h"

namespace vak_surface {

// Shortens a terminated, writable string in place: "ab  " goes from length 4 to 2, and a string of
// blanks becomes empty. Tabs are kept.
void strip_trailing_blanks(char* s) {
    std::size_t n = std::strlen(s);
    while (n > 0 && s[n - 1] == ' ') --n;
    s[n] = '\0';
}

// Makes a C string from an argument that may lack a terminator, reading no more than len bytes. A
// null pointer leaves ptr_ unset, which stands for an argument not given and differs from an empty
// text.
StringIn::StringIn(const char* s, std::size_t len) {
    if (!s) return;
    // Four zero bytes at the start also count as an argument not given. This is tested before the
    // search for a terminator, which would otherwise take them for an empty string.
    if (len >= 4 && s[0] == '\0' && s[1] == '\0' && s[2] == '\0' && s[3] == '\0') return;
    // Text with a terminator inside its length is used where it lies, so blanks before the
    // terminator stay and the caller's memory must outlive this object.
    if (std::memchr(s, '\0', len)) {
        ptr_ = s;
        callers_ = true;
        return;
    }
    copy_.assign(s, len);
    std::size_t n = copy_.size();
    while (n > 0 && copy_[n - 1] == ' ') --n;
    copy_.resize(n);
    // Taken after the last change of copy_, since assigning or resizing may move its characters.
    // An argument of blanks ends up as an empty string here, not as null.
    ptr_ = copy_.c_str();
}

// Cuts at the first terminator and then strips blanks, so "ab " followed by a zero byte gives
// "ab", where StringIn would keep the blank. A null pointer gives an empty string, so the result
// can be passed on without a null check.
std::string copied(const char* s, std::size_t len) {
    if (!s) return std::string();
    const void* nul = std::memchr(s, '\0', len);
    std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - s) : len;
    while (n > 0 && s[n - 1] == ' ') --n;
    return std::string(s, n);
}

// A negative length counts as 0; cast directly it would turn into a huge unsigned one.
std::string copied_signed(const char* s, std::int32_t len) {
    return copied(s, len > 0 ? static_cast<std::size_t>(len) : 0);
}

// Gives the called function a writable, terminated copy of the caller's text. The room is the
// larger of len and min_room, plus one for the terminator: len 10 and min_room 80 make 81 bytes.
// The function may thus write more than the caller can hold, and write_back does the cutting.
StringInOut::StringInOut(char* s, std::size_t len, std::size_t min_room) : caller_(s), len_(len) {
    std::size_t room = len > min_room ? len : min_room;
    work_.assign(room + 1, '\0');
    if (s && len > 0) std::memcpy(work_.data(), s, len);
    strip_trailing_blanks(work_.data());
}

// Replaces the working text, whatever its length. The caller's memory changes only at write_back.
void StringInOut::set(std::string_view text) {
    work_.assign(text.data(), text.size());
    if (work_.size() < len_) work_.resize(len_, '\0');
    work_.push_back('\0');
}

// Copies the text up to its terminator back to the caller, cut or blank-padded to exactly len_
// characters, with no terminator: with len_ 8, "abc" is followed by five blanks, and a text of 12
// loses its last four. A null caller pointer is skipped.
void StringInOut::write_back() {
    if (!caller_) return;
    std::size_t n = std::strlen(work_.c_str());
    std::size_t k = n < len_ ? n : len_;
    std::memcpy(caller_, work_.data(), k);
    if (k < len_) std::memset(caller_ + k, ' ', len_ - k);
}

// True for exactly "s"; a null type or a longer word is not a string type.
bool is_string_type(const char* type) { return type && type[0] == 's' && type[1] == '\0'; }

// A length limits string values alone; for other types the given length is ignored and no limit is
// set.
std::size_t fetched_room(const char* type, std::size_t len) {
    return is_string_type(type) ? len : kNoRoomLimit;
}

// A string_view need not be terminated, so the name goes through StringIn before it reaches the C
// function. The three functions below do the same.
int getch_room(std::string_view name, const char* type, void* val, std::size_t room) {
    StringIn n(name.data(), name.size());
    return getch(n.get(), type, val, room);
}

int fetch_room(std::string_view name, const char* type, void* val, std::size_t room) {
    StringIn n(name.data(), name.size());
    return fetch(n.get(), type, val, room);
}

int hetch_room(std::string_view name, const char* type, void* val, std::size_t room) {
    StringIn n(name.data(), name.size());
    return hetch(n.get(), type, val, room);
}

int tetch_room(std::string_view name, const char* type, void* val, std::size_t room) {
    StringIn n(name.data(), name.size());
    return tetch(n.get(), type, val, room);
}

// Uses copied instead of StringIn, so a missing name or tag arrives in auxpar as an empty string
// and not as a null pointer.
int auxpar_room(std::string_view name, const char* type, void* val, std::size_t room,
                std::string_view tag) {
    std::string n = copied(name.data(), name.size());
    std::string t = copied(tag.data(), tag.size());
    return auxpar(n.c_str(), type, val, t.c_str(), room);
}

}  // namespace vak_surface

using vak_surface::copied;
using vak_surface::StringIn;
using vak_surface::StringInOut;

namespace {

// The hidden length of a fetched string value (present only for type "s").
std::size_t value_room(const char* type, va_list& ap) {
    // For other types the caller passed no length, and reading an argument that is not there is
    // undefined. The list comes by reference, so that the caller's position advances with the
    // read.
    if (!vak_surface::is_string_type(type)) return kNoRoomLimit;
    return va_arg(ap, std::uint32_t);
}

using FetchFn = int (*)(const char*, const char*, void*, std::size_t);

// A fetch-like call from the second surface: blank-padded name and type, and
// the hidden length of a string value waiting in ap.
int fetch_padded(FetchFn fn, const char* name, const char* type, void* value,
                 std::uint32_t lname, std::uint32_t ltype, va_list& ap) {
    StringIn n(name, lname), t(type, ltype);
    // The type must be stripped before this step: "s" padded with blanks would not be recognized,
    // and the value would be fetched without a limit.
    std::size_t room = value_room(t.get(), ap);
    return fn(n.get(), t.get(), value, room);
}

// Room for word iarg of the argument vector (0 when there is none).
std::size_t word_room(int iarg) {
    if (!vakxargv || iarg < 0 || iarg >= vakxargc || !vakxargv[iarg]) return 0;
    // Without the terminator, for which StringInOut adds a byte itself.
    return std::strlen(vakxargv[iarg]);
}

// The number of the descriptor of a stream, -1 for none.
int descriptor(std::FILE* f) { return f ? fileno(f) : -1; }


}  // namespace

extern "C" {

// The open calls hand out just the descriptor number, or -1 when there is no stream; the stream
// stays with the library and is closed by tag through auxclose_.
int auxin_(const char* tag, std::uint32_t ltag) { StringIn t(tag, ltag); return descriptor(auxin(t.get())); }
int auxout_(const char* tag, std::uint32_t ltag) { StringIn t(tag, ltag); return descriptor(auxout(t.get())); }
int auxinout_(const char* tag, std::uint32_t ltag) { StringIn t(tag, ltag); return descriptor(auxinout(t.get())); }
int auxsocketout_(const char* tag, std::uint32_t ltag) { StringIn t(tag, ltag); return descriptor(auxsockout(t.get())); }
int auxtmp_(const char* tag, std::uint32_t ltag) { StringIn t(tag, ltag); return descriptor(auxtmp(t.get())); }
int auxscr_(const char* tag, std::uint32_t ltag) { StringIn t(tag, ltag); return descriptor(auxscr(t.get())); }
int head_() { return descriptor(vak_head()); }
int input_() { return descriptor(input()); }
int output_() { return descriptor(output()); }
int auxclose_(const char* tag, std::uint32_t ltag) { StringIn t(tag, ltag); return auxclose(t.get()); }
int aux_unlink_(const char* tag, std::uint32_t ltag) { StringIn t(tag, ltag); return aux_unlink(t.get()); }
int aux_unlink__(const char* tag, std::uint32_t ltag) { return aux_unlink_(tag, ltag); }
int tag_exists_(const char* tag, std::uint32_t ltag) { StringIn t(tag, ltag); return tag_exists(t.get()); }
int make_unpipe_(const char* tag, std::uint32_t ltag) { StringIn t(tag, ltag); return make_unpipe(t.get()); }
int hclose_() { return hclose(); }

// Returns nothing, so the result of copy_history is dropped here.
void copy_history_(const char* from, const char* to, std::uint32_t lfrom, std::uint32_t lto) {
    StringIn f(from, lfrom), t(to, lto);
    copy_history(f.get(), t.get());
}
void copy_history__(const char* from, const char* to, std::uint32_t lfrom, std::uint32_t lto) {
    copy_history_(from, to, lfrom, lto);
}

// The working buffer has room for nmax characters even when the caller's text variable is shorter:
// with lbuf 80 and nmax 200 grab_history may fill 200, of which the first 80 go back. A negative
// nmax adds no room, as the cast would make it huge.
void grab_history_(const char* tag, char* buf, const int* nmax, int* nsize, std::uint32_t ltag,
                   std::uint32_t lbuf) {
    StringIn t(tag, ltag);
    StringInOut b(buf, lbuf, *nmax > 0 ? static_cast<std::size_t>(*nmax) : 0);
    grab_history(t.get(), b.work(), *nmax, nsize);
    b.write_back();
}
void grab_history__(const char* tag, char* buf, const int* nmax, int* nsize, std::uint32_t ltag,
                    std::uint32_t lbuf) {
    grab_history_(tag, buf, nmax, nsize, ltag, lbuf);
}

// In this family scalars such as counts and offsets arrive by address and are read here, while
// data buffers pass straight through without a copy.
int sreed_(const char* tag, void* buf, const int* nbytes, std::uint32_t ltag) {
    StringIn t(tag, ltag);
    return static_cast<int>(sreed(t.get(), buf, *nbytes));
}
int srite_(const char* tag, const void* buf, const int* nbytes, std::uint32_t ltag) {
    StringIn t(tag, ltag);
    return static_cast<int>(srite(t.get(), buf, *nbytes));
}
int sreed2_(const char* tag, void* buf, const int* nbytes, const char* format, std::uint32_t ltag,
            std::uint32_t lformat) {
    StringIn t(tag, ltag), f(format, lformat);
    return static_cast<int>(sreed2(t.get(), buf, *nbytes, f.get()));
}
int srite2_(const char* tag, const void* buf, const int* nbytes, const char* format,
            std::uint32_t ltag, std::uint32_t lformat) {
    StringIn t(tag, ltag), f(format, lformat);
    return static_cast<int>(srite2(t.get(), buf, *nbytes, f.get()));
}
int sseek_(const char* tag, const int* offset, const int* whence, std::uint32_t ltag) {
    StringIn t(tag, ltag);
    return static_cast<int>(sseek(t.get(), *offset, *whence));
}
// Offset and block size go on separately, so their product is not formed in int here: 100000
// blocks of 100000 bytes are 10^10, beyond a 32-bit int.
int sseek_block_(const char* tag, const int* offset, const int* block_size, const int* whence,
                 std::uint32_t ltag) {
    StringIn t(tag, ltag);
    return sseek_block(t.get(), *offset, *block_size, *whence);
}
int sseek_block__(const char* tag, const int* offset, const int* block_size, const int* whence,
                  std::uint32_t ltag) {
    return sseek_block_(tag, offset, block_size, whence, ltag);
}
int sseekable_(const char* tag, std::uint32_t ltag) { StringIn t(tag, ltag); return sseekable(t.get()); }
int file_position_(const char* tag, const int* block_size, int* blocks, int* remainder,
                   std::uint32_t ltag) {
    StringIn t(tag, ltag);
    return file_position(t.get(), *block_size, blocks, remainder);
}
// The name is both input and output: slice works on a writable copy, and what it leaves there goes
// back blank-padded. snap_ below takes its name as input only.
int slice_(char* name, const int* esize, const int* n1, const int* n2, void* data,
           std::uint32_t lname) {
    StringInOut n(name, lname);
    int r = slice(n.work(), *esize, *n1, *n2, data);
    n.write_back();
    return r;
}
int snap_(const char* name, const int* n1, const int* n2, void* data, std::uint32_t lname) {
    StringIn n(name, lname);
    return snap(n.get(), *n1, *n2, data);
}

// The dimension count and the arrays stay pointers, as sreed_window takes them that way; esize
// alone is read here.
int sreed_window_(const char* tag_history, const int* n_dim_cube, const int* n_cube,
                  const int* n_wind, const int* f_wind, const int* j_wind, const int* esize,
                  void* values, std::uint32_t ltag) {
    StringIn t(tag_history, ltag);
    return sreed_window(t.get(), n_dim_cube, n_cube, n_wind, f_wind, j_wind, *esize, values);
}
int srite_window_(const char* tag_history, const int* n_dim_cube, const int* n_cube,
                  const int* n_wind, const int* f_wind, const int* j_wind, const int* esize,
                  void* values, std::uint32_t ltag) {
    StringIn t(tag_history, ltag);
    return srite_window(t.get(), n_dim_cube, n_cube, n_wind, f_wind, j_wind, *esize, values);
}
int sreed_window__(const char* tag_history, const int* n_dim_cube, const int* n_cube,
                   const int* n_wind, const int* f_wind, const int* j_wind, const int* esize,
                   void* values, std::uint32_t ltag) {
    return sreed_window_(tag_history, n_dim_cube, n_cube, n_wind, f_wind, j_wind, esize, values,
                         ltag);
}
int srite_window__(const char* tag_history, const int* n_dim_cube, const int* n_cube,
                   const int* n_wind, const int* f_wind, const int* j_wind, const int* esize,
                   void* values, std::uint32_t ltag) {
    return srite_window_(tag_history, n_dim_cube, n_cube, n_wind, f_wind, j_wind, esize, values,
                         ltag);
}

// The caller's text is the starting value that datapath receives. The result is the full length of
// the path, also when the text was cut: a path of 30 in a variable of 20 returns 30, which lets
// the caller notice.
int datapath_(char* datapth, std::uint32_t ldatapth) {
    StringInOut d(datapth, ldatapth);
    std::string path(d.work());
    datapath(path);
    d.set(path);
    d.write_back();
    return static_cast<int>(path.size());
}

// The output variable's present text is passed in as the starting value of result, and a missing
// input becomes an empty string.
void mkrandom_string_(const char* string_in, char* string_out, std::uint32_t lin,
                      std::uint32_t lout) {
    StringIn in(string_in, lin);
    StringInOut out(string_out, lout);
    std::string result(out.work());
    mkrandom_string(in.get() ? in.get() : "", result);
    out.set(result);
    out.write_back();
}

// The variable part holds the hidden length of the value, which is there for type "s" and absent
// otherwise; fetch_padded decides that from the type. The same holds for hetch_, tetch_ and
// getch_.
int fetch_(const char* name, const char* type, void* value, std::uint32_t lname,
           std::uint32_t ltype, ...) {
    va_list ap;
    va_start(ap, ltype);
    int r = fetch_padded(fetch, name, type, value, lname, ltype, ap);
    va_end(ap);
    return r;
}

int hetch_(const char* name, const char* type, void* value, std::uint32_t lname,
           std::uint32_t ltype, ...) {
    va_list ap;
    va_start(ap, ltype);
    int r = fetch_padded(hetch, name, type, value, lname, ltype, ap);
    va_end(ap);
    return r;
}

int tetch_(const char* name, const char* type, void* value, std::uint32_t lname,
           std::uint32_t ltype, ...) {
    va_list ap;
    va_start(ap, ltype);
    int r = fetch_padded(tetch, name, type, value, lname, ltype, ap);
    va_end(ap);
    return r;
}

// Hidden lengths follow the order of the text arguments, so the value's length comes before the
// tag's. Type "s" has two lengths in the variable part, type "d" just the tag's.
int auxpar_(const char* name, const char* type, void* value, const char* tag, std::int32_t lname,
            std::int32_t ltype, ...) {
    std::string n = vak_surface::copied_signed(name, lname);
    std::string t = vak_surface::copied_signed(type, ltype);
    va_list ap;
    va_start(ap, ltype);
    std::size_t room = kNoRoomLimit;
    // Must be read before the tag's length; left out for type "s", the value's length would be
    // taken for the tag's.
    if (t == "s") room = static_cast<std::size_t>(va_arg(ap, std::uint32_t));
    std::int32_t ltag = va_arg(ap, std::int32_t);
    va_end(ap);
    std::string g = vak_surface::copied_signed(tag, ltag);
    return auxpar(n.c_str(), t.c_str(), value, g.c_str(), room);
}

// Numbers go to putch as they are, without touching the variable part. A string value is first
// copied, cut to its length and stripped, since the caller's characters need not be terminated.
int putch_(const char* name, const char* type, const void* value, std::int32_t lname,
           std::int32_t ltype, ...) {
    std::string n = vak_surface::copied_signed(name, lname);
    std::string t = vak_surface::copied_signed(type, ltype);
    if (t != "s") return putch(n.c_str(), t.c_str(), value);
    va_list ap;
    va_start(ap, ltype);
    std::int32_t lvalue = va_arg(ap, std::int32_t);
    va_end(ap);
    std::string v = vak_surface::copied_signed(static_cast<const char*>(value), lvalue);
    return putch(n.c_str(), t.c_str(), v.c_str());
}

int auxputch_(const char* name, const char* type, const void* value, const char* tag,
              std::int32_t lname, std::int32_t ltype, ...) {
    std::string n = vak_surface::copied_signed(name, lname);
    std::string t = vak_surface::copied_signed(type, ltype);
    va_list ap;
    va_start(ap, ltype);
    // Declared outside the branch because auxputch is given a pointer into it, which must stay
    // valid until the call returns.
    std::string v;
    // Reads the value's length as part of the copy, which moves the list on to the tag's length.
    if (t == "s") v = vak_surface::copied_signed(static_cast<const char*>(value), va_arg(ap, std::int32_t));
    std::int32_t ltag = va_arg(ap, std::int32_t);
    va_end(ap);
    std::string g = vak_surface::copied_signed(tag, ltag);
    return auxputch(n.c_str(), t.c_str(), t == "s" ? static_cast<const void*>(v.c_str()) : value,
                    g.c_str());
}

// Takes no length for the value, so a text value reaches putch without the copying and stripping
// that putch_ does.
int puthed_(const char* name, const char* type, const void* value, std::uint32_t lname,
            std::uint32_t ltype) {
    StringIn n(name, lname), t(type, ltype);
    return putch(n.get(), t.get(), value);
}

int putlin_(const char* line, std::uint32_t lline) {
    StringIn l(line, lline);
    return putlin(l.get());
}

int auxputlin_(const char* tag, const char* line, std::uint32_t ltag, std::uint32_t lline) {
    StringIn t(tag, ltag), l(line, lline);
    // The line is an argument and not the format, so a percent sign in it is written as it is. A
    // missing line writes an empty one.
    return auxputhead(t.get(), "%s\n", l.get() ? l.get() : "");
}

int getch_(const char* name, const char* type, void* value, std::uint32_t lname,
           std::uint32_t ltype, ...) {
    va_list ap;
    va_start(ap, ltype);
    int r = fetch_padded(getch, name, type, value, lname, ltype, ap);
    va_end(ap);
    return r;
}

int getch_add_string_(const char* string, std::uint32_t lstring) {
    StringIn s(string, lstring);
    return getch_add_string(s.get());
}
int getch_add_string__(const char* string, std::uint32_t lstring) {
    return getch_add_string_(string, lstring);
}

int vak_begin_prog_() { return vak_begin_prog(); }
int vak_begin_prog__() { return vak_begin_prog_(); }
int vak_end_prog_() { return vak_end_prog(); }
int vak_end_prog__() { return vak_end_prog_(); }

int vak_progress_prog_(const char* string, std::uint32_t lstring) {
    StringIn s(string, lstring);
    return vak_progress_prog(s.get());
}
int vak_progress_prog__(const char* string, std::uint32_t lstring) {
    return vak_progress_prog_(string, lstring);
}

int vak_prog_stat_(const char* msg, const int* i, const int* n, const int* isend,
                   std::uint32_t lmsg) {
    StringIn m(msg, lmsg);
    return vak_prog_stat(m.get(), *i, *n, *isend);
}
int vak_prog_stat__(const char* msg, const int* i, const int* n, const int* isend,
                    std::uint32_t lmsg) {
    return vak_prog_stat_(msg, i, n, isend, lmsg);
}

int doc_(const char* name, std::uint32_t lname) {
    StringIn n(name, lname);
    return doc(n.get());
}

void vak_add_doc_line_(const char* line, std::uint32_t lline) {
    StringIn l(line, lline);
    vak_add_doc_line(l.get());
}
void vak_add_doc_line__(const char* line, std::uint32_t lline) { vak_add_doc_line_(line, lline); }

int noieeeinterupt_() { return noieeeinterupt(); }

// Room for the whole of word 0 is reserved even if the caller's variable is shorter: a program
// name of 20 with larg 8 is written to 21 bytes, and the first 8 go back.
int vak_prog_(char* arg, std::uint32_t larg) {
    StringInOut a(arg, larg, word_room(0));
    int r = vak_prog(a.work());
    a.write_back();
    return r;
}
int vak_prog__(char* arg, std::uint32_t larg) { return vak_prog_(arg, larg); }

// As in vak_prog_, the buffer fits the word itself; for an index without a word the room falls
// back to the caller's length.
int vakarg_(const int* iarg, char* arg, std::uint32_t larg) {
    StringInOut a(arg, larg, word_room(*iarg));
    int r = vakarg(*iarg, a.work());
    a.write_back();
    return r;
}

int vakwarn_(const int* warn, const char* message, std::uint32_t lmessage) {
    StringIn m(message, lmessage);
    // The fixed format keeps percent signs in the message from being interpreted.
    return vakwarn(*warn, "%s", m.get() ? m.get() : "");
}

void vakerr_(const char* message, std::uint32_t lmessage) {
    // The copy is never released: the call does not return.
    auto* m = new StringIn(message, lmessage);
    erexit(m->get());
}

void erexit_(const char* message, std::uint32_t lmessage) { vakerr_(message, lmessage); }

// Goes through fexit, so that a nonzero status takes the same path as in C code.
void exit_(const int* status) { fexit(*status); }

// Addresses are returned as 64-bit integers, because callers of this surface handle them as
// numbers.
std::int64_t fsbrk_(const int* nbytes) { return ifsbrk(*nbytes); }
std::int64_t fortalloc_(const void* base, const int* len) { return fortalloc(base, *len); }
int fortfree_(void* buf) { return fortfree(buf); }
std::int64_t vakloc_(const void* arg) { return vakloc(arg); }

}  // extern "C"

// A zero status is a normal exit. With another status the outputs may be put back first, and then
// the process must end without the normal exit handling.
void fexit(int status) {
    if (status != 0) {
        // Must come before the restore: text still buffered in a stream would otherwise be written
        // later, into files already put back. It is also needed because _exit does not flush.
        std::fflush(nullptr);
        // Outputs put back: no exit handler and no stream writes to them.
        if (vakkeep_restore()) {
            // Run by hand, since _exit skips the registered exit handlers. When nothing was put
            // back, the normal std::exit below is used.
            core::run_exit_cleanups();
            _exit(status);
        }
    }
    std::exit(status);
}

// The address from fsbrk as a number, the form that fsbrk_ returns.
std::int64_t ifsbrk(int nbytes) { return vakloc(fsbrk(nbytes)); }
