// The run lock (see run_lock.h).
#include "board/run_lock.h"

#include <cerrno>

#include "board/board_files.h"
#include "platform/console.h"
#include "platform/env.h"

namespace winnow {

RunLock::~RunLock() {
  if (lock_ != kNoFile) env()->close(lock_);
}

LockState RunLock::acquire(int* error) {
  const int rc = env()->lockDirectory(kBoardDirectory, &lock_);
  if (error != nullptr) *error = rc;
  if (rc == 0) return LockState::kHeld;
  lock_ = kNoFile;
  return rc == EWOULDBLOCK || rc == EAGAIN ? LockState::kHeldByAnother : LockState::kNotTaken;
}

void printLockRefusal(LockState state, int error) {
  // The line before it, "Working...", has no line break yet.
  if (state == LockState::kHeldByAnother) {
    consolePrintf("\n\33[1;5;31mAnother run of Winnow is under way in this directory\n");
  } else {
    consolePrintf("\n\33[1;31mError %d locking the board directory\n", shownError(error));
  }
}

}  // namespace winnow
