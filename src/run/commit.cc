// The completion of a committed run (see commit.h).
#include "run/commit.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "board/board_files.h"
#include "board/file_checks.h"
#include "board/journal_store.h"
#include "board/last_pack.h"
#include "platform/console.h"
#include "platform/env.h"

namespace winnow {
namespace {

// What the swap finds under the pair's names. The run that has just
// committed knows that every file is where the commit left it; a run that
// completes an interrupted one asks the disk for each name.
class PairOnDisk {
 public:
  explicit PairOnDisk(bool asCommitted) : asCommitted_(asCommitted) {}
  bool holds(const char* name) const { return asCommitted_ || exists(name); }

 private:
  bool asCommitted_;
};

// The back-ups of the pack before, deleted as the swap needs their names,
// without the run waiting for their blocks to be freed: deleting a user
// file of gigabytes waits a second or more for the file system. Where the
// Env takes calls from threads, each back-up is held open while its name
// is deleted, so that its blocks are freed only when the last handle is
// closed, which a thread of its own does while the run goes on. The name
// is gone at the same moment as by a plain delete, so nothing of the
// board is durable at any other time; the run waits for the closes before
// it ends (the destructor), and a process that ends before has its handles
// closed by the system. Any other Env sees the plain deletes, in order.
class BackupRemoval {
 public:
  BackupRemoval() = default;
  BackupRemoval(const BackupRemoval&) = delete;
  BackupRemoval& operator=(const BackupRemoval&) = delete;
  ~BackupRemoval() {
    for (std::thread& closer : closers_) closer.join();
  }

  // Deletes `name` through its hold when it has one (HeldFile::remove),
  // else as deleteFile does, with that call's result.
  int remove(const char* name, HeldFile* hold) {
    Env* e = env();
    const auto plainly = [&] {
      return hold != nullptr && hold->held() ? hold->remove() : e->deleteFile(name);
    };
    if (!e->takesCallsFromThreads()) return plainly();
    FileHandle held = kNoFile;
    if (!holdRegularFile(name, &held)) return plainly();
    const int rc = plainly();
    bool stays = true;
    // A system that keeps the name of a file while it is open (delete
    // pending) frees the name only at the close: it is closed at once,
    // so that the rename to the name can follow.
    if (rc != 0 || e->pathExists(name, &stays) != 0 || stays) {
      (void)e->close(held);
      return rc;
    }
    try {
      closers_.emplace_back([held] { (void)env()->close(held); });
    } catch (const std::system_error&) {  // no thread: the close waits here
      (void)e->close(held);
    }
    return rc;
  }

 private:
  // Opens the regular file under `name` itself (no link, nothing else),
  // the very file the name held when looked at.
  static bool holdRegularFile(const char* name, FileHandle* held) {
    Env* e = env();
    FileState named;
    if (e->pathState(name, false, &named) != 0 || !named.regular || named.link) return false;
    if (e->openReadOnly(name, held) != 0) return false;
    FileState opened;
    if (e->fileState(*held, &opened) != 0 || !(opened.identity == named.identity)) {
      (void)e->close(*held);
      *held = kNoFile;
      return false;
    }
    return true;
  }

