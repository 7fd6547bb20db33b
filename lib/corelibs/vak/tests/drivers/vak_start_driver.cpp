// Runs one start-up or fatal-path case, named by VAK_DRIVER_CASE, on the real
// command line of this process.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "vak_par.h"
#include "vak_start.h"

// Each case returns or ends the process in its own branch; a name that matches none, or a fatal
// call that came back, falls through to status 8.
int main() {
    const char* c = std::getenv("VAK_DRIVER_CASE");
    const std::string what = c ? c : "";
    // Stands before initpar_ because this case is the fatal path without start-up; further down it
    // would be the same as "fatal".
    if (what == "fatal_noinit") vakerr("cannot open %s\n", "dvel");
    initpar_();
    if (what == "args") {
        std::printf("argc=%d\n", vakxargc);
        // vakarg is given no size, so each word of the command line has to fit here with its NUL.
        char buf[300];
        for (int i = 0; i < vakxargc; ++i) {
            if (vakarg(i, buf) != 0) return 9;
            std::printf("[%s] %zu\n", buf, std::strlen(buf));
        }
        vak_prog(buf);
        std::printf("prog=[%s]\n", buf);
        // A known text shows whether the two calls with an index out of range write to the buffer.
        std::strcpy(buf, "untouched");
        const int past = vakarg(vakxargc, buf);
        const int before = vakarg(-1, buf);
        std::printf("past=%d before=%d buf=[%s] last=%s\n", past, before, buf,
                    vakxargv[vakxargc] ? "set" : "null");
        return 0;
    }
    if (what == "fatal") vakerr("cannot open %s\n", "dvel");
    if (what == "erexit") erexit("missing parameter value: nws");
    if (what == "warn") {
        const int r = vakwarn(-1, "window %d out of range\n", 7);
        std::printf("returned %d\n", r);
        return 0;
    }
    if (what == "fatal_threads") {
        // Both threads spin on this flag, so that their vakerr calls start as close together as
        // possible once it is set.
        std::atomic<bool> go{false};
        auto fail = [&go](int k) {
            while (!go.load()) {
            }
            vakerr("thread %d failed\n", k);
        };
        std::thread a(fail, 1), b(fail, 2);
        go = true;
        a.join();
        b.join();
        return 0;
    }
    if (what == "getch") {
        // Prints the value of every name listed in VAK_DRIVER_NAMES (type "s").
        std::string names = std::getenv("VAK_DRIVER_NAMES") ? std::getenv("VAK_DRIVER_NAMES") : "";
        std::size_t p = 0;
        while (p < names.size()) {
            std::size_t e = names.find(',', p);
            // The last name has no comma after it; taking the end of the text sets p past it and
            // stops the loop. "a,,b" asks for "a", "" and "b", while "a," asks for "a" alone.
            if (e == std::string::npos) e = names.size();
            const std::string n = names.substr(p, e - p);
            // Zero-filled, with one byte less offered to getch, so the text printed below ends in
            // a NUL even when the value fills the space.
            char v[1024] = {};
            const int r = getch(n.c_str(), "s", v, sizeof v - 1);
            std::printf("%s %d [%s]\n", n.c_str(), r, v);
            p = e + 1;
        }
        return 0;
    }
    return 8;
}
