// The first half of a renumbering: the search of each message-base
// directory, the judgement of each name met there, and the rewrite of each
// last-read file into a replacement beside it, written whole and flushed,
// with the directory flushed after it. Nothing of the board changes here
// but the replacements; last_read_place.cc puts them in place.
#include "msgbase/last_read.h"

#include <utility>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <system_error>
#include <thread>

#include "msgbase/last_read_internal.h"
#include "platform/console.h"
#include "platform/crc32.h"
#include "platform/progress.h"
#include "platform/replacement_file.h"
#include "platform/scoped.h"
#include "platform/whole_write.h"

namespace winnow {

using last_read_detail::shown;
using last_read_detail::workingPathOf;

namespace {

constexpr size_t kEntrySize = 4;
// A file held elsewhere without the sharing a hold needs (a sharing
// violation on Windows) is tried again this many times in all, this far
// apart: the holds of scanners and indexers are short.
constexpr int kHoldTries = 5;
constexpr int kHoldWaitMilliseconds = 250;

// Env::openForRenameAt, a sharing violation tried again a few times.
int holdForRename(FileHandle dir, const std::string& name, FileHandle* held) {
  Env* e = env();
  for (int tried = 1;; ++tried) {
    const int error = e->openForRenameAt(dir, name, held);
    if (error == 0) return 0;
    if ((error != EAGAIN && error != EWOULDBLOCK) || tried == kHoldTries) return error;
    e->waitMilliseconds(kHoldWaitMilliseconds);
  }
}
// "*.LMR": the pattern the working path is followed by for a search.
constexpr size_t kPatternLength = 5;

}  // namespace

LastReadRenumbering::LastReadRenumbering(const NewPositions& table)
    : oldNewIndex_(table.oldNewIndex), readCount_(table.readCount), keptCount_(table.keptCount) {
  // A readCount of 0 asks for 0 bytes, which fails like any other refusal.
  buffer_ = static_cast<uint8_t*>(env()->allocZeroed(size_t{readCount_} * kEntrySize));
  if (buffer_ == nullptr) {
    hold("%s", last_read_text::kNoBuffer);
    noteFailure();
    return;
  }
  if (checkNewPositions(table) != PositionsCheck::kFit) {
    env()->freeMemory(buffer_);
    buffer_ = nullptr;
    hold("%s", last_read_text::kTableUnfit);
    noteFailure();
    return;
  }
  // Where the Env takes calls from threads, the replacements of a batch of
  // files are written and flushed side by side: most of a replacement's
  // time is the wait for its flush. One buffer per file of a batch; as
  // many as can be had (none: one file at a time, as without threads).
  if (env()->takesCallsFromThreads()) {
    while (moreBuffers_.size() + 1 < kWriters) {
      void* more = env()->allocZeroed(size_t{readCount_} * kEntrySize);
      if (more == nullptr) break;
      moreBuffers_.push_back(static_cast<uint8_t*>(more));
    }
    batched_ = !moreBuffers_.empty();
  }
}

LastReadRenumbering::~LastReadRenumbering() {
  for (Place& place : places_) release(&place);
  for (Pending& pending : batch_) release(&pending);
  releaseBuffers();
}

void LastReadRenumbering::releaseBuffers() {
  if (buffer_ != nullptr) env()->freeMemory(buffer_);
  buffer_ = nullptr;
  for (uint8_t* more : moreBuffers_) env()->freeMemory(more);
  moreBuffers_.clear();
}

void LastReadRenumbering::hold(const char* format, ...) {
  va_list args;
  va_start(args, format);
  appendFormatted(&held_, format, args);
  va_end(args);
}

void LastReadRenumbering::holdFileName(const std::string& name) {
  // The one place that tells the two forms apart: a terminal shows the
  // file in hand on one line that the next overwrites; a log would get
  // every name run together on one line, so it gets one name a line.
  if (consoleOverwritesLines()) {
    hold(last_read_text::kFileName, shown(name).c_str());
  } else {
    hold(last_read_text::kFileNameLine, shown(name).c_str());
  }
}

void LastReadRenumbering::noteFailure() { ++result_.failures; }

void LastReadRenumbering::release(Pending* pending) {
  if (pending->held != kNoFile) env()->close(pending->held);
  if (pending->heldTemporary != kNoFile) env()->close(pending->heldTemporary);
  pending->held = kNoFile;
  pending->heldTemporary = kNoFile;
}

void LastReadRenumbering::release(Place* place) {
  if (place->held != kNoFile) env()->close(place->held);
  if (place->heldTemporary != kNoFile) env()->close(place->heldTemporary);
  place->held = kNoFile;
  place->heldTemporary = kNoFile;
}

void LastReadRenumbering::skip(const std::string& fullName) {
  skipped_.push_back(fullName);
  noteFailure();
}

void LastReadRenumbering::refuse(const char* format, ...) {
  // Printed now, not held: the held lines go with the replacements, and
  // the run stops before its commit with this line as the reason.
  va_list args;
  va_start(args, format);
  std::string line;
  appendFormatted(&line, format, args);
  va_end(args);
  consolePrintf("%s", line.c_str());
  noteFailure();
  prepareFailed_ = true;
}

void LastReadRenumbering::prepareMessageBases() {
  // The buffer comes first: when it cannot be had, nothing else is looked
  // at, not even the environment.
  if (!ready()) return;
  progressPhase("writing the last-read files");
  uint32_t listFailures = 0;
  bool usesDefault = false;
  const std::vector<std::string> directories =
      messageBaseDirectories(&listFailures, &usesDefault, &held_);
  result_.failures += listFailures;
  for (size_t i = 0; i < directories.size() && !prepareFailed_; ++i) {
    // A board without message bases has no default directory; a directory
    // the sysop named is meant to be there. The default is not the sysop's
    // choice, so a link there is judged by the owner rule.
    const bool isDefault = i == 0 && usesDefault;
    renumberDirectory(directories[i], /*absentIsEmpty=*/isDefault, /*judgeLink=*/isDefault);
  }
}

void LastReadRenumbering::renumberDirectory(const std::string& directory, bool absentIsEmpty,
                                            bool judgeLink) {
  // Only a backslash ends a directory name here; "bases/" gets one too.
  std::string workingPath = workingPathOf(directory);
  if (workingPath.size() + kPatternLength > kMaxPathLength) {
    hold(last_read_text::kDirectoryTooLong, shown(workingPath).c_str());
    noteFailure();
    return;
  }
  hold(last_read_text::kSearching, shown(workingPath).c_str());

  // Every last-read file of a directory that cannot be searched stays out
  // of step with the packed user file, so the sysop is told.
  auto unsearchable = [&](int error) {
    if (error == ENOENT && absentIsEmpty) return;
    hold(last_read_text::kDirectoryUnsearchable, shownError(error), shown(workingPath).c_str());
    noteFailure();
  };

  // The directory is opened once, and every look at it and every file
  // taken up in it from here goes through that handle: whoever can write
  // the directory above may rename or exchange its name at any moment, and
  // the run keeps working in the one it judged. A relative name such as
  // the default ".\\Message_Bases" is opened in the board's directory, which
  // is the process's current directory: a handle the system keeps, so a
  // rename of the board's own name moves nothing either, and nothing here
  // turns it into a path.
  FileHandle dir = kNoFile;
  if (const int error = directories_.open(workingPath, &dir)) {
    unsearchable(error);
    return;
  }

  // A directory the sysop did not name may be a link planted by whoever
  // can write the board: it is searched only as the owner rule allows,
  // judged for the very directory opened.
  if (judgeLink) {
    Env::LinkVerdict verdict = Env::LinkVerdict::kNotALink;
    if (const int error = env()->judgeLink(workingPath, dir, &verdict, nullptr)) {
      unsearchable(error);
      return;
    }
    if (verdict == Env::LinkVerdict::kRefused) {
      hold(last_read_text::kDirectoryLinkRefused, shown(workingPath).c_str());
      noteFailure();
      return;
    }
  }

  // A second pass over the same files would move every entry again and
  // misplace it, so a directory is searched once, however it is written.
  FileState opened;
  if (const int error = env()->fileState(dir, &opened)) {
    unsearchable(error);
    return;
  }
  for (const Searched& earlier : searched_) {
    if (earlier.identity == opened.identity) {
      hold(last_read_text::kSearchedAlready, shown(earlier.workingPath).c_str());
      return;
    }
  }
  searched_.push_back({opened.identity, workingPath});
  directoryKeys_.emplace(dir, std::to_string(opened.identity.device) + ':' +
                                  std::to_string(opened.identity.inode) + '/');

  preparedInDirectory_ = false;
  SearchHandle search = kNoSearch;
  std::string name;
  int searchError = 0;
  if (const int error = env()->findFirstAt(dir, kLastReadSuffix, &search, &name)) {
    // ENOENT: nothing matched, an empty message base, which is no fault;
    // anything else: the directory could not be listed.
    if (error != ENOENT) unsearchable(error);
  } else {
    do {
      holdFileName(name);
      if (!isOwnName(name)) {
        // Whoever can write the directory chose the name: joined to the
        // path, its backslashes would reach some other file.
        hold(last_read_text::kNotOwnName, shown(workingPath).c_str(), shown(name).c_str());
        noteFailure();
      } else if (workingPath.size() + name.size() > kMaxPathLength) {
        hold(last_read_text::kFullNameTooLong, shown(workingPath).c_str(), shown(name).c_str());
        noteFailure();
      } else {
        if (batched_) {
          queueLastReadFile(dir, workingPath + name, name);
        } else {
          renumberFileIn(dir, workingPath + name, name);
        }
        if (prepareFailed_) break;
      }
      searchError = env()->findNext(search, &name);
    } while (searchError == 0);
    env()->findClose(search);
    writeBatch();
    if (prepareFailed_) return;
    // ENOENT ends the list; anything else ends it early, and the files the
    // search did not yield keep their old entries.
    if (searchError != ENOENT) {
      hold(last_read_text::kSearchFailed, searchError, shown(workingPath).c_str());
      noteFailure();
    }
  }
  removeLeftovers(dir, workingPath);

  if (preparedInDirectory_) {
    // The replacements' names must be on the disk before the run commits
    // to them; one flush covers every file of the directory.
    if (const int error = env()->flushOpenDirectory(dir)) {
      consolePrintf(last_read_text::kDirectoryFlushFailed, shownError(error),
                    shown(workingPath).c_str());
      noteFailure();
      prepareFailed_ = true;
      return;
    }
    // And the renames are durable only once the directory is flushed again.
    steps_.push_back(Step{held_.size(), false, 0, workingPath, dir});
  }
}

bool LastReadRenumbering::renumberLastReadFile(const std::string& fullName) {
  FileHandle dir = kNoFile;
  if (const int error = directories_.open(directoryOfPath(fullName), &dir)) {
    refuse(last_read_text::kOpenFailed, shownError(error), shown(fullName).c_str());
    return false;
  }
  return renumberFileIn(dir, fullName, nameInDirectory(fullName));
}

bool LastReadRenumbering::renumberFileIn(FileHandle dir, const std::string& fullName,
                                         const std::string& name) {
  ScopedFile original;
  Pending pending;
  if (!readLastReadFile(dir, fullName, name, buffer_, original.out(), &pending)) return false;
  writePending(&pending);
  const bool placed = placePending(pending);
  if (!placed) release(&pending);
  return placed;
}

void LastReadRenumbering::queueLastReadFile(FileHandle dir, const std::string& fullName,
                                            const std::string& name) {
  ScopedFile original;
  Pending pending;
  if (!readLastReadFile(dir, fullName, name, freeBuffer(), original.out(), &pending)) return;
  // Read whole: the lock goes now, so that a second name of this file
  // later in the batch can be opened and recognised.
  original.close();
  batch_.push_back(std::move(pending));
  if (batch_.size() == 1 + moreBuffers_.size()) writeBatch();
}

int LastReadRenumbering::directoryKey(FileHandle dir, std::string* key) {
  // A directory's identity, taken once per handle: with a file's name in
  // it, what tells the file from every other, however it was reached.
  if (const auto known = directoryKeys_.find(dir); known != directoryKeys_.end()) {
    *key = known->second;
    return 0;
  }
  FileState state;
  if (const int error = env()->fileState(dir, &state)) return error;
  *key = std::to_string(state.identity.device) + ':' + std::to_string(state.identity.inode) + '/';
  directoryKeys_.emplace(dir, *key);
  return 0;
}

uint8_t* LastReadRenumbering::freeBuffer() {
  return batch_.empty() ? buffer_ : moreBuffers_[batch_.size() - 1];
}

bool LastReadRenumbering::readLastReadFile(FileHandle dir, const std::string& fullName,
                                           const std::string& fileName, uint8_t* buffer,
                                           FileHandle* originalHandle, Pending* pending) {
  // Locked exclusively while it is read, so no other process changes it
  // meanwhile. A file that cannot be brought along (held, not readable or
  // writable by the run, not sized, not read) would stay out of step with
  // the packed user file and misplace every pointer of its base: it is
  // refused here, before the commit, and the run stops with the board as
  // it was. Only a refused link is left out and the run goes on.
  const std::string name = shown(fullName);
  if (const int error =
          env()->openExistingAt(dir, fileName, /*denyReadWrite=*/true, originalHandle)) {
    const bool held = error == EWOULDBLOCK || error == EAGAIN;
    refuse(held ? last_read_text::kInUse : last_read_text::kOpenFailed, shownError(error),
           name.c_str());
    return false;
  }
  // The caller's handle, which it closes.
  const FileHandle original = *originalHandle;

  // Whoever can write the directory may have planted the name as a link:
  // it is followed only as the owner rule allows, judged in the directory
  // the file was opened in. The name the file has in the directory it is
  // replaced in tells a second name of a file prepared already: renumbered
  // twice, every entry would move twice.
  Env::LinkVerdict verdict = Env::LinkVerdict::kNotALink;
  std::string resolved;
  if (const int error = env()->judgeLinkAt(dir, fileName, original, &verdict, &resolved)) {
    refuse(last_read_text::kReadFailed, shownError(error), name.c_str());
    return false;
  }
  if (verdict == Env::LinkVerdict::kRefused) {
    hold(last_read_text::kLinkRefused, name.c_str());
    skip(fullName);
    return false;
  }
  // The file a followed link leads to is replaced by its path: a path that
  // would not name it again is left alone, as a refused link is.
  if (verdict == Env::LinkVerdict::kFollowed && !carriedAsIs(resolved)) {
    hold(last_read_text::kTargetNotOwnPath, name.c_str());
    skip(fullName);
    return false;
  }
  // The file a followed link leads to is replaced in its own directory,
  // opened once by the path the link resolved to; the name there must be
  // the very file opened through the link, or the directory is not the one
  // the link led into.
  const bool followed = verdict == Env::LinkVerdict::kFollowed;
  FileHandle targetDir = dir;
  std::string targetName = fileName;
  if (followed) {
    targetName = nameInDirectory(resolved);
    FileState file;
    FileState there;
    int error = env()->fileState(original, &file);
    if (error == 0) error = directories_.open(directoryOfPath(resolved), &targetDir);
    if (error == 0)
      error = env()->pathStateAt(targetDir, targetName, /*followLinks=*/false, &there);
    if (error == 0 && (!there.regular || !(there.identity == file.identity))) {
      error = kStaleError;
    }
    if (error != 0) {
      refuse(last_read_text::kReadFailed, shownError(error), name.c_str());
      return false;
    }
  }
  std::string where;
  if (const int error = directoryKey(targetDir, &where)) {
    refuse(last_read_text::kReadFailed, shownError(error), name.c_str());
    return false;
  }
  where += targetName;
  if (const auto earlier = prepared_.find(where); earlier != prepared_.end()) {
    hold(last_read_text::kRenumberedAlready, shown(earlier->second).c_str());
    ++result_.filesSkipped;
    return false;
  }

  uint64_t size = 0;
  if (const int error = env()->fileSize(original, &size)) {
    refuse(last_read_text::kSizeFailed, shownError(error), name.c_str());
    return false;
  }
  if (size < kEntrySize) {
    ++result_.filesSkipped;
    return false;
  }
  // Every step after the commit must find the file its own: it is held
  // for its renames from here (on Windows with the right to delete, which
  // nobody else is then granted, so no program that opens it later can
  // refuse them), and a file that cannot be so held (held elsewhere
  // without that sharing, read-only, anything) is refused while nothing
  // has changed.
  if (const int error = holdForRename(targetDir, targetName, &pending->held)) {
    const bool held = error == EWOULDBLOCK || error == EAGAIN;
    refuse(held ? last_read_text::kInUse : last_read_text::kOpenFailed, shownError(error),
           name.c_str());
    return false;
  }
  // From here each refusal below lets the hold go with it.
  struct Releaser {
    Pending* pending;
    bool keep = false;
    ~Releaser() {
      if (!keep) release(pending);
    }
  } releaser{pending};
  // Entries beyond readCount belong to no user of this run and go; a
  // partial last entry belongs to nobody.
  const uint64_t entries = size / kEntrySize < readCount_ ? size / kEntrySize : readCount_;
  size_t got = 0;
  if (const int error =
          env()->read(original, buffer, static_cast<size_t>(entries) * kEntrySize, &got)) {
    refuse(last_read_text::kReadFailed, shownError(error), name.c_str());
    return false;
  }
  if (got == 0) {
    // Cut by someone else since it was sized: nothing to move.
    refuse(last_read_text::kNothingRead, name.c_str(), static_cast<unsigned long long>(size));
    return false;
  }
  // The replacement takes the owner, group and permission bits of the file
  // whose content it replaces: the file the name leads to.
  FileAttributes like;
  if (const int error = env()->fileAttributes(original, &like)) {
    refuse(last_read_text::kReadFailed, shownError(error), name.c_str());
    return false;
  }
  like.mode &= kPermissionBits;

  // A followed link stays a link: the file it leads to is replaced (and
  // kept beside it), so whatever reaches that file by another way sees the
  // new order too.
  pending->fullName = fullName;
  pending->target = followed ? resolved : fullName;
  pending->targetDir = targetDir;
  pending->targetName = std::move(targetName);
  pending->like = like;
  pending->buffer = buffer;
  pending->entries = got / kEntrySize;
  pending->originalSize = size;
  pending->heldAt = held_.size();
  // A replacement that cannot be written stops the renumbering, so the
  // file counts as prepared from here. The lock goes with the original's
  // handle, closed by the caller once the file is read (or its
  // replacement written): a second name of this file, reached later, must
  // be opened to be recognised. The board is down while it is packed, and
  // the run lock keeps other runs away.
  prepared_.emplace(std::move(where), fullName);
  releaser.keep = true;
  return true;
}

void LastReadRenumbering::writeBatch() {
  // A file refused while the batch filled stops the renumbering: nothing
  // queued before it is worth writing.
  if (prepareFailed_) {
    for (Pending& pending : batch_) release(&pending);
    batch_.clear();
  }
  if (batch_.empty()) return;
  // The first file's replacement is written here, the others' on threads
  // of their own (here too when no thread can be started).
  std::vector<std::thread> writers;
  for (size_t i = 1; i < batch_.size(); ++i) {
    Pending* pending = &batch_[i];
    try {
      writers.emplace_back([this, pending] { writePending(pending); });
    } catch (const std::system_error&) {
      writePending(pending);
    }
  }
  writePending(&batch_[0]);
  for (std::thread& writer : writers) writer.join();
  // In the files' order, as one at a time: the first that failed stops the
  // renumbering, and the replacements written after it go.
  size_t i = 0;
  while (i < batch_.size() && placePending(batch_[i])) ++i;
  if (i < batch_.size()) release(&batch_[i]);
  for (++i; i < batch_.size(); ++i) {
    if (batch_[i].error == 0 && batch_[i].directoryFlushError == 0) {
      env()->deleteFileAt(batch_[i].targetDir, batch_[i].targetName + kLastReadTempSuffix);
    }
    release(&batch_[i]);
  }
  batch_.clear();
}

void LastReadRenumbering::removeLeftovers(FileHandle dir, const std::string& workingPath) {
  // Only a run that committed renames replacements, and it lists them in
  // its journal; a run is searching, so no journal is waiting. A leftover
  // of a last-read file that still exists is replaced when that file is;
  // one of a file that is gone would stay forever.
  const std::string suffix = std::string(kLastReadSuffix) + kLastReadTempSuffix;
  SearchHandle search = kNoSearch;
  std::string name;
  if (env()->findFirstAt(dir, suffix, &search, &name) != 0) return;
  std::vector<std::string> gone;
  do {
    // A name that is not its own would lead the removal elsewhere.
    if (!isOwnName(name)) continue;
    const std::string original = name.substr(0, name.size() - std::strlen(kLastReadTempSuffix));
    FileState state;
    if (env()->pathStateAt(dir, original, /*followLinks=*/false, &state) == ENOENT) {
      gone.push_back(name);
    }
  } while (env()->findNext(search, &name) == 0);
  env()->findClose(search);
  for (const std::string& leftover : gone) {
    if (!held_.empty() && held_.back() != '\n') hold("\n");
    if (const int error = env()->deleteFileAt(dir, leftover)) {
      hold(last_read_text::kLeftoverNotRemoved, shownError(error),
           shown(workingPath + leftover).c_str());
    } else {
      hold(last_read_text::kLeftoverRemoved, shown(workingPath + leftover).c_str());
    }
  }
}

void LastReadRenumbering::renumberEntries(uint8_t* buffer, size_t entriesRead) const {
  // The kept entries among those read move down to 0, 1, 2, ... in
  // ascending order. The table was checked to hold exactly these positions
  // in this order, so the k-th kept entry goes to position k, never above
  // its own; no step overwrites an entry a later step still has to read.
  // Locals, because the byte stores may alias any member and would make the
  // compiler reload them for every entry.
  const int32_t* const table = oldNewIndex_;
  size_t kept = 0;
  for (size_t p = 0; p < entriesRead; ++p) {
    // Every entry is copied to the next free position, and only a kept one
    // takes it: a dropped user's copy is overwritten by the next kept entry
    // or by the zeros below. No branch for the board's random pattern of
    // drops to mispredict. memmove: source and target may be the same.
    std::memmove(buffer + kept * kEntrySize, buffer + p * kEntrySize, kEntrySize);
    kept += table[p] != -1 ? 1 : 0;
  }
  // Kept users beyond the file's end had no entry: they start from 0. Only
  // these entries reach the file without having been filled from it.
  std::memset(buffer + kept * kEntrySize, 0, (keptCount_ - kept) * kEntrySize);
}

void LastReadRenumbering::writePending(Pending* p) const {
  renumberEntries(p->buffer, p->entries);
  // Nothing else can be writing the replacement: any rewrite of this file
  // holds the original's lock, and we held it when we read it. It is
  // written in the directory of the file it replaces, through that
  // directory's handle: for a followed link the directory the link leads
  // into, flushed of its own, as the searched one is.
  using Step = ReplacementFile::Step;
  const bool elsewhere = p->target != p->fullName;
  const std::string temporaryName = p->targetName + kLastReadTempSuffix;
  p->temporary = p->target + kLastReadTempSuffix;
  const size_t bytes = size_t{keptCount_} * kEntrySize;
  Step step = Step::kCreate;
  FileHandle file = kNoFile;
  int error = env()->createNewAt(p->targetDir, temporaryName, &file);
  if (error == EEXIST) {
    // A leftover of a replacement that never finished: the original's
    // lock is ours, so nobody else is writing it.
    env()->deleteFileAt(p->targetDir, temporaryName);
    error = env()->createNewAt(p->targetDir, temporaryName, &file);
  }
  const bool created = error == 0;
  if (error == 0) error = giveAttributes(file, p->like, &step);
  if (error == 0) {
    step = Step::kWrite;
    error = writeWhole(file, p->buffer, bytes);
  }
  // What the run wrote, for the checks before the rename: the file itself
  // while its handle is open, and its bytes for a later run.
  if (error == 0) error = env()->fileState(file, &p->written);
  if (error == 0) {
    step = Step::kFlush;
    error = env()->flush(file);
  }
  if (created) {
    const int closed = env()->close(file);
    if (error == 0 && closed != 0) {
      step = Step::kClose;
      error = closed;
    }
  }
  // Where a hold keeps others off, the replacement is held for its rename
  // as the original is: a scanner that opens the new file must not be
  // able to refuse it later.
  if (error == 0 && !env()->replacesHeldFiles()) {
    p->holdError = holdForRename(p->targetDir, temporaryName, &p->heldTemporary);
    if (p->holdError != 0) error = p->holdError;
  }
  if (error != 0 && created) env()->deleteFileAt(p->targetDir, temporaryName);
  p->error = error;
  p->failedStep = static_cast<int>(error != 0 ? step : Step::kNone);
  if (error != 0) return;
  if (elsewhere) {
    p->directoryFlushError = env()->flushOpenDirectory(p->targetDir);
    if (p->directoryFlushError != 0) {
      env()->deleteFileAt(p->targetDir, temporaryName);
      return;
    }
  }
  p->crc = crc32Update(0, p->buffer, bytes);
}

bool LastReadRenumbering::placePending(const Pending& p) {
  const bool elsewhere = p.target != p.fullName;
  if (p.error == 0 && p.directoryFlushError != 0) {
    consolePrintf(last_read_text::kDirectoryFlushFailed, shownError(p.directoryFlushError),
                  shown(directoryOfPath(p.target)).c_str());
    noteFailure();
    prepareFailed_ = true;
    return false;
  }
  if (p.error == 0) {
    steps_.push_back(Step{p.heldAt, true, replacements_.size(), "", kNoFile});
    if (elsewhere) {
      steps_.push_back(Step{p.heldAt, false, 0, directoryOfPath(p.target), p.targetDir});
    }
    replacements_.push_back({p.target, p.temporary, elsewhere ? p.fullName : std::string(),
                             p.originalSize, uint64_t{keptCount_} * kEntrySize, p.crc});
    places_.push_back(
        {p.targetDir, p.targetName, p.targetName + kLastReadTempSuffix, p.held, p.heldTemporary});
    written_.push_back(p.written);
    ++result_.filesRewritten;
    preparedInDirectory_ = true;
    return true;
  }

  const char* failedStep = "writing";
  if (p.holdError != 0)
    failedStep = "holding";
  else
    switch (static_cast<ReplacementFile::Step>(p.failedStep)) {
      case ReplacementFile::Step::kCreate:
        failedStep = "creating";
        break;
      case ReplacementFile::Step::kOwner:
        failedStep = "setting the owner of";
        break;
      case ReplacementFile::Step::kMode:
        failedStep = "setting the mode of";
        break;
      case ReplacementFile::Step::kFlush:
        failedStep = "flushing";
        break;
      case ReplacementFile::Step::kClose:
        failedStep = "closing";
        break;
      default:
        break;
    }
  // Without room for its replacement the run cannot bring this file along,
  // so it must not go on: the line is printed now, not held.
  consolePrintf(last_read_text::kTempFailed, shownError(p.error), failedStep,
                shown(p.temporary).c_str(), shown(p.fullName).c_str());
  noteFailure();
  prepareFailed_ = true;
  return false;
}

}  // namespace winnow
