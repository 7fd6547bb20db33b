#include "vak_surface.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "vak_doc.h"
#include "vak_jobstatus.h"
#include "vak_par.h"
#include "vak_start.h"

namespace vak_surface {

void strip_trailing_blanks(char* s) {
    std::size_t n = std::strlen(s);
    while (n > 0 && s[n - 1] == ' ') --n;
    s[n] = '\0';
}

StringIn::StringIn(const char* s, std::size_t len) {
    if (!s) return;
    if (len >= 4 && s[0] == '\0' && s[1] == '\0' && s[2] == '\0' && s[3] == '\0') return;
    if (std::memchr(s, '\0', len)) {
        ptr_ = s;
        callers_ = true;
        return;
    }
    copy_.assign(s, len);
    std::size_t n = copy_.size();
    while (n > 0 && copy_[n - 1] == ' ') --n;
    copy_.resize(n);
    ptr_ = copy_.c_str();
}

std::string copied(const char* s, std::size_t len) {
    if (!s) return std::string();
    const void* nul = std::memchr(s, '\0', len);
    std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - s) : len;
    while (n > 0 && s[n - 1] == ' ') --n;
    return std::string(s, n);
}

std::string copied_signed(const char* s, std::int32_t len) {
    return copied(s, len > 0 ? static_cast<std::size_t>(len) : 0);
}

StringInOut::StringInOut(char* s, std::size_t len, std::size_t min_room) : caller_(s), len_(len) {
    std::size_t room = len > min_room ? len : min_room;
    work_.assign(room + 1, '\0');
    if (s && len > 0) std::memcpy(work_.data(), s, len);
    strip_trailing_blanks(work_.data());
}

void StringInOut::write_back() {
    if (!caller_) return;
    std::size_t n = std::strlen(work_.c_str());
    std::size_t k = n < len_ ? n : len_;
    std::memcpy(caller_, work_.data(), k);
    if (k < len_) std::memset(caller_ + k, ' ', len_ - k);
}

bool is_string_type(const char* type) { return type && type[0] == 's' && type[1] == '\0'; }

std::size_t fetched_room(const char* type, std::size_t len) {
    return is_string_type(type) ? len : kNoRoomLimit;
}

int getch_room(std::string_view name, const char* type, void* val, std::size_t room) {
    StringIn n(name.data(), name.size());
    return getch(n.get(), type, val, room);
}

}  // namespace vak_surface

using vak_surface::copied;
using vak_surface::StringIn;
using vak_surface::StringInOut;

namespace {

// The hidden length of a fetched string value (present only for type "s").
std::size_t value_room(const char* type, va_list& ap) {
    if (!vak_surface::is_string_type(type)) return kNoRoomLimit;
    return va_arg(ap, std::uint32_t);
}

}  // namespace

extern "C" {

int getch_(const char* name, const char* type, void* value, std::uint32_t lname,
           std::uint32_t ltype, ...) {
    StringIn n(name, lname), t(type, ltype);
    va_list ap;
    va_start(ap, ltype);
    std::size_t room = value_room(t.get(), ap);
    va_end(ap);
    return getch(n.get(), t.get(), value, room);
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

int vak_prog_(char* arg, std::uint32_t larg) {
    // Words of the argument vector hold at most 255 characters.
    StringInOut a(arg, larg, 4096);
    int r = vak_prog(a.work());
    a.write_back();
    return r;
}
int vak_prog__(char* arg, std::uint32_t larg) { return vak_prog_(arg, larg); }

int vakarg_(const int* iarg, char* arg, std::uint32_t larg) {
    StringInOut a(arg, larg, 4096);
    int r = vakarg(*iarg, a.work());
    a.write_back();
    return r;
}

int vakwarn_(const int* warn, const char* message, std::uint32_t lmessage) {
    StringIn m(message, lmessage);
    return vakwarn(*warn, "%s", m.get() ? m.get() : "");
}

void vakerr_(const char* message, std::uint32_t lmessage) {
    // The copy is never released: the call does not return.
    auto* m = new StringIn(message, lmessage);
    erexit(m->get());
}

void erexit_(const char* message, std::uint32_t lmessage) { vakerr_(message, lmessage); }

void exit_(const int* status) { fexit(*status); }

int fsbrk_(const int* nbytes) { return ifsbrk(*nbytes); }

}  // extern "C"

void fexit(int status) { std::exit(status); }

int ifsbrk(int nbytes) {
    void* p = fsbrk(nbytes);
    return static_cast<int>(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)));
}
