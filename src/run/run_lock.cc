// The run lock.
#include "run/run_lock.h"

#include <cerrno>

#include "platform/console.h"
#include "run/board_files.h"

namespace winnow {

// Holds the directory lock from a successful acquire until this destructor closes the handle;
// kNoFile marks the unlocked state, which acquire restores after a failure, so a refused lock is
// never closed here.
RunLock::~RunLock() {
  if (lock_ != kNoFile) env()->close(lock_);
}

Outcome RunLock::acquire() {
  const int rc = env()->lockDirectory(kBoardDirectory, &lock_);
  if (rc == 0) return Outcome::kDone;
  lock_ = kNoFile;
  if (rc == EWOULDBLOCK || rc == EAGAIN) {
    // "Working..." has no line break after it yet.
    consolePrintf("\n\33[1;5;31mAnother run of Winnow is under way in this directory\n");
  } else {
    consolePrintf("\n\33[1;31mError %d locking the board directory\n", rc);
    consoleLine(fatalMessages[kExitUserFile]);
  }
  return Outcome::kNoUserFile;
}

}  // namespace winnow
