// The steps of a run from taking the board to its commit (see run_steps.h).
#include "run/run_steps.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "board/board_files.h"
#include "board/file_checks.h"
#include "board/journal_store.h"
#include "board/last_pack.h"
#include "board/user_order.h"
#include "btree/bplus.h"
#include "index/name_keys.h"
#include "msgbase/last_read.h"
#include "pack/offline_tags.h"
#include "pack/pack_pass.h"
#include "pack/user_record.h"
#include "platform/ascii.h"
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

// A fingerprint the record keeps: the size and the hash alone.
FileFingerprint hashedPrint(uint64_t size, const Hash64& hash) {
  return FileFingerprint{size, 0, hash.digest(), true};
}

// The hashes of each last-read file as it is (what its back-up will hold)
// and of its replacement, read back: they are small, 4 bytes per user.
// "" when every one was had; otherwise the file that could not be read,
// with errno set to the error.
std::string fingerprintLastRead(RunJournal* journal) {
  journal->lastReadHashes.clear();
  for (const LastReadReplacement& r : journal->lastRead) {
    LastReadHashes hashes;
    for (const auto& [path, into] :
         {std::pair{&r.path, &hashes.original}, std::pair{&r.temporary, &hashes.renumbered}}) {
      FileFingerprint found;
      if (const int rc = fingerprintFile(*path, &found); rc != 0) {
        errno = rc;
        return *path;
      }
      *into = found.hash;
    }
    journal->lastReadHashes.push_back(hashes);
  }
  return std::string();
}

// The fingerprint of each tag file the run will set aside, as it is now.
// A tag that is gone, or that is no regular file of its own, is left where
// it is and out of the journal: its back-up could not be checked. "" when
// every other one was read; otherwise its path, with errno set.
std::string fingerprintTags(RunJournal* journal) {
  // Two dropped users of one name ("JOHN HARRIS" twice) have one tag file:
  // it is set aside, and put back, once.
  {
    std::unordered_set<std::string> seen;
    std::erase_if(journal->tagNames,
                  [&](const std::string& name) { return !seen.insert(name).second; });
  }
  std::vector<std::string> names;
  journal->tagPrints.clear();
  std::string failed;
  int error = 0;
  const int rc = fingerprintTagFiles(
      "", journal->tagNames, [&](size_t i, int rc, uint64_t size, uint64_t hash) {
        if (rc == ENOENT || rc == ELOOP || rc == EINVAL) return true;
        if (rc != 0) {
          error = rc;
          failed = "System\\Offline_Tags\\" + journal->tagNames[i];
          return false;
        }
        journal->tagPrints.push_back(FileFingerprint{size, 0, hash, true});
        names.push_back(journal->tagNames[i]);
        return true;
      });
  if (rc != 0 && rc != ENOENT && rc != ENOTDIR && rc != ELOOP) {
    error = rc;
    failed = "System\\Offline_Tags";
  }
  if (error != 0) {
    errno = error;
    return failed;
  }
  journal->tagNames = std::move(names);
  return std::string();
}

// In a tag directory blind to case, a dropped user whose name is a kept
// user's in another case ("JOHN DOE" dropped, "John Doe" kept) has the kept
// user's tag file: that name leaves the list, and the tag stays. The kept
// user is found in the new index under the name's key (the key folds
// case as the directory does), and the record the key leads to must hold
// that very name: a key is a hash, and a handle is filed under one too.
// A name that cannot be looked up, or whose record cannot be read, stays
// alone as well: keeping a tag costs nothing, setting aside a kept user's
// would lose it.
void leaveTagsOfKeptUsers(RunFiles& files) {
  const BHandle key = INITKEY(files.indexLibrary);
  std::vector<std::string> toGo;
  CompactUserRecord record;
  for (std::string& name : files.tagsToDelete) {
    bool alone = true;
    char text[kNameKeyLength + 1];
    formNameKey(name, text);
    uint32_t offset = 0;
    size_t got = 0;
    if (key == 0 || SETKEY(key, text) != 1) {
      // no key to look with: every name stays alone
    } else if (const int32_t found = FINDKEY(files.indexLibrary, key, files.newIndex); found == 0) {
      alone = false;
    } else if (found == 1 && GETRECORDOFFSET(key, &offset) == 1 &&
               env()->readAt(files.newUsersFile, offset, record.bytes, sizeof record.bytes, &got) ==
                   0 &&
               got == sizeof record.bytes) {
      alone = ascii::equalIgnoringCase(realNameOf(record), name);
    }
    if (!alone) toGo.push_back(std::move(name));
  }
  if (key != 0) DEINITKEY(files.indexLibrary, key);
  files.tagsToDelete = std::move(toGo);
}

}  // namespace

