/*
 * Checks the library's stream records, the state kept for a tag's history and data, through short
 * programs run in a temporary directory. run_lib gets command-line words, a lambda and optional
 * standard input; the test then compares the status, the printed text and the files left behind.
 * One group expects refusals, with status 23 and the exact message or an abort; the other follows
 * normal use: lookup, opening, scratch files, copying, and piped data made seekable. Order matters
 * inside the lambdas, since an earlier open of a tag limits later ones and a closed or completed
 * history takes no more entries.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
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

bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

}  // namespace

// Every fatal text a user can reach here: "./prog: " and the message on
// standard error and standard output, status 23.
TEST(StreamRefusals, FatalMessages) {
    // One refusal: args are the command-line words, fn makes the calls that must end the run, msg
    // is the whole message after the "./prog: " prefix including any newline, and input is the
    // optional text for standard input. what only labels a failed check.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::function<void()> fn;
        std::string msg;
        std::optional<std::string> input = std::nullopt;
    };
    const int one = 1;
    // The first twelve cases pair each kind of open with an earlier open of a different kind on
    // the same tag. Where crec is first opened for something other than input, crec.out names its
    // data file. auxtmp is refused under the name auxscr. Later cases cover pipes, standard
    // streams, update and scratch histories, entries after closing, and names that came from a
    // history. Texts must match to the character, so a change of wording in the library has to be
    // made here as well.
    const std::vector<Case> cases = {
        {"auxin after auxinout", {"crec.out=./c@"}, [] { auxinout("crec"); auxin("crec"); },
         "auxin(\"crec\"): Already opened for input/output\n"},
        {"auxin after auxout", {"crec.out=./c@"}, [] { auxout("crec"); auxin("crec"); },
         "auxin(\"crec\"): Already opened for output only\n"},
        {"auxin after auxscr", {"crec.out=./c@"}, [] { auxscr("crec"); auxin("crec"); },
         "auxin(\"crec\"): Already opened for scratch file\n"},
        {"auxout after auxin", {}, [] { auxin("crec"); auxout("crec"); },
         "auxout(\"crec\"): Already opened for input only\n"},
        {"auxout after auxinout", {"crec.out=./c@"}, [] { auxinout("crec"); auxout("crec"); },
         "auxout(\"crec\"): Already opened for input/output\n"},
        {"auxout after auxscr", {"crec.out=./c@"}, [] { auxscr("crec"); auxout("crec"); },
         "auxout(\"crec\"): Already opened for scratch file\n"},
        {"auxinout after auxin", {}, [] { auxin("crec"); auxinout("crec"); },
         "auxinout(\"crec\"): Already opened for input only\n"},
        {"auxinout after auxout", {"crec.out=./c@"}, [] { auxout("crec"); auxinout("crec"); },
         "auxinout(\"crec\"): Already opened for output only\n"},
        {"auxinout after auxscr", {"crec.out=./c@"}, [] { auxscr("crec"); auxinout("crec"); },
         "auxinout(\"crec\"): Already opened for scratch file\n"},
        {"auxscr after auxin", {}, [] { auxin("crec"); auxscr("crec"); },
         "auxiscr(\"crec\"): Already opened for input only\n"},
        {"auxscr after auxout", {"crec.out=./c@"}, [] { auxout("crec"); auxtmp("crec"); },
         "auxscr(\"crec\"): Already opened for output only\n"},
        {"auxscr after auxinout", {"crec.out=./c@"}, [] { auxinout("crec"); auxscr("crec"); },
         "auxscr(\"crec\"): Already opened for input/output\n"},
        {"inquire creates nothing", {}, [] { vakstr_new("x", TAG_INQUIRE); },
         "Unknown tag \"x\" \n"},
        {"parameter of an absent history", {}, [] { int n; auxpar("n1", "i", &n, "bvel", 1); },
         "Attempt to get parameter n1 from tag bvel which is not a valid description file \n"
         "history \"bvel\" of tag bvel cannot be read: No such file or directory\n"},
        {"input pipe without trailing bar", {"crec=cat h | head"}, [] { auxin("crec"); },
         "input pipe command 'cat h | head' doesn't end with '|' for tag crec \n"},
        {"output pipe without leading bar", {"dvel=cat >h |"}, [] { auxout("dvel"); },
         "output pipe command 'cat >h |' doesn't start with | for tag dvel\n"},
        {"update history on stdout", {"dvel=stdout"}, [] { auxinout("dvel"); },
         "Headername \"stdout\" for tag \"dvel\" cannot be opened as an in/out dataset because "
         "it is not a regular file \n"},
        {"update history through a pipe", {"dvel=cat h |"}, [] { auxinout("dvel"); },
         "Headername \"cat h |\" for tag \"dvel\" cannot be opened as an in/out dataset because "
         "it is not a regular file \n"},
        {"scratch history on stdin", {"s=stdin"}, [] { auxscr("s"); },
         "Headername \"stdin\" for tag \"s\" cannot be opened as a scratch dataset because it is "
         "not a regular file \n"},
        {"update data in its history", {"dvel.out=dvel"}, [] { auxinout("dvel"); },
         "tag \"dvel\" in/out dataset cannot be a pipe or the same file as the header\n"},
        {"update data after the history", {"dvel.out=follow_hdr"}, [] { auxinout("dvel"); },
         "tag \"dvel\" in/out dataset cannot be a pipe or the same file as the header\n"},
        {"unlink of an unknown tag", {}, [] { aux_unlink("zz"); }, "no structure for tag(zz)\n"},
        {"debug of an unknown tag", {}, [] { debug_tag("zz"); },
         "debug_tag request on an unintialized tag=zz \n"},
        {"descriptor without stream", {}, [] { fd_info(12345); },
         "fd_info(): no stream has this file descriptor-> 12345 \n"},
        {"header name of an unknown tag", {}, [] { std::string s; vak_headername("zz", s); },
         "requesting headername from tag(zz) where it is undefined \n"},
        {"unknown entry type", {}, [=] { std::string l; putch_format(l, "n1", "z", &one); },
         "putch_format(): unknown conversion type 122\nn1\nz\n"},
        {"copy after the title", {"dvel.out=./d@"},
         [=] { auxputch("n1", "i", &one, "dvel"); copy_history("in", "dvel"); },
         "cannot copy header to output tag \"dvel\" after it has been used \n"},
        {"copy without input history", {"stdin=absent", "head=h", "out=./o@", "data_format=xdr_float"}, [] { output(); },
         " error copying header to output history\n"},
        {"entry after close", {"dvel.out=./d@"},
         [=] {
             // The first entry opens the output history by itself; the second one comes after
             // auxhclose and is the one refused.
             auxputch("n1", "i", &one, "dvel");
             auxhclose("dvel");
             auxputch("n1", "i", &one, "dvel");
         },
         "vakstrput(): Attempt to putch to invalid or closed header for tag dvel"},
        {"free line after close", {"head=h", "noheader=y", "out=./o@"},
         [] { hclose(); putlin("x"); }, "putlin() called after header is closed"},
        {"formatted text after close", {"dvel.out=./d@"},
         [] { auxhclose(auxout("dvel") ? "dvel" : "dvel"); auxputhead("dvel", "x"); },
         "auxputhead(): history of tag dvel is closed\n"},
        {"free line after completion", {"head=|cat > h", "noheader=y", "isoutstream=y"},
         [] { hclose(); putlin("x"); },
         "putlin(): history of tag out is complete and its data follow it in the same stream; "
         "no entry can be added\n"},
        {"formatted text after completion", {"dvel.out=follow_hdr"},
         [] { vakstr_ready_out(tag_info("dvel", TAG_OUT)); auxputhead("dvel", "x"); },
         "auxputhead(): history of tag dvel is complete and its data follow it in the same "
         "stream; no entry can be added\n"},
        {"running entry after completion", {"dvel.out=follow_hdr"},
         [=] {
             // With follow_hdr the data go into the same stream as the history. vakstr_ready_out
             // completes the history, so an entry written after it would land among the data; that
             // is why it is refused.
             streaminf* info = tag_info("dvel", TAG_OUT);
             vakstr_ready_out(info);
             vakstrputlast(info, "n2", "i", &one);
         },
         "vakstrputlast(): history of tag dvel is complete and its data follow it in the same "
         "stream; no entry can be added\n"},
        {"pipeline named by a history", {}, [] { auxin("crec"); },
         "history name \"cat h |\" of tag \"crec\" was read from a history; a pipeline or socket "
         "is taken only from the command line or a parameter file\n",
         std::string("\t\tcrec=\"cat h |\"\n")},
        {"socket named by a history", {}, [] { auxin("crec"); },
         "history name \"h:4000\" of tag \"crec\" was read from a history; a pipeline or socket "
         "is taken only from the command line or a parameter file\n",
         std::string("\t\tcrec=h:4000\n")},
        {"history name too long", {"crec=" + std::string(4096, 'a')}, [] { auxin("crec"); },
         "value of crec is longer than 4095 characters\n"},
    };
    for (const Case& c : cases) {
        // A new directory for each case, so that files such as crec or c@ made by one are not
        // found by the next.
        TempDir d;
        // A lambda whose calls all return ends with 0, which fails the status check; a fatal call
        // never gets that far.
        auto r = run_lib(d.path(), c.args, [&] { c.fn(); return 0; }, c.input);
        EXPECT_EQ(r.status, 23) << c.what;
        EXPECT_EQ(r.err, "./prog: " + c.msg) << c.what;
        EXPECT_EQ(r.out, "./prog: " + c.msg) << c.what;
    }
}

TEST(StreamRefusals, SystemErrorBeforeBadHeaderName) {
    TempDir d;
    // A regular file where the path needs a directory: opening plain/sub fails with ENOTDIR,
    // whether for reading or for creating.
    write_file(d.file("plain"), "x");
    const std::pair<std::string, std::string> calls[] = {
        {"in", "vakstrhead, openfile()"},
        {"out", "vakstrhead, openfile()"},
        {"inout", "vakstrinouthead, openfile()"}};
    for (const auto& c : calls) {
        const std::string& call = c.first;
        const std::string& prefix = c.second;
        auto r = run_lib(d.path(), {"crec=plain/sub"}, [&] {
            if (call == "in") auxin("crec");
            else if (call == "out") auxout("crec");
            else auxinout("crec");
            return 0;
        });
        const std::string msg = "./prog: Bad header name 'plain/sub' for tag crec \n";
        EXPECT_EQ(r.status, 23) << call;
        EXPECT_EQ(r.out, msg) << call;
        // The system error line comes first and on standard error only; for an in/out open it
        // names a different routine.
        EXPECT_EQ(r.err, prefix + ": Not a directory\n" + msg) << call;
    }
}

TEST(StreamRefusals, NoScratchFileForPipedData) {
    TempDir d;
    // The history says that its data follow on the same stream: after the newlines, two form feeds
    // and byte 4 come the data, 0123.
    write_file(d.file("h"), std::string("\t\tin=\"stdin\"\n\n\f\f\x04") + "0123");
    // The data path points to a directory that does not exist, so the history and the pipe open
    // well and only the scratch file fails.
    auto r = run_lib(d.path(), {"crec=cat h |", "datapath=./nodir/"}, [] {
        make_unpipe("crec");
        return 0;
    });
    const std::string msg = "./prog: Unable to create scratch file to buffer a pipe";
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.out, msg);
    EXPECT_EQ(r.err, "Opening scratch file in make_unpipe(): No such file or directory\n" + msg);
}

TEST(StreamRefusals, InitparMissing) {
    TempDir d;
    testsupport::ChildOptions opt;
    opt.cwd = d.path();
    // run_child instead of run_lib, so the parameters are not initialised before the first library
    // call.
    auto r = testsupport::run_child([] { auxin("crec"); return 0; }, opt);
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "Must call initpar() at the start of your program\n");
}

TEST(StreamRefusals, WrongKindAskedForParametersAborts) {
    TempDir d;
    auto r = run_lib(d.path(), {"dvel.out=./d@"}, [] {
        int n;
        // An output record is asked for a parameter, which vakstrpar accepts only for input,
        // update and scratch records. The wrong kind ends in an assert instead of a fatal message,
        // so this test needs a build without NDEBUG.
        vakstrpar(tag_info("dvel", TAG_OUT), "n1", "i", &n, 1);
        return 0;
    });
    // A child killed by a signal is reported as 128 plus the signal number: 134 for SIGABRT where
    // that is 6.
    EXPECT_EQ(r.status, 128 + SIGABRT);
    EXPECT_NE(r.err.find("Assertion `info->entrytype == STREAMIN || info->entrytype == "
                         "STREAMINOUT || info->entrytype == STREAMSCR' failed."),
              std::string::npos)
        << r.err;
}

TEST(StreamRecords, ListLookupAndHistoryNames) {
    TempDir d;
    write_file(d.file("vel.H"), "\t\tn1=4\n");
    // Input and update names may come from the history of "in", output and
    // scratch names only from the command line.
    write_file(d.file("inhist"),
               "\t\tsrch=other.H\n\t\tupd=upd.H\n\t\twout=no1.H\n\t\twscr=no2.H\n");
    auto r = run_lib(d.path(), {"bvel=vel.H", "stdin=inhist", "dvel.out=./d@"}, [] {
        if (tag_info("zz", TAG_INQUIRE) || vakstr_head()) return 1;
        streaminf* b = tag_info("bvel", TAG_IN);
        streaminf* v = tag_info("dvel", TAG_INOUT);
        streaminf* s = tag_info("srch", TAG_IN);
        streaminf* in = tag_info("in", TAG_IN);
        std::printf("%s %s %s %s|", b->headername.c_str(), v->headername.c_str(),
                    s->headername.c_str(), in->headername.c_str());
        // upd takes upd.H from the input history, but wout and wscr ignore no1.H and no2.H and
        // fall back to their tag names, so an input history does not decide which file is written
        // anew.
        streaminf* u = tag_info("upd", TAG_INOUT);
        streaminf* wo = tag_info("wout", TAG_OUT);
        streaminf* ws = tag_info("wscr", TAG_SCR);
        std::printf("%s %s %s|", u->headername.c_str(), wo->headername.c_str(),
                    ws->headername.c_str());
        // Gives 010: the flag is 0 for the name of srch, which came from a history, and 1 for that
        // of bvel, given on the command line; srch is not valid, as there is no other.H.
        std::printf("%d%d%d|", s->name_trusted, b->name_trusted, s->valid);
        // An absent input history: invalid, in the list, and its open call gives nothing.
        const bool none = auxin("absent") == nullptr;
        std::printf("%d%d|", none, tag_info("absent", TAG_INQUIRE)->valid);
        for (streaminf* p = vakstr_head(); p; p = p->next) std::printf("%s ", p->tagname.c_str());
        // A tag has one record: asking for bvel as output gives back the input record, and a
        // repeated auxinout gives the same stream.
        std::printf("|%d", tag_info("bvel", TAG_OUT) == b && auxinout("dvel") == auxinout("dvel"));
        // Closing takes the record off the list, so the inquiry finds nothing afterwards.
        auxclose("bvel");
        std::printf("|%d", tag_info("bvel", TAG_INQUIRE) == nullptr);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    // "in" was opened by the lookup of the name of "dvel", before "dvel" itself.
    EXPECT_EQ(r.out,
              "vel.H dvel other.H inhist|upd.H wout wscr|010|10|bvel in dvel srch upd wout wscr absent |1|1");
}

// An existing output history is emptied when its first entry is written (or
// at the end of the run), an empty update history is a new data set, whose
// data file is emptied at its first data operation: nothing before.
TEST(StreamRecords, ExistingOutputAndEmptyUpdateHistoriesStartNew) {
    TempDir d;
    // 8 + 14 = 22 bytes, the size still found after auxout; the first entry replaces them by the 7
    // bytes of the line for n2.
    write_file(d.file("dvel"), "\t\tn1=10\n\t\tin=\"./old@\"\n");
    write_file(d.file("bvel"), "");
    write_file(d.file("b@"), "OLD DATA");
    // write_title=0 keeps the title out of dvel, so its size and content are those of the entry
    // alone.
    auto r = run_lib(d.path(), {"dvel.out=./d@", "bvel.out=./b@", "dvel.write_title=0"}, [&] {
        auxout("dvel");
        const std::size_t at_open = read_file(d.file("dvel")).size();
        const int n = 3;
        auxputch("n2", "i", &n, "dvel");
        const std::size_t out_size = read_file(d.file("dvel")).size();
        auxinout("bvel");
        streaminf* b = tag_info("bvel", TAG_INQUIRE);
        const bool fresh = vakstr_open_data(b) == 0;
        // Opening the data leaves the 8 bytes of b@ in place; the sreed below is the first data
        // operation and empties the file, although it is a read.
        const std::size_t before = read_file(d.file("b@")).size();
        char c;
        sreed("bvel", &c, 1);
        std::printf("%zu %zu %d %d %d %zu %zu", at_open, out_size, fresh, b->headerbuf.has_value(),
                    b->format_num, before, read_file(d.file("b@")).size());
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    // In order: size of dvel at opening and after the entry, data of bvel opened, no headerbuf,
    // format_num 0, size of b@ before and after the read.
    EXPECT_EQ(r.out, "22 7 1 0 0 8 0");
    EXPECT_EQ(read_file(d.file("dvel")), "\t\tn2=3\n");
}

TEST(StreamRecords, ScratchTemporaryFilesVanishButStayUsable) {
    TempDir d;
    auto r = run_lib(d.path(), {"srch.out=./srch@"}, [&] {
        auxtmp("srch");
        streaminf* s = tag_info("srch", TAG_INQUIRE);
        if (vakstr_open_data(s) != 0) return 2;
        // Both names are already removed here, while the open descriptors keep the files alive
        // until they are closed; the entry and the data below go to files without a name.
        const bool gone = !exists(d.file("srch")) && !exists(d.file("srch@"));
        const int n = 5;
        auxputch("n1", "i", &n, "srch");
        int back = 0;
        auxpar("n1", "i", &back, "srch", 1);
        s->write_func(s, s->ioinf, "abcd", 4);
        // After the write the position is 4, so reading the data back needs the seek to 0.
        s->seek_func(s, s->ioinf, 0, 0);
        char buf[4] = {};
        s->read_func(s, s->ioinf, buf, 4);
        std::printf("%d %d %.4s", gone, back, buf);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 5 abcd");
}

// Only regular files and links are removed: a device such as /dev/null
// named as a history stays; a FIFO is refused before anything is opened.
TEST(StreamRecords, RemovalLeavesSpecialFiles) {
    TempDir d;
    ASSERT_EQ(mkfifo(d.file("fifo").c_str(), 0644), 0);
    auto r = run_lib(d.path(), {"srch=fifo", "srch.out=./s@"}, [] {
        auxtmp("srch");
        return 0;
    });
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "./prog: history \"fifo\" of tag srch is a FIFO, not a regular file; a pipe is taken "
                     "only as a standard stream or from the library's own hand-over\n");
    struct stat st;
    // The refusal comes before any removal or creation: the FIFO is still there and the data file
    // s@ was never made.
    EXPECT_TRUE(stat(d.file("fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    EXPECT_FALSE(exists(d.file("s@")));
}

// tag_exists asks whether a history could be read: a FIFO named there
// answers at once, with no writer to wait for.
TEST(StreamRecords, TagExistsDoesNotWaitOnAFifo) {
    TempDir d;
    ASSERT_EQ(mkfifo(d.file("fifo").c_str(), 0644), 0);
    auto r = run_lib(d.path(), {"x=fifo"}, [] {
        // An ordinary open of a FIFO for reading waits for a writer, and none comes here, so a
        // blocking open would hang the test rather than fail it. The FIFO counts as existing, the
        // absent file none does not.
        std::printf("%d %d", tag_exists("x"), tag_exists("none"));
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 0");
}

TEST(StreamRecords, InputAndOutputOfStandardTags) {
    TempDir d;
    // noheader: tag "in" is invalid and input() gives nothing.
    auto a = run_lib(d.path(), {"noheader=y"}, [] {
        std::printf("%d %d", auxin("in") == nullptr, input() == nullptr);
        return 0;
    });
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, "1 1");
    // head=/dev/null discards the history of "out".
    auto b = run_lib(d.path(), {"head=/dev/null", "noheader=y", "out=./o@"}, [] {
        putlin("x");
        std::printf("%d %d", output() != nullptr, vak_head() != nullptr);
        return 0;
    });
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.out, "1 1");
    // noheader other than "y...": standard input is read; an empty head is
    // standard output.
    auto c = run_lib(d.path(), {"noheader=no", "head=\"\"", "out=./o@", "out.write_title=0"}, [] {
        int n1 = 0;
        // n1 is found in the history on standard input, which is also copied to the output
        // history.
        hetch("n1", "i", &n1, 1);
        // History and printed result share standard output. Closing first writes the closing
        // entries, so the 3 comes after them.
        hclose();
        std::printf("%d", n1);
        return 0;
    }, std::string("\t\tn1=3\n"));
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, "\t\tn1=3\n\t\tsets next: in=\"./o@\"\n\t\tdata_format=\"xdr_float\"\n\n3");
}

TEST(StreamRecords, HistoryUtilities) {
    TempDir d;
    write_file(d.file("crec"), "\t\tn1=10\n\t\tin=\"-1\"\n");
    write_file(d.file("other"), "x");
    auto r = run_lib(d.path(), {"bvel=other", "dvel.out=./d@"}, [] {
        // Gives 1101: crec exists, bvel follows its name to the file other, nope is absent, and
        // asking for it leaves no record.
        std::printf("%d%d%d%d|", tag_exists("crec"), tag_exists("bvel"), tag_exists("nope"),
                    tag_info("nope", TAG_INQUIRE) == nullptr);
        char buf[64];
        std::memset(buf, 'Z', sizeof buf);
        int n = 0;
        // The limit of 5 cuts the 18 bytes after two tabs and "n1=". The Z behind them shows that
        // no terminating zero is written; with a limit of 40 all 18 bytes come, again with a Z
        // next.
        grab_history("crec", buf, 5, &n);
        std::printf("%d[%.6s]|", n, buf);
        grab_history("crec", buf, 40, &n);
        std::printf("%d %d|", n, buf[n - 1] == '\n' && buf[n] == 'Z');
        // This must come before any entry to dvel, since copying into a history already used is
        // fatal.
        copy_history("crec", "dvel");
        auxhclose("dvel");
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1101|5[\t\tn1=Z]|18 1|");
    // <T> stands where the title is, after the copied entries; the entries written at closing come
    // behind it.
    EXPECT_EQ(untitled(read_file(d.file("dvel"))),
              "\t\tn1=10\n\t\tin=\"-1\"\n<T>\t\tsets next: in=\"./d@\"\n"
              "\t\tdata_format=\"xdr_float\"\n\n");
}

TEST(StreamRecords, PrintedRecord) {
    TempDir d;
    auto r = run_lib(d.path(), {"dvel.out=./d@"}, [] {
        // There is no dvel file yet, so headerlen is 0 and the buffer prints as (null).
        // header_title and ready_out are still 0, since opening alone writes neither the title nor
        // the closing entries.
        auxinout("dvel");
        debug_tag("dvel");
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              " tag: dvel \n entrytype: STREAMINOUT \n headername: dvel \n headerlen: 0 \n"
              " headerbuf: (null) \n headerformatfile: (null) \n gridformatfile: (null) \n"
              " distribformatfile: (null) \n backseekable: 1 \n header_title: 0 \n"
              " ready_out: 0 \n isapipe: 0 \n dataname: ./d@ \n iotype: FD_IO \n"
              " format: xdr_float \n");
}

TEST(StreamRecords, PipedDataMadeSeekable) {
    TempDir d;
    write_file(d.file("h"), std::string("\t\tin=\"stdin\"\n\n\f\f\x04") + "0123456789");
    auto r = run_lib(d.path(), {"crec=cat h |"}, [] {
        if (!auxin("crec")) return 2;
        streaminf* c = tag_info("crec", TAG_IN);
        const int piped = c->isapipe;
        char b[4] = {};
        c->read_func(c, c->ioinf, b, 3);
        make_unpipe("crec");
        // Offsets now count from where the pipe stood: 012 is gone, so byte 5 of the rest,
        // 3456789, is 8, and only 89 is left of the three bytes asked for. The last make_unpipe
        // finds no pipe and returns 0.
        c->seek_func(c, c->ioinf, 5, 0);
        char e[4] = {};
        c->read_func(c, c->ioinf, e, 3);
        std::printf("%d %.3s %.3s %d %d %d", piped, b, e, c->isapipe, c->backseekable,
                    make_unpipe("crec"));
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    // The rest of the pipe (from byte 3 on) is the new data.
    EXPECT_EQ(r.out, "1 012 89 0 1 0");
    // The scratch file under the data path is gone from the directory.
    for (const auto& e : std::filesystem::directory_iterator(d.path()))
        EXPECT_NE(e.path().filename().string().rfind("Unpipe_", 0), 0u) << e.path();
}

// Called before any data access, on a pipeline and on piped standard input:
// the whole data become seekable.
TEST(StreamRecords, PipedDataMadeSeekableBeforeFirstRead) {
    TempDir d;
    const std::string hist = std::string("\t\tin=\"stdin\"\n\n\f\f\x04") + "0123456789";
    write_file(d.file("h"), hist);
    struct Case {
        const char* tag;
        std::vector<std::string> args;
        std::optional<std::string> input;
    } cases[] = {{"crec", {"crec=cat h |"}, std::nullopt}, {"in", {}, hist}};
    for (const Case& c : cases) {
        auto r = run_lib(d.path(), c.args, [&] {
            // No open comes before: make_unpipe opens the tag itself, and since no data were read,
            // all ten bytes are kept.
            make_unpipe(c.tag);
            streaminf* s = tag_info(c.tag, TAG_INQUIRE);
            char b[4] = {}, e[4] = {};
            s->seek_func(s, s->ioinf, 7, 0);
            s->read_func(s, s->ioinf, e, 3);
            // Reading at 7 and then at 1 goes backwards, which a pipe cannot do: 789 comes first,
            // then 123.
            s->seek_func(s, s->ioinf, 1, 0);
            s->read_func(s, s->ioinf, b, 3);
            std::printf("%d %d %.3s %.3s", s->isapipe, s->backseekable, e, b);
            return 0;
        }, c.input);
        ASSERT_EQ(r.status, 0) << c.tag << r.err;
        EXPECT_EQ(r.out, "0 1 789 123") << c.tag;
    }
    // Data in a file of their own: nothing is done, nothing opened.
    write_file(d.file("bvel"), "\t\tin=\"./b@\"\n");
    auto f = run_lib(d.path(), {}, [] {
        // bvel has its data in b@, so there is no pipe to replace: the result is 0, and the null
        // ioinf shows that the data were left unopened although the history was read as valid.
        const int rc = make_unpipe("bvel");
        streaminf* b = tag_info("bvel", TAG_INQUIRE);
        std::printf("%d %d %d", rc, b->ioinf == nullptr, b->valid);
        return 0;
    });
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out, "0 1 1");
}

// Write failures on a full device: the system error text after its prefix on
// standard error, then the fatal message.
TEST(StreamRefusals, WriteErrorsOnHistories) {
    // prefix is the name that starts the system error line on standard error; msg is the fatal
    // message, which goes to both streams.
    struct Case {
        std::vector<std::string> args;
        std::function<void()> fn;
        std::string prefix;
        std::string msg;
        std::optional<std::string> input = std::nullopt;
    };
    const int one = 1;
    // /dev/full can be opened but fails each write with ENOSPC. The title is written before the
    // first entry, so the first case fails in write_title; the others set write_title=0 to let the
    // failure reach a later step. With noheader=y a first putlin still goes through vakstr_copyh.
    const std::vector<Case> cases = {
        {{"dvel=/dev/full", "dvel.out=./d@"}, [=] { auxputch("n1", "i", &one, "dvel"); },
         "write_title", "write_title: unable to write to output header /dev/full for tag dvel"},
        {{"dvel=/dev/full", "dvel.out=./d@", "dvel.write_title=0"},
         [=] { auxputch("n1", "i", &one, "dvel"); }, "vakstrput()",
         "vakstrput() I/O error on output header for tag dvel\n"},
        {{"head=/dev/full", "out=./o@", "out.write_title=0", "data_format=xdr_float"},
         [] { output(); }, "vakstr_copyh()", "I/O error writing output history\n",
         std::string("\t\tn1=1\n")},
        {{"head=/dev/full", "out=./o@", "noheader=y", "out.write_title=0"},
         [] { putlin("x"); }, "vakstr_copyh()", "I/O error writing output history\n"},
        {{"dvel=/dev/full", "dvel.out=./d@", "dvel.write_title=0"},
         [] { auxputhead("dvel", "x"); }, "putch()", "putch() I/O error on output header\n"},
    };
    for (const Case& c : cases) {
        TempDir d;
        auto r = run_lib(d.path(), c.args, [&] { c.fn(); return 0; }, c.input);
        EXPECT_EQ(r.status, 23) << c.msg;
        EXPECT_EQ(r.out, "./prog: " + c.msg);
        EXPECT_EQ(r.err, c.prefix + ": No space left on device\n./prog: " + c.msg);
    }
}

TEST(StreamRefusals, UpdateHistoryThatCannotBeOpenedReadWrite) {
    // A directory: its status reads as a non-empty file, opening it fails.
    TempDir d;
    mkdir(d.file("dvel").c_str(), 0755);
    auto r = run_lib(d.path(), {}, [] { auxinout("dvel"); return 0; });
    const std::string msg =
        "./prog: Headername \"dvel\" for tag \"dvel\" cannot be opened read/write \n";
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.out, msg);
    // No system error line appears here, unlike the failed opens of plain/sub above, so both
    // streams hold the same text.
    EXPECT_EQ(r.err, msg);
}
