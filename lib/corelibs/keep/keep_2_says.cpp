/*
 * Holds the sentences of the keeping in one table and fills them in. The value of a Says is the
 * index of its row in kRows, and expand() replaces the marks in the row's text, handing the result
 * on piece by piece. Because of that, one expansion serves text(), which builds a string, into(),
 * which fills a caller's buffer, and say(), which writes to standard error; the last two allocate
 * nothing. refuse() and refuse_others() pass a whole line to vaksys::fatal, and failure() and
 * locks_why() make the reasons that such lines quote.
 */
#include "keep_2_says.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <pwd.h>
#include <unistd.h>

#include "keep_1_sys.h"

namespace vakkeep::says {

namespace {

// What %e in a row's text becomes. With none it becomes nothing, so a row whose text closes with
// %e must carry one of the other two, or its line would end in a bare "; ".
enum class Ending { none, nothing_written, nothing_read_or_written };

// In text, %s takes the next detail as it is, %q the next one in shell quotes, and %e the ending,
// which takes no detail. A percent sign cannot stand for itself, since "%%" would use up a detail
// too, and a text must not end in '%', because expand() steps over the character after it.
struct Row {
    Says what;
    const char* text;
    Ending writer;  // the ending of a writer's refusal (a reader's: "it is not read")
};

// The texts; a line's ending and its adjacent literals are joined at compile
// time, so each row reads as the whole line.
#define UNTOLD "%s: %s left its journal %s on the file system of %s, where %s, "
// Takes one more detail, the value to give the variable. VAK_GONE_RUNS has to be a macro for a
// string literal, since it is joined with its neighbours. With the five details of UNTOLD,
// run_untold takes six in all; run_untold_on_host puts a host and a run between them and takes
// eight.
#define GONE "once that run is known to be gone, run this command with " VAK_GONE_RUNS "=%s in its environment; %e"
// Opens the three rows for failures after the commit, where the new outputs stay and only the
// clean-up is left over. PUT_BACK closes the three for failures before it, where the old ones
// return; a row must not mix them, as they tell the user opposite things about the outputs.
#define COMMITTED "the run finished and its outputs are committed, but "
// Adds the journal as the last detail: commit_dir_unsynced takes the two of "(%s: %s)" first, then
// this one.
#define FINISHES ": the next run finishes its clean-up from its journal %s"
#define PUT_BACK "; every output is put back as it was before the run"
#define AGAIN "run this command again once that run has ended"
#define ELSEWHERE "write the output on another file system"
// Stands before what needs the space, with ROOM_IN after it: "a copy of it" in no_copy, "it" in
// journal_broken.
#define ROOM "make room for "
#define ROOM_IN " (the file system's free space, your quota, the limit of file size: ulimit -f), then run again"
// A new text goes in at the place its Says has in the enum, or the static_assert below stops the
// build. Nothing checks the details against the marks, though: missing ones leave gaps in the
// sentence, surplus ones are dropped, and swapped ones give a wrong sentence. So when a text's
// marks change, its callers change with it. A value that is said twice is passed twice:
// copy_untold takes the run as its second and its sixth detail.
constexpr Row kRows[] = {
    {another_writes, "%s: another run is writing it; " AGAIN "; %e", Ending::nothing_written},
    {another_reads, "%s: another run is reading it; " AGAIN "; %e", Ending::nothing_written},
    {cannot_lock,
     "%s cannot be locked (%s), so the run cannot tell whether another run is writing it; raise the limit of open "
     "files (ulimit -n) and run again; %e",
     Ending::nothing_written},
    {no_journal,
     "%s: the run cannot make its journal in %s (%s), without which it could not put its outputs back; write "
     "the output in a directory on another file system; %e",
     Ending::nothing_written},
    {run_untold_on_host,
     UNTOLD "so whether that run still lives cannot be told from this host and nothing of it is put right: run the "
            "same command on host \"%s\" (it puts run %s right there), or, " GONE,
     Ending::nothing_read_or_written},
    {run_untold,
     UNTOLD "and it names no process this host can look at, so whether that run still lives cannot be told and "
            "nothing of it is put right: " GONE,
     Ending::nothing_read_or_written},
    {no_new_file,
     "%s: its directory %s takes no new file (%s), so no copy of it can be kept beside it; write the output in a "
     "directory that takes new files; %e",
     Ending::nothing_written},
    {no_copy,
     "%s: no copy of it can be kept (%s), so a stop of the run could not put it back; " ROOM "a copy of it" ROOM_IN
     "; %e",
     Ending::nothing_written},
    {put_right_waited,
     "%s: run %s did not end well, and another run putting it right has not finished within %s seconds; " AGAIN
     "; %e",
     Ending::nothing_read_or_written},
    {cannot_put_right,
     "%s: run %s did not end well and cannot be put right: %s; mend that (its journal lists what the run changed), "
     "then run this command again; %e",
     Ending::nothing_read_or_written},
    {copy_untold,
     "%s: run %s did not end well and cannot be put right: %s; where %q holds %q as it was before run %s, rename it "
     "over that file, else remove it; then run this command again; %e",
     Ending::nothing_read_or_written},
    {left_unaccounted,
     "%s: run %s left %s%s, so it cannot be put right; look at it and remove it once you know it is not needed, "
     "then run this command again; %e",
     Ending::nothing_read_or_written},
    {others_run,
     "%s: run %s of %s did not end well and only its owner can put it right (%s); %s runs the same command "
     "again, which puts it right, then run this one again; %e",
     Ending::nothing_read_or_written},
    {others_left,
     "%s: run %s of %s cannot be put right (%s), and only its owner can tell whether that is needed; %s looks at "
     "it and removes it once it is known not to be needed, then run this one again; %e",
     Ending::nothing_read_or_written},
    {journal_broken,
     "%s: the run cannot keep its journal: %s could not be written and synced: %s; " ROOM "it" ROOM_IN "; %e",
     Ending::nothing_written},
    {directory_unopened, "%s: its directory %s cannot be opened: %s; write the output in a directory you can open; %e",
     Ending::nothing_written},
    {cannot_note,
     "%s: the run cannot note it in its journal: no file can be made in %s (%s); write the output in a directory "
     "that takes new files; %e",
     Ending::nothing_written},
    {copy_unsynced, "%s: its copy %s could not be synced: %s; " ELSEWHERE "; %e", Ending::nothing_written},
    {copy_dir_unsynced, "%s: the directory of its copy %s could not be synced: %s; " ELSEWHERE "; %e",
     Ending::nothing_written},
    {cannot_keep, "%s cannot be kept", Ending::none},
    {cannot_open_to_keep, "%s cannot be opened to be kept", Ending::none},
    {streams_unwritten, "the streams could not be written: %s" PUT_BACK, Ending::none},
    {output_unsynced, "%s could not be synced: %s" PUT_BACK, Ending::none},
    {uncommitted, "the run could not commit (%s): %s" PUT_BACK, Ending::none},
    {put_right_cut_short,
     "%s: run %s did not end well, and putting it right was cut short: %s; the next run takes it up again",
     Ending::none},
    {not_put_back_whole, "the run could not be put back whole: %s; the next run puts it right from its journal '%s'",
     Ending::none},
    {commit_dir_unsynced, COMMITTED "the directory of its journal could not be synced (%s: %s)" FINISHES,
     Ending::none},
    {copies_dir_unsynced, COMMITTED "a directory of its copies could not be synced (%s: %s)" FINISHES, Ending::none},
    {clean_up_cut_short, COMMITTED "its clean-up was cut short (%s)" FINISHES, Ending::none},
    {moved_aside,
     "'%s' was created by a run that did not finish, but nothing the file system gives tells it from a file "
     "made later on its inode: it is moved aside to '%s', not removed; remove that once you know it is not yours",
     Ending::none},
    {second_name_removed, "%s: %s names the file itself, not a copy of it: that name is removed", Ending::none},
    {copy_set_aside,
     "run %s had finished, but its copy %q is not the copy the run made (another file has its name): that file "
     "is set aside as %q, not removed; remove it once you know it is not needed",
     Ending::none},
    {created_set_aside,
     "run %s had finished, but %q, the name of a file it created, is another file's now: what it created is set "
     "aside, not named: %s; rename those to keep them, or remove them",
     Ending::none},
    {rolled_back,
     "%s: run %s did not finish: it is rolled back, every file it changed put back as before it and every file it "
     "created removed (journal %s)",
     Ending::none},
    {cleaned_up, "%s: run %s had finished but not cleaned up: its clean-up is completed (journal %s)", Ending::none},
    {entry_void,
     "%s: run %s's journal %s names %s, which that run could not have changed: that entry is void and changes "
     "nothing",
     Ending::none},
    {side_by_side,
     "the file system of %s cannot tell runs apart by their locks (%s): runs side by side on the same files there "
     "are not refused, each journal tells whether its run lives; do not run two runs writing one output there at "
     "once, nor read there an output a run on another node is writing",
     Ending::none},
    {locks_fail, "its locks fail: %s", Ending::none},
    {locks_one_node, "its locks reach one node only (NFS mounted nolock or with local_lock, Lustre with localflock)",
     Ending::none},
    {locks_one_mount, "its locks reach one mount only, as on every FUSE file system", Ending::none},
    {locks_one_host,
     "its locks reach this host only (a run of another host writes there through an export that takes no locks, "
     "as an sshfs server's)",
     Ending::none},
    {locks_below_fuse, "a FUSE mount of this host shows it, and locks taken through that mount do not reach it",
     Ending::none},
    {locks_unknown, "its mount is not found in /proc/self/mountinfo, so how far its locks reach is unknown",
     Ending::none},
    {subject_of_tag, "%s \"%s\" of tag %s", Ending::none},
    {beside_file, "beside \"%s\": %s", Ending::none},
    {call_failed, "%s: %s", Ending::none},
    {changed_while_copied, "copy: the file changed while it was copied", Ending::none},
    {run_of_host, "run %s of host \"%s\"", Ending::none},
    {run_of_unknown_host, "run %s of an unknown host", Ending::none},
    {of_process, " (process %s)", Ending::none},
    {it_left, "it left %s%s", Ending::none},
    {beside_it, " beside it", Ending::none},
    {without_journal, " without a journal that tells whether it finished", Ending::none},
    {journal_not_naming, ", which its journal does not name", Ending::none},
    {journal_names_it, "its journal %s names it", Ending::none},
    {journal_unread, "its journal %s cannot be read", Ending::none},
    {journal_unread_for, "its journal %s cannot be read (%s)", Ending::none},
    {journal_unopened, "its journal %s cannot be opened (%s)", Ending::none},
    {dir_unwritten, "the directory %s cannot be written (%s)", Ending::none},
    {file_in_use, "its file %s is in use by a running program", Ending::none},
    {play_copy_not_yours, "its copy %q is not yours", Ending::none},
    {play_copy_not_the_run_s, "its copy %q is not the copy the run made (another file has its name)", Ending::none},
    {play_file_not_the_kept, "its file %q is no longer the file it kept (another file has its name)", Ending::none},
    {play_file_untold, "its file %q cannot be told from another file on the same inode, and this run holds it open",
     Ending::none},
    {play_cannot_read, "cannot read %q: %s", Ending::none},
    {play_cannot_write, "cannot write %q: %s", Ending::none},
    {play_cannot_rename, "cannot rename %q: %s", Ending::none},
    {play_cannot_remove, "cannot remove %q: %s", Ending::none},
    {play_cannot_sync, "cannot sync %q: %s", Ending::none},
    {play_cannot_empty, "cannot empty %q: %s", Ending::none},
    {quoted_path, "%q", Ending::none},
};
#undef UNTOLD
#undef GONE
#undef COMMITTED
#undef FINISHES
#undef PUT_BACK
#undef AGAIN
#undef ELSEWHERE
#undef ROOM
#undef ROOM_IN

// Looks only at the rows there are: a table that lacks its last rows would still be in order,
// which is why the assertion below compares the count as well.
constexpr bool in_order() {
    for (std::size_t i = 0; i < std::size(kRows); ++i)
        if (kRows[i].what != static_cast<Says>(i)) return false;
    return true;
}
// Lets text(), into() and say() index kRows by a Says below says_count without a test of their
// own.
static_assert(std::size(kRows) == says_count && in_order(), "one row per text, in the order of Says");

// none is asked first, so a row that makes no claim makes none to a reader either. A reader gets
// the same words for both other values, as it had nothing to write.
std::string_view ending(const Row& row, bool reads) {
    if (row.writer == Ending::none) return {};
    if (reads) return "it is not read";
    return row.writer == Ending::nothing_written ? "nothing was written" : "nothing was read or written";
}

// s in single quotes as a shell reads them ('\'' for a quote), piece by
// piece to put.
template <class Put>
void quote(std::string_view s, Put put) {
    // Inside single quotes a shell knows no escape, so a quote in s has to close the quoting,
    // stand escaped, and open it again. For it's the pieces are ', it, '\'', s and ', together
    // 'it'\''s'.
    put("'");
    for (std::size_t from = 0;;) {
        const std::size_t q = s.find('\'', from);
        // Without a further quote q is npos, and substr takes all that is left. After a quote at
        // the very end, from equals s.size(), which substr allows: the last piece is then empty.
        put(s.substr(from, q == std::string_view::npos ? q : q - from));
        if (q == std::string_view::npos) break;
        put("'\\''");
        from = q + 1;
    }
    put("'");
}

// The text of row, piece by piece to put.
template <class Put>
void expand(const Row& row, bool reads, std::initializer_list<std::string_view> details, Put put) {
    // from marks the start of the plain text not yet put, and detail moves on only with %s and %q,
    // so %e does not shift the details. For another_writes with the detail out.txt and reads
    // false, the pieces are an empty one, "out.txt", the text from ": another run" to the last ";
    // ", "nothing was written", and an empty one.
    const std::string_view* detail = details.begin();
    const char* from = row.text;
    for (const char* c = row.text; *c; ++c) {
        if (*c != '%') continue;
        put(std::string_view(from, static_cast<std::size_t>(c - from)));
        ++c;
        if (*c == 'e') put(ending(row, reads));
        else if (*c == 'q' && detail != details.end()) quote(*detail++, put);
        else if (detail != details.end()) put(*detail++);
        // c is on the mark's letter here, so the plain text goes on just after it.
        from = c + 1;
    }
    put(std::string_view(from));
}

}  // namespace

// The details are views used only during the call, and the result holds copies. So a caller may
// pass temporaries, as describe() does with escaped(id.host).
std::string text(Says what, bool reads, std::initializer_list<std::string_view> details) {
    std::string out;
    expand(kRows[what], reads, details, [&](std::string_view piece) { out += piece; });
    return out;
}

// Builds its line in a string, so unlike say() and into() it allocates. reads chooses the words of
// %e only; the rest of the line is the same for a reader and a writer.
void refuse(Says what, bool reads, std::initializer_list<std::string_view> details) {
    vaksys::fatal(text(what, reads, details));
}

// For a run that belongs to another user. what must name a row that takes these five details in
// this order, as others_run and others_left do: the subject, the run, its owner, the reason, and
// the owner again as the one who has to act.
void refuse_others(bool reads, std::string_view subject, std::string_view run, uid_t owner, std::string_view why,
                   Says what) {
    // The number stays as the name where the lookup fails, where the entry does not fit in buf,
    // and where there is no such user: getpwuid_r then returns 0 but leaves found null, hence both
    // tests below. pw_name points into buf, so it is copied into who.
    std::string who = "uid " + std::to_string(owner);
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(owner, &pw, buf, sizeof buf, &found) == 0 && found) who = std::string("user ") + found->pw_name;
    refuse(what, reads, {subject, run, who, why, who});
}

