// Files held open from before a commit to their rename or delete, so that
// no other program can refuse a step after the commit: the pair, the new
// pair and the earlier back-ups of a run's swap, and the pair and its
// back-ups of an undo.
//
// On Windows a program that has a file open without delete sharing keeps
// it from being renamed or deleted; a swap refused halfway would leave the
// board with an index that no longer fits its user file. A hold
// (Env::openForRename) is refused at once while such a program has the
// file open, before anything has changed, and once it is held no program
// can open it so. On Linux nothing can refuse a rename; the hold is a look
// at the file, and each rename checks that its name still leads there.
#pragma once

#include <cerrno>
#include <string>

#include "platform/env.h"

namespace winnow {

// How often and how long a hold refused by a sharing violation is tried
// again: scanners and indexers hold a file only for a moment.
inline constexpr int kHoldTries = 5;
inline constexpr int kHoldWaitMilliseconds = 250;

// The error a hold gets while another program has the file open without
// delete sharing (a sharing violation on Windows).
inline constexpr int kHeldElsewhere = EAGAIN;

// One file held for its rename or delete, or nothing when its name was
// absent. Closed when the owner goes unless deleted or released before.
class HeldFile {
 public:
  HeldFile() = default;
  ~HeldFile() { release(); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // Holds the file `name` names (openForRename), trying a sharing
  // violation again kHoldTries times in all, kHoldWaitMilliseconds apart.
  // 0 when it is held, and 0 with nothing held when the name is absent;
  // otherwise the error of the last try, nothing held.
  int hold(const std::string& name);

  bool held() const { return file_ != kNoFile; }
  // The name the held file has now.
  const std::string& name() const { return name_; }

  // renameHeld to `to`; the file keeps being held, under `to`.
  int rename(const std::string& to, bool replace);
  // deleteHeld of its name; nothing is held afterwards, whatever the result.
  int remove();
  // Closes the handle; 0 when nothing was held. The closing of a hold is
  // no step of a swap: its error says nothing of the board.
  int release();

 private:
  FileHandle file_ = kNoFile;
  std::string name_;
};

}  // namespace winnow
