// Runs one case of the second calling surface, named by VAK_DRIVER_CASE.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vak_start.h"
#include "vak_surface.h"

namespace {

// Prints exactly n bytes and writes a NUL as \0, so blank padding, NUL padding and untouched
// filler can be told apart in the output.
void show(const char* buf, std::size_t n) {
    std::string s;
    for (std::size_t k = 0; k < n; ++k) s += buf[k] ? std::string(1, buf[k]) : std::string("\\0");
    std::printf("[%s]\n", s.c_str());
}

}  // namespace

int main() {
    initpar_();
    const char* c = std::getenv("VAK_DRIVER_CASE");
    std::string what = c ? c : "";
    if (what == "getch_s") {
        // The filler shows which bytes the call wrote; without it a byte left alone could not be
        // told from one that was set.
        char six[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
        char ten[10] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'y', 'z'};
        // After the buffer come the name length 4, the type length 1 and the buffer's own size 6.
        int n = getch_("mode", "s", six, 4, 1, 6u);
        std::printf("n=%d ", n);
        show(six, 6);
        // The same parameter asked for with a padded name, 4 letters and 4 blanks, and with a
        // larger buffer.
        n = getch_("mode    ", "s", ten, 8, 1, 10u);
        std::printf("n=%d ", n);
        show(ten, 10);
        // Has to come before the read of nws below, which asks for the value added here.
        getch_add_string_("nws=7   ", 8);
        int v = 0;
        n = getch_("nws", "i", &v, 3, 1);
        std::printf("n=%d [%d]\n", n, v);
    } else if (what == "vakerr") {
        // 30 letters and 10 blanks make the 40 passed as length.
        std::string msg = std::string(30, 'm') + std::string(10, ' ');
        vakerr_(msg.data(), 40);
    } else if (what == "vakwarn") {
        int code = -1;
        // The percent sign would start a conversion if the text were used as a printf format; the
        // 12 counts the three blanks at the end.
        int r = vakwarn_(&code, "100% done   ", 12);
        std::printf("code=%d\n", r);
    } else if (what == "vakarg") {
        char w[8];
        // memcpy, because the 8 letters fill w completely and leave no room for a NUL.
        std::memcpy(w, "zzzzzzzz", 8);
        int one = 1, nine = 9;
        int r = vakarg_(&one, w, 8);
        std::printf("%d ", r);
        show(w, 8);
        // Filled again so that the second line shows what the call with index 9 does to the
        // buffer.
        std::memcpy(w, "keep    ", 8);
        r = vakarg_(&nine, w, 8);
        std::printf("%d ", r);
        show(w, 8);
        char p[4];
        r = vak_prog_(p, 4);
        std::printf("%d ", r);
        show(p, 4);
    } else if (what == "history") {
        // The history calls below name the tag "h", with varying numbers of blanks, so it is
        // opened first.
        auxinout_("h      ", 7);
        int seven = 7;
        auxputch_("n2  ", "i", &seven, "h   ", 4, 1, 4);        // tag: third length
        auxputch_("lab", "s", "abc   ", "h  ", 3, 1, 6, 3);     // tag: fourth length
        putch_("t", "s", "xyz   ", 1, 1, 6);
        int back = 0;
        int n = auxpar_("n2", "i", &back, "h", 2, 1, 1);
        char lab[6] = {'q', 'q', 'q', 'q', 'q', 'q'};
        int m = auxpar_("lab", "s", lab, "h", 3, 1, 6, 1);
        std::printf("%d %d %d ", n, back, m);
        show(lab, 6);
        auxputlin_("h", "a line   ", 1, 9);
    } else if (what == "window_write") {
        float cube[12];
        // Each element holds its own storage index, 0 to 11, so a value read back names its place.
        for (int k = 0; k < 12; ++k) cube[k] = static_cast<float>(k);
        int nd = 2, n[2] = {4, 3}, f[2] = {0, 0}, j[2] = {1, 1}, e = 4;
        std::printf("%d\n", srite_window_("cube  ", &nd, n, n, f, j, &e, cube, 6));
    } else if (what == "window_read") {
        // Taking f as zero-based starts and j as steps, the window fits the 4 by 3 grid: its last
        // places are 1 + 1*2 = 3 and 1 + 1*1 = 2.
        int nd = 2, n[2] = {4, 3}, w[2] = {2, 2}, f[2] = {1, 1}, j[2] = {2, 1}, e = 4;
        int bad[2] = {-1, 0};
        for (auto entry : {sreed_window_, sreed_window__}) {
            // Set anew for each entry, so the second cannot appear to work on values the first one
            // read.
            float v[4] = {-1, -1, -1, -1};
            int r = entry("cube", &nd, n, w, f, j, &e, v, 4);
            // Uses the v just filled, so the line printed also shows whether the call with start
            // -1 changed it.
            int rb = entry("cube", &nd, n, w, bad, j, &e, v, 4);
            std::printf("%d %d %g %g %g %g\n", r, rb, v[0], v[1], v[2], v[3]);
        }
    } else if (what == "datapath") {
        // Two sizes for the same text, to compare a short field with a longer one.
        char d10[10], d40[40];
        std::memset(d10, 'z', 10);
        std::memset(d40, 'z', 40);
        int a = datapath_(d10, 10);
        int b = datapath_(d40, 40);
        std::printf("%d ", a);
        show(d10, 10);
        std::printf("%d ", b);
        show(d40, 40);
    } else {
        std::fprintf(stderr, "unknown case %s\n", what.c_str());
        return 99;
    }
    return 0;
}
