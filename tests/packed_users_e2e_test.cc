// The same command run twice on the demo board: the second run finds the
// compact "Users" the first one wrote, says so and stops with exit code 2,
// leaving every file of the board as the first run left it. Put back as
// the line says, the back-up pair packs again.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pack/user_record.h"
#include "support/board_fixture.h"
#include "support/process.h"
#include "support/run_output.h"
#include "support/sweep_run.h"

namespace winnow {
namespace {

using testing::BoardFiles;

const std::string kSampleBoard = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-sample-board";
const std::map<std::string, std::string> kNoBases = {
    {"XMSG", testing::kUnset}, {"XXMSG", testing::kUnset}, {"NO_COLOR", testing::kUnset}};

using testing::kBanner;
using testing::kWorking;
const std::string kFatal = "\33[1;5;31mUnable To Open User File\n";
// The refusal after a pack with /K: nothing was kept to go back to.
const std::string kRefusal =
    "\n\"Users\" was packed already and holds 1266-byte records: convert it back with the "
    "board's own tools (no back-up of it was kept) before packing again\n" +
    kFatal;
// The refusal of a packed file the board changed since the pack that kept
// its back-ups and its record.
const std::string kChangedRefusal =
    "\n\"Users\" was packed already and holds 1266-byte records: run winnow-undo to put the "
    "board back as it was before that pack (\"Winnow.Last\"), or restore the large-layout user "
    "file (\"Users.Old\" with \"User.Old.Name.Index\") before packing again\n" +
    kFatal;
// The same refusal when the pack kept its back-ups and its record.
const std::string kUndoRefusal =
    "\n\"Users\" is the file the last pack wrote (\"Winnow.Last\"): run winnow-undo to put the "
    "board back as it was before that pack\n"
    "\33[1;5;31mUnable To Open User File\n";
// With /K: the record of what that pack wrote knows its output, and there
// is nothing to undo.
const std::string kKeptNothingRefusal =
    "\n\"Users\" is the file the last pack wrote (\"Winnow.Last\"), which kept no back-ups (/K): "
    "convert it back with the board's own tools before packing again\n"
    "\33[1;5;31mUnable To Open User File\n";
const std::string kHandRestoreRefusal =
    "\n\"Users\" was put back by hand, but \".\\Message_Bases\\BASE001.LMR\" is still in the "
    "packed order: run winnow-undo to put the board back as it was before the last pack\n"
    "\33[1;5;31mUnable To Open User File\n";
const std::string kUndo = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-undo";

// Mode and identity of every entry of the board, directories included.
std::map<std::string, std::string> shapes(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& sub : {std::string(), std::string("/Message_Bases"),
                                 std::string("/System"), std::string("/System/Offline_Tags")}) {
    for (const std::string& name : testing::listDir(dir + sub)) {
      struct stat st;
      if (::lstat((dir + sub + "/" + name).c_str(), &st) != 0) st.st_mode = st.st_ino = 0;
      out[sub + "/" + name] = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino);
    }
  }
  return out;
}

struct Case {
  const char* what;
  std::vector<std::string> args;
  std::string settings;
};

class SecondRun : public ::testing::TestWithParam<Case> {};

TEST_P(SecondRun, RefusesThePackedUserFileAndTouchesNothing) {
  testing::TempDir dir;
  const std::string board = dir.file("demo");
  auto made = testing::runProgram(
      kSampleBoard, {board, "--users", "300", "--bases", "6", "--seed", "7"}, dir.path());
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string original = testing::readFile(board + "/Users");
  const std::string originalIndex = testing::readFile(board + "/User.Name.Index");

  auto first = testing::runProgram(WINNOW_BINARY, GetParam().args, board, kNoBases);
  ASSERT_EQ(first.exitCode, 0) << first.out;
  const BoardFiles afterFirst = testing::readBoard(board);
  const std::map<std::string, std::string> shapesAfterFirst = shapes(board);

  auto second = testing::runProgram(WINNOW_BINARY, GetParam().args, board, kNoBases);
  // Every pack leaves its record; one with /K, a record of what it wrote.
  EXPECT_TRUE(testing::fileExists(board + "/Winnow.Last"));
  const std::vector<std::string>& args = GetParam().args;
  const bool killed = std::find(args.begin(), args.end(), "/K") != args.end();
  EXPECT_EQ(second.exitCode, 2);
  EXPECT_EQ(second.out, kBanner + GetParam().settings + kWorking +
                            (killed ? kKeptNothingRefusal : kUndoRefusal));
  EXPECT_EQ(testing::boardDifference(afterFirst, testing::readBoard(board)), "");
  EXPECT_EQ(shapes(board), shapesAfterFirst);
  if (killed) {
    // Without the record, the file's own records tell it.
    std::filesystem::remove(board + "/Winnow.Last");
    const BoardFiles withoutRecord = testing::readBoard(board);
    auto third = testing::runProgram(WINNOW_BINARY, args, board, kNoBases);
    EXPECT_EQ(third.exitCode, 2);
    EXPECT_EQ(third.out, kBanner + GetParam().settings + kWorking + kRefusal);
    EXPECT_EQ(testing::boardDifference(withoutRecord, testing::readBoard(board)), "");
  }
  if (!testing::fileExists(board + "/Users.Old")) return;
  EXPECT_EQ(testing::readFile(board + "/Users.Old"), original);

  // The pair put back by hand, as a sysop might: the last-read files are
  // still in the packed order, so the run refuses and points to the undo.
  // std::filesystem::rename replaces the target on Windows too.
  std::error_code ec;
  std::filesystem::rename(board + "/Users.Old", board + "/Users", ec);
  ASSERT_FALSE(ec) << ec.message();
  std::filesystem::rename(board + "/User.Old.Name.Index", board + "/User.Name.Index", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(testing::readFile(board + "/User.Name.Index"), originalIndex);
  const BoardFiles handRestored = testing::readBoard(board);
  if (!killed) {
    auto refused = testing::runProgram(WINNOW_BINARY, GetParam().args, board, kNoBases);
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.out, kBanner + GetParam().settings + kWorking + kHandRestoreRefusal);
    EXPECT_EQ(testing::boardDifference(handRestored, testing::readBoard(board)), "");
    // The undo finishes what the hand began.
    auto undone = testing::runProgram(kUndo, {}, board, kNoBases);
    EXPECT_EQ(undone.exitCode, 0) << undone.out;
  }
  // The same command then packs it as the first run did.
  auto third = testing::runProgram(WINNOW_BINARY, GetParam().args, board, kNoBases);
  EXPECT_EQ(third.exitCode, 0);
  // The same output but for the seconds the run took, which vary.
  EXPECT_EQ(testing::withoutSeconds(third.out), testing::withoutSeconds(first.out));
  EXPECT_EQ(testing::readFile(board + "/Users"), afterFirst.at("Users"));
}