// Takes errno as it stands, so it has to be called right after the call that failed, before
// anything else can change it.
std::string failure(const char* call) { return text(call_failed, false, {call, std::strerror(errno)}); }

std::string locks_why(int err, vakfsprobe::Reach reach) {
    // An error goes before the reach: how far a lock is seen does not matter where none can be
    // taken. With err 0, a reach not listed below gets the words for an unknown mount, cluster
    // included, so this is to be asked only where the locks fall short.
    if (err) return text(locks_fail, false, {std::strerror(err)});
    using vakfsprobe::Reach;
    return text(reach == Reach::one_mount    ? locks_one_mount
                : reach == Reach::node_local ? locks_one_node
                : reach == Reach::host       ? locks_one_host
                : reach == Reach::below_fuse ? locks_below_fuse
                                             : locks_unknown,
                false, {});
}

std::size_t into(Says what, std::initializer_list<std::string_view> details, char* buf, std::size_t size) {
    // Not even the terminator has room, so buf is left untouched.
    if (size == 0) return 0;
    std::size_t at = 0;
    // One byte is held back for the terminator: with size 8, at most 7 characters go in and the
    // rest is dropped. The count returned is what was stored, not what the whole text needs, so 7
    // may mean an exact fit or a cut. The false makes %e read as a writer's.
    expand(kRows[what], false, details, [&](std::string_view piece) {
        for (const char c : piece)
            if (at + 1 < size) buf[at++] = c;
    });
    buf[at] = '\0';
    return at;
}

// Each piece goes out by a write of its own, with no buffer between, so the output of another
// process can land in the middle of the line. A failing write changes errno: a caller that still
// needs it keeps it beforehand.
void say(Says what, std::initializer_list<std::string_view> details) {
    const auto put = [](std::string_view piece) {
        // write may take only part of a piece, so done counts what is out and the next turn goes
        // on from there. An interrupted write is tried again; any other failure gives up this
        // piece without a word, while the later ones are still tried. An empty piece makes no
        // call.
        for (std::size_t done = 0; done < piece.size();) {
            const ssize_t n = write(STDERR_FILENO, piece.data() + done, piece.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    };
    expand(kRows[what], false, details, put);
    put("\n");
}

}  // namespace vakkeep::says
