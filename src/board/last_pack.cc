// The record of the last pack and its back-ups (see last_pack.h).
#include "board/last_pack.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "board/board_files.h"
#include "board/held_file.h"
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
  // Tens of thousands of names on either side: each is looked up in a
  // table of this run's, not searched for in the list.
  std::unordered_set<std::string_view> setAside;
  if (keeping) {
    setAside.reserve(journal->tagNames.size());
    for (const std::string& name : journal->tagNames) setAside.insert(name);
  }
  for (const std::string& name : previous.tagNames) {
    if (!setAside.contains(name)) journal->staleTagBackups.push_back(name);
  }
}

namespace {

// The working path of the directory a journal's path lies in, as the
// search wrote it: its backslash ends it.
std::string directoryOf(const std::string& path) { return directoryOfPath(path) + '\\'; }

// The working path of the default message-base directory when the run
// searches it, else "".
std::string defaultBasePath() {
  uint32_t failures = 0;
  bool usesDefault = false;
  std::string held;  // lines on over-long variables belong to a renumbering
  const std::vector<std::string> bases = messageBaseDirectories(&failures, &usesDefault, &held);
  std::string defaultPath;
  if (usesDefault && !bases.empty()) {
    defaultPath = bases[0];
    if (defaultPath.empty() || defaultPath.back() != '\\') defaultPath += '\\';
  }
  return defaultPath;
}

// Opens the directory `directory` in `opened` (once: a second ask gets the
// same handle) and judges it: the default message-base directory, which
// the sysop did not name, is worked in only as the owner rule lets the run
// follow it, as when a run searched it. 0 with *dir set, and *refused when
// it may not be worked in; or the error of the open or the judgement.
int openToWorkIn(OpenDirectories* opened, const std::string& directory,
                 const std::string& defaultPath, FileHandle* dir, bool* refused) {
  *refused = false;
  int error = opened->open(directory, dir);
  Env::LinkVerdict verdict = Env::LinkVerdict::kNotALink;
  if (error == 0) error = env()->judgeLink(directory, *dir, &verdict, nullptr);
  if (error == 0 && directory == defaultPath && verdict == Env::LinkVerdict::kRefused) {
    *refused = true;
  }
  return error;
}

// One deletion of a back-up in an open directory: through its hold when
// it has one (Env::deleteHeldAt), else by its name.
struct Deletion {
  FileHandle dir = kNoFile;
  std::string name;
  FileHandle held = kNoFile;
  int result = 0;
};

// How many deletions go side by side where the Env takes calls from
// threads: each waits for the file system to free the file's blocks, and
// the waits of files in different places overlap.
constexpr size_t kDeletionThreads = 8;

// Carries out every deletion, each result in its entry. Where the Env
// takes calls from threads they go side by side, all done when this
// returns; any other Env sees them one after another, in order.
void carryOut(std::vector<Deletion>* deletions) {
  Env* e = env();
  auto one = [e](Deletion& d) {
    d.result =
        d.held != kNoFile ? e->deleteHeldAt(d.held, d.dir, d.name) : e->deleteFileAt(d.dir, d.name);
    d.held = kNoFile;
  };
  if (deletions->size() < 2 || !e->takesCallsFromThreads()) {
    for (Deletion& d : *deletions) one(d);
    return;
  }
  std::atomic<size_t> next{0};
  auto serve = [&] {
    for (size_t i = next++; i < deletions->size(); i = next++) one((*deletions)[i]);
  };
  std::vector<std::thread> workers;
  try {
    while (workers.size() + 1 < kDeletionThreads && workers.size() + 1 < deletions->size()) {
      workers.emplace_back(serve);
    }
  } catch (const std::system_error&) {
    // Fewer threads than wanted: this one and those started do the rest.
  }
  serve();
  for (std::thread& worker : workers) worker.join();
}

bool removeStaleBackups(const RunJournal& journal, HeldLastReadBackups* held) {
  Env* e = env();
  bool done = held->remove(journal.staleLastReadBackups);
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

// The last-read back-ups of the pack before that this run no longer keeps
// are deleted through the handle of their directory, which is opened once and
// then flushed through that handle: a directory renamed or exchanged under
// its name meanwhile is never the one reached. A back-up `held` holds goes
// through its hold, so that a name exchanged since is refused, never
// another file deleted; so do the held back-ups the run's own take the
// place of, whose failures the step that puts the run's own in place
// meets again and names. Every deletion is done before the first
// directory is flushed. False, with a line, when one could not go.
bool HeldLastReadBackups::remove(const std::vector<std::string>& paths) {
  if (paths.empty() && held_.empty()) return true;
  Env* e = env();
  const std::string defaultPath = paths.empty() ? std::string() : defaultBasePath();

  struct Group {
    std::string directory;
    FileHandle dir = kNoFile;
    int error = 0;
    bool refused = false;
    size_t begin = 0;
    size_t end = 0;
    size_t firstDeletion = 0;
  };
  std::vector<Group> groups;
  std::vector<Deletion> deletions;
  auto holdOf = [&](const std::string& path) {
    for (Held& h : held_) {
      if (h.file != kNoFile && h.path == path) {
        const FileHandle file = h.file;
        h.file = kNoFile;
        return file;
      }
    }
    return kNoFile;
  };
  size_t i = 0;
  while (i < paths.size()) {
    Group g;
    g.directory = directoryOf(paths[i]);
    g.begin = i;
    while (i < paths.size() && directoryOf(paths[i]) == g.directory) ++i;
    g.end = i;
    g.error = openToWorkIn(&directories_, g.directory, defaultPath, &g.dir, &g.refused);
    g.firstDeletion = deletions.size();
    if (g.error == 0 && !g.refused) {
      for (size_t k = g.begin; k < g.end; ++k) {
        deletions.push_back(Deletion{g.dir, nameInDirectory(paths[k]), holdOf(paths[k]), 0});
      }
    }
    groups.push_back(std::move(g));
  }
  for (Held& h : held_) {
    if (h.file == kNoFile) continue;
    deletions.push_back(Deletion{h.dir, nameInDirectory(h.path), h.file, 0});
    h.file = kNoFile;
  }
  held_.clear();
  carryOut(&deletions);

  bool done = true;
  for (const Group& g : groups) {
    if (g.refused) {
      consolePrintf(last_read_text::kDirectoryLinkRefused, printableText(g.directory).c_str());
      done = false;
      continue;
    }
    for (size_t k = g.begin; k < g.end; ++k) {
      const int rc = g.error != 0 ? g.error : deletions[g.firstDeletion + (k - g.begin)].result;
      if (rc != 0 && rc != ENOENT) {
        consolePrintf("Error %d deleting \"%s\"\n", shownError(rc),
                      printableText(paths[k]).c_str());
        done = false;
      }
    }
    if (g.error != 0) continue;
    if (const int rc = e->flushOpenDirectory(g.dir)) {
      consolePrintf(last_read_text::kDirectoryFlushFailed, shownError(rc),
                    printableText(g.directory).c_str());
      done = false;
    }
  }
  return done;
}

std::string HeldLastReadBackups::hold(const RunJournal& journal) {
  release();
  std::vector<std::string> paths = journal.staleLastReadBackups;
  // Beside a file a followed link led to, the back-up is left to the
  // renaming of that file, which works in the directory it was found in:
  // a directory opened here by that path could be another by now.
  if (journal.keepsBackups()) {
    for (const LastReadReplacement& r : journal.lastRead) {
      if (r.link.empty()) paths.push_back(lastReadBackupOf(r.path));
    }
  }
  if (paths.empty()) return std::string();
  Env* e = env();
  const std::string defaultPath = defaultBasePath();
  std::string directory;
  FileHandle dir = kNoFile;
  bool workable = false;
  for (const std::string& path : paths) {
    if (directoryOf(path) != directory) {
      directory = directoryOf(path);
      bool refused = false;
      workable =
          openToWorkIn(&directories_, directory, defaultPath, &dir, &refused) == 0 && !refused;
    }
    // A directory that cannot be worked in now is named by the step after
    // the commit, which tries it again.
    if (!workable) continue;
    FileHandle file = kNoFile;
    int error = 0;
    for (int tried = 1;; ++tried) {
      error = e->openForRenameAt(dir, nameInDirectory(path), &file);
      if (error != kHeldElsewhere || tried == kHoldTries) break;
      e->waitMilliseconds(kHoldWaitMilliseconds);
    }
    // Absent is nothing to hold, and nothing to delete.
    if (error == ENOENT) continue;
    if (error != 0) {
      release();
      return "\nError " + std::to_string(shownError(error)) + " opening \"" + printableText(path) +
             "\" for its deletion" +
             (error == kHeldElsewhere ? ": another program has it open" : "");
    }
    held_.push_back(Held{path, dir, file});
  }
  return std::string();
}

void HeldLastReadBackups::release() {
  for (Held& h : held_) {
    if (h.file != kNoFile) (void)env()->close(h.file);
  }
  held_.clear();
  directories_ = OpenDirectories();
}

bool settleBackups(const RunJournal& journal, HeldLastReadBackups* held) {
  HeldLastReadBackups none;
  const bool removed = removeStaleBackups(journal, held != nullptr ? held : &none);
  settleOfflineTags(journal);
  return removed;
}

}  // namespace winnow
