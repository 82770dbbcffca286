// Test support for whole runs under a FaultEnv in a child process: a board
// held as a map of files, written to and read back from a directory, and
// one run of Winnow in a forked child that works in that directory, with a
// chosen call failing or the process ending abruptly just before it.
//
// A child is used for every run because a crash must end a process, and a
// run that failed midway may leave the index library's process-wide tables
// in any state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "board/journal.h"
#include "testing/fault_env.h"
#include "support/board_fixture.h"

namespace winnow::testing {

// A board: every regular file under its directory, by relative path with
// "/" as separator, with its bytes.
using BoardFiles = std::map<std::string, std::string>;

// Writes every file of `files` under `dir`, creating directories as needed.
void writeBoard(const std::string& dir, const BoardFiles& files);

// Every regular file under `dir`, recursively.
BoardFiles readBoard(const std::string& dir);

// Every entry under `dir` (files, directories, links), recursively, by
// relative path, as "kind mode owner:group" (kind f, d, l or o; a link
// followed by " -> " and its target): what a board's bytes do not show.
std::map<std::string, std::string> boardShapes(const std::string& dir);

// The bytes of a run's record ("Winnow.Last") with its starting time, and
// the device, inode and modification time of the "Users" it read, set to
// 0: two runs of one board at different moments, or of two copies of it,
// differ in nothing else.
// Bytes that are no record come back as they are.
std::string timelessRecord(const std::string& bytes);
// The bytes of `j` as a run wrote its journal in the first version: the
// same sections without what version 2 added.
std::string firstVersionOf(const RunJournal& j);
// The board with its record so.
BoardFiles withTimelessRecord(BoardFiles board);

// The first difference between two boards as a line of text, or "" when
// they are equal (their records, "Winnow.Last", as timelessRecord gives
// them). Files whose relative path `ignore` answers true for are
// left out on both sides.
std::string boardDifference(const BoardFiles& expected, const BoardFiles& actual,
                            const std::function<bool(const std::string&)>& ignore = {});

// A directory for many boards, on a memory file system where there is one
// (flushes cost nothing there), removed with everything in it.
class SweepDir {
 public:
  SweepDir();
  const std::string& path() const { return dir_.path(); }
  // A fresh empty directory inside, named after `name`.
  std::string fresh(const std::string& name) const;

 private:
  TempDir dir_;
};

// What a child run is given.
struct ChildPlan {
  std::vector<std::string> args;  // the arguments after the program name
  // The process environment the run sees. Its "TZ" is also the zone of the
  // run's local time; without one the zone is US Eastern time
  // (kEasternZone), so that no run depends on the machine's zone.
  std::vector<std::string> environment;
  int64_t now = 0;               // the clock, fixed for the whole run
  uint64_t failCall = 0;         // when not 0: this call fails
  uint64_t crashBeforeCall = 0;  // when not 0: the process ends just before it
  // With crashBeforeCall: the crash is a power cut. What the run wrote but
  // did not flush, and the directory entries it changed without flushing
  // their directory, are taken back first (PowerCutEnv).
  bool powerCut = false;
  // When `crashOperation` is not empty: the process ends just before the
  // `crashNth` call of that operation whose path contains
  // `crashPathContains` (FaultEnv::crashBeforeOperation). Unlike `setup`,
  // this goes to a child that is a program of its own (Windows).
  std::string crashOperation;
  uint64_t crashNth = 1;
  std::string crashPathContains;
  // Run in the child after the FaultEnv is set up and before the run, to
  // plan further faults or replace the crash hook. The default crash hook
  // saves the console and the call log, then ends the process with
  // std::_Exit(99), closing and flushing nothing.
  std::function<void(FaultEnv&)> setup;
  // The program run in the child, given its arguments with the program
  // name first; nullptr is Winnow itself (runWinnow).
  int (*program)(int argc, const char* const* argv) = nullptr;
};

// What a child run did.
struct ChildRun {
  int exitCode = -1;                  // 0 to 255, 99 after a crash, -1 when killed by a signal
  bool crashed = false;               // the crash hook ended the process
  std::string console;                // everything the run printed
  std::vector<FaultEnv::Call> calls;  // every fault point reached, in order
};

// What a child does: enters `dir`, sets its "TZ" as the plan's environment
// says, installs a FaultEnv over the operating system's Env as the
// process-wide Env, runs runWinnow with the console captured, writes its
// report beside `dir` and ends the process with the run's exit code (or 99
// from the crash hook).
[[noreturn]] void runChildHere(const std::string& dir, const ChildPlan& plan);
// What the child at `dir` reported, with the exit code it ended with.
ChildRun readChildReport(int exitCode, const std::string& dir);
#ifdef _WIN32
// The plan that startChild left for the child at `dir`.
ChildPlan readChildPlan(const std::string& dir);
#endif

// On Windows, which has no fork, the child is the program
// winnow-sweep-child, given the plan in a file beside `dir`; a plan with a
// `setup` step cannot be handed over and throws std::logic_error there, and
// so does a HeldChild.
//
// Forks a child that enters `dir`, installs a FaultEnv over the operating
// system's Env as the process-wide Env, runs runWinnow with the console
// captured and reports back. Waits for it.
ChildRun runInChild(const std::string& dir, const ChildPlan& plan);

// The same without waiting: returns the child's pid; collectChild waits for
// it and reads what it reported.
int startChild(const std::string& dir, const ChildPlan& plan);
ChildRun collectChild(int pid, const std::string& dir);

// A child run held just before the first call of `operation` whose path
// contains `pathContains` (its crash hook waits there instead of ending
// the process), so that a test can look at the board or start another run
// meanwhile.
class HeldChild {
 public:
  HeldChild(const std::string& dir, ChildPlan plan, const std::string& operation,
            const std::string& pathContains);
  ~HeldChild();
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;

  // Waits until the child is held; false when it ended without getting there.
  bool reachedHold();
  // Lets the child go on and waits for it.
  ChildRun finish();

 private:
  std::string dir_;
  int held_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  int pid_ = -1;
};

}  // namespace winnow::testing
