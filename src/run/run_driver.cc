// The run driver: the order of a whole run, from the banner to the report.
#include "run/run_driver.h"

#include "board/board_check.h"
#include "board/journal.h"
#include "board/run_lock.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/progress.h"
#include "run/commit.h"
#include "run/options.h"
#include "run/outcome.h"
#include "run/run_files.h"
#include "run/run_state.h"
#include "run/run_steps.h"

namespace winnow {

// The version is the project's, given by the build.
const char* const kBanner = "\33[1;33;44mWinnow\33[40m \33[42m" WINNOW_VERSION
                            "\33[40m -- User File Packing Program for Corvane";

namespace {

void echoSettings(const RunOptions& options) {
  if (options.quiet) consolePrintf("\33[37mQuiet Mode. FAST!\n");
  if (options.maxInactiveDays != 0) {
    consolePrintf("\33[36mDeleting users not on in more than %d days\n", options.maxInactiveDays);
  } else if (options.maxInactiveMonths != 0) {
    consolePrintf("\33[36mDeleting users not on in more than %d months\n",
                  options.maxInactiveMonths);
  }
  if (options.exemptLevel != 0) {
    consolePrintf("\33[35mUsers with security level %d or higher are exempt from packing\n",
                  options.exemptLevel);
  }
  if (options.killBackups) consolePrintf("\33[31mDeleting Back-Ups\n");
}

void printReport(const RunCounters& counters, int64_t seconds) {
  progressErase();
  consolePrintf("\n\33[34mTime used: \33[33m%d \33[34mseconds..\n", static_cast<int>(seconds));
  consolePrintf("\n\33[33m%d \33[31musers deleted (of %d)", static_cast<int>(counters.deletedCount),
                static_cast<int>(counters.readCount));
  if (counters.duplicateCount != 0) {
    consolePrintf(" \33[5;31m(%d duplicates) <Kinda nasty.. contact Quennet>\33[0m",
                  static_cast<int>(counters.duplicateCount));
  }
  consolePrintf("\n\33[1;33m%d \33[32musers in file\n", static_cast<int>(counters.keptCount));
}

// The last line of a run that leaves the board half changed: the sysop must
// not start it until a run has finished the rest.
void warnOfStepsLeft(Outcome outcome) {
  if (leavesStepsForTheNextRun(outcome)) {
    consolePrintf("\nDo not start the board: run winnow again to finish\n");
  }
}

}  // namespace

int runWinnow(int argc, const char* const* argv) {
  // From here a Ctrl-C, a hang-up or a termination request is noted and
  // the run decides where it can stop.
  env()->catchStopSignals();
  announceStopSignalsBeforeCommit();
  consoleLine(kBanner);
  RunOptions options;
  const int parsed = parseCommandLine(argc, argv, options);
  if (parsed == kParseUsageShown) return kExitUsage;
  // "--version": the banner above is the answer; the board is not looked at.
  if (parsed == kParseVersionAsked) return kExitComplete;
  echoSettings(options);
  consolePrintf("\n\33[32;44mWorking\33[40m...");
  // Where the per-user lines do not show how far the run has got.
  ProgressLine progress("users read", !options.quiet);
  const int64_t start = env()->now();

  // One run at a time: held from before the first file is touched until
  // the run returns, after its last rename.
  RunLock runLock;
  Outcome outcome = lockTheBoard(runLock);
  if (outcome != Outcome::kDone) return exitCodeOf(outcome);

  // A run that committed and was interrupted is completed first; nothing
  // is packed until it is. An undo under way, a record of the last pack
  // that cannot be followed, the "Users" that pack wrote, or a board put
  // back by hand from its back-ups stops the run here.
  RunCounters counters;
  BoardVerdict board = checkBoard(BoardQuestions::forPack());
  if (board.state == BoardState::kJournalWaiting) {
    holdStopSignalsAfterCommit();
    progressPhase("completing the interrupted run");
    outcome = completeInterruptedRun(board.journal, &counters);
    // The journal does not describe the files: nothing to report.
    if (outcome == Outcome::kFilesChanged) return exitCodeOf(outcome);
    printReport(counters, env()->now() - start);
    warnOfStepsLeft(outcome);
    return exitCodeOf(outcome);
  }
  if (board.state != BoardState::kClean && board.state != BoardState::kRecorded) {
    return exitCodeOf(refuseBoard(board));
  }
  const bool hasPrevious = board.state == BoardState::kRecorded;
  RunJournal& previous = board.journal;
  // Of the record, only its names of back-ups are needed from here: its
  // table (4 bytes per user it read) goes before the pass needs memory.
  previous.oldNewIndex = OldNewIndex();

  RunFiles files;
  // A record of a pack with /K tells only its own output: a "Users" made
  // from an older back-up is looked at as on a board without a record.
  outcome = openRunFiles(options, files, hasPrevious && previous.keepsBackups());
  if (outcome != Outcome::kDone) return exitCodeOf(outcome);
  outcome = packUsers(options, files, counters);
  if (outcome != Outcome::kDone) return exitCodeOf(outcome);

  RunCommit commit;
  outcome = commit.prepare(options, files, counters, start, hasPrevious ? &previous : nullptr);
  if (outcome != Outcome::kDone) return exitCodeOf(outcome);
  progressPhase("swapping the files");
  outcome = commit.finish();
  // Files changed under the run, or its swap refused: it took its commit
  // back, and has nothing to report.
  if (outcome == Outcome::kFilesChanged || outcome == Outcome::kSwapRefused) {
    return exitCodeOf(outcome);
  }

  printReport(counters, env()->now() - start);
  warnOfStepsLeft(outcome);
  return exitCodeOf(outcome);
}

}  // namespace winnow
