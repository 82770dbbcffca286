// The journal in the board directory and the completion of a committed run
// (see commit.h).
#include "run/commit.h"

#include <zlib.h>

#include <cerrno>
#include <string>

#include "platform/console.h"
#include "platform/env.h"
#include "platform/replacement_file.h"
#include "platform/scoped.h"
#include "run/last_pack.h"

namespace winnow {
namespace {

constexpr char kJournalTemporarySuffix[] = ".new";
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

// One half of the swap: the old file of the board makes way (kept as the
// back-up, or deleted with /K) and the new file takes the board's name. By
// the order of the steps, the board's name still holding a file while the
// new name does too means that file is the old one.
bool completeHalf(const char* newName, const char* boardName, const char* backupName,
                  bool killBackups) {
  Env* e = env();
  if (!exists(newName)) return true;  // renamed already
  int rc = 0;
  if (exists(boardName)) {
    if (killBackups) {
      if ((rc = e->deleteFile(boardName)) != 0 && rc != ENOENT) {
        consolePrintf("Error %d deleting \"%s\"\n", rc, boardName);
        return false;
      }
    } else {
      // The back-up of the previous run makes way first.
      e->deleteFile(backupName);
      if ((rc = e->renameNoReplace(boardName, backupName)) != 0) {
        consolePrintf("Error %d renaming \"%s\"\n", rc, boardName);
        return false;
      }
    }
  }
  if ((rc = e->renameNoReplace(newName, boardName)) != 0) {
    consolePrintf("Error %d renaming \"%s\"\n", rc, newName);
    return false;
  }
  return true;
}

}  // namespace

int fingerprintFile(const std::string& path, FileFingerprint* fingerprint) {
  ScopedFile file;
  if (const int rc = env()->openReadOnly(path, file.out()); rc != 0) return rc;
  // A piece on the stack: the files read here are the index and the
  // journal, and a run must not fail for memory this late.
  unsigned char piece[kFingerprintPiece];
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t size = 0;
  for (;;) {
    size_t got = 0;
    if (const int rc = env()->read(file.get(), piece, sizeof piece, &got); rc != 0) return rc;
    if (got == 0) break;
    crc = crc32(crc, piece, static_cast<uInt>(got));
    size += got;
  }
  fingerprint->size = size;
  fingerprint->crc = static_cast<uint32_t>(crc);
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
  // The journal, which becomes the record of the run, belongs to the user
  // who runs it and is readable by that user alone: it holds every user's
  // fate, and a run follows only a journal nobody else could have written.
  FileAttributes like;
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
  return e->flushDirectory(".");
}

bool journalMatchesFiles(const RunJournal& journal, std::string* why) {
  const std::string users = currentName("Users.New", "Users");
  const std::string index = currentName("User.New.Name.Index", "User.Name.Index");
  return matches(users.c_str(), journal.newUsers, why) &&
         matches(index.c_str(), journal.newIndex, why);
}

Outcome completeCommittedRun(const RunJournal& journal) {
  Env* e = env();
  bool complete = completeHalf("Users.New", "Users", "Users.Old", journal.killBackups);
  complete = completeHalf("User.New.Name.Index", "User.Name.Index", "User.Old.Name.Index",
                          journal.killBackups) &&
             complete;
  if (const int rc = e->flushDirectory("."); rc != 0) {
    consolePrintf("Error %d flushing the board directory\n", rc);
    complete = false;
  }
  // The last-read files and the tags follow only a packed "Users".
  if (exists("Users.New")) return Outcome::kIncomplete;

  // The back-ups of the run before go; a run that keeps its own sets the
  // tags aside and keeps each last-read file it replaces.
  complete = removeStaleBackups(journal) && complete;
  settleOfflineTags(journal);

  complete = completeReplacements(journal.lastRead,
                                  journal.keepsBackups() ? kLastReadBackupSuffix : nullptr) &&
             complete;
  return complete ? Outcome::kDone : Outcome::kIncomplete;
}

}  // namespace winnow
