// The usage stop through the real binary: banner and usage text byte for
// byte, exit code 255, and no file of the board touched. And the long
// options: "--version" ends after the banner with 0; any other word that
// begins with two dashes is answered with the usage text, never a pack.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "support/board_fixture.h"
#include "support/process.h"
#include "support/sweep_run.h"

namespace winnow {
namespace {

using testing::runProgram;
using testing::TempDir;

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
      {"/Q", "/D5", "/H", "/K"},  // help in capitals never starts a pack
      {"/D50", "/K", "/?"},       // after other options
      {"/Q", "/?", "/K", "/D5"},  // later arguments never looked at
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
  testing::ProcessResult r = runProgram(WINNOW_BINARY, {"/?"}, board.path(), {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.out.substr(0, 62),
            "Winnow 0.10 -- User File Packing Program for Corvane\n\nUsage:  ");
  EXPECT_EQ(r.out.find('\33'), std::string::npos);
  // An empty NO_COLOR counts as absent, and the name is matched exactly.
  r = runProgram(WINNOW_BINARY, {"/?"}, board.path(), {{"NO_COLOR", ""}});
  EXPECT_EQ(r.out, kBannerLine + kUsageText);
  r = runProgram(WINNOW_BINARY, {"/?"}, board.path(),
                 {{"NO_COLOR", testing::kUnset}, {"no_color", "1"}});
  EXPECT_EQ(r.out, kBannerLine + kUsageText);
}

const std::string kSampleBoard = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-sample-board";
const std::map<std::string, std::string> kNoBases = {
    {"XMSG", testing::kUnset}, {"XXMSG", testing::kUnset}, {"NO_COLOR", testing::kUnset}};

// What a run could change of a board: the bytes of every file, and the
// name, kind and inode of every entry (a file replaced by one with the same
// bytes, or a back-up made, shows here).
struct BoardImage {
  testing::BoardFiles files;
  std::map<std::string, std::string> entries;
};
BoardImage imageOf(const std::string& dir) {
  BoardImage image{testing::readBoard(dir), {}};
  for (const std::string& sub : {std::string(), std::string("/Message_Bases"),
                                 std::string("/System"), std::string("/System/Offline_Tags")}) {
    for (const std::string& name : testing::listDir(dir + sub)) {
      struct stat st;
      if (::lstat((dir + sub + "/" + name).c_str(), &st) != 0) st.st_mode = st.st_ino = 0;
      image.entries[sub + "/" + name] =
          std::to_string(st.st_mode) + " " + std::to_string(st.st_ino);
    }
  }
  return image;
}

// A real board, which a run without these words would pack (shown by the
// control at the end): each command line leaves it exactly as it was.
TEST(LongOptions, VersionAndUnknownWordsTouchNothingOfARealBoard) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
  };
  const std::string usage = kBannerLine + kUsageText;
  const Case cases[] = {
      {{"--version"}, 0, kBannerLine},
      {{"--VERSION"}, 0, kBannerLine},
      {{"--Version"}, 0, kBannerLine},
      {{"/Q", "/D365", "--version", "/K"}, 0, kBannerLine},
      {{"--version", "--dry-run"}, 0, kBannerLine},
      {{"--dry-run"}, 255, usage},
      {{"--days=365", "--quiet"}, 255, usage},
      {{"--quiet"}, 255, usage},
      {{"/D365", "/E50", "--dry-run"}, 255, usage},
      {{"/K", "--kill-backups"}, 255, usage},
      {{"--"}, 255, usage},
      {{"---"}, 255, usage},
      {{"--D365"}, 255, usage},
      {{"--h"}, 255, usage},
      {{"--help=1"}, 255, usage},
      {{"--versions"}, 255, usage},
      {{"--help"}, 255, usage},
      {{"--HELP", "--version"}, 255, usage},
  };
  TempDir dir;
  const std::string board = dir.file("board");
  auto made = runProgram(kSampleBoard, {board, "--users", "120", "--bases", "2", "--seed", "11"},
                         dir.path());
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const BoardImage before = imageOf(board);
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    testing::ProcessResult r = runProgram(WINNOW_BINARY, c.args, board, kNoBases);
    EXPECT_EQ(r.exitCode, c.exitCode) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, "") << shown;
    const BoardImage after = imageOf(board);
    EXPECT_EQ(testing::boardDifference(before.files, after.files), "") << shown;
    EXPECT_EQ(after.entries, before.entries) << shown;
  }
  // The control: the same board with the board's own switches is packed.
  testing::ProcessResult packed = runProgram(WINNOW_BINARY, {"/Q", "/D365"}, board, kNoBases);
  EXPECT_EQ(packed.exitCode, 0) << packed.out;
  EXPECT_NE(testing::readFile(board + "/Users"), before.files.at("Users"));
}

// The board's own switches keep their rules: an unknown letter is ignored,
// so a pack runs; only two dashes make a long option.
TEST(LongOptions, AnUnknownBoardSwitchIsStillIgnored) {
  TempDir dir;
  const std::string board = dir.file("board");
  auto made =
      runProgram(kSampleBoard, {board, "--users", "30", "--bases", "1", "--seed", "4"}, dir.path());
  ASSERT_EQ(made.exitCode, 0) << made.err;
  testing::ProcessResult r = runProgram(WINNOW_BINARY, {"/X", "-dry-run", "/Q"}, board, kNoBases);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out.rfind(kBannerLine + "\33[37mQuiet Mode. FAST!\n", 0), 0u) << r.out;
  EXPECT_TRUE(testing::fileExists(board + "/Users.Old"));
}

}  // namespace
}  // namespace winnow
