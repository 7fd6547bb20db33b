// The probe of a file system (keep_2_fs_answers.h holds its answers): what
// only files of the run's own can tell, learnt in a directory of that file
// system as a run first names something there. Its files are made as a
// journal in the making (before-run.N.making, N drawn) and locked as a live
// run's journal while they last, so that what a kill leaves of them is
// cleared by the next look into the directory, as a gone run's.
#pragma once

#include "keep_2_fs_answers.h"

namespace vakfsprobe {

// The answers for the file system of the directory open on dir: probed
// with a file of the run's own, made as before-run.N.making with N drawn,
// locked as a live run's journal while it lasts, and removed. Cached by
// mount id: once per file system, again only where no probe file could be
// made. Ordinary code.
Answers of_dir(int dir);

}  // namespace vakfsprobe
