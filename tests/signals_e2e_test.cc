// Stop signals through the real binary: a Ctrl-C, a termination request or
// a hang-up that comes before the run has changed anything ends it cleanly
// (the new files removed, the board as it was, a line saying so, exit 4).
//
// The run is caught in the packing pass deterministically: its standard
// output is a pipe that the test leaves unread, so the per-user lines fill
// it and the run waits in a console write until the signal has come.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pack/user_record.h"
#include "support/board_fixture.h"
#include "support/process.h"
#include "support/sweep_run.h"

namespace winnow {
namespace {

using testing::BoardFiles;

// Enough users that their lines fill a pipe many times over.
constexpr int kUsers = 4000;

BoardFiles largeBoard() {
  std::vector<UserRecord> users;
  for (int i = 0; i < kUsers; ++i) {
    users.push_back(testing::makeUser("Caller number " + std::to_string(i), "",
                                      "A town with a long name, Somewhere", 10,
                                      i % 7 == 0 ? UF_DELETED : 0));
  }
  std::string lastRead;
  for (int i = 0; i < kUsers; ++i) lastRead.append(4, static_cast<char>(i));
  return {{"Users", testing::usersFileBytes(users)},
          {"User.Name.Index", "an index written by another program"},
          {"Users.Old", "a back-up of an earlier run"},
          {"Message_Bases/A.LMR", lastRead},
          {"System/Offline_Tags/Caller number 7", "tags"}};
}

struct Stopped {
  int status = 0;
  std::string out;
  std::string err;  // with `errorOnTerminal`: what the terminal received
};

// Runs winnow with `args` in `dir`, lets it fill its output pipe, sends
// `signals` one after the other (and calls `whileWaiting`), then reads
// everything it writes. With `errorOnTerminal`, standard error is a
// pseudo-terminal, where the lines a signal prints go as well.
Stopped runAndSignal(const std::string& dir, const std::vector<std::string>& args,
                     const std::vector<int>& signals,
                     const std::function<void()>& whileWaiting = {},
                     const std::string& waitFor = "", bool errorOnTerminal = false) {
  std::optional<testing::PseudoTerminal> terminal;
  if (errorOnTerminal) terminal.emplace();
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    if (terminal) dup2(terminal->slave(), 2);
    close(out[0]);
    close(out[1]);
    if (chdir(dir.c_str()) != 0) _exit(126);
    unsetenv("XMSG");
    unsetenv("XXMSG");
    setenv("NO_COLOR", "1", 1);
    std::vector<char*> argv = {const_cast<char*>(WINNOW_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(WINNOW_BINARY, argv.data());
    _exit(127);
  }
  close(out[1]);
  Stopped result;
  char buffer[65536];
  if (!waitFor.empty()) {
    // Read until the run has said `waitFor`, then no more for a while.
    while (result.out.find(waitFor) == std::string::npos) {
      const ssize_t n = read(out[0], buffer, 64);
      if (n <= 0) break;
      result.out.append(buffer, static_cast<size_t>(n));
    }
  }
  // The pipe holds 64 KiB; the run has far more to say, and waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int signo : signals) {
    kill(pid, signo);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (whileWaiting) whileWaiting();
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) result.out.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  waitpid(pid, &result.status, 0);
  if (terminal) result.err = terminal->readAll();
  return result;
}

// What a signal says at once, on a terminal that standard output is not.
const std::string kSecondBeforeTheCommit =
    "\nA second signal: ending at once; the board is as it was before the run\n";
const std::string kAfterTheCommit =
    "\nA signal after the commit: the run is finishing; a second one ends it at once, and the "
    "next run completes it\n";
const std::string kSecondAfterTheCommit =
    "\nA second signal: ending at once; the next run completes this one\n";

TEST(StopSignals, OneBeforeAnythingChangedEndsTheRunCleanly) {
  const BoardFiles board = largeBoard();
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signo));
    testing::TempDir dir;
    testing::writeBoard(dir.path(), board);
    const Stopped r = runAndSignal(dir.path(), {"/D365"}, {signo}, {}, "Deleted");
    ASSERT_TRUE(WIFEXITED(r.status)) << "ended by a signal";
    EXPECT_EQ(WEXITSTATUS(r.status), 4);
    const std::string tail =
        "\nStopped by a signal: the board is as it was before the run\n"
        "\nPacking Failed, User File Unchanged\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_EQ(testing::boardDifference(board, testing::readBoard(dir.path())), "");
    EXPECT_EQ(testing::readBoard(dir.path()).size(), board.size()) << "a file was left behind";
  }
}

