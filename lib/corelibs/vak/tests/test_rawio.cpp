/*
 * Tests the raw data layer at two levels: the conversion functions called directly on buffers,
 * then whole data sets written, sought and read by tag. A data set is a text history whose in=
 * entry names the data file, or holds "stdin" when the data follow the history in the same stream
 * after its end characters. The data set tests prepare files in a TempDir and make their library
 * calls inside run_child, where set_args must supply the arguments before a tag is used. They then
 * judge the child by its exit status, its captured stdout and stderr, and the files it leaves,
 * often handing those to a second child that reads them back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vak_rawio.h"
#include "vak_xdr.h"

namespace {

// Bytes become two-digit uppercase groups with a space between them and none at the ends, so
// {0x3F, 0x80} gives "3F 80" and n = 0 gives an empty string. The expected strings in the tests
// depend on this exact spelling.
std::string hex(const void* p, std::size_t n) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", static_cast<const unsigned char*>(p)[i]);
        if (i) s += ' ';
        s += b;
    }
    return s;
}

// get_format_name hands over a heap string that the caller must free, also for numbers without a
// format. The text is copied before the free so that the tests can compare it as a value.
std::string format_name(int n) {
    char* p = get_format_name(n);
    std::string s = p;
    std::free(p);
    return s;
}

}  // namespace

TEST(Formats, NamesAndNumbers) {
    const char* names[] = {"xdr_float", "xdr_int", "xdr_byte", "native_float",
                           "native_byte", "figra", "tmc_float", "tmc_byte"};
    // The position in names is the format number, and the rest of the library tests use these
    // numbers and names interchangeably. Reordering the list would break the numeric cases of the
    // conversion test below.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(get_format_num(names[i]), i);
        EXPECT_EQ(format_name(i), names[i]);
    }
    // Lookup is by exact spelling: another case, a trailing space, an empty name and a null
    // pointer all give -1. In the other direction, numbers just outside 0 to 7 give "unknown".
    EXPECT_EQ(get_format_num("XDR_FLOAT"), -1);
    EXPECT_EQ(get_format_num("xdr_float "), -1);
    EXPECT_EQ(get_format_num(""), -1);
    EXPECT_EQ(get_format_num(nullptr), -1);
    EXPECT_EQ(format_name(-1), "unknown");
    EXPECT_EQ(format_name(8), "unknown");
}

// Byte images of each format, and the way back.
TEST(Formats, ConversionBytesAndRoundTrip) {
    // -2.5 is -1.25 times 2, so its IEEE single pattern is C0200000. 3.0e-39 lies below the
    // smallest normal float, about 1.18e-38, and would turn into 0 if a conversion went through
    // arithmetic that flushes denormals.
    const float f[3] = {1.0f, -2.5f, 3.0e-39f};  // the last is denormal
    const std::int32_t i[2] = {1, -2};
    struct Case {
        int fmt;
        const void* src;
        std::size_t n;
        std::string want;
    };
    const bool little = vakxdr::host_is_little();
    // The first member is the format number and n counts bytes, not values: two 32-bit integers
    // are 8. The xdr formats must give big-endian bytes on every host, while the native, figra and
    // tmc floats keep host order, hence the two expected strings. Number -1, no known format, must
    // behave as a plain copy.
    const Case cases[] = {
        {0, f, 4, "3F 80 00 00"},
        {0, f + 1, 4, "C0 20 00 00"},
        {1, i, 8, "00 00 00 01 FF FF FF FE"},
        {2, "\x01\x02\x03", 3, "01 02 03"},
        {3, f, 4, little ? "00 00 80 3F" : "3F 80 00 00"},
        {4, "\x01\x02\x03", 3, "01 02 03"},
        {5, f, 4, little ? "00 00 80 3F" : "3F 80 00 00"},
        {6, f, 4, little ? "00 00 80 3F" : "3F 80 00 00"},
        {7, "\x09", 1, "09"},
        {-1, f, 4, little ? "00 00 80 3F" : "3F 80 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmt);
        std::vector<unsigned char> enc(c.n);
        vakraw::encode(c.fmt, c.src, enc.data(), c.n);
        EXPECT_EQ(hex(enc.data(), c.n), c.want);
        // Decoding works in the same buffer that encode filled, so the comparison with the source
        // also proves that the conversion copes with input and output being the same memory.
        vakraw::decode_in_place(c.fmt, enc.data(), c.n);
        EXPECT_EQ(0, std::memcmp(enc.data(), c.src, c.n));
    }
    // Whole values only; trailing bytes pass unchanged. Denormals survive.
    std::vector<unsigned char> enc(14);
    const unsigned char tail[2] = {0xAB, 0xCD};
    std::vector<unsigned char> src(14);
    // Three floats fill bytes 0 to 11 and the tail bytes 12 and 13. With 14 bytes to convert, 14 /
    // 4 gives three whole values, and the remaining two bytes must come out in their old order in
    // both directions.
    std::memcpy(src.data(), f, 12);
    std::memcpy(src.data() + 12, tail, 2);
    vakraw::encode(0, src.data(), enc.data(), 14);
    EXPECT_EQ(hex(enc.data() + 12, 2), "AB CD");
    vakraw::decode_in_place(0, enc.data(), 14);
    EXPECT_EQ(0, std::memcmp(enc.data(), src.data(), 14));
}

// ---------------------------------------------------------------- data sets

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "child.h"
#include "lib_args.h"
#include "vak_hetch.h"
#include "vak_start.h"
#include "vak_stream.h"

using testsupport::ChildOptions;
using testsupport::set_args;
using testsupport::read_file;
using testsupport::run_child;
using testsupport::TempDir;
using testsupport::write_file;

namespace {


// DATAPATH is removed from the child's environment so that a setting on the machine running the
// tests cannot decide where data files go. Tests that need a place for them pass datapath=
// themselves.
ChildOptions in_dir(const TempDir& d) {
    ChildOptions o;
    o.cwd = d.path();
    o.unset_env = {"DATAPATH"};
    return o;
}

// The data name recorded in a history (last "in=" entry).
std::string data_of(const std::string& history) {
    // A history can hold several in= entries, and the last one counts, which is why the search
    // runs from the end. The 4 skips the characters in=" so that the result is the bare name
    // between the quotes; without an entry the result is empty.
    auto p = history.rfind("in=\"");
    if (p == std::string::npos) return "";
    auto e = history.find('"', p + 4);
    return history.substr(p + 4, e - p - 4);
}

}  // namespace

// Each format written to a new data set holds exactly these bytes, and a
// reader of the data set gets the values back.
TEST(RawIo, EveryFormatWritesItsBytesAndReadsBack) {
    const float f[2] = {1.0f, -2.5f};
    const std::int32_t i2[2] = {1, -2};
    const bool little = vakxdr::host_is_little();
    struct Case {
        const char* fmt;
        const void* src;
        std::string want;
    };
    const Case cases[] = {
        {"xdr_float", f, "3F 80 00 00 C0 20 00 00"},
        {"xdr_int", i2, "00 00 00 01 FF FF FF FE"},
        {"xdr_byte", "\x01\x02\x03\x04\x05\x06\x07\x08", "01 02 03 04 05 06 07 08"},
        {"native_float", f, little ? "00 00 80 3F 00 00 20 C0" : "3F 80 00 00 C0 20 00 00"},
        {"native_byte", "\x01\x02\x03\x04\x05\x06\x07\x08", "01 02 03 04 05 06 07 08"},
        {"figra", f, little ? "00 00 80 3F 00 00 20 C0" : "3F 80 00 00 C0 20 00 00"},
        {"tmc_float", f, little ? "00 00 80 3F 00 00 20 C0" : "3F 80 00 00 C0 20 00 00"},
        {"tmc_byte", "\x01\x02\x03\x04\x05\x06\x07\x08", "01 02 03 04 05 06 07 08"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmt);
        TempDir d;
        auto w = run_child([&] {
            set_args({"datapath=" + d.path() + "/", "vel=" + d.file("vel.H")});
            // Two ways of choosing the format are covered: names starting with x or f (the xdr
            // ones and figra) go to srite2 with the call, while the native and tmc ones are set on
            // the tag first and then used by a plain srite. set_format has to come before the
            // write, since the first write fixes the format in the history.
            if (c.fmt[0] == 'x' || c.fmt[0] == 'f') return srite2("vel", c.src, 8, c.fmt) == 8 ? 0 : 1;
            set_format("vel", c.fmt);
            return srite("vel", c.src, 8) == 8 ? 0 : 1;
        }, in_dir(d));
        ASSERT_EQ(w.status, 0) << w.err;
        const std::string hist = read_file(d.file("vel.H"));
        EXPECT_NE(hist.find(std::string("data_format=\"") + c.fmt + "\""), std::string::npos) << hist;
        const std::string data = read_file(data_of(hist));
        // The size is checked before the bytes because hex reads 8 of them whatever the string
        // holds. It also shows that nothing but the data is in the data file.
        ASSERT_EQ(data.size(), 8u);
        EXPECT_EQ(hex(data.data(), 8), c.want);
        // The reader is a new child that gets no format from the test, so it can return the right
        // values only by taking data_format and the data name from the history.
        auto r = run_child([&] {
            set_args({"vel=" + d.file("vel.H"), "noheader=y"});
            unsigned char back[8];
            if (sreed("vel", back, 8) != 8) return 2;
            return std::memcmp(back, c.src, 8) == 0 ? 0 : 1;
        }, in_dir(d));
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

TEST(RawIo, FirstWriteCompletesTheHistory) {
    TempDir d;
    auto r = run_child([&] {
        set_args({"datapath=" + d.path() + "/", "out1=" + d.file("h1"), "out2=" + d.file("h2")});
        float x = 1.0f;
        auxout("out1");
        // A write of zero bytes returns without completing the history, so ready_out stays 0 for
        // out1, while the 4-byte write to out2 sets it to 1. That is the "0 1" expected below.
        srite("out1", &x, 0);  // nothing, history left open
        auxout("out2");
        srite("out2", &x, 4);
        std::printf("%d %d", tag_info("out1", TAG_INQUIRE)->ready_out, tag_info("out2", TAG_INQUIRE)->ready_out);
        return 0;
    }, in_dir(d));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0 1");
    const std::string h2 = read_file(d.file("h2"));
    // The default data name is the datapath followed by the history's base name and "@", here h2@.
    // The in= entry must stand before data_format in the history, which the position comparison
    // checks.
    const auto in_at = h2.find("sets next: in=\"" + d.path() + "/h2@\"");
    const auto fmt_at = h2.find("data_format=\"xdr_float\"");
    EXPECT_NE(in_at, std::string::npos) << h2;
    EXPECT_NE(fmt_at, std::string::npos) << h2;
    EXPECT_LT(in_at, fmt_at);
    EXPECT_EQ(hex(read_file(d.path() + "/h2@").data(), 4), "3F 80 00 00");
}

TEST(RawIo, ShortReadsSeeksAndPositions) {
    TempDir d;
    std::string bytes(6000, '\0');
    write_file(d.file("v@"), bytes);
    write_file(d.file("v.H"), "\t\tn1=1500\n\t\tin=\"" + d.file("v@") + "\"\n");
    std::string big(40000, 'x');
    write_file(d.file("b@"), big);
    write_file(d.file("b.H"), "\t\tin=\"" + d.file("b@") + "\"\n\t\tdata_format=\"native_byte\"\n");
    auto r = run_child([&] {
        set_args({"v=" + d.file("v.H"), "dvel=" + d.file("b.H"), "noheader=y"});
        std::vector<char> buf(10000);
        // Asking for more than the file holds gives the bytes there are, 6000 of 10000, and a
        // further read at the end gives 0 rather than an error.
        std::printf("%lld|", (long long)sreed("v", buf.data(), 10000));
        std::printf("%lld|", (long long)sreed("v", buf.data(), 10));
        auxin("dvel");
        sseek("dvel", 12000, 0);
        // Block 5 of 4000 bytes puts the position at 20000, and the call returns the block number
        // 5, not the byte offset. The relative seek by 0 that follows leaves the position alone
        // and reports it in bytes.
        std::printf("%d|", sseek_block("dvel", 5, 4000, 0));
        std::printf("%lld|", (long long)sseek("dvel", 0, 1));
        sseek("dvel", 10000, 0);
        int blocks = -1, rem = -1;
        // Position 10000 splits into 2 whole blocks of 4096, which is 8192, and a remainder of
        // 1808. Both outputs start at -1 so that a call that failed to set them would show; the
        // return value 0 means success.
        int res = file_position("dvel", 4096, &blocks, &rem);
        std::printf("%d %d %d|", blocks, rem, res);
        std::printf("%lld|", (long long)sseek("dvel", 0, 2));
        // Gives 0 for this regular file, whereas the pipe in DataFollowingTheHistory gives 1.
        // Callers must not read the result as "1 means seeks work".
        std::printf("%d", sseekable("dvel"));
        return 0;
    }, in_dir(d));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "6000|0|5|20000|2 1808 0|40000|0");
}

TEST(RawIo, InvalidTagsAreFatal) {
    TempDir d;
    struct Case {
        std::function<void()> call;
        std::string err;
    };
    // Each call ends the process with its message. The sreed2 case has both an unknown tag and an
    // unknown format, and its message shows that the format name is checked first. The last case
    // shows that names are matched by case in histories too.
    const Case cases[] = {
        {[] { char b[4]; sreed("nohist", b, 4); }, "prog: sreed(): invalid input tag nohist\n"},
        {[] { char b[4]; sreed2("nohist", b, 4, "XDR"); },
         "prog: sreed2(): Unknown format name \"XDR\" for tag \"nohist\" \n"},
        {[] { set_format("o", "float"); }, "prog: set_format( o , float ): unknown format "},
        {[] { char b[4]; sreed("none", b, 4); }, "prog: Invalid dataset \"-1\" for tag \"none\"\n"},
        {[] { char b[4]; sreed("odd", b, 4); },
         "prog: unknown data format: XDR_FLOAT \n known types are xdr..., native.., cm..., and figra \n"},
    };
    write_file(d.file("none.H"), "\t\tin=\"-1\"\n");
    write_file(d.file("odd.H"), "\t\tin=\"/x@\"\n\t\tdata_format=\"XDR_FLOAT\"\n");
    for (const auto& c : cases) {
        auto r = run_child([&] {
            set_args({"datapath=" + d.path() + "/", "noheader=y", "o=" + d.file("o.H"),
                      "none=" + d.file("none.H"), "odd=" + d.file("odd.H")});
            c.call();
            // Reached only if the call wrongly returns; the status would then be 0 instead of the
            // 23 of a fatal error, and the test fails. The message is expected on both stderr and
            // stdout.
            return 0;
        }, in_dir(d));
        EXPECT_EQ(r.status, 23);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.err);
    }
}

// Data that follow their history in one stream: standard input, and a
// regular file holding both.
TEST(RawIo, DataFollowingTheHistory) {
    std::string payload;
    for (int i = 0; i < 100; ++i) {
        float v = float(i);
        unsigned char b[4];
        // The last argument counts values, not bytes. Value i lies at byte 4 * i of the payload,
        // so offsets in the seeks below can be checked by dividing by 4.
        vakxdr::encode32(&v, b, 1);
        payload.append(reinterpret_cast<char*>(b), 4);
    }
    // The newline, two form feeds and \x04 end the history, and the very next byte is data. With
    // in="stdin" the reader stays on the stream that carried the history.
    const std::string head = "\t\tn1=100\n\t\tin=\"stdin\"\n\t\tdata_format=\"xdr_float\"\n\n\f\f\x04";
    TempDir d;
    // From a pipe: forward seeks discard, backward seeks are refused.
    ChildOptions o = in_dir(d);
    o.input = head + payload;
    auto r = run_child([&] {
        set_args({});
        float v[10];
        std::int64_t n = sreed("in", v, 40);
        std::printf("%lld %g %g|", (long long)n, v[0], v[9]);
        // After 40 bytes the position is 40, so reaching 100 means discarding 60 bytes. The next
        // value is then number 100 / 4 = 25, and after it the position is 104, which makes the
        // later seek to 20 a backward one.
        std::printf("%lld|", (long long)sseek("in", 100, 0));
        sreed("in", v, 4);
        std::printf("%g|", v[0]);
        std::fflush(stdout);
        std::printf("%lld|%d", (long long)sseek("in", 20, 0), sseekable("in"));
        return 0;
    }, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "40 0 9|100|25|-1|1");
    EXPECT_EQ(r.err, "backwards absolute seek on stream device \n");

    // In one regular file: positions count from the end of the history.
    write_file(d.file("both.H"), head + payload);
    auto f = run_child([&] {
        set_args({"both=" + d.file("both.H"), "noheader=y"});
        float v[3];
        auxin("both");
        // The end is at 400, the size of the payload alone, and offset 40 gives values 10, 11 and
        // 12. Were positions counted from the start of the file, both results would be shifted by
        // the length of head.
        std::printf("%lld|", (long long)sseek("both", 0, 2));
        sseek("both", 40, 0);
        sreed("both", v, 12);
        std::printf("%g %g %g", v[0], v[1], v[2]);
        return 0;
    }, in_dir(d));
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out, "400|10 11 12");
}

// A writer whose history and data go to standard output feeds a reader on
// standard input: the data follow the history's end characters (isoutstream:
// the end characters rather than the hand-over on a pipe).
TEST(RawIo, HistoryAndDataThroughStandardStreams) {
    TempDir d;
    auto w = run_child([&] {
        set_args({"out=stdout", "noheader=y", "isoutstream=y"});
        const int n1 = 3;
        putch("n1", "d", &n1);
        const float v[3] = {1.0f, 2.0f, -0.5f};
        return srite("out", v, 12) == 12 ? 0 : 1;
    }, in_dir(d));
    ASSERT_EQ(w.status, 0) << w.err;
    const auto end = w.out.find("\n\f\f\x04");
    ASSERT_NE(end, std::string::npos) << w.out;
    EXPECT_NE(w.out.find("\t\tvakstr_ready_out() : sets next in=\"stdin\"\n"), std::string::npos);
    // The offset 4 skips the end characters themselves. The total of end + 16, made of these 4 and
    // 12 data bytes, rules out any output after the data.
    EXPECT_EQ(hex(w.out.data() + end + 4, 12), "3F 80 00 00 40 00 00 00 BF 00 00 00");
    EXPECT_EQ(w.out.size(), end + 16);

    ChildOptions o = in_dir(d);
    o.input = w.out;
    auto r = run_child([&] {
        set_args({});
        int n1 = 0;
        fetch("n1", "d", &n1, 1);
        float v[3];
        std::int64_t got = sreed("in", v, 12);
        std::printf("%d %lld %g %g %g %lld", n1, (long long)got, v[0], v[1], v[2], (long long)sreed("in", v, 4));
        return 0;
    }, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "3 12 1 2 -0.5 0");
}

// Data written after their history in one regular file: positions count from
// the end of the completed history, and a reader finds the data there.
TEST(RawIo, OutputFollowingItsHistoryInOneFile) {
    TempDir d;
    auto w = run_child([&] {
        set_args({"o=" + d.file("o.H"), "o.out=follow_hdr"});
        const float v[3] = {1, 2, 3}, nine = 9;
        srite("o", v, 12);
        // Offset 0 must mean the first data byte; a seek to the start of the file would let the
        // next write destroy the history. The 9 then replaces the 1, the position is 4, and the
        // values 2 and 3 stay as they were.
        std::printf("%lld|", (long long)sseek("o", 0, 0));
        srite("o", &nine, 4);
        std::printf("%lld", (long long)sseek("o", 0, 1));
        return 0;
    }, in_dir(d));
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.out, "0|4");
    const std::string h = read_file(d.file("o.H"));
    const auto end = h.find("\n\f\f\x04");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(hex(h.data() + end + 4, h.size() - end - 4), "41 10 00 00 40 00 00 00 40 40 00 00");
    auto r = run_child([&] {
        set_args({"o=" + d.file("o.H"), "noheader=y"});
        float v[3];
        sreed("o", v, 12);
        std::printf("%g %g %g", v[0], v[1], v[2]);
        return 0;
    }, in_dir(d));
    EXPECT_EQ(r.out, "9 2 3") << r.err;

    // Asked before any write, the size of the data is 0, not the history's.
    auto z = run_child([&] {
        set_args({"o=" + d.file("z.H"), "o.out=follow_hdr"});
        streaminf* info = tag_info("o", TAG_OUT);
        if (vakstr_open_data(info) != 0) return 1;
        const int n1 = 3;
        // The history grows after the data side has been opened, yet the size must still be 0:
        // text added before the first data write belongs to the history.
        auxputch("n1", "d", &n1, "o");
        std::printf("%lld", (long long)info->size_func(info, info->ioinf));
        return 0;
    }, in_dir(d));
    EXPECT_EQ(z.out, "0") << z.err;
}

TEST(RawIo, SlicesGrowADataSet) {
    TempDir d;
    auto r = run_child([&] {
        set_args({"datapath=" + d.path() + "/", "tr=" + d.file("tr.H")});
        std::vector<float> t(100, 1.5f);
        // One slice of 100 floats and one snap of the same size make 2 * 100 * 4 = 800 bytes. The
        // history records n1, esize and n3 at the start, but the count n2 is written once, as its
        // last entry, so n2=1 must not appear.
        slice("tr", 4, 1, 100, t.data());
        snap("tr", 1, 100, t.data());
        snap("absent", 1, 100, t.data());  // no history file: nothing happens
        return tag_info("absent", TAG_INQUIRE) == nullptr ? 0 : 1;
    }, in_dir(d));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string h = read_file(d.file("tr.H"));
    EXPECT_NE(h.find("\t\tn1=100\n\t\tesize=4\n\t\tn3=1\n"), std::string::npos) << h;
    EXPECT_EQ(h.find("putlast: n2=1"), std::string::npos) << h;
    EXPECT_EQ(h.substr(h.size() - 16), "\t\tputlast: n2=2\n") << h;
    EXPECT_EQ(read_file(data_of(h)).size(), 800u);

    // A new process meets the history left by the first one, so the earlier n1=100 can come only
    // from that file. A slice of another length is fatal, because slices of unequal size could not
    // be told apart in the data.
    auto bad = run_child([&] {
        set_args({"datapath=" + d.path() + "/", "tr=" + d.file("tr.H")});
        std::vector<float> t(99);
        slice("tr", 4, 1, 99, t.data());
        return 0;
    }, in_dir(d));
    EXPECT_EQ(bad.status, 23);
    EXPECT_EQ(bad.err, "prog: slice(): n1=99 doesn't match earlier n1=100 for tag \"tr\"\n");
}

// Seeks a pipe cannot make, seek kinds nobody knows, and block seeks that
// fail: each with its message and -1 (or the position, on a descriptor).
TEST(RawIo, RefusedSeeks) {
    std::string payload(400, '\0');
    const std::string head = "\t\tn1=100\n\t\tin=\"stdin\"\n\t\tdata_format=\"xdr_float\"\n\n\f\f\x04";
    TempDir d;
    write_file(d.file("v@"), payload);
    write_file(d.file("v.H"), "\t\tin=\"" + d.file("v@") + "\"\n");
    struct Case {
        const char* what;
        std::function<double()> call;
        double result;
        std::string err;
    };
    // Both tags stand at byte 40 when a call is made. Block 1 of 4 bytes is offset 4, hence the
    // relative offset 4 - 40 = -36 in the message. Two blocks back of 2000000000 bytes are
    // -4000000000, more than a 32-bit int holds, so the message shows a first step of -2147483647.
    const Case cases[] = {
        {"backwards relative on a pipe", [] { return double(sseek("in", -4, 1)); }, -1,
         "backwards relative seek on stream device \n"},
        {"from the end on a pipe", [] { return double(sseek("in", 0, 2)); }, -1,
         "seek relative to end on stream device \n"},
        {"unknown kind on a pipe", [] { return double(sseek("in", 0, 3)); }, -1, "unknown seek type requested\n"},
        {"unknown kind on a file", [] { return double(sseek("v", 0, 3)); }, 40, "unknown seek type requested\n"},
        {"block seek back on a pipe", [] { return sseek_block_d("in", 1, 4, 0); }, -1,
         "backwards relative seek on stream device \n"
         "SEEK ERROR(2): tag=in offset=-36 whence=1  \n                  block=4 curent position=40 \n \n"},
        {"long block seek back on a pipe", [] { return sseek_block_d("in", -2, 2000000000, 1); }, -1,
         "backwards relative seek on stream device \n"
         "SEEK ERROR: tag=in offset=-2147483647 whence=1 \n        current_pos=40 blocksize=2000000000 \n "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChildOptions o = in_dir(d);
        o.input = head + payload;
        auto r = run_child([&] {
            set_args({"v=" + d.file("v.H")});
            char b[40];
            // These reads bring the pipe and the file to position 40. Every case starts a new
            // child with new input, since a pipe that has been read cannot be put back.
            sreed("in", b, 40);
            sreed("v", b, 40);
            std::fflush(stdout);
            // The call is evaluated before fprintf writes, so its message comes first on stderr
            // and the result after it. The expected text uses the same %g format, which makes the
            // two comparable as strings.
            std::fprintf(stderr, "%g|", c.call());
            return 0;
        }, o);
        ASSERT_EQ(r.status, 0) << r.err;
        char res[32];
        std::snprintf(res, sizeof res, "%g|", c.result);
        EXPECT_EQ(r.err, c.err + res);
    }
}

// Data files that cannot be opened: an input's line of the back end, then
// the read's fatal message; for an output or update the open is fatal.
TEST(RawIo, DataFilesThatCannotBeOpened) {
    TempDir d;
    write_file(d.file("miss.H"), "\t\tin=\"" + d.file("missing@") + "\"\n");
    // The directory nodir is never created, so even an open that would create the file fails with
    // "No such file or directory". This lets the output and update cases fail in the same way as
    // the missing input.
    const std::string nodir = d.file("nodir/x@");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::function<void()> call;
        std::string err;
    };
    const Case cases[] = {
        {"input", {"miss=" + d.file("miss.H")}, [] { char b[4]; sreed("miss", b, 4); },
         "fd_open: No such file or directory\nunable to obtain input file \"" + d.file("missing@") +
             "\" for tag \"miss\"\nprog: sreed(): invalid input tag miss\n"},
        {"output", {"o=" + d.file("o.H"), "o.out=" + nodir}, [] { float x = 1; srite("o", &x, 4); },
         "fd_open: No such file or directory\nprog:  unable to open output datafile " + nodir + " for tag o \n"},
        {"update", {"u=" + d.file("u.H"), "u.out=" + nodir}, [] { auxinout("u"); float x = 1; srite("u", &x, 4); },
         "fd_open: No such file or directory\nprog: unable to open input/output datafile " + nodir + " for tag u \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The common argument is put before those of the case, and each case runs in its own child
        // because the fatal error ends the process.
        auto r = run_child([&] {
            std::vector<std::string> args{"noheader=y"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            set_args(args);
            c.call();
            return 0;
        }, in_dir(d));
        EXPECT_EQ(r.status, 23);
        EXPECT_EQ(r.err, c.err);
    }
}

// A signal that interrupts a read or a forward seek on a pipe (a handler
// without restart) does not end it: it goes on until the data are complete.
TEST(RawIo, InterruptedPipeReadsGoOn) {
    std::string payload;
    for (int i = 0; i < 1000; ++i) {
        float v = float(i);
        unsigned char b[4];
        vakxdr::encode32(&v, b, 1);
        payload.append(reinterpret_cast<char*>(b), 4);
    }
    const std::string head = "\t\tn1=1000\n\t\tin=\"stdin\"\n\t\tdata_format=\"xdr_float\"\n\n\f\f\x04";
    TempDir d;
    auto r = run_child([&] {
        int p[2];
        if (pipe(p) != 0) return 10;
        // The child forks again so that the data arrive while the reader is already waiting. The
        // writer leaves by _exit, which skips the exit handlers and stdio buffers it shares by
        // copy with its parent.
        pid_t writer = fork();
        if (writer == 0) {
            close(p[0]);
            if (write(p[1], head.data(), head.size()) != (ssize_t)head.size()) _exit(1);
            usleep(100000);  // the reader is waiting for the data now
            if (write(p[1], payload.data(), payload.size()) != (ssize_t)payload.size()) _exit(1);
            _exit(0);
        }
        // The reader must give up its own write end, or the pipe would never report end of file
        // after the writer is gone. The read end then becomes descriptor 0, the standard input
        // that the tag "in" reads.
        close(p[1]);
        dup2(p[0], 0);
        close(p[0]);
        set_args({});
        auxin("in");  // the history, before any signal
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigaction(SIGALRM, &sa, nullptr);  // no SA_RESTART
        // The alarm goes off every 2 ms, many times during the writer's pause of 100 ms, so the
        // wait inside the seek is interrupted repeatedly.
        itimerval t{{0, 2000}, {0, 2000}};
        setitimer(ITIMER_REAL, &t, nullptr);
        std::vector<float> v(900);
        // The seek discards 400 bytes, values 0 to 99, and the read takes the remaining 3600 of
        // the 4000, so v[0] is 100 and v[899] is 999. Giving up at an interruption would show as a
        // smaller count or shifted values.
        std::int64_t at = sseek("in", 400, 0);  // discarding, then reading
        std::int64_t got = sreed("in", v.data(), 3600);
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        std::printf("%lld %lld %g %g", (long long)at, (long long)got, v[0], v[899]);
        return 0;
    }, in_dir(d));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "400 3600 100 999");
}
