// What the keeping says: one table of every refusal (vaksys::fatal) and
// every line the keeping writes on standard error, each a text whose %s are
// its details in order, whose %q are details put in single quotes as a shell reads them
// and whose %e is its ending. The ending tells what the refusal
// left untouched: a reader's "it is not read", or the row's for a writer
// ("nothing was written", or "nothing was read or written" where a dead run
// could not be put right before the file was opened).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "keep_2_fs_answers.h"

// The variable that lists runs known to be gone (keep_4_journal_life.h),
// named in the texts.
#define VAK_GONE_RUNS "WEMVA_GONE_RUNS"

namespace vakkeep::says {

enum Says {
    // Refusals, in the order docs/keeping.md lists them.
    another_writes,       // subject
    another_reads,        // subject
    cannot_lock,          // subject, error
    no_journal,           // subject, directory, failed call and error
    run_untold_on_host,   // subject, run described, journal, directory, why (locks_*), host, run, run
    run_untold,           // subject, run described, journal, directory, why (locks_*), run
    no_new_file,          // subject, directory, error
    no_copy,              // subject, why
    put_right_waited,     // subject, run, seconds
    cannot_put_right,     // subject, run, why
    copy_untold,          // subject, run, why, copy, file, run
    left_unaccounted,     // subject, run, path, why
    others_run,           // subject, run, its owner, why, its owner
    others_left,          // subject, run, its owner, why, its owner
    // Other refusals.
    journal_broken,       // subject, path, error
    directory_unopened,   // subject, directory, error
    cannot_note,          // subject, directory, error
    copy_unsynced,        // subject, copy, error
    copy_dir_unsynced,    // subject, directory, error
    cannot_keep,          // subject
    cannot_open_to_keep,  // subject
    streams_unwritten,    // error
    output_unsynced,      // path, error
    uncommitted,          // path, error
    put_right_cut_short,  // subject, run, what went wrong
    // Lines said.
    not_put_back_whole,   // what went wrong, journal
    commit_dir_unsynced,  // directory, error, journal
    copies_dir_unsynced,  // directory, error, journal
    clean_up_cut_short,   // what went wrong, journal
    moved_aside,          // file, the name it is moved to
    second_name_removed,  // subject, name
    copy_set_aside,       // run, copy, the name it is moved to
    created_set_aside,    // run, a name taken, the names they are moved to
    rolled_back,          // subject, run, journal
    cleaned_up,           // subject, run, journal
    entry_void,           // subject, run, journal, path
    side_by_side,         // directory, why (locks_*)
    // Parts of texts: why locks cannot tell runs apart.
    locks_fail,           // error
    locks_one_node,
    locks_one_mount,
    locks_one_host,
    locks_below_fuse,
    locks_unknown,
    // Parts of texts: what a refusal names and why.
    subject_of_tag,       // what (history, data), name, tag
    beside_file,          // file, why
    call_failed,          // call, error
    changed_while_copied,
    run_of_host,          // run, host
    run_of_unknown_host,  // run
    of_process,           // process
    it_left,              // path, where
    beside_it,
    without_journal,
    journal_not_naming,
    journal_names_it,     // journal
    journal_unread,       // journal
    journal_unread_for,   // journal, error
    journal_unopened,     // journal, error
    dir_unwritten,        // directory, error
    file_in_use,          // path
    // Parts of texts: what a play of a journal met (vakjournal::Outcome).
    play_copy_not_yours,       // path
    play_copy_not_the_run_s,   // path
    play_file_not_the_kept,    // path
    play_file_untold,          // path
    play_cannot_read,          // path, error
    play_cannot_write,         // path, error
    play_cannot_rename,        // path, error
    play_cannot_remove,        // path, error
    play_cannot_sync,          // path, error
    play_cannot_empty,         // path, error
    quoted_path,               // path
    says_count
};

// The text of what with its details, ended as a reader's (reads) or a
// writer's.
std::string text(Says what, bool reads, std::initializer_list<std::string_view> details);

// The run refused with the text (status 23).
[[noreturn]] void refuse(Says what, bool reads, std::initializer_list<std::string_view> details);

// The run refused for run, another user's (owner) that did not end well and
// concerns subject (why): others_run, or what (its details in the same
// order).
[[noreturn]] void refuse_others(bool reads, std::string_view subject, std::string_view run, uid_t owner,
                                std::string_view why, Says what = others_run);

// Why a call failed, by errno: "open: Permission denied".
std::string failure(const char* call);

// Why the locks of a file system cannot tell runs apart: they failed (err),
// else how far they reach.
std::string locks_why(int err, vakfsprobe::Reach reach);

// The text of what with its details into buf, cut to size and ended by a
// NUL; its length. Allocates nothing. Async-signal-safe.
std::size_t into(Says what, std::initializer_list<std::string_view> details, char* buf, std::size_t size);

// The text as a line on standard error, written piece by piece: allocates
// nothing. Async-signal-safe.
void say(Says what, std::initializer_list<std::string_view> details);

}  // namespace vakkeep::says
