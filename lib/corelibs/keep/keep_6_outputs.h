// Outputs kept as they were before the run: a run is one transaction. From
// vakkeep_begin on, each file of an output (a tag opened for output, or an
// update tag named by vakkeep_output) is locked for the run as it is opened,
// before anything is read from it (one writer per output: a second run is
// refused), and what a run that is gone left for it is put right first: that
// run is rolled back whole, or completed where it committed
// (keep_5_journal_putright.h). Before its first change the run makes its
// journal (keep_5_journal_writer.h), which lists every file it keeps or creates
// before that file's copy or the file itself exists. Before a run first writes to an existing output, each of
// its history and data files is copied beside it; a file whose directory
// takes no new file is refused. A copy is written under a temporary name
// and named `.before-run.` only once complete, synced and noted in the
// journal by its own identity; a file the run creates, likewise, takes its name
// only once noted, and never over a file that exists. A stop (a guarded
// exit with a non-zero status, fexit with one, a signal whose default action
// ends the process, on any thread) first stops every other writer of the
// run, then plays its journal back (every copy back, every file it created
// removed, its journal last), and the process ends as it would have; a
// signal ignored or handled when the keeping began is left alone. A run
// that ends well syncs every file of its outputs, commits (a failed sync or
// commit is a fatal error, which puts back; a commit renamed whose directory
// cannot be synced goes forward, said in a line), then removes its copies
// and journal; a signal sent meanwhile is held and ends the process after.
// What each step takes of a file system (rename flags, links, the identity
// that tells a file, how far locks reach, directory syncs) is the probe's
// (keep_4_fs_probe.h), asked of each directory the run keeps or creates
// files in before it names anything there.
#pragma once

#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>

// The run keeps its outputs from now on: a file it creates is kept from its
// creation, and a stop puts back. vakkeep_tag begins too.
void vakkeep_begin();

// How the run opened a tag, told by its opener as the tag is opened and as
// none once it is closed: vakkeep_opening, vakkeep_opened and vakkeep_create
// leave the files of a tag that is not open alone. An existing file of an
// output, or of an update tag the run writes (vakkeep_output), is locked for
// writing, any other tag's for reading; what gone runs left for a file is
// put right as by a reader for an input or an update tag the run does not
// write, as by a writer for any other.
enum class vakkeep_use { none, input, output, update, other };
void vakkeep_tag_use(const char* tag, vakkeep_use use);

// Keeps the files of tag (a tag opened for writing or update) unless they are
// kept already: names, its history and data files ("history" or "data file"
// beside each), the history the first time, and the data files unless data is
// false (a run that writes only the history). A name that is no regular file
// (a pipe, a socket, standard output) cannot be put back and is left out.
// A file another running program keeps is refused, as is one of which no
// copy can be kept beside it (status 23, before anything is written).
void vakkeep_tag(const char* tag, const std::vector<std::pair<std::string, const char*>>& names,
                 bool data = true);

// The run writes tag, an update tag it opens from now on: like a tag opened
// for output, its files are locked for the run as they are opened.
void vakkeep_output(const char* tag);

// A file of tag that the run has just opened and did not create (what:
// "history" or "data file"), open on fd: once the run keeps its outputs, a
// file of a tag it writes is locked for the run before anything is read from
// it; a file another running program keeps is refused (status 23, before
// anything is read or written). An input is read under a shared lock: one a
// live run writes is refused, runs that read it side by side are not. A
// lock that fails (a file system without locks), or one that reaches one
// node or one mount only (keep_2_fs_answers.h), does not refuse the file: the
// run says so once, and journals tell live runs from dead ones by their
// run's host, boot, pid namespace, pid and start time; an output is noted
// in the run's journal at once there. A lock that cannot be held for want
// of a descriptor is refused.
void vakkeep_opened(const char* tag, int fd, const std::string& name, const char* what);

// The run is about to open name, a file of tag (what: "history" or "data
// file"), an input or an output: once it keeps its outputs, what a gone run
// left for the name is put right first, or the run is refused.
void vakkeep_opening(const std::string& name, const char* tag, const char* what);

// Creates leaf in dir (open), the new file name of tag (what: "history" or
// "data file"), opened with flags: once the run keeps its outputs, the
// name is listed in the journal, the file made as FILE.new-file.N with
// O_EXCL and mode 0, noted in the journal as the run's creation (its
// identity, vakfileid::Identity), given its mode and only then named name
// (vakfileid::name_new), never over a file that appeared meanwhile (then
// removed again: -1 with errno EEXIST, and the caller opens the existing
// file). Where the probe finds that no identity tells a file from a later
// one on its inode (FUSE), its new-file name stays beside name until the
// commit where a link keeps the inode (vakfileid::name_second); named by a
// link, the file is opened again by name where the probe says so
// (vakfileid::by_its_name). Else created with O_EXCL, mode 0664.
// The descriptor, or -1 with errno set.
int vakkeep_create(int dir, const std::string& leaf, const std::string& name, int flags, const char* tag,
                   const char* what);

// A file the run has just created for tag (what: "history" or "data file"),
// open on fd: vakkeep_tag never copies it; once the run keeps its outputs,
// locked for this run (noted in the journal where vakkeep_create did not
// make it) and removed by every stop of the run while it is still that file.
void vakkeep_created(const char* tag, int fd, const std::string& path, const char* what);

// The run has ended well: the copies are removed, and a stop puts nothing
// back any more; a signal that came meanwhile then ends the process. Also
// done at the normal end of the process.
void vakkeep_release();

// Puts every kept file back: the stop of the run. Async-signal-safe. True
// when the run keeps its outputs (they are put back now, by this thread or
// another): then nothing may write to them any more.
bool vakkeep_restore();

// Every write of the run to a file of a tag (data, history, a flush, a
// truncation) and every step of the keeping that makes, lists or fills a copy
// or its note is made inside a gate, around its system calls only (never
// around code that waits for a lock). A stop is the whole process's: once it
// has begun, a thread that comes to a gate waits there for the end of the
// process, and the stop waits for the gates under way to be left before it
// puts back (but for its own thread's, and those of threads stopped in a
// signal handler of the keeping).
class vakkeep_gate {
public:
    vakkeep_gate();
    ~vakkeep_gate();
    vakkeep_gate(const vakkeep_gate&) = delete;
    vakkeep_gate& operator=(const vakkeep_gate&) = delete;
};

// What call gives, called inside a gate.
template <class Call>
auto vakkeep_gated(Call&& call) {
    const vakkeep_gate gate;
    return call();
}

// Called, when set, after each piece of a copy with the bytes copied so far,
// and with 0 as each file of a copy, the journal, or a file created, is made
// (tests end a run there).
void vakkeep_on_copy_progress(void (*progress)(long long copied));

// Called, when set, during the good end: with 0 once the run committed (the
// files of the outputs were synced before), then after each copy removed
// with their count.
void vakkeep_on_removal(void (*step)(int removed));
