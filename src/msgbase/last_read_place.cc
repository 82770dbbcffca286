// The second half of a renumbering, once the run has committed: the held
// lines printed and each replacement renamed over its file (its original
// kept as a back-up when asked), each directory flushed after its last;
// the same renames when a later run completes a journal's replacements;
// and the removal of every replacement of a run that gives up instead.
#include "msgbase/last_read.h"

#include <cerrno>
#include <string>
#include <vector>

#include "msgbase/last_read_internal.h"
#include "platform/console.h"
#include "platform/replacement_file.h"

namespace winnow {

using last_read_detail::shown;

namespace {

// Puts a prepared replacement in its file's place. With a backupSuffix the
// original first gets its back-up name as a second name, so that the
// rename leaves it under that name alone: the file's name holds the
// original or the new bytes throughout. While the replacement exists the
// name holds the original, so a back-up already there (of an earlier run,
// or linked by an interrupted one) goes first. A file system without hard
// links gets the original renamed to its back-up name instead. 0, or the
// error of the step that failed.
int placeReplacement(const LastReadReplacement& r, const char* backupSuffix) {
  Env* e = env();
  if (backupSuffix != nullptr) {
    const std::string backup = r.path + backupSuffix;
    int error = e->deleteFile(backup);
    if (error != 0 && error != ENOENT) return error;
    error = e->linkFile(r.path, backup);
    if (error == EPERM || error == EOPNOTSUPP || error == EMLINK) {
      // A file system without hard links keeps the original by its rename;
      // anything but a regular file under the name (a directory put there
      // since) is no original to keep, and the rename below names it.
      FileState state;
      if (e->pathState(r.path, /*followLinks=*/false, &state) == 0 && !state.regular) {
        return e->renameReplace(r.temporary, r.path);
      }
      error = e->renameReplace(r.path, backup);
    }
    // ENOENT: renamed to the back-up already, on a file system without
    // hard links, by a run that was interrupted.
    if (error != 0 && error != ENOENT) return error;
  }
  return e->renameReplace(r.temporary, r.path);
}

}  // namespace

bool LastReadRenumbering::putInPlace(const char* backupSuffix) {
  bool placed = true;
  size_t printed = 0;
  auto printUpTo = [&](size_t at) {
    if (at > printed) consolePrintf("%.*s", static_cast<int>(at - printed), held_.data() + printed);
    printed = at;
  };
  for (const Step& step : steps_) {
    printUpTo(step.at);
    if (step.rename) {
      const LastReadReplacement& r = replacements_[step.index];
      if (const int error = placeReplacement(r, backupSuffix)) {
        consolePrintf(last_read_text::kReplaceFailed, error, shown(r.path).c_str());
        noteFailure();
        placed = false;
        --result_.filesRewritten;
      }
    } else if (const int error = env()->flushDirectory(step.directory)) {
      consolePrintf(last_read_text::kDirectoryFlushFailed, error, shown(step.directory).c_str());
      noteFailure();
      placed = false;
    }
  }
  printUpTo(held_.size());
  steps_.clear();
  replacements_.clear();
  written_.clear();
  return placed;
}

bool completeReplacements(const std::vector<LastReadReplacement>& replacements,
                          const char* backupSuffix) {
  bool complete = true;
  auto flushDirectory = [&](const std::string& directory) {
    if (const int error = env()->flushDirectory(directory)) {
      consolePrintf(last_read_text::kDirectoryFlushFailed, error, shown(directory).c_str());
      complete = false;
    }
  };
  std::string directory;
  for (const LastReadReplacement& r : replacements) {
    // The working path the replacement was prepared in, as the search
    // wrote it: its backslash ends it.
    if (const std::string next = directoryOfPath(r.path) + '\\'; next != directory) {
      if (!directory.empty()) flushDirectory(directory);
      directory = next;
    }
    // A replacement that is gone was put in place already (and the
    // original kept then).
    bool pending = true;
    if (backupSuffix != nullptr) {
      if (const int error = env()->pathExists(r.temporary, &pending)) {
        consolePrintf(last_read_text::kReplaceFailed, error, shown(r.path).c_str());
        complete = false;
        continue;
      }
    }
    if (!pending) continue;
    if (const int error = placeReplacement(r, backupSuffix); error != 0 && error != ENOENT) {
      consolePrintf(last_read_text::kReplaceFailed, error, shown(r.path).c_str());
      complete = false;
    }
  }
  if (!directory.empty()) flushDirectory(directory);
  return complete;
}

void LastReadRenumbering::discard() {
  for (const LastReadReplacement& r : replacements_) env()->deleteFile(r.temporary);
  result_.filesRewritten = 0;
  steps_.clear();
  replacements_.clear();
  written_.clear();
  held_.clear();
}

}  // namespace winnow
