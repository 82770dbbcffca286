// Two runs at once in one board: the first run is held at a chosen point
// while it holds "Users.New" (its FaultEnv's crash hook waits on a pipe
// instead of ending the process), the real binary is started as the second
// run, and then the first is let go. Exactly one run packs: the second stops
// at once with exit code 2 and touches none of the first run's files, and
// the first completes as if it had been alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pack/user_record.h"
#include "support/board_fixture.h"
#include "support/process.h"
#include "support/sweep_run.h"

namespace winnow {
namespace {

using testing::BoardFiles;

constexpr int64_t kNow = 1700000000;

BoardFiles board() {
  const uint32_t recent = static_cast<uint32_t>(kNow - 86400);
  const uint32_t stale = static_cast<uint32_t>(kNow - 400 * 86400);
  std::vector<UserRecord> users;
  for (int i = 0; i < 40; ++i) {
    users.push_back(testing::makeUser("User " + std::to_string(i), "", "Here", 10, 0,
                                      i % 3 == 0 ? stale : recent, 100 + i));
  }
  std::string lastRead;
  for (int i = 0; i < 40; ++i) lastRead += std::string(1, static_cast<char>(i)) + "\1\2\3";
  return {
      {"Users", testing::usersFileBytes(users)},
      {"User.Name.Index", "an index written by another program"},
      {"Message_Bases/A.LMR", lastRead},
      // Left by an earlier run that died: the first run replaces it.
      {"User.New.Name.Index", "stale"},
  };
}

struct HoldPoint {
  const char* what;
  const char* operation;  // the first call of this kind on "Users.New" waits
};

std::string identityOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "absent";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

class TwoRuns : public ::testing::TestWithParam<HoldPoint> {};

TEST_P(TwoRuns, TheSecondStopsAndTheFirstCompletes) {
  testing::SweepDir dir;
  testing::ChildPlan plan;
  plan.args = {"/D365", "/Q"};
  plan.now = kNow;

  // What the first run leaves when it is alone.
  const std::string alone = dir.fresh("alone");
  testing::writeBoard(alone, board());
  testing::ChildRun reference = testing::runInChild(alone, plan);
  ASSERT_EQ(reference.exitCode, 0) << reference.console;
  const BoardFiles expected = testing::readBoard(alone);

  const std::string shared = dir.fresh("shared");
  testing::writeBoard(shared, board());
  testing::HeldChild first(shared, plan, GetParam().operation, "Users.New");
  ASSERT_TRUE(first.reachedHold()) << "the first run did not reach its hold point";

  const BoardFiles whileHeld = testing::readBoard(shared);
  const std::string newIdentity = identityOf(shared + "/Users.New");
  const std::string indexIdentity = identityOf(shared + "/User.New.Name.Index");
  ASSERT_NE(newIdentity, "absent");
  ASSERT_NE(indexIdentity, "absent");

  testing::ProcessResult second = testing::runProgram(
      WINNOW_BINARY, plan.args, shared,
      {{"XMSG", testing::kUnset}, {"XXMSG", testing::kUnset}, {"NO_COLOR", "1"}});
  EXPECT_EQ(second.exitCode, 2) << second.out;
  // It stops at the run lock, before it reaches any file.
  EXPECT_NE(second.out.find("Working...\nAnother run of Winnow is under way in this directory\n"),
            std::string::npos)
      << second.out;
  // Nothing of the first run's was cut, replaced or deleted.
  EXPECT_EQ(testing::boardDifference(whileHeld, testing::readBoard(shared)), "");
  EXPECT_EQ(identityOf(shared + "/Users.New"), newIdentity);
  EXPECT_EQ(identityOf(shared + "/User.New.Name.Index"), indexIdentity);

  testing::ChildRun run = first.finish();
  EXPECT_EQ(run.exitCode, 0) << run.console;
  EXPECT_EQ(testing::boardDifference(expected, testing::readBoard(shared)), "");
}

INSTANTIATE_TEST_SUITE_P(HoldPoints, TwoRuns,
                         ::testing::Values(HoldPoint{"FirstWrite", "write"},
                                           HoldPoint{"FlushBeforeTheSwap", "flush"}),
                         [](const ::testing::TestParamInfo<HoldPoint>& info) {
                           return std::string(info.param.what);
                         });

}  // namespace
}  // namespace winnow
