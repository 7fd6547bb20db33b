// The states a crash may leave on the disk before a sync of a run, rebuilt
// from the record the preloaded module kill_at_call makes of the run killed
// there (WEMVA_KILL_SYNC, WEMVA_LOG_TO, with the bytes of every file synced
// and every file removed kept: WEMVA_SNAPSHOT_TO). A state is made from the
// files the killed run left, which keep their own inodes: their names and
// bytes are taken back to what the disk holds.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

// Files by full path with their bytes.
using Files = std::map<std::string, std::string>;

struct CrashState {
    std::string where;                       // what of the unsynced names it kept
    std::map<std::string, long> names, now;  // path -> file: on the disk; as the killed run left them
    std::map<long, std::string> bytes;       // file -> its bytes on the disk
    std::map<long, std::string> removed;     // file the run removed -> a link kept to it
};

// The states a crash may leave at the end of the record (a run killed before
// a sync, or one that ended): of the files under the directory under, each
// name as its directory was last synced (the files before the run as
// before), each file with the bytes of its last sync (as before for a file
// the run never synced; empty for one it made); then with each name change
// made since its directory's sync alone, and with all of them, each state
// once. Calls on other paths do not count.
std::vector<CrashState> crash_states(const Files& before, const std::string& record, const std::string& under);

// The syncs of a record, every path's (what WEMVA_KILL_SYNC counts).
long syncs_in(const std::string& record);

// The state made from the files the killed run left (spare: an empty
// directory on their file system for links while names move).
void make_crash_state(const CrashState& s, const std::string& spare);

// The files under the directory dir and its subdirectories, by full path.
Files files_under(const std::string& dir);

}  // namespace testsupport
