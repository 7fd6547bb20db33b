/*
 * Checks the keys of header records: their number, names, types and formats, and the place of each
 * in a record, both as written to a header format file and as read back from one. The writing
 * tests declare the number of keys first and then put keys by index, through put_keys or directly;
 * the reading tests supply a header format file by hand. As in the other tests of the layer, a
 * callable given to run_lib prints codes and values, and fatal requests are matched by message.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "vak3d_desc.h"
#include "vak3d_fixture.h"
#include "vak3d_keys.h"
#include "vak_stream.h"

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using vak3dtest::expect_fatal;
using vak3dtest::run_lib;
using vak3dtest::untitled;

namespace {

// Declares count keys and then defines the first defined of them, which may be fewer, or none when
// a case needs the count alone. The count has to come first, since vak_put_key without it is
// fatal. Names repeat after five keys; odd keys are scalar_float and even ones scalar_int, so both
// types occur from two keys on.
void put_keys(const char* tag, int count, int defined) {
    vak_put_number_keys(tag, &count);
    const char* names[] = {"sx", "gx", "cdp", "offset", "sy"};
    for (int k = 1; k <= defined; ++k)
        vak_put_key(tag, names[(k - 1) % 5], k % 2 ? "scalar_float" : "scalar_int", "xdr_float",
                    &k);
}

}  // namespace

// A key takes 4 bytes whichever of the two types it has, so key k starts at 4 * (k - 1): key 3 at
// byte 8. Index 5, one past the four keys, is accepted and gives 16, the record length. Index 0
// gives 0, not a negative offset.
TEST(Vak3dKeys, LayoutOfAWrittenRecord) {
    TempDir d;
    auto r = run_lib(d.path(), {}, [] {
        auxout("dat");
        put_keys("dat", 4, 4);
        // The offsets start at -1 so that an expected 0 must have been stored by the call.
        int n = 0, nb = 0, b1 = -1, b3 = -1, b5 = -1, b0 = -1;
        const int i0 = 0, i1 = 1, i3 = 3, i5 = 5;
        const int rn = vak_get_number_keys("dat", &n);
        vak_get_key_first_byte("dat", &i0, &b0);
        vak_get_key_first_byte("dat", &i1, &b1);
        vak_get_key_first_byte("dat", &i3, &b3);
        vak_get_key_first_byte("dat", &i5, &b5);
        vak_get_header_bytes("dat", &nb);
        std::printf("%d:%d %d %d %d %d %d", rn, n, b0, b1, b3, b5, nb);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0:4 0 0 8 16 16");
    EXPECT_EQ(untitled(read_file(d.file("dat@@"))),
              "<T>\t\tn1=4\n"
              "\t\t\t hdrkey1=\"sx\"    hdrtype1=\"scalar_float\"   hdrfmt1=\"xdr_float\"\n"
              "\t\t\t hdrkey2=\"gx\"    hdrtype2=\"scalar_int\"   hdrfmt2=\"xdr_float\"\n"
              "\t\t\t hdrkey3=\"cdp\"    hdrtype3=\"scalar_float\"   hdrfmt3=\"xdr_float\"\n"
              "\t\t\t hdrkey4=\"offset\"    hdrtype4=\"scalar_int\"   hdrfmt4=\"xdr_float\"\n");
}

// The count may be raised or lowered after keys were put, and the record length follows it at
// once: 5 * 4 = 20, though three keys are defined, then 2 * 4 = 8.
TEST(Vak3dKeys, ChangingTheNumberOfKeys) {
    TempDir d;
    auto r = run_lib(d.path(), {}, [] {
        auxout("dat");
        put_keys("dat", 3, 3);
        int five = 5, two = 2, n = 0, nb = 0;
        vak_put_number_keys("dat", &five);
        vak_get_number_keys("dat", &n);
        vak_get_header_bytes("dat", &nb);
        std::printf("%d:%d ", n, nb);
        vak_put_number_keys("dat", &two);
        vak_get_number_keys("dat", &n);
        vak_get_header_bytes("dat", &nb);
        std::printf("%d:%d", n, nb);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "5:20 2:8");
    // Each count is written as it is set.
    const std::string h = read_file(d.file("dat@@"));
    EXPECT_NE(h.find("\t\tn1=3\n"), std::string::npos);
    // The new counts are appended one after the other and the earlier n1=3 stays in the file.
    EXPECT_NE(h.find("\t\tn1=5\n\t\tn1=2\n"), std::string::npos);
}

// The file has gaps on purpose. Keys 3 and 5 to 11 have a type but no name, and the search must
// pass over them to find "cmp" at 12. "cdp" names keys 2 and 4, and the lower index wins. Key 13
// lies beyond n1=12, so "late" is as unknown as "nosuch": code 3 and index 0.
TEST(Vak3dKeys, KeysReadFromAHeaderFormatFile) {
    TempDir d;
    write_file(d.file("dat"), "n1=10 hff=h.H\n");
    // Key 12 as the writer puts it, and a name line above the count.
    write_file(d.file("h.H"),
               "n1=12\n"
               "hdrkey1=sx hdrtype1=scalar_float hdrfmt1=xdr_float\n"
               "hdrkey2=cdp hdrtype2=scalar_int hdrfmt2=xdr_int\n"
               "hdrtype3=scalar_int hdrtype4=scalar_int hdrkey4=cdp\n"
               "hdrtype5=scalar_int hdrtype6=scalar_int hdrtype7=scalar_int\n"
               "hdrtype8=scalar_int hdrtype9=scalar_int hdrtype10=scalar_int\n"
               "hdrtype11=scalar_int\n"
               "\t\t\t hdrkey12=\"cmp\"    hdrtype12=\"scalar_int\"   hdrfmt12=\"xdr_int\"\n"
               "hdrkey13=late hdrtype13=scalar_int\n");
    auto r = run_lib(d.path(), {}, [] {
        auxin("dat");
        int n = 0, idx = -1, nb = 0, b13 = 0;
        const int rn = vak_get_number_keys("dat", &n);
        const int rc = vak_get_key_index("dat", "cdp", &idx);
        std::printf("%d:%d %d:%d", rn, n, rc, idx);
        const int rm = vak_get_key_index("dat", "cmp", &idx);
        std::printf(" %d:%d", rm, idx);
        // Set to -1 so that the 0 stored for a name not found can be seen.
        idx = -1;
        const int rl = vak_get_key_index("dat", "late", &idx);
        std::printf(" %d:%d", rl, idx);
        idx = -1;
        const int rx = vak_get_key_index("dat", "nosuch", &idx);
        std::printf(" %d:%d", rx, idx);
        const int k12 = 12, k3 = 3, k13 = 13;
        // The strings begin with text of their own. For key 3, which has no name, the call returns
        // -1 and "kept" must remain.
        std::string name = "x", type = "x", fmt = "x", absent = "kept";
        vak_get_key_name("dat", &k12, name);
        vak_get_key_type("dat", &k12, type);
        vak_get_key_fmt("dat", &k12, fmt);
        const int ra = vak_get_key_name("dat", &k3, absent);
        vak_get_header_bytes("dat", &nb);
        // Index 13 is one past the last key and gives 12 * 4 = 48, equal to the record length.
        vak_get_key_first_byte("dat", &k13, &b13);
        std::printf(" %s %s %s %d:%s %d %d", name.c_str(), type.c_str(), fmt.c_str(), ra,
                    absent.c_str(), nb, b13);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0:12 0:2 0:12 3:0 3:0 cmp scalar_int xdr_int -1:kept 48 48");
}

// A type other than the two known ones makes the whole header unusable: key 2 is scalar_double,
// and asking for the count fails with -1 although n1=3 is present.
TEST(Vak3dKeys, RefusedKeyTypeAndMissingCompanion) {
    TempDir d;
    write_file(d.file("dat"), "n1=10 hff=h.H\n");
    write_file(d.file("h.H"), "n1=3 hdrtype1=scalar_int hdrtype2=scalar_double hdrtype3=scalar_int\n");
    write_file(d.file("bare"), "n1=10\n");
    auto r = run_lib(d.path(), {}, [] {
        auxin("dat");
        auxin("bare");
        int n = -7, m = -7, idx = -7;
        const int r1 = vak_get_number_keys("dat", &n);
        const int r2 = vak_get_number_keys("dat", &n);
        const int r3 = vak_get_number_keys("bare", &m);
        // Without a companion the index is not touched, unlike a search that fails in an existing
        // header, which stores 0.
        const int r4 = vak_get_key_index("bare", "sx", &idx);
        const int r5 = vak_get_number_keys("none", &m);
        std::printf("%d %d %d:%d %d:%d %d", r1, r2, r3, m, r4, idx, r5);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    // Refused again on the next request; no companion: count 0, code 2.
    EXPECT_EQ(r.out, "-1 -1 2:0 2:-7 1");
}

TEST(Vak3dKeys, FatalKeyRequests) {
    TempDir d;
    write_file(d.file("a"), "n1=10 hff=ha.H\n");
    write_file(d.file("ha.H"), "n2=3\n");
    write_file(d.file("b"), "n1=10 hff=hb.H\n");
    write_file(d.file("hb.H"), "n1=2 hdrtype1=scalar_int\n");
    write_file(d.file("c"), "n1=10 hff=hc.H\n");
    write_file(d.file("hc.H"), "n1=-2\n");
    // 536870912 keys of 4 bytes: a record length past a 4-byte count.
    write_file(d.file("e"), "n1=10 hff=he.H\n");
    // 536870912 * 4 is 2147483648, one more than a signed 4-byte integer can hold; one key fewer
    // would still fit. The missing hdrtype2 does not matter, because the count is refused before
    // the types are looked at.
    write_file(d.file("he.H"), "n1=536870912 hdrtype1=scalar_int\n");
    struct Case {
        std::function<int()> fn;
        std::string message;
    };
    // The first cases cover putting keys, the later ones reading or declaring counts. Valid key
    // numbers run from 1 to the count inclusive, so 0 and 3 are both refused for two keys.
    const Case cases[] = {
        {[] {
             auxout("o");
             int k = 1;
             return vak_put_key("o", "sx", "scalar_int", "xdr_int", &k);
         },
         "vak_put_key:must call vak_put_number_keys before vak_put_key\n"},
        {[] {
             auxout("o");
             put_keys("o", 2, 0);
             int k = 0;
             return vak_put_key("o", "sx", "scalar_int", "xdr_int", &k);
         },
         "vak_put_key:invalid key number (outside 1 < key_index[0] < n_key[2])\n"},
        {[] {
             auxout("o");
             put_keys("o", 2, 0);
             int k = 3;
             return vak_put_key("o", "sx", "scalar_int", "xdr_int", &k);
         },
         "vak_put_key:invalid key number (outside 1 < key_index[3] < n_key[2])\n"},
        {[] {
             auxout("o");
             put_keys("o", 2, 0);
             int k = 1;
             return vak_put_key("o", "sx", "scalar_double", "xdr_int", &k);
         },
         "put_key:Unrecognized key_type=scalar_double keyname=sx \n"},
        {[] {
             auxout("o");
             int n = 0;
             return vak_get_number_keys("o", &n);
         },
         "get_number_keys:Can not get number of keys from STREAMOUT \n"},
        {[] {
             auxin("a");
             int n = 0;
             return vak_get_number_keys("a", &n);
         },
         "\n vak_get_number_keys: Must specify n1 in ha.H\n"},
        {[] {
             auxin("b");
             int n = 0;
             return vak_get_number_keys("b", &n);
         },
         "\n vak_get_number_keys: Must specify hdrtype2 in hb.H\n"},
        {[] {
             auxout("o");
             put_keys("o", 4, 4);
             // The first byte may be asked for up to one past the last key, 5 for four keys; 6 is
             // the first index refused.
             int k = 6, b = 0;
             return vak_get_key_first_byte("o", &k, &b);
         },
         "\n vak_get_key_first_byte key_index > n_keys"},
        {[] {
             auxout("o");
             int n = -1;
             return vak_put_number_keys("o", &n);
         },
         "vak_put_number_keys: invalid number of keys -1\n"},
        {[] {
             auxout("o");
             int n = 536870912;
             return vak_put_number_keys("o", &n);
         },
         "vak_put_number_keys: invalid number of keys 536870912\n"},
        {[] {
             auxin("c");
             int n = 0;
             return vak_get_number_keys("c", &n);
         },
         "vak_get_number_keys: invalid number of keys -2 in hc.H\n"},
        {[] {
             // Looking up a name needs the count first, so a bad n1 is reported in the words of
             // vak_get_number_keys here too.
             auxin("c");
             int idx = 0;
             return vak_get_key_index("c", "sx", &idx);
         },
         "vak_get_number_keys: invalid number of keys -2 in hc.H\n"},
        {[] {
             auxin("e");
             int n = 0;
             return vak_get_number_keys("e", &n);
         },
         "vak_get_number_keys: invalid number of keys 536870912 in he.H\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        expect_fatal(run_lib(d.path(), {}, c.fn), c.message);
    }
}

// The Fortran-style entries for keys: string lengths come last, trailing blanks are dropped from
// input strings, and output strings are filled with blanks.
TEST(Vak3dKeys, SecondSurfaceEntries) {
    TempDir d;
    auto r = run_lib(d.path(), {}, [] {
        auxout("dat");
        const int two = 2, k2 = 2;
        vak_put_number_keys__("dat   ", &two, 6);
        // The lengths 3, 8, 11 and 7 belong to the tag, name, type and format in that order and
        // include the trailing blanks, which must not reach the file. Key 2 is put without key 1,
        // and still starts at byte 4 of an 8-byte record.
        const int rc = vak_put_key_("dat", "offset  ", "scalar_int ", "xdr_int", &k2, 3, 8, 11, 7);
        int nb = 0, b2 = 0;
        vak_get_header_bytes_("dat ", &nb, 4);
        vak_get_key_first_byte__("dat", &k2, &b2, 3);
        std::printf("%d %d %d", rc, nb, b2);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0 8 4");
    EXPECT_NE(read_file(d.file("dat@@"))
                  .find("\t\t\t hdrkey2=\"offset\"    hdrtype2=\"scalar_int\"   hdrfmt2=\"xdr_int\"\n"),
              std::string::npos);

    write_file(d.file("in1"), "n1=1 hff=h.H\n");
    write_file(d.file("h.H"), "n1=2 hdrtype1=scalar_int hdrtype2=scalar_int hdrkey2=offset\n");
    r = run_lib(d.path(), {}, [] {
        auxin("in1");
        int idx = 0, k2 = 2, k1 = 1, n = 0;
        char name[10], none[4];
        // The fill tells the two outcomes apart: "offset" must be followed by four blanks, while
        // the buffer for key 1, which has no name, must keep its "####".
        std::memset(name, '#', sizeof name);
        std::memset(none, '#', sizeof none);
        const int ri = vak_get_key_index__("in1", "offset   ", &idx, 3, 9);
        const int rn = vak_get_key_name_("in1", &k2, name, 3, 10);
        const int ra = vak_get_key_name__("in1", &k1, none, 3, 4);
        const int rc = vak_get_number_keys_("in1", &n, 3);
        std::printf("%d:%d %d[%.10s] %d[%.4s] %d:%d", ri, idx, rn, name, ra, none, rc, n);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0:2 0[offset    ] -1[####] 0:2");
}
