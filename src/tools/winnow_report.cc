// winnow-report: run in a board directory, shows who a pack with the same
// switches would drop and why, and optionally writes one CSV row per user
// or a spreadsheet. It opens "Users" for reading only and changes nothing on
// the board.
#include "platform/console.h"
#include "platform/env.h"
#include "tools/report.h"
#include "tools/report_sheet.h"

int main(int argc, char** argv) {
  // A CSV or spreadsheet written past the file-size limit (ulimit -f) fails
  // with a line instead of ending the report without one.
  winnow::env()->ignoreFileSizeLimitSignal();
  const int code = winnow::report::runReport(argc, argv, winnow::report::xlsxMaker());
  winnow::consoleFinish();  // a terminal that got colour has it reset
  return code;
}
