// The companion programs' "--help" and "--version" through the real
// binaries: the usage on standard output and the one-line version, each
// with exit code 0, nothing written; a usage error ends with 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/board_fixture.h"
#include "support/process.h"

namespace winnow {
namespace {

using testing::runProgram;
using testing::TempDir;

struct Tool {
  const char* name;
  std::string usage;               // what --help prints
  std::vector<std::string> wrong;  // a command line that is a usage error
};

const Tool kTools[] = {
    {"winnow-index",
     "usage: winnow-index dump FILE [--users USERS]\n"
     "       winnow-index check FILE\n"
     "       winnow-index find FILE NAME\n",
     {"dump"}},
    {"winnow-journal",
     "usage: winnow-journal check FILE\n"
     "       winnow-journal dump FILE\n",
     {"look", "Winnow.Last"}},
    {"winnow-sample-board",
     "usage: winnow-sample-board DIR [--users N] [--bases M] [--seed S] [--now T] [--force]\n",
     {"board", "--colours"}},
    {"winnow-undo",
     "usage: winnow-undo [--check]\n"
     "  run in the board directory: puts the board back as it was before the last pack;\n"
     "  --check says what the last pack did and whether it can be undone, changing nothing\n",
     {"--dry-run"}},
};

std::string toolPath(const Tool& tool) {
  return std::string(WINNOW_BINARY_DIR) + "/src/tools/" + tool.name;
}

TEST(CompanionOptions, HelpAndVersionAnswerWithZeroAndWriteNothing) {
  for (const Tool& tool : kTools) {
    SCOPED_TRACE(tool.name);
    TempDir dir;
    const std::vector<std::vector<std::string>> versionLines = {{"--version"},
                                                                {"--version", "--help"}};
    for (const auto& args : versionLines) {
      testing::ProcessResult r = runProgram(toolPath(tool), args, dir.path());
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(r.out, std::string(tool.name) + " " WINNOW_VERSION "\n");
      EXPECT_EQ(r.err, "");
    }
    testing::ProcessResult r = runProgram(toolPath(tool), {"--help"}, dir.path());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, tool.usage);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(testing::listDir(dir.path()).empty());
  }
}

// Where the words stand among others, the first of them is answered: a
// board directory named before them is not written.
TEST(CompanionOptions, HelpAmongOtherArgumentsIsAnsweredFirst) {
  TempDir dir;
  const std::string sample = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-sample-board";
  testing::ProcessResult r =
      runProgram(sample, {dir.file("board"), "--users", "5", "--help"}, dir.path());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kTools[2].usage);
  EXPECT_FALSE(testing::fileExists(dir.file("board")));
  r = runProgram(sample, {dir.file("board"), "--version"}, dir.path());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "winnow-sample-board " WINNOW_VERSION "\n");
  EXPECT_FALSE(testing::fileExists(dir.file("board")));
  const std::string index = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-index";
  r = runProgram(index, {"check", "No.Such.Index", "--version"}, dir.path());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "winnow-index " WINNOW_VERSION "\n");
  const std::string journal = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-journal";
  r = runProgram(journal, {"dump", "--help"}, dir.path());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kTools[1].usage);
  const std::string undo = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-undo";
  r = runProgram(undo, {"--check", "--version"}, dir.path());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "winnow-undo " WINNOW_VERSION "\n");
}

TEST(CompanionOptions, AUsageErrorEndsWithTwo) {
  for (const Tool& tool : kTools) {
    SCOPED_TRACE(tool.name);
    TempDir dir;
    testing::ProcessResult r = runProgram(toolPath(tool), tool.wrong, dir.path());
    EXPECT_EQ(r.exitCode, 2);
    // The usage is shown where each program shows it: winnow-undo on its
    // console, the others on standard error.
    EXPECT_EQ(r.out + r.err, tool.usage);
    EXPECT_TRUE(testing::listDir(dir.path()).empty());
  }
}

// winnow-report answers --version as the others do, and takes its other
// long words for usage errors, whose usage text it prints on its console.
TEST(CompanionOptions, TheReportAnswersVersionAndRefusesUnknownWords) {
  const std::string report = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-report";
  TempDir dir;
  testing::ProcessResult r = runProgram(report, {"--version", "--csv"}, dir.path());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "winnow-report " WINNOW_VERSION "\n");
  r = runProgram(report, {"--dry-run"}, dir.path(), {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out.rfind("winnow-report: unknown option --dry-run\n", 0), 0u) << r.out;
  EXPECT_TRUE(testing::listDir(dir.path()).empty());
}

// The version the programs show is the one of winnow's banner.
TEST(CompanionOptions, TheVersionIsTheBanners) {
  TempDir dir;
  testing::ProcessResult r =
      runProgram(WINNOW_BINARY, {"--version"}, dir.path(), {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Winnow " WINNOW_VERSION " -- User File Packing Program for Corvane\n");
  EXPECT_STREQ(WINNOW_VERSION, "0.10");
}

}  // namespace
}  // namespace winnow
