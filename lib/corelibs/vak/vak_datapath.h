// Data-file naming and placement: the data path, names of new data files,
// "$VAR" names, absolute names and the data name of each kind of record.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vak_stream.h"

// At most this many data files per data set.
inline constexpr int kMaxDataFiles = 1000;

// The data path: fills buf and returns it; buf is left as it was when no
// source gives one.
std::string& datapath(std::string& buf);
// The data path of the text of a ".datapath" file for this machine into buf.
std::string& readpath(const std::string& text, std::string& buf);

// ';'-joined names of the data files of a new data set.
std::string makenames(const std::string& path, const std::string& tail, bool randomise);
// The text after the last '/', or the whole name.
std::string vak_tail(const std::string& name);
// A copy made absolute unless it begins with "./".
std::string expand_name(const std::string& name);
// Makes a relative name absolute in place; a result that does not fit
// capacity-1 characters is fatal. Returns 0.
int fullnm(std::string& name, std::size_t capacity);
// Name in the current directory of the file open on fd; see the source.
int findnm(int fd, std::string& buf, std::size_t capacity);
// The in text followed by six characters naming a file that did not exist.
void mkrandom_string(const std::string& in, std::string& out);
// Data name of each kind of record, settled when its history is opened.
void open_socketstream(streaminf* info);
std::string outname(streaminf* info);
std::string stdoutname(streaminf* info);
// "$VAR/rest" expanded from the environment, the parameters or, with a
// record, its history; any other name unchanged. from_history, when given,
// tells whether the value came from the record's history.
std::string expand_info(const std::string& name, streaminf* info, bool* from_history = nullptr);
// "$VAR/rest" expanded for the history of tag (input lookup), or none.
std::string expandnm(const std::string& name, const char* tag, bool* from_history = nullptr);
// The variable named at the head of a "$VAR/..." name.
std::optional<std::string> envhead(const std::string& name);
// Name of the data set of tag (see the source for the results).
int get_data_name(const char* tag, std::string& buf);

namespace vakdp {

// Host name cut at its first '.' or blank.
std::string short_host(std::string_view host);

// Parses the text of a ".datapath" file; none when it does not begin with
// "datapath=" and a word.
std::optional<std::string> parse_datapath_text(std::string_view text, std::string_view host);

// The user name of the built-in default: login name, USER, password entry.
std::optional<std::string> user_name();

// The built-in default "/tmp//<user>/_" and its directory "/tmp//<user>/".
std::string default_path(const std::string& user);
std::string default_dir(const std::string& user);

// True when name lies in the per-user default directory under /tmp.
bool in_default_dir(const std::string& name);

// False when dir exists and is not a real directory owned by the user and
// not writable by group or others (a missing one is found when used).
bool private_or_missing(const std::string& dir);
// Fatal unless private_or_missing(dir); when a file is to be created there,
// fatal too when dir is missing, naming the ways out.
void check_private_dir(const std::string& dir, const std::string& tag, bool creating = false);

// The names makenames builds, before they are made absolute/randomised.
std::vector<std::string> plan_names(const std::vector<std::string>& prefixes,
                                    const std::string& tail, int nfiles,
                                    const std::vector<std::int64_t>& dirsize,
                                    const std::vector<std::int64_t>& filesize);

std::vector<std::string> split(std::string_view text, char sep);

// A text entry of a record's history, whole, or none.
std::optional<std::string> history_string(streaminf* info, const char* name);
// expand_info without its fatal end: none when no source knows the variable.
std::optional<std::string> expand_known(const std::string& name, streaminf* info);
// A text parameter of the command line, whole, or none.
std::optional<std::string> param_string(const char* name);
// An integer-list parameter of the command line, or an empty list.
std::vector<std::int64_t> param_ints(const char* name);

}  // namespace vakdp
