// Parameter and history-line access: lookups on the command line and in the
// histories of tags, and the writers of history lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "vak_par.h"
#include "vak_stream.h"

// All lookups return 0 when nothing was found, else the conversion's count;
// room bounds the destination as for getch.

// Command line, then the history of tag "in".
int fetch(const char* name, const char* type, void* val, std::size_t room);
// History of tag "in".
int hetch(const char* name, const char* type, void* val, std::size_t room);
// Command line, then the second table of tag "in".
int tetch(const char* name, const char* type, void* val, std::size_t room);
// History of tag.
int auxpar(const char* name, const char* type, void* val, const char* tag,
           std::size_t room);
// History of a record (input, update or scratch).
int vakstrpar(streaminf* info, const char* name, const char* type, void* val,
              std::size_t room);

// Writers; for type "s" val is the NUL-terminated string itself.
int putch(const char* name, const char* type, const void* val);
int auxputch(const char* name, const char* type, const void* val, const char* tag);
// A tab, line and a newline into the history of tag "out".
int putlin(const char* line);
// The formatted text and a newline into the history of tag.
int auxputhead(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// A whole text value of at most max characters (longer is fatal, naming the
// parameter), looked up with getch, or with fetch when history is set; none
// when absent. from_history tells whether fetch found it in a history.
std::optional<std::string> vak_text_param(const char* name, bool history = false,
                                          bool* from_history = nullptr,
                                          std::size_t max = kMaxHeaderName);