INSTANTIATE_TEST_SUITE_P(
    DemoBoard, SecondRun,
    ::testing::Values(
        Case{"Demo",
             {"/D365", "/E50"},
             "\33[36mDeleting users not on in more than 365 days\n"
             "\33[35mUsers with security level 50 or higher are exempt from packing\n"},
        Case{"QuietKillRenumber",
             {"/Q", "/K", "/R"},
             "\33[37mQuiet Mode. FAST!\n\33[31mDeleting Back-Ups\n"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

// A packed board that the board itself went on using: one user signed up
// and was appended to "Users" as a compact record. The file no longer
// agrees with its index nor with the record of the pack, and its bytes
// alone still tell it is packed: the run refuses it, touching nothing.
class ChangedPackedBoard : public ::testing::TestWithParam<bool> {};

TEST_P(ChangedPackedBoard, IsRefusedAfterARecordWasAppended) {
  const bool kill = GetParam();
  testing::TempDir dir;
  const std::string board = dir.file("board");
  auto made = testing::runProgram(
      kSampleBoard, {board, "--users", "2000", "--bases", "4", "--seed", "21"}, dir.path());
  ASSERT_EQ(made.exitCode, 0) << made.err;
  std::vector<std::string> args = {"/Q", "/D365", "/E50"};
  if (kill) args.push_back("/K");
  auto first = testing::runProgram(WINNOW_BINARY, args, board, kNoBases);
  ASSERT_EQ(first.exitCode, 0) << first.out;
  ASSERT_EQ(testing::fileExists(board + "/Users.Old"), !kill);
  // With /K too: then a record of what the pack wrote, which kept nothing.
  ASSERT_TRUE(testing::fileExists(board + "/Winnow.Last"));

  CompactUserRecord added;
  convertUserRecord(testing::makeUser("Newcomer Quill", "Quill", "Leeds, UK", 10), added);
  std::string users = testing::readFile(board + "/Users");
  ASSERT_EQ(users.size() % kCompactUserRecordSize, 0u);
  users.append(reinterpret_cast<const char*>(added.bytes), kCompactUserRecordSize);
  testing::writeFile(board + "/Users", users);
  const BoardFiles before = testing::readBoard(board);
  const std::map<std::string, std::string> shapesBefore = shapes(board);
  ASSERT_GT(before.count("Message_Bases/BASE001.LMR"), 0u);
  ASSERT_EQ(before.count("Message_Bases/BASE001.LMR.Old"), kill ? 0u : 1u);

  auto second = testing::runProgram(WINNOW_BINARY, args, board, kNoBases);
  EXPECT_EQ(second.exitCode, 2);
  const std::string settings =
      std::string("\33[37mQuiet Mode. FAST!\n") +
      "\33[36mDeleting users not on in more than 365 days\n"
      "\33[35mUsers with security level 50 or higher are exempt from packing\n" +
      (kill ? "\33[31mDeleting Back-Ups\n" : "");
  EXPECT_EQ(second.out, kBanner + settings + kWorking + (kill ? kRefusal : kChangedRefusal));
  // Users, Users.Old, every last-read file and its back-up, the tags and
  // their back-ups: all as they were, none even replaced by a copy.
  EXPECT_EQ(testing::boardDifference(before, testing::readBoard(board)), "");
  EXPECT_EQ(shapes(board), shapesBefore);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutK, ChangedPackedBoard, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "KillBackups" : "KeepBackups");
                         });

}  // namespace
}  // namespace winnow
