// Every entry of the second calling surface against the library function
// behind it: each row runs once through the C++ function, once through the
// entry (with blank-padded strings and hidden lengths) and, where it has one,
// once through its second-underscore twin, each in a fresh child process on
// the same small data sets. The exit status, both output streams and every
// file the run leaves (histories, data, companions) must be the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib_child.h"
#include "vak3d_axes.h"
#include "vak3d_desc.h"
#include "vak3d_keys.h"
#include "vak3d_records.h"
#include "vak3d_reorder.h"
#include "vak_datapath.h"
#include "vak_doc.h"
#include "vak_hetch.h"
#include "vak_jobstatus.h"
#include "vak_par.h"
#include "vak_rawio.h"
#include "vak_start.h"
#include "vak_stream.h"
#include "vak_surface.h"
#include "vak_window.h"

using testsupport::ChildOptions;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// The convention only goes into the test's name. It does not change how a row is run or compared.
enum class Conv { kStringIn, kCopied, kInOut, kFetched, kNumbers };
// kCxx produces the expected outcome through the library function, kOne calls the entry with one
// trailing underscore, and kTwo its twin with two. A row's body receives one of these and branches
// on it.
enum Side { kCxx, kOne, kTwo };

// The spaces in these words are turned into underscores when the test names are built, because the
// test framework accepts only letters, digits and underscores there.
const char* conv_name(Conv c) {
    switch (c) {
        case Conv::kStringIn: return "string in";
        case Conv::kCopied: return "copied string";
        case Conv::kInOut: return "string in and out";
        case Conv::kFetched: return "fetched value";
        case Conv::kNumbers: return "numbers only";
    }
    return "";
}

// A caller's fixed-length variable: the text blank padded to len (no NUL).
struct F {
    std::string v;
    // The length is a minimum: F("dat") has 3 letters and 13 blanks, while a text longer than len
    // keeps its own length instead of being cut. No text is lost here, so any cutting seen in a
    // result comes from the entry under test.
    explicit F(std::string_view text, std::size_t len = 16) : v(text) {
        v.resize(std::max(len, text.size()), ' ');
    }
    // The pointer goes into the string's own storage, so an entry can write through it. It holds
    // as long as the object lives and v is not resized.
    char* p() { return v.data(); }
    // The hidden length counts the padding too, so F("dat").l() is 16 and not 3. It is the entry's
    // task to find where the text ends.
    std::uint32_t l() const { return static_cast<std::uint32_t>(v.size()); }
};

// Both entries must have the same signature, because a single Fn is deduced from the two. kCxx
// would also yield the first entry, so bodies handle the C++ side before they get here. Rows
// without a twin name their one entry directly.
template <class Fn>
Fn pick(Side s, Fn one, Fn two) {
    return s == kTwo ? two : one;
}

// The attribute lets the compiler check the arguments against the format, as it does for printf.
// That matters here because rows mix int, long long, size_t and double values.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    // The text goes through the C library's standard output, the same stream a printf in the child
    // uses, so what a row prints keeps its order. It may stay buffered until run_side's flush.
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
}

// The bytes, NULs shown as \0.
std::string shown(const char* p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] == '\0')
            s += "\\0";
        else
            s += p[i];
    }
    return s;
}
// The brackets make trailing blanks count visibly, so "ab" in a variable of 4 prints as [ab  ] and
// differs from [ab].
void say_var(const char* p, std::size_t n) { say("[%s]\n", shown(p, n).c_str()); }

// What a string in and out hands back for the text: at most len characters,
// blank padded.
void say_inout(const std::string& text, std::size_t len) {
    // Cutting comes first, then padding. With len 4, "program" becomes "prog"; with len 12, "ol"
    // becomes "ol" and ten blanks. The C++ side uses this to print exactly what an entry is
    // expected to leave in the caller's variable.
    std::string s = text.substr(0, len);
    s.resize(len, ' ');
    say_var(s.data(), s.size());
}

// A key's word (name, type or format) of keys k into a variable of len
// characters that held "ol": the C++ call and an entry of the surface.
template <class Cxx, class Entry>
int key_word(Side s, Cxx cxx, Entry one, Entry two, std::initializer_list<int> keys, std::size_t len) {
    F t("dat");
    // The data set is opened once, before the loop, so lookups of several keys run against the
    // same open tag.
    auxin("dat");
    for (int k : keys) {
        F w("old", len);
        // The NUL cuts "old" to "ol" for the entry, matching the C++ side's starting text. For a
        // key that does not exist, such as 9 among four keys, both sides then print what became of
        // the same starting value.
        w.v[2] = '\0';
        if (s == kCxx) {
            std::string text = "ol";
            // The call is an argument of this statement, so it has finished changing text before
            // the next statement prints it. Merging the two prints would lose that order.
            say("%d ", cxx("dat", &k, text));
            say_inout(text, len);
        } else {
            say("%d ", pick(s, one, two)(t.p(), &k, w.p(), t.l(), w.l()));
            say_var(w.p(), w.l());
        }
    }
    return 0;
}

// A blank goes before each number, so callers print their result with no blank after it and let
// this finish the line: a result of 0 with values 4 and 3 gives "0 4 3".
void say_ints(const int* v, int n) {
    for (int i = 0; i < n; ++i) say(" %d", v[i]);
    say("\n");
}

void say_bytes(const void* p, std::size_t n) {
    // Reading the bytes as unsigned keeps 0x80 and above at two digits. As signed char they would
    // be widened with their sign and print as ffffff80.
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) say("%02x", b[i]);
    say("\n");
}

// The descriptor number of a stream, -1 for none.
int fdof(std::FILE* f) { return f ? fileno(f) : -1; }

// Big-endian words, the byte order of XDR, whatever the machine's own order is: 0x3f900000 is
// stored as the bytes 3f 90 00 00.
std::string be(const std::vector<std::uint32_t>& v) {
    std::string s;
    for (std::uint32_t x : v)
        for (int b = 3; b >= 0; --b) s.push_back(static_cast<char>((x >> (8 * b)) & 0xff));
    return s;
}

// The data sets of every run:
//   dat    4 x 3 floats with a header format file (four keys, five records)
//          and a grid format file (3 x 2 cells holding header numbers);
//   reg    a data set on a regular 4 x 3 grid;
//   nohdr  a data set with neither headers nor grid;
//   src    five records of 8 bytes, for reordering.
void write_fixture(const TempDir& d) {
    // File names inside the histories are relative, so the set works in whichever directory the
    // child starts. The header data h.H@ and grid data g.H@ are reached only through h.H and g.H,
    // which dat names with hff and gff.
    write_file(d.file("dat"),
               "n1=4 n2=3 o1=0.5 d1=2 label1=\"time\" esize=4 hff=h.H gff=g.H\n"
               "in=./dat@\n");
    std::vector<std::uint32_t> v(12);
    // These are bit patterns of floats. Adding 1 << 20 steps by 0.125 from 1.0 up to 2.0 and by
    // 0.25 after that: word 1 is 1.125, word 8 is 2.0 and word 11 is 2.75. All twelve words
    // differ, so a read from a wrong offset shows up in the output.
    for (std::uint32_t i = 0; i < 12; ++i) v[i] = 0x3f800000u + (i << 20);
    write_file(d.file("dat@"), be(v));
    write_file(d.file("h.H"),
               "n1=4 n2=5 o2=1 d2=1 label2=\"trace\"\n"
               "hdrkey1=a hdrtype1=scalar_int hdrfmt1=xdr_int\n"
               "hdrkey2=b hdrtype2=scalar_int hdrfmt2=xdr_int\n"
               "hdrkey3=c hdrtype3=scalar_float hdrfmt3=xdr_float\n"
               "hdrkey4=d hdrtype4=scalar_int hdrfmt4=xdr_int\n"
               "in=./h.H@\n");
    std::vector<std::uint32_t> h(20);
    // Each header word holds its own position, so record r and key k, both from 1, hold (r - 1) *
    // 4 + (k - 1). Record 3, key 2 is word 9. The rows that read header values can be worked out
    // from this.
    for (std::uint32_t i = 0; i < 20; ++i) h[i] = i;
    write_file(d.file("h.H@"), be(h));
    write_file(d.file("g.H"),
               "n2_grid=3 o2_grid=10 d2_grid=5 label2_grid=\"cmp\" n3_grid=2\n"
               "data_format=\"xdr_int\" in=./g.H@\n");
    // Two rows of three cells, with axis 2 running fastest: 5 4 3, then 2 1 5. The numbers are
    // record numbers of h.H, and 5 occurs twice.
    write_file(d.file("g.H@"), be({5, 4, 3, 2, 1, 5}));
    write_file(d.file("reg"), "n1=4 gff=r.H\n");
    // The regular grid has only its two sizes. Without an in= entry there are no stored cells to
    // read.
    write_file(d.file("r.H"), "n2_grid=4 n3_grid=3\n");
    write_file(d.file("nohdr"), "n1=2 hff=-1 gff=-1\n");
    write_file(d.file("src"), "n1=2 n2=5 esize=4 in=./src@\n");
    std::string s;
    // Record 1 is eight A's and record 5 eight E's, so the letters in a reordered file spell out
    // which record went where.
    for (int r = 1; r <= 5; ++r) s += std::string(8, static_cast<char>('A' + r - 1));
    write_file(d.file("src@"), s);
}

// An output data set "o" with two keys (header format file "oh.H").
void make_keyed_output() {
    // The steps go from the data set to its header format file, then the number of keys, then the
    // keys themselves; key 2 is within range because two were announced first. Counts and indices
    // are passed by address, hence the named constants. Both sides of a row use this C++ set-up,
    // so only the call under test differs.
    auxout("o");
    vak_put_header_format_tag("o", "oh.H");
    const int two = 2, one = 1;
    vak_put_number_keys("o", &two);
    vak_put_key("o", "x", "scalar_int", "xdr_int", &one);
    vak_put_key("o", "y", "scalar_float", "xdr_float", &two);
}

using Body = int (*)(Side);

