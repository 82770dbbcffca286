// winnow-report's command line. The report's own switches are matched
// here and everything else is left, in order, for the pack's parser: the
// report must read /D, /M and /E exactly as a pack would.
#include "tools/report_args.h"

#include <cstring>
#include <string>
#include <vector>

#include "pack/retention.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/local_time.h"

namespace winnow::report {
namespace {

bool isHelp(const char* arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0 ||
         std::strcmp(arg, "/h") == 0 || ((arg[0] == '-' || arg[0] == '/') && arg[1] == '?');
}

// "--name VALUE" or "--name=VALUE" at argv[*i]: 1 with *value set and *i
// on the last argument taken, 0 when it is another argument, -1 when the
// value is missing or empty.
int optionValue(const char* name, int argc, const char* const* argv, int* i, std::string* value) {
  const char* arg = argv[*i];
  const size_t length = std::strlen(name);
  if (std::strncmp(arg, name, length) != 0) return 0;
  if (arg[length] == '=') {
    *value = arg + length + 1;
  } else if (arg[length] != '\0') {
    return 0;
  } else if (*i + 1 < argc && argv[*i + 1] != nullptr) {
    *value = argv[++*i];
  } else {
    return -1;
  }
  return value->empty() ? -1 : 1;
}

bool allDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

int32_t number(std::string_view digits) {
  int32_t n = 0;
  for (const char c : digits) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

bool parseNow(std::string_view text, int64_t* now) {
  if (allDigits(text)) {
    if (text.size() > 12) return false;
    int64_t seconds = 0;
    for (const char c : text) seconds = seconds * 10 + (c - '0');
    *now = seconds;
    return true;
  }
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !allDigits(text.substr(0, 4)) ||
      !allDigits(text.substr(5, 2)) || !allDigits(text.substr(8, 2))) {
    return false;
  }
  const int32_t year = number(text.substr(0, 4));
  const int32_t month = number(text.substr(5, 2));
  const int32_t day = number(text.substr(8, 2));
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int32_t length = month == 2 && leap          ? 29
                         : month >= 1 && month <= 12 ? monthLengths[month - 1]
                                                     : 0;
  if (year < 1970 || day < 1 || day > length) return false;

  // The first second whose local date is that day or later: local dates
  // only grow with time, and no zone is more than a day from UTC, so it
  // lies within two days of the day's start in UTC.
  const int64_t wanted = (int64_t{year} * 12 + month) * 32 + day;
  bool converted = true;
  auto reached = [&](int64_t t) {
    LocalTime local;
    if (!env()->localTime(t, &local)) {
      converted = false;
      return false;
    }
    return (int64_t{local.year + 1900} * 12 + local.month + 1) * 32 + local.day >= wanted;
  };
  constexpr int64_t kDay = 86400;
  int64_t before = (daysFromCivil(year, month, day) - 2) * kDay;
  int64_t after = before + 4 * kDay;
  if (reached(before) || !reached(after) || !converted) return false;
  while (after - before > 1) {
    const int64_t middle = before + (after - before) / 2;
    (reached(middle) ? after : before) = middle;
  }
  LocalTime first;
  // A day that the zone skips altogether does not exist there.
  if (!converted || !env()->localTime(after, &first) || first.year + 1900 != year ||
      first.month + 1 != month || first.day != day) {
    return false;
  }
  *now = after;
  return true;
}

void showReportUsage() {
  consolePrintf(
      "\n\33[1;33mUsage:  \33[35mwinnow-report \33[31m[/Dxx or /Mxx] [/Exx] [/R] [--csv FILE] "
      "[--xlsx FILE] [--now T] [--all]\33[32m\n\n");
  consolePrintf(
      "Shows who a pack with the same switches would drop, and why, changing nothing.\n\n");
  consolePrintf("/Dxx        xx=Maximum inactive days\n");
  consolePrintf("/Mxx        xx=Maximum inactive months\n");
  consolePrintf("/Exx        xx=Exempt security level\n");
  consolePrintf("/R /Q /K    accepted and ignored\n");
  consolePrintf(
      "--csv FILE  one row per user to FILE (\"-\": standard output, instead of the report)\n");
  consolePrintf("--xlsx FILE the same as a spreadsheet, with the tables and a chart\n");
  consolePrintf("--now T     judge as on T: seconds since 1970, or a date YYYY-MM-DD\n");
  consolePrintf("--all       list every user, not only the dropped ones\n");
  consolePrintf("--help      this text\n");
  consolePrintf("--version   the version of winnow-report\n\n");
}

// The report's own arguments are taken out; the rest goes to the pack's
// parser unchanged, in order.
Arguments parseArguments(int argc, const char* const* argv) {
  Arguments a;
  std::vector<const char*> rest = {argc > 0 && argv[0] != nullptr ? argv[0] : "winnow-report"};
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr) continue;
    if (isHelp(arg)) {
      a.help = true;
      return a;
    }
    if (std::strcmp(arg, "--version") == 0) {
      a.version = true;
      return a;
    }
    std::string value;
    int given = 0;
    if (std::strcmp(arg, "--all") == 0) {
      a.all = true;
    } else if ((given = optionValue("--csv", argc, argv, &i, &value)) != 0) {
      if (given < 0) {
        a.usageError = "--csv needs a file name";
        return a;
      }
      a.wantCsv = true;
      a.csvPath = value;
    } else if ((given = optionValue("--xlsx", argc, argv, &i, &value)) != 0) {
      if (given < 0) {
        a.usageError = "--xlsx needs a file name";
        return a;
      }
      a.wantXlsx = true;
      a.xlsxPath = value;
    } else if ((given = optionValue("--now", argc, argv, &i, &value)) != 0) {
      if (given < 0 || !parseNow(value, &a.now)) {
        a.usageError = "--now takes seconds since 1970 or a date YYYY-MM-DD, not \"" +
                       printableText(value) + "\"";
        return a;
      }
      a.hasNow = true;
    } else if (arg[0] == '-' && arg[1] == '-') {
      a.usageError = std::string("unknown option ") + printableText(arg);
      return a;
    } else {
      rest.push_back(arg);
    }
  }
  rest.push_back(nullptr);
  // No help alias is left in `rest`, so the parser never prints its usage.
  parseCommandLine(static_cast<int>(rest.size() - 1), rest.data(), a.options);
  return a;
}

}  // namespace winnow::report
