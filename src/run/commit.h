// The completion of a committed run: the checks before anything changes,
// the swap, and the steps after it.
//
// A run commits by storing the journal (board/journal_store.h) once its
// new files are complete on the disk. From then on every step that changes the board can
// be done again without harm: each step finds out from the names present
// whether it was done, so the next run finishes whatever an interrupted run
// left, in the same order, and leaves the board as one uninterrupted run
// would have.
#pragma once

#include <string>

#include "board/held_file.h"
#include "board/journal.h"
#include "board/last_pack.h"
#include "msgbase/last_read.h"
#include "run/outcome.h"
#include "run/run_state.h"

namespace winnow {

// The files of the swap, each held from before the commit to its rename or
// delete (board/held_file.h): the back-ups of the run before (without /K),
// the old pair and the new pair. A name that was absent holds nothing, and
// its step goes by name as before.
struct SwapHolds {
  HeldFile oldUsers;
  HeldFile oldIndex;
  HeldFile users;
  HeldFile index;
  HeldFile newUsers;
  HeldFile newIndex;
  // The last-read back-ups of the run before that the run removes, held
  // as long as the run goes on: they go after the swap.
  HeldLastReadBackups lastReadBackups;

  // Closes every hold of the pair, the new pair and their back-ups that is
  // left.
  void release();
};

// Holds every file of the swap, in the swap's order, before the run
// commits: "" when each is held or absent; otherwise the line that refuses
// the run, naming the file and the error (for a sharing violation, after
// the short retry, that another program has it open), and nothing is
// held. Nothing of the board is changed either way.
std::string holdTheSwap(bool killBackups, SwapHolds* holds);

// The run that has just committed, completing its own journal: nothing of
// it is done yet, so nothing need be looked up on the disk, and while
// nothing has changed the commit can still be taken back. Its last-read
// replacements wait, their console lines held, in `lastRead` (nullptr when
// the last-read files do not follow the users).
struct JustCommitted {
  LastReadRenumbering* lastRead = nullptr;
  // The new pair as the run wrote it: the swap renames a name only while
  // it leads to that very file, unchanged.
  FileState newUsers;
  FileState newIndex;
  // The files of the swap, held since before the commit; nullptr: every
  // step goes by name.
  SwapHolds* holds = nullptr;
};

// The steps of a committed run that change the board, for the run that has
// just committed (`live`) and for one that found the journal of an
// interrupted run (`live` nullptr) alike, each done only where it is not
// done yet: the swap (as the journal's /K says), the removal of the
// back-ups of the pack before (board/last_pack.h), the offline tags
// deleted or, when the run keeps back-ups, set aside, the renames of the prepared
// last-read replacements (each original kept as its back-up when the run
// keeps them), the directory flushes, and last the removal of the journal
// or, when the run keeps back-ups, its rename to the record of the last
// pack. A step that fails prints a line naming the file and the error.
//
// The swap: the old pair makes way (each file kept as its back-up, the
// back-up of the previous run under that name deleted just before, or
// deleted with /K), then the new pair takes the board's names, then the
// directory is flushed. A
// failure never stops the swap: renames never replace a file, so a file of
// the old pair that could not make way makes the rename of its new file
// fail too, and both lines are printed; when the user file could not make
// way, the index is not moved either.
//
// Before anything changes, the files are checked: while the swap has not
// begun, "Users" must be the very file the run read, unchanged (the
// journal's usersState); each file of the new pair and each replacement
// must be the one the run wrote: for the live run the same file, unchanged
// since it was written, for a completion its size and CRC-32 as the
// journal records them. A last-read file whose replacement is gone must
// hold the replacement's bytes. A difference before the swap has begun
// stops the run with a line naming the file: kFilesChanged, nothing changed
// (the live run takes its commit back). A replacement that differs once the
// swap has begun, and a last-read file without its replacement's bytes,
// are named and left out of step (kIncomplete). A journal without a trust
// record (the first version) is checked for the new pair alone.
//
// kDone when every step is done and the last-read files are in step (the
// journal is gone, or is the record); kSwapRefused when the live run's
// swap changed nothing under the pair's names: the commit is taken back
// (journal and replacements removed), the board is as before the run, and
// a line says that nothing was packed; kUsersNotSwapped when "Users.New"
// did not become "Users" (the tags and the last-read files wait with it
// for the next run); kStepsLeft when a later step failed (a file of the
// pair, a directory flush, a last-read replacement): the journal stays for
// the next run to finish; kIncomplete when every step is done but the
// journal could not be removed, or the committed run left last-read files
// out of step.
//
// The live run's steps of the swap go through its holds (JustCommitted),
// which are released once the new pair has its names.
Outcome completeCommittedRun(const RunJournal& journal, const JustCommitted* live);

// A run that found the journal of an interrupted one (checkBoard's
// kJournalWaiting): says so, and completes it with completeCommittedRun.
// *counters gets the counts of the interrupted run. kDone when everything
// is done and the last-read files are in step; kUsersNotSwapped or
// kStepsLeft when a step still fails (the journal stays); kIncomplete when
// the interrupted run left last-read files out of step; kFilesChanged when the journal does not
// describe the files (nothing touched).
Outcome completeInterruptedRun(const RunJournal& journal, RunCounters* counters);

}  // namespace winnow
