// Parallel regions that get fewer threads than they ask for, as the OpenMP
// run time may grant them (dynamic teams, a caller inside a parallel region,
// a machine under load), for tests of code whose result must not depend on
// the team size.
//
// team_narrowing.cpp takes the place of the OpenMP runtime's entry of a
// parallel region (libgomp's GOMP_parallel, libomp's __kmpc_fork_call and
// __kmpc_push_num_threads): linked into a test executable it is armed by
// narrow_teams(); preloaded into a program (LD_PRELOAD, the module
// team_narrowing) it is armed from the start by the environment variable
// WEMVA_NARROW_TEAMS=width. Armed, the regions counted from the arming get
// alternately the team they ask for and at most `width` threads, the first
// one the team it asks for; with `first` (WEMVA_NARROW_FIRST=y when
// preloaded) the first one and every second after it get at most `width`
// (the region in which a program counts its threads included). The first
// narrowed region writes the line
// "team narrowing: every second parallel region gets at most <width> threads"
// (with `first`: "team narrowing: the first parallel region and every second
// after it get at most <width> threads") on standard error. Inside the
// regions it sees the team each one runs with: the first cut region that
// ran with at most `width` threads, where it would have had more, writes
// "team narrowing: a parallel region ran with <n> threads of <wanted>", the
// proof that the narrowing took effect.
#pragma once

namespace testsupport {

// Arms the narrowing (width 0: off); the count of regions and the widest
// team start again.
void narrow_teams(int width, bool first = false);

// Number of regions that ran with a cut team (seen inside the region) since
// narrow_teams() was last called.
long narrowed_regions();

// The largest team a parallel region ran with since narrow_teams() was last
// called (armed or not).
int widest_team();

}  // namespace testsupport
