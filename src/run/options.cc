// The option table, the parser that applies it, and the usage text.
#include "run/options.h"

#include <cstring>

#include "platform/ascii.h"
#include "platform/console.h"

namespace winnow {

const OptionEntry optionTable[] = {
    {"d", kOptionInteger, &RunOptions::maxInactiveDays},
    {"e", kOptionInteger, &RunOptions::exemptLevel},
    {"m", kOptionInteger, &RunOptions::maxInactiveMonths},
    {"q", kOptionFlag, &RunOptions::quiet},
    {"k", kOptionFlag, &RunOptions::killBackups},
    {"r", kOptionFlag, &RunOptions::renumberIds},
    {"?", kOptionUsage, nullptr},
    {nullptr, kOptionEnd, nullptr},
};

namespace {

// The first strlen(name) characters of rest equal name, ASCII case folded.
bool prefixMatches(const char* rest, const char* name) {
  for (; *name != '\0'; ++name, ++rest) {
    if (*rest == '\0' || ascii::toLower(*rest) != *name) return false;
  }
  return true;
}

bool isConversionSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The whole argument equals `word`, ASCII case folded.
bool equalsFolded(const char* arg, const char* word) { return ascii::equalIgnoringCase(arg, word); }

// Help switches the Linux port accepts besides "/?" and "-?", in any case as
// every switch is: a user who asks for help must never start a pack by
// accident ("/H" once fell through to a pack). "--help" is a long option.
bool isHelpAlias(const char* arg) { return equalsFolded(arg, "-h") || equalsFolded(arg, "/h"); }

// A word that begins with two dashes: a long option of this port, which the
// board's own switches (one letter behind "/" or "-") never are.
bool isLongOption(const char* arg) { return arg[0] == '-' && arg[1] == '-'; }

// What a long option asks for. Only "--help" and "--version" are known;
// anything else could be a setting the user expects to hold ("--dry-run"),
// so it is answered with the usage text instead of a pack without it.
int longOption(const char* arg) {
  if (equalsFolded(arg, "--version")) return kParseVersionAsked;
  showUsage();
  return kParseUsageShown;
}

}  // namespace

int32_t convertOptionNumber(const char* text) {
  while (isConversionSpace(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = *text == '-';
    ++text;
  }
  uint32_t value = 0;  // unsigned, so the wrap modulo 2^32 is defined
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10u + static_cast<uint32_t>(*text - '0');
  }
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

int parseCommandLine(int argc, const char* const* argv, RunOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr) continue;
    if (isLongOption(arg)) return longOption(arg);
    if (isHelpAlias(arg)) {
      showUsage();
      return kParseUsageShown;
    }
    if (arg[0] != '-' && arg[0] != '/') continue;
    const char* rest = arg + 1;
    // Every row is tried against every switch, in table order.
    for (const OptionEntry* row = optionTable; row->name != nullptr; ++row) {
      if (!prefixMatches(rest, row->name)) continue;
      switch (row->kind) {
        case kOptionUsage:
          showUsage();
          return kParseUsageShown;
        case kOptionInteger:
          options.*(row->target) = convertOptionNumber(rest + std::strlen(row->name));
          break;
        case kOptionFlag:
          options.*(row->target) = 1;
          break;
        default:
          break;
      }
    }
  }
  return kParseContinue;
}

void showUsage() {
  consolePrintf(
      "\n\33[1;33mUsage:  \33[35mWinnow \33[31m[/Q] [/Dxx or /Mxx] [/Exx] [/K]\33[32m\n\n");
  consolePrintf("/R     Renumber user IDs from 1\n");
  consolePrintf("/Q     Operates in quiet mode. Appx. 500%% faster. Your mileage may vary.\n");
  consolePrintf("/K     Kill back-ups of user files after packing\n");
  consolePrintf("/Dxx   xx=Maximum inactive days\n");
  consolePrintf(" -or-  (Use Days OR Months, not both!)\n");
  consolePrintf("/Mxx   xx=Maximum inactive months\n");
  consolePrintf("/Exx   xx=Exempt security level\n\n");
  consolePrintf("/D50 - Deletes users not on in over 50 days\n");
  consolePrintf("/M3  - Deletes users not on in over 3 months\n");
  consolePrintf("/E6  - Users level 6 and over exempt from packing\n\n");
}

}  // namespace winnow
