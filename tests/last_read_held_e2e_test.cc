// A last-read file held open by another program before the pack, through
// the real binary, on Linux and on Windows (under wine): each ".LMR" is
// held for its rename before the commit, so a holder whose sharing would
// refuse that rename stops the run there, with a line naming the file and
// the board whole as it was; a holder that shares deletion lets the run
// pack and renumber the file; a holder that lets go within the short retry
// is waited for. On Linux no holder keeps a name from being renamed: every
// run packs.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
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
#include "support/sole_holder.h"
#include "support/sweep_run.h"

namespace winnow {
namespace {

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

const int64_t kStarted = static_cast<int64_t>(std::time(nullptr));

uint32_t daysAgo(int days) { return static_cast<uint32_t>(kStarted - int64_t{days} * 86400); }

// Four users, two of them dropped, and two last-read files: the first is
// the one held, the second is renumbered beside it.
BoardFiles aBoard() {
  return {{"Users", testing::usersFileBytes({
                        testing::makeUser("Alice Able", "", "Boston", 10, 0, daysAgo(10)),
                        testing::makeUser("Bob Baker", "", "Omaha", 10, 0, daysAgo(900)),
                        testing::makeUser("Carol Clark", "", "Denver", 10, 0, daysAgo(3)),
                        testing::makeUser("Dave Dunn", "", "Austin", 10, UF_DELETED, daysAgo(1)),
                    })},
          {"User.Name.Index", "an index written by another program"},
          {"Message_Bases/A.LMR", testing::lastReadEntries({11, 22, 33, 44})},
          {"Message_Bases/B.LMR", testing::lastReadEntries({55, 66, 77, 88})}};
}

testing::ProcessResult runWinnow(const std::string& dir) {
  return testing::runProgram(WINNOW_BINARY, kSwitches, dir, kEnvironment);
}

std::string withoutSeconds(const std::string& out) {
  return std::regex_replace(out, std::regex("Time used: [0-9]+ "), "Time used: N ");
}

const std::string kPacked = kOpening +
                            "Searching .\\Message_Bases\\ ...\nA.LMR\nB.LMR\n"
                            "\nTime used: N seconds..\n"
                            "\n2 users deleted (of 4)\n"
                            "2 users in file\n";

class LastReadHeld : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeBoard(reference_.path(), aBoard());
    const testing::ProcessResult r = runWinnow(reference_.path());
    ASSERT_EQ(r.exitCode, 0) << r.out;
    ASSERT_EQ(withoutSeconds(r.out), kPacked);
    packed_ = testing::readBoard(reference_.path());
    // Alice and Carol kept, in that order.
    ASSERT_EQ(packed_.at("Message_Bases/A.LMR"), testing::lastReadEntries({11, 33}));
  }

  std::string freshBoard(const std::string& name) {
    const std::string dir = boards_.path() + "/" + name;
    testing::writeBoard(dir, aBoard());
    return dir;
  }

  // The run of a fresh board with its A.LMR held as `hold` holds it.
  template <typename Holder>
  void expectRun(const std::string& name, bool packs, const Holder& hold) {
    const std::string dir = freshBoard(name);
    const BoardFiles before = testing::readBoard(dir);
    testing::ProcessResult r;
    {
      const auto holder = hold(dir + "/Message_Bases/A.LMR");
      r = runWinnow(dir);
    }
    const BoardFiles after = testing::readBoard(dir);
    if (packs) {
      EXPECT_EQ(r.exitCode, 0) << r.out;
      EXPECT_EQ(withoutSeconds(r.out), kPacked);
      EXPECT_EQ(testing::boardDifference(packed_, after), "");
      return;
    }
    EXPECT_EQ(r.exitCode, 4) << r.out;
    EXPECT_EQ(r.out, kOpening + "\n" + testing::errorPrefix(testing::kShownHeldElsewhere) +
                         "opening \".\\Message_Bases\\A.LMR\": another process holds it: stop "
                         "the board, or whatever holds it, and run winnow again\n" +
                         kPackingFailed);
    EXPECT_EQ(testing::boardDifference(before, after), "");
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

// Each sharing of FileHolder: without delete sharing the hold for the
// rename is refused (a sharing violation, tried again for a while), and the
// run ends with exit code 4 before its commit, naming the file; with it the
// run packs and renumbers the file as without the holder.
TEST_F(LastReadHeld, AHolderWithoutDeleteSharingStopsTheRunBeforeItsCommit) {
  for (const Sharing sharing : {Sharing::kRead, Sharing::kReadWrite, Sharing::kReadWriteDelete}) {
    SCOPED_TRACE(sharingName(sharing));
    expectRun(sharingName(sharing), testing::renameAllowedWhileHeld(sharing),
              [sharing](const std::string& path) {
                return std::make_unique<testing::FileHolder>(path, sharing);
              });
  }
}

// A holder that shares nothing keeps the file from being read at all: the
// same line, the same stop.
TEST_F(LastReadHeld, AHolderThatSharesNothingStopsTheRunBeforeItsCommit) {
  expectRun("none", testing::renameAllowedWhileHeld(Sharing::kRead),
            [](const std::string& path) { return std::make_unique<testing::SoleHolder>(path); });
}

// A holder that lets go within the short retry (as a virus scanner or an
// indexer does) is waited for: the run packs as without it. The last-read
// files are held right after the new index is written; the holder lets go
// a little later, well within the five tries 250 ms apart.
TEST_F(LastReadHeld, AHolderThatLetsGoWithinTheRetryIsWaitedFor) {
  const std::string dir = freshBoard("retry");
  testing::FileHolder holder(dir + "/Message_Bases/A.LMR", Sharing::kReadWrite);
  std::thread lettingGo([&] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!testing::fileExists(dir + "/User.New.Name.Index") &&
           std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.release();
  });
  const auto started = std::chrono::steady_clock::now();
  const testing::ProcessResult r = runWinnow(dir);
  const auto took = std::chrono::steady_clock::now() - started;
  lettingGo.join();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(withoutSeconds(r.out), kPacked);
  EXPECT_EQ(testing::boardDifference(packed_, testing::readBoard(dir)), "");
  // On Windows the run did wait for the holder.
  if (!testing::renameAllowedWhileHeld(Sharing::kReadWrite)) {
    EXPECT_GE(took, std::chrono::milliseconds(250));
  }
}

}  // namespace
}  // namespace winnow
