// Calls doc() as a program's start-up does; VAK_DRIVER_CASE picks the case.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vak_doc.h"
#include "vak_start.h"

int main() {
    initpar_();
    const char* c = std::getenv("VAK_DRIVER_CASE");
    std::string what = c ? c : "";
    const char* name = std::getenv("DOC_NAME");
    if (what == "lines") {
        vak_add_doc_line("first line");
        vak_add_doc_line("second line");
    }
    doc(name ? name : "");
    std::printf("returned\n");
    return 0;
}
