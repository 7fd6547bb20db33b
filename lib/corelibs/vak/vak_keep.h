// Outputs kept as they were before the run. Before a run first writes to an
// output, a copy of each of its history and data files is made beside the
// file; a run that stops after that (a guarded exit with a non-zero status,
// fexit with one, SIGINT, SIGTERM or SIGHUP) puts every copy back in place
// by rename and removes the files of these outputs that the run created; a
// run that ends well removes the copies.
#pragma once

// Keeps the files of tag (a tag opened for writing or update) unless they are
// kept already: its history, and its data files unless data is false (a run
// that writes only the history). A history or data name that is no regular
// file (a pipe, a socket, standard output) cannot be put back and is left out.
void vakkeep_tag(const char* tag, bool data = true);

// The run has ended well: the copies are removed, and a stop puts nothing
// back any more. Also done at the normal end of the process.
void vakkeep_release();

// Puts every kept file back: the stop of the run. Async-signal-safe.
void vakkeep_restore();
