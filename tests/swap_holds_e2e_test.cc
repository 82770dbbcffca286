// The files of the swap held from before the commit, through the real
// binaries, on Linux and on Windows (under wine): another program holding
// "User.Name.Index", "Users.Old" or "Users" open stops the run before its
// commit, with the board whole as it was, wherever that program's sharing
// would refuse the swap, and only there; a holder that lets go within the
// short retry is waited for. A swap taken back says that nothing was
// packed, without the counts, and a run that leaves the swap half done
// ends by saying not to start the board; the next run finishes it.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pack/user_record.h"
#include "support/board_fixture.h"
#include "support/file_holder.h"
#include "support/machine_zone.h"
#include "support/process.h"
#include "support/shown_codes.h"
#include "support/sweep_run.h"

namespace winnow {
namespace {

// "Error N " as the system shows the error (support/shown_codes.h).
std::string shown(int code) { return testing::errorPrefix(code); }

namespace fs = std::filesystem;
using testing::BoardFiles;
using testing::Sharing;

const std::map<std::string, std::string> kEnvironment = {{"XMSG", testing::kUnset},
                                                         {"XXMSG", testing::kUnset},
                                                         {"NO_COLOR", "1"},
                                                         {"TZ", testing::kEasternZone}};
const std::vector<std::string> kSwitches = {"/Q", "/D365"};
const std::string kOpening =
    "Winnow 0.10 -- User File Packing Program for Corvane\n"
    "Quiet Mode. FAST!\n"
    "Deleting users not on in more than 365 days\n"
    "\nWorking...\n";
const std::string kPackingFailed = "\nPacking Failed, User File Unchanged\n";
// The held lines of the last-read file, printed as it is renamed.
const std::string kLastReadLines = "Searching .\\Message_Bases\\ ...\nA.LMR\n";

// One moment for every board of the program, so that each copy holds the
// same bytes however long the runs take.
const int64_t kStarted = static_cast<int64_t>(std::time(nullptr));

uint32_t daysAgo(int days) { return static_cast<uint32_t>(kStarted - int64_t{days} * 86400); }

// Users of every common fate, a last-read file, a tag, and the back-ups of
// an earlier pack, which the swap removes.
BoardFiles aBoard() {
  std::string lastRead;
  for (uint32_t v : {11u, 22u, 33u, 44u}) lastRead.append(reinterpret_cast<const char*>(&v), 4);
  return {{"Users", testing::usersFileBytes({
                        testing::makeUser("Alice Able", "", "Boston", 10, 0, daysAgo(10)),
                        testing::makeUser("Bob Baker", "", "Omaha", 10, 0, daysAgo(900)),
                        testing::makeUser("Carol Clark", "", "Denver", 10, 0, daysAgo(3)),
                        testing::makeUser("Dave Dunn", "", "Austin", 10, UF_DELETED, daysAgo(1)),
                    })},
          {"User.Name.Index", "an index written by another program"},
          {"Users.Old", "the users of an earlier pack"},
          {"User.Old.Name.Index", "the index of an earlier pack"},
          {"Message_Bases/A.LMR", lastRead},
          {"System/Offline_Tags/Bob Baker", "tags"}};
}

testing::ProcessResult runWinnow(const std::string& dir) {
  return testing::runProgram(WINNOW_BINARY, kSwitches, dir, kEnvironment);
}

std::string withoutSeconds(const std::string& out) {
  return std::regex_replace(out, std::regex("Time used: [0-9]+ "), "Time used: N ");
}

// The end of a run that packed the board: its counts.
const std::string kReport =
    "\nTime used: N seconds..\n"
    "\n2 users deleted (of 4)\n"
    "2 users in file\n";
const std::string kPacked = kOpening + kLastReadLines + kReport;

std::string tailOf(const std::string& text, size_t size) {
  return text.size() < size ? text : text.substr(text.size() - size);
}

class SwapHolds : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeBoard(reference_.path(), aBoard());
    const testing::ProcessResult r = runWinnow(reference_.path());
    ASSERT_EQ(r.exitCode, 0) << r.out;
    ASSERT_EQ(withoutSeconds(r.out), kPacked);
    packed_ = testing::readBoard(reference_.path());
  }

  // A fresh copy of the board to run in.
  std::string freshBoard(const std::string& name) {
    const std::string dir = boards_.path() + "/" + name;
    testing::writeBoard(dir, aBoard());
    return dir;
  }

  testing::TempDir reference_;
  testing::TempDir boards_;
  BoardFiles packed_;
};

const char* sharingName(Sharing sharing) {
  switch (sharing) {
    case Sharing::kRead:
      return "read";
    case Sharing::kReadWrite:
      return "read+write";
    case Sharing::kReadWriteDelete:
      return "read+write+delete";
  }
  return "?";
}

