// The second half of a renumbering, once the run has committed: the held
// lines printed and each replacement renamed over its file (its original
// kept as a back-up when asked), each directory flushed after its last;
// the same renames when a later run completes a journal's replacements;
// and the removal of every replacement of a run that gives up instead.
#include "msgbase/last_read.h"

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/last_read_internal.h"
#include "platform/console.h"
#include "platform/replacement_file.h"

namespace winnow {

using last_read_detail::shown;
using last_read_detail::workingPathOf;

OpenDirectories::~OpenDirectories() { closeAll(); }

OpenDirectories::OpenDirectories(OpenDirectories&& other) noexcept : open_(std::move(other.open_)) {
  other.open_.clear();
}

OpenDirectories& OpenDirectories::operator=(OpenDirectories&& other) noexcept {
  if (this != &other) {
    closeAll();
    open_ = std::move(other.open_);
    other.open_.clear();
  }
  return *this;
}

void OpenDirectories::closeAll() {
  for (const auto& [path, dir] : open_) env()->close(dir);
  open_.clear();
}

int OpenDirectories::open(const std::string& path, FileHandle* dir) {
  std::string key = path;
  while (key.size() > 1 && key.back() == '\\') key.pop_back();
  for (const auto& [name, handle] : open_) {
    if (name == key) {
      *dir = handle;
      return 0;
    }
  }
  FileHandle opened = kNoFile;
  if (const int error = env()->openDirectory(path, &opened)) return error;
  open_.emplace_back(std::move(key), opened);
  *dir = opened;
  return 0;
}

std::string nameInDirectory(const std::string& path) {
  const size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

namespace {

// Puts a prepared replacement in its file's place, in the directory `dir`
// both lie in. With a backupSuffix the original first gets its back-up
// name as a second name, so that the rename leaves it under that name
// alone: the file's name holds the original or the new bytes throughout.
// While the replacement exists the name holds the original, so a back-up
// already there (of an earlier run, or linked by an interrupted one) goes
// first. Where the link is refused as a file system without hard links
// refuses it, the original is renamed to its back-up name instead and the
// replacement then renamed into the name left free; a name found absent
// there was so renamed by a run that was interrupted, and its back-up is
// that original. `held` and `heldTemporaryOf`, when given, are the holds of
// the original and of the replacement (Env::openForRenameAt), through which
// their renames go where holds let a file be replaced; elsewhere
// (Env::replacesHeldFiles false) both are closed here first and set to
// kNoFile. 0, or the error of the step that failed.
int placeReplacement(FileHandle dir, const std::string& name, const std::string& temporaryName,
                     const char* backupSuffix, FileHandle* held = nullptr,
                     FileHandle* heldTemporaryOf = nullptr) {
  Env* e = env();
  const FileHandle original = held != nullptr ? *held : kNoFile;
  FileHandle heldTemporary = heldTemporaryOf != nullptr ? *heldTemporaryOf : kNoFile;
  // A system whose holds keep a file from being linked or replaced
  // (Windows) lets both holds go first: they have done their part, telling
  // before the commit that no other program keeps either file from its
  // renames, and the steps below go by name in the directory's handle.
  if (!e->replacesHeldFiles()) {
    if (original != kNoFile) {
      e->close(original);
      *held = kNoFile;
    }
    if (heldTemporary != kNoFile) {
      e->close(heldTemporary);
      heldTemporary = kNoFile;
      *heldTemporaryOf = kNoFile;
    }
  }
  auto renameReplacement = [&] {
    if (heldTemporary != kNoFile && !e->replacesHeldFiles()) {
      return e->renameHeldAt(heldTemporary, dir, temporaryName, name, /*replace=*/true);
    }
    return e->renameAt(dir, temporaryName, dir, name, /*replace=*/true);
  };
  if (backupSuffix == nullptr) return renameReplacement();
  const std::string backup = name + backupSuffix;
  // The original is kept by a link and the replacement renamed over it,
  // so that its name holds the original or the replacement at every
  // moment; only a link refused as on a file system without them (FAT;
  // the volume's own word is not taken alone, wine's drives deny links
  // they make) has the original renamed to its back-up.
  if (original == kNoFile) {
    // Completing a journal: an original renamed already (on Windows, or on
    // a volume without hard links) is its back-up now, the only copy of
    // the original, which must stay.
    FileState state;
    const int rc = e->pathStateAt(dir, name, /*followLinks=*/false, &state);
    if (rc == ENOENT) return renameReplacement();
    if (rc != 0) return rc;
  }
  int error = e->deleteFileAt(dir, backup);
  if (error != 0 && error != ENOENT) return error;
  error = e->linkAt(dir, name, dir, backup);
  if (error != EPERM && error != EOPNOTSUPP && error != EMLINK) {
    // ENOENT: renamed to the back-up already, on a file system without
    // hard links, by a run that was interrupted.
    if (error != 0 && error != ENOENT) return error;
    return renameReplacement();
  }
  // A file system without hard links keeps the original by its rename;
  // anything but a regular file under the name (a directory put there
  // since) is no original to keep, and the rename below names it.
  if (held != nullptr && *held != kNoFile) {
    error = e->renameHeldAt(*held, dir, name, backup, /*replace=*/true);
  } else {
    FileState state;
    if (e->pathStateAt(dir, name, /*followLinks=*/false, &state) == 0 && !state.regular) {
      return renameReplacement();
    }
    error = e->renameAt(dir, name, dir, backup, /*replace=*/true);
  }
  if (error != 0 && error != ENOENT) return error;
  return renameReplacement();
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
      Place& place = places_[step.index];
      const int error = placeReplacement(place.dir, place.name, place.temporaryName, backupSuffix,
                                         &place.held, &place.heldTemporary);
      release(&place);
      if (error != 0) {
        consolePrintf(last_read_text::kReplaceFailed, shownError(error), shown(r.path).c_str());
        noteFailure();
        placed = false;
        --result_.filesRewritten;
      }
    } else if (const int error = env()->flushOpenDirectory(step.handle)) {
      consolePrintf(last_read_text::kDirectoryFlushFailed, shownError(error),
                    shown(step.directory).c_str());
      noteFailure();
      placed = false;
    }
  }
  printUpTo(held_.size());
  steps_.clear();
  replacements_.clear();
  for (Place& place : places_) release(&place);
  places_.clear();
  written_.clear();
  return placed;
}

namespace {

// Whether a directory of a journal's entries may be worked in: its name
// must lead to the directory opened, and the default message-base
// directory, which the sysop did not name, must be one the owner rule lets
// the run follow, as when the run searched it. 0 with *refused set for a
// link the rule refuses, or the error of the judgement.
int judgeCompletedDirectory(const std::string& workingPath, FileHandle dir, bool isDefault,
                            bool* refused) {
  Env::LinkVerdict verdict = Env::LinkVerdict::kNotALink;
  if (const int error = env()->judgeLink(workingPath, dir, &verdict, nullptr)) return error;
  *refused = isDefault && verdict == Env::LinkVerdict::kRefused;
  return 0;
}

}  // namespace

bool completeReplacements(const std::vector<LastReadReplacement>& replacements,
                          const char* backupSuffix) {
  bool complete = true;
  uint32_t failures = 0;
  bool usesDefault = false;
  std::string held;  // the lines on over-long variables belong to a renumbering
  const std::vector<std::string> bases = messageBaseDirectories(&failures, &usesDefault, &held);
  const std::string defaultPath =
      usesDefault && !bases.empty() ? workingPathOf(bases[0]) : std::string();

  // The replacements come grouped by directory: each group's directory is
  // opened and judged once, before its first rename, and flushed after
  // its last. A directory that cannot be worked in leaves its group's
  // replacements where they are, for a later run.
  size_t i = 0;
  while (i < replacements.size()) {
    // The working path the replacements were prepared in, as the search
    // wrote it: its backslash ends it.
    const std::string directory = directoryOfPath(replacements[i].path) + '\\';
    size_t end = i;
    while (end < replacements.size() &&
           directoryOfPath(replacements[end].path) + '\\' == directory) {
      ++end;
    }
    FileHandle dir = kNoFile;
    bool refused = false;
    OpenDirectories opened;
    int error = opened.open(directory, &dir);
    if (error == 0)
      error = judgeCompletedDirectory(directory, dir, directory == defaultPath, &refused);
    if (error != 0 || refused) {
      if (refused) consolePrintf(last_read_text::kDirectoryLinkRefused, shown(directory).c_str());
      for (; i < end; ++i) {
        if (error != 0) {
          consolePrintf(last_read_text::kReplaceFailed, shownError(error),
                        shown(replacements[i].path).c_str());
        }
      }
      complete = false;
      continue;
    }
    for (; i < end; ++i) {
      const LastReadReplacement& r = replacements[i];
      const std::string name = nameInDirectory(r.path);
      const std::string temporaryName = nameInDirectory(r.temporary);
      // A replacement that is gone was put in place already (and the
      // original kept then).
      if (backupSuffix != nullptr) {
        FileState state;
        const int rc = env()->pathStateAt(dir, temporaryName, /*followLinks=*/false, &state);
        if (rc == ENOENT) continue;
        if (rc != 0) {
          consolePrintf(last_read_text::kReplaceFailed, shownError(rc), shown(r.path).c_str());
          complete = false;
          continue;
        }
      }
      if (const int rc = placeReplacement(dir, name, temporaryName, backupSuffix);
          rc != 0 && rc != ENOENT) {
        consolePrintf(last_read_text::kReplaceFailed, shownError(rc), shown(r.path).c_str());
        complete = false;
      }
    }
    if (const int rc = env()->flushOpenDirectory(dir)) {
      consolePrintf(last_read_text::kDirectoryFlushFailed, shownError(rc),
                    shown(directory).c_str());
      complete = false;
    }
  }
  return complete;
}

void LastReadRenumbering::discard() {
  for (Place& place : places_) {
    // The replacement's own hold goes first: on Windows it would keep the
    // deletion from taking its name at once.
    release(&place);
    env()->deleteFileAt(place.dir, place.temporaryName);
  }
  places_.clear();
  result_.filesRewritten = 0;
  steps_.clear();
  replacements_.clear();
  written_.clear();
  held_.clear();
}

}  // namespace winnow
