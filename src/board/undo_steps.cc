// The steps of an undo (see undo_steps.h).
#include "board/undo_steps.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "board/board_files.h"
#include "board/file_checks.h"
#include "board/last_pack.h"
#include "msgbase/last_read.h"
#include "pack/offline_tags.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/replacement_file.h"
#include "platform/scoped.h"

namespace winnow {
namespace {

std::string quoted(const std::string& path) {
  std::string q = "\"";
  q += printableText(path);
  q += '"';
  return q;
}

// 0 with *there and *size (a name that is no regular file has no size:
// it counts as there, of size UINT64_MAX), or the error.
int sizeOf(const std::string& path, bool* there, uint64_t* size) {
  ScopedFile file;
  const int rc = env()->openReadOnly(path, file.out());
  *there = rc != ENOENT;
  *size = UINT64_MAX;
  if (rc == ENOENT) return 0;
  if (rc == EISDIR || rc == EINVAL) return 0;
  if (rc != 0) return rc;
  return env()->fileSize(file.get(), size);
}

// One half of the pair: the pack left the new file under the board's
// name and the old one under the back-up name; put back by hand, the old
// one is under the board's name, and the back-up name is free or still
// holds the same file (put back as a copy). A packed file of the same
// bytes as the old one (both empty, say) may be either.
std::string checkHalf(const char* name, const char* backup, const FileFingerprint& packed,
                      const FileFingerprint& original, int* error) {
  bool packedHere = false;
  bool same = false;
  if ((*error = fileIs(name, packed, &packedHere)) != 0) {
    return std::string("reading ") + quoted(name);
  }
  if (packedHere) {
    if ((*error = fileIs(backup, original, &same)) != 0)
      return std::string("reading ") + quoted(backup);
    if (same) return "";
  }
  if ((*error = fileIs(name, original, &same)) != 0) return std::string("reading ") + quoted(name);
  if (!same) {
    return packedHere ? quoted(backup) + " is not the file the last pack replaced"
                      : quoted(name) + " is not the file the last pack left";
  }
  // Put back by hand, renamed (the back-up name is free) or copied (the
  // back-up is still the original).
  const bool backupThere = exists(backup, error);
  if (*error != 0) return std::string("looking for ") + quoted(backup);
  if (!backupThere) return "";
  if ((*error = fileIs(backup, original, &same)) != 0) {
    return std::string("reading ") + quoted(backup);
  }
  return same ? "" : quoted(backup) + " is not the file the last pack replaced";
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether `path` holds what `expected` describes: by its content where the
// record has a hash of it; before version 3, by its size alone (the record
// kept no more of a last-read file's original). 0, or the error.
int holds(const std::string& path, const FileFingerprint& expected, bool* same) {
  if (expected.hashed) return fileIs(path, expected, same);
  bool there = false;
  uint64_t size = 0;
  const int rc = sizeOf(path, &there, &size);
  *same = rc == 0 && there && size == expected.size;
  return rc;
}

// The pair, each half only where its step is not done yet once the undo
// has begun (`begun`): its back-up still there.
std::string checkPair(const RunJournal& record, bool begun, int* error) {
  const struct {
    const char* name;
    const char* backup;
    const FileFingerprint& packed;
    const FileFingerprint& original;
  } halves[] = {{kUsersName, kOldUsersName, record.newUsers, record.oldUsers},
                {kIndexName, kOldIndexName, record.newIndex, record.oldIndex}};
  for (const auto& half : halves) {
    if (begun) {
      const bool backupThere = exists(half.backup, error);
      if (*error != 0) return std::string("looking for ") + quoted(half.backup);
      if (!backupThere) continue;  // put back already
    }
    if (std::string why = checkHalf(half.name, half.backup, half.packed, half.original, error);
        !why.empty()) {
      return why;
    }
  }
  return "";
}

// Last-read entry i: the pack left its renumbered bytes under its name and
// the original as its back-up; put back by hand, the original is under its
// name and there is no back-up. Once the undo has begun, an entry whose
// back-up is gone was put back already.
std::string checkLastRead(const RunJournal& record, size_t i, bool begun, int* error) {
  const LastReadReplacement& r = record.lastRead[i];
  const std::string backup = lastReadBackupOf(r.path);
  bool backupThere = false;
  uint64_t backupSize = 0;
  if ((*error = sizeOf(backup, &backupThere, &backupSize)) != 0) {
    return std::string("reading ") + quoted(backup);
  }
  if (begun && !backupThere) return "";
  bool same = false;
  if ((*error = fileIs(r.path, record.renumberedOf(i), &same)) != 0) {
    return std::string("reading ") + quoted(r.path);
  }
  if (same) {
    if (backupThere && (*error = holds(backup, record.originalOf(i), &same)) != 0) {
      return std::string("reading ") + quoted(backup);
    }
    if (!backupThere || !same) return quoted(backup) + " is not the file the last pack kept";
    return "";
  }
  if (backupThere) return quoted(r.path) + " is not the file the last pack left";
  if ((*error = holds(r.path, record.originalOf(i), &same)) != 0) {
    return std::string("reading ") + quoted(r.path);
  }
  return same ? "" : quoted(r.path) + " is not the file the last pack left";
}

// Every last-read file of the directories a pack searches must be one the
// record lists (renumbered, or left out of step): a message base made since
// the pack holds pointers into the packed order, which the undo would not
// put back. A file of fewer than 4 bytes holds no pointer, and one behind a
// link the owner rule refuses (or in a default directory so reached) was
// left alone by the pack too.
std::string checkUnlisted(const RunJournal& record, int* error) {
  if (!record.updateLastRead) return "";
  std::vector<std::string> listed = record.skippedLastRead;
  for (const LastReadReplacement& r : record.lastRead)
    listed.push_back(r.link.empty() ? r.path : r.link);
  uint32_t failures = 0;
  bool usesDefault = false;
  std::string held;  // the lines on over-long variables belong to a pack
  const std::vector<std::string> directories =
      messageBaseDirectories(&failures, &usesDefault, &held);
  Env* e = env();
  for (size_t d = 0; d < directories.size(); ++d) {
    std::string directory = directories[d];
    if (directory.empty() || directory.back() != '\\') directory += '\\';
    Env::LinkVerdict verdict = Env::LinkVerdict::kNotALink;
    if (d == 0 && usesDefault && e->judgeLink(directory, kNoFile, &verdict, nullptr) == 0 &&
        verdict == Env::LinkVerdict::kRefused) {
      continue;
    }
    SearchHandle search = kNoSearch;
    std::string name;
    if (e->findFirst(directory, kLastReadSuffix, &search, &name) != 0) continue;
    std::string unlisted;
    do {
      // A name holding a backslash was left alone by the pack, as here:
      // joined to the directory it would name another file.
      if (!isOwnName(name)) continue;
      const std::string path = directory + name;
      if (contains(listed, path)) continue;
      verdict = Env::LinkVerdict::kNotALink;
      if (e->judgeLink(path, kNoFile, &verdict, nullptr) == 0 &&
          verdict == Env::LinkVerdict::kRefused) {
        continue;
      }
      bool there = false;
      uint64_t size = 0;
      if ((*error = sizeOf(path, &there, &size)) != 0) {
        unlisted = path;
        break;
      }
      if (there && size < 4) continue;
      unlisted = path;
      break;
    } while (e->findNext(search, &name) == 0);
    e->findClose(search);
    if (*error != 0) return std::string("reading ") + quoted(unlisted);
    if (!unlisted.empty()) {
      return quoted(unlisted) + " is a last-read file the last pack did not renumber";
    }
  }
  return "";
}

// The tags the pack set aside: each back-up the one it moved, none back in
// the tag directory beside its back-up, none gone. Once the undo has begun,
// a tag without its back-up was moved back already.
std::string checkTags(const RunJournal& record, bool begun, int* error,
                      std::vector<std::string>* planned) {
  // A pack that set no tag aside left nothing there to check: whatever the
  // tag directory is (a link the owner rule refuses, one that cannot be
  // read), it does not stand in the undo's way.
  if (record.tagNames.empty()) return "";
  std::vector<std::string> tags;
  std::vector<std::string> backups;
  std::string failed;
  if ((*error = listOfflineTags(kTagBackupDirectory, &tags, &backups, &failed)) != 0) {
    return std::string("reading ") + quoted(failed);
  }
  const std::string tagDirectory = "System\\Offline_Tags\\";
  const std::string backupDirectory = std::string("System\\") + kTagBackupDirectory + "\\";
  // A record of an earlier version may name one tag twice (two dropped
  // users of one name): it was set aside once, and is put back once.
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < record.tagNames.size(); ++i) {
    const std::string& name = record.tagNames[i];
    if (!seen.insert(name).second) continue;
    const bool inBackups = contains(backups, name);
    bool inTags = contains(tags, name);
    if (inBackups && inTags) {
      // One file under both names is a move stopped between its link and
      // the deletion of the old name: the back-up is the tag.
      bool same = false;
      if ((*error = tagIsItsBackup(kTagBackupDirectory, name, &same)) != 0) {
        return std::string("reading ") + quoted(backupDirectory + name);
      }
      inTags = !same;
    }
    if (inBackups) planned->push_back(name);
    if (inBackups && inTags) return quoted(tagDirectory + name) + " is there again";
    if (!inBackups && (begun || !inTags)) {
      if (begun) continue;
      return quoted(backupDirectory + name) + " is gone";
    }
    // The back-up, or the tag put back by hand, must hold what the pack
    // set aside (a record before version 3 has no fingerprint of it).
    if (!record.hashed() || i >= record.tagPrints.size()) continue;
    const std::string shown = inBackups ? backupDirectory + name : tagDirectory + name;
    FileFingerprint found;
    if ((*error = fingerprintTagFile(inBackups ? kTagBackupDirectory : "", name, &found.size,
                                     &found.hash)) != 0) {
      if (*error != ENOENT && *error != ELOOP && *error != EINVAL) {
        return std::string("reading ") + quoted(shown);
      }
      *error = 0;
      return quoted(shown) + " is not the file the last pack set aside";
    }
    if (!sameContent(found, record.tagPrints[i])) {
      return quoted(shown) + " is not the file the last pack set aside";
    }
  }
  return "";
}

// The renames still to do, each back-up as it is once the checks passed:
// those the checks found gone were put back already (or by hand). ""
// when each could be looked at, else why not (with *error).
std::string planRenames(const RunJournal& record, int* error, UndoPlan* plan) {
  // The pair, in the board's directory, held from here to its renames.
  for (const auto& [backup, name] :
       {std::pair{kOldUsersName, kUsersName}, std::pair{kOldIndexName, kIndexName}}) {
    FileState judged;
    const int rc = env()->pathState(backup, /*followLinks=*/false, &judged);
    if (rc == ENOENT) continue;
    if (rc != 0) {
      *error = rc;
      return std::string("looking for ") + quoted(backup);
    }
    plan->renames.push_back({backup, name, judged, kNoFile, std::string(), std::string(),
                             std::make_shared<HeldFile>(), std::make_shared<HeldFile>()});
    UndoPlan::Rename& step = plan->renames.back();
    for (const auto& [held, heldAs] :
         {std::pair{step.heldBackup.get(), backup}, std::pair{step.heldName.get(), name}}) {
      if (const int heldError = held->hold(heldAs); heldError != 0) {
        *error = heldError;
        return std::string("opening ") + quoted(heldAs) + " for the undo" +
               (heldError == kHeldElsewhere ? ": another program has it open" : "");
      }
    }
  }
  // Each last-read back-up, through its directory's handle, which the
  // steps go on using.
  for (const LastReadReplacement& r : record.lastRead) {
    const std::string backup = lastReadBackupOf(r.path);
    UndoPlan::Rename step{
        backup,  r.path, FileState{}, kNoFile, nameInDirectory(backup), nameInDirectory(r.path),
        nullptr, nullptr};
    int rc = plan->directories.open(directoryOfPath(r.path), &step.dir);
    if (rc == 0)
      rc = env()->pathStateAt(step.dir, step.backupInDir, /*followLinks=*/false, &step.judged);
    if (rc == ENOENT) continue;
    if (rc != 0) {
      *error = rc;
      return std::string("looking for ") + quoted(backup);
    }
    plan->renames.push_back(std::move(step));
  }
  return "";
}

// The steps of `plan`. True when every one went through; *other is set
// when one found what the checks had not, named and left as found.
bool putBack(const RunJournal& record, const UndoPlan& plan, bool* other) {
  Env* e = env();
  bool done = true;
  // A board may keep thousands of message bases: each step is found by
  // its back-up's name at once.
  std::unordered_map<std::string, const UndoPlan::Rename*> byBackup;
  for (const UndoPlan::Rename& r : plan.renames) byBackup.emplace(r.backup, &r);
  auto planned = [&](const std::string& backup) -> const UndoPlan::Rename* {
    const auto found = byBackup.find(backup);
    return found == byBackup.end() ? nullptr : found->second;
  };
  auto restore = [&](const std::string& backup, const std::string& name) {
    const UndoPlan::Rename* step = planned(backup);
    // A planned last-read step looks, and renames, in the directory it was
    // judged in; the rest by name.
    const bool inDir = step != nullptr && step->dir != kNoFile;
    FileState now;
    int error = inDir ? e->pathStateAt(step->dir, step->backupInDir, /*followLinks=*/false, &now)
                      : e->pathState(backup, /*followLinks=*/false, &now);
    if (error != 0 && error != ENOENT) {
      consolePrintf("Error %d looking for %s\n", shownError(error), quoted(backup).c_str());
      done = false;
      return;
    }
    const bool there = error == 0;
    if (step == nullptr) {
      // Put back already when checked: a back-up there now came since, and
      // nobody judged it.
      if (there) {
        consolePrintf("%s was not there when the board was checked: left as it is\n",
                      quoted(backup).c_str());
        *other = true;
      }
      return;
    }
    if (!there) {
      consolePrintf("%s is gone since the board was checked: %s not put back\n",
                    quoted(backup).c_str(), quoted(name).c_str());
      *other = true;
      return;
    }
    if (!now.sameFileUnchanged(step->judged) || now.link != step->judged.link) {
      consolePrintf("%s is not the file the board was checked with: left as it is\n",
                    quoted(backup).c_str());
      *other = true;
      return;
    }
    if (step->heldBackup != nullptr && step->heldBackup->held()) {
      // The file it replaces is let go just before: a hold of its own would
      // refuse the rename over it.
      if (step->heldName != nullptr) (void)step->heldName->release();
      error = step->heldBackup->rename(name, /*replace=*/true);
    } else {
      error = inDir ? e->renameAt(step->dir, step->backupInDir, step->dir, step->nameInDir,
                                  /*replace=*/true)
                    : e->renameReplace(backup, name);
    }
    if (error == ENOENT) {
      consolePrintf("%s is gone since the board was checked: %s not put back\n",
                    quoted(backup).c_str(), quoted(name).c_str());
      *other = true;
    } else if (error != 0) {
      consolePrintf("Error %d renaming %s\n", shownError(error), quoted(backup).c_str());
      done = false;
    }
  };
  restore(kOldUsersName, kUsersName);
  restore(kOldIndexName, kIndexName);
  // The pair is let go: nothing after this renames it.
  for (const UndoPlan::Rename& r : plan.renames) {
    if (r.heldBackup != nullptr) (void)r.heldBackup->release();
    if (r.heldName != nullptr) (void)r.heldName->release();
  }
  if (const int rc = e->flushDirectory(kBoardDirectory)) {
    consolePrintf("Error %d flushing the board directory\n", shownError(rc));
    done = false;
  }
  // The last-read files, each directory flushed through its handle after
  // its last rename; a directory with no step planned had nothing renamed.
  std::string directory;
  FileHandle handle = kNoFile;
  auto flush = [&] {
    if (handle == kNoFile) return;
    if (const int rc = e->flushOpenDirectory(handle)) {
      consolePrintf(last_read_text::kDirectoryFlushFailed, shownError(rc),
                    printableText(directory).c_str());
      done = false;
    }
    handle = kNoFile;
  };
  for (const LastReadReplacement& r : record.lastRead) {
    if (const std::string next = directoryOfPath(r.path) + '\\'; next != directory) {
      flush();
      directory = next;
    }
    const std::string backup = lastReadBackupOf(r.path);
    if (const UndoPlan::Rename* step = planned(backup); step != nullptr && step->dir != kNoFile) {
      handle = step->dir;
    }
    restore(backup, r.path);
  }
  flush();
  std::string failed;
  std::vector<std::string> gone;
  if (const int rc = restoreOfflineTags(plan.tags, kTagBackupDirectory, &failed, &gone)) {
    consolePrintf("Error %d putting back the offline tags (%s)\n", shownError(rc),
                  quoted(failed).c_str());
    done = false;
  }
  for (const std::string& name : gone) {
    consolePrintf("%s is gone since the board was checked: the tag not put back\n",
                  quoted(std::string("System\\") + kTagBackupDirectory + "\\" + name).c_str());
    *other = true;
  }
  return done;
}

}  // namespace

std::string whyNotUndoable(const RunJournal& record, int* error, UndoPlan* plan) {
  *error = 0;
  if (!record.keepsBackups()) return "packed with /K: nothing to put back";
  if (std::string why = checkPair(record, /*begun=*/false, error); !why.empty()) return why;
  for (size_t i = 0; i < record.lastRead.size(); ++i) {
    if (std::string why = checkLastRead(record, i, /*begun=*/false, error); !why.empty()) {
      return why;
    }
  }
  if (std::string why = checkUnlisted(record, error); !why.empty()) return why;
  UndoPlan found;
  if (std::string why = checkTags(record, /*begun=*/false, error, &found.tags); !why.empty()) {
    return why;
  }
  if (plan == nullptr) return "";
  *plan = std::move(found);
  return planRenames(record, error, plan);
}

std::string whyNotFinishable(const RunJournal& record, int* error, UndoPlan* plan) {
  *error = 0;
  if (!record.keepsBackups()) return "packed with /K: nothing to put back";
  if (std::string why = checkPair(record, /*begun=*/true, error); !why.empty()) return why;
  for (size_t i = 0; i < record.lastRead.size(); ++i) {
    if (std::string why = checkLastRead(record, i, /*begun=*/true, error); !why.empty()) {
      return why;
    }
  }
  *plan = UndoPlan{};
  if (std::string why = checkTags(record, /*begun=*/true, error, &plan->tags); !why.empty()) {
    return why;
  }
  return planRenames(record, error, plan);
}

UndoCommit beginUndo(int* error) {
  Env* e = env();
  // From the rename on, the undo is finished by the next one.
  if ((*error = e->renameNoReplace(kRecordName, kUndoRecordName)) != 0) {
    return UndoCommit::kNotBegun;
  }
  if ((*error = e->flushDirectory(kBoardDirectory)) != 0) {
    // Not known to be on the disk: taken back, as if never begun.
    if (e->renameNoReplace(kUndoRecordName, kRecordName) != 0) return UndoCommit::kUnsure;
    return UndoCommit::kTakenBack;
  }
  return UndoCommit::kBegun;
}

UndoFinish finishUndo(const RunJournal& record, const UndoPlan& plan, int* error) {
  *error = 0;
  bool other = false;
  if (!putBack(record, plan, &other)) return UndoFinish::kStepsLeft;
  Env* e = env();
  int rc = e->deleteFile(kUndoRecordName);
  if (rc == 0 || rc == ENOENT) rc = e->flushDirectory(kBoardDirectory);
  *error = rc;
  if (rc != 0) return UndoFinish::kRecordStays;
  // What was found instead is not the undo's to judge again: a later undo
  // would take a step it could not take for done.
  return other ? UndoFinish::kFoundOther : UndoFinish::kDone;
}

}  // namespace winnow
