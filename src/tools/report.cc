// winnow-report, the program: the board's checks, the files of the
// outputs, one walk over "Users" that judges every user and hands it to the
// tallies, the console report and the CSV or spreadsheet (in turn, or
// across threads where the Env takes calls from threads, to the same
// bytes), and then the report itself. Nothing of the board is written.
#include "tools/report.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "pack/user_record.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/progress.h"
#include "platform/scoped.h"
#include "run/options.h"
#include "tools/report_board.h"
#include "tools/report_console.h"
#include "tools/report_outputs.h"
#include "tools/report_tally.h"
#include "tools/report_threads.h"
#include "tools/undo.h"

namespace winnow::report {
namespace {

class Report {
 public:
  Report(const Arguments& args, SpreadsheetMaker xlsx, const ReportTuning& tuning)
      : args_(args),
        rules_(rulesOf(args)),
        xlsx_(xlsx),
        tuning_(tuning),
        tally_(rules_),
        console_(args, rules_) {}

  int run() {
    // Held to the end, so that no pack starts while the report reads the
    // board and writes its files.
    ScopedFile lock;
    ScopedFile users;
    if (const int err = openBoardForReport(&lock, &users); err != 0) return err;
    EnvBuffer buffer(kBatchBytes);
    if (!buffer) {
      consolePrintf("Error allocating the record buffer\n");
      return kExitFailed;
    }

    ScopedFile csvFile;
    const bool csvToConsole = args_.wantCsv && args_.csvPath == "-";
    if (args_.wantCsv && !csvToConsole) {
      if (const int err = createOutput("CSV", args_.csvPath, csvFile.out()); err != 0) return err;
    }
    ScopedFile xlsxFile;
    std::unique_ptr<SpreadsheetWriter> sheet;
    if (args_.wantXlsx) {
      if (const int err = createOutput("spreadsheet", args_.xlsxPath, xlsxFile.out()); err != 0) {
        return err;
      }
      std::string error;
      sheet = xlsx_(&error);
      if (!sheet) {
        consolePrintf("Error starting the spreadsheet \"%s\": %s\n",
                      printableText(args_.xlsxPath).c_str(), error.c_str());
        return kExitFailed;
      }
    }
    CsvSink csv(csvFile.get());
    if (args_.wantCsv) csv.add(kCsvHeader);

    ReportKeyStore keys;
    Judge judge(rules_, keys);
    CompactUserRecord compact;
    bool sheetFailed = false;
    int readError = 0;
    bool acrossThreads = false;
    if (judgesAcrossThreads(tuning_)) {
      const JudgingOutputs outputs{
          args_,       rules_,      judge, keys, tally_, console_, args_.wantCsv ? &csv : nullptr,
          sheet.get(), &sheetFailed};
      readError = judgeAcrossThreads(users.get(), tuning_, outputs, &acrossThreads);
    }
    if (!acrossThreads) {
      readError = forEachRecord(
          users.get(), buffer.bytes(), UINT64_MAX, [&](const UserRecord& user, uint64_t) {
            const UserFate f = judge.judge(user, compact);
            const Dates dates = tally_.add(user, f);
            console_.remember(user, f);
            if (args_.wantCsv || sheet) {
              const SheetRow row = sheetRow(f, user, compact, dates, sheet != nullptr);
              if (args_.wantCsv) csv.add(csvRow(row));
              if (sheet && !sheetFailed) sheetFailed = !sheet->addUser(row);
            }
          });
    }
    // Nothing after the judging asks who filed a key; the store is the
    // largest block the report holds, and the list is read and printed
    // without it.
    keys.clear();
    if (readError != 0) {
      consolePrintf("Error %d reading \"Users\": %s\n", shownError(readError),
                    std::strerror(readError));
      return kExitFailed;
    }
    if (args_.wantCsv) {
      int err = csv.flush();
      if (err == 0 && csvFile.get() != kNoFile) err = csvFile.close();
      if (err != 0) {
        consolePrintf("Error %d writing \"%s\": %s\n", shownError(err),
                      printableText(args_.csvPath).c_str(), std::strerror(err));
        return kExitFailed;
      }
    }
    const ReportCounts& counts = judge.counts();
    const SummaryTables tables = tally_.summarise(counts);
    if (sheet) {
      if (sheetFailed || !sheet->finish(tables, xlsxFile.get())) {
        consolePrintf("Error writing \"%s\": %s\n", printableText(args_.xlsxPath).c_str(),
                      sheet->error().c_str());
        return kExitFailed;
      }
      if (const int err = xlsxFile.close(); err != 0) {
        consolePrintf("Error %d writing \"%s\": %s\n", shownError(err),
                      printableText(args_.xlsxPath).c_str(), std::strerror(err));
        return kExitFailed;
      }
    }
    if (csvToConsole) return kExitOk;

    if (const int err = console_.print(tables, counts, users.get(), buffer.bytes()); err != 0) {
      consolePrintf("Error %d reading \"Users\": %s\n", shownError(err), std::strerror(err));
      return kExitFailed;
    }
    undo::printLastPack();
    return kExitOk;
  }

 private:
  // The pack's rules for the switches, judging as of --now when given.
  static RetentionRules rulesOf(const Arguments& args) {
    RetentionRules rules = retentionRulesOf(args.options);
    rules.now = args.hasNow ? args.now : env()->now();
    return rules;
  }

  const Arguments& args_;
  RetentionRules rules_;
  SpreadsheetMaker xlsx_;
  ReportTuning tuning_;
  Tally tally_;
  ReportConsole console_;
};

}  // namespace

int runReport(int argc, const char* const* argv, SpreadsheetMaker xlsx,
              const ReportTuning& tuning) {
  const Arguments args = parseArguments(argc, argv);
  if (args.help) {
    showReportUsage();
    return kExitOk;
  }
  if (args.version) {
    consolePrintf("winnow-report %s\n", WINNOW_VERSION);
    return kExitOk;
  }
  if (!args.usageError.empty()) {
    consolePrintf("winnow-report: %s\n", args.usageError.c_str());
    showReportUsage();
    return kExitUsage;
  }
  if (args.wantXlsx && xlsx == nullptr) {
    consolePrintf(
        "winnow-report: --xlsx was left out of this build (it was built without "
        "libxlsxwriter); --csv writes the same rows\n");
    return kExitUsage;
  }
  // Where the list of every user does not show how far the reading got.
  ProgressLine progress("users read", args.all);
  try {
    Report report(args, xlsx, tuning);
    return report.run();
  } catch (const std::bad_alloc&) {
    consolePrintf("Error: out of memory\n");
    return kExitFailed;
  }
}

}  // namespace winnow::report
