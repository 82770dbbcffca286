// The packing step and the last-read step of a run.
#include "run/run_steps.h"

#include "index/name_keys.h"
#include "msgbase/last_read.h"
#include "pack/pack_pass.h"
#include "platform/console.h"
#include "platform/env.h"
#include "run/run_driver.h"

namespace winnow {

Outcome packUsers(const RunOptions& options, RunFiles& files, RunCounters& counters) {
  int packResult = kPackComplete;
  {
    NameIndexStore keys(files.indexLibrary, files.newIndex);
    packResult = packUserFile(packSettingsOf(options), files.forPack(&keys), counters);
  }
  const Outcome closed = closeRunFiles(files);
  // A user the name index had no room for is missing from "Users.New";
  // swapping it in would lose that user, so the run stops as for a failed
  // pass.
  if (packResult == kPackComplete && counters.unfiledCount != 0) {
    consolePrintf("\n%u users could not be filed in \"User.New.Name.Index\"\n",
                  counters.unfiledCount);
  }
  const bool stopped = packResult == kPackStopped || env()->stopRequested();
  if (packResult == kPackComplete && counters.unfiledCount == 0 && closed == Outcome::kDone &&
      !stopped) {
    consolePrintf("\n");
    return Outcome::kDone;
  }
  // Nothing is swapped: "Users" and "User.Name.Index" stay as they were.
  removeNewPair();
  files.release();
  if (stopped) consolePrintf("\nStopped by a signal: the board is as it was before the run\n");
  consolePrintf("\n");
  consoleLine(fatalMessages[kExitPackFailed]);
  return Outcome::kPackFailed;
}

Outcome renumberLastRead(const RunOptions& options, const RunFiles& files,
                         const RunCounters& counters, Outcome swapped) {
  // Without the table the last-read files cannot follow the users. Only a
  // "Users" without a whole record leaves nothing to follow.
  if (files.oldNewIndex == nullptr) {
    return counters.readCount == 0 ? Outcome::kDone : Outcome::kIncomplete;
  }
  // The last-read files must keep fitting the user file in place, so they
  // follow the new positions only once the packed file is "Users".
  if (!options.updateLastRead || swapped == Outcome::kUsersNotSwapped) return Outcome::kDone;
  return renumberMessageBases(files.newPositions(counters)).anyFailed() ? Outcome::kIncomplete
                                                                       : Outcome::kDone;
}

}  // namespace winnow
