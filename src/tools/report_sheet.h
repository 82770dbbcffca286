// winnow-report's spreadsheet output: what the report hands a spreadsheet
// writer (one row per user, then the summary tables), and the writer's
// interface. The writer itself lives in report_xlsx.cc, which is built only
// where libxlsxwriter is present; the report knows it only through this
// interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"

namespace winnow::report {

// One user as the CSV and the spreadsheet show it.
struct SheetRow {
  uint32_t position = 0;     // 1-based in "Users"
  uint32_t newPosition = 0;  // 1-based in the packed file; 0 when dropped
  bool kept = false;
  const char* reason = "";  // the CSV's word for the fate
  bool aliasReplaced = false;
  uint32_t duplicateOf = 0;  // 0 when none
  std::string realName;      // UTF-8, decoded from code page 437
  std::string handle;        // as the pack would write it
  std::string location;
  uint32_t securityLevel = 0;
  bool dated = false;  // the last call could be converted
  LocalTime lastCall;  // local time in the zone the rules use
  int32_t inactiveDays = 0;
  int32_t inactiveMonths = 0;
};

// The tables of the report's end, worked out once for the terminal and the
// spreadsheet.
struct SummaryTables {
  struct Count {
    std::string label;
    uint32_t value = 0;
  };
  struct Threshold {
    std::string limit;  // "/D30", "/M6", ...
    uint32_t dropped = 0;
    double share = 0;  // percent of the users read
  };
  struct Level {
    bool other = false;  // the row that gathers the levels not shown one by one
    uint32_t level = 0;
    uint32_t users = 0;
    uint32_t kept = 0;
    uint32_t dropped = 0;
    bool exempt = false;  // at or above the exempt level
    uint32_t saved = 0;   // kept by the exemption, dropped by the rules without it
  };
  struct Period {
    std::string label;  // "2026", "2026-01", "unknown", "later"
    uint32_t users = 0;
  };
  std::string asOf;  // the date the rules take as today, "YYYY-MM-DD"
  int32_t exemptLevel = 0;
  std::vector<Count> counts;
  std::vector<Threshold> thresholds;
  std::vector<Level> levels;
  std::vector<Period> years;
  std::vector<Period> months;  // the last 24 months, oldest first
};

// Writes a spreadsheet. addUser is called for every user in file order,
// then finish once; after a false, error() says what failed.
class SpreadsheetWriter {
 public:
  virtual ~SpreadsheetWriter() = default;
  virtual bool addUser(const SheetRow& row) = 0;
  // Writes the whole spreadsheet into `out`, a file created empty for it.
  virtual bool finish(const SummaryTables& tables, FileHandle out) = 0;
  virtual std::string error() const = 0;
};

// Makes a writer, or nullptr with *error set.
using SpreadsheetMaker = std::unique_ptr<SpreadsheetWriter> (*)(std::string* error);

// The .xlsx writer of this build; nullptr when it was built without
// libxlsxwriter.
SpreadsheetMaker xlsxMaker();

}  // namespace winnow::report
