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

// The last-read back-ups of the pack before that this run no longer keeps,
// deleted through the handle of their directory, which is opened once and
// then flushed through that handle: a directory renamed or exchanged under
// its name meanwhile is never the one reached. The default message-base
// directory, which the sysop did not name, is worked in only as the owner
// rule lets the run follow it, as when a run searched it. False, with a
// line, when one could not go.
bool removeStaleLastReadBackups(const std::vector<std::string>& paths) {
  if (paths.empty()) return true;
  Env* e = env();
  uint32_t failures = 0;
  bool usesDefault = false;
  std::string held;  // lines on over-long variables belong to a renumbering
  const std::vector<std::string> bases = messageBaseDirectories(&failures, &usesDefault, &held);
  std::string defaultPath;
  if (usesDefault && !bases.empty()) {
    defaultPath = bases[0];
    if (defaultPath.empty() || defaultPath.back() != '\\') defaultPath += '\\';
  }
  bool done = true;
  size_t i = 0;
  while (i < paths.size()) {
    const std::string directory = directoryOfPath(paths[i]) + '\\';
    size_t end = i;
    while (end < paths.size() && directoryOfPath(paths[end]) + '\\' == directory) ++end;
    OpenDirectories opened;
    FileHandle dir = kNoFile;
    int error = opened.open(directory, &dir);
    Env::LinkVerdict verdict = Env::LinkVerdict::kNotALink;
    if (error == 0) error = e->judgeLink(directory, dir, &verdict, nullptr);
    if (error == 0 && directory == defaultPath && verdict == Env::LinkVerdict::kRefused) {
      consolePrintf(last_read_text::kDirectoryLinkRefused, printableText(directory).c_str());
      done = false;
      i = end;
      continue;
    }
    for (; i < end; ++i) {
      const int rc = error != 0 ? error : e->deleteFileAt(dir, nameInDirectory(paths[i]));
      if (rc != 0 && rc != ENOENT) {
        consolePrintf("Error %d deleting \"%s\"\n", shownError(rc),
                      printableText(paths[i]).c_str());
        done = false;
      }
    }
    if (error != 0) continue;
    if (const int rc = e->flushOpenDirectory(dir)) {
      consolePrintf(last_read_text::kDirectoryFlushFailed, shownError(rc),
                    printableText(directory).c_str());
      done = false;
    }
  }
  return done;
}

bool removeStaleBackups(const RunJournal& journal) {
  Env* e = env();
  bool done = removeStaleLastReadBackups(journal.staleLastReadBackups);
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