  std::vector<std::thread> closers_;
};

// One file of the old pair makes way for its new one: deleted with /K, or
// else renamed to its back-up name (the back-up of the previous run was
// deleted before), through its hold when it has one. False, with the line
// printed, when it stays.
bool makeWay(const PairNames& names, bool killBackups, HeldFile* held) {
  Env* e = env();
  const bool byHold = held != nullptr && held->held();
  if (killBackups) {
    // Gone already is what was wanted.
    const int rc = byHold ? held->remove() : e->deleteFile(names.board);
    if (rc != 0 && rc != ENOENT) {
      consolePrintf("Error %d deleting \"%s\"\n", shownError(rc), names.board);
      return false;
    }
  } else if (const int rc = byHold ? held->rename(names.backup, /*replace=*/false)
                                   : e->renameNoReplace(names.board, names.backup);
             rc != 0) {
    consolePrintf("Error %d renaming \"%s\"\n", shownError(rc), names.board);
    return false;
  }
  return true;
}

// One file of the new pair takes the board's name, through its hold when
// it has one. False, with the line printed, when it could not.
bool takeName(const PairNames& names, HeldFile* held) {
  const int rc = held != nullptr && held->held() ? held->rename(names.board, /*replace=*/false)
                                                 : env()->renameNoReplace(names.fresh, names.board);
  if (rc != 0) {
    consolePrintf("Error %d renaming \"%s\"\n", shownError(rc), names.fresh);
    return false;
  }
  return true;
}

// The back-up of the run before goes ahead of its file; it need not exist,
// and one that stays makes the rename to its name fail, whose line carries
// the error. True when one was deleted.
bool removeEarlierBackup(const PairNames& names, HeldFile* held, BackupRemoval* removal) {
  return removal->remove(names.backup, held) == 0;
}

// The last step of a committed run once every other is done: the journal
// goes, or becomes the record of the run when it keeps back-ups. The run
// ends in step unless it left last-read files out of step.
Outcome removeTheJournal(const RunJournal& journal, bool lastReadOutOfStep) {
  const char* step = nullptr;
  const char* name = nullptr;
  if (const int rc = finishJournal(journal, &step, &name); rc != 0) {
    consolePrintf("Error %d %s \"%s\"\n", shownError(rc), step, name);
    return Outcome::kIncomplete;
  }
  return lastReadOutOfStep ? Outcome::kIncomplete : Outcome::kDone;
}

std::string quotedName(const std::string& name) { return "\"" + printableText(name) + "\""; }

constexpr char kNothingChanged[] = "; nothing was changed";
// After the lines of a swap whose first change was refused and taken back.
constexpr char kNothingPackedLine[] =
    "\nNothing was packed; the board is as it was before the run\n";
constexpr char kNotRead[] = " is no longer the file this run read";
constexpr char kNotWritten[] = " is not the file this run wrote";

// "" when the name leads to the very file `seen` was taken of, unchanged;
// otherwise the line that says it does not (`what`), or that the name
// could not be looked up. A link under the name counts only where
// followLinks: "Users" is opened through one, as the board may keep it,
// while the run's own new files are never links.
std::string notAsSeen(const std::string& name, bool followLinks, const FileState& seen,
                      const char* what) {
  FileState now;
  if (const int rc = env()->pathState(name, followLinks, &now); rc != 0) {
    return "\nError " + std::to_string(rc) + " looking up " + quotedName(name) + kNothingChanged;
  }
  if (now.regular && now.sameFileUnchanged(seen)) return std::string();
  return "\n" + quotedName(name) + what + kNothingChanged;
}

bool holdsBytes(const std::string& name, const FileFingerprint& expected) {
  FileFingerprint found;
  return fingerprintFile(name, &found) == 0 && sameContent(found, expected);
}

// The checks made before the first change of a committed run (see
// completeCommittedRun). "" when the run may go on; otherwise the line
// that refuses it, to be printed as it stands. For a completion, *lastRead
// receives the replacements that may be renamed, and *outOfStep is set
// when a last-read file was left out of step (its line printed).
std::string checkBeforeChanging(const RunJournal& journal, const JustCommitted* live,
                                bool swapBegun, std::vector<LastReadReplacement>* lastRead,
                                bool* outOfStep) {
  if (live != nullptr) {
    for (const auto& [name, written] :
         {std::pair{kNewUsersName, &live->newUsers}, std::pair{kNewIndexName, &live->newIndex}}) {
      if (std::string line = notAsSeen(name, false, *written, kNotWritten); !line.empty()) {
        return line;
      }
    }
  } else if (std::string why; !journalMatchesFiles(journal, &why)) {
    return "\"" + std::string(kJournalName) +
           "\" does not describe the files of this board: " + why + kNothingChanged;
  }
  // The file the pass read must be the one the swap replaces, unchanged:
  // whatever the board wrote to it since would be lost.
  if (journal.trustRecord && !swapBegun) {
    if (std::string line = notAsSeen(kUsersName, true, journal.usersState, kNotRead);
        !line.empty()) {
      return line;
    }
  }
  const std::vector<FileState>* written =
      live != nullptr && live->lastRead != nullptr ? &live->lastRead->writtenStates() : nullptr;
  for (size_t i = 0; i < journal.lastRead.size(); ++i) {
    const LastReadReplacement& r = journal.lastRead[i];
    if (written != nullptr) {
      if (i >= written->size()) {
        return "\n" + quotedName(r.temporary) + kNotWritten + kNothingChanged;
      }
      if (std::string line = notAsSeen(r.temporary, false, (*written)[i], kNotWritten);
          !line.empty()) {
        return line;
      }
      continue;
    }
    if (!journal.trustRecord) {
      lastRead->push_back(r);
      continue;
    }
    if (exists(r.temporary)) {
      if (holdsBytes(r.temporary, journal.renumberedOf(i))) {
        lastRead->push_back(r);
        continue;
      }
      if (!swapBegun) {
        return "\n" + quotedName(r.temporary) + " is not the replacement this run wrote" +
               kNothingChanged;
      }
      consolePrintf("%s is not the replacement the run wrote: %s is left out of step\n",
                    quotedName(r.temporary).c_str(), quotedName(r.path).c_str());
      *outOfStep = true;
    } else if (!holdsBytes(r.path, journal.renumberedOf(i))) {
      // Gone is not renamed: the file must hold what the replacement held.
      consolePrintf(
          "%s does not hold its renumbered entries and its replacement is gone: "
          "it is left out of step\n",
          quotedName(r.path).c_str());
      *outOfStep = true;
    }
  }
  return std::string();
}

}  // namespace

void SwapHolds::release() {
  for (HeldFile* held : {&oldUsers, &oldIndex, &users, &index, &newUsers, &newIndex}) {
    (void)held->release();
  }
}

std::string holdTheSwap(bool killBackups, SwapHolds* holds) {
  struct One {
    HeldFile* held;
    const char* name;
  };
  std::vector<One> files;
  if (!killBackups) {
    files.push_back({&holds->oldUsers, kOldUsersName});
    files.push_back({&holds->oldIndex, kOldIndexName});
  }
  files.insert(files.end(), {{&holds->users, kUsersName},
                             {&holds->index, kIndexName},
                             {&holds->newUsers, kNewUsersName},
                             {&holds->newIndex, kNewIndexName}});
  for (const One& one : files) {
    if (const int rc = one.held->hold(one.name); rc != 0) {
      holds->release();
      return "\nError " + std::to_string(shownError(rc)) + " opening " + quotedName(one.name) +
             " for the swap" + (rc == kHeldElsewhere ? ": another program has it open" : "");
    }
  }
  return std::string();
}

Outcome completeCommittedRun(const RunJournal& journal, const JustCommitted* live) {
  Env* e = env();
  const PairOnDisk disk(/*asCommitted=*/live != nullptr);
  SwapHolds* holds = live != nullptr ? live->holds : nullptr;
  auto heldOr = [&](HeldFile SwapHolds::*member) {
    return holds != nullptr ? &(holds->*member) : nullptr;
  };

  // Until the old user file has made way, nothing of the board has changed.
  const bool swapBegun = !(disk.holds(kUsersNames.fresh) && disk.holds(kUsersNames.board));
  std::vector<LastReadReplacement> lastRead;
  bool lastReadOutOfStep = journal.lastReadOutOfStep;
  if (const std::string refused =
          checkBeforeChanging(journal, live, swapBegun, &lastRead, &lastReadOutOfStep);
      !refused.empty()) {
    consolePrintf("%s\n", refused.c_str());
    consoleLine(fatalMessages[kExitUserFile]);
    if (live != nullptr) {
      // The commit is taken back: the board is as before the run.
      if (live->lastRead != nullptr) live->lastRead->discard();
      removeJournal();
    }
    return Outcome::kFilesChanged;
  }
  const bool killBackups = journal.killBackups;
  bool complete = true;
  // Whether a file under one of the pair's names has changed: until one
  // has, the board is as it was before the run.
  bool changed = false;

  // While a new name still holds its file, the board's name beside it
  // holds the old one: the swap renames the old file away before the new
  // one in.
  const bool usersFresh = disk.holds(kUsersNames.fresh);
  const bool indexFresh = disk.holds(kIndexNames.fresh);
  const bool usersOld = usersFresh && disk.holds(kUsersNames.board);
  const bool indexOld = indexFresh && disk.holds(kIndexNames.board);

  // The old pair makes way, each file just after the back-up of the
  // previous run under its back-up name went: a file that could not make
  // way leaves the back-ups after it as they are. A back-up gone is a
  // change: the board is no longer as it was.
  BackupRemoval removal;
  bool usersMadeWay = true;
  if (usersOld) {
    if (!killBackups) {
      changed = removeEarlierBackup(kUsersNames, heldOr(&SwapHolds::oldUsers), &removal) || changed;
    }
    usersMadeWay = makeWay(kUsersNames, killBackups, heldOr(&SwapHolds::users));
    changed = changed || usersMadeWay;
    complete = complete && usersMadeWay;
  }
  // An index moved while the old user file stays would no longer match it.
  if (indexOld && usersMadeWay) {
    if (!killBackups) {
      changed = removeEarlierBackup(kIndexNames, heldOr(&SwapHolds::oldIndex), &removal) || changed;
    }
    const bool madeWay = makeWay(kIndexNames, killBackups, heldOr(&SwapHolds::index));
    changed = changed || madeWay;
    complete = complete && madeWay;
  }

  // The new pair takes the board's names, each rename on its own: one
  // whose target still holds the old file fails and says so.
  bool usersInPlace = !usersFresh;  // renamed already
  if (usersFresh) {
    usersInPlace = takeName(kUsersNames, heldOr(&SwapHolds::newUsers));
    changed = changed || usersInPlace;
    complete = complete && usersInPlace;
  }
  if (indexFresh) {
    const bool inPlace = takeName(kIndexNames, heldOr(&SwapHolds::newIndex));
    changed = changed || inPlace;
    complete = complete && inPlace;
  }
  // The pair is let go: nothing after the swap renames it.
  if (holds != nullptr) holds->release();
  // The renames reach the disk before anything is built on them.
  if (const int rc = e->flushDirectory(kBoardDirectory); rc != 0) {
    consolePrintf("Error %d flushing the board directory\n", shownError(rc));
    complete = false;
  }

  if (live != nullptr && !changed) {
    // Nothing under the pair's names changed: the commit is taken back, and
    // the board is as a run that stopped at the swap leaves it.
    if (live->lastRead != nullptr) live->lastRead->discard();
    removeJournal();
    consolePrintf("%s", kNothingPackedLine);
    return Outcome::kSwapRefused;
  }
  // The last-read files must keep fitting the user file in place, and the
  // tags go only with a packed "Users"; the next run finishes the swap and
  // brings them along.
  if (!usersInPlace) return Outcome::kUsersNotSwapped;

  // The back-ups of the run before go; a run that keeps its own sets the
  // tags aside and keeps each last-read file it replaces.
  complete =
      settleBackups(journal, holds != nullptr ? &holds->lastReadBackups : nullptr) && complete;

  // The live run prints its held lines as each replacement is renamed over
  // its file; a completion renames whatever replacement is still there.
  // Each original is kept as its back-up when the run keeps back-ups.
  const char* backupSuffix = journal.keepsBackups() ? kLastReadBackupSuffix : nullptr;
  bool placed = true;
  if (live == nullptr) {
    placed = completeReplacements(lastRead, backupSuffix);
  } else if (live->lastRead != nullptr) {
    placed = live->lastRead->putInPlace(backupSuffix);
  }
  if (!complete || !placed) return Outcome::kStepsLeft;
  return removeTheJournal(journal, lastReadOutOfStep);
}

Outcome completeInterruptedRun(const RunJournal& journal, RunCounters* counters) {
  LocalTime t;
  char when[64] = "an unknown time";
  if (env()->localTime(journal.startedAt, &t)) {
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d%s%s", t.year + 1900,
                  t.month + 1, t.day, t.hour, t.minute, t.second, t.zone[0] != '\0' ? " " : "",
                  t.zone);
  }
  consolePrintf("\nCompleting the interrupted run of %s; nothing is packed this time\n", when);
  counters->readCount = journal.readCount;
  counters->keptCount = journal.keptCount;
  counters->deletedCount = journal.deletedCount;
  counters->duplicateCount = journal.duplicateCount;
  return completeCommittedRun(journal, /*live=*/nullptr);
}

}  // namespace winnow
