// Opening and closing the files and indexes of a run.
#pragma once

#include "run/run_state.h"

namespace winnow {

// Opens everything the packing pass needs and fills `files`:
//  1. starts the index library (none: fatal stop, exit code 1);
//  2. opens "Users" (deny none); one that a pack wrote already (it holds
//     compact records that agree with "User.Name.Index") is refused with a
//     line that says so: fatal stop, exit 2, nothing touched;
//  3. when it opened: sizes the OldNewIndex from its whole records (when
//     that fails, prints the allocation message and clears
//     options.updateLastRead) and creates "Users.New", locked before any
//     stale file of that name is cut, so another run's file is never
//     touched; then removes a stale "User.New.Name.Index";
//  4. when "Users" did not open: a stale new pair is removed, unless
//     "Users.New" exists, which then may be the only copy of the user base
//     after an interrupted swap and is kept with a line that says so;
//  5. "Users" not openable or "Users.New" not creatable: fatal stop, exit 2;
//  6. opens "User.Name.Index" and creates "User.New.Name.Index" (either
//     failing: a line naming the file and the error, "Users.New" removed,
//     exit code 3).
// Returns 0 when the pack can go ahead, or the exit code of the stop, with
// its text printed and everything opened closed again.
int openRunFiles(RunOptions& options, RunFiles& files);

struct CloseResult {
  bool newUsersDurable = true;  // "Users.New" flushed to the disk and closed
  bool newIndexWritten = true;  // CLOSEINDEX wrote the new index completely
};

// Closes "Users", flushes and closes "Users.New", closes the old and the new
// index and releases the library, in this order. Everything is closed
// whatever fails; the result says whether the new pair is complete on disk.
CloseResult closeRunFiles(RunFiles& files);

// Removes "Users.New" and "User.New.Name.Index" after a run that must not
// swap them in.
void removeNewPair();

// Releases the OldNewIndex table.
void releaseOldNewIndex(RunFiles& files);

}  // namespace winnow
