// The command line: which settings each command line gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fault_env.h"
#include "run/options.h"

namespace winnow {
namespace {

// One row of the table below: the arguments as typed, without the program name, and the settings
// they must give.
struct OptionCase {
  std::vector<std::string> args;
  RunOptions expected;
};

RunOptions with(int32_t days, int32_t months, int32_t exempt, int32_t quiet = 0, int32_t kill = 0,
                int32_t renumber = 0) {
  RunOptions o;
  o.maxInactiveDays = days;
  o.maxInactiveMonths = months;
  o.exemptLevel = exempt;
  o.quiet = quiet;
  o.killBackups = kill;
  o.renumberIds = renumber;
  return o;
}

TEST(ParseCommandLine, GivesTheSettingsOfEachCommandLine) {
  const OptionCase cases[] = {
      {{}, with(0, 0, 0)},
      {{"/d50"}, with(50, 0, 0)},
      {{"/D50"}, with(50, 0, 0)},
      {{"-D50"}, with(50, 0, 0)},
      {{"/D"}, with(0, 0, 0)},
      {{"/D30", "/D"}, with(0, 0, 0)},  // a bare /D turns the setting off again
      {{"/Dabc"}, with(0, 0, 0)},
      {{"/E6", "/Exempt"}, with(0, 0, 0)},
      {{"/D", "50"}, with(0, 0, 0)},
      {{"/D50x"}, with(50, 0, 0)},
      {{"/D+7"}, with(7, 0, 0)},
      {{"/D-5"}, with(-5, 0, 0)},
      {{"/D 12"}, with(12, 0, 0)},  // white space after the name is skipped
      {{"/D\t\n-3"}, with(-3, 0, 0)},
      {{"/D+-3"}, with(0, 0, 0)},  // one sign only
      {{"/D30", "/D60"}, with(60, 0, 0)},
      {{"/M3", "/E6"}, with(0, 3, 6)},
      {{"/D50", "/M3"}, with(50, 3, 0)},
      {{"/D4294967297"}, with(1, 0, 0)},  // wraps modulo 2^32
      {{"/D2147483648"}, with(INT32_MIN, 0, 0)},
      {{"/D-2147483648"}, with(INT32_MIN, 0, 0)},
      {{"/D99999999999999999999"}, with(1661992959, 0, 0)},
      {{"/Q"}, with(0, 0, 0, 1)},
      {{"-q"}, with(0, 0, 0, 1)},
      {{"/Quiet"}, with(0, 0, 0, 1)},
      {{"/K", "-kill", "/r"}, with(0, 0, 0, 0, 1, 1)},
      {{"/"}, with(0, 0, 0)},
      {{"-"}, with(0, 0, 0)},
      {{"/X", "plain", "words", "d50"}, with(0, 0, 0)},
      {{"/h1"}, with(0, 0, 0)},  // only the exact help aliases ask for help
      {{"/Help"}, with(0, 0, 0)},
      {{"-hh", "/-h", "-help", "/-version"}, with(0, 0, 0)},
      {{"-", "/D5", "/-", "/--"}, with(5, 0, 0)},  // a single dash is no long option
  };
  for (const OptionCase& c : cases) {
    std::vector<const char*> argv{"winnow"};
    std::string shown;
    for (const std::string& a : c.args) {
      argv.push_back(a.c_str());
      shown += " [" + a + "]";
    }
    RunOptions got;
    ASSERT_EQ(parseCommandLine(static_cast<int>(argv.size()), argv.data(), got), kParseContinue)
        << shown;
    EXPECT_EQ(got.maxInactiveDays, c.expected.maxInactiveDays) << shown;
    EXPECT_EQ(got.maxInactiveMonths, c.expected.maxInactiveMonths) << shown;
    EXPECT_EQ(got.exemptLevel, c.expected.exemptLevel) << shown;
    EXPECT_EQ(got.quiet, c.expected.quiet) << shown;
    EXPECT_EQ(got.killBackups, c.expected.killBackups) << shown;
    EXPECT_EQ(got.renumberIds, c.expected.renumberIds) << shown;
    EXPECT_EQ(got.updateLastRead, 1) << shown;
  }
}

TEST(ParseCommandLine, HelpInAnyCaseShowsTheUsageAndStopsTheWalk) {
  const std::vector<std::vector<std::string>> commandLines = {
      {"/?"},     {"-?"},
      {"-h"},     {"-H"},
      {"/h"},     {"/H"},
      {"--help"}, {"--HELP"},
      {"--hElP"}, {"/Q", "/D5", "/H", "/K"},  // the settings before it never start a pack
  };
  for (const auto& args : commandLines) {
    std::vector<const char*> argv{"winnow"};
    std::string shown;
    for (const std::string& a : args) {
      argv.push_back(a.c_str());
      shown += " [" + a + "]";
    }
    FaultEnv capture;
    capture.captureConsole(true);
    RunOptions got;
    {
      ScopedEnv scoped(&capture);
      EXPECT_EQ(parseCommandLine(static_cast<int>(argv.size()), argv.data(), got), kParseUsageShown)
          << shown;
    }
    EXPECT_NE(capture.consoleText().find("Usage:"), std::string::npos) << shown;
    EXPECT_EQ(got.killBackups, 0) << shown;  // "/K" after the help is never looked at
  }
}

// Parses `args` with the console captured: the result, the settings, and
// what was printed.
struct Parsed {
  int result;
  RunOptions options;
  std::string console;
};
Parsed parseCaptured(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"winnow"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  FaultEnv capture;
  capture.captureConsole(true);
  Parsed p;
  {
    ScopedEnv scoped(&capture);
    p.result = parseCommandLine(static_cast<int>(argv.size()), argv.data(), p.options);
  }
  p.console = capture.consoleText();
  return p;
}

std::string shownArgs(const std::vector<std::string>& args) {
  std::string shown;
  for (const std::string& a : args) shown += " [" + a + "]";
  return shown;
}

// Any word that begins with two dashes but "--help" and "--version" is a
// long option nobody taught the board: the usage text, never a pack that
// leaves out what the user asked for. The walk stops there, so a board
// switch after it is never applied.
TEST(ParseCommandLine, AnUnknownLongOptionShowsTheUsageAndStopsTheWalk) {
  const std::vector<std::vector<std::string>> commandLines = {
      {"--dry-run"},
      {"--days=365", "--quiet"},
      {"--quiet"},
      {"--"},
      {"---"},
      {"--D365"},
      {"--?"},
      {"--h"},
      {"--helpme"},
      {"--versions"},
      {"--version=1"},
      {"--help=yes"},
      {"/D365", "--dry-run", "/K"},
      {"plain", "--kill", "/K"},
  };
  for (const auto& args : commandLines) {
    const Parsed p = parseCaptured(args);
    EXPECT_EQ(p.result, kParseUsageShown) << shownArgs(args);
    EXPECT_NE(p.console.find("Usage:"), std::string::npos) << shownArgs(args);
    EXPECT_EQ(p.options.killBackups, 0) << shownArgs(args);
  }
}

// "--version" in any case asks for the banner alone: nothing is printed
// here, and nothing after it is looked at; what comes before it counts as
// every switch does until then.
TEST(ParseCommandLine, VersionInAnyCaseStopsTheWalkSilently) {
  const std::vector<std::vector<std::string>> commandLines = {
      {"--version"},
      {"--VERSION"},
      {"--Version"},
      {"--version", "/?"},
      {"--version", "--dry-run"},
      {"/Q", "--version", "/K"},
  };
  for (const auto& args : commandLines) {
    const Parsed p = parseCaptured(args);
    EXPECT_EQ(p.result, kParseVersionAsked) << shownArgs(args);
    EXPECT_EQ(p.console, "") << shownArgs(args);
    EXPECT_EQ(p.options.killBackups, 0) << shownArgs(args);
  }
  // A help switch before it is answered first.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"/?", "--version"}, {"-h", "--version"}, {"--help", "--version"}}) {
    const Parsed p = parseCaptured(args);
    EXPECT_EQ(p.result, kParseUsageShown) << shownArgs(args);
    EXPECT_NE(p.console.find("Usage:"), std::string::npos) << shownArgs(args);
  }
}

TEST(ParseCommandLine, TableKeepsItsOrderAndEndsWithARowWithoutName) {
  const char* names[] = {"d", "e", "m", "q", "k", "r", "?"};
  size_t i = 0;
  for (; optionTable[i].name != nullptr; ++i) {
    // Must come before names[i] is read: a table with an extra row stops here instead of indexing
    // past the array.
    ASSERT_LT(i, std::size(names));
    EXPECT_STREQ(optionTable[i].name, names[i]);
  }
  // Catches a table that ends early: five named rows would leave i at 5, not 7.
  EXPECT_EQ(i, std::size(names));
  EXPECT_EQ(optionTable[i].kind, kOptionEnd);
}

}  // namespace
}  // namespace winnow
