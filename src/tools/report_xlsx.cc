// winnow-report's .xlsx writer (see report_sheet.h), on libxlsxwriter.
//
// The "Users" sheet has one row per user, the CSV's columns and the
// location: names, aliases and locations are text cells, written as text
// whatever they hold, so that no cell can become a formula, a number or a
// date; the last call is a date cell; counts are numbers. Its header row is
// frozen and carries filters. The "Summary" sheet holds the counts, the
// threshold, level, month and year tables, and a chart of the last calls by
// month. A board with more users than a sheet has rows goes on in "Users 2"
// and so on.
//
// libxlsxwriter writes the finished file by its name, following whatever a
// name leads to. So it writes into a directory of its own that nobody else
// may write to, and the bytes are then copied into the file the report
// created, which never replaced a link's target.
#include "tools/report_sheet.h"

#ifdef WINNOW_HAVE_XLSXWRITER

#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "platform/scoped.h"

namespace winnow::report {
namespace {

namespace fs = std::filesystem;

// Rows of a sheet, the header's included.
constexpr lxw_row_t kSheetRows = 1048576;

const char* const kUserColumns[] = {
    "position",     "new_position",  "verdict",         "reason",   "alias_replaced",
    "duplicate_of", "real_name",     "handle",          "location", "security_level",
    "last_call",    "inactive_days", "inactive_months",
};
constexpr lxw_col_t kLastUserColumn = std::size(kUserColumns) - 1;

class XlsxWriter final : public SpreadsheetWriter {
 public:
  ~XlsxWriter() override {
    if (workbook_ != nullptr) lxw_workbook_free(workbook_);
    if (!directory_.empty()) {
      std::error_code ignored;
      fs::remove_all(directory_, ignored);
    }
  }

  bool start(std::string* error) {
    if (!makeDirectory(error)) return false;
    file_ = (directory_ / "report.xlsx").string();
    lxw_workbook_options options = {};
    options.constant_memory = LXW_TRUE;  // rows go to the disk as they come
    options.tmpdir = tmpdir_.data();
    workbook_ = workbook_new_opt(file_.c_str(), &options);
    if (workbook_ == nullptr) {
      *error = "the spreadsheet library could not start a workbook";
      return false;
    }
    bold_ = workbook_add_format(workbook_);
    format_set_bold(bold_);
    date_ = workbook_add_format(workbook_);
    format_set_num_format(date_, "yyyy-mm-dd hh:mm:ss");
    day_ = workbook_add_format(workbook_);
    format_set_num_format(day_, "yyyy-mm-dd");
    percent_ = workbook_add_format(workbook_);
    format_set_num_format(percent_, "0.0%");
    return true;
  }

  bool addUser(const SheetRow& r) override {
    if (users_ == nullptr || row_ == kSheetRows) {
      if (!finishUserSheet() || !startUserSheet()) return false;
    }
    lxw_col_t c = 0;
    number(r.position, c++);
    if (r.kept) {
      number(r.newPosition, c);
    }
    ++c;
    text(users_, row_, c++, r.kept ? "kept" : "dropped");
    text(users_, row_, c++, r.reason);
    number(r.aliasReplaced ? 1 : 0, c++);
    if (r.duplicateOf != 0) number(r.duplicateOf, c);
    ++c;
    text(users_, row_, c++, r.realName);
    text(users_, row_, c++, r.handle);
    text(users_, row_, c++, r.location);
    number(r.securityLevel, c++);
    if (r.dated) {
      lxw_datetime when = {
          r.lastCall.year + 1900, r.lastCall.month + 1,
          r.lastCall.day,         r.lastCall.hour,
          r.lastCall.minute,      static_cast<double>(std::min(r.lastCall.second, 59))};
      check(worksheet_write_datetime(users_, row_, c, &when, date_));
    }
    ++c;
    if (r.dated) {
      number(r.inactiveDays, c);
      number(r.inactiveMonths, c + 1);
    }
    ++row_;
    return error_.empty();
  }

  bool finish(const SummaryTables& t, FileHandle out) override {
    if (users_ == nullptr && !startUserSheet()) return false;
    if (!finishUserSheet()) return false;
    writeSummary(t);
    if (!error_.empty()) return false;
    const lxw_error closed = workbook_close(workbook_);
    workbook_ = nullptr;
    if (closed != LXW_NO_ERROR) {
      error_ = lxw_strerror(closed);
      return false;
    }
    return copyInto(out);
  }

