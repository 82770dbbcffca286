// The one table from a run's outcome to its exit code, and the texts of
// the fatal stops beside it.
#include "run/outcome.h"

namespace winnow {

const char* const fatalMessages[] = {
    "Complete, No Errors",
    "\33[1;5;31mError initializing BIndex",
    "\33[1;5;31mUnable To Open User File",
    "\33[1;5;31mUnable To Open Name Index",
    "\33[1;5;31mPacking Failed, User File Unchanged",
};

int exitCodeOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kDone:
      return kExitComplete;
    case Outcome::kNoIndexLibrary:
      return kExitIndexLibrary;
    case Outcome::kNoUserFile:
      return kExitUserFile;
    case Outcome::kNoIndexFile:
      return kExitIndexFile;
    case Outcome::kPackFailed:
      return kExitPackFailed;
    case Outcome::kSwapRefused:
    case Outcome::kUsersNotSwapped:
    case Outcome::kIncomplete:
      return kExitSwapIncomplete;
  }
  return kExitSwapIncomplete;
}

}  // namespace winnow
