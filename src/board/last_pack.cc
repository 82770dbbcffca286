// The record of the last pack and its back-ups (see last_pack.h).
#include "board/last_pack.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "board/board_files.h"
#include "msgbase/last_read.h"
#include "pack/offline_tags.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/replacement_file.h"

namespace winnow {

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

void noteStaleBackups(const RunJournal& previous, RunJournal* journal) {
  journal->staleRecord = true;
  if (!previous.keepsBackups()) return;
  const bool keeping = journal->keepsBackups();
  for (const LastReadReplacement& old : previous.lastRead) {
    // A file this run renumbers and keeps takes its back-up's name itself.
    const auto same =
        std::find_if(journal->lastRead.begin(), journal->lastRead.end(),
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

namespace {

bool removeStaleBackups(const RunJournal& journal) {
  Env* e = env();
  bool done = true;
  done = stepsByDirectory(journal.staleLastReadBackups,
                          [&](const std::string& path) {
                            if (const int rc = e->deleteFile(path); rc != 0 && rc != ENOENT) {
                              consolePrintf("Error %d deleting \"%s\"\n", shownError(rc),
                                            printableText(path).c_str());
                              done = false;
                            }
                          }) &&
         done;
  deleteTagBackups(journal.staleTagBackups, kTagBackupDirectory);
  // A run that keeps back-ups puts its own record in the place of the old
  // one; with /K the old one goes, since its back-ups are gone.
  if (journal.staleRecord && !journal.keepsBackups()) {
    if (const int rc = e->deleteFile(kRecordName); rc != 0 && rc != ENOENT) {
      consolePrintf("Error %d deleting \"%s\"\n", shownError(rc), kRecordName);
      return false;
    }
    if (const int rc = e->flushDirectory(kBoardDirectory)) {
      consolePrintf("Error %d flushing the board directory\n", shownError(rc));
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

}  // namespace

bool settleBackups(const RunJournal& journal) {
  const bool removed = removeStaleBackups(journal);
  settleOfflineTags(journal);
  return removed;
}

}  // namespace winnow
