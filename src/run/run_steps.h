// The steps of a run between opening its files and its report, each
// reporting an Outcome.
#pragma once

#include "run/outcome.h"
#include "run/run_files.h"
#include "run/run_state.h"

namespace winnow {

// The packing pass over the open files, then closeRunFiles. kDone when the
// new pair is complete on the disk and every user the pass kept is in it.
// Otherwise (the pass failed, the new pair is not durable, or users could
// not be filed in the new index and would be lost) the new pair is removed,
// the fatal text printed, and the outcome is kPackFailed; "Users" and
// "User.Name.Index" are as they were.
Outcome packUsers(const RunOptions& options, RunFiles& files, RunCounters& counters);

// The last-read files follow the users, once the packed file is "Users"
// (the swap's outcome says whether it is). kIncomplete when a file could not
// be rewritten, or when there is no table to follow although users were
// read (the line that said why was printed when the files were opened).
Outcome renumberLastRead(const RunOptions& options, const RunFiles& files,
                         const RunCounters& counters, Outcome swapped);

}  // namespace winnow
