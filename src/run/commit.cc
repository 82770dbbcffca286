// The journal in the board directory and the completion of a committed run
// (see commit.h).
#include "run/commit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "pack/offline_tags.h"
#include "platform/console.h"
#include "platform/crc32.h"
#include "platform/env.h"
#include "platform/replacement_file.h"
#include "platform/scoped.h"
#include "run/board_files.h"
#include "run/last_pack.h"

namespace winnow {
namespace {

constexpr size_t kReadPiece = 1u << 20;
constexpr size_t kFingerprintPiece = 64u << 10;

// The bytes of a whole file, and its state through the handle they were
// read through.
int readWhole(const std::string& path, std::string* bytes, FileState* state) {
  ScopedFile file;
  if (const int rc = env()->openReadOnly(path, file.out()); rc != 0) return rc;
  if (const int rc = env()->fileState(file.get(), state); rc != 0) return rc;
  bytes->clear();
  std::string piece(kReadPiece, '\0');
  for (;;) {
    size_t got = 0;
    if (const int rc = env()->read(file.get(), piece.data(), piece.size(), &got); rc != 0) {
      return rc;
    }
    if (got == 0) return 0;
    bytes->append(piece.data(), got);
  }
}

bool exists(const std::string& path) {
  bool there = false;
  // A name that cannot be looked up is taken as present: every step that
  // then acts on it fails with its own error and says so.
  return env()->pathExists(path, &there) != 0 || there;
}

// The name of the file of the new pair that the journal describes, as it
// is now: under its new name until the rename, under the board's after it.
std::string currentName(const char* newName, const char* boardName) {
  return exists(newName) ? newName : boardName;
}

bool matches(const char* name, const FileFingerprint& expected, std::string* why) {
  FileFingerprint found;
  if (const int rc = fingerprintFile(name, &found); rc != 0) {
    *why = "\"" + std::string(name) + "\" cannot be read (error " + std::to_string(rc) + ")";
    return false;
  }
  if (found != expected) {
    *why = "\"" + std::string(name) + "\" is not the file the journal describes";
    return false;
  }
  return true;
}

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

// One file of the old pair makes way for its new one: deleted with /K, or
// else renamed to its back-up name (the back-up of the previous run was
// deleted before). False, with the line printed, when it stays.
bool makeWay(const PairNames& names, bool killBackups) {
  Env* e = env();
  if (killBackups) {
    // Gone already is what was wanted.
    if (const int rc = e->deleteFile(names.board); rc != 0 && rc != ENOENT) {
      consolePrintf("Error %d deleting \"%s\"\n", rc, names.board);
      return false;
    }
  } else if (const int rc = e->renameNoReplace(names.board, names.backup); rc != 0) {
    consolePrintf("Error %d renaming \"%s\"\n", rc, names.board);
    return false;
  }
  return true;
}

// One file of the new pair takes the board's name. False, with the line
// printed, when it could not.
bool takeName(const PairNames& names) {
  if (const int rc = env()->renameNoReplace(names.fresh, names.board); rc != 0) {
    consolePrintf("Error %d renaming \"%s\"\n", rc, names.fresh);
    return false;
  }
  return true;
}

// Why a journal read through a handle whose state is `read` must not be
// followed, or "": see loadJournal. *error is the error of a look-up of
// its name that failed (then nothing is said), or 0.
std::string untrustedJournal(const std::string& path, const FileState& read,
                             const RunJournal& journal, int* error) {
  Env* e = env();
  FileState named;
  if (const int rc = e->pathState(path, /*followLinks=*/false, &named); rc != 0) {
    *error = rc;
    return std::string();
  }
  // The name itself must be the file read: a link could lead anywhere.
  if (!named.regular || !(named.identity == read.identity)) return "it is not a file of its own";
  if (read.owner != e->runningUser() && read.owner != 0) {
    return "it belongs to user " + std::to_string(read.owner) + ", neither this run's nor root";
  }
  if ((read.mode & 022) != 0) return "others than its owner may write it";
  for (const std::vector<std::string>* names : {&journal.tagNames, &journal.staleTagBackups}) {
    for (const std::string& name : *names) {
      // A zero byte would end the name early wherever the system reads it.
      if (!isSafeTagName(name) || name.find('\0') != std::string::npos) {
        return "it names the offline-tag file \"" + printableText(name) +
               "\", which is not a name inside the tag directory";
      }
    }
  }
  // A back-up of the run before is the name of a last-read file with the
  // back-up suffix: a ".LMR" file this run would search, or the file a
  // followed link of this run's own leads to (judged below with its link).
  std::vector<std::string> lastReadNames = journal.skippedLastRead;
  const size_t suffix = std::strlen(kLastReadBackupSuffix);
  for (const std::string& backup : journal.staleLastReadBackups) {
    if (backup.size() <= suffix ||
        backup.compare(backup.size() - suffix, suffix, kLastReadBackupSuffix) != 0) {
      return "it names \"" + printableText(backup) + "\", which is not a back-up of a last-read file";
    }
    const std::string file = backup.substr(0, backup.size() - suffix);
    const bool followedHere =
        std::any_of(journal.lastRead.begin(), journal.lastRead.end(),
                    [&](const LastReadReplacement& r) { return !r.link.empty() && r.path == file; });
    if (!followedHere) lastReadNames.push_back(file);
  }
  return untrustedLastRead(journal.lastRead, lastReadNames);
}

// The last step of a committed run once every other is done: the journal
// goes, or becomes the record of the run when it keeps back-ups. The run
// ends in step unless it left last-read files out of step.
Outcome removeTheJournal(const RunJournal& journal, bool lastReadOutOfStep) {
  if (const int rc = finishJournal(journal); rc != 0) {
    consolePrintf("Error %d %s \"%s\"\n", rc, journal.keepsBackups() ? "renaming" : "removing",
                  kJournalName);
    return Outcome::kIncomplete;
  }
  return lastReadOutOfStep ? Outcome::kIncomplete : Outcome::kDone;
}

}  // namespace

int fingerprintFile(const std::string& path, FileFingerprint* fingerprint, FileState* state) {
  ScopedFile file;
  if (const int rc = env()->openReadOnly(path, file.out()); rc != 0) return rc;
  if (state != nullptr) {
    if (const int rc = env()->fileState(file.get(), state); rc != 0) return rc;
  }
  // A piece on the stack: the files read here are the index and the
  // journal, and a run must not fail for memory this late.
  unsigned char piece[kFingerprintPiece];
  uint32_t crc = 0;
  uint64_t size = 0;
  for (;;) {
    size_t got = 0;
    if (const int rc = env()->read(file.get(), piece, sizeof piece, &got); rc != 0) return rc;
    if (got == 0) break;
    crc = crc32Update(crc, piece, got);
    size += got;
  }
  fingerprint->size = size;
  fingerprint->crc = crc;
  return 0;
}

JournalState loadJournal(const std::string& path, RunJournal* journal, std::string* why,
                         int* error) {
  std::string bytes;
  FileState read;
  *error = readWhole(path, &bytes, &read);
  if (*error == ENOENT) {
    *error = 0;
    return JournalState::kAbsent;
  }
  if (*error != 0) return JournalState::kDamaged;
  bool noMemory = false;
  if (!decodeJournal(bytes, journal, why, &noMemory)) {
    // Memory that could not be had says nothing of the journal itself.
    if (noMemory) *error = ENOMEM;
    return JournalState::kDamaged;
  }
  *why = untrustedJournal(path, read, *journal, error);
  if (*error != 0) return JournalState::kDamaged;
  return why->empty() ? JournalState::kPresent : JournalState::kUntrusted;
}

void printDamagedJournal(const char* path, JournalState state, int error, const std::string& why) {
  if (state == JournalState::kUntrusted) {
    consolePrintf("\n\"%s\" cannot be trusted: %s; nothing was changed\n", path, why.c_str());
  } else if (error == ENOMEM) {
    consolePrintf("\nError allocating the table of \"%s\"; nothing was changed\n", path);
  } else if (error != 0) {
    consolePrintf("\nError %d reading \"%s\"; nothing was changed\n", error, path);
  } else {
    consolePrintf("\n\"%s\" is damaged (%s); nothing was changed\n", path, why.c_str());
  }
}

int storeJournal(const RunJournal& journal) {
  const std::string bytes = encodeJournal(journal);
  // The journal, which becomes the record of the run, takes the group of
  // "Users" and is readable by its owner alone: it holds every user's fate.
  // Its owner is the user who runs the pack, not the board's: a journal is
  // trusted only when that user or root owns it, since one that an account
  // of the board owns could have been written by that account.
  FileAttributes like;
  if (env()->pathAttributes(kUsersName, &like) != 0) like = FileAttributes{};
  like.owner = kUnchangedId;
  like.mode = 0600;
  ReplacementFile file(kJournalName, kJournalTemporarySuffix);
  int rc = file.create(like);
  if (rc == 0) rc = file.write(bytes.data(), bytes.size());
  // Flushed, renamed into place and the directory flushed: only then is
  // the run committed.
  if (rc == 0) rc = file.commit(/*flushDirectory=*/true);
  if (rc != 0 && file.renamed()) {
    // Without the directory flush the journal may not survive a power cut;
    // a run that cannot trust its commit does not commit.
    env()->deleteFile(kJournalName);
  }
  return rc;
}

int removeJournal() {
  Env* e = env();
  if (const int rc = e->deleteFile(kJournalName); rc != 0 && rc != ENOENT) return rc;
  return e->flushDirectory(kBoardDirectory);
}

bool journalMatchesFiles(const RunJournal& journal, std::string* why) {
  const std::string users = currentName(kNewUsersName, kUsersName);
  const std::string index = currentName(kNewIndexName, kIndexName);
  return matches(users.c_str(), journal.newUsers, why) &&
         matches(index.c_str(), journal.newIndex, why);
}

namespace {

std::string quotedName(const std::string& name) { return "\"" + printableText(name) + "\""; }

constexpr char kNothingChanged[] = "; nothing was changed";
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

bool holdsBytes(const std::string& name, uint64_t size, uint32_t crc) {
  FileFingerprint found;
  return fingerprintFile(name, &found) == 0 && found == FileFingerprint{size, crc};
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
    for (const auto& [name, written] : {std::pair{kNewUsersName, &live->newUsers},
                                        std::pair{kNewIndexName, &live->newIndex}}) {
      if (std::string line = notAsSeen(name, false, *written, kNotWritten); !line.empty()) {
        return line;
      }
    }
  } else if (std::string why; !journalMatchesFiles(journal, &why)) {
    return "\"" + std::string(kJournalName) + "\" does not describe the files of this board: " +
           why + kNothingChanged;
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
      if (holdsBytes(r.temporary, r.size, r.crc)) {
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
    } else if (!holdsBytes(r.path, r.size, r.crc)) {
      // Gone is not renamed: the file must hold what the replacement held.
      consolePrintf("%s does not hold its renumbered entries and its replacement is gone: "
                    "it is left out of step\n",
                    quotedName(r.path).c_str());
      *outOfStep = true;
    }
  }
  return std::string();
}

}  // namespace

