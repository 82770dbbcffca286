// winnow-report with its judging chosen by the test that runs it
// (report_threads_test.cc), so that a small board can be judged in turn
// and across threads in blocks of a few users, and the two compared.
//
//   winnow-report-probe in-turn ARGS...        judged in turn
//   winnow-report-probe blocks=N ARGS...       across threads, N users a block
//   winnow-report-probe blocks=N,list=M ARGS...  and at most M bytes of the
//                                              list held (0: none), the rest
//                                              read again
//
// Across threads it ends with 3 at once where the Env takes no calls from
// threads.
// ARGS are winnow-report's own. --xlsx writes a text form of everything
// handed to a spreadsheet writer (each row's fields, then the tables), so
// that the spreadsheet's rows are compared in a build without
// libxlsxwriter too.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/env.h"
#include "tools/report.h"
#include "tools/report_sheet.h"

namespace {

using winnow::report::SheetRow;
using winnow::report::SummaryTables;

class TextSheet final : public winnow::report::SpreadsheetWriter {
 public:
  bool addUser(const SheetRow& r) override {
    char line[160];
    std::snprintf(line, sizeof line, "%u|%u|%d|%s|%d|%u|", r.position, r.newPosition, r.kept,
                  r.reason, r.aliasReplaced, r.duplicateOf);
    text_ += line;
    text_ += r.realName + "|" + r.handle + "|" + r.location + "|";
    std::snprintf(line, sizeof line, "%u|%d|%d-%d-%d %d:%d:%d|%d|%d\n", r.securityLevel, r.dated,
                  r.lastCall.year, r.lastCall.month, r.lastCall.day, r.lastCall.hour,
                  r.lastCall.minute, r.lastCall.second, r.inactiveDays, r.inactiveMonths);
    text_ += line;
    return true;
  }

  bool finish(const SummaryTables& t, winnow::FileHandle out) override {
    char line[160];
    text_ += "as of " + t.asOf + ", exempt " + std::to_string(t.exemptLevel) + "\n";
    for (const auto& c : t.counts) text_ += c.label + ": " + std::to_string(c.value) + "\n";
    for (const auto& row : t.thresholds) {
      std::snprintf(line, sizeof line, "%s %u %.6f\n", row.limit.c_str(), row.dropped, row.share);
      text_ += line;
    }
    for (const auto& l : t.levels) {
      std::snprintf(line, sizeof line, "level %d %u %u %u %u %d %u\n", l.other, l.level, l.users,
                    l.kept, l.dropped, l.exempt, l.saved);
      text_ += line;
    }
    for (const auto& p : t.years) text_ += "year " + p.label + " " + std::to_string(p.users) + "\n";
    for (const auto& p : t.months) {
      text_ += "month " + p.label + " " + std::to_string(p.users) + "\n";
    }
    size_t put = 0;
    const int err = winnow::env()->write(out, text_.data(), text_.size(), &put);
    if (err != 0 || put != text_.size()) {
      error_ = "short write";
      return false;
    }
    return true;
  }

  std::string error() const override { return error_; }

 private:
  std::string text_;
  std::string error_;
};

std::unique_ptr<winnow::report::SpreadsheetWriter> makeTextSheet(std::string* /*error*/) {
  return std::make_unique<TextSheet>();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: winnow-report-probe in-turn|blocks=N ARGS...\n");
    return 2;
  }
  winnow::report::ReportTuning tuning;
  if (std::strcmp(argv[1], "in-turn") == 0) {
    tuning.oneThread = true;
  } else if (std::strncmp(argv[1], "blocks=", 7) == 0) {
    char* end = nullptr;
    tuning.blockRecords = std::strtoul(argv[1] + 7, &end, 10);
    if (std::strncmp(end, ",list=", 6) == 0) tuning.listBytes = std::strtoul(end + 6, &end, 10);
    if (*end != '\0') return 2;
    if (tuning.blockRecords == 0) return 2;
    // Where the Env takes no calls from threads, the report judges in turn
    // whatever it is told; the test has nothing to compare.
    if (!winnow::env()->takesCallsFromThreads()) return 3;
  } else {
    return 2;
  }
  std::vector<const char*> args = {argv[0]};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  winnow::env()->ignoreFileSizeLimitSignal();
  const int code =
      winnow::report::runReport(static_cast<int>(args.size()), args.data(), &makeTextSheet, tuning);
  winnow::consoleFinish();
  return code;
}
