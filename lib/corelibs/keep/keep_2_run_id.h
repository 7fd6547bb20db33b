// Who a run is, told without locks: its host, the boot of that host, its pid
// namespace, its pid and the start time of its process. On the same host,
// boot and pid namespace a run lives exactly while a process with its pid
// and start time does; a pid alone is reused. A journal's run line tells
// where locks may not reach every process that writes there (they fail, or
// reach one node, one mount or this host only: keep_2_fs_answers.h), and its
// live process is a live run anywhere.
#pragma once

#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vakrunid {

// Fixed-size, zero-filled: copied and compared without allocating. An empty
// text or a 0 is unknown.
struct RunId {
    char host[HOST_NAME_MAX + 1] = {};
    char boot_id[37] = {};              // /proc/sys/kernel/random/boot_id
    unsigned long long pidns = 0;       // inode of /proc/self/ns/pid
    pid_t pid = 0;
    unsigned long long start = 0;       // start time in clock ticks since boot
    bool operator==(const RunId&) const = default;
};

// This process, read once (again in a child after a fork). Unknown parts
// where /proc or the host name cannot be read.
RunId self();

// id as one line, ended by a newline:
// run<TAB>host=NAME<TAB>boot=ID<TAB>pidns=N<TAB>pid=N<TAB>start=N, the host
// with backslash, tab and newline escaped.
std::string text(const RunId& id);

// The RunId of a line written by text (its newline optional), or none when
// it is not a run line. Unknown keys are skipped; a key missing, repeated
// or not well formed leaves its part unknown.
std::optional<RunId> parse(std::string_view line);

// The start time (field 22) and state (field 3) of a /proc/PID/stat text,
// read after its last ')' (the command name may hold anything); none when
// the text is not one.
struct ProcStat {
    char state;
    unsigned long long start;
};
std::optional<ProcStat> proc_stat(std::string_view stat_text);

enum class Alive {
    live,         // its process runs
    dead,         // its process is gone (or a zombie), or its host rebooted since
    other_host,   // a run of another host: that host tells
    cannot_tell,  // another pid namespace, or a part unknown
};

// Whether the run id names lives, judged from this process.
Alive alive(const RunId& id);

// "run N of host "NAME" (process PID)" for a refusal; run: the run's number.
std::string describe(const std::string& run, const RunId& id);

// A field of a journal's line: backslash, tab and newline escaped, so that
// any name fits on one line; and back (none where an escape is not one of
// those).
std::string escaped(std::string_view field);
std::optional<std::string> unescaped(std::string_view field);

}  // namespace vakrunid
