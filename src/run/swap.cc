// The swap of the old and new user file and name index.
#include "run/swap.h"

#include <cerrno>

#include "platform/console.h"
#include "platform/env.h"

namespace winnow {

Outcome swapFiles(const RunOptions& options) {
  Env* e = env();
  bool allSucceeded = true;
  bool newUsersInPlace = false;
  // Whether a file under one of the pair's names has changed: until one
  // has, the board is as it was before the run.
  bool changed = false;
  int rc = 0;

  if (options.killBackups) {
    // The old pair is deleted; back-ups of earlier runs stay untouched.
    if ((rc = e->deleteFile("Users")) != 0) {
      consolePrintf("Error %d deleting \"Users\"\n", rc);
      allSucceeded = false;
    } else {
      changed = true;
      if ((rc = e->deleteFile("User.Name.Index")) != 0) {
        consolePrintf("Error %d deleting \"User.Name.Index\"\n", rc);
        allSucceeded = false;
      }
    }
  } else {
    // The back-ups of the previous run make way. Neither need exist, and a
    // failure is not reported here: a back-up that stays makes the rename
    // below fail, and that line carries the error.
    e->deleteFile("Users.Old");
    e->deleteFile("User.Old.Name.Index");
    if ((rc = e->renameNoReplace("Users", "Users.Old")) != 0) {
      consolePrintf("Error %d renaming \"Users\"\n", rc);
      allSucceeded = false;
    } else {
      changed = true;
      if ((rc = e->renameNoReplace("User.Name.Index", "User.Old.Name.Index")) != 0) {
        consolePrintf("Error %d renaming \"User.Name.Index\"\n", rc);
        allSucceeded = false;
      }
    }
  }

  if ((rc = e->renameNoReplace("Users.New", "Users")) != 0) {
    consolePrintf("Error %d renaming \"Users.New\"\n", rc);
    allSucceeded = false;
  } else {
    newUsersInPlace = changed = true;
  }
  if ((rc = e->renameNoReplace("User.New.Name.Index", "User.Name.Index")) != 0) {
    consolePrintf("Error %d renaming \"User.New.Name.Index\"\n", rc);
    allSucceeded = false;
  } else {
    changed = true;
  }

  // The renames reach the disk before anything is built on them.
  if ((rc = e->flushDirectory(".")) != 0) {
    consolePrintf("Error %d flushing the board directory\n", rc);
    allSucceeded = false;
  }
  if (!changed) return Outcome::kSwapRefused;
  if (!newUsersInPlace) return Outcome::kUsersNotSwapped;
  return allSucceeded ? Outcome::kDone : Outcome::kIncomplete;
}

}  // namespace winnow
