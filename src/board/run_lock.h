// The run lock: one run at a time in a board directory, whether a pack,
// the completion of one or an undo.
#pragma once

#include "platform/env.h"

namespace winnow {

// What taking the lock came to.
enum class LockState {
  kHeld,           // this process holds it
  kHeldByAnother,  // another run holds it: nothing of the board is touched
  kNotTaken,       // it could not be taken at all; the error says why
};

// An exclusive lock on the board directory (the current directory), taken
// before any file of the board is touched and held until the object goes
// away, which its owner arranges after the last rename it makes. Nothing
// is created for it: the lock is on the directory itself, and the system
// drops it when the process ends however it ends, so a crashed run leaves
// no lock behind.
class RunLock {
 public:
  RunLock() = default;
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Takes the lock; prints nothing. *error, when given, is the error of a
  // lock not had (0 when held).
  LockState acquire(int* error = nullptr);

 private:
  FileHandle lock_ = kNoFile;
};

// The line for a lock not had, on a line of its own after an unfinished
// one: "Another run of Winnow is under way in this directory", or "Error
// <errno> locking the board directory". What follows it is the caller's.
void printLockRefusal(LockState state, int error);

}  // namespace winnow