  std::string error() const override { return error_; }

 private:
  // A fresh directory in the system's temporary directory, which only this
  // process's user may write to.
  bool makeDirectory(std::string* error) {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) {
      *error = "no temporary directory: " + ec.message();
      return false;
    }
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
      const fs::path candidate = base / ("winnow-report-" + std::to_string(random()));
      if (fs::create_directory(candidate, ec)) {
        directory_ = candidate;
        fs::permissions(directory_, fs::perms::owner_all, fs::perm_options::replace, ec);
        if (ec) {
          *error = "cannot restrict " + directory_.string() + ": " + ec.message();
          return false;
        }
        // Before the permissions were narrowed, a permissive umask left
        // others a moment to put a name in it; from now on nobody can.
        if (!fs::is_empty(directory_, ec) || ec) {
          *error = directory_.string() + " was not empty when made";
          return false;
        }
        tmpdir_ = directory_.string();
        return true;
      }
      if (ec) {
        *error = "cannot create a directory in " + base.string() + ": " + ec.message();
        return false;
      }
    }
    *error = "cannot create a directory in " + base.string();
    return false;
  }

  void check(lxw_error err) {
    if (err != LXW_NO_ERROR && error_.empty()) error_ = lxw_strerror(err);
  }
  void text(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col, const std::string& value,
            lxw_format* format = nullptr) {
    if (!value.empty()) check(worksheet_write_string(sheet, row, col, value.c_str(), format));
  }
  void number(double value, lxw_col_t col) {
    check(worksheet_write_number(users_, row_, col, value, nullptr));
  }

  bool startUserSheet() {
    ++userSheets_;
    const std::string name = userSheets_ == 1 ? "Users" : "Users " + std::to_string(userSheets_);
    users_ = workbook_add_worksheet(workbook_, name.c_str());
    if (users_ == nullptr) {
      error_ = "the spreadsheet library could not add the sheet " + name;
      return false;
    }
    for (lxw_col_t c = 0; c <= kLastUserColumn; ++c) text(users_, 0, c, kUserColumns[c], bold_);
    worksheet_freeze_panes(users_, 1, 0);
    check(worksheet_set_column(users_, 6, 8, 24, nullptr));
    check(worksheet_set_column(users_, 10, 10, 20, nullptr));
    row_ = 1;
    return error_.empty();
  }

  bool finishUserSheet() {
    if (users_ != nullptr) check(worksheet_autofilter(users_, 0, 0, row_ - 1, kLastUserColumn));
    return error_.empty();
  }

  // One table of the summary: a bold header row, then rows. Returns the
  // first row after it, a blank row left.
  template <typename Rows, typename WriteRow>
  lxw_row_t table(lxw_row_t row, std::initializer_list<const char*> header, const Rows& rows,
                  WriteRow writeRow) {
    lxw_col_t c = 0;
    for (const char* h : header) text(summary_, row, c++, h, bold_);
    ++row;
    for (const auto& r : rows) writeRow(row++, r);
    return row + 1;
  }
  void cell(lxw_row_t row, lxw_col_t col, double value, lxw_format* format = nullptr) {
    check(worksheet_write_number(summary_, row, col, value, format));
  }

