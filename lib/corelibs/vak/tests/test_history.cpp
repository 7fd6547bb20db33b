/*
 * Checks the text of histories byte by byte, from the form of a single entry to the lines that
 * complete a history, and how that text and the data behind it are read back. Most tests run a
 * lambda as a program in a temporary directory and then compare the files it left, with untitled
 * putting <T> where the title stood, since user and host vary. Closing an output history adds the
 * name of its data, the data_format entry and a blank line; when data share the stream, the bytes
 * \f\f\x04 come next and the data start right after them. A program that returns without closing
 * leaves its entries without that ending, which is why several expected texts stop early. Small
 * non-zero return values in the lambdas tell which step failed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stream_fixture.h"
#include "vak_hetch.h"
#include "vak_history.h"
#include "vak_rawio.h"
#include "vak_stream.h"

using streamtest::run_lib;
using streamtest::untitled;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Starts from an empty string, so the result is exactly one entry with its indent and newline.
std::string line_of(const char* name, const char* type, const void* val) {
    std::string line;
    putch_format(line, name, type, val);
    return line;
}

}  // namespace

// The type letter decides how the untyped pointer is read: i and d as int, f and r as float, g as
// double, m as 64-bit integer, s as characters, l and 1 as an int truth value. A new case must
// point at an object of the matching type, or the wrong number of bytes is read.
TEST(HistoryFormat, EntryFormsByType) {
    const int i100 = 100, m1 = -1, one = 1, zero = 0;
    const float half = 0.5f, tenth = 0.1f;
    // One third pins the precision of g at 15 digits. The float 0.1f has to come out as 0.1,
    // without the digits that widening it to double would expose.
    const double d01 = 0.1, third = 1.0 / 3.0;
    // 2 to the power 40 does not fit in 32 bits, so a formatter that narrowed m to int would lose
    // the value.
    const std::int64_t big = std::int64_t(1) << 40;
    struct Case {
        const char* name;
        const char* type;
        const void* val;
        const char* want;
    } cases[] = {
        {"n1", "i", &i100, "\t\tn1=100\n"},
        {"n1", "d", &m1, "\t\tn1=-1\n"},
        {"d1", "f", &half, "\t\td1=0.5\n"},
        {"d1", "r", &tenth, "\t\td1=0.1\n"},
        {"d2", "g", &d01, "\t\td2=0.1\n"},
        {"d3", "g", &third, "\t\td3=0.333333333333333\n"},
        {"big", "m", &big, "\t\tbig=1099511627776\n"},
        {"label1", "s", "x", "\t\tlabel1=\"x\"\n"},
        {"label2", "s", "\"already\"", "\t\tlabel2=\"already\"\n"},
        {"label3", "s", "", "\t\tlabel3=\"\"\n"},
        {"f", "l", &m1, "\t\tf=yes\n"},
        {"f", "l", &one, "\t\tf=yes\n"},
        {"f", "1", &zero, "\t\tf=no\n"},
        {"\t\tFrom par: nws", "i", &i100, "\t\t\t\tFrom par: nws=100\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(line_of(c.name, c.type, c.val), c.want) << c.name;
}

TEST(HistoryFormat, OutputHistoryByteExact) {
    TempDir d;
    // d is captured by reference because the program reads its own history file while it is still
    // open.
    auto r = run_lib(d.path(), {"dvel.out=./dvel@"}, [&] {
        const int n1 = 100;
        const float d1 = 0.5f;
        const double d2 = 0.1;
        const int yes = 1;
        auxputch("n1", "i", &n1, "dvel");
        auxputch("d1", "f", &d1, "dvel");
        auxputch("d2", "g", &d2, "dvel");
        auxputch("label1", "s", "x", "dvel");
        auxputch("flag", "l", &yes, "dvel");
        // Every entry is on disk as soon as it is written.
        std::printf("%d", read_file(d.file("dvel")).ends_with("\t\tflag=yes\n"));
        // Adds the last two entries and the blank line of the expected text; the five entries
        // before them were already on disk.
        auxhclose("dvel");
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1");
    const std::string text = read_file(d.file("dvel"));
    EXPECT_TRUE(std::regex_search(text, streamtest::title_re())) << text;
    // The title names the login (else the effective user) and the host.
    char host[256] = {};
    // The buffer is zeroed and one byte is held back, so the name stays terminated even if
    // gethostname fills the rest without a terminator.
    gethostname(host, sizeof host - 1);
    // getlogin may return null, for instance when there is no login terminal; the name of the
    // effective user is then expected.
    const char* login = getlogin();
    const passwd* pw = getpwuid(geteuid());
    const std::string user = login && *login ? login : (pw ? pw->pw_name : "");
    const std::string head = "\n\n./prog:   " + user + "@" + host + "   ";
    // Only the start of the title is compared literally. The remainder is covered by the title_re
    // search above.
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(untitled(text),
              "<T>\t\tn1=100\n\t\td1=0.5\n\t\td2=0.1\n\t\tlabel1=\"x\"\n\t\tflag=yes\n"
              "\t\tsets next: in=\"./dvel@\"\n\t\tdata_format=\"xdr_float\"\n\n");
}

// Only the value 1 turns the title on, which is also the default: 2 suppresses it just as 0 does,
// and a setting for another tag has no effect. Two entries are written to show that the title
// appears once, before the first.
TEST(HistoryFormat, WriteTitleSwitch) {
    struct Case {
        std::vector<std::string> args;
        int titles;
    } cases[] = {
        {{}, 1},
        {{"dvel.write_title=1"}, 1},
        {{"dvel.write_title=0"}, 0},
        {{"dvel.write_title=2"}, 0},
        {{"other.write_title=0"}, 1},
    };
    for (const Case& c : cases) {
        TempDir d;
        std::vector<std::string> args = c.args;
        args.push_back("dvel.out=./dvel@");
        auto r = run_lib(d.path(), args, [] {
            const int n = 3;
            auxputch("n2", "i", &n, "dvel");
            auxputch("n3", "i", &n, "dvel");
            return 0;
        });
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string u = untitled(read_file(d.file("dvel")));
        EXPECT_EQ(u, std::string(c.titles ? "<T>" : "") + "\t\tn2=3\n\t\tn3=3\n")
            << (c.args.empty() ? "none" : c.args[0]);
    }
}

TEST(HistoryFormat, EnvironmentLineAfterDollarDataName) {
    TempDir d;
    // The data name is recorded unexpanded, as $WORK/v@, and the value of the variable goes on a
    // line of its own. WORK is set before the tag is opened so that the library can find it.
    auto r = run_lib(d.path(), {"dvel.out=$WORK/v@"}, [] {
        setenv("WORK", "/w", 1);
        tag_info("dvel", TAG_OUT);
        auxhclose("dvel");
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(untitled(read_file(d.file("dvel"))),
              "<T>\t\tsets next: in=\"$WORK/v@\"\n\t\t current environment WORK=\"/w\"\n"
              "\t\tdata_format=\"xdr_float\"\n\n");
}

TEST(HistoryFormat, DataFollowingTheHistoryWrittenAndReadBack) {
    TempDir d;
    auto w = run_lib(d.path(), {"dvel.out=follow_hdr"}, [] {
        const int n1 = 2;
        auxputch("n1", "i", &n1, "dvel");
        streaminf* info = tag_info("dvel", TAG_OUT);
        // Completes the history and writes the end mark. It must run before any data go out,
        // because the data share the stream and nothing can be inserted ahead of them later.
        vakstr_ready_out(info);
        std::FILE* f = auxout("dvel");
        if (!f) return 5;
        std::fwrite("DATA", 1, 4, f);
        // Pushes the four bytes out of the stdio buffer, so they are in the file whatever the
        // close below does with the stream.
        std::fflush(f);
        auxhclose("dvel");  // leaves the shared stream open, writes nothing
        return 0;
    });
    ASSERT_EQ(w.status, 0) << w.err;
    // The literal is split before DATA because a hex escape takes as many hex digits as follow:
    // \x04DATA would absorb the D and the A.
    EXPECT_EQ(untitled(read_file(d.file("dvel"))),
              "<T>\t\tn1=2\n\t\tvakstr_ready_out() : sets next in=\"stdin\"\n"
              "\t\tdata_format=\"xdr_float\"\n\n\f\f\x04" "DATA");

    // Read from the file, and through a pipeline named on the command line.
    for (std::string name : {std::string("dvel"), std::string("cat dvel |")}) {
        auto r = run_lib(d.path(), {"crec=" + name}, [] {
            int n1 = 0;
            // The lookup has to stop reading exactly at the end mark. If it buffered past it, the
            // fread below would miss some or all of the data.
            if (auxpar("n1", "i", &n1, "crec", 1) != 1 || n1 != 2) return 6;
            std::FILE* f = auxin("crec");
            if (!f) return 7;
            char buf[8] = {};
            // Eight bytes are requested and four exist, so got also shows that nothing but DATA
            // follows the mark.
            std::size_t got = std::fread(buf, 1, sizeof buf, f);
            std::printf("[%.*s]", static_cast<int>(got), buf);
            int len = 0;
            char text[512];
            grab_history("crec", text, sizeof text, &len);
            // The text is cut to the reported length. It ends with the blank line, so the end mark
            // is not counted as part of the history.
            std::printf("%d", std::string(text, len).ends_with("\"xdr_float\"\n\n"));
            return 0;
        });
        EXPECT_EQ(r.status, 0) << name << r.err;
        EXPECT_EQ(r.out, "[DATA]1") << name;
    }
}

// The data_format entry of a completed history: an update history keeps the
// format its history names; "out" takes data_format from the command line or
// the history of "in"; other output tags are "xdr_float".
TEST(HistoryFormat, DataFormatEntry) {
    TempDir d;
    const std::string old = "\t\tin=\"./d@\"\n\t\tdata_format=\"native_float\"\n";
    write_file(d.file("dvel"), old);
    // No entry is written, yet the run still appends a title and a full ending. native_float comes
    // from the old text, not from the default.
    auto u = run_lib(d.path(), {}, [] {
        auxinout("dvel");
        auxhclose("dvel");
        return 0;
    });
    ASSERT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(untitled(read_file(d.file("dvel"))),
              old + "<T>\t\tsets next: in=\"./d@\"\n\t\tdata_format=\"native_float\"\n\n");

    // data_format without a tag prefix reaches only "out"; bvel, closed in the same program, still
    // gets xdr_float.
    auto c = run_lib(d.path(),
                     {"head=h", "noheader=y", "out=./o@", "data_format=native_float",
                      "bvel.out=./b@"},
                     [] {
                         hclose();
                         auxout("bvel");
                         auxhclose("bvel");
                         return 0;
                     });
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(untitled(read_file(d.file("h"))),
              "No input header <T>\t\tsets next: in=\"./o@\"\n\t\tdata_format=\"native_float\"\n\n");
    EXPECT_EQ(untitled(read_file(d.file("bvel"))),
              "<T>\t\tsets next: in=\"./b@\"\n\t\tdata_format=\"xdr_float\"\n\n");

    // Here the format comes from the input history. It therefore appears twice: once in the copied
    // text and once in the ending.
    auto h = run_lib(d.path(), {"head=h", "out=./o@"}, [] { return hclose(); },
                     std::string("\t\tdata_format=\"xdr_int\"\n"));
    ASSERT_EQ(h.status, 0) << h.err;
    EXPECT_EQ(untitled(read_file(d.file("h"))),
              "\t\tdata_format=\"xdr_int\"\n<T>\t\tsets next: in=\"./o@\"\n"
              "\t\tdata_format=\"xdr_int\"\n\n");
}

TEST(HistoryFormat, EntryAfterCompletionWithFollowingDataRefused) {
    TempDir d;
    auto r = run_lib(d.path(), {"dvel.out=follow_hdr"}, [] {
        // From here on the end mark is in the file, and an entry written behind it would be taken
        // for data by a reader.
        vakstr_ready_out(tag_info("dvel", TAG_OUT));
        const int n = 1;
        auxputch("n1", "i", &n, "dvel");
        return 0;
    });
    const std::string msg =
        "./prog: vakstrput(): history of tag dvel is complete and its data follow it in the "
        "same stream; no entry can be added\n";
    // The refusal ends the program with status 23 instead of returning to it, and the same message
    // goes to both stderr and stdout.
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, msg);
    EXPECT_EQ(r.out, msg);
    // The file ends at the mark, with no trace of the refused entry.
    EXPECT_EQ(untitled(read_file(d.file("dvel"))),
              "<T>\t\tvakstr_ready_out() : sets next in=\"stdin\"\n"
              "\t\tdata_format=\"xdr_float\"\n\n\f\f\x04");
}

TEST(HistoryFormat, UpdateHistoryRerunsAppendAndOwnWritesAreSeen) {
    TempDir d;
    // want_before is the value an earlier run should have left; a negative number means that none
    // may be found.
    auto run = [&](int value, int want_before) {
        return run_lib(d.path(), {"dvel.out=./dvel@"}, [=] {
            if (!auxinout("dvel")) return 9;
            int n1 = -5;
            int found = auxpar("n1", "i", &n1, "dvel", 1);
            // On the first run n1 must be missing. On the second it must be 5, read from the block
            // the first run appended.
            if (want_before < 0 ? found != 0 : (found != 1 || n1 != want_before)) return 10;
            auxputch("n1", "i", &value, "dvel");
            n1 = 0;
            // On the second run the history now holds n1=5 and n1=7, and the answer has to be 7:
            // the later entry wins.
            if (auxpar("n1", "i", &n1, "dvel", 1) != 1 || n1 != value) return 11;
            auxhclose("dvel");
            return 0;
        });
    };
    auto a = run(5, -1);
    ASSERT_EQ(a.status, 0) << a.err;
    auto b = run(7, 5);
    ASSERT_EQ(b.status, 0) << b.err;
    auto once = [](const char* v) {
        return std::string("<T>\t\tn1=") + v +
               "\n\t\tsets next: in=\"./dvel@\"\n\t\tdata_format=\"xdr_float\"\n\n";
    };
    // The two blocks stand one after the other, each with its own title and ending, so a rerun
    // leaves the earlier text unchanged.
    EXPECT_EQ(untitled(read_file(d.file("dvel"))), once("5") + once("7"));
}

TEST(HistoryFormat, ExistingUpdateHistoryOwnWriteVisibleBeforeAnyLookup) {
    TempDir d;
    write_file(d.file("dvel"), "\t\tn1=10\n\t\tin=\"./dvel@\"\n");
    auto r = run_lib(d.path(), {}, [] {
        if (!auxinout("dvel")) return 9;
        const int seven = 7;
        // Written before anything has been looked up. The lookups below must then see both the old
        // text (n1=10) and this new entry (n2=7).
        auxputch("n2", "i", &seven, "dvel");
        int n1 = 0, n2 = 0;
        if (auxpar("n1", "i", &n1, "dvel", 1) != 1 || n1 != 10) return 10;
        if (auxpar("n2", "i", &n2, "dvel", 1) != 1 || n2 != 7) return 11;
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(untitled(read_file(d.file("dvel"))), "\t\tn1=10\n\t\tin=\"./dvel@\"\n<T>\t\tn2=7\n");
}

TEST(HistoryFormat, RunningEntryRewrittenInPlace) {
    TempDir d;
    auto r = run_lib(d.path(), {"dvel.out=./dvel@"}, [] {
        streaminf* info = tag_info("dvel", TAG_INOUT);
        const int v22 = 9;
        // n22 comes first because its name begins with n2. Its line must survive, which fails if
        // the rewrite matches on the prefix alone.
        vakstrputlast(info, "n22", "i", &v22);
        // The first pass appends a line and the next two overwrite it, so only n2=3 remains. The
        // lookup below must also find the name behind the "putlast: " prefix.
        for (int v = 1; v <= 3; ++v) vakstrputlast(info, "n2", "i", &v);
        int n2 = 0;
        return auxpar("n2", "i", &n2, "dvel", 1) == 1 && n2 == 3 ? 0 : 12;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(untitled(read_file(d.file("dvel"))), "<T>\t\tputlast: n22=9\n\t\tputlast: n2=3\n");
}

TEST(HistoryFormat, SecondCloseWarnsAndChangesNothing) {
    TempDir d;
    auto r = run_lib(d.path(), {"dvel.out=./dvel@"}, [&] {
        const int n = 1;
        auxputch("n1", "i", &n, "dvel");
        auxhclose("dvel");
        // The size before the second close is printed ahead of the bar and the size after it
        // behind the bar; equal halves mean the file did not grow.
        std::printf("%zu|", read_file(d.file("dvel")).size());
        std::fflush(stdout);
        auxhclose("dvel");
        std::printf("%zu", read_file(d.file("dvel")).size());
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "WARNING: Multiple closes of output header with tag \"dvel\"\n or close called after "
              "first write\n");
    const auto bar = r.out.find('|');
    ASSERT_NE(bar, std::string::npos);
    EXPECT_EQ(r.out.substr(0, bar), r.out.substr(bar + 1));
}

// auxclose completes nothing; closing the history of an input leaves it and
// the data that follow it in its stream as they are.
TEST(HistoryFormat, ClosesThatCompleteNothing) {
    TempDir d;
    write_file(d.file("h"), std::string("\t\tin=\"stdin\"\n\n\f\f\x04") + "DATA");
    auto r = run_lib(d.path(), {"crec=h", "dvel.out=./d@"}, [] {
        const int n = 1;
        auxputch("n1", "i", &n, "dvel");
        // Unlike auxhclose, this adds neither the data name nor a data_format entry, so dvel ends
        // after n1=1.
        auxclose("dvel");
        int back = 0;
        // n1 was written to dvel, so finding it under crec would mean that the two tags share
        // entries. The lookup also makes the library read the history of crec before it is closed.
        if (auxpar("n1", "i", &back, "crec", 1) != 0) return 2;
        auxhclose("crec");
        // The stream must still be open and stand just behind the end mark, although the history
        // was closed.
        std::FILE* f = auxin("crec");
        char buf[8] = {};
        const std::size_t got = f ? std::fread(buf, 1, sizeof buf, f) : 0;
        std::printf("[%.*s]", static_cast<int>(got), buf);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "[DATA]");
    EXPECT_EQ(untitled(read_file(d.file("dvel"))), "<T>\t\tn1=1\n");
    EXPECT_EQ(read_file(d.file("h")), std::string("\t\tin=\"stdin\"\n\n\f\f\x04") + "DATA");
}

TEST(HistoryFormat, ReadingStopsAtEndMarkAndSpecialTexts) {
    TempDir d;
    // Only the first \x04 ends the history; the second lies in the data and must not matter.
    write_file(d.file("h"), std::string("\t\tn1=10\n\n\f\f\x04") + "\x01\x02\x04xyz");
    // noheader applies to tag "in" only.
    auto r = run_lib(d.path(), {"noheader=y", "crec=h"}, [] {
        streaminf* c = tag_info("crec", TAG_IN);
        streaminf* in = tag_info("in", TAG_IN);
        // The length of crec is 9: two tabs, five characters and two newlines, without the mark.
        // The substitute text for "in" has 17 characters with its newline, but its length is given
        // as 16.
        std::printf("[%s]%d [%s]%d %d %d", c->headerbuf->c_str(), c->hdrlen,
                    in->headerbuf->c_str(), in->hdrlen, in->valid, input() == nullptr);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[\t\tn1=10\n\n]9 [No input header \n]16 0 1");
}

TEST(HistoryFormat, HistoryOfOutCopiesInputThenNamesData) {
    TempDir d;
    // Opening the output is enough to copy the input history and add the title and the data name.
    // Without a close there is no data_format entry.
    auto r = run_lib(d.path(), {"head=h", "out=./o@"}, [] { return output() ? 0 : 3; },
                     std::string("\t\tn1=3\n"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(untitled(read_file(d.file("h"))), "\t\tn1=3\n<T>\t\tsets next: in=\"./o@\"\n");

    auto e = run_lib(d.path(), {"head=stderr", "out=./o@"}, [] {
        putlin("free text");
        // The format ends in a newline and auxputhead adds another, hence the blank line after
        // a=4.
        auxputhead("out", "a=%d\n", 4);
        return 0;
    }, std::string("\t\tn1=3\n"));
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(untitled(e.err), "\t\tn1=3\n<T>\t\tsets next: in=\"./o@\"\n\tfree text\na=4\n\n");
    EXPECT_EQ(e.out, "");
}

TEST(HistoryFormat, HeaderNameOfOpenTags) {
    TempDir d;
    // sub must exist beforehand, as creating sub/c.H fails in a missing directory.
    mkdir(d.file("sub").c_str(), 0755);
    // A history in the current directory is named as it is found there.
    auto r = run_lib(d.path(),
                     {"dvel.out=./dvel@", "head=stderr", "noheader=y", "out=./o@",
                      "bvel=" + d.file("bv.H"), "bvel.out=./b@", "crec=sub/c.H",
                      "crec.out=./c@"},
                     [] {
                         std::string a, b, c, e;
                         // The tags are opened first, since the names asked for below are those of
                         // open histories. The absolute path of bvel comes back as bv.H, while
                         // crec keeps its sub/ part.
                         for (const char* t : {"dvel", "out", "bvel", "crec"})
                             tag_info(t, TAG_OUT);
                         vak_headername("dvel", a);
                         vak_headername("out", b);
                         vak_headername("bvel", c);
                         vak_headername("crec", e);
                         std::printf("%s %s %s %s", a.c_str(), b.c_str(), c.c_str(), e.c_str());
                         return 0;
                     });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "dvel stderr bv.H sub/c.H");
}

TEST(HistoryFormat, HistoryOnATerminalIsNotRead) {
    TempDir d;
    auto r = run_lib(d.path(), {}, [] {
        // Makes a pseudo-terminal so that the test needs no real one. O_NOCTTY keeps it from
        // becoming the controlling terminal.
        int m = posix_openpt(O_RDWR | O_NOCTTY);
        if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) return 2;
        int s = open(ptsname(m), O_RDWR | O_NOCTTY);
        // Standard input must be replaced before the tag "in" is first opened. Nobody writes to
        // the other side, so an attempt to read a history here would wait without end.
        if (s < 0 || dup2(s, 0) < 0) return 3;
        streaminf* in = tag_info("in", TAG_IN);
        std::printf("[%s]%d", in->headerbuf->c_str(), in->hdrlen);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    // As with the other substitute text, the length of 16 leaves out the final newline.
    EXPECT_EQ(r.out, "[Input from a tty\n]16");
}

TEST(HistoryFormat, DataSetWrittenIntoAndReadFromPipelines) {
    TempDir d;
    // The end mark rather than the hand-over: the pipeline is no reader of
    // this library.
    auto w = run_lib(d.path(), {"dvel=|cat > h", "isoutstream=y"}, [] {
        const int n1 = 3;
        auxputch("n1", "i", &n1, "dvel");
        const float v[3] = {1.0f, 2.0f, -0.5f};
        // The first write completes the history by itself, which is why the vakstr_ready_out()
        // line appears in the file without a call here. The result counts bytes: 12 for three
        // floats.
        if (srite("dvel", v, sizeof v) != static_cast<std::int64_t>(sizeof v)) return 2;
        // Without this wait, h could still be incomplete when the test reads it.
        auxclose("dvel");  // waits for the pipeline
        return 0;
    });
    ASSERT_EQ(w.status, 0) << w.err;
    // xdr_float stores the most significant byte first: 1.0f is 3f 80 00 00 and -0.5f is bf 00 00
    // 00. The data string is given its length of 12 because it contains zero bytes, at which it
    // would otherwise end.
    EXPECT_EQ(untitled(read_file(d.file("h"))),
              std::string("<T>\t\tn1=3\n\t\tvakstr_ready_out() : sets next in=\"stdin\"\n"
                          "\t\tdata_format=\"xdr_float\"\n\n\f\f\x04") +
                  std::string("\x3f\x80\x00\x00\x40\x00\x00\x00\xbf\x00\x00\x00", 12));
    auto r = run_lib(d.path(), {"crec=cat h |"}, [] {
        int n1 = 0;
        float v[4] = {};
        auxpar("n1", "i", &n1, "crec", 1);
        // Asks for 16 bytes where 12 are left, and must return the short count instead of failing.
        // The values are converted back to the native form on the way.
        const std::int64_t got = sreed("crec", v, sizeof v);
        std::printf("%d %lld %g %g %g", n1, static_cast<long long>(got), v[0], v[1], v[2]);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "3 12 1 2 -0.5");
}
