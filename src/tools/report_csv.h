// winnow-report's CSV: one row per user, in file order, with the fields
// the spreadsheet shows as well; the text forms of its cells (code page 437
// as UTF-8, quoting, defusing of what a spreadsheet would take for a
// formula, ISO dates); and the writer that hands the rows to a file or to
// standard output in large pieces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pack/user_record.h"
#include "platform/env.h"
#include "tools/report_judging.h"
#include "tools/report_sheet.h"
#include "tools/report_tally.h"

namespace winnow::report {

// The Unicode code point of a byte of code page 437 (bytes below 128 are
// ASCII, control characters included).
uint32_t cp437CodePoint(uint8_t byte);

// The bytes decoded as code page 437 and written as UTF-8.
std::string cp437ToUtf8(std::string_view bytes);

// One CSV field from UTF-8 text: quoted when it holds a comma, a quote, CR
// or LF, with its quotes doubled.
std::string csvQuote(std::string_view text);

// A text cell of the CSV that a spreadsheet could take for a formula (it
// begins with '=', '+', '-', '@', a tab or a carriage return) gets a
// leading apostrophe, so that a name or alias can never run as one; any
// other text is returned as it is.
std::string csvDefused(std::string_view text);

// The row of one judged user. `compact` is the record as the judge left
// it (its alias is shown for a kept user); the location, which only the
// spreadsheet shows, is decoded when `location`.
SheetRow sheetRow(const UserFate& f, const UserRecord& user, const CompactUserRecord& compact,
                  const Dates& dates, bool location);
// The same, with the alias of the kept record given as its text (the
// compact record's handle field).
SheetRow sheetRow(const UserFate& f, const UserRecord& user, std::string_view keptHandle,
                  const Dates& dates, bool location);

// The CSV's first line, and the line of one row; both end in CR LF.
extern const char kCsvHeader[];
std::string csvRow(const SheetRow& r);

// Appends to *out the line csvRow(sheetRow(f, user, keptHandle, dates,
// false)) would give, without making the row: the report across threads
// writes one per user.
void appendCsvRow(std::string* out, const UserFate& f, const UserRecord& user,
                  std::string_view keptHandle, const Dates& dates);

// The CSV, written a large piece at a time to a file, or to standard
// output when the file is kNoFile.
class CsvSink {
 public:
  explicit CsvSink(FileHandle file) : file_(file) {}
  void add(std::string_view row);
  // Writes what is held. 0, or the error of the first failed write (a
  // short write is ENOSPC); after one, nothing more is written.
  int flush();

 private:
  FileHandle file_;
  std::string text_;
  int error_ = 0;
};

}  // namespace winnow::report
