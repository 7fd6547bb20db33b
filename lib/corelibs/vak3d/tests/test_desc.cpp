/*
 * Checks how a data set is tied to its header format file and grid format file: counting and
 * describing axes, naming and opening the companions, reading and writing grid windows. A test
 * puts small histories in a temporary directory, hands run_lib a callable and command-line
 * parameters, then compares the status, the captured output and the files left behind. The
 * callable prints its results, mostly as code:value pairs, and uses standard error where standard
 * output carries a history. Requests that must stop the program go through expect_fatal with the
 * expected message. Some tests run twice in one directory, so that the second program reads what
 * the first wrote.
 */
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <cstring>
#include <unistd.h>
#include <regex>
#include <string>
#include <vector>

#include "vak3d_axes.h"
#include "vak3d_desc.h"
#include "vak_stream.h"
#include "vak_surface.h"
#include "vak3d_fixture.h"

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using vak3dtest::expect_fatal;
using vak3dtest::run_lib;
using vak3dtest::untitled;

namespace {

// Calls one of the two companion getters and turns its result into a std::string, so that callers
// need not manage the C string. The getter's return code goes to *code, and a name left null
// becomes "(none)", which keeps it printable with %s.
std::string companion(int (*fn)(const char*, char**), const char* tag, int* code) {
    // Starts as null because a getter that finds no companion may leave it alone; the null is what
    // selects "(none)" below.
    char* name = nullptr;
    *code = fn(tag, &name);
    std::string s = name ? name : "(none)";
    // The getter hands over a malloc'ed string, so it is released here, after the copy. With a
    // null name free does nothing.
    std::free(name);
    return s;
}

}  // namespace

// Trailing axes of length 1 do not count, but one between longer axes does: n2=1 n3=20 n4=1 after
// n1=100 gives 3. Axis 1 is included even for a grid file that has no line for it, so n2_grid=1
// gives 1 and n2_grid=5 n3_grid=4 n4_grid=1 gives 3. A companion given as -1 and one not given at
// all both return 2 and leave the count as it was.
TEST(Vak3dAxes, CountsOfDataHeaderAndGridAxes) {
    struct Case {
        std::string data, hff, gff, expect;
    };
    // The expected text also selects the request: a case that begins with "data" counts data axes,
    // the others count header and grid axes in one run. An empty hff or gff text means that no
    // such file is written.
    const Case cases[] = {
        {"n1=100 n2=1 n3=20 n4=1\n", "", "", "data 0:3"},
        {"n1=100\n", "", "", "data 0:1"},
        {"n1=100 n2=1 n3=1\n", "", "", "data 0:1"},
        {"n1=10 hff=h.H gff=g.H\n", "n1=6 n2=1\n", "n2_grid=1\n", "hdr 0:1 grid 0:1"},
        {"n1=10 hff=h.H gff=g.H\n", "n1=6 n2=500 n3=4\n", "n2_grid=5 n3_grid=4 n4_grid=1\n",
         "hdr 0:3 grid 0:3"},
        {"n1=10 hff=-1 gff=-1\n", "", "", "hdr 2:-7 grid 2:-7"},
        {"n1=10\n", "", "", "hdr 2:-7 grid 2:-7"},
    };
    for (const Case& c : cases) {
        TempDir d;
        write_file(d.file("dat"), c.data);
        if (!c.hff.empty()) write_file(d.file("h.H"), c.hff);
        if (!c.gff.empty()) write_file(d.file("g.H"), c.gff);
        // rfind with position 0 can match at the start only, so this is a prefix test.
        const bool data = c.expect.rfind("data", 0) == 0;
        auto r = run_lib(d.path(), {}, [data] {
            auxin("dat");
            // -7 is no possible count. Seeing it in the output, as in "2:-7", shows that the call
            // did not store anything.
            int n = -7;
            if (data) {
                int rc = vak_get_number_data_axes("dat", &n);
                std::printf("data %d:%d", rc, n);
                return 0;
            }
            int rc = vak_get_number_header_axes("dat", &n);
            std::printf("hdr %d:%d", rc, n);
            // Set back so that the header count cannot pass for a grid count when the grid request
            // stores nothing.
            n = -7;
            rc = vak_get_number_grid_axes("dat", &n);
            std::printf(" grid %d:%d", rc, n);
            return 0;
        });
        ASSERT_EQ(r.status, 0) << c.data << r.err;
        EXPECT_EQ(r.out, c.expect) << c.data;
    }
}

