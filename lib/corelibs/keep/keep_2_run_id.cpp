/*
 * Gathers the identity of the running process from the host name and /proc, writes it as one
 * tab-separated line and reads it back, and judges whether the process such a line names still
 * runs. computed() fills a RunId, which self() caches; text() and parse() are each other's
 * inverse. alive() compares an identity with self() part by part, from the host down to the start
 * time. A part that could not be read stays empty or 0, and where the comparison needs it the
 * answer is cannot_tell, not a guess.
 */
#include "keep_2_run_id.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "keep_1_sys.h"
#include "keep_2_says.h"

namespace vakrunid {

namespace {

// The pieces of text between sep.
std::vector<std::string_view> split(std::string_view text, char sep) {
    // N separators give N + 1 pieces, so even an empty text gives one: parse() reads fields[0]
    // without a test. The pieces are views into text and live no longer than it.
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find(sep, at);
        pieces.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) return pieces;
        at = end + 1;
    }
}

// A whole decimal number without sign, or none.
template <typename T>
std::optional<T> number(std::string_view s) {
    // from_chars stops at the first character that is no digit, so end must be the end of s: "12x"
    // gives none. For a signed T it would take "-5", hence the test for '-'; a number too large
    // for T shows in ec.
    T value{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || s[0] == '-' || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// A boot id as the kernel gives it: 36 characters of lower-case hex digits
// and dashes.
bool boot_id_like(std::string_view s) {
    return s.size() == 36 && s.find_first_not_of("0123456789abcdef-") == std::string_view::npos;
}

// RunId's == compares the arrays whole, so the bytes after the text must be zero too; at most N -
// 1 are copied, which keeps the last as terminator.
template <std::size_t N>
void put(char (&dst)[N], std::string_view s) {
    std::memset(dst, 0, N);
    std::memcpy(dst, s.data(), std::min(s.size(), N - 1));
}

RunId computed() {
    RunId id;
    if (gethostname(id.host, sizeof id.host) != 0) id.host[0] = '\0';
    // gethostname need not terminate a name it had to cut.
    id.host[sizeof id.host - 1] = '\0';
    if (const auto boot = vaksys::file_text("/proc/sys/kernel/random/boot_id")) {
        std::string_view b(*boot);
        if (b.ends_with('\n')) b.remove_suffix(1);
        if (boot_id_like(b)) put(id.boot_id, b);
    }
    struct stat st;
    if (stat("/proc/self/ns/pid", &st) == 0) id.pidns = st.st_ino;
    id.pid = getpid();
    // A /proc of another pid namespace shows other pids: its start time
    // would be another process's.
    const auto text = vaksys::file_text("/proc/self/stat");
    const auto ps = text ? proc_stat(*text) : std::nullopt;
    // The text begins with the pid as this /proc counts it; where that is not getpid()'s, start
    // stays 0.
    if (ps && number<pid_t>(std::string_view(*text).substr(0, text->find(' '))) == id.pid) id.start = ps->start;
    return id;
}

}  // namespace

std::string escaped(std::string_view field) {
    std::string out;
    for (const char c : field) {
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::optional<std::string> unescaped(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out += field[i];
            continue;
        }
        // A backslash at the very end has nothing after it: refused before field[i] would be read
        // past the end.
        if (++i == field.size()) return std::nullopt;
        if (field[i] == '\\') out += '\\';
        else if (field[i] == 't') out += '\t';
        else if (field[i] == 'n') out += '\n';
        else return std::nullopt;
    }
    return out;
}

RunId self() {
    // A forked child inherits first with its parent's pid in it, so each call there computes
    // afresh; first itself stays as it was.
    static const RunId first = computed();
    return first.pid == getpid() ? first : computed();
}

std::string text(const RunId& id) {
    return "run\thost=" + escaped(id.host) + "\tboot=" + id.boot_id + "\tpidns=" + std::to_string(id.pidns) +
           "\tpid=" + std::to_string(id.pid) + "\tstart=" + std::to_string(id.start) + '\n';
}

std::optional<RunId> parse(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    const auto fields = split(line, '\t');
    if (fields[0] != "run") return std::nullopt;
    // A key's place here is the index that once() takes below: 0 is host, 4 is start.
    constexpr std::string_view keys[] = {"host", "boot", "pidns", "pid", "start"};
    std::string_view values[std::size(keys)];
    int seen[std::size(keys)] = {};
    for (std::size_t f = 1; f < fields.size(); ++f) {
        const std::size_t eq = fields[f].find('=');
        if (eq == std::string_view::npos) continue;
        const auto k = std::find(std::begin(keys), std::end(keys), fields[f].substr(0, eq)) - std::begin(keys);
        if (k == std::ssize(keys)) continue;
        values[k] = fields[f].substr(eq + 1);
        ++seen[k];
    }
    const auto once = [&](int k) { return seen[k] == 1 ? std::optional(values[k]) : std::nullopt; };
    RunId id;
    if (const auto v = once(0)) {
        const auto host = unescaped(*v);
        // A host too long for the array stays unknown instead of being cut, as a cut name could
        // equal another host's; a NUL inside it would end the comparison early.
        if (host && host->size() < sizeof id.host && host->find('\0') == std::string::npos) put(id.host, *host);
    }
    if (const auto v = once(1); v && boot_id_like(*v)) put(id.boot_id, *v);
    if (const auto v = once(2)) id.pidns = number<unsigned long long>(*v).value_or(0);
    if (const auto v = once(3)) id.pid = number<pid_t>(*v).value_or(0);
    if (const auto v = once(4)) id.start = number<unsigned long long>(*v).value_or(0);
    return id;
}

std::optional<ProcStat> proc_stat(std::string_view stat_text) {
    const std::size_t paren = stat_text.rfind(')');
    if (paren == std::string_view::npos) return std::nullopt;
    // After the name: state (field 3), then fields 4 to 22.
    std::string_view rest = stat_text.substr(paren + 1);
    // fields[i] is field i + 3 of the text, so fields[19] is field 22, the start time. A text that
    // ends sooner lacks the next blank and gives none.
    std::string_view fields[20];
    for (auto& f : fields) {
        if (!rest.starts_with(' ')) return std::nullopt;
        rest.remove_prefix(1);
        f = rest.substr(0, rest.find_first_of(" \n"));
        rest.remove_prefix(f.size());
    }
    const auto start = number<unsigned long long>(fields[19]);
    if (fields[0].size() != 1 || !start) return std::nullopt;
    return ProcStat{fields[0][0], *start};
}

Alive alive(const RunId& id) {
    const RunId me = self();
    if (!id.host[0] || !me.host[0]) return Alive::cannot_tell;
    if (std::strcmp(id.host, me.host) != 0) return Alive::other_host;
    if (!id.boot_id[0] || !me.boot_id[0]) return Alive::cannot_tell;
    // No process outlives a reboot, so the pid needs no look. This holds only once the hosts are
    // known to be the same, hence the order of the tests.
    if (std::strcmp(id.boot_id, me.boot_id) != 0) return Alive::dead;
    // A pid means something only in its own namespace; one of 0 or less would make kill() below
    // address process groups.
    if (!id.pidns || id.pidns != me.pidns || id.pid <= 0 || !id.start || !me.start) return Alive::cannot_tell;
    const auto text = vaksys::file_text(("/proc/" + std::to_string(id.pid) + "/stat").c_str());
    const int err = errno;
    if (text) {
        const auto ps = proc_stat(*text);
        if (!ps) return Alive::cannot_tell;
        // A zombie has ended its run; another start time is another process.
        if (ps->state == 'Z' || ps->state == 'X') return Alive::dead;
        // The same pid with start 9000 where the run noted 5000 is a later process that was given
        // the pid.
        return ps->start == id.start ? Alive::live : Alive::dead;
    }
    // No entry: gone, unless /proc hides other users' processes (hidepid);
    // signal 0 sends nothing.
    if ((err == ENOENT || err == ESRCH) && kill(id.pid, 0) != 0 && errno == ESRCH) return Alive::dead;
    // Also reached where kill() finds a process (it succeeds, or fails with EPERM on another
    // user's) whose start time could not be read: it may be the run or a later process.
    return Alive::cannot_tell;
}

std::string describe(const std::string& run, const RunId& id) {
    namespace says = vakkeep::says;
    std::string line = id.host[0] ? says::text(says::run_of_host, false, {run, escaped(id.host)})
                                  : says::text(says::run_of_unknown_host, false, {run});
    if (id.pid > 0) line += says::text(says::of_process, false, {std::to_string(id.pid)});
    return line;
}

}  // namespace vakrunid
