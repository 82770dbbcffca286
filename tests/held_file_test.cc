// The holds of the swap's files (board/held_file.h): a sharing violation is
// tried again a few times, a short while apart, and any other error is
// given at once; a run whose file of the swap cannot be held stops before
// its commit, naming the file, with the board as it was.
#include "board/held_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/env.h"
#include "testing/fault_env.h"
#include "support/board_fixture.h"
#include "support/skip_on_windows.h"
#include "support/sweep_run.h"

namespace winnow {
namespace {

class HeldFileTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::writeFile(board_.path() + "/a", "held"); }

  void failTimes(int times, int error) {
    for (int i = 1; i <= times; ++i) fault_.failOperation("openForRename", i, error);
  }

  testing::ScratchBoard board_;
  FaultEnv fault_;
  ScopedEnv useFault_{&fault_};
};

TEST_F(HeldFileTest, ASharingViolationThatEndsWithinTheRetryIsWaitedFor) {
  failTimes(kHoldTries - 1, kHeldElsewhere);
  HeldFile held;
  EXPECT_EQ(held.hold("a"), 0);
  EXPECT_TRUE(held.held());
  EXPECT_EQ(fault_.pathsOf("openForRename").size(), static_cast<size_t>(kHoldTries));
  EXPECT_EQ(fault_.waitCount(), static_cast<uint64_t>(kHoldTries - 1));
}

TEST_F(HeldFileTest, ASharingViolationThatLastsIsGivenAfterTheLastTry) {
  failTimes(kHoldTries, kHeldElsewhere);
  HeldFile held;
  EXPECT_EQ(held.hold("a"), kHeldElsewhere);
  EXPECT_FALSE(held.held());
  EXPECT_EQ(fault_.pathsOf("openForRename").size(), static_cast<size_t>(kHoldTries));
  EXPECT_EQ(fault_.waitCount(), static_cast<uint64_t>(kHoldTries - 1));
}

TEST_F(HeldFileTest, AnyOtherErrorIsGivenAtOnceAndAnAbsentNameHoldsNothing) {
  failTimes(1, EACCES);
  HeldFile held;
  EXPECT_EQ(held.hold("a"), EACCES);
  EXPECT_EQ(fault_.waitCount(), 0u);
  EXPECT_EQ(held.hold("missing"), 0);
  EXPECT_FALSE(held.held());
}

TEST_F(HeldFileTest, TheHeldFileIsRenamedAndDeletedUnderItsNameOfTheMoment) {
  HeldFile held;
  ASSERT_EQ(held.hold("a"), 0);
  ASSERT_EQ(held.rename("b", /*replace=*/false), 0);
  EXPECT_EQ(held.name(), "b");
  // Read sharing its deletion, as a hold allows on Windows.
  FileHandle file = kNoFile;
  ASSERT_EQ(defaultEnv()->openReadOnly("b", &file), 0);
  char bytes[8] = {};
  size_t got = 0;
  EXPECT_EQ(defaultEnv()->read(file, bytes, sizeof bytes, &got), 0);
  defaultEnv()->close(file);
  EXPECT_EQ(std::string(bytes, got), "held");
  ASSERT_EQ(held.remove(), 0);
  EXPECT_FALSE(held.held());
  EXPECT_FALSE(testing::fileExists(board_.path() + "/b"));
  EXPECT_EQ(fault_.pathsOf("renameHeld"), std::vector<std::string>{"a -> b"});
  EXPECT_EQ(fault_.pathsOf("deleteHeld"), std::vector<std::string>{"b"});
}

// A whole run whose hold of a file of the swap meets a sharing violation
// that lasts: it stops before its commit, exit 4, with the file named and
// the board as it was; one that ends within the retry is waited for.
TEST(HeldSwap, ARunStopsBeforeItsCommitWhenAFileOfTheSwapStaysHeldElsewhere) {
  WINNOW_SKIP_ON_WINDOWS("a child whose faults are planned by code needs fork");
  const testing::BoardFiles board = {
      {"Users", testing::usersFileBytes(
                    {testing::makeUser("Alice Able", "", "Boston", 10, 0, 1700000000 - 86400)})},
      {"User.Name.Index", "an index written by another program"},
      {"Users.Old", "the users of an earlier pack"},
      {"User.Old.Name.Index", "the index of an earlier pack"},
  };
  for (const int times : {kHoldTries, kHoldTries - 1}) {
    SCOPED_TRACE(times);
    testing::TempDir dir;
    testing::writeBoard(dir.path(), board);
    testing::ChildPlan plan;
    plan.args = {"/Q", "/D365"};
    plan.now = 1700000000;
    plan.setup = [times](FaultEnv& fault) {
      for (int i = 1; i <= times; ++i) {
        fault.failOperation("openForRename", i, kHeldElsewhere, "User.Name.Index");
      }
    };
    const testing::ChildRun run = testing::runInChild(dir.path(), plan);
    if (times == kHoldTries) {
      EXPECT_EQ(run.exitCode, 4) << run.console;
      const std::string ending =
          "\nError 11 opening \"User.Name.Index\" for the swap: another program has it open\n"
          "\nPacking Failed, User File Unchanged\n";
      ASSERT_GE(run.console.size(), ending.size()) << run.console;
      EXPECT_EQ(run.console.substr(run.console.size() - ending.size()), ending) << run.console;
      EXPECT_EQ(testing::boardDifference(board, testing::readBoard(dir.path())), "");
    } else {
      EXPECT_EQ(run.exitCode, 0) << run.console;
      EXPECT_FALSE(testing::fileExists(dir.path() + "/Users.New"));
    }
  }
}

}  // namespace
}  // namespace winnow