// A second signal ends the process at once, as the signal would have; the
// board's own files are untouched and a new run packs it as usual.
TEST(StopSignals, ASecondOneEndsTheProcessAtOnce) {
  const BoardFiles board = largeBoard();
  testing::TempDir dir;
  testing::writeBoard(dir.path(), board);
  const Stopped r = runAndSignal(dir.path(), {"/D365"}, {SIGINT, SIGINT}, {}, "Deleted", true);
  ASSERT_TRUE(WIFSIGNALED(r.status));
  EXPECT_EQ(WTERMSIG(r.status), SIGINT);
  // Standard output is a pipe nobody reads: the line goes to the terminal.
  EXPECT_NE(r.err.find(kSecondBeforeTheCommit), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("A second signal"), std::string::npos);
  const BoardFiles after = testing::readBoard(dir.path());
  for (const auto& [name, bytes] : board) EXPECT_TRUE(after.at(name) == bytes) << name;

  const testing::ProcessResult again = testing::runProgram(
      WINNOW_BINARY, {"/Q", "/D365"}, dir.path(),
      {{"XMSG", testing::kUnset}, {"XXMSG", testing::kUnset}, {"NO_COLOR", "1"}});
  EXPECT_EQ(again.exitCode, 0) << again.out;
  EXPECT_EQ(testing::readFile(dir.file("Users.Old")), board.at("Users"));
}

// Once the run has committed, a stop signal is held off: the run goes on to
// its end and leaves exactly what an undisturbed run leaves. Here the run
// waits in the last-read lines, which a board of many message bases makes
// long enough to fill the pipe after the commit.
TEST(StopSignals, OneAfterTheCommitIsHeldOffUntilTheRunIsComplete) {
  BoardFiles board = largeBoard();
  const std::string lastRead = board.at("Message_Bases/A.LMR");
  board.erase("Message_Bases/A.LMR");
  for (int i = 0; i < 3000; ++i) {
    board["Message_Bases/Base number " + std::to_string(i) + " with a long name.LMR"] = lastRead;
  }
  // On a memory file system where there is one: every replacement is
  // flushed.
  const std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "";
  testing::TempDir undisturbed(base);
  testing::writeBoard(undisturbed.path(), board);
  const testing::ProcessResult plain = testing::runProgram(
      WINNOW_BINARY, {"/Q", "/D365"}, undisturbed.path(),
      {{"XMSG", testing::kUnset}, {"XXMSG", testing::kUnset}, {"NO_COLOR", "1"}});
  ASSERT_EQ(plain.exitCode, 0) << plain.out;

  // One signal is said and held off; a second one ends the run at once,
  // and the next run completes it.
  for (const size_t count : {1u, 2u}) {
    SCOPED_TRACE(count);
    testing::TempDir dir(base);
    testing::writeBoard(dir.path(), board);
    // Quiet: no line per user. The last-read lines are printed only after
    // the commit; the signals come once the first of them is read, while
    // the rest fill the pipe.
    const std::vector<int> signals(count, SIGINT);
    const Stopped r = runAndSignal(dir.path(), {"/Q", "/D365"}, signals, {}, "Searching", true);
    EXPECT_EQ(r.out.find("Stopped by a signal"), std::string::npos);
    EXPECT_NE(r.err.find(kAfterTheCommit), std::string::npos) << r.err;
    if (count == 1) {
      ASSERT_TRUE(WIFEXITED(r.status)) << "ended by a signal";
      EXPECT_EQ(WEXITSTATUS(r.status), 0);
      EXPECT_EQ(r.err.find("A second signal"), std::string::npos);
    } else {
      ASSERT_TRUE(WIFSIGNALED(r.status));
      EXPECT_EQ(WTERMSIG(r.status), SIGINT);
      EXPECT_GT(r.err.find(kSecondAfterTheCommit), r.err.find(kAfterTheCommit)) << r.err;
      EXPECT_NE(r.err.find(kSecondAfterTheCommit), std::string::npos) << r.err;
      EXPECT_TRUE(testing::fileExists(dir.file("Winnow.Journal")));
      const testing::ProcessResult next = testing::runProgram(
          WINNOW_BINARY, {"/Q"}, dir.path(),
          {{"XMSG", testing::kUnset}, {"XXMSG", testing::kUnset}, {"NO_COLOR", "1"}});
      EXPECT_EQ(next.exitCode, 0) << next.out;
      EXPECT_NE(next.out.find("Completing the interrupted run of "), std::string::npos);
    }
    // The record holds the moment each run started, which may differ.
    EXPECT_EQ(testing::boardDifference(
                  testing::withTimelessRecord(testing::readBoard(undisturbed.path())),
                  testing::withTimelessRecord(testing::readBoard(dir.path()))),
              "");
  }
}