// Every file of the swap held by another program, with each sharing: the
// run stops before its commit where the sharing would refuse the swap,
// with its line, exit code 4 and the board whole as it was; where it would
// not, it packs as without the holder. A holder that shares no writing
// keeps "Users" and the index from being opened at all, before the pass.
TEST_F(SwapHolds, AFileHeldElsewhereStopsTheRunBeforeItsCommitWhereTheSwapWouldBeRefused) {
  int n = 0;
  for (const char* file : {"User.Name.Index", "Users.Old", "Users"}) {
    for (const Sharing sharing : {Sharing::kRead, Sharing::kReadWrite, Sharing::kReadWriteDelete}) {
      const std::string what = std::string(file) + " held, sharing " + sharingName(sharing);
      SCOPED_TRACE(what);
      const std::string dir = freshBoard("held" + std::to_string(++n));
      const BoardFiles before = testing::readBoard(dir);
      testing::ProcessResult r;
      {
        testing::FileHolder holder(dir + "/" + file, sharing);
        r = runWinnow(dir);
      }
      const BoardFiles after = testing::readBoard(dir);
      if (testing::renameAllowedWhileHeld(sharing)) {
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(withoutSeconds(r.out), kPacked);
        EXPECT_EQ(testing::boardDifference(packed_, after), "");
        continue;
      }
      EXPECT_EQ(testing::boardDifference(before, after), "") << r.out;
      const std::string name = file;
      if (sharing == Sharing::kRead && name != "Users.Old") {
        // The run opens "Users" and the index for writing too.
        EXPECT_EQ(r.exitCode, name == "Users" ? 2 : 3) << r.out;
        continue;
      }
      EXPECT_EQ(r.exitCode, 4) << r.out;
      EXPECT_EQ(r.out, kOpening + "\n" + shown(testing::kShownHeldElsewhere) + "opening \"" + name +
                           "\" for the swap: another program has it open\n" + kPackingFailed);
    }
  }
}

// The undo holds the pair and its back-ups the same way before its
// commit: refused with the file named and nothing changed where the
// holder's sharing would refuse a rename, put back otherwise.
TEST_F(SwapHolds, AnUndoStopsBeforeItsCommitWhereARenameWouldBeRefused) {
  const std::string undo = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-undo";
  const BoardFiles original = aBoard();
  int n = 0;
  for (const char* file : {"Users", "Users.Old", "User.Name.Index"}) {
    for (const Sharing sharing : {Sharing::kReadWrite, Sharing::kReadWriteDelete}) {
      SCOPED_TRACE(std::string(file) + " held, sharing " + sharingName(sharing));
      const std::string dir = freshBoard("undo" + std::to_string(++n));
      ASSERT_EQ(runWinnow(dir).exitCode, 0);
      const BoardFiles packed = testing::readBoard(dir);
      testing::ProcessResult r;
      {
        testing::FileHolder holder(dir + "/" + file, sharing);
        r = testing::runProgram(undo, {}, dir, kEnvironment);
      }
      if (testing::renameAllowedWhileHeld(sharing)) {
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(testing::readFile(dir + "/Users"), original.at("Users"));
        EXPECT_EQ(testing::readFile(dir + "/User.Name.Index"), original.at("User.Name.Index"));
        continue;
      }
      EXPECT_EQ(r.exitCode, 4) << r.out;
      const std::string ending = shown(testing::kShownHeldElsewhere) + "opening \"" + file +
                                 "\" for the undo: another program has it open; nothing was "
                                 "changed\n";
      EXPECT_EQ(tailOf(r.out, ending.size()), ending) << r.out;
      EXPECT_EQ(testing::boardDifference(packed, testing::readBoard(dir)), "");
    }
  }
}

// A holder that lets go within the short retry (as a virus scanner or an
// indexer does) is waited for: the run packs as without it.
TEST_F(SwapHolds, AHolderThatLetsGoWithinTheRetryIsWaitedFor) {
  const std::string dir = freshBoard("retry");
  testing::FileHolder holder(dir + "/User.Name.Index", Sharing::kReadWrite);
  // The new index takes its name just before the files of the swap are
  // held; the holder lets go a little later.
  std::thread lettingGo([&] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!testing::fileExists(dir + "/User.New.Name.Index") &&
           std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.release();
  });
  const testing::ProcessResult r = runWinnow(dir);
  lettingGo.join();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(withoutSeconds(r.out), kPacked);
  EXPECT_EQ(testing::boardDifference(packed_, testing::readBoard(dir)), "");
}

// A back-up of the earlier pack that cannot be removed (a directory in its
// place) would leave the index unswapped beside the new "Users": the run
// stops before its commit.
TEST_F(SwapHolds, ABackupThatCannotGoStopsTheRunBeforeItsCommit) {
  for (const std::string file : {"Users.Old", "User.Old.Name.Index"}) {
    SCOPED_TRACE(file);
    const std::string dir = freshBoard("directory-" + file);
    fs::remove(dir + "/" + file);
    testing::writeFile(dir + "/" + file + "/keep", "x");
    const BoardFiles before = testing::readBoard(dir);
    const testing::ProcessResult r = runWinnow(dir);
    EXPECT_EQ(r.exitCode, 4) << r.out;
    EXPECT_EQ(r.out, kOpening + "\n" + shown(testing::kShownHoldOfDirectory) + "opening \"" + file +
                         "\" for the swap\n" + kPackingFailed);
    EXPECT_EQ(testing::boardDifference(before, testing::readBoard(dir)), "");
  }
}

