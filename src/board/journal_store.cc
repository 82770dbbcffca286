// The journal on the disk (see journal_store.h).
#include "board/journal_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "board/board_files.h"
#include "board/file_checks.h"
#include "msgbase/last_read.h"
#include "pack/offline_tags.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/replacement_file.h"
#include "platform/scoped.h"

namespace winnow {
namespace {

constexpr size_t kReadPiece = 1u << 20;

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
  if (!sameContent(found, expected)) {
    *why = "\"" + std::string(name) + "\" is not the file the journal describes";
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
      return "it names \"" + printableText(backup) +
             "\", which is not a back-up of a last-read file";
    }
    const std::string file = backup.substr(0, backup.size() - suffix);
    const bool followedHere = std::any_of(
        journal.lastRead.begin(), journal.lastRead.end(),
        [&](const LastReadReplacement& r) { return !r.link.empty() && r.path == file; });
    if (!followedHere) lastReadNames.push_back(file);
  }
  return untrustedLastRead(journal.lastRead, lastReadNames);
}

}  // namespace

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
    consolePrintf("\nError %d reading \"%s\"; nothing was changed\n", shownError(error), path);
  } else {
    consolePrintf("\n\"%s\" is damaged (%s); nothing was changed\n", path, why.c_str());
  }
}

namespace {

int storeJournalAs(const RunJournal& journal, const char* name) {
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
  ReplacementFile file(name, kJournalTemporarySuffix);
  int rc = file.create(like);
  if (rc == 0) rc = file.write(bytes.data(), bytes.size());
  // Flushed, renamed into place and the directory flushed: only then is
  // the run committed.
  if (rc == 0) rc = file.commit(/*flushDirectory=*/true);
  if (rc != 0 && file.renamed()) {
    // Without the directory flush the journal may not survive a power cut;
    // a run that cannot trust its commit does not commit.
    env()->deleteFile(name);
  }
  return rc;
}

}  // namespace

int storeJournal(const RunJournal& journal) { return storeJournalAs(journal, kJournalName); }

int removeJournal() {
  Env* e = env();
  if (const int rc = e->deleteFile(kJournalName); rc != 0 && rc != ENOENT) return rc;
  return e->flushDirectory(kBoardDirectory);
}

int finishJournal(const RunJournal& journal, const char** step, const char** name) {
  *name = kJournalName;
  if (journal.killBackups && journal.hashed()) {
    // A pack with /K keeps nothing to put back, but the next run must know
    // its output at any size: the record of what it wrote takes the place
    // of the journal. Written whole before the journal goes, and written
    // again when this step is done again.
    if (const int rc = storeJournalAs(keptNothingRecord(journal), kRecordName)) {
      *step = "writing";
      *name = kRecordName;
      return rc;
    }
  }
  *step = journal.keepsBackups() ? "renaming" : "removing";
  if (!journal.keepsBackups()) return removeJournal();
  Env* e = env();
  if (const int rc = e->renameReplace(kJournalName, kRecordName); rc != 0 && rc != ENOENT) {
    return rc;
  }
  return e->flushDirectory(kBoardDirectory);
}

bool journalMatchesFiles(const RunJournal& journal, std::string* why) {
  const std::string users = currentName(kNewUsersName, kUsersName);
  const std::string index = currentName(kNewIndexName, kIndexName);
  return matches(users.c_str(), journal.newUsers, why) &&
         matches(index.c_str(), journal.newIndex, why);
}

}  // namespace winnow