// A row is run up to three times, and its body must make the same calls in the same order on each
// side apart from the one being compared.
struct Row {
    Conv conv;
    // Used for the test's name only; the function really called is the one written in the body.
    // The two have to be kept the same by hand, and names must not repeat within a convention.
    const char* entry;
    // When false, the third run is skipped. The body may then ignore kTwo.
    bool twin;
    int status;  // exit status of every side
    // The words after the program name, such as "stdin=dat". The program itself is called "./prog"
    // on every side.
    std::vector<std::string> args;
    // A plain function pointer, so the lambdas in the table cannot capture anything. Whatever a
    // row needs it builds itself or takes from the fixture files.
    Body body;
};

// Sorted files of a directory tree with their contents.
std::string files_of(const std::string& dir) {
    // The map sorts by relative path. The iterator's own order is unspecified and could differ
    // between two directories with the same content, which would make equal runs look different.
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files[std::filesystem::relative(e.path(), dir).string()] = read_file(e.path().string());
    std::string s;
    // Names are part of the text, so a file that is missing, extra or differently named fails the
    // comparison just as changed content does.
    for (const auto& [name, text] : files) s += "== " + name + "\n" + text + "\n";
    return s;
}

// Each run has a temporary directory of its own, and its path can turn up in messages and
// histories. Replacing it with <D> makes the texts of two runs comparable.
std::string normalised(std::string text, const std::string& dir) {
    // The search resumes at the replacement. "<D>" is not the start of an absolute path, so the
    // loop moves on and ends.
    for (std::size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at))
        text.replace(at, dir.size(), "<D>");
    return testsupport::untitled(text);
}

struct Outcome {
    int status;
    std::string out, err, files;
};

// The parent creates the fixture, the child runs the body in it, and the parent collects the files
// once the child has ended. The directory belongs to d and must outlive both the child and
// files_of in the return statement.
Outcome run_side(const Row& row, Side side) {
    TempDir d;
    write_fixture(d);
    ChildOptions opt;
    opt.cwd = d.path();
    // Data files are directed into the run's own directory, where files_of finds them. The value
    // ends in a slash, as in the other tests that set it.
    opt.env["DATAPATH"] = d.path() + "/";
    // A pager that waits for a key would hang the child; cat passes the text straight through to
    // the captured output.
    opt.env["PAGER"] = "cat";
    opt.timeout_seconds = 60;
    auto r = testsupport::run_child(
        [&] {
            // The arguments are set before the body runs, because the library calls in it look up
            // parameters such as stdin= or head= from them.
            testsupport::set_args(row.args, "./prog");
            int rc = row.body(side);
            // Flushes every open output stream, so buffered text and data are out before the
            // result is handed back. Bodies that end the process themselves never get here and
            // depend on the library's own flushing.
            std::fflush(nullptr);
            return rc;
        },
        opt);
    return {r.status, normalised(r.out, d.path()), normalised(r.err, d.path()),
            normalised(files_of(d.path()), d.path())};
}

// ---- the rows --------------------------------------------------------------

