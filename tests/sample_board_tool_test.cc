// winnow-sample-board run as the real binary: a board already in the
// directory is kept unless --force is given, and numbers that cannot be
// counts are usage errors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace winnow {
namespace {

using testing::TempDir;

// Runs the sample-board tool as a separate process and checks when it may write. The first test
// goes from refusal to --force on the same directories, so its later steps rely on the files left
// by the earlier ones. The second feeds bad arguments to a directory that does not exist yet and
// expects it not to be created.
const std::string kTool = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-sample-board";

TEST(SampleBoardTool, KeepsABoardThatIsThereUnlessForced) {
  TempDir dir;
  const std::string board = dir.file("board");
  testing::writeFile(board + "/Users", "the only copy of a real board");
  testing::writeFile(board + "/User.Name.Index", "its index");

  testing::ProcessResult r = testing::runProgram(kTool, {board, "--users", "5"}, dir.path());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "winnow-sample-board: " + board +
                " already holds a \"Users\"; give --force to write a sample board over it\n");
  EXPECT_EQ(testing::readFile(board + "/Users"), "the only copy of a real board");
  EXPECT_EQ(testing::readFile(board + "/User.Name.Index"), "its index");
  // The full listing shows that the refused run left no extra file behind.
  EXPECT_EQ(testing::listDir(board), (std::vector<std::string>{"User.Name.Index", "Users"}));

  // A "Users" that is a link leading nowhere is a "Users" too.
  const std::string linked = dir.file("linked");
  testing::writeFile(linked + "/notes", "");
  // A check that follows links would report this "Users" as absent and let the tool write.
  ASSERT_EQ(symlink("nowhere", (linked + "/Users").c_str()), 0);
  r = testing::runProgram(kTool, {linked}, dir.path());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(testing::listDir(linked), (std::vector<std::string>{"Users", "notes"}));

  r = testing::runProgram(kTool, {board, "--users", "5", "--force"}, dir.path());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(testing::readFile(board + "/Users").size(), 5u * 3510u);
  // Here --force comes before the directory and above it comes last, so both positions must work.
  r = testing::runProgram(kTool, {"--force", linked, "--users", "3"}, dir.path());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(testing::readFile(linked + "/Users").size(), 3u * 3510u);
  EXPECT_FALSE(testing::fileExists(linked + "/nowhere"));  // the link was replaced, not followed
}

TEST(SampleBoardTool, NegativeAndMalformedNumbersAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--users", "-5"}, "winnow-sample-board: --users takes a number of 0 or more, not \"-5\"\n"},
      {{"--users", " -1"},
       "winnow-sample-board: --users takes a number of 0 or more, not \" -1\"\n"},
      {{"--bases", "-2"}, "winnow-sample-board: --bases takes a number of 0 or more, not \"-2\"\n"},
      {{"--users", "4294967297"},
       "winnow-sample-board: at most 3392550 users (record offsets are 32-bit)\n"},
      {{"--users", "3392551"},
       "winnow-sample-board: at most 3392550 users (record offsets are 32-bit)\n"},
      {{"--users", "5x"},
       "usage: winnow-sample-board DIR [--users N] [--bases M] [--seed S] [--now T] [--force]\n"},
      {{"--frobnicate"},
       "usage: winnow-sample-board DIR [--users N] [--bases M] [--seed S] [--now T] [--force]\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> args = {dir.file("board")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testing::ProcessResult r = testing::runProgram(kTool, args, dir.path());
    EXPECT_EQ(r.exitCode, 2) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(testing::fileExists(dir.file("board"))) << c.args.back();
  }
}

}  // namespace
}  // namespace winnow
