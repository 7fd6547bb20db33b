// Entries for callers that pass every argument by address and every string
// as an address plus a hidden length (blank padded, not NUL-terminated). Each
// entry converts its arguments and calls the library function of its name
// without the trailing underscore. The entries keep no state.
//
// Hidden lengths follow the explicit arguments, one per string argument, in
// order. The value of getch_, fetch_, hetch_, tetch_, putch_, auxputch_ and
// auxpar_ is a string only for type "s", and only then has a hidden length of
// its own (the third); the lengths after it move one place earlier otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vak_surface {

// Removes trailing blanks (code 32 only) from the NUL-terminated text s.
void strip_trailing_blanks(char* s);

// A string in: no string when len >= 4 and the first four bytes are zero; the
// caller's own storage when a NUL occurs among the first len bytes; otherwise
// a terminated copy without trailing blanks.
class StringIn {
public:
    StringIn(const char* s, std::size_t len);
    StringIn(const StringIn&) = delete;
    StringIn& operator=(const StringIn&) = delete;
    const char* get() const { return ptr_; }
    // Whether the library receives the caller's own storage.
    bool is_callers() const { return callers_; }

private:
    std::string copy_;
    const char* ptr_ = nullptr;
    bool callers_ = false;
};

// A copied string: the text up to len bytes or the first NUL, without
// trailing blanks; never absent, never the caller's storage.
std::string copied(const char* s, std::size_t len);
// The same for the signed hidden lengths (a negative one counts as 0).
std::string copied_signed(const char* s, std::int32_t len);

// A string in and out: a terminated work copy of the caller's len bytes
// without trailing blanks, with room for at least min_room characters; after
// the call write_back() puts the work copy's text (at most len characters)
// into the caller's variable and fills the rest with blanks.
class StringInOut {
public:
    StringInOut(char* s, std::size_t len, std::size_t min_room = 0);
    StringInOut(const StringInOut&) = delete;
    StringInOut& operator=(const StringInOut&) = delete;
    char* work() { return work_.data(); }
    std::size_t room() const { return work_.size() - 1; }
    // Replaces the work copy's text (for library functions that fill a string).
    void set(std::string_view text);
    void write_back();

private:
    char* caller_;
    std::size_t len_;
    std::string work_;
};

// Room of a fetched value: len characters for type "s", otherwise unbounded
// (the caller's variable is an address of unknown extent).
std::size_t fetched_room(const char* type, std::size_t len);
bool is_string_type(const char* type);

// Typed lookups with an explicit room (elements for numbers, characters for
// "s"), for callers that know the extent of their variable.
int getch_room(std::string_view name, const char* type, void* val, std::size_t room);
int fetch_room(std::string_view name, const char* type, void* val, std::size_t room);
int hetch_room(std::string_view name, const char* type, void* val, std::size_t room);
int tetch_room(std::string_view name, const char* type, void* val, std::size_t room);
int auxpar_room(std::string_view name, const char* type, void* val, std::size_t room,
                std::string_view tag);

}  // namespace vak_surface

