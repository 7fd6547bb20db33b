/*
 * Finds what earlier runs left for an output file, completes the clean-up of those that recorded a
 * good end, and words the refusal for the others. Everything is worked out from directory
 * listings: file names carry the run number, and a note's content ties a copy kept elsewhere to
 * its output. find fills a Found from the output's own directory and the places places_away lists;
 * finish and unfinished then read it. A run with files in left but no entry in finished is an
 * unfinished one.
 */
#include "vak_leftover.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vak_backend.h"
#include "vak_datapath.h"

namespace vakleft {

namespace {

constexpr std::string_view kCopy = kBeforeRun, kPartial = kPartialCopy;
// Each kind begins with a dot, while a record's name begins with "before-run." without one. A bare
// record name such as before-run.12.finished therefore matches none of these.
constexpr std::string_view kKinds[] = {kCopy, kPartial, kCreatedByRun};
constexpr std::string_view kRecordName = kRecord, kFinishedName = kFinished, kNoteName = kNote;
// Files named in a refusal; the rest are counted.
constexpr std::size_t kNamed = 4;

// An empty string is no number, so a name that stops right after its kind is turned down.
bool digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// Adds the slash only where it is missing, so a directory written as "/scr/" does not give a
// double one.
std::string joined(const std::string& dir, const std::string& name) {
    return dir + (dir.ends_with('/') ? "" : "/") + name;
}

// The names in dir; none when it cannot be read.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (const dirent* e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

// The run of what a run left beside the file leaf: leaf.before-run.N,
// leaf.partial-copy.N or leaf.created-by-run.N.
std::optional<std::string> beside_run(std::string_view name, std::string_view leaf) {
    if (!name.starts_with(leaf)) return std::nullopt;
    // The kind must follow the leaf at once. For leaf a.H, the name a.H.before-run.12 gives "12",
    // while a.H@.before-run.12 leaves "@.before-run.12" and belongs to another file.
    name.remove_prefix(leaf.size());
    for (std::string_view kind : kKinds)
        if (name.starts_with(kind) && digits(name.substr(kind.size()))) return std::string(name.substr(kind.size()));
    return std::nullopt;
}

// The run of a record before-run.N.finished.
std::optional<std::string> record_run(std::string_view name) {
    if (!name.starts_with(kRecordName) || !name.ends_with(kFinishedName)) return std::nullopt;
    // Prefix and suffix can share a dot, as in before-run.finished: its 19 characters less 11 and
    // 9 wrap to npos, substr takes the whole rest "finished", and digits turns that down.
    const std::string_view run =
        name.substr(kRecordName.size(), name.size() - kRecordName.size() - kFinishedName.size());
    return digits(run) ? std::optional<std::string>(run) : std::nullopt;
}

// A note BASE.before-run.N.K.path: BASE, and N.K.
std::optional<std::pair<std::string, std::string>> note_name(std::string_view name) {
    if (!name.ends_with(kNoteName)) return std::nullopt;
    name.remove_suffix(kNoteName.size());
    // The last occurrence counts, as BASE may itself contain the kind. The name
    // a.before-run.12.3.path gives BASE "a" and the number "12.3".
    const std::size_t at = name.rfind(kCopy);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view number = name.substr(at + kCopy.size());
    const std::size_t dot = number.find('.');
    if (dot == std::string_view::npos || !digits(number.substr(0, dot)) || !digits(number.substr(dot + 1)))
        return std::nullopt;
    return std::pair{std::string(name.substr(0, at)), std::string(number)};
}

// True when name belongs to run: a copy, partial copy, note or marker.
bool of_run(std::string_view name, const std::string& run) {
    // Looks at every place where a kind occurs, since the file's own name in front may contain one
    // too.
    for (std::string_view kind : kKinds)
        for (std::size_t at = name.find(kind); at != std::string_view::npos; at = name.find(kind, at + 1)) {
            // The number must end there or go on with a dot: for run 12, x.before-run.12 and
            // x.before-run.12.3 match, but x.before-run.123 does not.
            const std::string_view rest = name.substr(at + kind.size());
            if (rest.starts_with(run) && (rest.size() == run.size() || rest[run.size()] == '.')) return true;
        }
    return false;
}

// The text of a note, or "" when it cannot be read.
std::string note_text(const std::string& path) {
    std::string text;
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a pipe, and O_NOFOLLOW
    // refuses a symbolic link. What kind of file it is can be checked only after the open.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return text;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= PATH_MAX + 1) {
        text.resize(static_cast<std::size_t>(st.st_size));
        // A short read counts as no note at all, so half a path is not compared.
        if (read(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) text.clear();
    }
    close(fd);
    return text;
}

bool exists(const std::string& path) {
    // lstat, so that a symbolic link counts as existing even when its target is gone.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return text;
}

}  // namespace

std::string dir_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::vector<std::string> places_away() {
    std::vector<std::string> dirs;
    std::string path;
    datapath(path);
    const std::string first = vakdp::split(path, ';').front();
    // The name stdout stands for no directory, so it adds no place to search.
    if (!first.empty() && first != "stdout") {
        const std::string prefix = expand_name(first);
        // A prefix without a final slash ends in the start of a file name: /scr/me/run_ means the
        // directory /scr/me.
        dirs.push_back(prefix.ends_with('/') ? prefix : dir_of(prefix));
    }
    if (auto user = vakdp::user_name()) dirs.push_back(vakdp::default_dir(*user));
    const char* env = std::getenv("TMPDIR");
    // A run's private directories: only the user's own (or those of the
    // temporary directory's owner) count.
    std::vector<std::string> tmps = {env && *env ? env : "/tmp"};
    // Both are searched, as an earlier run may have had another TMPDIR than this one.
    if (tmps.front() != "/tmp") tmps.emplace_back("/tmp");
    for (const std::string& tmp : tmps) {
        struct stat parent, st;
        // stat follows a link for the temporary directory itself, whereas its entries are looked
        // at with lstat, so a link to a directory is not taken for a private one.
        if (stat(tmp.c_str(), &parent) != 0) continue;
        for (const std::string& name : names_in(tmp))
            if (name.starts_with(kRecord) && lstat(joined(tmp, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                vakbe::trusted_in(parent, st))
                dirs.push_back(joined(tmp, name));
    }
    return dirs;
}

// Entries of the run own are skipped throughout, so that this run does not take its own copies for
// leftovers.
Found find(const std::string& real, const std::vector<std::string>& away, const std::string& own) {
    Found found;
    const std::string beside = dir_of(real), leaf = real.substr(real.rfind('/') + 1);
    // The file's directory goes first. If a place in away is the same directory spelled
    // differently, that second spelling is the one dropped, and the test dir == beside below still
    // holds.
    std::vector<std::string> dirs = {beside};
    dirs.insert(dirs.end(), away.begin(), away.end());
    // A directory reached by two spellings is searched once.
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const std::string& dir : dirs) {
        struct stat st;
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !seen.insert({st.st_dev, st.st_ino}).second)
            continue;
        for (const std::string& name : names_in(dir)) {
            // In a directory others can write, only the user's own files and
            // its owner's count: nobody else can plant leftovers that block
            // a run or records that clear them.
            struct stat entry;
            if (lstat(joined(dir, name).c_str(), &entry) != 0 || !vakbe::trusted_in(st, entry)) continue;
            // The record is noted by run number alone, whether or not that run left anything for
            // this file; finish and unfinished bring the two together.
            if (const auto run = record_run(name); run && *run != own) found.finished[*run].insert(dir);
            if (dir == beside)
                if (const auto run = beside_run(name, leaf); run && *run != own)
                    found.left[*run].insert(joined(dir, name));
            // Copies away from the file do not carry its full path in their names, so they are
            // reached through their notes.
            const auto note = note_name(name);
            if (!note) continue;
            // The part of N.K before the dot: "12.3" gives run 12.
            const std::string run = note->second.substr(0, note->second.find('.'));
            // The note must hold the full path and a newline, nothing else. An unreadable note
            // gives an empty text and so does not match.
            if (run == own || note_text(joined(dir, name)) != real + "\n") continue;
            found.left[run].insert(joined(dir, name));
            // The copy's name is rebuilt from the note's: a.before-run.12.3.path leads to
            // a.before-run.12.3 and a.partial-copy.12.3, and those that exist are taken.
            for (std::string_view kind : {kCopy, kPartial})
                if (const std::string other = joined(dir, note->first + std::string(kind) + note->second); exists(other))
                    found.left[run].insert(other);
        }
    }
    return found;
}

// The leftovers go before the record. If this is cut short in between, the record still tells the
// next run that only clean-up remains; the other way round, the run would look unfinished.
void finish(const Found& found, const std::string& run) {
    if (const auto left = found.left.find(run); left != found.left.end())
        for (const std::string& path : left->second) unlink(path.c_str());
    const auto records = found.finished.find(run);
    if (records == found.finished.end()) return;
    const std::string record = kRecord + run + kFinished;
    for (const std::string& dir : records->second) {
        // Read afresh after the unlinking above. Files this run left for other outputs also hold
        // the record back, since their clean-up depends on it.
        const auto names = names_in(dir);
        if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return of_run(n, run); }))
            unlink(joined(dir, record).c_str());
        // The run's private directory goes once empty.
        std::string name = dir;
        while (name.size() > 1 && name.ends_with('/')) name.pop_back();
        // The dot after the number keeps run 12 from matching the directory of run 123. rmdir
        // fails on a directory that still holds something, so nothing is lost with it.
        if (name.substr(name.rfind('/') + 1).starts_with(std::string(kRecord) + run + ".")) rmdir(name.c_str());
    }
}

