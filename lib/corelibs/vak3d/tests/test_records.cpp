/*
 * Checks the calls that read and write header records, keys and grids by running small programs
 * against hand-written histories and big-endian data. A test fills a temporary directory, passes a
 * lambda to run_lib, and the lambda prints return codes and values that the test then compares as
 * text. Files left in the directory are compared as well, and several tests start a second program
 * there to read what the first one wrote. Fatal paths are judged by the message or the status the
 * run ends with. Tags have to be opened with auxin, auxout, output or init_3d before the calls
 * under test can use them.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "vak3d_desc.h"
#include "vak3d_fixture.h"
#include "vak3d_keys.h"
#include "vak3d_records.h"
#include "vak_rawio.h"
#include "vak_stream.h"

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using vak3dtest::expect_fatal;
using vak3dtest::run_lib;
using vak3dtest::untitled;

namespace {

// 4-byte big-endian values.
std::string be(const std::vector<std::uint32_t>& v) {
    // The shift runs from the top byte down, so the result does not depend on the byte order of
    // the machine: 258 gives the bytes 0, 0, 1, 2.
    std::string s;
    for (std::uint32_t x : v)
        for (int b = 3; b >= 0; --b) s.push_back(static_cast<char>((x >> (8 * b)) & 0xff));
    return s;
}

std::uint32_t bits(float f) {
    // The float's bit pattern is copied, not its value, so floats can stand beside integers in a
    // list for be(): 1.0f becomes 0x3f800000.
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

void print_ints(const int* v, int n) {
    // The space goes before the number, so expected strings have one ahead of the first value and
    // none after the last.
    for (int i = 0; i < n; ++i) std::printf(" %d", v[i]);
}

// Data set "dat" with four 4-byte keys a, b, c (float), d and five header
// records whose 4-byte value at byte k holds k / 4.
void write_header_fixture(const TempDir& d) {
    // "dat" finds its header records through h.H, while "nohdr" carries the mark -1 and serves the
    // cases where a call has to report that there are no headers.
    write_file(d.file("dat"), "n1=1 hff=h.H\n");
    write_file(d.file("nohdr"), "n1=1 hff=-1\n");
    write_file(d.file("h.H"),
               "n1=4 n2=5\n"
               "hdrkey1=a hdrtype1=scalar_int hdrfmt1=xdr_int\n"
               "hdrkey2=b hdrtype2=scalar_int hdrfmt2=xdr_int\n"
               "hdrkey3=c hdrtype3=scalar_float hdrfmt3=xdr_float\n"
               "hdrkey4=d hdrtype4=scalar_int hdrfmt4=xdr_int\n"
               "in=./h.H@\n");
    // Twenty values make five records of four keys, so key k of record r holds (r - 1) * 4 + (k -
    // 1); key 2 of record 3 is 9. Key c is declared a float but gets small integer bit patterns,
    // which is why these tests fetch it just as part of whole records and not by key.
    std::vector<std::uint32_t> v(20);
    for (std::uint32_t i = 0; i < 20; ++i) v[i] = i;
    write_file(d.file("h.H@"), be(v));
}

// The text read from a socket on this machine until a character 4 or the end.
std::string read_socket(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string text;
    // A failed connection leaves the text empty, so the caller's comparisons fail instead of the
    // helper. The character 4 ends the text and is not stored.
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        char c;
        while (read(s, &c, 1) == 1 && c != 4) text.push_back(c);
    }
    close(s);
    return text;
}

// The port of the socket named by "hff" in the history file once it is
// there; 0 when it does not come within ten seconds.
int socket_port_in(const std::string& history) {
    // The closing quote and newline are part of the pattern, so an entry that is still being
    // written does not match and a port number cannot be taken half finished. The host part may
    // not hold a colon, which leaves the digits after the single colon as the port.
    const std::regex socket_entry("\t\thff=\"[^\"\n:]+:([0-9]+)\"\n");
    // The history is written by the code under test while this loop runs, hence the polling: 1000
    // tries with 10 ms between them.
    for (int i = 0; i < 1000; ++i) {
        const std::string h = read_file(history);
        std::smatch m;
        if (std::regex_search(h, m, socket_entry)) return std::stoi(m[1].str());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

}  // namespace

// Values of one key sit at (record - 1) * 16 + first byte, converted from the
// key's format; whole records come as they are stored.
TEST(Vak3dRecords, KeyValuesAndRecordsAtTheirBytes) {
    TempDir d;
    write_header_fixture(d);
    auto r = run_lib(d.path(), {}, [] {
        auxin("dat");
        int v[12] = {};
        const int r3 = 3, r1 = 1, r2 = 2, k2 = 2, k4 = 4, n3 = 3, n5 = 5;
        // Key 2 of record 3 starts at byte 2 * 16 + 4 = 36, which holds 9; the next two records
        // lie 16 bytes further on each time and give 13 and 17.
        std::printf("%d:", vak_get_val_by_index("dat", &r3, &k2, &n3, v));
        print_ints(v, 3);
        // Key d is the fourth, at byte 12 of a record, so the five records give 3, 7, 11, 15 and
        // 19.
        std::printf(" | %d:", vak_get_val_by_name("dat", &r1, "d", &n5, v));
        print_ints(v, 5);
        // Three whole records of four values need twelve ints, the full size of v. They start at
        // record 2 and stay in v for the extract and insert calls below, which work on this block
        // and not on the file.
        std::printf(" | %d:", vak_get_val_headers("dat", &r2, &n3, v));
        print_ints(v, 12);
        int x[3] = {};
        std::printf(" | %d:", vak_extract_val_by_index("dat", &k4, &n3, x, v));
        print_ints(x, 3);
        // The new values land in v[3], v[7] and v[11], the fourth place of each record; the other
        // nine values must come out unchanged.
        const int put[3] = {-1, -2, -3};
        std::printf(" | %d:", vak_insert_val_by_index("dat", &k4, &n3, put, v));
        print_ints(v, 12);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "0: 9 13 17 | 0: 3 7 11 15 19 | 0: 4 5 6 7 8 9 10 11 12 13 14 15 | 0: 7 11 15"
              " | 0: 4 5 6 -1 8 9 10 -2 12 13 14 -3");
}

// Records of a new data set written as blocks and by key, then read back by
// index and by name by the next program.
TEST(Vak3dRecords, RoundTripThroughANewDataSet) {
    TempDir d;
    auto r = run_lib(d.path(), {}, [] {
        auxout("dat");
        const int three = 3, i1 = 1, i2 = 2, i3 = 3;
        // The number of keys is set before the keys are described. Three keys of 4 bytes make a
        // record of 12 bytes, so the block for two records below has 24.
        vak_put_number_keys("dat", &three);
        vak_put_key("dat", "sx", "scalar_float", "xdr_float", &i1);
        vak_put_key("dat", "cdp", "scalar_int", "xdr_int", &i2);
        vak_put_key("dat", "off", "scalar_int", "xdr_int", &i3);
        // Records 1 and 2 as one block, where the header data stand.
        char block[24] = {};
        const float sx12[2] = {0.5f, 1.5f};
        const int cdp12[2] = {10, 11}, off12[2] = {-7, 8};
        const int two = 2, r1 = 1, r3 = 3;
        int rc[7];
        // Each insert fills one key's place in both records, at bytes 0, 4 and 8 of a record. The
        // three together cover the whole block, which has to be complete before it is written.
        rc[0] = vak_insert_val_by_index("dat", &i1, &two, sx12, block);
        rc[1] = vak_insert_val_by_index("dat", &i2, &two, cdp12, block);
        rc[2] = vak_insert_val_by_index("dat", &i3, &two, off12, block);
        rc[3] = vak_put_val_headers("dat", &r1, &two, block);
        // Records 3 and 4 key by key.
        const float sx34[2] = {2.5f, 3.5f};
        const int cdp34[2] = {12, 13}, off34[2] = {0, 2};
        // Record 3 starts at byte 2 * 12 = 24, directly behind the block just written. The three
        // keys are put one after another into the same two records, so the places in between are
        // filled in turn.
        rc[4] = vak_put_val_by_index("dat", &r3, &i1, &two, sx34);
        rc[5] = vak_put_val_by_name("dat", &r3, "cdp", &two, cdp34);
        rc[6] = vak_put_val_by_name("dat", &r3, "off", &two, off34);
        // An unknown name writes nothing.
        const int ru = vak_put_val_by_name("dat", &r3, "nosuch", &two, off34);
        for (int c : rc) std::printf("%d", c);
        std::printf(" %d", ru);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0000000 3");
    // The file is laid out record by record, with the keys side by side, although half of it was
    // written key by key. Comparing the full 48 bytes also shows that the put with the unknown
    // name added nothing.
    EXPECT_EQ(read_file(d.file("dat@@@")),
              be({bits(0.5f), 10, static_cast<std::uint32_t>(-7), bits(1.5f), 11, 8,
                  bits(2.5f), 12, 0, bits(3.5f), 13, 2}));

    r = run_lib(d.path(), {}, [] {
        auxin("dat");
        const int r1 = 1, r3 = 3, i2 = 2, i3 = 3, four = 4, two = 2;
        int cdp[4] = {}, off[2] = {};
        float sx[4] = {};
        char block[24] = {};
        int rc[4];
        // Reading four values from record 1 crosses from the records written as a block into those
        // written by key, so both ways of writing have to agree on the layout.
        rc[0] = vak_get_val_by_index("dat", &r1, &i2, &four, cdp);
        rc[1] = vak_get_val_by_name("dat", &r1, "sx", &four, sx);
        rc[2] = vak_get_val_headers("dat", &r3, &two, block);
        // The block begins at record 3, so the extracted offsets are those of records 3 and 4, 0
        // and 2.
        rc[3] = vak_extract_val_by_index("dat", &i3, &two, off, block);
        std::printf("%d%d%d%d", rc[0], rc[1], rc[2], rc[3]);
        print_ints(cdp, 4);
        std::printf(" %g %g %g %g", sx[0], sx[1], sx[2], sx[3]);
        print_ints(off, 2);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0000 10 11 12 13 0.5 1.5 2.5 3.5 0 2");
}

TEST(Vak3dRecords, ErrorCodes) {
    TempDir d;
    write_header_fixture(d);
    auto r = run_lib(d.path(), {}, [] {
        auxin("dat");
        auxin("nohdr");
        auxout("o");
        int v[4] = {};
        const int r1 = 1, k1 = 1, k0 = 0, n1 = 1;
        // A braced list is evaluated from left to right, so the codes print in this order. Reading
        // from a tag that was not opened gives 1, a data set marked as having no headers 2, an
        // unknown key name 3 and key index 0 gives -1. Of the copies, an unopened tag gives -1, a
        // missing grid 1 and missing headers 2. These mistakes come back as codes and do not end
        // the program.
        const int rc[] = {vak_get_val_by_index("none", &r1, &k1, &n1, v),
                          vak_get_val_by_index("nohdr", &r1, &k1, &n1, v),
                          vak_get_val_by_name("dat", &r1, "nosuch", &n1, v),
                          vak_get_val_by_index("dat", &r1, &k0, &n1, v),
                          vak_get_val_headers("nohdr", &r1, &n1, v),
                          vak_copy_data_pointer("dat", "none"),
                          vak_copy_grid("dat", "o"),
                          vak_copy_hff("nohdr", "o")};
        for (int c : rc) std::printf("%d ", c);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 2 3 -1 2 -1 1 2 ");
}

TEST(Vak3dRecords, FatalReadsAndSeeks) {
    TempDir d;
    write_header_fixture(d);
    // The grid is described with three values but its data hold two, so copying it runs out of
    // data after 8 of 12 bytes.
    write_file(d.file("a"), "n1=1 gff=ga.H\n");
    write_file(d.file("ga.H"), "n2_grid=3 in=./ga.H@\n");
    write_file(d.file("ga.H@"), be({1, 2}));
    struct Case {
        std::function<int()> fn;
        std::string message;
    };
    const Case cases[] = {
        {[] {
             // Record 5 is the last one. Its key 1 at byte 64 can be read, but the second value
             // would start at 80, the length of the data, and that is the byte the message names.
             const int r5 = 5, k1 = 1, n2 = 2;
             int v[2];
             return vak_get_val_by_index("dat", &r5, &k1, &n2, v);
         },
         "sseek error seek_byte=80\n"},
        {[] {
             // Records count from 1, so record 0 gives (0 - 1) * 16 + 4 = -12 for key 2.
             const int r0 = 0, k2 = 2, n1 = 1;
             int v[1];
             return vak_get_val_by_index("dat", &r0, &k2, &n1, v);
         },
         "sseek error seek_byte=-12\n"},
        {[] {
             // The start at byte 64 is valid here, so the seek succeeds and it is the read that
             // fails: 32 bytes are wanted and 16 are left.
             const int r5 = 5, n2 = 2;
             int v[8];
             return vak_get_val_headers("dat", &r5, &n2, v);
         },
         "vak_get_val_headers: sreed error \n"},
        {[] {
             const int r0 = 0, n1 = 1;
             int v[4];
             return vak_get_val_headers("dat", &r0, &n1, v);
         },
         "vak_get_val_headers: sseek error seek_byte=-16\n"},
        {[] {
             // The fixture has four keys, so index 5 is refused while the key's place is looked
             // up, before the block matters.
             const int k5 = 5, n1 = 1;
             int v[4] = {}, x = 0;
             return vak_extract_val_by_index("dat", &k5, &n1, &x, v);
         },
         "\n vak_get_key_first_byte key_index > n_keys"},
        {[] {
             auxin("a");
             auxout("o");
             return vak_copy_grid("a", "o");
         },
         "vak_copy_grid(): trouble reading in grid values \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        expect_fatal(run_lib(d.path(), {},
                             [&c] {
                                 auxin("dat");
                                 return c.fn();
                             }),
                     c.message);
    }
}

// Descriptions copied to new data sets: the copies name the input's header
// and grid data, or carry a copy of the grid.
TEST(Vak3dRecords, CopiesOfDescriptions) {
    TempDir d;
    write_file(d.file("a"), "n1=8 hff=ha.H gff=ga.H\n");
    write_file(d.file("ha.H"),
               "n1=2 n2=3 o2=1 d2=2 label2=trace\n"
               "hdrkey1=sx hdrtype1=scalar_float hdrfmt1=xdr_float\n"
               "hdrkey2=cdp hdrtype2=scalar_int hdrfmt2=xdr_int\n"
               "in=./ha.H@\n");
    // Three records of two keys, sx then cdp: the cdp values 7, 8 and 9 are what the second
    // program looks for through the copy.
    write_file(d.file("ha.H@"), be({bits(1.f), 7, bits(2.f), 8, bits(3.f), 9}));
    write_file(d.file("ga.H"),
               "n2_grid=3 o2_grid=0 d2_grid=5 label2_grid=cmp\nin=./ga.H@ data_format=xdr_int\n");
    write_file(d.file("ga.H@"), be({3, 1, 2}));
    // A regular grid has no grid data.
    write_file(d.file("r"), "n1=1 gff=gr.H\n");
    // With no in= entry this grid has just its sizes, 2 by 2, and the copies made from it must be
    // marked as having no data either.
    write_file(d.file("gr.H"), "n2_grid=2 n3_grid=2\n");
    auto r = run_lib(d.path(), {}, [] {
        auxin("a");
        auxin("r");
        auxout("b");
        auxout("c");
        auxout("e");
        auxout("f");
        // vak_copy_hff and vak_copy_gff write new descriptions that point at the old data, while
        // vak_copy_grid also writes the grid values again for the new data set. Tags "a" and "r"
        // run both grid copies, with and without grid data.
        const int rc[] = {vak_copy_hff("a", "b"), vak_copy_gff("a", "b"),
                          vak_copy_grid("a", "c"), vak_copy_gff("r", "e"),
                          vak_copy_grid("r", "f")};
        for (int c : rc) std::printf("%d", c);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "00000");
    EXPECT_EQ(untitled(read_file(d.file("b"))), "<T>\t\thff=\"b@@\"\n\t\tgff=\"b@@@@\"\n");
    EXPECT_EQ(untitled(read_file(d.file("b@@"))),
              "<T>\t\tn1=2\n"
              "\t\tsets next: in=\"./ha.H@\"\n"
              "\t \tn2=3 o2=1 d2=2 label2=\"trace\"\n\n"
              "\t\tn1=2\n"
              "\t\t\t hdrkey1=\"sx\"    hdrtype1=\"scalar_float\"   hdrfmt1=\"xdr_float\"\n"
              "\t\t\t hdrkey2=\"cdp\"    hdrtype2=\"scalar_int\"   hdrfmt2=\"xdr_int\"\n");
    EXPECT_EQ(untitled(read_file(d.file("b@@@@"))),
              "<T>\t \tn2_grid=3 o2_grid=0 d2_grid=5 label2_grid=\"cmp\"\n\n"
              "\t\tsets next: in=\"./ga.H@\"\n");
    // The whole grid history, then the copy's own data.
    const std::string c = read_file(d.file("c@@@@"));
    // Searching backwards from position 0 matches at the start or not at all, so this demands that
    // the input's grid history comes first and unaltered. It brings along the in= of the old data,
    // which is why the copy's own in= entry is looked for next.
    EXPECT_EQ(c.rfind("n2_grid=3 o2_grid=0 d2_grid=5 label2_grid=cmp\nin=./ga.H@ data_format=xdr_int\n", 0), 0u)
        << c;
    EXPECT_NE(c.find("\t\tsets next: in=\"" + d.path() + "/c@@@@@\"\n"), std::string::npos) << c;
    EXPECT_EQ(read_file(d.file("c@@@@@")), be({3, 1, 2}));
    EXPECT_NE(read_file(d.file("e@@@@")).find("\t\tsets next: in=\"-1\"\n"), std::string::npos);
    EXPECT_NE(read_file(d.file("f@@@@")).find("\t\tsets next: in=\"-1\"\n"), std::string::npos);

    // The next program reads the headers and grids of the copies.
    r = run_lib(d.path(), {}, [] {
        auxin("b");
        auxin("c");
        auxin("f");
        // The window arrays hold one entry less than the number of dimensions, since the first
        // grid axis is the second axis of the data: one entry for nd = 2 and two for nd3 = 3. The
        // windows used here take in the full grid, starting at 0 with step 1.
        const int r2 = 2, k2 = 2, n2 = 2, nd = 2, ng[1] = {3}, nw[1] = {3}, fw[1] = {0},
                  jw[1] = {1};
        int v[2] = {}, g[3] = {}, h[3] = {}, nk = 0;
        const int nd3 = 3, ng3[2] = {2, 2}, nw3[2] = {2, 2}, fw3[2] = {0, 0}, jw3[2] = {1, 1};
        int q[4] = {};
        const int rc[] = {vak_get_number_keys("b", &nk),
                          vak_get_val_by_index("b", &r2, &k2, &n2, v),
                          vak_get_grid_window("b", &nd, ng, nw, fw, jw, g),
                          vak_get_grid_window("c", &nd, ng, nw, fw, jw, h),
                          vak_get_grid_window("f", &nd3, ng3, nw3, fw3, jw3, q)};
        for (int c : rc) std::printf("%d", c);
        std::printf("%d", nk);
        print_ints(v, 2);
        print_ints(g, 3);
        print_ints(h, 3);
        print_ints(q, 4);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    // Five zero codes are followed directly by the key count 2, then cdp of records 2 and 3, the
    // grid 3 1 2 from both copies, and 1 2 3 4 for the regular grid, whose cells are numbered in
    // order because no values are stored.
    EXPECT_EQ(r.out, "000002 8 9 3 1 2 3 1 2 1 2 3 4");
}

TEST(Vak3dRecords, MarksOfNoHeadersNoGridAndARegularGrid) {
    TempDir d;
    auto r = run_lib(d.path(), {}, [] {
        auxout("m");
        auxout("g");
        const int rc[] = {vak_set_no_headers("m"), vak_set_no_grid("m"),
                          vak_set_regular_grid("g")};
        for (int c : rc) std::printf("%d", c);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "000");
    // A missing grid is marked in the data set's own history. A regular grid differs: its history
    // names a grid file as usual, and the -1 stands inside that file in place of the grid data.
    EXPECT_EQ(untitled(read_file(d.file("m"))), "<T>\t\thff=\"-1\"\n\t\tgff=\"-1\"\n");
    EXPECT_EQ(untitled(read_file(d.file("g"))), "<T>\t\tgff=\"g@@@@\"\n");
    EXPECT_EQ(untitled(read_file(d.file("g@@@@"))), "<T>\t\tsets next: in=\"-1\"\n");
}

// The marks on a tag open for input: the fatal path with a message naming
// the tag and the entry, the history untouched.
TEST(Vak3dRecords, MarksOnAnInputTagAreFatal) {
    for (const char* which : {"hff", "gff"}) {
        SCOPED_TRACE(which);
        TempDir d;
        write_file(d.file("m"), "\t\tn1=1\n");
        auto r = run_lib(d.path(), {}, [which] {
            auxin("m");
            // The return value is ignored because the call is expected not to return; reaching the
            // return 0 would end the run with a status other than 23.
            if (std::string(which) == "hff") vak_set_no_headers("m");
            else vak_set_no_grid("m");
            return 0;
        });
        EXPECT_EQ(r.status, 23) << r.err;
        EXPECT_EQ(r.err, std::string("./prog: vakstrput(): entry ") + which +
                             " cannot be written into the history of tag m: the tag is open for input only\n");
        EXPECT_EQ(read_file(d.file("m")), "\t\tn1=1\n");
    }
}

// The companions of the standard input come from its history or from the
// command line; a "-1" means none.
TEST(Vak3dStart, InitAttachesTheCompanionsOfTheStandardInput) {
    TempDir d;
    write_file(d.file("h.H"), "n1=2\n");
    write_file(d.file("hb.H"), "n1=3\n");
    write_file(d.file("g.H"), "n2_grid=2\n");
    struct Case {
        std::string history;
        std::vector<std::string> args;
        std::string expect;
    };
    // The expected text gives the two companion names, then the code and name from
    // vak_get_header_format_tag, then whether a tag exists for each companion. Names on the
    // command line win over those in the history, and $HD is replaced by the parameter HD before
    // the name is stored.
    const Case cases[] = {
        {"n1=1 hff=h.H gff=g.H\n", {}, "[h.H] [g.H] 0:h.H 1 1"},
        {"n1=1 hff=-1 gff=-1\n", {}, "[] [] 2:- 0 0"},
        {"n1=1 hff=-1x gff=-1x\n", {}, "[-1x] [] 0:-1x 1 0"},
        {"n1=1 hff=h.H\n", {"hff_in=hb.H", "gff_in=g.H"}, "[hb.H] [g.H] 0:hb.H 1 1"},
        {"n1=1 hff=$HD/h.H\n", {"HD=."}, "[./h.H] [] 0:./h.H 1 0"},
        {"n1=1\n", {}, "[] [] 2:- 0 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.history);
        auto r = run_lib(
            d.path(), c.args,
            [] {
                init_3d();
                const streaminf* in = tag_info("in", TAG_INQUIRE);
                const std::string h = in->headerformatfile, g = in->gridformatfile;
                // Code 2 leaves the name as it was, so the dash set here shows up in the output
                // when there are no headers.
                std::string name = "-";
                const int rc = vak_get_header_format_tag("in", name);
                std::printf("[%s] [%s] %d:%s %d %d", h.c_str(), g.c_str(), rc, name.c_str(),
                            !h.empty() && tag_info(h.c_str(), TAG_INQUIRE) != nullptr,
                            !g.empty() && tag_info(g.c_str(), TAG_INQUIRE) != nullptr);
                return 0;
            },
            c.history);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.expect);
    }
}

TEST(Vak3dStart, InitRefusals) {
    TempDir d;
    write_file(d.file("h.H"), "n1=2\n");
    write_file(d.file("g.H"), "n2_grid=2\n");
    struct Case {
        std::string history;
        int calls;
        std::string message;
    };
    // The second init_3d call finds the name left by the first and refuses to go on; one case has
    // just the header name set and the other just the grid name, so both checks are reached. The
    // remaining cases must already fail in the first call.
    const Case cases[] = {
        {"n1=1 hff=h.H\n", 2,
         "headerformatfile already set in structure init_3d should be the first call in a "
         "vak3d program \n"},
        {"n1=1 gff=g.H\n", 2,
         "gridformatfile already set in structure init_3d should be the first call in a vak3d "
         "program \n"},
        // Names read from a history never run a pipeline or open a socket.
        {"n1=1 hff=\"cat h.H |\"\n", 1,
         "format file name \"cat h.H |\" of tag \"in\" was read from a history; a pipeline or "
         "socket is taken only from the command line or a parameter file\n"},
        {"n1=1 gff=localhost:7\n", 1,
         "format file name \"localhost:7\" of tag \"in\" was read from a history"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.history);
        expect_fatal(run_lib(
                         d.path(), {},
                         [&c] {
                             for (int i = 0; i < c.calls; ++i) init_3d();
                             return 0;
                         },
                         c.history),
                     c.message);
    }
}

// Companion names of the standard input checked as they are opened, after
// their expansion: no command runs, and of the socket names only the form a
// piped close writes for this machine is taken, with one connection attempt.
TEST(Vak3dStart, HistoryNamesAfterExpansion) {
    TempDir d;
    // One byte less than the array is offered to gethostname, so the last zero stays in place and
    // the name is terminated even if it is cut short.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const std::string h = host;
    struct Case {
        std::string history;
        std::vector<std::string> args;
        std::string name;  // as refused
    };
    // Where $X is used, the text looks harmless until it is expanded, so the check has to look at
    // the expanded name. The case with hff_in=$X is refused too: the name is on the command line,
    // but the value of X comes from the history. The last entries vary the accepted host:port form
    // by a zero port, a leading zero, a second colon and a trailing bar.
    const Case cases[] = {
        {"n1=1 X=\"touch f; echo n1=1 |\" hff=\"$X\"\n", {}, "touch f; echo n1=1 |"},
        {"n1=1 X=\"touch f; echo n2_grid=1 |\" gff=$X\n", {}, "touch f; echo n2_grid=1 |"},
        {"n1=1 X=\"touch f; echo n1=1 |\"\n", {"hff_in=$X"}, "touch f; echo n1=1 |"},
        {"n1=1 hff=\"unix:" + d.file("s") + "\"\n", {}, "unix:" + d.file("s")},
        {"n1=1 hff=:4000\n", {}, ":4000"},
        {"n1=1 gff=\"::" + d.file("s") + "\"\n", {}, "::" + d.file("s")},
        {"n1=1 hff=192.0.2.1:4000\n", {}, "192.0.2.1:4000"},
        {"n1=1 hff=" + h + ":0\n", {}, h + ":0"},
        {"n1=1 hff=" + h + ":04000\n", {}, h + ":04000"},
        {"n1=1 hff=" + h + "::4000\n", {}, h + "::4000"},
        {"n1=1 hff=\"" + h + ":4000|\"\n", {}, h + ":4000|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.history);
        expect_fatal(run_lib(d.path(), c.args, [] { init_3d(); return 0; }, c.history),
                     "format file name \"" + c.name + "\" of tag \"in\" was read from a history; "
                     "a pipeline or socket is taken only from the command line or a parameter "
                     "file\n");
        // The commands in the cases begin with touch f, so a file f in the directory would show
        // that one of them had run.
        EXPECT_NE(access(d.file("f").c_str(), F_OK), 0);
    }
    // The form a piped close writes, directly or through a variable: one
    // attempt on this machine, then the failure.
    const int port = free_port();  // nobody listens there now
    ASSERT_GT(port, 0);
    for (const std::string& host_part : {h, std::string("127.0.0.1")}) {
        const std::string addr = host_part + ":" + std::to_string(port);
        for (const std::string& history :
             {"n1=1 hff=" + addr + "\n", "n1=1 X=" + addr + " hff=$X\n"}) {
            SCOPED_TRACE(history);
            auto r = run_lib(d.path(), {}, [] { init_3d(); return 0; }, history);
            expect_fatal(r, "open_insok(): connect to socket \"" + addr + "\" failed for tag \"" +
                                addr + "\"\n");
            const std::string attempt = " server not responding on " + host_part + " \n";
            EXPECT_NE(r.err.find(attempt), std::string::npos) << r.err;
            // The first and the last place of the message are the same, so it was printed once and
            // no second attempt was made.
            EXPECT_EQ(r.err.find(attempt), r.err.rfind(attempt)) << r.err;
        }
    }
}

// A standard output history in a file is only closed; its companions stay.
TEST(Vak3dClose, StandardOutputToAFile) {
    TempDir d;
    auto r = run_lib(d.path(), {"head=./o.H", "out=./o@"}, [] {
        output();
        const int one = 1;
        vak_put_number_keys("out", &one);
        vak_put_key("out", "cdp", "scalar_int", "xdr_int", &one);
        vak_3d_close();
        // After the close the header name is still the file's, and no tag hff_out has been made;
        // that tag belongs to the hand-over through a socket, which a history in a file does not
        // need.
        std::printf("%s %d", tag_info("out", TAG_INQUIRE)->headerformatfile.c_str(),
                    tag_info("hff_out", TAG_INQUIRE) != nullptr);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "o.H@@ 0");
    const std::string h = untitled(read_file(d.file("o.H")));
    EXPECT_NE(h.find("\t\thff=\"o.H@@\"\n"), std::string::npos) << h;
    EXPECT_NE(h.find("\t\tdata_format=\"xdr_float\"\n\n"), std::string::npos) << h;
    EXPECT_EQ(access(d.file("o.H@@").c_str(), F_OK), 0);
}

// A standard output history down a pipe hands its header format file to the
// reader through a socket named in that history.
TEST(Vak3dClose, StandardOutputDownAPipeHandsOverItsHeaders) {
    TempDir d;
    auto r = run_lib(d.path(), {"head=|cat > o.H", "out=./o@", "timeout=20"}, [&d] {
        output();
        std::string local;
        // The local name has to be fetched before vak_3d_close, because afterwards the entry of
        // "out" names hff_out and the path of the local header file can no longer be read from it.
        vak_get_header_format_tag("out", local);
        const int one = 1, v = 42;
        vak_put_number_keys("out", &one);
        vak_put_key("out", "cdp", "scalar_int", "xdr_int", &one);
        vak_put_val_by_index("out", &one, &one, &one, &v);
        std::string got;
        // The reader has to run beside vak_3d_close, which waits for a connection and gives up
        // after the time-out. Started after the call, it would come too late. It learns the port
        // from the history that the close itself sends down the pipe.
        std::thread reader([&] { got = read_socket(socket_port_in(d.file("o.H"))); });
        vak_3d_close();
        // Joining first makes the received text complete before it is printed below and keeps the
        // thread from outliving the variables it refers to.
        reader.join();
        std::printf("%s|%s|%d|", local.c_str(),
                    tag_info("out", TAG_INQUIRE)->headerformatfile.c_str(),
                    access(local.c_str(), F_OK));
        std::fwrite(got.data(), 1, got.size(), stdout);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    const auto bar = r.out.find('|');
    ASSERT_NE(bar, std::string::npos) << r.out;
    const std::string local = r.out.substr(0, bar);
    EXPECT_EQ(local.rfind(d.path() + "/hff_", 0), 0u) << r.out;
    // "out" now names the socket output; the local history is gone, its data stay.
    EXPECT_EQ(r.out.substr(bar, 13), "|hff_out|-1|\n") << r.out;
    EXPECT_EQ(read_file(local + "@"), be({42}));
    // The separators and fields after the local name take 12 characters, so the text received from
    // the socket starts at bar + 12. The comparison above took 13, which includes the newline that
    // this text begins with.
    const std::string sent = r.out.substr(bar + 12);
    EXPECT_NE(sent.find("\t\t\t hdrkey1=\"cdp\"    hdrtype1=\"scalar_int\"   hdrfmt1=\"xdr_int\"\n"
                        "\t\tsets next: in=\"" + local + "@\"\n"),
              std::string::npos)
        << sent;
    EXPECT_EQ(sent.find("sets next in"), std::string::npos) << sent;
    EXPECT_NE(sent.find("\t\tdata_format=\"xdr_int\"\n"), std::string::npos) << sent;
    // The socket's address, without a newline inside the value.
    const std::string o = read_file(d.file("o.H"));
    EXPECT_GT(socket_port_in(d.file("o.H")), 0) << o;
}

TEST(Vak3dClose, FatalHandOvers) {
    TempDir d;
    struct Case {
        bool close_first;
        std::string message;
    };
    // In the first case nobody connects to the socket, so the close gives up after the one second
    // set by timeout=1. In the second the local header file is closed beforehand, and the
    // hand-over is refused with a message of its own.
    const Case cases[] = {
        {false, "vak_3d_close(): pipe synch failed for hff\n"},
        {true,
         "Can not call auxclose on the headers (most likely by writing out the headers) before "
         "vak_3d_close if you wish to pipe\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        expect_fatal(run_lib(d.path(), {"head=|cat > o.H", "out=./o@", "timeout=1"},
                             [&c] {
                                 output();
                                 std::string local;
                                 vak_get_header_format_tag("out", local);
                                 if (c.close_first) auxclose(local.c_str());
                                 vak_3d_close();
                                 return 0;
                             }),
                     c.message);
    }
}

TEST(Vak3dRecords, SecondSurfaceEntries) {
    TempDir d;
    write_header_fixture(d);
    auto r = run_lib(d.path(), {"hff=./m.H"}, [] {
        init_3d__();
        auxin("dat");
        const int r3 = 3, k2 = 2, n2 = 2;
        int v[2] = {}, w[2] = {}, hv[8] = {};
        int rc[6];
        // These entries take the lengths of the strings by value after the other arguments, in the
        // order of the strings, as Fortran callers pass them. The lengths count the trailing
        // blanks, 6 for "dat   " and 4 for "b   ", and the blanks must be dropped before the tag
        // and key are looked up.
        rc[0] = vak_get_val_by_name_("dat   ", &r3, "b   ", &n2, v, 6, 4);
        rc[1] = vak_get_val_by_index__("dat", &r3, &k2, &n2, w, 3);
        rc[2] = vak_get_val_headers__("dat ", &r3, &n2, hv, 4);
        // The parameter hff=./m.H names the header file of this output, so the copied key
        // descriptions go there and not to a name made from the tag.
        auxout("m");
        rc[3] = vak_copy_header_keys_("dat  ", "m  ", 5, 3);
        rc[4] = vak_set_no_grid__("m", 1);
        rc[5] = vak_copy_data_pointer__("nothing", "m", 7, 1);
        for (int c : rc) std::printf("%d ", c);
        print_ints(v, 2);
        print_ints(w, 2);
        print_ints(hv, 8);
        vak_3d_close_();
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    // The codes print with a space behind them and the values with one in front, hence the two
    // spaces after -1. The values repeat those of the plain entries: 9 and 13 for key b, then
    // records 3 and 4 in full.
    EXPECT_EQ(r.out, "0 0 0 0 0 -1  9 13 9 13 8 9 10 11 12 13 14 15");
    EXPECT_EQ(untitled(read_file(d.file("m"))), "<T>\t\thff=\"./m.H\"\n\t\tgff=\"-1\"\n");
    EXPECT_NE(read_file(d.file("m.H")).find(
                  "\t\t\t hdrkey3=\"c\"    hdrtype3=\"scalar_float\"   hdrfmt3=\"xdr_float\"\n"),
              std::string::npos);
}
