// The record of the last pack and its back-ups (see last_pack.h).
#include "run/last_pack.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "msgbase/last_read.h"
#include "pack/offline_tags.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/replacement_file.h"
#include "platform/scoped.h"
#include "run/board_files.h"
#include "run/commit.h"
#include "run/outcome.h"

namespace winnow {
namespace {

void refuse(const char* format, const std::string& a, const std::string& b = "") {
  consolePrintf(format, a.c_str(), b.c_str());
  consoleLine(fatalMessages[kExitUserFile]);
}

}  // namespace

std::string lastReadBackupOf(const std::string& path) { return path + kLastReadBackupSuffix; }

bool stepsByDirectory(const std::vector<std::string>& paths,
                      const std::function<void(const std::string&)>& step) {
  bool flushed = true;
  std::string directory;
  auto flush = [&] {
    if (directory.empty()) return;
    if (const int rc = env()->flushDirectory(directory)) {
      consolePrintf(last_read_text::kDirectoryFlushFailed, rc, printableText(directory).c_str());
      flushed = false;
    }
  };
  for (const std::string& path : paths) {
    if (const std::string next = directoryOfPath(path) + '\\'; next != directory) {
      flush();
      directory = next;
    }
    step(path);
  }
  flush();
  return flushed;
}

Outcome loadRecord(const char* path, RunJournal* record, bool* found) {
  std::string why;
  int error = 0;
  *found = false;
  switch (const JournalState state = loadJournal(path, record, &why, &error)) {
    case JournalState::kAbsent:
      return Outcome::kDone;
    case JournalState::kDamaged:
    case JournalState::kUntrusted:
      printDamagedJournal(path, state, error, why);
      return Outcome::kNoUserFile;
    case JournalState::kPresent:
      break;
  }
  *found = true;
  return Outcome::kDone;
}

int fileIs(const std::string& path, const FileFingerprint& expected, bool* same) {
  *same = false;
  uint64_t size = 0;
  {
    ScopedFile file;
    if (const int rc = env()->openReadOnly(path, file.out()); rc != 0) {
      return rc == ENOENT ? 0 : rc;
    }
    if (const int rc = env()->fileSize(file.get(), &size); rc != 0) return rc;
  }
  // Only a file of the expected size is read whole.
  if (size != expected.size) return 0;
  FileFingerprint found;
  if (const int rc = fingerprintFile(path, &found); rc != 0) return rc;
  *same = found == expected;
  return 0;
}

Outcome checkLastPack(RunJournal* previous, bool* found) {
  *found = false;
  bool undoBegun = false;
  if (const int rc = env()->pathExists(kUndoRecordName, &undoBegun); rc != 0) {
    consolePrintf("\nError %d looking for \"%s\"; nothing was changed\n", rc, kUndoRecordName);
    consoleLine(fatalMessages[kExitUserFile]);
    return Outcome::kNoUserFile;
  }
  if (undoBegun) {
    refuse("\n\"%s\" shows an undo of the last pack that is not finished: run winnow-undo to "
           "finish it; nothing was changed\n",
           kUndoRecordName);
    return Outcome::kNoUserFile;
  }
  if (loadRecord(kRecordName, previous, found) != Outcome::kDone) {
    consoleLine(fatalMessages[kExitUserFile]);
    return Outcome::kNoUserFile;
  }
  if (!*found) return Outcome::kDone;

  auto readFailed = [](int rc, const std::string& path) {
    consolePrintf("\nError %d reading \"%s\"; nothing was changed\n", rc, printableText(path).c_str());
    consoleLine(fatalMessages[kExitUserFile]);
    return Outcome::kNoUserFile;
  };
  bool same = false;
  if (const int rc = fileIs(kUsersName, previous->newUsers, &same); rc != 0) {
    return readFailed(rc, kUsersName);
  }
  if (same) {
    refuse("\n\"Users\" is the file the last pack wrote (\"%s\"): run winnow-undo to put the "
           "board back as it was before that pack\n",
           kRecordName);
    return Outcome::kNoUserFile;
  }
  if (const int rc = fileIs(kUsersName, previous->oldUsers, &same); rc != 0) {
    return readFailed(rc, kUsersName);
  }
  if (!same) return Outcome::kDone;
  // The user file from before the last pack is back: its last-read files
  // must be too, or their pointers would follow the wrong users.
  for (const LastReadReplacement& r : previous->lastRead) {
    const FileFingerprint renumbered{r.size, r.crc};
    if (const int rc = fileIs(r.path, renumbered, &same); rc != 0) return readFailed(rc, r.path);
    if (same) {
      refuse("\n\"Users\" was put back by hand, but \"%s\" is still in the packed order: run "
             "winnow-undo to put the board back as it was before the last pack\n",
             printableText(r.path));
      return Outcome::kNoUserFile;
    }
  }
  return Outcome::kDone;
}

void noteStaleBackups(const RunJournal& previous, RunJournal* journal) {
  journal->staleRecord = true;
  if (!previous.keepsBackups()) return;
  const bool keeping = journal->keepsBackups();
  for (const LastReadReplacement& old : previous.lastRead) {
    // A file this run renumbers and keeps takes its back-up's name itself.
    const auto same = std::find_if(journal->lastRead.begin(), journal->lastRead.end(),
                                   [&](const LastReadReplacement& r) { return r.path == old.path; });
    if (keeping && same != journal->lastRead.end()) continue;
    // The back-up beside the file a followed link led to goes only when
    // this run follows a link there too: a run trusts no other path
    // outside the directories it searches (see loadJournal). Otherwise it
    // stays where it is, until a run that keeps back-ups replaces it.
    if (!old.link.empty() && (same == journal->lastRead.end() || same->link.empty())) continue;
    journal->staleLastReadBackups.push_back(lastReadBackupOf(old.path));
  }
  for (const std::string& name : previous.tagNames) {
    const bool replaced = keeping && std::find(journal->tagNames.begin(), journal->tagNames.end(),
                                               name) != journal->tagNames.end();
    if (!replaced) journal->staleTagBackups.push_back(name);
  }
}

bool removeStaleBackups(const RunJournal& journal) {
  Env* e = env();
  bool done = true;
  done = stepsByDirectory(journal.staleLastReadBackups, [&](const std::string& path) {
           if (const int rc = e->deleteFile(path); rc != 0 && rc != ENOENT) {
             consolePrintf("Error %d deleting \"%s\"\n", rc, printableText(path).c_str());
             done = false;
           }
         }) && done;
  deleteTagBackups(journal.staleTagBackups, kTagBackupDirectory);
  // A run that keeps back-ups puts its own record in the place of the old
  // one; with /K the old one goes, since its back-ups are gone.
  if (journal.staleRecord && !journal.keepsBackups()) {
    if (const int rc = e->deleteFile(kRecordName); rc != 0 && rc != ENOENT) {
      consolePrintf("Error %d deleting \"%s\"\n", rc, kRecordName);
      return false;
    }
    if (const int rc = e->flushDirectory(kBoardDirectory)) {
      consolePrintf("Error %d flushing the board directory\n", rc);
      return false;
    }
  }
  return done;
}

void settleOfflineTags(const RunJournal& journal) {
  if (journal.keepsBackups()) {
    setAsideOfflineTags(journal.tagNames, kTagBackupDirectory);
  } else {
    deleteOfflineTags(journal.tagNames);  // a tag already gone is what was wanted
  }
}

int finishJournal(const RunJournal& journal) {
  if (!journal.keepsBackups()) return removeJournal();
  Env* e = env();
  if (const int rc = e->renameReplace(kJournalName, kRecordName); rc != 0 && rc != ENOENT) {
    return rc;
  }
  return e->flushDirectory(kBoardDirectory);
}

}  // namespace winnow
