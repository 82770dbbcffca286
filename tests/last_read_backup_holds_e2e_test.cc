// The last-read back-ups of an earlier pack held from before the commit,
// as the files of the swap are: a back-up the run deletes (its file is no
// longer renumbered) or replaces (its file is) that another program holds
// without delete sharing stops the run before its commit, with the file
// named and the board whole as it was. The same order of checks runs on
// Linux, where the hold is a look at the file: its deletion goes through
// the hold, so a name exchanged between the hold and the deletion is
// refused, and the file put under the name stays.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "pack/user_record.h"
#include "platform/env.h"
#include "support/board_fixture.h"
#include "support/file_holder.h"
#include "support/machine_zone.h"
#include "support/process.h"
#include "support/shown_codes.h"
#include "support/sweep_run.h"

namespace winnow {
namespace {

namespace fs = std::filesystem;
using testing::BoardFiles;
using testing::Sharing;

std::string shown(int code) { return testing::errorPrefix(code); }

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

const int64_t kStarted = static_cast<int64_t>(std::time(nullptr));

uint32_t daysAgo(int days) { return static_cast<uint32_t>(kStarted - int64_t{days} * 86400); }

// A board of four users with one last-read file, "A.LMR".
BoardFiles aBoard() {
  return {{"Users", testing::usersFileBytes({
                        testing::makeUser("Alice Able", "", "Boston", 10, 0, daysAgo(10)),
                        testing::makeUser("Bob Baker", "", "Omaha", 10, 0, daysAgo(900)),
                        testing::makeUser("Carol Clark", "", "Denver", 10, 0, daysAgo(3)),
                        testing::makeUser("Dave Dunn", "", "Austin", 10, UF_DELETED, daysAgo(1)),
                    })},
          {"User.Name.Index", "an index written by another program"},
          {"Message_Bases/A.LMR", testing::lastReadEntries({11, 22, 33, 44})}};
}

testing::ProcessResult runWinnow(const std::string& dir) {
  return testing::runProgram(WINNOW_BINARY, kSwitches, dir, kEnvironment);
}

class LastReadBackupHolds : public ::testing::Test {
 protected:
  // What an earlier pack of a board with "A.LMR" and "B.LMR" kept: its
  // record, its back-up pair and both last-read back-ups. The run on the
  // board, which has no "B.LMR" any more, replaces "A.LMR.Old" and
  // deletes "B.LMR.Old".
  void SetUp() override {
    // Another board: the "Users" it replaced must not be this board's.
    BoardFiles earlier = aBoard();
    earlier["Users"] = testing::usersFileBytes({
        testing::makeUser("Erin East", "", "Salem", 10, 0, daysAgo(5)),
        testing::makeUser("Fred Fox", "", "Tulsa", 10, 0, daysAgo(800)),
        testing::makeUser("Gina Gray", "", "Provo", 10, 0, daysAgo(2)),
        testing::makeUser("Hal Hope", "", "Boise", 10, 0, daysAgo(700)),
    });
    earlier["Message_Bases/B.LMR"] = testing::lastReadEntries({5, 6, 7, 8});
    testing::writeBoard(earlier_.path(), earlier);
    const testing::ProcessResult r = runWinnow(earlier_.path());
    ASSERT_EQ(r.exitCode, 0) << r.out;
    kept_ = aBoard();
    for (const char* name : {"Winnow.Last", "Users.Old", "User.Old.Name.Index",
                             "Message_Bases/A.LMR.Old", "Message_Bases/B.LMR.Old"}) {
      kept_[name] = testing::readFile(earlier_.path() + "/" + name);
    }
  }

  std::string freshBoard(const std::string& name) {
    const std::string dir = boards_.path() + "/" + name;
    testing::writeBoard(dir, kept_);
    return dir;
  }

  testing::ChildRun inChild(const std::string& dir,
                            const std::function<void(FaultEnv&)>& setup = nullptr) {
    testing::ChildPlan plan;
    plan.args = kSwitches;
    plan.now = static_cast<int64_t>(std::time(nullptr));
    plan.setup = setup;
    return testing::runInChild(dir, plan);
  }

