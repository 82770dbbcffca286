// ReplacementFile (see replacement_file.h).
#include "platform/replacement_file.h"

#include <cerrno>
#include <utility>

#include "platform/whole_write.h"

namespace winnow {

std::string directoryOfPath(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

int giveAttributes(FileHandle file, const FileAttributes& like, ReplacementFile::Step* failed) {
  using Step = ReplacementFile::Step;
  Step step = Step::kOwner;
  int error = env()->setFileOwner(file, like.owner, like.group);
  if (error == 0) {
    step = Step::kMode;
    error = env()->setFileMode(file, like.mode & kPermissionBits);
  }
  if (error != 0 && failed != nullptr) *failed = step;
  return error;
}

ReplacementFile::ReplacementFile(std::string target, const std::string& suffix)
    : target_(std::move(target)), path_(target_ + suffix) {}

ReplacementFile::~ReplacementFile() {
  if (prepared_) return;
  if (!renamed_) {
    discard();
  } else if (file_ != kNoFile) {
    env()->close(file_);
  }
}

int ReplacementFile::fail(Step step, int error) {
  failed_ = step;
  if (!renamed_) discard();
  return error;
}

void ReplacementFile::discard() {
  if (file_ != kNoFile) {
    env()->close(file_);
    file_ = kNoFile;
  }
  // A temporary that cannot be deleted is harmless: the next replacement
  // of the same target deletes it before it creates its own.
  if (created_) env()->deleteFile(path_);
  created_ = false;
}

int ReplacementFile::create(const FileAttributes& like) {
  if (created_ || renamed_) return fail(Step::kCreate, EBUSY);
  FileHandle file = kNoFile;
  int error = env()->createNew(path_, &file);
  if (error == EEXIST) {
    env()->deleteFile(path_);
    error = env()->createNew(path_, &file);
  }
  if (error != 0) return fail(Step::kCreate, error);
  file_ = file;
  created_ = true;
  Step step = Step::kNone;
  if ((error = giveAttributes(file_, like, &step)) != 0) return fail(step, error);
  return 0;
}

int ReplacementFile::write(const void* data, size_t len) {
  if (file_ == kNoFile || renamed_) return fail(Step::kWrite, EBADF);
  if (const int error = writeWhole(file_, data, len)) return fail(Step::kWrite, error);
  return 0;
}

int ReplacementFile::writeAt(uint64_t offset, const void* data, size_t len) {
  if (file_ == kNoFile || renamed_) return fail(Step::kWrite, EBADF);
  if (const int error = writeWholeAt(file_, offset, data, len)) return fail(Step::kWrite, error);
  return 0;
}

int ReplacementFile::commit(bool flushDirectory) {
  if (file_ == kNoFile || renamed_) return fail(Step::kFlush, EBADF);
  if (const int error = env()->flush(file_)) return fail(Step::kFlush, error);
  const FileHandle file = file_;
  file_ = kNoFile;  // gone whatever close answers
  if (const int error = env()->close(file)) return fail(Step::kClose, error);
  return rename(flushDirectory);
}

int ReplacementFile::prepare() {
  if (file_ == kNoFile || renamed_) return fail(Step::kFlush, EBADF);
  if (const int error = env()->flush(file_)) return fail(Step::kFlush, error);
  const FileHandle file = file_;
  file_ = kNoFile;
  if (const int error = env()->close(file)) return fail(Step::kClose, error);
  // From here the temporary is the caller's: it stays when this object
  // goes, to be renamed over the target (or deleted) later.
  prepared_ = true;
  return 0;
}

int ReplacementFile::commitKeepingOpen(bool flushDirectory, FileHandle* file) {
  if (file_ == kNoFile || renamed_) return fail(Step::kFlush, EBADF);
  if (const int error = env()->flush(file_)) return fail(Step::kFlush, error);
  const int error = rename(flushDirectory);
  if (renamed_) {
    *file = file_;
    file_ = kNoFile;
  }
  return error;
}

int ReplacementFile::rename(bool flushDirectory) {
  // The one step that changes what the target's name holds, and it is
  // atomic: the name leads to the old bytes or to the new ones, whenever
  // the process stops.
  if (const int error = env()->renameReplace(path_, target_)) return fail(Step::kRename, error);
  renamed_ = true;
  created_ = false;
  if (flushDirectory) {
    if (const int error = env()->flushDirectory(directoryOfPath(target_))) {
      return fail(Step::kFlushDirectory, error);
    }
  }
  return 0;
}

}  // namespace winnow
