// winnow-report: what a pack with the given switches would do to "Users",
// user for user, worked out with the pack's own judge and without changing
// anything on the board.
//
// The program is in parts, each testable alone: the command line
// (report_args.h), the judging over the board (report_judging.h, in turn;
// report_threads.h, across threads), the tallies (report_tally.h), the CSV (report_csv.h), the
// console report (report_console.h), the board's checks before reading (report_board.h) and the
// placing of the outputs (report_outputs.h). runReport is the whole program.
#pragma once

#include "tools/report_args.h"
#include "tools/report_csv.h"
#include "tools/report_judging.h"
#include "tools/report_sheet.h"
#include "tools/report_threads.h"

namespace winnow::report {

// The program: argv as given to main. Prints to the console through the
// console writer; returns the exit code. `xlsx` makes the writer of
// --xlsx; nullptr when the program was built without one. `tuning` as the
// program has it unless a test says otherwise.
int runReport(int argc, const char* const* argv, SpreadsheetMaker xlsx = nullptr,
              const ReportTuning& tuning = {});

}  // namespace winnow::report