extern "C" {

// Data sets by tag; the result is the descriptor of the tag's data stream,
// -1 when there is none.
int auxin_(const char* tag, std::uint32_t ltag);
int auxout_(const char* tag, std::uint32_t ltag);
int auxinout_(const char* tag, std::uint32_t ltag);
int auxsocketout_(const char* tag, std::uint32_t ltag);
int auxtmp_(const char* tag, std::uint32_t ltag);
int auxscr_(const char* tag, std::uint32_t ltag);
int head_();
int input_();
int output_();
int auxclose_(const char* tag, std::uint32_t ltag);
int aux_unlink_(const char* tag, std::uint32_t ltag);
int aux_unlink__(const char* tag, std::uint32_t ltag);
int tag_exists_(const char* tag, std::uint32_t ltag);
int make_unpipe_(const char* tag, std::uint32_t ltag);
int hclose_();
void copy_history_(const char* from, const char* to, std::uint32_t lfrom, std::uint32_t lto);
void copy_history__(const char* from, const char* to, std::uint32_t lfrom, std::uint32_t lto);
void grab_history_(const char* tag, char* buf, const int* nmax, int* nsize, std::uint32_t ltag,
                   std::uint32_t lbuf);
void grab_history__(const char* tag, char* buf, const int* nmax, int* nsize, std::uint32_t ltag,
                    std::uint32_t lbuf);

// Raw data.
int sreed_(const char* tag, void* buf, const int* nbytes, std::uint32_t ltag);
int srite_(const char* tag, const void* buf, const int* nbytes, std::uint32_t ltag);
int sreed2_(const char* tag, void* buf, const int* nbytes, const char* format, std::uint32_t ltag,
            std::uint32_t lformat);
int srite2_(const char* tag, const void* buf, const int* nbytes, const char* format,
            std::uint32_t ltag, std::uint32_t lformat);
int sseek_(const char* tag, const int* offset, const int* whence, std::uint32_t ltag);
int sseek_block_(const char* tag, const int* offset, const int* block_size, const int* whence,
                 std::uint32_t ltag);
int sseek_block__(const char* tag, const int* offset, const int* block_size, const int* whence,
                  std::uint32_t ltag);
int sseekable_(const char* tag, std::uint32_t ltag);
int file_position_(const char* tag, const int* block_size, int* blocks, int* remainder,
                   std::uint32_t ltag);
int slice_(char* name, const int* esize, const int* n1, const int* n2, void* data,
           std::uint32_t lname);
int snap_(const char* name, const int* n1, const int* n2, void* data, std::uint32_t lname);

// Windows of n-dimensional cubes: 0, -1 or -2.
int sreed_window_(const char* tag_history, const int* n_dim_cube, const int* n_cube,
                  const int* n_wind, const int* f_wind, const int* j_wind, const int* esize,
                  void* values, std::uint32_t ltag);
int srite_window_(const char* tag_history, const int* n_dim_cube, const int* n_cube,
                  const int* n_wind, const int* f_wind, const int* j_wind, const int* esize,
                  void* values, std::uint32_t ltag);
int sreed_window__(const char* tag_history, const int* n_dim_cube, const int* n_cube,
                   const int* n_wind, const int* f_wind, const int* j_wind, const int* esize,
                   void* values, std::uint32_t ltag);
int srite_window__(const char* tag_history, const int* n_dim_cube, const int* n_cube,
                   const int* n_wind, const int* f_wind, const int* j_wind, const int* esize,
                   void* values, std::uint32_t ltag);

// Memory. Addresses and indices are whole 64-bit integers (a caller declares
// the results integer(8)).
std::int64_t fsbrk_(const int* nbytes);
std::int64_t fortalloc_(const void* base, const int* len);
int fortfree_(void* buf);
std::int64_t vakloc_(const void* arg);

// Data placement.
int datapath_(char* datapth, std::uint32_t ldatapth);
void mkrandom_string_(const char* string_in, char* string_out, std::uint32_t lin,
                      std::uint32_t lout);

// Parameters and history lines. After the two hidden lengths of name and
// type come, for type "s", the value's length and then (auxpar_, auxputch_)
// the tag's length; for other types the tag's length directly.
int getch_(const char* name, const char* type, void* value, std::uint32_t lname,
           std::uint32_t ltype, ...);
int fetch_(const char* name, const char* type, void* value, std::uint32_t lname,
           std::uint32_t ltype, ...);
int hetch_(const char* name, const char* type, void* value, std::uint32_t lname,
           std::uint32_t ltype, ...);
int tetch_(const char* name, const char* type, void* value, std::uint32_t lname,
           std::uint32_t ltype, ...);
int auxpar_(const char* name, const char* type, void* value, const char* tag, std::int32_t lname,
            std::int32_t ltype, ...);
int putch_(const char* name, const char* type, const void* value, std::int32_t lname,
           std::int32_t ltype, ...);
int auxputch_(const char* name, const char* type, const void* value, const char* tag,
              std::int32_t lname, std::int32_t ltype, ...);
int puthed_(const char* name, const char* type, const void* value, std::uint32_t lname,
            std::uint32_t ltype);
int putlin_(const char* line, std::uint32_t lline);
int auxputlin_(const char* tag, const char* line, std::uint32_t ltag, std::uint32_t lline);
int getch_add_string_(const char* string, std::uint32_t lstring);
int getch_add_string__(const char* string, std::uint32_t lstring);

// Job status.
int vak_begin_prog_();
int vak_begin_prog__();
int vak_end_prog_();
int vak_end_prog__();
int vak_progress_prog_(const char* string, std::uint32_t lstring);
int vak_progress_prog__(const char* string, std::uint32_t lstring);
int vak_prog_stat_(const char* msg, const int* i, const int* n, const int* isend,
                   std::uint32_t lmsg);
int vak_prog_stat__(const char* msg, const int* i, const int* n, const int* isend,
                    std::uint32_t lmsg);

// Self-documentation.
int doc_(const char* name, std::uint32_t lname);
void vak_add_doc_line_(const char* line, std::uint32_t lline);
void vak_add_doc_line__(const char* line, std::uint32_t lline);

// Start-up, arguments, warnings and fatal errors.
int noieeeinterupt_();
int vak_prog_(char* arg, std::uint32_t larg);
int vak_prog__(char* arg, std::uint32_t larg);
int vakarg_(const int* iarg, char* arg, std::uint32_t larg);
int vakwarn_(const int* warn, const char* message, std::uint32_t lmessage);
[[noreturn]] void vakerr_(const char* message, std::uint32_t lmessage);
[[noreturn]] void erexit_(const char* message, std::uint32_t lmessage);
[[noreturn]] void exit_(const int* status);

}  // extern "C"

// By-value functions of this surface.
[[noreturn]] void fexit(int status);
// fsbrk's block as a 64-bit integer.
std::int64_t ifsbrk(int nbytes);
