// The run's journal as text, and the names of what a run leaves. A journal
// is one file per run, the run's single commit point: it lists every file
// the run keeps or creates and every directory it leaves something in, each
// name listed (and synced) before the thing it names exists. Everything of a
// run lies beside the files it changes: a kept file's copy beside it, the
// journal beside the first file the run changes, and in every other
// directory that takes something of the run a link before-run.N.link giving
// the journal's path, so whatever the run left leads to its journal. The
// run commits by renaming its journal from before-run.N.journal to
// before-run.N.committed (keep_5_journal_writer.h); it is played back by
// keep_5_journal_play.h, and a gone run's put right by
// keep_5_journal_putright.h.
//
// The text: a first line "wemva run journal 1", then one entry a line,
// fields split by tabs, a path under the journal's directory relative to it
// (backslash, tab and newline escaped). Either line may end in fields
// KEY=VALUE (More): a reader keeps those it does not know.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

#include "keep_2_file_id.h"
#include "keep_2_run_id.h"

namespace vakjournal {

// The names of what run N leaves: beside a kept FILE, its copy
// FILE.before-run.N and, while it is written, FILE.partial-copy.N; beside
// the files it changes, its journal before-run.N.journal (.committed) or
// its link before-run.N.link; a journal being made, before it is locked,
// before-run.N.making; a file it creates, until it is noted and takes its
// name, FILE.new-file.N. A next run moves a file run N created that nothing
// tells from a later one aside to FILE.left-by-run.N, which no run takes
// for anything of a run.
inline constexpr char kBeforeRun[] = ".before-run.";
inline constexpr char kPartialCopy[] = ".partial-copy.";
inline constexpr char kPrefix[] = "before-run.";
inline constexpr char kJournal[] = ".journal";
inline constexpr char kCommitted[] = ".committed";
inline constexpr char kLink[] = ".link";
inline constexpr char kMaking[] = ".making";
inline constexpr char kNewFile[] = ".new-file.";
inline constexpr char kLeftBy[] = ".left-by-run.";

// The directory of path: "/" for a file at the root, "." without a slash.
std::string dir_of(const std::string& path);
// The last component of path.
std::string leaf(const std::string& path);
// name in dir.
std::string joined(const std::string& dir, const std::string& name);
// path quoted for the shell: 'a b', 'it'\''s'.
std::string quoted(const std::string& path);

// The copy's names of file for run: FILE.before-run.N, FILE.partial-copy.N.
std::string copy_of(const std::string& file, const std::string& run);
std::string partial_of(const std::string& file, const std::string& run);
// The name a file the run creates has until it is noted: FILE.new-file.N.
std::string new_file_of(const std::string& file, const std::string& run);
// The name a file run N created is moved aside to where nothing tells it
// from a later file on its inode, and what a committed run N left that is
// not what it made is set aside to: FILE.left-by-run.N.
std::string left_of(const std::string& file, const std::string& run);
// The journal of run in dir, as it is written (before-run.N.journal) and
// once committed (before-run.N.committed); the committed name of a journal's
// path; the name of a link to it (before-run.N.link) and of a journal being
// made (before-run.N.making).
std::string journal_of(const std::string& dir, const std::string& run);
std::string committed_of(const std::string& journal);
std::string link_name(const std::string& run);
std::string making_name(const std::string& run);

// The time of change of st in nanoseconds, as a keep entry notes it.
// Async-signal-safe.
inline long long mtime_ns_of(const struct stat& st) {
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Fields KEY=VALUE at the end of a line: KEY of lower-case letters, digits
// and '_', VALUE escaped as a path is.
using More = std::vector<std::pair<std::string, std::string>>;

// The journal's first line: its version, its run's identity (the fields of
// vakrunid::text after the version; unknown in a journal that does not note
// it) and other fields.
struct Header {
    int version = 1;
    vakrunid::RunId run;
    More more;
};

// One entry: a file kept (path, its inode number, and the size and time of
// change its copy bears), a file to be created (path), a file created (path,
// dev, ino, birth time, its identity), a link (path), or the copy of a kept
// file made (path: the kept file; ino, birth time and identity: the copy's
// own). A file is known by what a remount or another node keeps: a created
// file by its identity (keep_2_file_id.h; journals of earlier versions: its
// inode number with its birth time, with its device where the file system
// gives no birth time), a copy by its owner, size and time of change, which
// the run gives it from the file, and its own identity. The names derived
// from path (dir; the copy and partial copy of a kept file; the new-file
// name of a created one; the name what was left for it is moved aside to)
// are set by named(). Made by the kind's function, never field by field in
// order.
struct Entry {
    enum Kind { keep, create, created, link, copied };

    static Entry kept(std::string path, ino_t ino, long long size, long long mtime_ns);
    static Entry kept(std::string path, const struct stat& st);
    static Entry to_create(std::string path);
    static Entry made(std::string path, dev_t dev, const vakfileid::Identity& id);
    static Entry copy_made(std::string path, const vakfileid::Identity& id);
    // As journals of earlier versions noted them: no identity.
    static Entry made(std::string path, dev_t dev, ino_t ino, long long btime_ns);
    static Entry copy_made(std::string path, ino_t ino, long long btime_ns);
    static Entry linked(std::string path);
    Entry() = default;

    Kind kind = keep;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    long long size = -1;      // -1: not noted (journals of earlier versions)
    long long mtime_ns = -1;
    long long btime_ns = -1;  // -1: the file system gives no birth time (or not noted)
    std::optional<vakfileid::Identity> id;  // none: noted by an earlier version
    More more;
    std::string dir, copy, partial, new_file, left;

private:
    Entry(Kind k, std::string p) : kind(k), path(std::move(p)) {}
};

// e with its derived names for run.
Entry named(Entry e, const std::string& run);

// The identity e noted for its file (created) or copy (copied): the one it
// noted, else (earlier versions) its inode number and birth time.
// Async-signal-safe.
vakfileid::Identity identity(const Entry& e);

// The first line of a journal with header, its newline included.
std::string header_line(const Header& header);
// The header of a journal's first line (its newline optional), or none.
std::optional<Header> header_of(std::string_view line);

// The line of e (its newline included) in the journal in dir:
//   keep PATH "" INODE SIZE MTIME_NS     created PATH DEV INODE [BTIME_NS]
//   copied PATH "" INODE [BTIME_NS]      create PATH      link PATH
// then, for created and copied, id=IDENTITY (vakfileid::text) where noted,
// then e.more. A birth time the file system does not give is left out.
std::string line_of(const Entry& e, const std::string& dir);

// A journal's text read back.
struct Parsed {
    Header header;
    std::vector<Entry> entries;
};

// The text of run's journal in dir with its entries named for run; none
// when it is not one. A journal cut in its first line lists nothing; a last
// line without its newline (cut by a crash) was never synced and is left out.
std::optional<Parsed> parse(const std::string& text, const std::string& dir, const std::string& run);

}  // namespace vakjournal