  testing::TempDir earlier_;
  testing::TempDir boards_;
  BoardFiles kept_;
};

// The board packs, and both back-ups of the earlier pack go: the one
// replaced by the run's own, the other deleted.
TEST_F(LastReadBackupHolds, TheEarlierBackupsGoWithAPack) {
  const std::string dir = freshBoard("plain");
  const testing::ProcessResult r = runWinnow(dir);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_FALSE(testing::fileExists(dir + "/Message_Bases/B.LMR.Old"));
  EXPECT_EQ(testing::readFile(dir + "/Message_Bases/A.LMR.Old"), kept_.at("Message_Bases/A.LMR"));
}

#ifndef _WIN32
std::string tailOf(const std::string& text, size_t size) {
  return text.size() < size ? text : text.substr(text.size() - size);
}

// Each back-up whose hold is refused as a sharing violation refuses, after
// the short retry, the run before its commit: exit 4, the file named, the
// board as it was. (A plan with faults of its own runs in a forked child;
// on Windows the holder of the test below meets the same refusal.)
TEST_F(LastReadBackupHolds, ABackupHeldElsewhereStopsTheRunBeforeItsCommit) {
  for (const char* name : {"A.LMR.Old", "B.LMR.Old"}) {
    SCOPED_TRACE(name);
    const std::string dir = freshBoard(std::string("held-") + name);
    const BoardFiles before = testing::readBoard(dir);
    const testing::ChildRun run = inChild(dir, [&](FaultEnv& f) {
      for (uint64_t nth = 1; nth <= 5; ++nth) f.failOperation("openForRenameAt", nth, EAGAIN, name);
    });
    EXPECT_EQ(run.exitCode, 4) << run.console;
    const std::string ending =
        "\n" + shown(testing::kShownHeldElsewhere) + "opening \".\\Message_Bases\\" + name +
        "\" for its deletion: another program has it open\n" + kPackingFailed;
    EXPECT_EQ(tailOf(run.console, ending.size()), ending) << run.console;
    EXPECT_EQ(testing::boardDifference(before, testing::readBoard(dir)), "");
  }
}

#endif

// Another program holding a back-up: where its sharing keeps the back-up
// from being deleted (Windows without delete sharing) the run stops before
// its commit with the board as it was; elsewhere it packs.
TEST_F(LastReadBackupHolds, ABackupHeldByAnotherProgramStopsTheRunWhereItCouldNotGo) {
  int n = 0;
  for (const char* name : {"A.LMR.Old", "B.LMR.Old"}) {
    for (const Sharing sharing : {Sharing::kReadWrite, Sharing::kReadWriteDelete}) {
      SCOPED_TRACE(std::string(name) + (sharing == Sharing::kReadWrite ? " rw" : " rwd"));
      const std::string dir = freshBoard("holder" + std::to_string(++n));
      const BoardFiles before = testing::readBoard(dir);
      testing::ProcessResult r;
      {
        testing::FileHolder holder(dir + "/Message_Bases/" + name, sharing);
        r = runWinnow(dir);
      }
      if (testing::renameAllowedWhileHeld(sharing)) {
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_FALSE(testing::fileExists(dir + "/Message_Bases/B.LMR.Old"));
        continue;
      }
      EXPECT_EQ(r.exitCode, 4) << r.out;
      EXPECT_EQ(r.out, kOpening + "\n" + shown(testing::kShownHeldElsewhere) +
                           "opening \".\\Message_Bases\\" + name +
                           "\" for its deletion: another program has it open\n" + kPackingFailed);
      EXPECT_EQ(testing::boardDifference(before, testing::readBoard(dir)), "");
    }
  }
}

#ifndef _WIN32
// On Linux nothing keeps a held name from being exchanged: a back-up put
// under the name after the hold is refused by the deletion, which names
// it, and stays; the next run, holding it anew, deletes it.
TEST_F(LastReadBackupHolds, ANameExchangedAfterTheHoldIsNotDeleted) {
  const std::string dir = freshBoard("exchanged");
  const std::string backup = dir + "/Message_Bases/B.LMR.Old";
  const testing::ChildRun run = inChild(dir, [&](FaultEnv& f) {
    f.crashBeforeOperation("deleteHeldAt", 1, "B.LMR.Old");
    f.setCrashHook([&] {
      fs::rename(backup, dir + "/Message_Bases/moved");
      testing::writeFile(backup, "another file");
    });
  });
  EXPECT_EQ(run.exitCode, 5) << run.console;
  EXPECT_NE(run.console.find("Error " + std::to_string(kStaleError) +
                             " deleting \".\\Message_Bases\\B.LMR.Old\"\n"),
            std::string::npos)
      << run.console;
  EXPECT_EQ(testing::readFile(backup), "another file");
  EXPECT_EQ(testing::readFile(dir + "/Message_Bases/moved"), kept_.at("Message_Bases/B.LMR.Old"));
}
#endif

}  // namespace
}  // namespace winnow
