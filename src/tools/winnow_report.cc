// winnow-report: run in a board directory, shows who a pack with the same
// switches would drop and why, and optionally writes one CSV row per user
// or a spreadsheet. It opens "Users" for reading only and changes nothing on
// the board.
#include "platform/console.h"
#include "tools/report.h"
#include "tools/report_sheet.h"

int main(int argc, char** argv) {
  const int code = winnow::report::runReport(argc, argv, winnow::report::xlsxMaker());
  winnow::consoleFinish();  // a terminal that got colour has it reset
  return code;
}
