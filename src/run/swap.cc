// The swap of the old and new user file and name index.
#include "run/swap.h"

#include <cerrno>

#include "platform/console.h"
#include "platform/env.h"

namespace winnow {

SwapResult swapFiles(const RunOptions& options) {
  Env* e = env();
  SwapResult result;
  int rc = 0;

  if (options.killBackups) {
    // The old pair is deleted; back-ups of earlier runs stay untouched.
    if ((rc = e->deleteFile("Users")) != 0) {
      consolePrintf("Error %d deleting \"Users\"\n", rc);
      result.allSucceeded = false;
    } else if ((rc = e->deleteFile("User.Name.Index")) != 0) {
      consolePrintf("Error %d deleting \"User.Name.Index\"\n", rc);
      result.allSucceeded = false;
    }
  } else {
    // The back-ups of the previous run make way; neither need exist, but
    // one that is there and stays is named, since the rename after it
    // then fails.
    if ((rc = e->deleteFile("Users.Old")) != 0 && rc != ENOENT) {
      consolePrintf("Error %d deleting \"Users.Old\"\n", rc);
    }
    if ((rc = e->deleteFile("User.Old.Name.Index")) != 0 && rc != ENOENT) {
      consolePrintf("Error %d deleting \"User.Old.Name.Index\"\n", rc);
    }
    if ((rc = e->renameNoReplace("Users", "Users.Old")) != 0) {
      consolePrintf("Error %d renaming \"Users\"\n", rc);
      result.allSucceeded = false;
    } else if ((rc = e->renameNoReplace("User.Name.Index", "User.Old.Name.Index")) != 0) {
      consolePrintf("Error %d renaming \"User.Name.Index\"\n", rc);
      result.allSucceeded = false;
    }
  }

  if ((rc = e->renameNoReplace("Users.New", "Users")) != 0) {
    consolePrintf("Error %d renaming \"Users.New\"\n", rc);
    result.allSucceeded = false;
  } else {
    result.newUsersInPlace = true;
  }
  if ((rc = e->renameNoReplace("User.New.Name.Index", "User.Name.Index")) != 0) {
    consolePrintf("Error %d renaming \"User.New.Name.Index\"\n", rc);
    result.allSucceeded = false;
  }

  // The renames reach the disk before anything is built on them.
  if ((rc = e->flushDirectory(".")) != 0) {
    consolePrintf("Error %d flushing the board directory\n", rc);
    result.allSucceeded = false;
  }
  return result;
}

}  // namespace winnow