const std::vector<Row>& rows() {
    // Built once, on the first call, and then shared. Tests refer to rows by index, so the table
    // must be the same when tests are registered and when they run; nothing in it may depend on
    // the environment.
    static const std::vector<Row> table = {
        // ---- string in ------------------------------------------------------
        {Conv::kStringIn, "auxin_", false, 0, {}, [](Side s) {
             F t("dat");
             int fd = s == kCxx ? fdof(auxin("dat")) : auxin_(t.p(), t.l());
             // Only the sign of the descriptor is printed, since the number itself is not what
             // this row is about. tag_exists then shows that the entry opened "dat" and not the
             // padded name.
             say("%d %d\n", fd >= 0, tag_exists("dat"));
             return 0;
         }},
        {Conv::kStringIn, "auxout_", false, 0, {}, [](Side s) {
             F t("o");
             int fd = s == kCxx ? fdof(auxout("o")) : auxout_(t.p(), t.l());
             say("%d\n", fd >= 0);
             const float x[2] = {1.5f, 2.5f};
             // The 8 bytes end up in a file that files_of compares. An entry that opened the wrong
             // tag would therefore fail here even if it returned a valid descriptor.
             srite("o", x, 8);
             return 0;
         }},
        {Conv::kStringIn, "auxinout_", false, 0, {}, [](Side s) {
             F t("io");
             int fd = s == kCxx ? fdof(auxinout("io")) : auxinout_(t.p(), t.l());
             say("%d\n", fd >= 0);
             // The descriptor number goes into the history as n1, so in this row the number itself
             // must be the same on both sides, not just its sign.
             auxputch("n1", "d", &fd, "io");
             return 0;
         }},
        {Conv::kStringIn, "auxsocketout_", false, 0, {}, [](Side s) {
             F t("sk");
             int fd = s == kCxx ? fdof(auxsockout("sk"))
                                : auxsocketout_(t.p(), t.l());
             // No argument gives "sk" a destination. The exact return value is printed, including
             // -1 for a null stream, together with whether the tag exists afterwards.
             say("%d %d\n", fd, tag_exists("sk"));
             return 0;
         }},
        {Conv::kStringIn, "auxtmp_", false, 0, {}, [](Side s) {
             F t("tmp");
             int fd = s == kCxx ? fdof(auxtmp("tmp")) : auxtmp_(t.p(), t.l());
             say("%d\n", fd >= 0);
             const char x[4] = {'a', 'b', 'c', 'd'};
             // The count returned by the write shows that the temporary stream can be used. The
             // result is long long so that the format fits whatever width the library returns.
             say("%lld\n", static_cast<long long>(srite("tmp", x, 4)));
             return 0;
         }},
        {Conv::kStringIn, "auxscr_", false, 0, {}, [](Side s) {
             F t("scr");
             int fd = s == kCxx ? fdof(auxscr("scr")) : auxscr_(t.p(), t.l());
             say("%d\n", fd >= 0);
             const char x[4] = {'a', 'b', 'c', 'd'};
             srite("scr", x, 4);
             return 0;
         }},
        {Conv::kStringIn, "auxclose_", false, 0, {}, [](Side s) {
             F t("o");
             // The tag is opened with the C++ function on both sides, so only the close differs.
             // Its result is stored first, which guarantees that tag_exists looks at the state
             // after the close.
             auxout("o");
             int r = s == kCxx ? auxclose("o") : auxclose_(t.p(), t.l());
             say("%d %d\n", r, tag_exists("o"));
             return 0;
         }},
        {Conv::kStringIn, "aux_unlink_", true, 0, {}, [](Side s) {
             F t("o");
             auxout("o");
             // Data is written before the unlink, so there is something to remove. Whatever
             // remains of it in the directory is compared through the file listing.
             const char x[4] = {'a', 'b', 'c', 'd'};
             srite("o", x, 4);
             int r = s == kCxx ? aux_unlink("o") : pick(s, aux_unlink_, aux_unlink__)(t.p(), t.l());
             say("%d\n", r);
             return 0;
         }},
        {Conv::kStringIn, "tag_exists_", false, 0, {}, [](Side s) {
             F a("dat"), b("zz");
             // Only "dat" is opened. "zz" stands for a tag nobody has mentioned, so both answers
             // of the entry are covered.
             auxin("dat");
             if (s == kCxx)
                 say("%d %d\n", tag_exists("dat"), tag_exists("zz"));
             else
                 say("%d %d\n", tag_exists_(a.p(), a.l()), tag_exists_(b.p(), b.l()));
             return 0;
         }},
        {Conv::kStringIn, "make_unpipe_", false, 0, {}, [](Side s) {
             F t("dat");
             auxin("dat");
             say("%d\n", s == kCxx ? make_unpipe("dat") : make_unpipe_(t.p(), t.l()));
             return 0;
         }},
        {Conv::kStringIn, "copy_history_", true, 0, {}, [](Side s) {
             // The order of hidden lengths is set by the strings: after all ordinary arguments
             // comes the length for "dat", then the one for "o". Both variables are 16 long here,
             // so this row would not notice the two being swapped.
             F a("dat"), b("o");
             auxout("o");
             if (s == kCxx)
                 copy_history("dat", "o");
             else
                 pick(s, copy_history_, copy_history__)(a.p(), b.p(), a.l(), b.l());
             return 0;
         }},
        {Conv::kStringIn, "sreed_", false, 0, {}, [](Side s) {
             F t("dat");
             char buf[16];
             // The entry takes the byte count by address, the C++ function by value. The first 16
             // bytes of dat@ are 3f800000 3f900000 3fa00000 3fb00000, and they are printed as raw
             // bytes so that any conversion would be seen.
             int n = 16;
             int r = s == kCxx ? static_cast<int>(sreed("dat", buf, 16)) : sreed_(t.p(), buf, &n, t.l());
             say("%d ", r);
             say_bytes(buf, 16);
             return 0;
         }},
        {Conv::kStringIn, "srite_", false, 0, {}, [](Side s) {
             F t("o");
             auxout("o");
             // Six bytes are not a whole number of 4-byte words, so a count that was rounded or
             // taken in words would change the file.
             const char x[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
             int n = 6;
             say("%d\n", s == kCxx ? static_cast<int>(srite("o", x, 6)) : srite_(t.p(), x, &n, t.l()));
             return 0;
         }},
        {Conv::kStringIn, "sreed2_", false, 0, {}, [](Side s) {
             F t("dat"), f("xdr_int");
             int buf[3];
             // Twelve bytes are three words. dat@ holds floats, but the format asks for integers,
             // so the bit patterns come back as numbers: 0x3f800000 is 1065353216.
             int n = 12;
             int r = s == kCxx ? static_cast<int>(sreed2("dat", buf, 12, "xdr_int"))
                               : sreed2_(t.p(), buf, &n, f.p(), t.l(), f.l());
             say("%d", r);
             say_ints(buf, 3);
             return 0;
         }},
        {Conv::kStringIn, "srite2_", false, 0, {}, [](Side s) {
             F t("o"), f("xdr_int");
             auxout("o");
             // A negative value and one that needs three bytes, so a mistake in sign or byte order
             // shows in the file.
             const int x[3] = {1, -2, 300000};
             int n = 12;
             say("%d\n", s == kCxx ? static_cast<int>(srite2("o", x, 12, "xdr_int"))
                                   : srite2_(t.p(), x, &n, f.p(), t.l(), f.l()));
             return 0;
         }},
        {Conv::kStringIn, "sreed_window_", true, 0, {}, [](Side s) {
             F t("dat");
             // Sizes 4 x 3, window 2 x 2, first element (1,1), steps 2 and 1: samples 1 and 3 of
             // rows 1 and 2, counted from 0. At 4 samples a row these are words 5, 7, 9 and 11 of
             // dat@, the first of them 3fd00000. v has room for just these four.
             const int nd = 2, esize = 4, n[2] = {4, 3}, w[2] = {2, 2}, f[2] = {1, 1}, j[2] = {2, 1};
             std::uint32_t v[4] = {};
             int r = s == kCxx ? sreed_window("dat", &nd, n, w, f, j, esize, v)
                               : pick(s, sreed_window_, sreed_window__)(t.p(), &nd, n, w, f, j, &esize,
                                                                        v, t.l());
             say("%d ", r);
             say_bytes(v, sizeof v);
             return 0;
         }},
        {Conv::kStringIn, "srite_window_", true, 0, {}, [](Side s) {
             F t("o");
             auxout("o");
             // The window covers the whole 3 x 2 data set with steps of 1, so all six values are
             // written and the file has no gaps. The cast further down is needed because the
             // entry's parameter is not const; v itself is never meant to change.
             const int nd = 2, esize = 4, n[2] = {3, 2}, w[2] = {3, 2}, f[2] = {0, 0}, j[2] = {1, 1};
             const float v[6] = {1, 2, 3, 4, 5, 6};
             int r = s == kCxx ? srite_window("o", &nd, n, w, f, j, esize, v)
                               : pick(s, srite_window_, srite_window__)(t.p(), &nd, n, w, f, j, &esize,
                                                                        const_cast<float*>(v), t.l());
             say("%d\n", r);
             return 0;
         }},
        {Conv::kStringIn, "sseek_", false, 0, {}, [](Side s) {
             F t("dat");
             const int off = 8, wh = 0;
             char b[4];
             // Reading 4 bytes first moves the position, so that absolute and relative seeks
             // differ. An absolute seek to 8 makes the next read give word 2, 3fa00000; a relative
             // one would give word 3, 3fb00000.
             sreed("dat", b, 4);
             int r = s == kCxx ? static_cast<int>(sseek("dat", 8, 0)) : sseek_(t.p(), &off, &wh, t.l());
             sreed("dat", b, 4);
             say("%d ", r);
             say_bytes(b, 4);
             return 0;
         }},
        {Conv::kStringIn, "sseek_block_", true, 0, {}, [](Side s) {
             F t("dat");
             // Two blocks of 8 bytes make offset 16, so the read after the seek gives word 4,
             // 3fc00000. As in the row above, an earlier read has moved the position away from the
             // start.
             const int off = 2, bs = 8, wh = 0;
             char b[4];
             sreed("dat", b, 4);
             int r = s == kCxx ? sseek_block("dat", 2, 8, 0)
                               : pick(s, sseek_block_, sseek_block__)(t.p(), &off, &bs, &wh, t.l());
             sreed("dat", b, 4);
             say("%d ", r);
             say_bytes(b, 4);
             return 0;
         }},
        {Conv::kStringIn, "sseekable_", false, 0, {}, [](Side s) {
             F t("dat");
             say("%d\n", s == kCxx ? sseekable("dat") : sseekable_(t.p(), t.l()));
             return 0;
         }},
        {Conv::kStringIn, "file_position_", false, 0, {}, [](Side s) {
             F t("dat");
             char b[20];
             // Twenty bytes read with blocks of 8 make 2 whole blocks and 4 bytes over. The
             // outputs start at -1, so a value the call did not set would be noticed.
             sreed("dat", b, 20);
             int blocks = -1, rem = -1;
             const int bs = 8;
             int r = s == kCxx ? file_position("dat", 8, &blocks, &rem)
                               : file_position_(t.p(), &bs, &blocks, &rem, t.l());
             say("%d %d %d\n", r, blocks, rem);
             return 0;
         }},
        {Conv::kStringIn, "snap_", false, 0, {"sn=snapped"}, [](Side s) {
             F t("sn");
             // The argument sn=snapped ties the tag to this file, which exists and is empty before
             // the call on every side. The relative name works because the child runs inside its
             // own directory.
             write_file("snapped", "");
             const float x[4] = {1, 2, 3, 4};
             const int n1 = 2, n2 = 2;
             say("%d\n", s == kCxx ? snap("sn", 2, 2, x) : snap_(t.p(), &n1, &n2, const_cast<float*>(x), t.l()));
             return 0;
         }},
        {Conv::kStringIn, "getch_add_string_", true, 0, {"extra=1"}, [](Side s) {
             F t("extra=5");
             // The command line already says extra=1, and the call adds extra=5. Reading the
             // parameter back afterwards shows which one is found, and that the padding did not
             // become part of the value.
             int r = s == kCxx ? getch_add_string("extra=5")
                               : pick(s, getch_add_string_, getch_add_string__)(t.p(), t.l());
             int v = 0;
             getch("extra", "d", &v, 1);
             say("%d %d\n", r, v);
             return 0;
         }},
        {Conv::kStringIn, "puthed_", false, 0, {"head=o.H"}, [](Side s) {
             F n("n3"), ty("d"), sn("lab"), st("s");
             const int v = 9;
             // puthed_ is given lengths for the name and the type but none for the value. The NUL
             // at index 2 therefore has to end the text: both sides must store "xy", without the z
             // or the blanks behind it.
             char text[8] = {'x', 'y', '\0', 'z', ' ', ' ', ' ', ' '};
             if (s == kCxx) {
                 putch("n3", "d", &v);
                 putch("lab", "s", text);
             } else {
                 puthed_(n.p(), ty.p(), &v, n.l(), ty.l());
                 puthed_(sn.p(), st.p(), text, sn.l(), st.l());
             }
             return 0;
         }},
        {Conv::kStringIn, "putlin_", false, 0, {"head=o.H"}, [](Side s) {
             F l("a line");
             say("%d\n", s == kCxx ? putlin("a line") : putlin_(l.p(), l.l()));
             return 0;
         }},
        {Conv::kStringIn, "auxputlin_", false, 0, {}, [](Side s) {
             // The text has 12 characters and the variable 30. The C++ call supplies the line end
             // in its format, while the entry receives only the text, so it must drop 18 blanks
             // and add the line end itself.
             F t("o"), l("another line", 30);
             auxout("o");
             say("%d\n", s == kCxx ? auxputhead("o", "%s\n", "another line")
                                   : auxputlin_(t.p(), l.p(), t.l(), l.l()));
             return 0;
         }},
        {Conv::kStringIn, "vak_progress_prog_", true, 0, {}, [](Side s) {
             F t("half way");
             say("%d\n", s == kCxx ? vak_progress_prog("half way")
                                   : pick(s, vak_progress_prog_, vak_progress_prog__)(t.p(), t.l()));
             return 0;
         }},
        {Conv::kStringIn, "vak_prog_stat_", true, 0, {}, [](Side s) {
             F t("steps");
             // The entry takes the three numbers by address and the C++ function by value, so they
             // need names here.
             const int i = 3, n = 7, e = 0;
             say("%d\n", s == kCxx ? vak_prog_stat("steps", 3, 7, 0)
                                   : pick(s, vak_prog_stat_, vak_prog_stat__)(t.p(), &i, &n, &e, t.l()));
             return 0;
         }},
        {Conv::kStringIn, "doc_", false, 0, {"x=1"}, [](Side s) {
             F t("# one line of text", 24);
             say("%d\n", s == kCxx ? doc("# one line of text") : doc_(t.p(), t.l()));
             return 0;
         }},
        {Conv::kStringIn, "vak_add_doc_line_", true, 1, {}, [](Side s) -> int {
             // The second line starts with two blanks, which must stay, and ends with four, which
             // must go.
             F a("first line"), b("  second", 12);
             if (s == kCxx) {
                 vak_add_doc_line("first line");
                 vak_add_doc_line("  second");
             } else {
                 pick(s, vak_add_doc_line_, vak_add_doc_line__)(a.p(), a.l());
                 pick(s, vak_add_doc_line_, vak_add_doc_line__)(b.p(), b.l());
             }
             // The documentation lines are printed here, and the process is expected to end with
             // status 1 inside this call. That is why the lambda has no return statement and must
             // spell out its int result to fit Body.
             page_doc();
         }},
        {Conv::kStringIn, "vakwarn_", false, 0, {}, [](Side s) {
             // The percent sign must come out as text. On the C++ side "%s" takes care of that;
             // the entry gets just the message, so it must not use it as a format.
             F m("50% done", 12);
             const int w = -4;
             // The warning is also printed to standard output, without a line end. The equals sign
             // separates it from the result, which is printed later because the call is evaluated
             // first.
             say("=%d\n", s == kCxx ? vakwarn(-4, "%s", "50% done") : vakwarn_(&w, m.p(), m.l()));
             return 0;
         }},
        {Conv::kStringIn, "vakerr_", false, 23, {}, [](Side s) -> int {
             F m("fatal text", 20);
             // The expected outcome comes from erexit, although the entry is named vakerr_. It
             // ends the process; if it returned, the C++ side would fall through into the entry it
             // is being compared with.
             if (s == kCxx) erexit("fatal text");
             vakerr_(m.p(), m.l());
         }},
        {Conv::kStringIn, "erexit_", false, 23, {}, [](Side s) -> int {
             F m("also fatal", 20);
             // The other way round from the row above: erexit_ is measured against vakerr, with
             // the line end given explicitly in the format.
             if (s == kCxx) vakerr("%s\n", "also fatal");
             erexit_(m.p(), m.l());
         }},
        // 3-D layer: keys.
        {Conv::kStringIn, "vak_put_number_keys_", true, 0, {}, [](Side s) {
             F t("o");
             auxout("o");
             // The header format file is named before the key count is set, so the count goes to
             // oh.H in the run's directory, where it is compared.
             vak_put_header_format_tag("o", "oh.H");
             const int n = 3;
             say("%d\n", s == kCxx ? vak_put_number_keys("o", &n)
                                   : pick(s, vak_put_number_keys_, vak_put_number_keys__)(t.p(), &n, t.l()));
             return 0;
         }},
        {Conv::kStringIn, "vak_get_number_keys_", true, 0, {}, [](Side s) {
             F a("dat"), b("nohdr");
             // An odd starting value shows whether the call for "nohdr" sets its output or leaves
             // it alone.
             int n = -5, m = -5;
             auxin("dat");
             auxin("nohdr");
             if (s == kCxx) {
                 // The two calls may run in either order, which does no harm since each has its
                 // own tag and output. n and m are printed by a later statement; read in this
                 // argument list, they could still hold -5.
                 say("%d %d ", vak_get_number_keys("dat", &n), vak_get_number_keys("nohdr", &m));
             } else {
                 auto f = pick(s, vak_get_number_keys_, vak_get_number_keys__);
                 say("%d %d ", f(a.p(), &n, a.l()), f(b.p(), &m, b.l()));
             }
             say("%d %d\n", n, m);
             return 0;
         }},
        {Conv::kStringIn, "vak_put_key_", true, 0, {}, [](Side s) {
             F t("o"), n("cdp"), ty("scalar_int"), f("xdr_int");
             auxout("o");
             vak_put_header_format_tag("o", "oh.H");
             // Two keys are announced but only the first is described, so oh.H is compared in this
             // half-filled state.
             const int two = 2, one = 1;
             vak_put_number_keys("o", &two);
             say("%d\n", s == kCxx ? vak_put_key("o", "cdp", "scalar_int", "xdr_int", &one)
                                   : pick(s, vak_put_key_, vak_put_key__)(t.p(), n.p(), ty.p(), f.p(),
                                                                          &one, t.l(), n.l(), ty.l(),
                                                                          f.l()));
             return 0;
         }},
        {Conv::kStringIn, "vak_get_key_index_", true, 0, {}, [](Side s) {
             F t("dat"), a("c"), b("q");
             auxin("dat");
             // "c" is the third key of dat and "q" is not a key at all. The different starting
             // value for each output does not matter, but neither may be left undefined, as both
             // are printed.
             int i = -1, j = -1;
             if (s == kCxx) {
                 say("%d %d ", vak_get_key_index("dat", "c", &i), vak_get_key_index("dat", "q", &j));
             } else {
                 auto f = pick(s, vak_get_key_index_, vak_get_key_index__);
                 say("%d %d ", f(t.p(), a.p(), &i, t.l(), a.l()), f(t.p(), b.p(), &j, t.l(), b.l()));
             }
             say("%d %d\n", i, j);
             return 0;
         }},
        {Conv::kStringIn, "vak_get_key_first_byte_", true, 0, {}, [](Side s) {
             F t("dat");
             auxin("dat");
             // Two keys of 4 bytes each lie in front of key 3, so its position cannot be confused
             // with that of the first or last key.
             const int k = 3;
             int b = -1;
             int r = s == kCxx ? vak_get_key_first_byte("dat", &k, &b)
                               : pick(s, vak_get_key_first_byte_, vak_get_key_first_byte__)(t.p(), &k, &b,
                                                                                              t.l());
             say("%d %d\n", r, b);
             return 0;
         }},
        {Conv::kStringIn, "vak_get_header_bytes_", true, 0, {}, [](Side s) {
             F t("dat");
             auxin("dat");
             // Four keys of 4 bytes make a header record of 16 bytes. With -1 as the start, a call
             // that fails without setting the value is visible.
             int b = -1;
             int r = s == kCxx ? vak_get_header_bytes("dat", &b)
                               : pick(s, vak_get_header_bytes_, vak_get_header_bytes__)(t.p(), &b, t.l());
             say("%d %d\n", r, b);
             return 0;
         }},
        // 3-D layer: companions, axes and grid windows.
        {Conv::kStringIn, "vak_put_header_format_tag_", true, 0, {}, [](Side s) {
             F t("o"), n("oh.H");
             auxout("o");
             say("%d\n", s == kCxx ? vak_put_header_format_tag("o", "oh.H")
                                   : pick(s, vak_put_header_format_tag_, vak_put_header_format_tag__)(
                                         t.p(), n.p(), t.l(), n.l()));
             return 0;
         }},
        {Conv::kStringIn, "vak_put_grid_format_tag_", true, 0, {}, [](Side s) {
             F t("o"), n("og.H");
             auxout("o");
             say("%d\n", s == kCxx ? vak_put_grid_format_tag("o", "og.H")
                                   : pick(s, vak_put_grid_format_tag_, vak_put_grid_format_tag__)(
                                         t.p(), n.p(), t.l(), n.l()));
             return 0;
         }},
        {Conv::kStringIn, "vak_tag_is_pipe_", true, 0, {}, [](Side s) {
             F a("dat"), b("zz");
             auxin("dat");
             if (s == kCxx) {
                 say("%d %d\n", vak_tag_is_pipe("dat"), vak_tag_is_pipe("zz"));
             } else {
                 auto f = pick(s, vak_tag_is_pipe_, vak_tag_is_pipe__);
                 say("%d %d\n", f(a.p(), a.l()), f(b.p(), b.l()));
             }
             return 0;
         }},
        {Conv::kStringIn, "vak_put_data_axis_par_", true, 0, {}, [](Side s) {
             F t("o"), l("depth", 10);
             auxout("o");
             // Axis 2 gets a length, an origin, a step and a label. The label has 5 characters in
             // a variable of 10, while the tag's has 16, so here swapped hidden lengths would
             // reach past one of the strings.
             const int i = 2, n = 7;
             const float o = 0.25f, d = 12.5f;
             say("%d\n", s == kCxx ? vak_put_data_axis_par("o", &i, &n, &o, &d, "depth")
                                   : pick(s, vak_put_data_axis_par_, vak_put_data_axis_par__)(
                                         t.p(), &i, &n, &o, &d, l.p(), t.l(), l.l()));
             return 0;
         }},
        {Conv::kStringIn, "vak_put_header_axis_par_", true, 0, {}, [](Side s) {
             F t("o"), l("shot", 10);
             auxout("o");
             // Header axes are stored with the header format file, so this must be named before
             // the axis is put.
             vak_put_header_format_tag("o", "oh.H");
             const int i = 2, n = 5;
             const float o = 1.0f, d = 2.0f;
             say("%d\n", s == kCxx ? vak_put_header_axis_par("o", &i, &n, &o, &d, "shot")
                                   : pick(s, vak_put_header_axis_par_, vak_put_header_axis_par__)(
                                         t.p(), &i, &n, &o, &d, l.p(), t.l(), l.l()));
             return 0;
         }},
        {Conv::kStringIn, "vak_put_grid_axis_par_", true, 0, {}, [](Side s) {
             F t("o"), l("cmp", 10);
             auxout("o");
             // Unlike in the header row above, no companion file is named first, so the row also
             // covers how the call behaves on a data set without a grid format tag.
             const int i = 3, n = 4;
             const float o = -1.5f, d = 0.5f;
             say("%d\n", s == kCxx ? vak_put_grid_axis_par("o", &i, &n, &o, &d, "cmp")
                                   : pick(s, vak_put_grid_axis_par_, vak_put_grid_axis_par__)(
                                         t.p(), &i, &n, &o, &d, l.p(), t.l(), l.l()));
             return 0;
         }},
        {Conv::kStringIn, "vak_get_number_data_axes_", true, 0, {}, [](Side s) {
             F t("dat");
             auxin("dat");
             int n = -1;
             int r = s == kCxx ? vak_get_number_data_axes("dat", &n)
                               : pick(s, vak_get_number_data_axes_, vak_get_number_data_axes__)(t.p(), &n,
                                                                                                  t.l());
             say("%d %d\n", r, n);
             return 0;
         }},
        {Conv::kStringIn, "vak_get_number_header_axes_", true, 0, {}, [](Side s) {
             F t("dat");
             auxin("dat");
             int n = -1;
             int r = s == kCxx ? vak_get_number_header_axes("dat", &n)
                               : pick(s, vak_get_number_header_axes_, vak_get_number_header_axes__)(
                                     t.p(), &n, t.l());
             say("%d %d\n", r, n);
             return 0;
         }},
        {Conv::kStringIn, "vak_get_number_grid_axes_", true, 0, {}, [](Side s) {
             F t("dat");
             auxin("dat");
             int n = -1;
             int r = s == kCxx ? vak_get_number_grid_axes("dat", &n)
                               : pick(s, vak_get_number_grid_axes_, vak_get_number_grid_axes__)(t.p(), &n,
                                                                                                  t.l());
             say("%d %d\n", r, n);
             return 0;
         }},
        {Conv::kStringIn, "vak_get_grid_window_", true, 0, {}, [](Side s) {
             F a("dat"), b("reg");
             auxin("dat");
             auxin("reg");
             // nd counts the data axis as well, while the arrays hold only axes 2 and 3, hence two
             // entries for nd = 3. The window takes cells 1 and 2 of both rows, which hold 4 3 and
             // 1 5.
             const int nd = 3, ng[2] = {3, 2}, nw[2] = {2, 2}, fw[2] = {1, 0}, jw[2] = {1, 1};
             // The regular 4 x 3 grid has no stored cells, so the numbers for this window, cells 2
             // and 3 of rows 1 and 2, cannot come from a file.
             const int rn[2] = {4, 3}, rw[2] = {2, 2}, rf[2] = {2, 1}, rj[2] = {1, 1};
             int v[4] = {}, w[4] = {};
             if (s == kCxx) {
                 say("%d %d", vak_get_grid_window("dat", &nd, ng, nw, fw, jw, v),
                     vak_get_grid_window("reg", &nd, rn, rw, rf, rj, w));
             } else {
                 auto f = pick(s, vak_get_grid_window_, vak_get_grid_window__);
                 say("%d %d", f(a.p(), &nd, ng, nw, fw, jw, v, a.l()), f(b.p(), &nd, rn, rw, rf, rj, w, b.l()));
             }
             say_ints(v, 4);
             say_ints(w, 4);
             return 0;
         }},
        {Conv::kStringIn, "vak_put_grid_window_", true, 0, {}, [](Side s) {
             F t("o");
             auxout("o");
             // The grid file has to be named before values can be put into it. The window then
             // fills the whole 2 x 2 grid with four different numbers.
             vak_put_grid_format_tag("o", "og.H");
             const int nd = 3, ng[2] = {2, 2}, nw[2] = {2, 2}, fw[2] = {0, 0}, jw[2] = {1, 1};
             const int v[4] = {4, 3, 2, 1};
             say("%d\n", s == kCxx ? vak_put_grid_window("o", &nd, ng, nw, fw, jw, v)
                                   : pick(s, vak_put_grid_window_, vak_put_grid_window__)(
                                         t.p(), &nd, ng, nw, fw, jw, v, t.l()));
             return 0;
         }},
        // 3-D layer: header values.
        {Conv::kStringIn, "vak_put_val_by_index_", true, 0, {}, [](Side s) {
             F t("o");
             make_keyed_output();
             // Key 2 of the output is the float key y, so v is float. Two values go to records 2
             // and 3; nothing has been written for record 1, and the header file is compared with
             // whatever stands there.
             const int rec = 2, key = 2, n = 2;
             const float v[2] = {1.25f, -3.5f};
             say("%d\n", s == kCxx ? vak_put_val_by_index("o", &rec, &key, &n, v)
                                   : pick(s, vak_put_val_by_index_, vak_put_val_by_index__)(t.p(), &rec, &key,
                                                                                            &n, v, t.l()));
             return 0;
         }},
        {Conv::kStringIn, "vak_get_val_by_index_", true, 0, {}, [](Side s) {
             F t("dat");
             auxin("dat");
             // Records 3 to 5 are the last three, and key 2 holds 9, 13 and 17 in them: word (3 -
             // 1) * 4 + 1, then 4 further each time.
             const int rec = 3, key = 2, n = 3;
             int v[3] = {};
             say("%d", s == kCxx ? vak_get_val_by_index("dat", &rec, &key, &n, v)
                                 : pick(s, vak_get_val_by_index_, vak_get_val_by_index__)(t.p(), &rec, &key,
                                                                                          &n, v, t.l()));
             say_ints(v, 3);
             return 0;
         }},
        {Conv::kStringIn, "vak_put_val_by_name_", true, 0, {}, [](Side s) {
             F t("o"), k("x"), u("nope");
             make_keyed_output();
             // The key x is an integer key, so v is int. "nope" was never defined, so the result
             // for an unknown name is compared as well as the one for success.
             const int rec = 1, n = 3;
             const int v[3] = {7, 8, 9};
             if (s == kCxx) {
                 say("%d %d\n", vak_put_val_by_name("o", &rec, "x", &n, v),
                     vak_put_val_by_name("o", &rec, "nope", &n, v));
             } else {
                 auto f = pick(s, vak_put_val_by_name_, vak_put_val_by_name__);
                 say("%d %d\n", f(t.p(), &rec, k.p(), &n, v, t.l(), k.l()),
                     f(t.p(), &rec, u.p(), &n, v, t.l(), u.l()));
             }
             return 0;
         }},
        {Conv::kStringIn, "vak_get_val_by_name_", true, 0, {}, [](Side s) {
             F t("dat"), k("d");
             auxin("dat");
             // Key "d" is the fourth, so records 2 and 3 hold 7 and 11. Looking the key up by name
             // must lead to the same words as its index would.
             const int rec = 2, n = 2;
             int v[2] = {};
             say("%d", s == kCxx ? vak_get_val_by_name("dat", &rec, "d", &n, v)
                                 : pick(s, vak_get_val_by_name_, vak_get_val_by_name__)(t.p(), &rec, k.p(), &n,
                                                                                        v, t.l(), k.l()));
             say_ints(v, 2);
             return 0;
         }},
        {Conv::kStringIn, "vak_get_val_headers_", true, 0, {}, [](Side s) {
             F t("dat");
             auxin("dat");
             const int rec = 4, n = 2;
             // Two records of four 4-byte keys are 32 bytes, exactly this buffer. They are words
             // 12 to 19 of h.H@, printed as raw bytes because the keys are of mixed types.
             char v[32] = {};
             say("%d ", s == kCxx ? vak_get_val_headers("dat", &rec, &n, v)
                                  : pick(s, vak_get_val_headers_, vak_get_val_headers__)(t.p(), &rec, &n, v,
                                                                                         t.l()));
             say_bytes(v, 32);
             return 0;
         }},
        {Conv::kStringIn, "vak_put_val_headers_", true, 0, {}, [](Side s) {
             F t("o");
             make_keyed_output();
             const int rec = 1, n = 2;
             // Two records of two 4-byte keys: "abcdefgh" is the first and "ijklmnop" the second.
             // With sixteen different bytes, a swap within a word or between records is visible in
             // the file.
             const char v[16] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'};
             say("%d\n", s == kCxx ? vak_put_val_headers("o", &rec, &n, v)
                                   : pick(s, vak_put_val_headers_, vak_put_val_headers__)(t.p(), &rec, &n, v,
                                                                                          t.l()));
             return 0;
         }},
        {Conv::kStringIn, "vak_extract_val_by_index_", true, 0, {}, [](Side s) {
             F t("dat");
             auxin("dat");
             // The block stands for three records of 16 bytes, and each byte holds its offset. Key
             // 4 occupies offsets 12 to 15 of a record, so its bytes are 0c to 0f, 1c to 1f and 2c
             // to 2f.
             char block[48];
             for (int i = 0; i < 48; ++i) block[i] = static_cast<char>(i);
             const int key = 4, n = 3;
             char v[12] = {};
             say("%d ", s == kCxx ? vak_extract_val_by_index("dat", &key, &n, v, block)
                                  : pick(s, vak_extract_val_by_index_, vak_extract_val_by_index__)(
                                        t.p(), &key, &n, v, block, t.l()));
             say_bytes(v, 12);
             return 0;
         }},
        {Conv::kStringIn, "vak_insert_val_by_index_", true, 0, {}, [](Side s) {
             F t("dat");
             auxin("dat");
             // Starting from zeros, key 2 covers offsets 4 to 7, 20 to 23 and 36 to 39. The whole
             // block is printed afterwards, so a byte written outside these places is caught too.
             char block[48] = {};
             const int key = 2, n = 3;
             const char v[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
             say("%d ", s == kCxx ? vak_insert_val_by_index("dat", &key, &n, v, block)
                                  : pick(s, vak_insert_val_by_index_, vak_insert_val_by_index__)(
                                        t.p(), &key, &n, v, block, t.l()));
             say_bytes(block, 48);
             return 0;
         }},
        // 3-D layer: marks and copies.
        {Conv::kStringIn, "vak_set_no_headers_", true, 0, {}, [](Side s) {
             F t("o");
             auxout("o");
             say("%d\n", s == kCxx ? vak_set_no_headers("o")
                                   : pick(s, vak_set_no_headers_, vak_set_no_headers__)(t.p(), t.l()));
             return 0;
         }},
        {Conv::kStringIn, "vak_set_no_grid_", true, 0, {}, [](Side s) {
             F t("o");
             auxout("o");
             say("%d\n", s == kCxx ? vak_set_no_grid("o")
                                   : pick(s, vak_set_no_grid_, vak_set_no_grid__)(t.p(), t.l()));
             return 0;
         }},
        {Conv::kStringIn, "vak_set_regular_grid_", true, 0, {}, [](Side s) {
             F t("o");
             auxout("o");
             // The mark for a regular grid is set on a data set that has a grid format file,
             // unlike the two rows above, which mark the absence of one.
             vak_put_grid_format_tag("o", "og.H");
             say("%d\n", s == kCxx ? vak_set_regular_grid("o")
                                   : pick(s, vak_set_regular_grid_, vak_set_regular_grid__)(t.p(), t.l()));
             return 0;
         }},
        {Conv::kStringIn, "vak_copy_data_pointer_", true, 0, {}, [](Side s) {
             F a("dat"), b("o");
             auxin("dat");
             auxout("o");
             say("%d\n", s == kCxx ? vak_copy_data_pointer("dat", "o")
                                   : pick(s, vak_copy_data_pointer_, vak_copy_data_pointer__)(a.p(), b.p(),
                                                                                              a.l(), b.l()));
             return 0;
         }},
        {Conv::kStringIn, "vak_copy_header_keys_", true, 0, {}, [](Side s) {
             F a("dat"), b("o");
             auxin("dat");
             auxout("o");
             // The output needs its own header format file before keys can be copied into it,
             // otherwise there is no place for them.
             vak_put_header_format_tag("o", "oh.H");
             say("%d\n", s == kCxx ? vak_copy_header_keys("dat", "o")
                                   : pick(s, vak_copy_header_keys_, vak_copy_header_keys__)(a.p(), b.p(), a.l(),
                                                                                            b.l()));
             return 0;
         }},
        {Conv::kStringIn, "vak_copy_hff_", true, 0, {}, [](Side s) {
             F a("dat"), b("o");
             auxin("dat");
             auxout("o");
             vak_put_header_format_tag("o", "oh.H");
             say("%d\n", s == kCxx ? vak_copy_hff("dat", "o")
                                   : pick(s, vak_copy_hff_, vak_copy_hff__)(a.p(), b.p(), a.l(), b.l()));
             return 0;
         }},
        {Conv::kStringIn, "vak_copy_gff_", true, 0, {}, [](Side s) {
             F a("dat"), b("o");
             auxin("dat");
             auxout("o");
             vak_put_grid_format_tag("o", "og.H");
             say("%d\n", s == kCxx ? vak_copy_gff("dat", "o")
                                   : pick(s, vak_copy_gff_, vak_copy_gff__)(a.p(), b.p(), a.l(), b.l()));
             return 0;
         }},
        {Conv::kStringIn, "vak_copy_grid_", true, 0, {}, [](Side s) {
             F a("dat"), b("o");
             auxin("dat");
             auxout("o");
             vak_put_grid_format_tag("o", "og.H");
             say("%d\n", s == kCxx ? vak_copy_grid("dat", "o")
                                   : pick(s, vak_copy_grid_, vak_copy_grid__)(a.p(), b.p(), a.l(), b.l()));
             return 0;
         }},
        // 3-D layer: reordering.
        {Conv::kStringIn, "vak_reorder_data_", true, 0, {}, [](Side s) {
             F a("src"), b("dst");
             auxin("src");
             auxout("dst");
             // Records are counted from 1, as the 5 for the last of five shows. The result is E,
             // A, B, B: 32 bytes, with record 2 used twice and records 3 and 4 left out.
             const int order[4] = {5, 1, 2, 2}, n2h = 4, tsize = 8;
             say("%d\n", s == kCxx ? vak_reorder_data("src", "dst", 4, 8, order)
                                   : pick(s, vak_reorder_data_, vak_reorder_data__)(a.p(), b.p(), &n2h, &tsize,
                                                                                    order, a.l(), b.l()));
             return 0;
         }},
        {Conv::kStringIn, "vak_reorder_data_fast_", false, 0, {}, [](Side s) {
             F a("src"), b("dst");
             auxin("src");
             auxout("dst");
             // Gives C, A, B, C. The repeated record is not next to its first use here, so the
             // input has to be read backwards or kept. The entry takes the last argument by
             // address, like the other numbers.
             const int order[4] = {3, 1, 2, 3}, n2h = 4, tsize = 8, mb = 1;
             say("%d\n", s == kCxx ? vak_reorder_data_fast("src", "dst", 4, 8, order, 1)
                                   : vak_reorder_data_fast_(a.p(), b.p(), &n2h, &tsize, order, &mb, a.l(), b.l()));
             return 0;
         }},

        // ---- copied string --------------------------------------------------
        {Conv::kCopied, "putch_", false, 0, {"head=o.H"}, [](Side s) {
             // Each variable has a length of its own, unlike the 16 used elsewhere, so mixed-up
             // hidden lengths would show. The value "abc" carries three blanks that must not reach
             // the history.
             F n("n2", 8), ti("i", 2), ts("s", 4), sn("lab", 8), sv("abc   ", 6);
             const int v = 7;
             if (s == kCxx) {
                 say("%d %d\n", putch("n2", "i", &v), putch("lab", "s", "abc"));
             } else {
                 // Hidden lengths are signed here. The bare 2, 4 and 6 repeat the sizes given to
                 // ti, ts and sv above, so both places must change together. A number has no
                 // length of its own, so the first call passes two and the second three.
                 say("%d %d\n", putch_(n.p(), ti.p(), &v, static_cast<std::int32_t>(n.l()), 2),
                     putch_(sn.p(), ts.p(), sv.p(), static_cast<std::int32_t>(sn.l()), 4, 6));
             }
             return 0;
         }},
        {Conv::kCopied, "auxputch_", false, 0, {}, [](Side s) {
             // The numbers in the calls below repeat these sizes: 8 for the names, 2 and 4 for the
             // types, 5 for the text value and 4 for the tag.
             F n("n2", 8), ti("i", 2), ts("s", 4), sn("lab", 8), sv("xyz  ", 5), t("o", 4);
             auxout("o");
             const int v = 11;
             if (s == kCxx) {
                 say("%d %d\n", auxputch("n2", "i", &v, "o"), auxputch("lab", "s", "xyz", "o"));
             } else {
                 // The tag's length is the third hidden length for type "i",
                 // the fourth for type "s".
                 say("%d %d\n", auxputch_(n.p(), ti.p(), &v, t.p(), 8, 2, 4),
                     auxputch_(sn.p(), ts.p(), sv.p(), t.p(), 8, 4, 5, 4));
             }
             return 0;
         }},

        // ---- string in and out ----------------------------------------------
        {Conv::kInOut, "grab_history_", true, 0, {}, [](Side s) {
             F t("nohdr"), b("old text", 24);
             // The history of nohdr has 19 characters, more than the 12 allowed, although the
             // variable could hold 24. The limit comes from nmax, not from the variable.
             const int nmax = 12;
             int n = -1;
             if (s == kCxx) {
                 // One byte more than the variable for the NUL, with zeros throughout, so c_str()
                 // below always finds an end. "old text" is the trimmed content the entry starts
                 // with.
                 std::string w(25, '\0');
                 std::memcpy(w.data(), "old text", 8);
                 grab_history("nohdr", w.data(), 12, &n);
                 say_inout(w.c_str(), 24);
             } else {
                 pick(s, grab_history_, grab_history__)(t.p(), b.p(), &nmax, &n, t.l(), b.l());
                 say_var(b.p(), b.l());
             }
             say("%d\n", n);
             return 0;
         }},
        {Conv::kInOut, "slice_", false, 0, {}, [](Side s) {
             F n("sl", 8);
             // Six floats as 3 x 2. The name variable is printed after the call because this
             // convention writes it back, and blanks must again follow "sl".
             const float x[6] = {1, 2, 3, 4, 5, 6};
             const int es = 4, n1 = 3, n2 = 2;
             if (s == kCxx) {
                 say("%d ", slice("sl", 4, 3, 2, x));
                 say_inout("sl", 8);
             } else {
                 say("%d ", slice_(n.p(), &es, &n1, &n2, const_cast<float*>(x), n.l()));
                 say_var(n.p(), n.l());
             }
             return 0;
         }},
        {Conv::kInOut, "datapath_", false, 0, {}, [](Side s) {
             // The first variable is shorter than a usual temporary path and the second longer, so
             // both cutting and padding are covered. The full length is reported each time. It is
             // printed too, so the temporary directories of two runs must have names of equal
             // length and the same first ten characters.
             F a("", 10), b("", 120);
             if (s == kCxx) {
                 std::string p;
                 datapath(p);
                 say("%zu ", p.size());
                 say_inout(p, 10);
                 say("%zu ", p.size());
                 say_inout(p, 120);
             } else {
                 say("%d ", datapath_(a.p(), a.l()));
                 say_var(a.p(), a.l());
                 say("%d ", datapath_(b.p(), b.l()));
                 say_var(b.p(), b.l());
             }
             return 0;
         }},
        {Conv::kInOut, "mkrandom_string_", false, 0, {}, [](Side s) {
             F in("pre", 8), out("", 20);
             std::string r;
             if (s == kCxx) {
                 mkrandom_string("pre", r);
             } else {
                 mkrandom_string_(in.p(), out.p(), in.l(), out.l());
                 r = out.v;
                 // Removes the padding so that the size is that of the text. If the variable were
                 // all blanks, find_last_not_of would give npos, and npos + 1 wraps to 0, which
                 // erases everything.
                 r.erase(r.find_last_not_of(' ') + 1);
             }
             // The random part differs from run to run: its length and the
             // text before it are compared.
             say("%zu %s\n", r.size(), r.substr(0, 3).c_str());
             return 0;
         }},
        {Conv::kInOut, "vak_prog_", true, 0, {}, [](Side s) {
             // The program is "./prog", so its base name fills the first variable exactly, with no
             // room for a NUL, and leaves six blanks in the second.
             F a("", 4), b("", 10);
             if (s == kCxx) {
                 std::string w(64, '\0');
                 say("%d ", vak_prog(w.data()));
                 say_inout(w.c_str(), 4);
                 say_inout(w.c_str(), 10);
             } else {
                 auto f = pick(s, vak_prog_, vak_prog__);
                 say("%d ", f(a.p(), a.l()));
                 // The second call only fills the longer variable. Its result is not printed,
                 // because the C++ side calls vak_prog once and prints a single number.
                 f(b.p(), b.l());
                 say_var(a.p(), a.l());
                 say_var(b.p(), b.l());
             }
             return 0;
         }},
        {Conv::kInOut, "vakarg_", false, 0, {"abc"}, [](Side s) {
             // Index 0 is the program, 1 is "abc", and 2 lies past the end.
             for (int i : {0, 1, 2}) {
                 F a("keep", 8);
                 a.v[1] = '\0';  // the NUL test is not made: the work copy is "k"
                 if (s == kCxx) {
                     // Zeros after the k give the C++ side the same starting text as the entry's
                     // work copy. For index 2 both must therefore show "k" and seven blanks.
                     std::string w(64, '\0');
                     w[0] = 'k';
                     say("%d ", vakarg(i, w.data()));
                     say_inout(w.c_str(), 8);
                 } else {
                     say("%d ", vakarg_(&i, a.p(), a.l()));
                     say_var(a.p(), a.l());
                 }
             }
             return 0;
         }},
        {Conv::kInOut, "vak_get_header_format_tag_", true, 0, {}, [](Side s) {
             auxin("dat");
             auxin("nohdr");
             for (const char* tag : {"dat", "nohdr"}) {
                 F t(tag), n("ab", 200);
                 // Ends the starting text after "a", the same as w on the C++ side. "nohdr" has
                 // hff=-1, and printing the variable afterwards shows whether the old text stayed
                 // or was replaced.
                 n.v[1] = '\0';
                 if (s == kCxx) {
                     std::string w = "a";
                     say("%d ", vak_get_header_format_tag(tag, w));
                     say_inout(w, 200);
                 } else {
                     say("%d ", pick(s, vak_get_header_format_tag_, vak_get_header_format_tag__)(
                                    t.p(), n.p(), t.l(), n.l()));
                     say_var(n.p(), n.l());
                 }
             }
             return 0;
         }},
        {Conv::kInOut, "vak_get_grid_format_tag_", true, 0, {}, [](Side s) {
             auxin("dat");
             auxin("nohdr");
             for (const char* tag : {"dat", "nohdr"}) {
                 F t(tag), n("ab", 200);
                 // Same start as in the header row: "a" on both sides, so the answer for "nohdr",
                 // with gff=-1, can be compared whether or not the call changes it.
                 n.v[1] = '\0';
                 if (s == kCxx) {
                     std::string w = "a";
                     int r = vak_get_grid_format_tag(tag, w);
                     say("%d ", r);
                     say_inout(w, 200);
                 } else {
                     say("%d ", pick(s, vak_get_grid_format_tag_, vak_get_grid_format_tag__)(
                                    t.p(), n.p(), t.l(), n.l()));
                     say_var(n.p(), n.l());
                 }
             }
             return 0;
         }},
        {Conv::kInOut, "vak_get_key_name_", true, 0, {}, [](Side s) {
             // dat has four keys, so 3 is found and 9 is not. The variable has 12 characters, far
             // more than the one-letter name, so the rest must be blank.
             return key_word(s, vak_get_key_name, vak_get_key_name_, vak_get_key_name__, {3, 9}, 12);
         }},
        {Conv::kInOut, "vak_get_key_type_", true, 0, {}, [](Side s) {
             // The type of key 3, "scalar_float", has 12 characters and needs four blanks in this
             // variable.
             return key_word(s, vak_get_key_type, vak_get_key_type_, vak_get_key_type__, {3, 9}, 16);
         }},
        {Conv::kInOut, "vak_get_key_fmt_", true, 0, {}, [](Side s) {
             return key_word(s, vak_get_key_fmt, vak_get_key_fmt_, vak_get_key_fmt__, {1, 9}, 12);
         }},
        {Conv::kInOut, "vak_get_data_axis_par_", true, 0, {}, [](Side s) {
             F t("dat");
             auxin("dat");
             // Axis 1 has all four parameters in dat, axis 2 only its length, and axis 5 none.
             // Together they show what each output becomes when its parameter is missing.
             for (int i : {1, 2, 5}) {
                 F w("old", 8);
                 w.v[2] = '\0';
                 int n = -1;
                 float o = -1, d = -1;
                 if (s == kCxx) {
                     std::string text = "ol";
                     // The outputs are printed by the next statement. In the same argument list
                     // they might be read before the call had set them.
                     say("%d ", vak_get_data_axis_par("dat", &i, &n, &o, &d, text));
                     say("%d %g %g ", n, o, d);
                     say_inout(text, 8);
                 } else {
                     say("%d ", pick(s, vak_get_data_axis_par_, vak_get_data_axis_par__)(t.p(), &i, &n, &o, &d,
                                                                                         w.p(), t.l(), w.l()));
                     say("%d %g %g ", n, o, d);
                     say_var(w.p(), w.l());
                 }
             }
             return 0;
         }},
        {Conv::kInOut, "vak_get_header_axis_par_", true, 0, {}, [](Side s) {
             auxin("dat");
             auxin("nohdr");
             // dat's header file gives axis 2 as length 5, origin 1, step 1 and label "trace";
             // nohdr has no header file, so the outputs may keep their -1 and "ol".
             for (const char* tag : {"dat", "nohdr"}) {
                 F t(tag), w("old", 8);
                 w.v[2] = '\0';
                 const int i = 2;
                 int n = -1;
                 float o = -1, d = -1;
                 if (s == kCxx) {
                     std::string text = "ol";
                     say("%d ", vak_get_header_axis_par(tag, &i, &n, &o, &d, text));
                     say("%d %g %g ", n, o, d);
                     say_inout(text, 8);
                 } else {
                     say("%d ", pick(s, vak_get_header_axis_par_, vak_get_header_axis_par__)(
                                    t.p(), &i, &n, &o, &d, w.p(), t.l(), w.l()));
                     say("%d %g %g ", n, o, d);
                     say_var(w.p(), w.l());
                 }
             }
             return 0;
         }},
        {Conv::kInOut, "vak_get_grid_axis_par_", true, 0, {}, [](Side s) {
             auxin("dat");
             auxin("nohdr");
             // The grid file of dat describes axis 2 with n2_grid=3, o2_grid=10, d2_grid=5 and the
             // label "cmp". These are different from its header axis 2, so reading the wrong
             // companion would be noticed.
             for (const char* tag : {"dat", "nohdr"}) {
                 F t(tag), w("old", 8);
                 w.v[2] = '\0';
                 const int i = 2;
                 int n = -1;
                 float o = -1, d = -1;
                 if (s == kCxx) {
                     std::string text = "ol";
                     say("%d ", vak_get_grid_axis_par(tag, &i, &n, &o, &d, text));
                     say("%d %g %g ", n, o, d);
                     say_inout(text, 8);
                 } else {
                     say("%d ", pick(s, vak_get_grid_axis_par_, vak_get_grid_axis_par__)(
                                    t.p(), &i, &n, &o, &d, w.p(), t.l(), w.l()));
                     say("%d %g %g ", n, o, d);
                     say_var(w.p(), w.l());
                 }
             }
             return 0;
         }},

        // ---- fetched value --------------------------------------------------
        {Conv::kFetched, "getch_", false, 0, {"mode=tomadj", "n=7"}, [](Side s) {
             F n("mode", 8), ts("s", 1), ti("d", 1), nn("n", 4);
             // "tomadj" fills a exactly, leaving no place for a NUL. In b it takes six characters
             // and a NUL, and the last three places are not touched.
             char a[6], b[10];
             // The underscores make untouched bytes visible: b must end as tomadj, NUL and three
             // underscores.
             std::memcpy(b, "__________", 10);
             int v = 0;
             if (s == kCxx) {
                 say("%d %d %d ", getch("mode", "s", a, 6), getch("mode", "s", b, 10), getch("n", "d", &v, 1));
             } else {
                 // The value's own length comes third and is passed for strings only; the call for
                 // a number ends after the lengths of the name and the type.
                 say("%d %d %d ", getch_(n.p(), ts.p(), a, n.l(), ts.l(), 6u),
                     getch_(n.p(), ts.p(), b, n.l(), ts.l(), 10u), getch_(nn.p(), ti.p(), &v, nn.l(), ti.l()));
             }
             say("%d ", v);
             say_var(a, 6);
             say_var(b, 10);
             return 0;
         }},
        {Conv::kFetched, "fetch_", false, 0, {"stdin=dat"}, [](Side s) {
             F n("label1", 8), ts("s", 1), ti("d", 1), nn("n2", 4);
             char a[8];
             // label1 is "time", so four letters and a NUL are stored and the three underscores
             // behind them must survive.
             std::memcpy(a, "________", 8);
             int v = 0;
             if (s == kCxx)
                 say("%d %d ", fetch("label1", "s", a, 8), fetch("n2", "d", &v, 1));
             else
                 say("%d %d ", fetch_(n.p(), ts.p(), a, n.l(), ts.l(), 8u), fetch_(nn.p(), ti.p(), &v, nn.l(), ti.l()));
             say("%d ", v);
             say_var(a, 8);
             return 0;
         }},
        {Conv::kFetched, "hetch_", false, 0, {"stdin=dat", "n2=9"}, [](Side s) {
             // n2 is 9 on the command line and 3 in dat, so the printed value shows which source
             // was used. o1 is given only in dat, as 0.5.
             F nn("n2", 4), ti("d", 1), no("o1", 4), tf("f", 1);
             int v = 0;
             float o = 0;
             if (s == kCxx)
                 say("%d %d ", hetch("n2", "d", &v, 1), hetch("o1", "f", &o, 1));
             else
                 say("%d %d ", hetch_(nn.p(), ti.p(), &v, nn.l(), ti.l()), hetch_(no.p(), tf.p(), &o, no.l(), tf.l()));
             say("%d %g\n", v, o);
             return 0;
         }},
        {Conv::kFetched, "tetch_", false, 0, {"stdin=dat", "n2=9"}, [](Side s) {
             // The same conflict over n2 as in the row above, while n1 appears only in dat. The
             // two functions thus run on the same input, and each entry must follow its own.
             F nn("n2", 4), ti("d", 1), no("n1", 4);
             int v = 0, w = 0;
             if (s == kCxx)
                 say("%d %d ", tetch("n2", "d", &v, 1), tetch("n1", "d", &w, 1));
             else
                 say("%d %d ", tetch_(nn.p(), ti.p(), &v, nn.l(), ti.l()), tetch_(no.p(), ti.p(), &w, no.l(), ti.l()));
             say("%d %d\n", v, w);
             return 0;
         }},
        {Conv::kFetched, "auxpar_", false, 0, {}, [](Side s) {
             F n("label1", 8), ts("s", 1), nn("d1", 4), tf("f", 1), t("dat", 6);
             // Six places for "time": the text, a NUL and one underscore left from the fill below.
             char a[6];
             std::memcpy(a, "______", 6);
             float d = 0;
             if (s == kCxx) {
                 say("%d %d ", auxpar("label1", "s", a, "dat", 6), auxpar("d1", "f", &d, "dat", 1));
             } else {
                 // The tag's length is the fourth hidden length for type "s",
                 // the third otherwise.
                 say("%d %d ", auxpar_(n.p(), ts.p(), a, t.p(), 8, 1, 6, 6),
                     auxpar_(nn.p(), tf.p(), &d, t.p(), 4, 1, 6));
             }
             say("%g ", d);
             say_var(a, 6);
             return 0;
         }},

        // ---- numbers only or no arguments -----------------------------------
        {Conv::kNumbers, "head_", false, 0, {"head=o.H"}, [](Side s) {
             int fd = s == kCxx ? fdof(vak_head()) : head_();
             say("%d\n", fd >= 0);
             // A line put after the call shows that the history is still open and that both ways
             // lead to the same file, o.H.
             putlin("after head");
             return 0;
         }},
        {Conv::kNumbers, "input_", false, 0, {"stdin=dat"}, [](Side s) {
             int fd = s == kCxx ? fdof(input()) : input_();
             char b[8];
             // Reading through the tag "in" proves that the call connected it to dat. The bytes
             // are printed in a statement of their own, after the read has filled b.
             say("%d %lld ", fd >= 0, static_cast<long long>(sreed("in", b, 8)));
             say_bytes(b, 8);
             return 0;
         }},
        {Conv::kNumbers, "output_", false, 0, {"stdout=o.H"}, [](Side s) {
             int fd = s == kCxx ? fdof(output()) : output_();
             const char x[4] = {'w', 'x', 'y', 'z'};
             // The write goes through the tag "out", which the call must have opened. The four
             // bytes and the history are compared as files.
             say("%d %lld\n", fd >= 0, static_cast<long long>(srite("out", x, 4)));
             return 0;
         }},
        {Conv::kNumbers, "hclose_", false, 0, {"head=o.H"}, [](Side s) {
             // Written before the close, so the line must be in o.H even though nothing else is
             // put there afterwards.
             putlin("before close");
             say("%d\n", s == kCxx ? hclose() : hclose_());
             return 0;
         }},
        {Conv::kNumbers, "vak_begin_prog_", true, 0, {}, [](Side s) {
             say("%d\n", s == kCxx ? vak_begin_prog() : pick(s, vak_begin_prog_, vak_begin_prog__)());
             return 0;
         }},
        {Conv::kNumbers, "vak_end_prog_", true, 0, {}, [](Side s) {
             say("%d\n", s == kCxx ? vak_end_prog() : pick(s, vak_end_prog_, vak_end_prog__)());
             return 0;
         }},
        {Conv::kNumbers, "noieeeinterupt_", false, 0, {}, [](Side s) {
             say("%d\n", s == kCxx ? noieeeinterupt() : noieeeinterupt_());
             return 0;
         }},
        {Conv::kNumbers, "initpar_", false, 0, {}, [](Side s) {
             if (s == kCxx)
                 finitpar();
             else
                 initpar_();
             // Prints the words the library keeps, in order, then checks that a null pointer
             // follows the last, as for the argv of main.
             for (int i = 0; i < vakxargc; ++i) say("[%s]", vakxargv[i]);
             say("%d\n", vakxargv[vakxargc] == nullptr);
             return 0;
         }},
        {Conv::kNumbers, "exit_", false, 7, {}, [](Side s) -> int {
             // No line end follows, so the text is likely still in the buffer when the exit call
             // comes. The flush in run_side is never reached, so the exit itself must get
             // "buffered " out.
             std::printf("buffered ");
             const int st = 7;
             // Does not return. If it did, the C++ side would go on into exit_ and the comparison
             // would prove nothing.
             if (s == kCxx) fexit(7);
             exit_(&st);
         }},
        {Conv::kNumbers, "fsbrk_", false, 0, {}, [](Side s) {
             const int n = 1 << 20, zero = 0;
             std::int64_t a = s == kCxx ? vakloc(fsbrk(n)) : fsbrk_(&n);
             auto* p = reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(a));
             // Writing all 1048576 bytes proves the block is really that large. The values run
             // through 0 to 255 in 256 steps because 7 is odd, which adds up to 32640 each time
             // and 133693440 over the 4096 rounds.
             for (int i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(i * 7);
             long sum = 0;
             for (int i = 0; i < n; ++i) sum += p[i];
             // The block is released with the C library's free, so it has to come from the malloc
             // family.
             std::free(p);
             // The address for a size of zero is printed in full and must thus be the same in both
             // processes, unlike that of a real block, which is only used.
             std::int64_t z = s == kCxx ? vakloc(fsbrk(0)) : fsbrk_(&zero);
             say("%ld %lld\n", sum, static_cast<long long>(z));
             return 0;
         }},
        {Conv::kNumbers, "fortalloc_", false, 0, {}, [](Side s) {
             static double base[2];
             // No bytes at all, a single one, an odd size that is no multiple of 8, and a larger
             // block.
             for (int len : {0, 1, 13, 4096}) {
                 std::int64_t i = s == kCxx ? fortalloc(base, len) : fortalloc_(base, &len);
                 // The index counts bytes from base and starts at 1, so index 1 is base itself and
                 // the block begins at base + i - 1. The sum is done on integers, because the
                 // block lies outside the array base.
                 auto* p = reinterpret_cast<unsigned char*>(reinterpret_cast<std::uintptr_t>(base) +
                                                            static_cast<std::uintptr_t>(i - 1));
                 for (int k = 0; k < len; ++k) p[k] = static_cast<unsigned char>(k + len);
                 bool same = true;
                 for (int k = 0; k < len; ++k) same = same && p[k] == static_cast<unsigned char>(k + len);
                 // The address differs from run to run, so only its properties are printed:
                 // whether the bytes kept their values and whether it is a multiple of 8. The
                 // contents were checked beforehand, since the block is freed within this very
                 // call.
                 say("%d %d %d %d\n", len, same, vakloc(p) % 8 == 0, fortfree(p));
             }
             return 0;
         }},
        {Conv::kNumbers, "fortfree_", false, 0, {}, [](Side s) {
             char base[1];
             for (int len : {0, 24}) {
                 // Both sides allocate with the C++ function, so the release is the only
                 // difference. A block of length 0 must be released like any other.
                 std::int64_t i = fortalloc(base, len);
                 auto* p = reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(base) +
                                                   static_cast<std::uintptr_t>(i - 1));
                 if (len) std::memset(p, 'x', static_cast<std::size_t>(len));
                 say("%d\n", s == kCxx ? fortfree(p) : fortfree_(p));
             }
             return 0;
         }},
        {Conv::kNumbers, "vakloc_", false, 0, {}, [](Side s) {
             static char buf[64];
             // An address five bytes into the buffer. What gets printed is the distance from the
             // start, because the address itself may change between processes.
             std::int64_t a = s == kCxx ? vakloc(buf + 5) : vakloc_(buf + 5);
             say("%lld\n", static_cast<long long>(a - static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(buf))));
             return 0;
         }},
        // 3-D layer: start and end.
        {Conv::kNumbers, "init_3d_", true, 0, {"stdin=dat"}, [](Side s) {
             if (s == kCxx)
                 init_3d();
             else
                 pick(s, init_3d_, init_3d__)();
             std::string h;
             int n = -1;
             // After the start, the tag "in" must lead to dat's header format file. The two
             // results and, in the next statement, the number of keys are compared; h only
             // receives the name.
             say("%d %d ", vak_get_header_format_tag("in", h), vak_get_number_keys("in", &n));
             say("%d\n", n);
             return 0;
         }},
        {Conv::kNumbers, "vak_3d_close_", true, 0, {"stdout=o.H"}, [](Side s) {
             output();
             // The line is put before the close, so it must be in o.H afterwards. The output is
             // opened first, since the close is to work on open data sets.
             putlin("last line");
             if (s == kCxx)
                 vak_3d_close();
             else
                 pick(s, vak_3d_close_, vak_3d_close__)();
             return 0;
         }},
    };
    return table;
}

}  // namespace

