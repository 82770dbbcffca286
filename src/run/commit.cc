// The journal in the board directory and the completion of a committed run
// (see commit.h).
#include "run/commit.h"

#include <cerrno>
#include <string>

#include "pack/offline_tags.h"
#include "platform/console.h"
#include "platform/crc32.h"
#include "platform/env.h"
#include "platform/replacement_file.h"
#include "platform/scoped.h"
#include "run/board_files.h"

namespace winnow {
namespace {

constexpr size_t kReadPiece = 1u << 20;
constexpr size_t kFingerprintPiece = 64u << 10;

int readWhole(const std::string& path, std::string* bytes) {
  ScopedFile file;
  if (const int rc = env()->openReadOnly(path, file.out()); rc != 0) return rc;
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

// The last step of a committed run once every other is done: the journal
// goes. The run ends in step unless it left last-read files out of step.
Outcome removeTheJournal(bool lastReadOutOfStep) {
  if (const int rc = removeJournal(); rc != 0) {
    consolePrintf("Error %d removing \"%s\"\n", rc, kJournalName);
    return Outcome::kIncomplete;
  }
  return lastReadOutOfStep ? Outcome::kIncomplete : Outcome::kDone;
}

}  // namespace

int fingerprintFile(const std::string& path, FileFingerprint* fingerprint) {
  ScopedFile file;
  if (const int rc = env()->openReadOnly(path, file.out()); rc != 0) return rc;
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
  *error = readWhole(path, &bytes);
  if (*error == ENOENT) {
    *error = 0;
    return JournalState::kAbsent;
  }
  if (*error != 0) return JournalState::kDamaged;
  return decodeJournal(bytes, journal, why) ? JournalState::kPresent : JournalState::kDamaged;
}

int storeJournal(const RunJournal& journal) {
  const std::string bytes = encodeJournal(journal);
  // The journal belongs to the board's owner as its user file does, and
  // is readable by that owner alone: it holds every user's fate.
  FileAttributes like;
  if (env()->pathAttributes(kUsersName, &like) != 0) like = FileAttributes{};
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

Outcome completeCommittedRun(const RunJournal& journal, const JustCommitted* live) {
  Env* e = env();
  const PairOnDisk disk(/*asCommitted=*/live != nullptr);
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

  deleteOfflineTags(journal.tagNames);  // a tag already gone is what was wanted

  // The live run prints its held lines as each replacement is renamed over
  // its file; a completion renames whatever replacement is still there.
  bool placed = true;
  if (live == nullptr) {
    placed = completeReplacements(journal.lastRead);
  } else if (live->lastRead != nullptr) {
    placed = live->lastRead->putInPlace();
  }
  if (!complete || !placed) return Outcome::kIncomplete;
  return removeTheJournal(journal.lastReadOutOfStep);
}

}  // namespace winnow