// "Users" that grows while the pass reads it no longer matches the table
// of new positions sized when it was opened: the pass fails, nothing is
// swapped, and the board is as it was but for the record added.
TEST(UsersThatChanges, DuringThePassFailsItBeforeTheSwap) {
  const BoardFiles board = largeBoard();
  testing::TempDir dir;
  testing::writeBoard(dir.path(), board);
  const std::string added = testing::usersFileBytes({testing::makeUser("Late Comer")});
  // The record is added once the pass has begun (its first line is out),
  // while the pass waits on the full pipe.
  const Stopped r = runAndSignal(
      dir.path(), {"/D365"}, {},
      [&] {
        std::ofstream users(dir.file("Users"), std::ios::binary | std::ios::app);
        users.write(added.data(), static_cast<std::streamsize>(added.size()));
      },
      "Deleted");
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 4);
  const std::string tail = "\"Users\" changed during the run: it held " + std::to_string(kUsers) +
                           " whole records when it was opened\n"
                           "\nPacking Failed, User File Unchanged\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  BoardFiles expected = board;
  expected["Users"] += added;
  EXPECT_EQ(testing::boardDifference(expected, testing::readBoard(dir.path())), "");
  EXPECT_EQ(testing::readBoard(dir.path()).size(), board.size());
}

// Under a file-size limit of 0 (ulimit -f 0), a companion program's write to
// a file fails with EFBIG instead of ending it with SIGXFSZ: the undo keeps
// its own exit code with its console in a file, and the report names the CSV
// it could not write.
TEST(FileSizeLimit, TheUndoAndTheReportEndWithTheirOwnCodes) {
  testing::TempDir dir;
  const std::string tools = std::string(WINNOW_BINARY_DIR) + "/src/tools/";
  testing::ProcessResult r = testing::runProgram(
      "/bin/sh", {"-c", "ulimit -f 0; exec \"$0\" > undo.out", tools + "winnow-undo"}, dir.path());
  EXPECT_EQ(r.exitCode, 2) << "a signal would give 128 + SIGXFSZ";

  const std::string board = dir.file("board");
  ASSERT_EQ(testing::runProgram(tools + "winnow-sample-board", {board, "--users", "50"}, dir.path())
                .exitCode,
            0);
  r = testing::runProgram(
      "/bin/sh", {"-c", "ulimit -f 0; exec \"$0\" /D365 --csv report.csv", tools + "winnow-report"},
      board, {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find("Error 27 writing \"report.csv\""), std::string::npos) << r.out;
}

}  // namespace
}  // namespace winnow
