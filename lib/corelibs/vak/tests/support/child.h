// Runs code as a child process in a directory of its own and collects its
// exit status and both output streams. The library keeps per-process state
// and its fatal path exits, so tests of it run in children.
//
// In a test executable with OpenMP, a child of run_child is a fresh process
// image (a fork without exec would inherit the OpenMP thread pool without its
// threads and wait for them forever): the executable runs itself again with a
// filter naming the current test and replays the test body; the earlier
// children and programs of that test give back their recorded results,
// temporary directories get the paths the parent made (they are removed only
// when the next test starts), and the body of the current call runs in place
// of its fork. Executables without OpenMP fork.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ChildResult {
    int status = -1;   // exit status, or 128 + signal number
    std::string out;   // standard output
    std::string err;   // standard error
};

struct ChildOptions {
    std::string cwd;                              // working directory ("" = unchanged)
    std::map<std::string, std::string> env;       // variables set (added or replaced)
    std::vector<std::string> unset_env;           // variables removed
    std::optional<std::string> input;             // standard input text; none = /dev/null
    int timeout_seconds = 120;                    // killed after this (status 128+9)
    std::optional<long long> file_size_limit;     // RLIMIT_FSIZE in bytes (run_program only)
};

// The child runs fn and exits with its result (unless fn exits itself). When
// replayed, the test body must reach this call again in the same way: the
// same order of run_child, run_program and TempDir, nothing that only the
// first run built (threads or sockets of the parent, files that steps before
// the call change in a way that cannot be repeated).
ChildResult run_child(const std::function<int()>& fn, const ChildOptions& opt = {});

// Runs an executable with argv (argv[0] included) as a child process.
ChildResult run_program(const std::string& path, const std::vector<std::string>& argv,
                        const ChildOptions& opt = {});

// Asks TempDir for a directory under /tmp whatever TMPDIR is: a short path
// with no blank, for a name that a unix socket's length limit or an unquoted
// word (a ".datapath", a line of a par file) cannot hold.
struct ShortPath {};
inline constexpr ShortPath kShortPath{};

// A fresh temporary directory, removed by the destructor.
class TempDir {
public:
    TempDir();
    explicit TempDir(ShortPath);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    explicit TempDir(const std::string& base);
    std::string path_;
    bool owned_ = true;  // removed by the destructor
};

// text as one word of a shell line, whatever it holds (blanks included).
std::string shell_quote(const std::string& text);

std::string read_file(const std::string& path);
// Whether text holds line as a whole line (a marker, never a piece of a
// message that quotes a path).
bool has_line(const std::string& text, const std::string& line);
void write_file(const std::string& path, const std::string& text);
// Every file of a directory (not its subdirectories' contents) by name,
// with its bytes: what a refused run must leave as it was.
std::map<std::string, std::string> files_in(const TempDir& dir);
std::map<std::string, std::string> files_in(const std::string& dir);

// env preloads module into a program (LD_PRELOAD): a sanitizer runtime
// then no longer comes first among the libraries, which it is told (after
// the sanitizer's settings env gives, else those of this process).
void preload(std::map<std::string, std::string>& env, const char* module);

// Every file of the directories (each name after the prefix paired with its
// directory), text without the lines that date a run ("prog:   user@host
// date" in a history).
std::map<std::string, std::string> undated_files_in(const std::vector<std::pair<std::string, std::string>>& dirs);

// A run killed by SIGKILL at each call that changes a file in turn (the
// preloaded module kill_at_call counts them: WEMVA_KILL_CALL), each time
// after lay and followed by the same run again, or by again where it is set
// (status 0); check is given the call and the state then. run takes the
// environment words to add.
struct KilledAtEachCall {
    std::function<void()> lay;
    std::function<ChildResult(const std::map<std::string, std::string>& env)> run;
    std::function<std::map<std::string, std::string>()> state;
    std::function<ChildResult()> again = {};
};
// Shard k of n of the calls (k + 1, k + 1 + n, ...): the whole run by default.
struct Shard {
    long k = 0, n = 1;
};
// The calls of a run that ends well (counted through the file count).
long calls_of_a_run(const KilledAtEachCall& k, const std::string& count);
void kill_at_each_call(const KilledAtEachCall& k, const std::string& count,
                       const std::function<void(long, const std::map<std::string, std::string>&)>& check,
                       Shard shard = {});

// Why files cannot be given to user owner here (lchown of a link; root
// outside a user namespace that maps owner can), or "" when they can.
std::string cannot_give_files_to(unsigned owner);

// Root writes where the permissions say no: the calling process (a test's
// child) gives that up, and with in_programs_started so do the programs it
// starts (other users have nothing to give up). False where it cannot.
bool obey_permissions(bool in_programs_started = false);

}  // namespace testsupport
