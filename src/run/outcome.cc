// The one table from a run's outcome to its exit code, and the texts of
// the fatal stops and of the stop signals beside it.
#include "run/outcome.h"

#include "platform/env.h"

namespace winnow {
namespace {

// What a stop signal says at once. Before the commit the first one is
// answered by the run where it can stop ("Stopped by a signal ...").
constexpr char kSecondSignalBeforeCommit[] =
    "\nA second signal: ending at once; the board is as it was before the run\n";
constexpr char kSignalAfterCommit[] =
    "\nA signal after the commit: the run is finishing; a second one ends it at once, and the "
    "next run completes it\n";
constexpr char kSecondSignalAfterCommit[] =
    "\nA second signal: ending at once; the next run completes this one\n";

}  // namespace

const char* const fatalMessages[] = {
    "Complete, No Errors",
    "\33[1;5;31mError initializing BIndex",
    "\33[1;5;31mUnable To Open User File",
    "\33[1;5;31mUnable To Open Name Index",
    "\33[1;5;31mPacking Failed, User File Unchanged",
};

void announceStopSignalsBeforeCommit() {
  env()->setStopSignalLines(nullptr, kSecondSignalBeforeCommit);
}

void holdStopSignalsAfterCommit() {
  env()->setStopSignalLines(kSignalAfterCommit, kSecondSignalAfterCommit);
}

int exitCodeOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kDone:
      return kExitComplete;
    case Outcome::kNoIndexLibrary:
      return kExitIndexLibrary;
    case Outcome::kLockHeld:
    case Outcome::kLockFailed:
    case Outcome::kJournalDamaged:
    case Outcome::kJournalUntrusted:
    case Outcome::kUndoUnfinished:
    case Outcome::kRecordDamaged:
    case Outcome::kRecordUntrusted:
    case Outcome::kBoardUnreadable:
    case Outcome::kPackedByLastPack:
    case Outcome::kPutBackByHand:
    case Outcome::kUsersNotOpenable:
    case Outcome::kUsersPacked:
    case Outcome::kNewUsersNotCreatable:
    case Outcome::kFilesChanged:
      return kExitUserFile;
    case Outcome::kNoIndexFile:
      return kExitIndexFile;
    case Outcome::kPackFailed:
      return kExitPackFailed;
    case Outcome::kSwapRefused:
    case Outcome::kUsersNotSwapped:
    case Outcome::kStepsLeft:
    case Outcome::kIncomplete:
      return kExitSwapIncomplete;
  }
  return kExitSwapIncomplete;
}

bool leavesStepsForTheNextRun(Outcome outcome) {
  return outcome == Outcome::kUsersNotSwapped || outcome == Outcome::kStepsLeft;
}

}  // namespace winnow