std::string unfinished(const Found& found) {
    std::vector<std::string> runs, files;
    std::set<std::string> dirs;
    for (const auto& [run, paths] : found.left) {
        // This run ended well, so its files are for finish to remove and are no reason to refuse.
        if (found.finished.count(run)) continue;
        runs.push_back(run);
        for (const std::string& path : paths) {
            files.push_back(path);
            dirs.insert(dir_of(path));
        }
    }
    if (runs.empty()) return {};
    std::vector<std::string> named(files.begin(), files.begin() + static_cast<long>(std::min(files.size(), kNamed)));
    // Seven files give four names and "3 more", which listed joins as "a, b, c, d and 3 more".
    if (files.size() > kNamed) named.push_back(std::to_string(files.size() - kNamed) + " more");
    const bool one = runs.size() == 1;
    // run= is given for a single run; with several the command names the directories alone. The
    // set dirs holds each directory once.
    std::string command = "scripts/leftovers.sh" + (one ? " run=" + runs[0] : std::string());
    for (const std::string& dir : dirs) command += " " + dir;
    return std::string(one ? "run " : "runs ") + listed(runs) + " did not finish and left " + listed(named) +
           "; nothing was read or written. Recover first, as the README says (\"Kept outputs\", \"After a killed run\"): " +
           command + " lists what " + (one ? "it" : "they") + " left and the commands";
}

}  // namespace vakleft