// The number of the first call of `operation` on `path` in a fault-free
// run of the board, in a child as the failing run will be.
uint64_t callOf(const std::string& dir, const std::string& operation, const std::string& path) {
  testing::ChildPlan plan;
  plan.args = kSwitches;
  plan.now = static_cast<int64_t>(std::time(nullptr));
  const testing::ChildRun run = testing::runInChild(dir, plan);
  EXPECT_EQ(run.exitCode, 0) << run.console;
  for (const FaultEnv::Call& c : run.calls) {
    if (c.operation == operation && c.path == path) return c.index;
  }
  ADD_FAILURE() << "no call " << operation << " " << path;
  return 0;
}

// A run whose call `n` fails, in a child.
testing::ChildRun failingAt(const std::string& dir, uint64_t n) {
  testing::ChildPlan plan;
  plan.args = kSwitches;
  plan.now = static_cast<int64_t>(std::time(nullptr));
  plan.failCall = n;
  return testing::runInChild(dir, plan);
}

// The first change of the swap refused (a failure the holds could not
// foresee; here the back-up of the earlier pack stays, so "Users" cannot
// make way): the commit is taken back, the console says so without the
// counts, and the next run packs.
TEST_F(SwapHolds, ASwapTakenBackSaysNothingWasPacked) {
  const uint64_t n = callOf(freshBoard("count"), "deleteHeld", "Users.Old");
  ASSERT_NE(n, 0u);
  const std::string dir = freshBoard("taken-back");
  const BoardFiles before = testing::readBoard(dir);
  const testing::ChildRun failed = failingAt(dir, n);
  EXPECT_EQ(failed.exitCode, 5) << failed.console;
  const std::string exists = shown(testing::kShownRenameTargetExists);
  const std::string ending = exists + "renaming \"Users\"\n" + exists + "renaming \"Users.New\"\n" +
                             exists +
                             "renaming \"User.New.Name.Index\"\n"
                             "\nNothing was packed; the board is as it was before the run\n";
  EXPECT_EQ(tailOf(failed.console, ending.size()), ending) << failed.console;
  EXPECT_EQ(failed.console.find("users in file"), std::string::npos) << failed.console;
  EXPECT_EQ(testing::boardDifference(before, testing::readBoard(dir),
                                     [](const std::string& name) {
                                       return name == "Users.New" || name == "User.New.Name.Index";
                                     }),
            "");
  const testing::ProcessResult again = runWinnow(dir);
  EXPECT_EQ(again.exitCode, 0) << again.out;
  EXPECT_EQ(testing::boardDifference(packed_, testing::readBoard(dir)), "");
}

// The index refused once "Users" has made way: the run reports, and ends
// by saying not to start the board. A completion that cannot finish
// either (a directory in the back-up's place) says the same through the
// real binary; once the directory is gone, the next run finishes.
TEST_F(SwapHolds, AHalfSwappedBoardIsNotToBeStartedUntilARunFinishes) {
  const uint64_t n =
      callOf(freshBoard("count"), "renameHeld", "User.Name.Index -> User.Old.Name.Index");
  ASSERT_NE(n, 0u);
  const std::string dir = freshBoard("half");
  const testing::ChildRun failed = failingAt(dir, n);
  EXPECT_EQ(failed.exitCode, 5) << failed.console;
  const std::string warning = "\nDo not start the board: run winnow again to finish\n";
  const std::string exists = shown(testing::kShownRenameTargetExists);
  const std::string ending = shown(testing::kShownAccess) + "renaming \"User.Name.Index\"\n" +
                             exists + "renaming \"User.New.Name.Index\"\n";
  EXPECT_NE(failed.console.find(ending), std::string::npos) << failed.console;
  EXPECT_EQ(tailOf(failed.console, warning.size()), warning) << failed.console;
  ASSERT_TRUE(testing::fileExists(dir + "/Winnow.Journal"));

  testing::writeFile(dir + "/User.Old.Name.Index/keep", "x");
  const std::string completing =
      "Winnow 0.10 -- User File Packing Program for Corvane\n"
      "Quiet Mode. FAST!\n"
      "Deleting users not on in more than 365 days\n"
      "\nWorking...\n";
  testing::ProcessResult r = runWinnow(dir);
  EXPECT_EQ(r.exitCode, 5) << r.out;
  EXPECT_EQ(std::regex_replace(withoutSeconds(r.out), std::regex("the interrupted run of [^;]*;"),
                               "the interrupted run of T;"),
            completing + "Completing the interrupted run of T; nothing is packed this time\n" +
                exists + "renaming \"User.Name.Index\"\n" + exists +
                "renaming \"User.New.Name.Index\"\n" + kReport + warning);
  ASSERT_TRUE(testing::fileExists(dir + "/Winnow.Journal"));

  fs::remove_all(dir + "/User.Old.Name.Index");
  r = runWinnow(dir);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out.find(warning), std::string::npos) << r.out;
  EXPECT_EQ(testing::boardDifference(packed_, testing::readBoard(dir)), "");
}

}  // namespace
}  // namespace winnow
