// The file swap at the end of a pack: the old user file and name index
// become the back-up pair (or are deleted with /K), the new pair takes the
// board's names.
#pragma once

#include "run/outcome.h"
#include "run/run_state.h"

namespace winnow {

// Performs the swap, printing an error line for each step that fails; a
// failure never stops the swap, which goes on with the next step. Renames
// never replace an existing file, so a failure in the first half makes the
// matching rename of the second half fail too, and the new pair stays under
// its own names. The directory is flushed to the disk afterwards.
// kDone when every step went through; kSwapRefused when nothing under the
// pair's names changed (the board is as it was); kUsersNotSwapped when
// "Users.New" did not become "Users" but something else changed (the
// last-read files must then keep fitting the file in place); kIncomplete
// when it did but another step failed.
Outcome swapFiles(const RunOptions& options);

}  // namespace winnow