  void writeSummary(const SummaryTables& t) {
    summary_ = workbook_add_worksheet(workbook_, "Summary");
    if (summary_ == nullptr) {
      error_ = "the spreadsheet library could not add the sheet Summary";
      return;
    }
    check(worksheet_set_column(summary_, 0, 0, 34, nullptr));
    // Wide enough for the date beside "Judged as on", which a narrower
    // column shows as "###".
    check(worksheet_set_column(summary_, 1, 1, 12, nullptr));
    text(summary_, 0, 0, "Judged as on", bold_);
    if (t.asOf.size() == 10) {
      lxw_datetime day = {std::stoi(t.asOf.substr(0, 4)),
                          std::stoi(t.asOf.substr(5, 2)),
                          std::stoi(t.asOf.substr(8, 2)),
                          0,
                          0,
                          0};
      check(worksheet_write_datetime(summary_, 0, 1, &day, day_));
    }
    text(summary_, 1, 0, "Exempt level", bold_);
    if (t.exemptLevel != 0) {
      cell(1, 1, static_cast<uint32_t>(t.exemptLevel));
    } else {
      text(summary_, 1, 1, "none");
    }
    lxw_row_t row = table(3, {"Count", "Users"}, t.counts, [&](lxw_row_t r, const auto& c) {
      text(summary_, r, 0, c.label);
      cell(r, 1, c.value);
    });
    row = table(row, {"Limit", "Dropped", "Share"}, t.thresholds, [&](lxw_row_t r, const auto& c) {
      text(summary_, r, 0, c.limit);
      cell(r, 1, c.dropped);
      cell(r, 2, c.share / 100.0, percent_);
    });
    row = table(row, {"Security level", "Users", "Kept", "Dropped", "Saved by the exemption"},
                t.levels, [&](lxw_row_t r, const auto& c) {
                  if (c.other) {
                    text(summary_, r, 0, "other");
                  } else {
                    cell(r, 0, c.level);
                  }
                  cell(r, 1, c.users);
                  cell(r, 2, c.kept);
                  cell(r, 3, c.dropped);
                  if (c.exempt || c.other) cell(r, 4, c.saved);
                });
    const lxw_row_t firstMonth = row + 1;
    row = table(row, {"Month of last call", "Users"}, t.months, [&](lxw_row_t r, const auto& c) {
      text(summary_, r, 0, c.label);
      cell(r, 1, c.users);
    });
    const lxw_row_t lastMonth = row - 2;
    table(row, {"Year of last call", "Users"}, t.years, [&](lxw_row_t r, const auto& c) {
      text(summary_, r, 0, c.label);
      cell(r, 1, c.users);
    });
    if (t.months.empty()) return;

    lxw_chart* chart = workbook_add_chart(workbook_, LXW_CHART_COLUMN);
    if (chart == nullptr) {
      error_ = "the spreadsheet library could not add the chart";
      return;
    }
    auto range = [&](char column) {
      return "=Summary!$" + std::string(1, column) + "$" + std::to_string(firstMonth + 1) + ":$" +
             std::string(1, column) + "$" + std::to_string(lastMonth + 1);
    };
    const std::string categories = range('A');
    const std::string values = range('B');
    lxw_chart_series* series = chart_add_series(chart, categories.c_str(), values.c_str());
    if (series != nullptr) chart_series_set_name(series, "Users");
    chart_title_set_name(chart, "Users by month of last call");
    chart_legend_set_position(chart, LXW_CHART_LEGEND_NONE);
    check(worksheet_insert_chart(summary_, 1, 6, chart));
  }

  // The finished workbook, copied into `out`.
  bool copyInto(FileHandle out) {
    ScopedFile in;
    if (const int err = env()->openReadOnly(file_, in.out()); err != 0) {
      error_ = std::strerror(err);
      return false;
    }
    std::string buffer(1 << 20, '\0');
    for (uint64_t offset = 0;;) {
      size_t got = 0;
      if (const int err = env()->readAt(in.get(), offset, buffer.data(), buffer.size(), &got);
          err != 0) {
        error_ = std::strerror(err);
        return false;
      }
      if (got == 0) return true;
      offset += got;
      size_t put = 0;
      const int err = env()->write(out, buffer.data(), got, &put);
      if (err != 0 || put != got) {
        error_ = std::strerror(err != 0 ? err : ENOSPC);
        return false;
      }
    }
  }

  fs::path directory_;
  std::string tmpdir_;
  std::string file_;
  lxw_workbook* workbook_ = nullptr;
  lxw_format* bold_ = nullptr;
  lxw_format* date_ = nullptr;
  lxw_format* day_ = nullptr;
  lxw_format* percent_ = nullptr;
  lxw_worksheet* users_ = nullptr;
  lxw_worksheet* summary_ = nullptr;
  int userSheets_ = 0;
  lxw_row_t row_ = 0;
  std::string error_;
};

std::unique_ptr<SpreadsheetWriter> makeXlsx(std::string* error) {
  auto writer = std::make_unique<XlsxWriter>();
  if (!writer->start(error)) return nullptr;
  return writer;
}

}  // namespace

SpreadsheetMaker xlsxMaker() { return makeXlsx; }

}  // namespace winnow::report

#else  // built without libxlsxwriter

namespace winnow::report {

SpreadsheetMaker xlsxMaker() { return nullptr; }

}  // namespace winnow::report

#endif
