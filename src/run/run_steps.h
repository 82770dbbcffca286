// The steps of a run from taking the board to its commit, each reporting
// an Outcome.
#pragma once

#include <cstdint>
#include <memory>

#include "board/board_check.h"
#include "board/journal.h"
#include "board/run_lock.h"
#include "msgbase/last_read.h"
#include "run/commit.h"
#include "run/outcome.h"
#include "run/run_files.h"
#include "run/run_state.h"

namespace winnow {

// The packing pass over the open files, then closeRunFiles. kDone when the
// new pair is complete on the disk and every user the pass kept is in it.
// Otherwise (the pass failed, the new pair is not durable, or users could
// not be filed in the new index and would be lost) the fatal text is
// printed, and the outcome is kPackFailed; the new pair goes with `files`,
// and "Users" and "User.Name.Index" are as they were.
Outcome packUsers(const RunOptions& options, RunFiles& files, RunCounters& counters);

// The commit point of a run and what follows it.
//
// prepare: every last-read replacement is written and flushed (their lines
// held), every file of the swap is held (holdTheSwap), then the journal is
// written: from then on the run is committed. Before that, a replacement
// that cannot be written, a stop signal, a file of the swap that cannot be
// held (another program has it open), or a journal that cannot be written
// ends the run as a failed pack: every
// replacement removed (the new pair goes with the files), a line naming the file and the
// error, the fatal text, kPackFailed; nothing of the board has changed.
//
// finish: the run completes its own journal through completeCommittedRun,
// the code that completes an interrupted run: the swap, the back-ups of
// the pack before removed, the offline tags deleted or set aside, the
// renames of the replacements (their lines printed after the swap's) and
// the journal removed or kept as the record of the last pack. A swap refused before
// anything changed takes the commit back (journal and replacements
// removed); once something has changed, a step that fails leaves the
// journal for the next run, which completes the rest.
class RunCommit {
 public:
  RunCommit();
  ~RunCommit();
  RunCommit(const RunCommit&) = delete;
  RunCommit& operator=(const RunCommit&) = delete;

  // previous: the record of the last pack, whose back-ups go once this run
  // has committed, or nullptr.
  Outcome prepare(const RunOptions& options, RunFiles& files, const RunCounters& counters,
                  int64_t startedAt, const RunJournal* previous);
  Outcome finish();

 private:
  Outcome abandon(const char* line, int error, const char* name);

  std::unique_ptr<LastReadRenumbering> lastRead_;
  RunJournal journal_;
  // The new pair as the run wrote it, for the checks before the swap.
  FileState newUsersState_;
  FileState newIndexState_;
  // The files of the swap, held from before the journal is written.
  SwapHolds holds_;
};

// Takes the run lock. kDone when it is held; otherwise its line printed
// after "Working...", the fatal text after a lock that could not be taken
// at all, and kLockHeld or kLockFailed.
Outcome lockTheBoard(RunLock& lock);

// A board that checkBoard found in a state no pack may start from: its
// lines printed (naming the file, and what to run where there is a remedy)
// with the fatal text, and the cause. Nothing is touched.
Outcome refuseBoard(const BoardVerdict& verdict);

}  // namespace winnow
