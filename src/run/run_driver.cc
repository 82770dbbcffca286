// The run driver: the order of a whole run.
#include "run/run_driver.h"

#include "platform/console.h"
#include "run/options.h"
#include "run/run_state.h"

namespace winnow {

const char* const fatalMessages[] = {
    "Complete, No Errors",
    "\33[1;5;31mError initializing BIndex",
    "\33[1;5;31mUnable To Open User File",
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

}  // namespace

int runWinnow(int argc, const char* const* argv) {
  consoleLine(kBanner);
  RunOptions options;
  if (parseCommandLine(argc, argv, options) == kParseUsageShown) return kExitUsage;
  echoSettings(options);
  return kExitComplete;
}

}  // namespace winnow