// The data axis count needs n1 as one integer: a missing n1 and the list "3,4" stop the program
// with the same message. Header and grid counts of a tag that was never opened are no fatal error;
// they return 1, as distinct from the 2 given for a known data set without a companion.
TEST(Vak3dAxes, DataSetWithoutSingleN1IsFatalAndUnknownTagGivesOne) {
    for (const char* hist : {"n2=4\n", "n1=3,4\n"}) {
        TempDir d;
        write_file(d.file("dat"), hist);
        auto r = run_lib(d.path(), {}, [] {
            auxin("dat");
            int n = 0;
            vak_get_number_data_axes("dat", &n);
            return 0;
        });
        expect_fatal(r, "invalid vaklib3d dataset,dat, n1 must exist and by a single integer \n");
    }
    TempDir d;
    auto r = run_lib(d.path(), {}, [] {
        int n = -7;
        std::printf("%d %d %d", vak_get_number_header_axes("none", &n),
                    vak_get_number_grid_axes("none", &n), n);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 1 -7");
}

// An output data set: its companions are named after its history, attached
// in it and written with the axis lines, byte for byte.
TEST(Vak3dDesc, OutputDataSetWritesItsAxesAndCompanions) {
    TempDir d;
    auto r = run_lib(d.path(), {}, [] {
        auxout("dat");
        // Axis numbers and lengths are passed by address, so even constants need a variable. The
        // value 1e-7f for d3 is there to check the exponent form in the written line, 1e-07.
        int i2 = 2, i3 = 3, n = 5, n3 = 3;
        float o = 0.5f, dd = 2.f, o3 = -1.25f, d3 = 1e-7f;
        vak_put_data_axis_par("dat", &i2, &n, &o, &dd, "x");
        vak_put_header_axis_par("dat", &i2, &n, &o, &dd, "trace");
        vak_put_grid_axis_par("dat", &i2, &n, &o, &dd, "cdp");
        vak_put_grid_axis_par("dat", &i3, &n3, &o3, &d3, "line");
        int code = 0;
        // The header companion is asked for twice on purpose: both requests must give the same
        // name, and the history must still get a single hff line.
        std::string h1 = companion(vak_get_header_format_tag, "dat", &code);
        std::string h2 = companion(vak_get_header_format_tag, "dat", &code);
        std::string g = companion(vak_get_grid_format_tag, "dat", &code);
        // Each call to companion overwrites code, so the value printed is that of the grid
        // request.
        std::printf("%s %s %s %d %d", h1.c_str(), h2.c_str(), g.c_str(), code,
                    vak_tag_is_pipe("dat"));
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    // The header format file takes the history's name plus "@@", the grid format file the name
    // plus "@@@@". The last 0 says that the history of dat is not a pipe.
    EXPECT_EQ(r.out, "dat@@ dat@@ dat@@@@ 0 0");
    // One attachment line each, whatever the number of requests.
    EXPECT_EQ(untitled(read_file(d.file("dat"))),
              "<T>\t \tn2=5 o2=0.5 d2=2 label2=\"x\" \n\n\t\thff=\"dat@@\"\n\t\tgff=\"dat@@@@\"\n");
    // A header axis is written with the plain names n2, o2, d2 and label2, like a data axis, while
    // the grid file uses the "_grid" ending. The data axis line alone has a blank before its line
    // end, so the three texts cannot share one pattern.
    EXPECT_EQ(untitled(read_file(d.file("dat@@"))),
              "<T>\t \tn2=5 o2=0.5 d2=2 label2=\"trace\"\n\n");
    EXPECT_EQ(untitled(read_file(d.file("dat@@@@"))),
              "<T>\t \tn2_grid=5 o2_grid=0.5 d2_grid=2 label2_grid=\"cdp\"\n\n"
              "\t \tn3_grid=3 o3_grid=-1.25 d3_grid=1e-07 label3_grid=\"line\"\n\n");
}

// With hff and gff given as parameters, the names built from the history's own name are not used.
// The given names are returned and written to the history as they stand, with the leading "./".
TEST(Vak3dDesc, CommandLineNamesTheCompanionsOfANewDataSet) {
    TempDir d;
    auto r = run_lib(d.path(), {"hff=./mine.H", "gff=./grid.H"}, [] {
        auxout("dat");
        int code = 0;
        std::string h = companion(vak_get_header_format_tag, "dat", &code);
        std::string g = companion(vak_get_grid_format_tag, "dat", &code);
        std::printf("%s %s", h.c_str(), g.c_str());
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "./mine.H ./grid.H");
    EXPECT_EQ(untitled(read_file(d.file("dat"))),
              "<T>\t\thff=\"./mine.H\"\n\t\tgff=\"./grid.H\"\n");
    // No grid axis or cell was put, so the request for the name alone must have created the file.
    EXPECT_EQ(access(d.file("grid.H").c_str(), F_OK), 0);
}

// An axis that is absent or partly described is filled with n=1, o=0, d=1 and an empty label. In
// dat, axis 2 has only its length and reads as 4, 0, 1 and no label; axis 3 is missing and reads
// as 1, 0, 1 and no label. Both requests still return 0.
TEST(Vak3dDesc, AxesReadBackWithDefaults) {
    TempDir d;
    write_file(d.file("dat"), "n1=10 o1=2.5 d1=0.25 label1=\"time s\" n2=4 hff=h.H gff=g.H\n");
    write_file(d.file("h.H"), "n1=3 n2=7 o2=1 d2=3 label2=trace\n");
    write_file(d.file("g.H"), "n2_grid=4 o2_grid=-2 d2_grid=0.5 label2_grid=cmp\n");
    auto r = run_lib(d.path(), {}, [] {
        auxin("dat");
        int n = 0;
        float o = 0, dd = 0;
        std::string label = "untouched";
        // The request is evaluated as the argument, before the body runs, so the captured
        // variables already hold its results. They are shared by all six requests: a default that
        // was not stored would show the previous axis's value, for instance "time s" for axis 2.
        auto show = [&](int rc) { std::printf("%d:%d %g %g [%s]\n", rc, n, o, dd, label.c_str()); };
        int one = 1, two = 2, three = 3;
        show(vak_get_data_axis_par("dat", &one, &n, &o, &dd, label));
        show(vak_get_data_axis_par("dat", &two, &n, &o, &dd, label));
        show(vak_get_data_axis_par("dat", &three, &n, &o, &dd, label));
        show(vak_get_header_axis_par("dat", &two, &n, &o, &dd, label));
        show(vak_get_grid_axis_par("dat", &two, &n, &o, &dd, label));
        show(vak_get_grid_axis_par("dat", &three, &n, &o, &dd, label));
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "0:10 2.5 0.25 [time s]\n0:4 0 1 []\n0:1 0 1 []\n0:7 1 3 [trace]\n"
              "0:4 -2 0.5 [cmp]\n0:1 0 1 []\n");
}

// The three return codes side by side: 0 with a name, 2 for a known tag whose history gives -1,
// and 1 for a tag that is not open. In the last two cases no name is handed out.
TEST(Vak3dDesc, CompanionRequestsOfInputDataSets) {
    TempDir d;
    write_file(d.file("a"), "n1=1 hff=ha.H gff=-1\n");
    write_file(d.file("b"), "n1=1 hff=-1\n");
    write_file(d.file("ha.H"), "n1=2\n");
    write_file(d.file("hb.H"), "n1=2\n");
    auto r = run_lib(d.path(), {}, [] {
        auxin("a");
        auxin("b");
        int ca = 0, cb = 0, cg = 0, cn = 0;
        std::string a = companion(vak_get_header_format_tag, "a", &ca);
        std::string b = companion(vak_get_header_format_tag, "b", &cb);
        std::string g = companion(vak_get_grid_format_tag, "a", &cg);
        std::string n = companion(vak_get_header_format_tag, "nothing", &cn);
        std::printf("%d:%s %d:%s %d:%s %d:%s %d", ca, a.c_str(), cb, b.c_str(), cg, g.c_str(),
                    cn, n.c_str(), tag_info("ha.H", TAG_INQUIRE) != nullptr);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    // The header format file of an input is opened as an input itself.
    EXPECT_EQ(r.out, "0:ha.H 2:(none) 2:(none) 1:(none) 1");

    // "hff_in" on the command line replaces the history's name.
    r = run_lib(d.path(), {"hff_in=hb.H"}, [] {
        // The history of b says hff=-1, which gave code 2 in the first run. The parameter
        // therefore overrides a refusal as well as a name.
        auxin("b");
        int c = 0;
        std::string b = companion(vak_get_header_format_tag, "b", &c);
        std::printf("%d:%s", c, b.c_str());
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0:hb.H");
}

// One run per case, since a fatal request ends the program. The cases cover a standard stream used
// without init_3d, a companion put on an input, axis 1 of a header or grid, a standard output
// whose history gives no place for companions, and a name that is too long.
TEST(Vak3dDesc, FatalRequests) {
    TempDir d;
    write_file(d.file("a"), "n1=1 hff=ha.H gff=ga.H\n");
    write_file(d.file("ha.H"), "n1=2\n");
    struct Case {
        std::vector<std::string> args;
        std::function<int()> fn;
        std::string message;
    };
    // Declared before the table because two of the callables capture these by reference and run
    // later, in the loop.
    const int one = 1, n = 2;
    const float o = 0, dd = 1;
    const Case cases[] = {
        {{"stdin=a"},
         [] {
             // The standard input is opened, but init_3d is not called first; asking for a
             // companion of "in" must then stop the program.
             input();
             char* s = nullptr;
             return vak_get_header_format_tag("in", &s);
         },
         "vak_get_header_tag():must call init_3d at the begining of your vak3d program \n"},
        {{"stdin=a"},
         [] {
             input();
             char* s = nullptr;
             return vak_get_grid_format_tag("in", &s);
         },
         "vak_get_grid_tag():must call init_3d at the begining of your vak3d program \n"},
        {{},
         [] {
             auxin("a");
             return vak_put_grid_format_tag("a", "g.H");
         },
         "Can not call vak_put_grid_format_tag for STREAMIN tag \n"},
        {{},
         [] {
             auxin("a");
             return vak_put_header_format_tag("a", "h.H");
         },
         "Can not call vak_put_header_format_tag for STREAMIN tag \n"},
        {{},
         [&] {
             // Axis 1 of a header format file is the number of keys, which has its own call,
             // vak_put_number_keys, as the message tells the user.
             auxout("o");
             return vak_put_header_axis_par("o", &one, &n, &o, &dd, "k");
         },
         "vak_put_header_axis_par i_axis == 1 is not legal --- Use vak_put_number_keys"},
        {{},
         [&] {
             auxout("o");
             return vak_put_grid_axis_par("o", &one, &n, &o, &dd, "k");
         },
         "vak_put_grid_axis_par i_axis == 1 is not legal"},
        {{"head=/dev/null"},
         [] {
             // A history sent to /dev/null has no directory in which a companion could be placed,
             // so the name must come from hff, or from gff in the next case.
             output();
             char* s = nullptr;
             return vak_get_header_format_tag("out", &s);
         },
         "When stdout is not in the same directory you need to specify the Headerr Format file "
         "with hff on the command line"},
        {{"head=/dev/null"},
         [] {
             output();
             char* s = nullptr;
             return vak_get_grid_format_tag("out", &s);
         },
         "When stdout is not in the same directory you need to specify the Grid Format file "
         "with gff on the command line"},
        {{"hff=" + std::string(1024, 'h')},
         [] {
             // The parameter holds 1024 characters, one more than the longest name accepted.
             auxout("o");
             char* s = nullptr;
             return vak_get_header_format_tag("o", &s);
         },
         "format file name of o longer than 1023 characters\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        expect_fatal(run_lib(d.path(), c.args, c.fn), c.message);
    }
}

// The two ways a companion of standard output gets its name. With head=./o.H it is the history's
// name plus "@@". With a piped history there is no name to build on, so it becomes "hff_" or
// "gff_", a number and the usual "@" ending, in the test's directory.
TEST(Vak3dDesc, StandardOutputCompanionsBesideItsHistoryOrFromTheDataPath) {
    TempDir d;
    auto r = run_lib(d.path(), {"head=./o.H"}, [] {
        output();
        int c = 0;
        std::string h = companion(vak_get_header_format_tag, "out", &c);
        // Printing on standard output is possible here because head sends the history to o.H.
        std::printf("%d %s %d", c, h.c_str(), vak_tag_is_pipe("out"));
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0 o.H@@ 0");
    EXPECT_NE(read_file(d.file("o.H")).find("\t\thff=\"o.H@@\"\n"), std::string::npos);

    // The standard output history goes to a pipe here (the test reads it).
    r = run_lib(d.path(), {}, [] {
        output();
        int c = 0, cg = 0;
        std::string h = companion(vak_get_header_format_tag, "out", &c);
        std::string g = companion(vak_get_grid_format_tag, "out", &cg);
        int i2 = 2, n = 3;
        float o = 0, dd = 1;
        vak_put_grid_axis_par("out", &i2, &n, &o, &dd, "cdp");
        // Standard output is the history in this run, so the results go to standard error and
        // r.out stays free for the checks on the attachment lines. The last two values show that a
        // piped history and an unknown tag both give 1.
        std::fprintf(stderr, "%d %s %d %s %d %d\n", c, h.c_str(), cg, g.c_str(),
                     vak_tag_is_pipe("out"), vak_tag_is_pipe("nothing"));
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    const std::string p = d.path() + "/";
    // The number in a name changes from run to run, so the pattern captures both names for the
    // checks below: m[1] is the header format file, m[2] the grid format file. The matches refer
    // to the characters of r.err, which must stay unchanged until they have been used.
    ASSERT_TRUE(std::regex_search(r.err, m,
                                  std::regex("0 (" + p + "hff_[0-9]+@@) 0 (" + p +
                                             "gff_[0-9]+@@@@) 1 1\n")))
        << r.err;
    EXPECT_NE(r.out.find("\t\thff=\"" + m[1].str() + "\"\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\t\tgff=\"" + m[2].str() + "\"\n"), std::string::npos) << r.out;
    // The grid format file stays for the reader of the piped history.
    EXPECT_EQ(untitled(read_file(m[2].str())),
              "<T>\t \tn2_grid=3 o2_grid=0 d2_grid=1 label2_grid=\"cdp\"\n\n");
}

// The trailing "|" makes the tag's input the output of "cat h". For such a tag the answer is -1,
// neither the 0 of a plain file nor the 1 of a piped standard output.
TEST(Vak3dDesc, PipedHistoryOfAnotherTag) {
    TempDir d;
    write_file(d.file("h"), "n1=4\n");
    auto r = run_lib(d.path(), {"crec=cat h |"}, [] {
        auxin("crec");
        std::printf("%d", vak_tag_is_pipe("crec"));
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "-1");
}

// Data set u names a header format file in its history and keeps that name. Data set v starts
// without a history, so it gets "v@@", built like an output's companion but opened as a scratch
// data set, and the name is attached to its history.
TEST(Vak3dDesc, UpdateDataSetKeepsItsOwnOrMakesAScratchCompanion) {
    TempDir d;
    write_file(d.file("u"), "n1=1 hff=hu.H\n");
    auto r = run_lib(d.path(), {"u.out=./u@", "v.out=./v@"}, [] {
        auxinout("u");
        auxinout("v");
        int cu = 0, cv = 0;
        std::string u = companion(vak_get_header_format_tag, "u", &cu);
        std::string v = companion(vak_get_header_format_tag, "v", &cv);
        // A companion is entered under its own name as a tag, which lets the test look up how it
        // was opened. If there is no entry, -1 is printed in place of a type.
        const streaminf* s = tag_info(v.c_str(), TAG_INQUIRE);
        std::printf("%d:%s %d:%s %d", cu, u.c_str(), cv, v.c_str(),
                    s ? static_cast<int>(s->entrytype) : -1);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0:hu.H 0:v@@ " + std::to_string(STREAMSCR));
    EXPECT_NE(read_file(d.file("v")).find("\t\thff=\"v@@\"\n"), std::string::npos);
}

TEST(Vak3dDesc, GridWindows) {
    TempDir d;
    // A regular grid: cell c stands for header record c.
    write_file(d.file("dat"), "n1=1 gff=g.H\n");
    write_file(d.file("g.H"), "n2_grid=4 n3_grid=3\n");
    write_file(d.file("dat2"), "n1=1 gff=g2.H\n");
    write_file(d.file("g2.H"), "n2_grid=3 in=-1\n");
    auto r = run_lib(d.path(), {}, [] {
        auxin("dat");
        // nd counts axis 1 too, so the size, window length, first cell and step arrays have nd - 1
        // entries and begin with axis 2. The buffer must hold the product of the window lengths,
        // here 4 * 3 = 12 cells.
        const int nd = 3, ng[2] = {4, 3}, nw[2] = {4, 3}, fw[2] = {0, 0}, jw[2] = {1, 1};
        int v[12] = {};
        int rc = vak_get_grid_window("dat", &nd, ng, nw, fw, jw, v);
        std::printf("%d:", rc);
        for (int x : v) std::printf(" %d", x);
        // First cells count from 0 and axis 2 runs fastest. Axis 2 takes 1 and 3, axis 3 takes 1
        // and 2; with value 1 + i2 + 4 * i3 this gives 6, 8, 10 and 12.
        const int nw2[2] = {2, 2}, fw2[2] = {1, 1}, jw2[2] = {2, 1};
        int w[4] = {};
        rc = vak_get_grid_window("dat", &nd, ng, nw2, fw2, jw2, w);
        std::printf(" | %d:", rc);
        for (int x : w) std::printf(" %d", x);
        // The grid file of dat2 says in=-1, that of dat has no "in" at all. Both stand for a
        // regular grid without stored cells, so the values are again 1, 2, 3.
        auxin("dat2");
        const int nd2 = 2, ng2[1] = {3}, nw3[1] = {3}, fw3[1] = {0}, jw3[1] = {1};
        int u[3] = {};
        rc = vak_get_grid_window("dat2", &nd2, ng2, nw3, fw3, jw3, u);
        std::printf(" | %d: %d %d %d", rc, u[0], u[1], u[2]);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0: 1 2 3 4 5 6 7 8 9 10 11 12 | 0: 6 8 10 12 | 0: 1 2 3");

    // A written grid: 4-byte big-endian integers, read back by the next program.
    r = run_lib(d.path(), {}, [] {
        auxout("out3");
        const int nd = 2, ng[1] = {3}, nw[1] = {3}, fw[1] = {0}, jw[1] = {1};
        // 258 is 0x0102 and shows the byte order, which 7 alone would show less fully; -1 checks
        // that a negative value survives the conversion.
        const int v[3] = {7, 258, -1};
        int i2 = 2, n = 3;
        float o = 0, dd = 1;
        vak_put_grid_axis_par("out3", &i2, &n, &o, &dd, "cdp");
        // The code of the put becomes the result of the callable, as nothing is printed in this
        // run.
        return vak_put_grid_window("out3", &nd, ng, nw, fw, jw, v);
    });
    ASSERT_EQ(r.status, 0) << r.err;
    // The cells go to the data file of the grid format file, whose name has one more "@" than
    // "out3@@@@". The length 12 is passed because the text contains zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(read_file(d.file("out3@@@@@")),
              std::string("\0\0\0\x07\0\0\x01\x02\xff\xff\xff\xff", 12));
    r = run_lib(d.path(), {}, [] {
        auxin("out3");
        // Starts at cell 1 of 3, so the reader has to skip the stored 7 and convert the two values
        // after it.
        const int nd = 2, ng[1] = {3}, nw[1] = {2}, fw[1] = {1}, jw[1] = {1};
        int v[2] = {};
        int rc = vak_get_grid_window("out3", &nd, ng, nw, fw, jw, v);
        std::printf("%d: %d %d", rc, v[0], v[1]);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0: 258 -1");
}

// The entries whose names end in one or two underscores take strings in the Fortran manner: the
// lengths follow all other arguments, trailing blanks of an input string are ignored, and an
// output string is filled with blanks to its full length.
TEST(Vak3dDesc, SecondSurfaceEntries) {
    TempDir d;
    write_file(d.file("dat"), "n1=10 o1=1 d1=2 label1=depth hff=ha.H\n");
    write_file(d.file("ha.H"), "n1=2 n2=5 n3=2\n");
    auto r = run_lib(d.path(), {}, [] {
        auxin_("dat    ", 7);
        char name[8];
        // The fill makes bytes that were not written visible: a missing blank would appear as "#".
        std::memset(name, '#', sizeof name);
        int rc = vak_get_header_format_tag_("dat  ", name, 5, 8);
        int n = 0, nh = 0, i1 = 1;
        float o = 0, dd = 0;
        char label[8];
        std::memset(label, '#', sizeof label);
        // The lengths at the end are in the order of the strings: 3 for the tag, 8 for the label.
        int ra = vak_get_data_axis_par__("dat", &i1, &n, &o, &dd, label, 3, 8);
        int rh = vak_get_number_header_axes__("dat ", &nh, 4);
        // No zero byte ends these buffers, so the precision .8 is what stops printf at the end of
        // the array.
        std::printf("%d[%.8s] %d:%d %g %g [%.8s] %d:%d %d", rc, name, ra, n, o, dd, label, rh, nh,
                    vak_tag_is_pipe_("dat", 3));
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0[ha.H    ] 0:10 1 2 [depth   ] 0:3 0");
}

// A name whose head is "$NAME" is expanded for an input's companions, for the
// grid of an update data set and for the header handed out after it is made;
// the other names are handed out as written.
TEST(Vak3dDesc, ExpandedCompanionNames) {
    TempDir d;
    write_file(d.file("a"), "n1=1 hff=$HD/ha.H gff=$HD/ga.H\n");
    write_file(d.file("ha.H"), "n1=2\n");
    write_file(d.file("ga.H"), "n2_grid=2\n");
    write_file(d.file("u"), "n1=1 hff=$HD/hu.H gff=$HD/gu.H\n");
    // HD is a parameter of the run, and the names from both histories take its value. In the
    // read-write data set u the two differ: the header name comes back as "$HD/hu.H", the grid
    // name expanded.
    auto r = run_lib(d.path(), {"HD=" + d.path(), "u.out=./u@"}, [] {
        auxin("a");
        auxinout("u");
        int c[4] = {};
        std::string ha = companion(vak_get_header_format_tag, "a", &c[0]);
        std::string ga = companion(vak_get_grid_format_tag, "a", &c[1]);
        std::string hu = companion(vak_get_header_format_tag, "u", &c[2]);
        std::string gu = companion(vak_get_grid_format_tag, "u", &c[3]);
        std::printf("%d%d%d%d %s %s %s %s", c[0], c[1], c[2], c[3], ha.c_str(), ga.c_str(),
                    hu.c_str(), gu.c_str());
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0000 " + d.path() + "/ha.H " + d.path() + "/ga.H $HD/hu.H " + d.path() +
                         "/gu.H");

    mkdir(d.file("$HD").c_str(), 0755);  // histories are not expanded: the output's must open
    // With HD=. the two forms can be told apart: the request that makes the header file returns
    // "./h.H", the repeated one "$HD/h.H". The grid name is returned unexpanded at its first
    // request.
    r = run_lib(d.path(), {"HD=.", "hff=$HD/h.H", "gff=$HD/g.H"}, [] {
        auxout("o");
        int c = 0, cg = 0;
        std::string h1 = companion(vak_get_header_format_tag, "o", &c);
        std::string h2 = companion(vak_get_header_format_tag, "o", &c);
        std::string g = companion(vak_get_grid_format_tag, "o", &cg);
        std::printf("%s %s %s", h1.c_str(), h2.c_str(), g.c_str());
        return 0;
    });
    EXPECT_EQ(r.out, "./h.H $HD/h.H $HD/g.H") << r.err;
}

// Header and grid format names read from a history's contents never run a
// pipeline (input, read-write and grid paths); the companions of a piped
// standard output are files of their own for every run.
TEST(Vak3dDesc, CompanionNamesFromHistoriesAreFilesOnly) {
    struct Case {
        const char* what;
        const char* key;      // "hff" or "gff"
        const char* command;  // as the companion is opened: for reading or writing
        std::function<void()> use;
    };
    const Case cases[] = {
        {"header of an input", "hff", "touch ran|", [] {
             auxin("t");
             char* name = nullptr;
             vak_get_header_format_tag("t", &name);
         }},
        {"header of a read-write data set", "hff", "|touch ran", [] {
             auxinout("t");
             int i2 = 2, n = 3;
             float o = 0, dd = 1;
             vak_put_header_axis_par("t", &i2, &n, &o, &dd, "x");
         }},
        {"grid of a read-write data set", "gff", "touch ran|", [] {
             auxinout("t");
             int nd = 2, ng[1] = {1}, nw[1] = {1}, fw[1] = {0}, jw[1] = {1}, v[1] = {0};
             vak_get_grid_window("t", &nd, ng, nw, fw, jw, v);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        write_file(d.file("t"), std::string("n1=1 in=./t@ ") + c.key + "=\"" + c.command + "\"\n");
        // Gives the data set four bytes of data, the size of one value, under the name that both
        // "in" and t.out refer to.
        write_file(d.file("t@"), std::string(4, '\0'));
        auto r = run_lib(d.path(), {"t.out=./t@"}, [&c] {
            c.use();
            return 0;
        });
        expect_fatal(r, std::string(c.key) + " name \"" + c.command + "\" of tag t was read from a history; a "
                                             "pipeline or socket is taken only from the command line or a "
                                             "parameter file\n");
        // The message alone would not prove that the command was left alone. The file "ran" would
        // exist if it had been started before the program stopped.
        EXPECT_NE(access(d.file("ran").c_str(), F_OK), 0);
    }

    TempDir d;
    // Two runs in the same directory, each with a piped history. The names must differ, or the
    // second run would overwrite a grid format file that a reader of the first history may still
    // need.
    std::string names[2];
    for (std::string& name : names) {
        auto r = run_lib(d.path(), {}, [] {
            output();
            int c = 0;
            std::fputs(companion(vak_get_grid_format_tag, "out", &c).c_str(), stderr);
            return 0;
        });
        ASSERT_EQ(r.status, 0) << r.err;
        // Standard error must hold the bare name and nothing else, since it is used as a path
        // below.
        name = r.err;
    }
    EXPECT_NE(names[0], names[1]);
    for (const std::string& name : names) EXPECT_EQ(access(name.c_str(), F_OK), 0) << name;
}

// The same check on the name as it is opened: after its "$" expansion, when
// the name or the value of its variable comes from a history.
TEST(Vak3dDesc, CompanionNamesCheckedAfterExpansion) {
    struct Case {
        const char* what;
        const char* key;
        std::string history;  // of tag t
        std::vector<std::string> args;
        std::function<void()> use;
    };
    const auto header_of_input = [] {
        auxin("t");
        char* name = nullptr;
        vak_get_header_format_tag("t", &name);
    };
    // In the second case the name itself comes from the command line, which alone would permit a
    // pipeline, but the value of X comes from the history, and that is enough for the refusal.
    const Case cases[] = {
        {"header of an input", "hff", "hff=$X\n", {}, header_of_input},
        {"name given, value from the history", "hff", "", {"hff_in=$X"}, header_of_input},
        {"grid of a read-write data set", "gff", "gff=$X\n", {"t.out=./t@"}, [] {
             auxinout("t");
             int nd = 2, ng[1] = {1}, nw[1] = {1}, fw[1] = {0}, jw[1] = {1}, v[1] = {0};
             vak_get_grid_window("t", &nd, ng, nw, fw, jw, v);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        // X is defined in the same history, so the text "$X" shows no sign of a pipeline until it
        // has been expanded.
        write_file(d.file("t"), "n1=1 in=./t@ X=\"touch ran|\"\n" + c.history);
        write_file(d.file("t@"), std::string(4, '\0'));
        auto r = run_lib(d.path(), c.args, [&c] {
            c.use();
            return 0;
        });
        // The message quotes the expanded command, not "$X", which shows that the check sees the
        // name in its final form.
        expect_fatal(r, std::string(c.key) +
                            " name \"touch ran|\" of tag t was read from a history; a pipeline or socket is taken "
                            "only from the command line or a parameter file\n");
        EXPECT_NE(access(d.file("ran").c_str(), F_OK), 0);
    }
}