// One instance per row, named after its convention and its entry.
class SurfaceTable : public ::testing::TestWithParam<std::size_t> {};

// The C++ side runs first, and its outcome is what the entry and its twin are held to. A mismatch
// does not stop the test, so one run reports differences in status, output and files together.
TEST_P(SurfaceTable, EntryMatchesItsLibraryFunction) {
    const Row& row = rows()[GetParam()];
    const Outcome want = run_side(row, kCxx);
    // Comparing the sides with each other is not enough: if all failed in the same way they would
    // still agree. The fixed status in the row rules that out for failures that change the exit
    // status.
    EXPECT_EQ(want.status, row.status) << want.err;
    for (Side side : {kOne, kTwo}) {
        if (side == kTwo && !row.twin) continue;
        SCOPED_TRACE(side == kOne ? "entry" : "second-underscore twin");
        const Outcome got = run_side(row, side);
        // The error text is attached because a child that ended early often explains itself there.
        EXPECT_EQ(got.status, want.status) << got.err;
        EXPECT_EQ(got.out, want.out);
        EXPECT_EQ(got.err, want.err);
        EXPECT_EQ(got.files, want.files);
    }
}

// One test for each index into the table, so a new row is picked up without any change here. The
// table is built at this point, before the tests run.
INSTANTIATE_TEST_SUITE_P(Entries, SurfaceTable, ::testing::Range<std::size_t>(0, rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             const Row& row = rows()[info.param];
                             std::string name = conv_name(row.conv);
                             // Turns "string in" into "string_in", so that the auxin_ row is named
                             // string_in_auxin_.
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name + "_" + row.entry;
                         });

