// Opens a tag for reading and then writes through it with one of the
// library's write entries, named by VAK_DRIVER_CASE. The 3-D cases start the
// layer on the standard input ("in"); the others open "x" with auxin.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "vak.h"
#include "vak3d_desc.h"
#include "vak3d_keys.h"
#include "vak3d_records.h"
#include "vak3d_reorder.h"
#include "vak_hetch.h"
#include "vak_rawio.h"
#include "vak_start.h"
#include "vak_stream.h"
#include "vak_surface.h"
#include "vak_window.h"

namespace {

// A blank-padded field of the second calling surface.
struct Field {
    // Both p() and len() read from this string, so the pointer handed to the library is good only
    // while the Field lives; the cases keep each Field as a named local for that reason.
    std::string text;
    // Four blanks are added whatever the length of t: Field("x") has length 5 and Field("in") has
    // length 6.
    explicit Field(const char* t) : text(std::string(t) + "    ") {}
    const char* p() const { return text.c_str(); }
    // The count takes in the blanks but not the ending NUL, so the callee has to strip the padding
    // itself to find the tag "x".
    std::uint32_t len() const { return static_cast<std::uint32_t>(text.size()); }
};

// Four floats of 4 bytes make the 16 bytes that the byte-count cases pass along with this array.
const float kFour[4] = {1, 2, 3, 4};
const int kInts[4] = {1, 2, 3, 4};
// Many entries take their integers by pointer, so the values need objects with an address; a
// literal would not do.
const int kOne = 1, kTwo = 2, kThree = 3, kFourN = 4;
const int kCube[2] = {4, 1};
const float kO = 0, kD = 1;

// Has to run before the write in each case that uses "x": the tag must already be open for reading
// when the write entry is handed it.
void data_tag() { auxin("x"); }

// The 3-D cases call this first and then use the tag "in", which they do not open themselves.
void three_d() { init_3d(); }

// Returns a reference to one table built on the first call. main compares an iterator from one
// call with end() from another, which is valid only because both belong to the same map.
const std::map<std::string, std::function<void()>>& cases() {
    // The keys are matched exactly, so "srite" and "srite_" are two cases. With a repeated key the
    // map would keep the first entry and drop the later one silently.
    static const std::map<std::string, std::function<void()>> table = {
        // Data writes.
        {"srite", [] { data_tag(); srite("x", kFour, 16); }},
        {"srite2", [] { data_tag(); srite2("x", kFour, 16, "native_float"); }},
        {"srite_raw", [] { data_tag(); srite_raw("x", kFour, 16); }},
        {"srite_", [] {
             data_tag();
             Field t("x");
             // The byte count goes by pointer here, unlike in the srite case: 16 is 4 floats of 4
             // bytes.
             const int n = 16;
             srite_(t.p(), kFour, &n, t.len());
         }},
        {"srite_window", [] {
             data_tag();
             // One axis of 4 values with start 0 and step 1 covers the whole of kFour; the 4
             // passed before the data is the size of one float.
             const int nd = 1, f = 0, j = 1;
             srite_window("x", &nd, &kFourN, &kFourN, &f, &j, 4, kFour);
         }},
        {"srite_window_", [] {
             data_tag();
             Field t("x");
             const int nd = 1, f = 0, j = 1, e = 4;
             float v[4] = {1, 2, 3, 4};
             srite_window_(t.p(), &nd, &kFourN, &kFourN, &f, &j, &e, v, t.len());
         }},
        {"slice", [] { data_tag(); slice("x", 4, 2, 2, kFour); }},
        {"vak_write_1d", [] {
             data_tag();
             core::FArray<float, 1> a(4);
             // The array comes first and the tag second, the reverse of srite.
             vak::vak_write_1d(a, "x");
         }},
        {"vak_reorder_data", [] {
             // This case needs two tags open: "y" is the first argument of the reorder call and
             // "x" the second.
             auxin("y");
             data_tag();
             const int order[1] = {1};
             vak_reorder_data("y", "x", 1, 4, order);
         }},
        // History entries.
        {"auxputch", [] { data_tag(); auxputch("a", "d", &kOne, "x"); }},
        {"auxputhead", [] { data_tag(); auxputhead("x", "a=%d", 1); }},
        {"auxputlin_", [] {
             data_tag();
             // With two text arguments the two lengths follow at the end, in the order of the
             // texts: 5 for the tag and 7 for the line.
             Field t("x"), l("a=1");
             auxputlin_(t.p(), l.p(), t.len(), l.len());
         }},
        {"copy_history", [] {
             auxin("y");
             data_tag();
             copy_history("y", "x");
         }},
        {"to_history_int", [] { data_tag(); vak::to_history_int("a", 1, "x"); }},
        {"vak_copy_data_pointer", [] {
             auxin("y");
             data_tag();
             vak_copy_data_pointer("y", "x");
         }},
        {"vak_copy_grid", [] {
             // The copy names both layers' tags, so the 3-D start for "in" and the auxin for "x"
             // both have to come before it.
             three_d();
             data_tag();
             vak_copy_grid("in", "x");
         }},
        // The 3-D layer on "in".
        {"vak_put_val_by_index", [] {
             three_d();
             vak_put_val_by_index("in", &kOne, &kTwo, &kOne, kInts);
         }},
        {"vak_put_val_by_index_", [] {
             three_d();
             Field t("in");
             vak_put_val_by_index_(t.p(), &kOne, &kTwo, &kOne, kInts, t.len());
         }},
        {"vak_put_val_by_name", [] {
             three_d();
             vak_put_val_by_name("in", &kOne, "b", &kOne, kInts);
         }},
        {"vak_put_val_by_name_", [] {
             three_d();
             // The lengths of tag and key trail all other arguments, tag first; the integer
             // pointers standing between the two texts add no length.
             Field t("in"), k("b");
             vak_put_val_by_name_(t.p(), &kOne, k.p(), &kOne, kInts, t.len(), k.len());
         }},
        {"vak_put_val_headers", [] {
             three_d();
             vak_put_val_headers("in", &kOne, &kOne, kInts);
         }},
        {"vak_put_val_headers_", [] {
             three_d();
             Field t("in");
             vak_put_val_headers_(t.p(), &kOne, &kOne, kInts, t.len());
         }},
        {"vak_put_grid_window", [] {
             three_d();
             const int nd = 2, f[1] = {0}, j[1] = {1};
             vak_put_grid_window("in", &nd, kCube, kCube, f, j, kInts);
         }},
        {"vak_put_grid_window_", [] {
             three_d();
             Field t("in");
             const int nd = 2, f[1] = {0}, j[1] = {1};
             vak_put_grid_window_(t.p(), &nd, kCube, kCube, f, j, kInts, t.len());
         }},
        {"vak_put_data_axis_par", [] {
             three_d();
             vak_put_data_axis_par("in", &kTwo, &kThree, &kO, &kD, "k");
         }},
        {"vak_put_header_axis_par", [] {
             three_d();
             vak_put_header_axis_par("in", &kTwo, &kThree, &kO, &kD, "k");
         }},
        {"vak_put_grid_axis_par", [] {
             three_d();
             vak_put_grid_axis_par("in", &kTwo, &kThree, &kO, &kD, "k");
         }},
        {"vak_put_grid_axis_par_", [] {
             three_d();
             // The label is a padded field like the tag, so its length goes last, after that of
             // the tag.
             Field t("in"), l("k");
             vak_put_grid_axis_par_(t.p(), &kTwo, &kThree, &kO, &kD, l.p(), t.len(), l.len());
         }},
        {"vak_put_number_keys", [] {
             three_d();
             vak_put_number_keys("in", &kFourN);
         }},
        {"vak_put_key", [] {
             three_d();
             vak_put_key("in", "e", "scalar_int", "xdr_int", &kOne);
         }},
    };
    return table;
}

}  // namespace

// Runs exactly one case per process, so a case that ends the process or leaves library state
// behind cannot disturb another.
int main(int argc, char** argv) {
    initpar(argc, argv);
    const char* c = std::getenv("VAK_DRIVER_CASE");
    // An unset variable becomes the empty name, which is no key of the table, so it ends in the
    // same message and status 99 as a misspelt case.
    auto it = cases().find(c ? c : "");
    if (it == cases().end()) {
        std::fprintf(stderr, "unknown case\n");
        return 99;
    }
    // The write entries' return values are dropped inside the cases, so status 0 says only that
    // the call came back, not that it wrote anything.
    it->second();
    return 0;
}
