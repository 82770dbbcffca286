// The one table from a run's outcome to its exit code.
#include "run/outcome.h"

namespace winnow {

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