// Blocks of fortalloc_ are reached through their whole 64-bit index from
// base; fsbrk_ and vakloc_ hand out whole addresses.
TEST(SurfaceMemory, WholeIndicesAndAddresses) {
    // Runs in a child, where each failed check ends with its own exit status from 1 to 7. The
    // status reported by the parent thus tells which check failed.
    auto r = testsupport::run_child([] {
        static char base[8];
        const std::int64_t b = vakloc_(base);
        if (b != static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(base))) return 1;
        for (int len : {0, 3, 8, 1 << 20}) {
            const std::int64_t i = fortalloc_(base, &len);
            // The reverse of how the index was made: b is base as a number, and index 1 is base
            // itself. Doing it in 64 bits keeps distances of more than 4 GiB whole.
            auto* p = reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(b + i - 1));
            if (vakloc_(p) != b + i - 1 || vakloc_(p) % 8 != 0) return 2;
            // The pattern repeats every 251 bytes, which does not divide a power of two. Data that
            // was shifted or overlaid by 256 or 4096 bytes would therefore not match in the second
            // loop.
            for (int k = 0; k < len; ++k) p[k] = static_cast<unsigned char>(k % 251);
            for (int k = 0; k < len; ++k)
                if (p[k] != static_cast<unsigned char>(k % 251)) return 3;
            // A zero length still gives a block of its own.
            if (len == 0) {
                const int zero = 0;
                const std::int64_t j = fortalloc_(base, &zero);
                // The first zero-length block is still held at this point, so a shared address
                // would mean that both indices stand for one block and that it would be freed
                // twice.
                if (j == i) return 4;
                fortfree_(reinterpret_cast<void*>(static_cast<std::uintptr_t>(b + j - 1)));
            }
            if (fortfree_(p) != 0) return 5;
        }
        // A block this size is mapped far above the first 4 GiB: an address
        // cut to 32 bits would not reach it.
        const int big = 1 << 20;
        const std::int64_t a = fsbrk_(&big);
        if (a <= static_cast<std::int64_t>(UINT32_MAX)) return 6;
        auto* q = reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(a));
        // Touching the first and last byte shows that the returned address is usable over its full
        // length, not merely large.
        q[0] = 1;
        q[big - 1] = 2;
        std::free(q);
        const int zero = 0;
        // A size of zero gives address 0 both through the entry and through ifsbrk; anything else
        // ends with status 7.
        return fsbrk_(&zero) == 0 && ifsbrk(0) == 0 ? 0 : 7;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    r = testsupport::run_child([] {
        static char base[8];
        // A negative length must end the process with status 23 and the message below. If the call
        // came back, the child would return 0 and the status check would fail.
        const int len = -5;
        fortalloc_(base, &len);
        return 0;
    });
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "fortalloc: can't allocate -5 bytes\n");
}
