// Writes through a tag opened for reading: every write entry (data, history
// entries, 3-D records, grids and descriptions, both calling surfaces) ends
// through the fatal path naming the tag, and leaves every file as it was.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "child.h"

using testsupport::ChildOptions;
using testsupport::files_in;
using testsupport::read_file;
using testsupport::run_program;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

const std::string kDriver = std::string(WEMVA_TEST_BIN_DIR) + "/input_write_driver";
// Passed as argv[0] while kDriver is the path that is run. The expected messages start with this
// name, so the run and the check below must share it.
const std::string kProg = "./input_write_driver";

// Big-endian 4-byte integers 1, 2, ... n.
std::string counting(int n) {
    // Only the low byte of each number varies, so n must stay at 255 or less; counting(2) gives
    // the bytes 0 0 0 1 0 0 0 2, and n of 0 gives an empty string.
    std::string s;
    // The length 3 is needed: built from the literal alone, the string would end at the first zero
    // byte and each number would shrink to one byte.
    for (int i = 1; i <= n; ++i) s += std::string("\0\0\0", 3) + static_cast<char>(i);
    return s;
}

// Data sets x and y (four values each) and the standard input "dat" with a
// header format file of two keys and one record and a grid of four cells.
void write_fixture(const TempDir& d) {
    // Header and data sizes must agree: 4 values of esize 4 make 16 bytes, which is what
    // counting(4) writes.
    write_file(d.file("x"), "n1=4 n2=1 n3=1 esize=4\nin=./x@\n");
    write_file(d.file("x@"), counting(4));
    write_file(d.file("y"), "n1=4 esize=4\nin=./y@\n");
    write_file(d.file("y@"), counting(4));
    // Only this data set names a header format file (hff) and a grid format file (gff), so the
    // header and grid cases below expect tag in, while the data and history cases expect tag x.
    write_file(d.file("dat"), "n1=1 n2=1 hff=h.H gff=g.H\nin=./d@\n");
    write_file(d.file("d@"), counting(1));
    write_file(d.file("h.H"),
               "n1=2 n2=1\n"
               "hdrkey1=a hdrtype1=scalar_int hdrfmt1=xdr_int\n"
               "hdrkey2=b hdrtype2=scalar_int hdrfmt2=xdr_int\n"
               "in=./h.H@\n");
    // Two keys in one record take 8 bytes: key a holds 1 and key b holds 2.
    write_file(d.file("h.H@"), counting(2));
    write_file(d.file("g.H"), "n1=1 n2_grid=4 in=./g.H@\n");
    write_file(d.file("g.H@"), counting(4));
}

}  // namespace

TEST(InputTagWrites, EveryWriteEntryIsFatalNamingTheTag) {
    const std::string input_only = ": the tag is open for input only";
    // Carries no routine name because the cases add it. Several entries end in the same check:
    // srite2, srite_raw, vak_write_1d and vak_reorder_data are all expected to report as srite().
    const std::string data_x = "data cannot be written into the data of tag x" + input_only;
    const std::string line_x = "auxputhead(): a line cannot be written into the history of tag x" + input_only;
    // auxputch and to_history_int both report as vakstrput(), with a as the entry being written.
    const std::string entry_a = "vakstrput(): entry a cannot be written into the history of tag x" + input_only;
    // The field what is both the case name handed to the driver and the trace label; message is
    // the expected text after the program name and before the newline.
    const struct {
        const char* what;
        std::string message;
    } cases[] = {
        {"srite", "srite(): " + data_x},
        {"srite2", "srite(): " + data_x},
        {"srite_raw", "srite(): " + data_x},
        {"srite_", "srite(): " + data_x},
        {"vak_write_1d", "srite(): " + data_x},
        {"vak_reorder_data", "srite(): " + data_x},
        {"srite_window", "srite_window(): a window cannot be written into the data of tag x" + input_only},
        {"srite_window_", "srite_window(): a window cannot be written into the data of tag x" + input_only},
        {"slice", "slice(): a slice cannot be written into the data of tag x" + input_only},
        {"auxputch", entry_a},
        {"to_history_int", entry_a},
        {"auxputhead", line_x},
        {"auxputlin_", line_x},
        {"copy_history",
         "copy_history(): the history of tag y cannot be written into the history of tag x" + input_only},
        {"vak_copy_data_pointer",
         "vak_copy_data_pointer(): the data pointer of tag y cannot be written into the history of tag x" +
             input_only},
        {"vak_copy_grid",
         "vak_copy_grid(): the grid of tag in cannot be written into the grid format file of tag x" + input_only},
        {"vak_put_val_by_index",
         "vak_put_val_by_index(): values of key 2 cannot be written into the header data of tag in" + input_only},
        {"vak_put_val_by_index_",
         "vak_put_val_by_index(): values of key 2 cannot be written into the header data of tag in" + input_only},
        {"vak_put_val_by_name",
         "vak_put_val_by_name(): values of key b cannot be written into the header data of tag in" + input_only},
        {"vak_put_val_by_name_",
         "vak_put_val_by_name(): values of key b cannot be written into the header data of tag in" + input_only},
        {"vak_put_val_headers",
         "vak_put_val_headers(): header records cannot be written into the header data of tag in" + input_only},
        {"vak_put_val_headers_",
         "vak_put_val_headers(): header records cannot be written into the header data of tag in" + input_only},
        {"vak_put_grid_window",
         "vak_put_grid_window(): a window cannot be written into the grid of tag in" + input_only},
        {"vak_put_grid_window_",
         "vak_put_grid_window(): a window cannot be written into the grid of tag in" + input_only},
        {"vak_put_data_axis_par",
         "vak_put_data_axis_par(): axis 2 cannot be written into the history of tag in" + input_only},
        {"vak_put_header_axis_par",
         "vak_put_header_axis_par(): axis 2 cannot be written into the header format file of tag in" + input_only},
        {"vak_put_grid_axis_par",
         "vak_put_grid_axis_par(): axis 2 cannot be written into the grid format file of tag in" + input_only},
        {"vak_put_grid_axis_par_",
         "vak_put_grid_axis_par(): axis 2 cannot be written into the grid format file of tag in" + input_only},
        {"vak_put_number_keys",
         "vak_put_number_keys(): the number of keys cannot be written into the header format file of tag in" +
             input_only},
        {"vak_put_key", "vak_put_key(): key 1 cannot be written into the header format file of tag in" + input_only},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own directory, so files changed by one failing entry cannot disturb
        // the cases after it.
        TempDir d;
        write_fixture(d);
        // Taken after the fixture is written and before the driver starts, so a later difference
        // comes from the run.
        const auto before = files_in(d);
        ChildOptions opt;
        opt.cwd = d.path();
        opt.env["VAK_DRIVER_CASE"] = c.what;
        // Points the data path at the directory being compared, so that a data file made there by
        // the run would show up as a difference.
        opt.env["DATAPATH"] = d.path() + "/";
        auto r = run_program(kDriver, {kProg, "stdin=dat"}, opt);
        // Status 23 is the fatal exit; a write that returned normally or a crash gives another
        // status. The driver's stderr is shown on failure.
        EXPECT_EQ(r.status, 23) << r.err;
        // Compared whole rather than searched, so an extra warning or a second message fails the
        // case too.
        EXPECT_EQ(r.err, kProg + ": " + c.message + "\n");
        // The fatal path writes its text to both streams; with stderr already matched, equality
        // pins stdout as well.
        EXPECT_EQ(r.out, r.err);
        // Compares names and contents, which catches a file created, removed or altered before the
        // refusal.
        EXPECT_EQ(files_in(d), before);
    }
}
