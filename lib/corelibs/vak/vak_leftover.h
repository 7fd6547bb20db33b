// What a run that is gone left for an output file: copies, partial copies
// and notes of the keeping (vak_keep.h), and the markers of files a run
// created, found beside the file and in the places copies go away from it
// (the first directory of the data path, the per-user data directory, the
// private directories before-run.N.XXXXXX under TMPDIR and /tmp). A run that
// recorded its good end (before-run.N.finished in one of those places) only
// had its clean-up cut short.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace vakleft {

// The names of what run N leaves: beside an output FILE, its copy
// FILE.before-run.N, a copy being written FILE.partial-copy.N and, for a file
// the run created, an empty marker FILE.created-by-run.N; away from it, the
// same names with .K after N and a note COPY.path holding the file's path;
// and the record before-run.N.finished of its good end.
inline constexpr char kBeforeRun[] = ".before-run.";
inline constexpr char kPartialCopy[] = ".partial-copy.";
inline constexpr char kCreatedByRun[] = ".created-by-run.";
inline constexpr char kNote[] = ".path";
inline constexpr char kRecord[] = "before-run.";
inline constexpr char kFinished[] = ".finished";

// The directory of path: "/" for a file at the root, "." without a slash.
std::string dir_of(const std::string& path);

// What runs left for one file.
struct Found {
    // Run number: the files it left for the file (full paths).
    std::map<std::string, std::set<std::string>> left;
    // Run number: the directories searched that hold its record.
    std::map<std::string, std::set<std::string>> finished;
};

// The places away from a file that a run's copies may take, as this run
// finds them (directories that do not exist or cannot be read included).
std::vector<std::string> places_away();

// What runs other than own left for the file real (a full path), beside it
// and, through notes naming it, in the directories away.
Found find(const std::string& real, const std::vector<std::string>& away, const std::string& own);

// Finishes the clean-up of run, which recorded its good end: removes what it
// left for the file, then its record from each directory that holds nothing
// else of it, then its private directory once empty.
void finish(const Found& found, const std::string& run);

// "run N did not finish and left A, B (and K more)" for the runs of found
// without a record, and the command that lists what they left; empty when
// every run found recorded its good end.
std::string unfinished(const Found& found);

}  // namespace vakleft
