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
// "team narrowing: a parallel region ran with <n> threads of <wanted>".
// It counts the regions cut and those of them that ran with the cut team;
// the narrowing took effect where the two are equal. A program armed from
// the environment writes both counts at its normal end (tell_cut_regions).
#pragma once

#include <cstdio>
#include <string>

namespace testsupport {

// Arms the narrowing (width 0: off); the counts of regions and the widest
// team start again.
void narrow_teams(int width, bool first = false);

// Writes the regions cut since narrow_teams() was last called and those of
// them that ran with at most the cut team (seen inside the region) on
// standard error:
// "team narrowing: <ran> of <cut> cut parallel regions ran with the cut team".
void tell_cut_regions();

struct cut_regions {
    long cut = -1;
    long ran_cut = -1;
};

// The counts of the last such line in `err` (-1 without one).
inline cut_regions told_cut_regions(const std::string& err) {
    cut_regions c;
    const std::string start = "team narrowing: ";
    for (auto at = err.find(start); at != std::string::npos; at = err.find(start, at + 1)) {
        cut_regions line;
        int end = 0;
        if (std::sscanf(err.c_str() + at, "team narrowing: %ld of %ld cut parallel regions ran with the cut team%n",
                        &line.ran_cut, &line.cut, &end) == 2 &&
            end > 0)
            c = line;
    }
    return c;
}

// The largest team a parallel region ran with since narrow_teams() was last
// called (armed or not).
int widest_team();

}  // namespace testsupport
