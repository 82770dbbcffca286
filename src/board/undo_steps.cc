// The steps of an undo (see undo_steps.h).
#include "board/undo_steps.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "board/board_files.h"
#include "board/file_checks.h"
#include "board/last_pack.h"
#include "msgbase/last_read.h"
#include "pack/offline_tags.h"
#include "platform/console.h"
#include "platform/env.h"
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
// holds the same file (put back as a copy).
std::string checkHalf(const char* name, const char* backup, const FileFingerprint& packed,
                      const FileFingerprint& original, int* error) {
  bool same = false;
  if ((*error = fileIs(name, packed, &same)) != 0) return std::string("reading ") + quoted(name);
  if (same) {
    if ((*error = fileIs(backup, original, &same)) != 0) return std::string("reading ") + quoted(backup);
    if (!same) return quoted(backup) + " is not the file the last pack replaced";
    return "";
  }
  if ((*error = fileIs(name, original, &same)) != 0) return std::string("reading ") + quoted(name);
  if (!same) return quoted(name) + " is not the file the last pack left";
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

// The steps of an undo that has begun, each done only where it is not done
// yet. True when every one went through.
bool putBack(const RunJournal& record) {
  Env* e = env();
  bool done = true;
  auto restore = [&](const std::string& backup, const std::string& name) {
    int error = 0;
    if (!exists(backup, &error) && error == 0) return;  // put back already
    if (error == 0) error = e->renameReplace(backup, name);
    if (error != 0 && error != ENOENT) {
      consolePrintf("Error %d renaming %s\n", error, quoted(backup).c_str());
      done = false;
    }
  };
  restore(kOldUsersName, kUsersName);
  restore(kOldIndexName, kIndexName);
  if (const int rc = e->flushDirectory(kBoardDirectory)) {
    consolePrintf("Error %d flushing the board directory\n", rc);
    done = false;
  }
  std::vector<std::string> lastRead;
  for (const LastReadReplacement& r : record.lastRead) lastRead.push_back(r.path);
  done = stepsByDirectory(lastRead, [&](const std::string& path) {
           restore(lastReadBackupOf(path), path);
         }) && done;
  std::string failed;
  if (const int rc = restoreOfflineTags(record.tagNames, kTagBackupDirectory, &failed)) {
    consolePrintf("Error %d putting back the offline tags (%s)\n", rc, quoted(failed).c_str());
    done = false;
  }
  return done;
}

}  // namespace

std::string whyNotUndoable(const RunJournal& record, int* error) {
  *error = 0;
  if (!record.keepsBackups()) return "the last pack kept no back-ups (/K)";
  if (std::string why = checkHalf(kUsersName, kOldUsersName, record.newUsers, record.oldUsers,
                                  error);
      !why.empty()) {
    return why;
  }
  if (std::string why = checkHalf(kIndexName, kOldIndexName, record.newIndex,
                                  record.oldIndex, error);
      !why.empty()) {
    return why;
  }
  for (const LastReadReplacement& r : record.lastRead) {
    const std::string backup = lastReadBackupOf(r.path);
    bool backupThere = false;
    uint64_t backupSize = 0;
    if ((*error = sizeOf(backup, &backupThere, &backupSize)) != 0) {
      return std::string("reading ") + quoted(backup);
    }
    bool same = false;
    if ((*error = fileIs(r.path, {r.size, r.crc}, &same)) != 0) {
      return std::string("reading ") + quoted(r.path);
    }
    if (same) {
      if (!backupThere || backupSize != r.originalSize) {
        return quoted(backup) + " is not the file the last pack kept";
      }
      continue;
    }
    // Put back by hand: the original's size under its name, no back-up.
    bool there = false;
    uint64_t size = 0;
    if ((*error = sizeOf(r.path, &there, &size)) != 0) return std::string("reading ") + quoted(r.path);
    if (backupThere || !there || size != r.originalSize) {
      return quoted(r.path) + " is not the file the last pack left";
    }
  }
  std::vector<std::string> tags;
  std::vector<std::string> backups;
  std::string failed;
  if ((*error = listOfflineTags(kTagBackupDirectory, &tags, &backups, &failed)) != 0) {
    return std::string("reading ") + quoted(failed);
  }
  for (const std::string& name : record.tagNames) {
    if (contains(backups, name) && contains(tags, name)) {
      std::string tag = "System\\Offline_Tags\\";
      tag += name;
      return quoted(tag) + " is there again";
    }
  }
  return "";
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

UndoFinish finishUndo(const RunJournal& record, int* error) {
  *error = 0;
  if (!putBack(record)) return UndoFinish::kStepsLeft;
  Env* e = env();
  int rc = e->deleteFile(kUndoRecordName);
  if (rc == 0 || rc == ENOENT) rc = e->flushDirectory(kBoardDirectory);
  *error = rc;
  return rc != 0 ? UndoFinish::kRecordStays : UndoFinish::kDone;
}

}  // namespace winnow
