// Self-documentation: a program started without arguments from a terminal
// pages its documentation and ends with status 1.
#pragma once

#include <optional>
#include <string>

// One documentation line; the list is process-global, appended to, never freed.
struct _vak_self_doc {
    char* line;
    _vak_self_doc* next;
};

// Shows the documentation and ends (status 1) when the program has no
// arguments and standard input is a terminal; otherwise returns 0 at once.
// name is the documentation text itself (when it starts with "/*", "#", "!",
// "c" or "C") or the name of its source file.
int doc(const char* name);
// Appends a copy of line to the documentation lines.
void vak_add_doc_line(const char* line);
// 1 when standard input is not a terminal, 0 when it is.
int redin();
// The path of the source file to open for name.
std::string find_doc(const char* name);
// Element index (from 0) of the search list, none past its end.
std::optional<std::string> get_doc_path(int index);
// Pages the documentation lines through $PAGER (else "more"), output on
// standard error, and ends with status 1.
[[noreturn]] void page_doc();
// Appends a new, empty record to the documentation lines and returns it.
_vak_self_doc* get_last_doc_line();
