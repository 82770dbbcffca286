// A run killed outright (SIGKILL) at 30 moments spread over its length, on a
// board of 30,000 users and 30 message bases, with and without /K: each
// time the same command run again leaves the board exactly as one run that
// was never killed, every file byte for byte, with no journal and no
// temporary file left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/board_fixture.h"
#include "support/process.h"
#include "support/sweep_run.h"

namespace winnow {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kSampleBoard = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-sample-board";
const std::map<std::string, std::string> kEnvironment = {
    {"XMSG", testing::kUnset}, {"XXMSG", testing::kUnset}, {"NO_COLOR", "1"}};
constexpr int kMoments = 30;

pid_t startWinnow(const std::string& dir, const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    unsetenv("XMSG");
    unsetenv("XXMSG");
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
    std::vector<char*> argv = {const_cast<char*>(WINNOW_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(WINNOW_BINARY, argv.data());
    _exit(127);
  }
  return pid;
}

void copyBoard(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

class KilledRuns : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(KilledRuns, AreCompletedByTheSameCommandAgain) {
  const std::vector<std::string>& args = GetParam();
  testing::TempDir scratch("", "winnow-kill");
  const std::string original = scratch.file("original");
  const testing::ProcessResult made = testing::runProgram(
      kSampleBoard, {original, "--users", "30000", "--bases", "30", "--seed", "3"}, ".",
      kEnvironment);
  ASSERT_EQ(made.exitCode, 0) << made.err;

  // Runs that nobody stops: the board they leave, and how long one takes
  // with the board in the page cache (the shortest of three).
  const std::string reference = scratch.file("reference");
  Clock::duration length = Clock::duration::max();
  testing::BoardFiles expected;
  for (int i = 0; i < 3; ++i) {
    copyBoard(original, reference);
    const Clock::time_point began = Clock::now();
    const testing::ProcessResult plain =
        testing::runProgram(WINNOW_BINARY, args, reference, kEnvironment);
    length = std::min(length, Clock::now() - began);
    ASSERT_EQ(plain.exitCode, 0) << plain.out;
    if (i == 0) expected = testing::readBoard(reference);
  }
  fs::remove_all(reference);

  const std::string work = scratch.file("work");
  int killedMidway = 0;
  for (int k = 1; k <= kMoments; ++k) {
    SCOPED_TRACE("killed at moment " + std::to_string(k) + " of " + std::to_string(kMoments));
    copyBoard(original, work);
    const Clock::time_point began = Clock::now();
    const pid_t pid = startWinnow(work, args);
    const Clock::time_point killAt = began + length * k / (kMoments + 1);
    int status = 0;
    bool ended = false;
    while (!ended && Clock::now() < killAt) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (ended) {
      // Quicker than when it was timed (the machine has less to do now):
      // the later moments are spread over this run's length.
      length = std::min(length, Clock::now() - began);
    } else {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    killedMidway += WIFSIGNALED(status) ? 1 : 0;

    const testing::ProcessResult again =
        testing::runProgram(WINNOW_BINARY, args, work, kEnvironment);
    // A run killed after its very end leaves a packed board, which the
    // second run refuses without touching it.
    const bool refusedAsPacked =
        again.exitCode == 2 &&
        (again.out.find("was packed already") != std::string::npos ||
         again.out.find("run winnow-undo") != std::string::npos ||
         again.out.find("is the file the last pack wrote") != std::string::npos);
    EXPECT_TRUE(again.exitCode == 0 || refusedAsPacked) << again.out;
    // The record of the run holds its starting time, which differs.
    EXPECT_EQ(testing::boardDifference(testing::withTimelessRecord(expected),
                                       testing::withTimelessRecord(testing::readBoard(work))),
              "");
  }
  // The moments are spread over the run: many of them find it under way
  // (on a busy machine a run may take longer than the shortest one did).
  EXPECT_GE(killedMidway, kMoments / 3);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutK, KilledRuns,
                         ::testing::Values(std::vector<std::string>{"/Q", "/D365", "/E50"},
                                           std::vector<std::string>{"/Q", "/D365", "/E50", "/K"}));

}  // namespace
}  // namespace winnow