Outcome packUsers(const RunOptions& options, RunFiles& files, RunCounters& counters) {
  int packResult = kPackComplete;
  {
    NameIndexStore keys(files.indexLibrary, files.newIndex);
    PackFiles pack = files.forPack(&keys);
    // The record fingerprints both files by their hashes, taken on the way
    // over the bytes the pass reads and writes anyway. Only a pack that
    // keeps back-ups needs the hash of "Users": its undo checks
    // "Users.Old" against it.
    pack.usersCrc = nullptr;
    pack.newUsersCrc = nullptr;
    pack.newUsersHash = &files.newUsersHash;
    pack.usersHash = options.killBackups ? nullptr : &files.usersHash;
    bool tagsIgnoreCase = false;
    pack.tagsIgnoreCase = &tagsIgnoreCase;
    packResult = packUserFile(packSettingsOf(options), pack, counters);
    if (packResult == kPackComplete && tagsIgnoreCase) leaveTagsOfKeptUsers(files);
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
  // The new pair goes by name with the run's files: nothing may hold it.
  holds_.release();
  holds_.lastReadBackups.release();
  if (lastRead_ != nullptr) lastRead_->discard();
  return stopBeforeTheSwap();
}

Outcome RunCommit::prepare(const RunOptions& options, RunFiles& files, const RunCounters& counters,
                           int64_t startedAt, const RunJournal* previous) {
  journal_.startedAt = startedAt;
  journal_.killBackups = options.killBackups != 0;
  journal_.switches = {options.maxInactiveDays, options.maxInactiveMonths, options.exemptLevel,
                       options.quiet != 0, options.renumberIds != 0};
  if (!journal_.killBackups) journal_.oldUsers = hashedPrint(files.usersSize, files.usersHash);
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
    // Their 4 bytes per user are not held while the journal is written.
    lastRead_->releaseBuffers();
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
  journal_.newUsers =
      hashedPrint(uint64_t{counters.keptCount} * kCompactUserRecordSize, files.newUsersHash);
  if (const int rc = fingerprintFile(kNewIndexName, &journal_.newIndex, &newIndexState_); rc != 0) {
    return abandon("\nError %d reading \"%s\"\n", shownError(rc), kNewIndexName);
  }
  journal_.newIndex.crc = 0;
  // What an undo checks the back-up index against; with /K there is none.
  if (!journal_.killBackups) {
    if (const int rc = fingerprintFile(kIndexName, &journal_.oldIndex); rc != 0) {
      return abandon("\nError %d reading \"%s\"\n", shownError(rc), kIndexName);
    }
    journal_.oldIndex.crc = 0;
  }
  if (const std::string failed = fingerprintLastRead(&journal_); !failed.empty()) {
    return abandon("\nError %d reading \"%s\"\n", shownError(errno), printableText(failed).c_str());
  }
  if (journal_.keepsBackups()) {
    if (const std::string failed = fingerprintTags(&journal_); !failed.empty()) {
      return abandon("\nError %d reading \"%s\"\n", shownError(errno),
                     printableText(failed).c_str());
    }
  }
  // A few of the users the pass dropped, which tell the next run a "Users"
  // put back by hand from its back-up, changed or not.
  if (journal_.keepsBackups()) {
    const OldNewIndex& table =
        journal_.oldNewIndex.empty() ? files.oldNewIndex : journal_.oldNewIndex;
    if (const int rc =
            sampleDroppedUsers(kUsersName, files.usersState, table, &journal_.droppedUsers);
        rc != 0) {
      return abandon("\nError %d reading \"%s\"\n", shownError(rc), kUsersName);
    }
  }
  if (previous != nullptr) noteStaleBackups(*previous, &journal_);
  // Every file the swap renames or deletes is held before the commit, so
  // that no other program can refuse the swap halfway.
  if (const std::string refused = holdTheSwap(journal_.killBackups, &holds_); !refused.empty()) {
    consolePrintf("%s\n", refused.c_str());
    return abandon(nullptr, 0, nullptr);
  }
  // So is each last-read back-up of the run before that the run deletes.
  if (const std::string refused = holds_.lastReadBackups.hold(journal_); !refused.empty()) {
    consolePrintf("%s\n", refused.c_str());
    return abandon(nullptr, 0, nullptr);
  }
  if (const int rc = storeJournal(journal_); rc != 0) {
    return abandon("\nError %d writing \"%s\"\n", shownError(rc), kJournalName);
  }
  // From here the new pair is the board's future: it stays, whatever
  // happens next.
  files.newPair.committed();
  holdStopSignalsAfterCommit();
  return Outcome::kDone;
}

Outcome RunCommit::finish() {
  // The run completes its own journal, as the next run would complete it.
  const JustCommitted live{lastRead_.get(), newUsersState_, newIndexState_, &holds_};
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
        return Outcome::kJournalDamaged;
      case BoardState::kJournalUntrusted:
        return Outcome::kJournalUntrusted;
      case BoardState::kRecordDamaged:
        return Outcome::kRecordDamaged;
      case BoardState::kRecordUntrusted:
        return Outcome::kRecordUntrusted;
      case BoardState::kUndoUnfinished:
        return Outcome::kUndoUnfinished;
      case BoardState::kPackedByLastPack:
        return Outcome::kPackedByLastPack;
      case BoardState::kPutBackByHand:
      case BoardState::kOldUsersBack:
        return Outcome::kPutBackByHand;
      case BoardState::kLookUpFailed:
      case BoardState::kReadFailed:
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
  if (cause != Outcome::kDone) {
    printRefusal(verdict);
    consoleLine(fatalMessages[kExitUserFile]);
  }
  return cause;
}

}  // namespace winnow
