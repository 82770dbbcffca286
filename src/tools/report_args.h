// winnow-report's command line: its own switches (--csv, --xlsx, --now,
// --all, --help) taken out, the rest handed to the pack's parser so that
// the report judges with the same rules a pack with those switches would;
// the usage text; and the exit codes the program answers with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "run/options.h"

namespace winnow::report {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // a read of "Users" or a write of the CSV failed
constexpr int kExitUsage =
    2;  // a usage error, "Users" not to be had, or a board a pack would not pack

// The command line as the report understands it.
struct Arguments {
  RunOptions options;  // the pack's switches, parsed by the pack's own parser
  bool wantCsv = false;
  std::string csvPath;  // "-" for standard output
  bool wantXlsx = false;
  std::string xlsxPath;
  bool hasNow = false;
  int64_t now = 0;  // with hasNow: the moment to judge as of
  bool all = false;
  bool help = false;
  bool version = false;
  std::string usageError;  // "" unless the command line cannot be used; the line to print
};

// Parses argv as given to main. A help switch or --version ends the parse
// where it stands; the first error ends the parse with usageError set. The pack's
// parser never prints its own usage from here.
Arguments parseArguments(int argc, const char* const* argv);

// Prints the usage text to the console.
void showReportUsage();

// The argument of --now: whole seconds since 1970-01-01 00:00 UTC, or a
// date YYYY-MM-DD, taken as the first second of that day in the zone the
// rules use (env()->localTime). False when it is neither, or the date does
// not exist or cannot be converted.
bool parseNow(std::string_view text, int64_t* now);

}  // namespace winnow::report
