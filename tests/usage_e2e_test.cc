// The usage stop through the real binary: banner and usage text byte for
// byte, exit code 255, and no file of the board touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace winnow {
namespace {

using testing::TempDir;
using testing::runProgram;

const std::string kBannerLine =
    "\33[1;33;44mWinnow\33[40m \33[42m0.10\33[40m -- User File Packing Program for Corvane\n";

const std::string kUsageText =
    "\n\33[1;33mUsage:  \33[35mWinnow \33[31m[/Q] [/Dxx or /Mxx] [/Exx] [/K]\33[32m\n\n"
    "/R     Renumber user IDs from 1\n"
    "/Q     Operates in quiet mode. Appx. 500% faster. Your mileage may vary.\n"
    "/K     Kill back-ups of user files after packing\n"
    "/Dxx   xx=Maximum inactive days\n"
    " -or-  (Use Days OR Months, not both!)\n"
    "/Mxx   xx=Maximum inactive months\n"
    "/Exx   xx=Exempt security level\n\n"
    "/D50 - Deletes users not on in over 50 days\n"
    "/M3  - Deletes users not on in over 3 months\n"
    "/E6  - Users level 6 and over exempt from packing\n\n";

TEST(UsageStop, PrintsBannerAndUsageAndTouchesNoFile) {
  const std::vector<std::vector<std::string>> commandLines = {
      {"/?"},
      {"-?"},
      {"-h"},
      {"--help"},
      {"/h"},
      {"/H"},
      {"-H"},
      {"--HELP"},
      {"--Help"},
      {"/Q", "/D5", "/H", "/K"},    // help in capitals never starts a pack
      {"/D50", "/K", "/?"},         // after other options
      {"/Q", "/?", "/K", "/D5"},    // later arguments never looked at
      {"plain", "-?x"},
  };
  for (const auto& args : commandLines) {
    TempDir board;
    // Files a run would open, delete or create: all must stay as they are.
    testing::writeFile(board.file("Users"), std::string(3510, 'U'));
    testing::writeFile(board.file("Users.New"), "stale");
    testing::writeFile(board.file("User.New.Name.Index"), "stale index");
    const std::vector<std::string> before = testing::listDir(board.path());

    testing::ProcessResult r = runProgram(WINNOW_BINARY, args, board.path());
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(r.exitCode, 255) << shown;
    EXPECT_EQ(r.out, kBannerLine + kUsageText) << shown;
    EXPECT_EQ(r.err, "") << shown;
    EXPECT_EQ(testing::listDir(board.path()), before) << shown;
    EXPECT_EQ(testing::readFile(board.file("Users.New")), "stale") << shown;
    EXPECT_EQ(testing::readFile(board.file("User.New.Name.Index")), "stale index") << shown;
  }
}

TEST(UsageStop, NoColourLeavesTheColoursOut) {
  TempDir board;
  testing::ProcessResult r =
      runProgram(WINNOW_BINARY, {"/?"}, board.path(), {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.out.substr(0, 62), "Winnow 0.10 -- User File Packing Program for Corvane\n\nUsage:  ");
  EXPECT_EQ(r.out.find('\33'), std::string::npos);
  // An empty NO_COLOR counts as absent, and the name is matched exactly.
  r = runProgram(WINNOW_BINARY, {"/?"}, board.path(), {{"NO_COLOR", ""}});
  EXPECT_EQ(r.out, kBannerLine + kUsageText);
  r = runProgram(WINNOW_BINARY, {"/?"}, board.path(),
                 {{"NO_COLOR", testing::kUnset}, {"no_color", "1"}});
  EXPECT_EQ(r.out, kBannerLine + kUsageText);
}

}  // namespace
}  // namespace winnow
