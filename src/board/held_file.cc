// Files held for their rename (see held_file.h).
#include "board/held_file.h"

namespace winnow {

int HeldFile::hold(const std::string& name) {
  release();
  Env* e = env();
  int error = 0;
  for (int tried = 1;; ++tried) {
    FileHandle file = kNoFile;
    error = e->openForRename(name, &file);
    if (error == 0) {
      file_ = file;
      name_ = name;
      return 0;
    }
    // Absent is nothing to hold: the step that would rename it finds that.
    if (error == ENOENT) return 0;
    if (error != kHeldElsewhere || tried == kHoldTries) return error;
    e->waitMilliseconds(kHoldWaitMilliseconds);
  }
}

int HeldFile::rename(const std::string& to, bool replace) {
  const int error = env()->renameHeld(file_, name_, to, replace);
  if (error == 0) name_ = to;
  return error;
}

int HeldFile::remove() {
  const FileHandle file = file_;
  file_ = kNoFile;
  return env()->deleteHeld(file, name_);
}

int HeldFile::release() {
  if (file_ == kNoFile) return 0;
  const FileHandle file = file_;
  file_ = kNoFile;
  return env()->close(file);
}

}  // namespace winnow