Outcome completeCommittedRun(const RunJournal& journal, const JustCommitted* live) {
  Env* e = env();
  const PairOnDisk disk(/*asCommitted=*/live != nullptr);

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
    return Outcome::kNoUserFile;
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

  // The old pair makes way. The back-ups of the previous run go first;
  // neither need exist, and one that stays makes the rename to its name
  // fail, whose line carries the error.
  if (!killBackups) {
    if (usersOld) e->deleteFile(kUsersNames.backup);
    if (indexOld) e->deleteFile(kIndexNames.backup);
  }
  bool usersMadeWay = true;
  if (usersOld) {
    usersMadeWay = makeWay(kUsersNames, killBackups);
    changed = changed || usersMadeWay;
    complete = complete && usersMadeWay;
  }
  // An index moved while the old user file stays would no longer match it.
  if (indexOld && usersMadeWay) {
    const bool madeWay = makeWay(kIndexNames, killBackups);
    changed = changed || madeWay;
    complete = complete && madeWay;
  }

  // The new pair takes the board's names, each rename on its own: one
  // whose target still holds the old file fails and says so.
  bool usersInPlace = !usersFresh;  // renamed already
  if (usersFresh) {
    usersInPlace = takeName(kUsersNames);
    changed = changed || usersInPlace;
    complete = complete && usersInPlace;
  }
  if (indexFresh) {
    const bool inPlace = takeName(kIndexNames);
    changed = changed || inPlace;
    complete = complete && inPlace;
  }
  // The renames reach the disk before anything is built on them.
  if (const int rc = e->flushDirectory(kBoardDirectory); rc != 0) {
    consolePrintf("Error %d flushing the board directory\n", rc);
    complete = false;
  }

  if (live != nullptr && !changed) {
    // Nothing under the pair's names changed: the commit is taken back, and
    // the board is as a run that stopped at the swap leaves it.
    if (live->lastRead != nullptr) live->lastRead->discard();
    removeJournal();
    return Outcome::kSwapRefused;
  }
  // The last-read files must keep fitting the user file in place, and the
  // tags go only with a packed "Users"; the next run finishes the swap and
  // brings them along.
  if (!usersInPlace) return Outcome::kUsersNotSwapped;

  // The back-ups of the run before go; a run that keeps its own sets the
  // tags aside and keeps each last-read file it replaces.
  complete = removeStaleBackups(journal) && complete;
  settleOfflineTags(journal);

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
  if (!complete || !placed) return Outcome::kIncomplete;
  return removeTheJournal(journal, lastReadOutOfStep);
}

}  // namespace winnow
