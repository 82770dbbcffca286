// The run lock: one run at a time in a board directory.
#pragma once

#include "platform/env.h"
#include "run/outcome.h"

namespace winnow {

// An exclusive lock on the board directory (the current directory), taken
// before any file of the board is touched and held until the object goes
// away, which the run driver arranges after the last rename of the run.
// Nothing is created for it: the lock is on the directory itself, and the
// system drops it when the process ends however it ends, so a crashed run
// leaves no lock behind.
class RunLock {
 public:
  RunLock() = default;
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Takes the lock. kDone when it is held; otherwise kNoUserFile with its
  // lines printed, each on a line of its own after "Working...": "Another
  // run of Winnow is under way in this directory"
  // when another run holds it, or "Error <errno> locking the board
  // directory" and the fatal text when it cannot be taken at all.
  Outcome acquire();

 private:
  FileHandle lock_ = kNoFile;
};

}  // namespace winnow
