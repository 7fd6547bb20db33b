/*
 * Turns a message code and a list of details into one line of text. The code indexes a constant
 * table of templates, and expand walks the chosen template, handing literal pieces, details and
 * the ending to a callback. text gathers those pieces in a string, which refuse gives to vakerr,
 * while say sends them straight to standard error with write and builds no string. The lookup has
 * no check at run time, so the table's length and order are checked at compile time instead.
 */
#include "vak_keep_says.h"

#include <cerrno>
#include <iterator>
#include <unistd.h>

#include "vak_start.h"

namespace vakkeep::says {

namespace {

// How a refusal closes for a writer. Rows marked none have no %e in their text, and ending gives
// them an empty piece.
enum class Ending { none, nothing_written, nothing_read_or_written };

// In text, %e stands for the ending and a % before another letter takes the next detail. The
// character after a % is skipped unread, so a % must not end a text and a literal percent sign
// cannot be written.
struct Row {
    Says what;
    const char* text;
    Ending writer;  // the ending of a writer's refusal (a reader's: "it is not read")
};

// The texts; a line's ending and its adjacent literals are joined at compile
// time, so each row reads as the whole line.
#define LOCK_ADVICE "run where file locks work (on NFS, with its lock service running)"
// Joined in front of a row's own words. It holds no %, so it does not shift the order of the
// details.
#define COMMITTED "the run finished and its outputs are committed, but "
// Holds a %s of its own, which comes last in the rows using it: the journal is therefore their
// last detail.
#define FINISHES ": the next run finishes its clean-up from its journal %s"
#define PUT_BACK "; every output is put back as it was before the run"
// Details are matched by position, and %e uses none up. In the no_journal row the first detail is
// the name at the start, and the second and third fill the brackets after the ending.
constexpr Row kRows[] = {
    {another_writes, "%s: another run is writing it; %e", Ending::nothing_written},
    {another_reads, "%s: another run is reading it; %e", Ending::nothing_written},
    {cannot_lock,
     "%s cannot be locked (%s), so the run cannot tell whether another run is writing it; " LOCK_ADVICE "; %e",
     Ending::nothing_written},
    {no_journal, "%s: the run cannot make its journal, so a stop of the run could not be put right; %e (\"%s\": %s)",
     Ending::nothing_written},
    {left_unlockable,
     "%s: run %s left its %s %s, which the file system of %s cannot lock (%s): whether that run still lives "
     "cannot be told, so nothing of it is put right; " LOCK_ADVICE "; %e",
     Ending::nothing_read_or_written},
    {no_new_file, "%s: its directory %s takes no new file (%s), so no copy of it can be kept beside it; %e",
     Ending::nothing_written},
    {no_copy, "%s: no copy of it can be kept, so a stop of the run could not put it back; %e (%s)",
     Ending::nothing_written},
    {put_right_waited,
     "%s: run %s did not end well, and another run putting it right has not finished within %s seconds; %e",
     Ending::nothing_read_or_written},
    {cannot_put_right, "%s: run %s did not end well and cannot be put right: %s; %e", Ending::nothing_read_or_written},
    {left_unaccounted, "%s: run %s left %s%s, so it cannot be put right; %e", Ending::nothing_read_or_written},
    {journal_broken, "%s: the run cannot keep its journal: %s could not be written and synced: %s; %e",
     Ending::nothing_written},
    {directory_unopened, "%s: its directory %s cannot be opened: %s; %e", Ending::nothing_written},
    {cannot_note, "%s: the run cannot note it in its journal: no file can be made in %s (%s); %e",
     Ending::nothing_written},
    {copy_unsynced, "%s: its copy %s could not be synced: %s; %e", Ending::nothing_written},
    {copy_dir_unsynced, "%s: the directory of its copy %s could not be synced: %s; %e", Ending::nothing_written},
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
    {rolled_back,
     "%s: run %s did not finish: it is rolled back, every file it changed put back as before it and every file it "
     "created removed (journal %s)",
     Ending::none},
    {cleaned_up, "%s: run %s had finished but not cleaned up: its clean-up is completed (journal %s)", Ending::none},
};
#undef LOCK_ADVICE
#undef COMMITTED
#undef FINISHES
#undef PUT_BACK

// A row out of place would not fail at run time; kRows[what] would just give the words of another
// message.
constexpr bool in_order() {
    for (std::size_t i = 0; i < std::size(kRows); ++i)
        if (kRows[i].what != static_cast<Says>(i)) return false;
    return true;
}
static_assert(std::size(kRows) == says_count && in_order(), "one row per text, in the order of Says");

// A reader gets the same ending whichever kind the row names; the two kinds differ for a writer.
std::string_view ending(const Row& row, bool reads) {
    if (row.writer == Ending::none) return {};
    if (reads) return "it is not read";
    return row.writer == Ending::nothing_written ? "nothing was written" : "nothing was read or written";
}

// The text of row, piece by piece to put.
template <class Put>
void expand(const Row& row, bool reads, std::initializer_list<std::string_view> details, Put put) {
    // Details are used up from left to right. When they run out, a remaining %s adds nothing, and
    // surplus details are ignored.
    const std::string_view* detail = details.begin();
    const char* from = row.text;
    for (const char* c = row.text; *c; ++c) {
        if (*c != '%') continue;
        put(std::string_view(from, static_cast<std::size_t>(c - from)));
        // Steps onto the letter after the %; from then starts behind it. With the detail "a.H" and
        // reads false, another_writes gives "a.H", ": another run is writing it; ", "nothing was
        // written" and an empty last piece.
        ++c;
        if (*c == 'e') put(ending(row, reads));
        else if (detail != details.end()) put(*detail++);
        from = c + 1;
    }
    put(std::string_view(from));
}

}  // namespace

// The line comes without a newline; refuse and say add it.
std::string text(Says what, bool reads, std::initializer_list<std::string_view> details) {
    std::string out;
    expand(kRows[what], reads, details, [&](std::string_view piece) { out += piece; });
    return out;
}

void refuse(Says what, bool reads, std::initializer_list<std::string_view> details) {
    // The finished line goes in as an argument, not as the format, so a percent sign in a file
    // name is printed as it stands.
    vakerr("%s\n", text(what, reads, details).c_str());
}

void say(Says what, std::initializer_list<std::string_view> details) {
    const auto put = [](std::string_view piece) {
        for (std::size_t done = 0; done < piece.size();) {
            const ssize_t n = write(STDERR_FILENO, piece.data() + done, piece.size() - done);
            // A signal that interrupts the write loses nothing: the same rest is tried again. A
            // short write goes on from done. On another error this piece is dropped without a
            // report, as there is no other place to tell it.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    };
    // reads is false here, so a row that has an ending would get the writer's one.
    expand(kRows[what], false, details, put);
    put("\n");
}

}  // namespace vakkeep::says
