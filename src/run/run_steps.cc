// The steps of a run from taking the board to its commit (see run_steps.h).
#include "run/run_steps.h"

#include <cstdio>
#include <string>
#include <utility>

#include "board/board_files.h"
#include "board/file_checks.h"
#include "board/journal_store.h"
#include "board/last_pack.h"
#include "index/name_keys.h"
#include "msgbase/last_read.h"
#include "pack/pack_pass.h"
#include "platform/console.h"
#include "platform/env.h"
#include "run/commit.h"

namespace winnow {
namespace {

constexpr char kStoppedLine[] = "\nStopped by a signal: the board is as it was before the run\n";

// The end of a run that must not swap, before anything of the board has
// changed: the fatal text. The new pair goes with the run's files.
Outcome stopBeforeTheSwap() {
  consolePrintf("\n");
  consoleLine(fatalMessages[kExitPackFailed]);
  return Outcome::kPackFailed;
}

}  // namespace

Outcome packUsers(const RunOptions& options, RunFiles& files, RunCounters& counters) {
  int packResult = kPackComplete;
  {
    NameIndexStore keys(files.indexLibrary, files.newIndex);
    PackFiles pack = files.forPack(&keys);
    // Only a pack that keeps back-ups needs the checksum of "Users": its
    // undo checks "Users.Old" against it.
    if (options.killBackups) pack.usersCrc = nullptr;
    packResult = packUserFile(packSettingsOf(options), pack, counters);
  }
  const Outcome closed = closeRunFiles(files);
  // A user the name index had no room for is missing from "Users.New";
  // swapping it in would lose that user, so the run stops as for a failed
  // pass.
  if (packResult == kPackComplete && counters.unfiledCount != 0) {
    consolePrintf("\n%u users could not be filed in \"User.New.Name.Index\"\n",
                  counters.unfiledCount);
  }
  const bool stopped = packResult == kPackStopped || env()->stopRequested();
  if (packResult == kPackComplete && counters.unfiledCount == 0 && closed == Outcome::kDone &&
      !stopped) {
    consolePrintf("\n");
    return Outcome::kDone;
  }
  // Nothing is swapped: "Users" and "User.Name.Index" stay as they were.
  if (stopped) consolePrintf("%s", kStoppedLine);
  return stopBeforeTheSwap();
}

RunCommit::RunCommit() = default;
RunCommit::~RunCommit() = default;

Outcome RunCommit::abandon(const char* line, int error, const char* name) {
  if (line != nullptr) consolePrintf(line, error, name);
  if (lastRead_ != nullptr) lastRead_->discard();
  return stopBeforeTheSwap();
}

Outcome RunCommit::prepare(const RunOptions& options, RunFiles& files,
                           const RunCounters& counters, int64_t startedAt,
                           const RunJournal* previous) {
  journal_.startedAt = startedAt;
  journal_.killBackups = options.killBackups != 0;
  journal_.switches = {options.maxInactiveDays, options.maxInactiveMonths, options.exemptLevel,
                       options.quiet != 0, options.renumberIds != 0};
  journal_.oldUsers = {files.usersSize, files.usersCrc};
  journal_.readCount = counters.readCount;
  journal_.keptCount = counters.keptCount;
  journal_.deletedCount = counters.deletedCount;
  journal_.duplicateCount = counters.duplicateCount;
  journal_.tagNames = std::move(files.tagsToDelete);
  journal_.usersState = files.usersState;
  newUsersState_ = files.newUsersState;

  // Without the table the last-read files cannot follow the users (the
  // line that said why was printed when the files were opened). Only a
  // "Users" without a whole record leaves nothing to follow.
  if (!files.oldNewIndex.empty() && options.updateLastRead) {
    // The journal takes the table over; the renumbering reads it there.
    journal_.oldNewIndex = std::move(files.oldNewIndex);
    lastRead_ = std::make_unique<LastReadRenumbering>(
        journal_.oldNewIndex.view(counters.readCount, counters.keptCount));
    lastRead_->prepareMessageBases();
    if (lastRead_->prepareFailed()) return abandon(nullptr, 0, nullptr);
    journal_.updateLastRead = true;
    journal_.lastRead = lastRead_->replacements();
    journal_.skippedLastRead = lastRead_->skippedFiles();
    journal_.lastReadOutOfStep = lastRead_->result().anyFailed();
  } else {
    journal_.lastReadOutOfStep = counters.readCount != 0;
  }

  // The last moment a stop signal can end the run with the board as it was.
  if (env()->stopRequested()) {
    return abandon(kStoppedLine, 0, nullptr);
  }
  journal_.newUsers = {uint64_t{counters.keptCount} * kCompactUserRecordSize, files.newUsersCrc};
  if (const int rc = fingerprintFile(kNewIndexName, &journal_.newIndex, &newIndexState_); rc != 0) {
    return abandon("\nError %d reading \"%s\"\n", rc, kNewIndexName);
  }
  // What an undo checks the back-up index against; with /K there is none.
  if (!journal_.killBackups) {
    if (const int rc = fingerprintFile(kIndexName, &journal_.oldIndex); rc != 0) {
      return abandon("\nError %d reading \"%s\"\n", rc, kIndexName);
    }
  }
  if (previous != nullptr) noteStaleBackups(*previous, &journal_);
  if (const int rc = storeJournal(journal_); rc != 0) {
    return abandon("\nError %d writing \"%s\"\n", rc, kJournalName);
  }
  // From here the new pair is the board's future: it stays, whatever
  // happens next.
  files.newPair.committed();
  holdStopSignalsAfterCommit();
  return Outcome::kDone;
}

Outcome RunCommit::finish() {
  // The run completes its own journal, as the next run would complete it.
  const JustCommitted live{lastRead_.get(), newUsersState_, newIndexState_};
  return completeCommittedRun(journal_, &live);
}

Outcome lockTheBoard(RunLock& lock) {
  int error = 0;
  const LockState state = lock.acquire(&error);
  if (state == LockState::kHeld) return Outcome::kDone;
  printLockRefusal(state, error);
  if (state == LockState::kHeldByAnother) return Outcome::kLockHeld;
  consoleLine(fatalMessages[kExitUserFile]);
  return Outcome::kLockFailed;
}

Outcome refuseBoard(const BoardVerdict& verdict) {
  const Outcome cause = [&] {
    switch (verdict.state) {
      case BoardState::kJournalDamaged:
        printUnsound(verdict);
        return Outcome::kJournalDamaged;
      case BoardState::kJournalUntrusted:
        printUnsound(verdict);
        return Outcome::kJournalUntrusted;
      case BoardState::kRecordDamaged:
        printUnsound(verdict);
        return Outcome::kRecordDamaged;
      case BoardState::kRecordUntrusted:
        printUnsound(verdict);
        return Outcome::kRecordUntrusted;
      case BoardState::kUndoUnfinished:
        consolePrintf("\n\"%s\" shows an undo of the last pack that is not finished: run "
                      "winnow-undo to finish it; nothing was changed\n",
                      kUndoRecordName);
        return Outcome::kUndoUnfinished;
      case BoardState::kPackedByLastPack:
        consolePrintf("\n\"Users\" is the file the last pack wrote (\"%s\"): run winnow-undo to "
                      "put the board back as it was before that pack\n",
                      kRecordName);
        return Outcome::kPackedByLastPack;
      case BoardState::kPutBackByHand:
        consolePrintf("\n\"Users\" was put back by hand, but \"%s\" is still in the packed "
                      "order: run winnow-undo to put the board back as it was before the last "
                      "pack\n",
                      printableText(verdict.file).c_str());
        return Outcome::kPutBackByHand;
      case BoardState::kLookUpFailed:
        consolePrintf("\nError %d looking for \"%s\"; nothing was changed\n", verdict.error,
                      printableText(verdict.file).c_str());
        return Outcome::kBoardUnreadable;
      case BoardState::kReadFailed:
        consolePrintf("\nError %d reading \"%s\"; nothing was changed\n", verdict.error,
                      printableText(verdict.file).c_str());
        return Outcome::kBoardUnreadable;
      case BoardState::kUsersNotOpenable:
        return Outcome::kUsersNotOpenable;
      case BoardState::kUsersPacked:
        return Outcome::kUsersPacked;
      case BoardState::kJournalWaiting:
      case BoardState::kClean:
      case BoardState::kRecorded:
        break;
    }
    // A state a pack starts from is no refusal; the pack's questions never
    // give the others.
    return Outcome::kDone;
  }();
  if (cause != Outcome::kDone) consoleLine(fatalMessages[kExitUserFile]);
  return cause;
}

}  // namespace winnow
