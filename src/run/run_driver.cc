// The run driver: the order of a whole run, from the banner to the report.
#include "run/run_driver.h"

#include "msgbase/last_read.h"
#include "pack/pack_pass.h"
#include "platform/console.h"
#include "platform/env.h"
#include "run/options.h"
#include "run/run_files.h"
#include "run/run_lock.h"
#include "run/run_state.h"
#include "run/swap.h"

namespace winnow {

const char* const fatalMessages[] = {
    "Complete, No Errors",
    "\33[1;5;31mError initializing BIndex",
    "\33[1;5;31mUnable To Open User File",
    "\33[1;5;31mUnable To Open Name Index",
    "\33[1;5;31mPacking Failed, User File Unchanged",
};

const char* const kBanner =
    "\33[1;33;44mWinnow\33[40m \33[42m0.10\33[40m -- User File Packing Program for Corvane";

namespace {

void echoSettings(const RunOptions& options) {
  if (options.quiet) consolePrintf("\33[37mQuiet Mode. FAST!\n");
  if (options.maxInactiveDays != 0) {
    consolePrintf("\33[36mDeleting users not on in more than %d days\n", options.maxInactiveDays);
  } else if (options.maxInactiveMonths != 0) {
    consolePrintf("\33[36mDeleting users not on in more than %d months\n", options.maxInactiveMonths);
  }
  if (options.exemptLevel != 0) {
    consolePrintf("\33[35mUsers with security level %d or higher are exempt from packing\n",
                  options.exemptLevel);
  }
  if (options.killBackups) consolePrintf("\33[31mDeleting Back-Ups\n");
}

void printReport(const RunCounters& counters, int64_t seconds) {
  consolePrintf("\n\33[34mTime used: \33[33m%d \33[34mseconds..\n", static_cast<int>(seconds));
  consolePrintf("\n\33[33m%d \33[31musers deleted (of %d)", static_cast<int>(counters.deletedCount),
                static_cast<int>(counters.readCount));
  if (counters.duplicateCount != 0) {
    consolePrintf(" \33[5;31m(%d duplicates) <Kinda nasty.. contact Quennet>\33[0m",
                  static_cast<int>(counters.duplicateCount));
  }
  consolePrintf("\n\33[1;33m%d \33[32musers in file\n", static_cast<int>(counters.keptCount));
}

}  // namespace

int runWinnow(int argc, const char* const* argv) {
  consoleLine(kBanner);
  RunOptions options;
  if (parseCommandLine(argc, argv, options) == kParseUsageShown) return kExitUsage;
  echoSettings(options);
  consolePrintf("\n\33[32;44mWorking\33[40m...");
  const int64_t start = env()->now();

  // One run at a time: held from before the first file is touched until
  // the run returns, after its last rename.
  RunLock runLock;
  if (int stop = runLock.acquire(); stop != 0) return stop;

  RunFiles files;
  RunCounters counters;
  if (int stop = openRunFiles(options, files); stop != 0) return stop;

  const int packResult = packUserFile(options, files, counters);
  const CloseResult closed = closeRunFiles(files);
  // A user the name index had no room for is missing from "Users.New";
  // swapping it in would lose that user, so the run stops as for a failed
  // pass.
  const uint32_t unfiled = counters.readCount - counters.keptCount - counters.deletedCount;
  if (packResult == kPackComplete && unfiled != 0) {
    consolePrintf("\n%u users could not be filed in \"User.New.Name.Index\"\n", unfiled);
  }
  if (packResult != kPackComplete || unfiled != 0 || !closed.newUsersDurable ||
      !closed.newIndexWritten) {
    // Nothing is swapped: "Users" and "User.Name.Index" stay as they were.
    removeNewPair();
    releaseOldNewIndex(files);
    consolePrintf("\n");
    consoleLine(fatalMessages[kExitPackFailed]);
    return kExitPackFailed;
  }
  consolePrintf("\n");

  const SwapResult swapped = swapFiles(options);
  // Without the table the last-read files cannot follow the users; the
  // line that said why is above. Only a "Users" without a whole record
  // leaves nothing to follow.
  bool lastReadOk = files.oldNewIndex != nullptr || counters.readCount == 0;
  // The last-read files must keep fitting the user file in place, so they
  // follow the new positions only once the packed file is "Users".
  if (options.updateLastRead && files.oldNewIndex != nullptr && swapped.newUsersInPlace) {
    lastReadOk = lastReadOk && !renumberMessageBases(files, counters).anyFailed();
  }
  releaseOldNewIndex(files);

  printReport(counters, env()->now() - start);
  return (swapped.allSucceeded && lastReadOk) ? kExitComplete : kExitSwapIncomplete;
}

}  // namespace winnow
