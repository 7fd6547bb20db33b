// History files: reading a history text, writing entries, the title, the
// data-name and data-format entries, completing and closing a history.
#pragma once

#include <string>

#include "vak_stream.h"

// The end of a history whose data follow it in the same stream.
inline constexpr char kHistoryEnd[] = "\n\f\f\x04";

// Reads the history text of an input or update record into headerbuf/hdrlen.
int readhdr(streaminf* info);

// Copies the history text of from into the history of to, then writes the
// data-name entry of to.
int vakstr_copyh(streaminf* from, streaminf* to);

// Fatal unless the record was opened for writing (output, update, scratch or
// socket output): "<who>: <what> cannot be written into <into> of tag <tag>:
// the tag is open for input only". Every write entry checks its tag here
// before it touches a file.
void vakstr_require_writable(const streaminf* info, const char* who, const std::string& what,
                             const char* into);
// The same for the record of tag, when it has one already.
void vakstr_require_writable(const char* tag, const char* who, const std::string& what,
                             const char* into);

// Writes one entry into an output, update, scratch or socket-output history.
int vakstrput(streaminf* info, const char* name, const char* type, const void* val);

// Formats one entry line by the first character of type into line. For type
// "s" val is the NUL-terminated string itself. Returns 0.
int putch_format(std::string& line, const char* name, const char* type, const void* val);

// Writes or rewrites the running entry "putlast: <name>" at the end of the
// history.
int vakstrputlast(streaminf* info, const char* name, const char* type, const void* val);

// Title line (unless "<tag>.write_title" is given and not 1), flushed.
int write_title(streaminf* info);
// The title text: "\n\n%s:   %s@%s   %s" with program, user, host and date.
std::string maketitle();
// The data-name entry, once per record.
int write_outname(streaminf* info);
// Completes an output history before its first data.
int vakstr_ready_out(streaminf* info);
// Completes and closes a history (left open when the data follow it).
int vakstr_hclose(streaminf* info);
// For an update tag whose history had no text when it was opened, the line
// that says so, naming the file: it did not exist (and a fatal end removes it
// again), did not exist (it was created empty, and stays), or was empty.
// Empty for any other tag.
std::string vakstr_empty_history_line(const char* tag);
// Name of the history file of an existing tag.
int vak_headername(const char* tag, std::string& name);

// Closes the history stream (pclose for a pipeline, a standard stream is
// only flushed) and forgets it.
void vakstr_close_history(streaminf* info);
// Builds the record's table from its history text when not yet built.
void make_queues(streaminf* info);
// Enters one formatted history line into the record's table.
void vakstr_table_line(streaminf* info, const std::string& line);
// Refuses a write into a history whose data already follow it in its stream.
void vakstr_check_open_history(streaminf* info, const char* what);
