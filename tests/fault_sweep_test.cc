// A fault-point sweep over whole runs: a crafted board is packed once
// without faults to learn every call the run makes, then once per call with
// that call failing and once per call with the process ending abruptly just
// before it. After each run the board is checked: no user is lost, a fault
// the run cannot absorb is reported with a non-zero exit code and a line
// naming the file and the error, a run that ends with 0 left exactly what
// the fault-free run leaves, and every last-read file holds its original or
// its renumbered bytes, the latter only with the packed user file in place.
// After a crash the board is recovered as docs/winnow.1 says (a new run, or
// the renames of the RECOVERY section) and must then hold every user.
//
// Runs happen in forked children, several points at once in parallel
// workers. The results are tallied per mode and printed; the figures and
// the crash points that leave last-read files out of step are recorded in
// docs/reliability.md.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pack/user_record.h"
#include "support/board_fixture.h"
#include "support/sweep_run.h"
#include "support/shown_codes.h"
#include "tools/undo.h"

namespace winnow {
namespace {

// The number a line shows for an error the sweep puts in (the realistic
// errors of FaultEnv: EIO, ENOSPC, EACCES).
int shownCode(int error) {
  switch (error) {
    case EIO:
      return testing::kShownIo;
    case ENOSPC:
      return testing::kShownNoSpace;
    case EACCES:
      return testing::kShownAccess;
    default:
      return error;
  }
}

using testing::lastReadEntries;
namespace fs = std::filesystem;
using testing::BoardFiles;
using testing::ChildPlan;
using testing::ChildRun;

// The clock of every run: 2023-11-14 22:13:20 UTC.
constexpr int64_t kNow = 1700000000;

uint32_t daysAgo(int days) { return static_cast<uint32_t>(kNow - int64_t{days} * 86400); }

// Every fate of a user, two message bases with last-read files of every
// shape, offline tags, and back-ups of an earlier run.
//   0 Alice Able   kept                      4 Dave Dunn   alias taken: alias = name
//   1 Bob Baker    deleted flag: dropped     5 Eve Evans   inactive: dropped
//   2 Carol Clark  inactive, exempt level    6 Frank Ford  protected: kept
//   3 ALICE ABLE   duplicate user            7 9Lives      unusable name
BoardFiles craftedBoard() {
  const std::vector<UserRecord> users = {
      testing::makeUser("Alice Able", "Ace", "Boston, MA", 10, 0, daysAgo(10), 501),
      testing::makeUser("Bob Baker", "", "Omaha, NE", 10, UF_DELETED, daysAgo(5), 502),
      testing::makeUser("Carol Clark", "Cee", "Denver, CO", 60, 0, daysAgo(400), 503),
      testing::makeUser("ALICE ABLE", "", "Tulsa, OK", 10, 0, daysAgo(3), 504),
      testing::makeUser("Dave Dunn", "ace", "Austin, TX", 10, 0, daysAgo(20), 505),
      testing::makeUser("Eve Evans", "", "Miami, FL", 10, 0, daysAgo(400), 506),
      testing::makeUser("Frank Ford", "", "Reno, NV", 10, UF_PROTECTED | UF_DELETED, daysAgo(900),
                        507),
      testing::makeUser("9Lives", "", "Fargo, ND", 10, 0, daysAgo(1), 508),
  };
  BoardFiles board = {
      {"Users", testing::usersFileBytes(users)},
      {"User.Name.Index", "an index written by another program"},
      {"Users.Old", "a back-up of an earlier run"},
      {"User.Old.Name.Index", "its index"},
      {"Message_Bases/A.LMR", lastReadEntries(100, 8)},
      {"Message_Bases/b.lmr", lastReadEntries(200, 3)},
      {"Message_Bases/C.Lmr", lastReadEntries(300, 10) + "xy"},
      {"Message_Bases/notes.txt", "not a last-read file"},
      {"Extra/D.LMR", lastReadEntries(400, 8)},
      {"Extra/tiny.lmr", "abc"},
  };
  for (const char* name : {"Alice Able", "Bob Baker", "ALICE ABLE", "Eve Evans"}) {
    board[std::string("System/Offline_Tags/") + name] = "tags";
  }
  return board;
}

// A run that finds the board packed already refuses it: the file a pack
// wrote, or one its record names.
bool packedRefusal(const std::string& console) {
  return console.find("was packed already") != std::string::npos ||
         console.find("run winnow-undo") != std::string::npos ||
         console.find("is the file the last pack wrote") != std::string::npos;
}

bool isLastReadFile(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(), ::toupper);
  return tail == ".LMR";
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

const std::string* fileOf(const BoardFiles& board, const std::string& name) {
  auto it = board.find(name);
  return it == board.end() ? nullptr : &it->second;
}

bool holds(const BoardFiles& board, const std::string& name, const std::string& bytes) {
  const std::string* f = fileOf(board, name);
  return f != nullptr && *f == bytes;
}

// One child run in `dir` as the board stands there; *after: the board then.
ChildRun runWhereItStands(const std::string& dir, const ChildPlan& plan, BoardFiles* after) {
  ChildRun run = testing::runInChild(dir, plan);
  *after = testing::readBoard(dir);
  return run;
}

// One child run on a fresh copy of `start` in the sweep's directory `work`.
ChildRun runOnCopy(const testing::SweepDir& dirs, const std::string& work, const BoardFiles& start,
                   const ChildPlan& plan, BoardFiles* after) {
  const std::string dir = dirs.fresh(work);
  testing::writeBoard(dir, start);
  return runWhereItStands(dir, plan, after);
}

struct Scenario {
  const char* name;
  std::vector<std::string> args;
  bool killBackups;
};

enum class Outcome {
  kAbsorbed,        // exit 0, the board as after the fault-free run
  kAbsorbedByRule,  // exit 0, a failure the system ignores by its rules
  kReported,        // non-zero exit, a line naming the file and the error
  kSurvived,        // crash: a new run left the fault-free result
  kProblem,
};

const char* outcomeName(Outcome o) {
  switch (o) {
    case Outcome::kAbsorbed:
      return "absorbed";
    case Outcome::kAbsorbedByRule:
      return "absorbed-by-rule";
    case Outcome::kReported:
      return "reported";
    case Outcome::kSurvived:
      return "survived";
    case Outcome::kProblem:
      return "problem";
  }
  return "?";
}

struct Verdict {
  Outcome outcome = Outcome::kProblem;
  std::string detail;
};

ChildPlan failingAt(ChildPlan plan, uint64_t i);
ChildPlan crashingBefore(ChildPlan plan, uint64_t i, bool powerCut);
std::string wayTo(const ChildRun& run, const FaultEnv::Call& c, uint64_t i);
std::string unnamedFailure(const ChildRun& run, const FaultEnv::Call& c);

// One scenario: its fault-free reference and the checks of every point.
class Sweep {
 public:
  Sweep(const Scenario& scenario, const testing::SweepDir& dir)
      : scenario_(scenario), dir_(dir), before_(craftedBoard()) {
    base_.args = scenario.args;
    base_.environment = {"XXMSG=.\\Extra"};
    base_.now = kNow;
  }

  // The fault-free run, twice: it must end with 0 and be deterministic.
  void takeReference() {
    ChildRun first = runOn("reference-1", base_, &after_);
    ASSERT_EQ(first.exitCode, 0) << first.console;
    BoardFiles again;
    ChildRun second = runOn("reference-2", base_, &again);
    ASSERT_EQ(second.exitCode, 0) << second.console;
    ASSERT_EQ(testing::boardDifference(after_, again), "");
    ASSERT_EQ(first.calls.size(), second.calls.size());
    calls_ = first.calls;
    packed_ = after_.at("Users");
    ASSERT_NE(packed_, before_.at("Users"));
    ASSERT_EQ(fileOf(after_, "Users.New"), nullptr);
  }

  size_t points() const { return calls_.size(); }
  const FaultEnv::Call& call(uint64_t i) const { return calls_[i - 1]; }

  Verdict failPoint(uint64_t i, const std::string& work) const {
    BoardFiles board;
    ChildRun run = runOn(work, failingAt(base_, i), &board);
    const FaultEnv::Call& c = call(i);
    if (std::string p = wayTo(run, c, i); !p.empty()) return problem(p);
    if (std::string p = usersKept(board); !p.empty()) return problem(p);
    if (std::string p = lastReadWhole(board); !p.empty()) return problem(p);
    if (run.exitCode == 0) {
      const std::string difference = testing::boardDifference(after_, board);
      if (difference.empty()) return {Outcome::kAbsorbed, ""};
      if (std::string rule = ignoredByRule(c, board); !rule.empty()) {
        return {Outcome::kAbsorbedByRule, rule};
      }
      return problem("exit 0 but " + difference);
    }
    if (std::string p = unnamedFailure(run, c); !p.empty()) return problem(p);
    if (std::string p = afterReportedFailure(work, board); !p.empty()) {
      return problem("after exit " + std::to_string(run.exitCode) + ": " + p);
    }
    return {Outcome::kReported, "exit " + std::to_string(run.exitCode)};
  }

  // The process ends just before call i, as by a crash or, with powerCut,
  // as by a power cut; then the same command is run again.
  Verdict crashPoint(uint64_t i, const std::string& work, bool powerCut) const {
    BoardFiles board;
    ChildRun run = runOn(work, crashingBefore(base_, i, powerCut), &board);
    if (!run.crashed || run.exitCode != 99) return problem("the run did not reach the crash");
    if (std::string p = usersKept(board); !p.empty()) return problem(p);
    if (std::string p = lastReadWhole(board); !p.empty()) return problem(p);
    if (std::string p = runAgain(work); !p.empty()) return problem(p);
    return {Outcome::kSurvived, ""};
  }

 private:
  static Verdict problem(const std::string& what) { return {Outcome::kProblem, what}; }

  ChildRun runOn(const std::string& work, const ChildPlan& plan, BoardFiles* board) const {
    return runOnCopy(dir_, work, before_, plan, board);
  }

  // A fresh fault-free run on the board as it stands in `dir`.
  ChildRun rerun(const std::string& dir, BoardFiles* board) const {
    return runWhereItStands(dir, base_, board);
  }

  // The original user file is still under one of the three names, or the
  // packed one is "Users" (with the original as back-up unless /K), or,
  // with /K between the delete of "Users" and the rename, "Users.New".
  std::string usersKept(const BoardFiles& board) const {
    const std::string& original = before_.at("Users");
    for (const char* name : {"Users", "Users.Old", "Users.New"}) {
      if (holds(board, name, original)) return "";
    }
    if (holds(board, "Users", packed_) &&
        (scenario_.killBackups || holds(board, "Users.Old", original))) {
      return "";
    }
    if (scenario_.killBackups && fileOf(board, "Users") == nullptr &&
        holds(board, "Users.New", packed_)) {
      return "";
    }
    return "the user base is lost (no original and no packed user file in place)";
  }

  // Every last-read file holds its original or its renumbered bytes, and
  // renumbered bytes only with the packed "Users" in place.
  std::string lastReadWhole(const BoardFiles& board) const {
    for (const auto& [name, original] : before_) {
      if (!isLastReadFile(name)) continue;
      const std::string& renumbered = after_.at(name);
      const std::string* now = fileOf(board, name);
      if (now == nullptr) return "\"" + name + "\" is missing";
      if (*now != original && *now != renumbered) return "\"" + name + "\" holds a mixture";
      if (*now != original && !holds(board, "Users", packed_)) {
        return "\"" + name + "\" is renumbered but the packed user file is not in place";
      }
    }
    return "";
  }

  // Failures the system ignores by its rules, with exit code 0: a failed
  // delete of an offline-tag file, or a tag directory that cannot be
  // opened, is not reported.
  std::string ignoredByRule(const FaultEnv::Call& c, const BoardFiles& board) const {
    auto except = [&](const std::string& name) {
      return testing::boardDifference(after_, board,
                                      [&](const std::string& n) { return n == name; })
          .empty();
    };
    const std::string tagPrefix = "System\\Offline_Tags\\";
    if (c.operation == "deleteFileAt" && c.path.rfind(tagPrefix, 0) == 0) {
      const std::string name = "System/Offline_Tags/" + c.path.substr(tagPrefix.size());
      if (except(name) && holds(board, name, before_.at(name))) return "offline tag kept";
    }
    // A tag directory that cannot be opened keeps every tag of the run
    // (and the record lists none moved).
    if (c.operation == "openDirectoryAt" && c.path.rfind("System", 0) == 0) {
      const std::string d = testing::boardDifference(after_, board, [&](const std::string& n) {
        return (n.rfind("System/Offline_Tags/", 0) == 0 && holds(board, n, before_.at(n))) ||
               n.rfind("System/Offline_Tags.Old/", 0) == 0 || n == "Winnow.Last";
      });
      if (d.empty()) return "offline tags kept";
    }
    // A tag that cannot be set aside, or whose back-up directory cannot be
    // made, stays where it is, as a tag that cannot be deleted does.
    const bool tagStep = c.operation == "renameAt" ||
                         c.path.rfind("System\\Offline_Tags.Old", 0) == 0 ||
                         (c.operation == "fileAttributes" && c.path == "System\\Offline_Tags") ||
                         (c.operation == "flushOpenDirectory" && c.path == "System");
    if (tagStep) {
      const std::string d = testing::boardDifference(after_, board, [&](const std::string& n) {
        if (n.rfind("System/Offline_Tags/", 0) == 0) return holds(board, n, before_.at(n));
        if (n.rfind("System/Offline_Tags.Old/", 0) != 0) return false;
        return fileOf(board, "System/Offline_Tags/" + n.substr(24)) != nullptr;
      });
      if (d.empty()) return "offline tags kept where they were";
    }
    // A tag directory that cannot be listed may hold a tag of every dropped
    // user: the record lists them all.
    if (c.operation == "listDirectoryAt" && c.path == "System\\Offline_Tags" &&
        except("Winnow.Last")) {
      return "every dropped user's tag listed in the record";
    }
    return "";
  }

 public:
  // The name a console line gives the file of a call: the source of a
  // rename, a replacement file by the file it replaces.
  static std::string shownName(const FaultEnv::Call& c) {
    std::string name = c.path;
    if (size_t arrow = name.find(" -> "); arrow != std::string::npos) name.resize(arrow);
    for (const char* suffix : {".new", ".tmp", ".Old"}) {
      if (endsWith(name, suffix)) name.resize(name.size() - std::string(suffix).size());
    }
    return name;
  }

  static bool namesFileAndError(const std::string& console, const FaultEnv::Call& c, int error) {
    // Memory has no error number and no file: the line says what could not
    // be had.
    if (c.operation == "allocZeroed") {
      return console.find("Error allocating") != std::string::npos ||
             console.find("could not be filed in") != std::string::npos;
    }
    // A back-up that could not be deleted is not named itself: the rename
    // that then finds it in the way reports it.
    const bool deletes = c.operation == "deleteFile" || c.operation == "deleteHeld";
    if (deletes && c.path == "Users.Old") {
      return console.find(testing::errorPrefix(testing::kShownRenameTargetExists) +
                          "renaming \"Users\"\n") != std::string::npos;
    }
    if (deletes && c.path == "User.Old.Name.Index") {
      return console.find(testing::errorPrefix(testing::kShownRenameTargetExists) +
                          "renaming \"User.Name.Index\"\n") != std::string::npos;
    }
    const std::string name = shownName(c);
    const std::string code = testing::errorPrefix(shownCode(error));
    // On Windows the lines of the message bases and of the offline tags
    // still show the errno value rather than the code of Windows.
    const std::string errnoCode = testing::errorPrefix(error);
    std::string line;
    std::istringstream in(console);
    while (std::getline(in, line)) {
      if (line.find(code) == std::string::npos && line.find(errnoCode) == std::string::npos) {
        continue;
      }
      if (name.empty() || line.find(name) != std::string::npos) return true;
      if (name == "." && line.find("directory") != std::string::npos) return true;
    }
    return false;
  }

  static std::string lastLines(const std::string& console) {
    std::string tail = console.size() > 160 ? console.substr(console.size() - 160) : console;
    for (char& ch : tail) {
      if (ch == '\n' || ch == '\r' || ch == '\33' || ch == '\t') ch = '|';
    }
    return tail;
  }

 private:
  // The same command once more, without faults: whatever the run before it
  // left, the board must then be byte for byte the fault-free result, with
  // no journal and no temporary file. A run that finds the board packed
  // already (the one before got to its very end) refuses and changes
  // nothing.
  std::string runAgain(const std::string& work) const {
    const std::string dir = dir_.path() + "/" + work;
    BoardFiles now;
    ChildRun run = rerun(dir, &now);
    const bool refusedAsPacked = run.exitCode == 2 && packedRefusal(run.console);
    if (run.exitCode != 0 && !refusedAsPacked) {
      return "the run after it ended with " + std::to_string(run.exitCode) + ": " +
             lastLines(run.console);
    }
    std::string d = testing::boardDifference(after_, now);
    return d.empty() ? "" : "after the run after it " + d;
  }

  // A failure the run reported. While the run had not committed, the board
  // is as it was; once it had, a journal stays wherever a step still has to
  // be done: either way the same command again leaves the fault-free
  // result. A committed run that got to its end without its journal left
  // only the last-read files it named out of step (exit 5 said so).
  std::string afterReportedFailure(const std::string& work, const BoardFiles& board) const {
    if (fileOf(board, "Winnow.Journal") != nullptr || holds(board, "Users", before_.at("Users"))) {
      return runAgain(work);
    }
    if (!holds(board, "Users", packed_)) return "no journal, and \"Users\" is not the packed file";
    // A last-read file left in the old order has no back-up, and the
    // record of the run says which files it left.
    std::string d = testing::boardDifference(after_, board, [&](const std::string& n) {
      if (isLastReadFile(n)) return holds(board, n, before_.at(n));
      if (endsWith(n, ".Old") && isLastReadFile(n.substr(0, n.size() - 4))) {
        const std::string file = n.substr(0, n.size() - 4);
        return holds(board, file, before_.at(file)) && fileOf(board, n) == nullptr;
      }
      return n == "Winnow.Last";
    });
    return d.empty() ? "" : "with the packed pair in place " + d;
  }

  Scenario scenario_;
  const testing::SweepDir& dir_;
  ChildPlan base_;
  BoardFiles before_;
  BoardFiles after_;
  std::string packed_;
  std::vector<FaultEnv::Call> calls_;
};

// The plan of a run with call i failing, or with the process ending just
// before it (as by a power cut when powerCut).
ChildPlan failingAt(ChildPlan plan, uint64_t i) {
  plan.failCall = i;
  return plan;
}

ChildPlan crashingBefore(ChildPlan plan, uint64_t i, bool powerCut) {
  plan.crashBeforeCall = i;
  plan.powerCut = powerCut;
  return plan;
}

// "" when a faulted run reached call i the way the reference run did.
std::string wayTo(const ChildRun& run, const FaultEnv::Call& c, uint64_t i) {
  if (run.calls.size() >= i && run.calls[i - 1].operation == c.operation) return "";
  return "the run took another way before the fault";
}

// "" when a run that a failing call c ended printed a line naming the file
// and the error.
std::string unnamedFailure(const ChildRun& run, const FaultEnv::Call& c) {
  const int error = FaultEnv::realisticError(c.operation);
  if (Sweep::namesFileAndError(run.console, c, error)) return "";
  return "exit " + std::to_string(run.exitCode) + " without a line naming the file and error " +
         std::to_string(shownCode(error)) + ": " + Sweep::lastLines(run.console);
}

struct PointResult {
  std::string mode;
  uint64_t point = 0;
  Outcome outcome = Outcome::kProblem;
  std::string detail;
};

std::string oneLine(std::string s) {
  std::replace(s.begin(), s.end(), '\n', '|');
  std::replace(s.begin(), s.end(), '\t', ' ');
  return s;
}

// Every point in both modes, spread over workers (forked processes; on
// Windows, which has no fork, threads, each of whose runs is a process of
// its own all the same); each worker writes one line per point to its own
// file.
template <typename AnySweep>
std::vector<PointResult> sweepAll(const AnySweep& sweep, const testing::SweepDir& dir,
                                  const std::string& scenario) {
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 12u);
  auto resultsOf = [&](unsigned w) {
    return dir.path() + "/" + scenario + "-worker-" + std::to_string(w);
  };
  auto work = [&](unsigned w) {
    std::ofstream results(resultsOf(w));
    const std::string board = scenario + "-" + std::to_string(w);
    for (uint64_t i = 1 + w; i <= sweep.points(); i += workers) {
      for (const char* mode : {"fail", "crash", "power"}) {
        const std::string m = mode;
        Verdict v = m == "fail" ? sweep.failPoint(i, board)
                                : sweep.crashPoint(i, board, /*powerCut=*/m == "power");
        results << mode << '\t' << i << '\t' << static_cast<int>(v.outcome) << '\t'
                << oneLine(v.detail) << '\n';
      }
    }
  };
#ifdef _WIN32
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) threads.emplace_back(work, w);
  for (std::thread& t : threads) t.join();
#else
  std::vector<pid_t> pids;
  for (unsigned w = 0; w < workers; ++w) {
    const pid_t pid = fork();
    if (pid == 0) {
      work(w);
      _exit(0);
    }
    pids.push_back(pid);
  }
#endif
  std::vector<PointResult> all;
  for (unsigned w = 0; w < workers; ++w) {
#ifndef _WIN32
    int status = 0;
    waitpid(pids[w], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker " << w;
#endif
    std::ifstream in(resultsOf(w));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      PointResult r;
      int outcome = 0;
      std::getline(fields, r.mode, '\t');
      fields >> r.point >> outcome;
      fields.get();
      std::getline(fields, r.detail);
      r.outcome = static_cast<Outcome>(outcome);
      all.push_back(r);
    }
  }
  std::sort(all.begin(), all.end(), [](const PointResult& a, const PointResult& b) {
    return a.mode != b.mode ? a.mode > b.mode : a.point < b.point;
  });
  return all;
}

// Runs every point of a sweep whose reference is taken, then tallies and
// prints the results; every problem is a failure of the test.
template <typename AnySweep>
void sweepAndTally(const AnySweep& sweep, const testing::SweepDir& dir, const char* name) {
  const std::vector<PointResult> results = sweepAll(sweep, dir, name);
  EXPECT_EQ(results.size(), 3 * sweep.points());

  std::map<std::string, std::map<Outcome, int>> tally;
  int problems = 0;
  for (const PointResult& r : results) {
    ++tally[r.mode][r.outcome];
    const FaultEnv::Call& c = sweep.call(r.point);
    const std::string where =
        r.mode + " at call " + std::to_string(r.point) + " (" + c.operation + " " + c.path + ")";
    if (r.outcome == Outcome::kProblem) {
      if (++problems <= 40) ADD_FAILURE() << name << ": " << where << ": " << r.detail;
    } else if (r.outcome == Outcome::kAbsorbedByRule) {
      std::printf("  %s: %s: %s\n", name, where.c_str(), r.detail.c_str());
    }
  }
  std::printf("[sweep %s] %zu points\n", name, sweep.points());
  for (const auto& [mode, counts] : tally) {
    std::printf("[sweep %s] %-5s tried %zu:", name, mode.c_str(), sweep.points());
    for (const auto& [outcome, n] : counts) std::printf(" %s %d", outcomeName(outcome), n);
    std::printf("\n");
  }
  EXPECT_EQ(problems, 0);
}

void sweepScenario(const Scenario& scenario) {
  testing::SweepDir dir;
  Sweep sweep(scenario, dir);
  sweep.takeReference();
  if (::testing::Test::HasFatalFailure()) return;
  sweepAndTally(sweep, dir, scenario.name);
}

// The undo of a pack that kept its back-ups: the crafted board is packed
// once, then winnow-undo is run on the packed board, once without faults
// (it must give back the board as it was before the pack, but for the
// back-ups of the earlier run, which the pack removed) and once per call
// failing, crashed before and cut by a power failure before. After each:
// no user is lost and every last-read file holds its original or its
// renumbered bytes; a failure ends with 0 and the original board, or is
// reported with the file and the error; while an undo is unfinished a
// pack refuses and changes nothing; and winnow-undo once more (without
// faults) leaves the original board.
class UndoSweep {
 public:
  explicit UndoSweep(const testing::SweepDir& dir) : dir_(dir), before_(craftedBoard()) {
    pack_.args = {"/D365", "/E50", "/R"};
    pack_.environment = {"XXMSG=.\\Extra"};
    pack_.now = kNow;
    base_ = pack_;
    base_.args = {};
    base_.program = &undo::runUndo;
    original_ = before_;
    original_.erase("Users.Old");
    original_.erase("User.Old.Name.Index");
  }

  void takeReference() {
    const std::string dir = dir_.fresh("undo-pack");
    testing::writeBoard(dir, before_);
    // The board as the disk holds it: where names are blind to case
    // (Windows), "Alice Able" and "ALICE ABLE" are one tag file.
    original_ = testing::readBoard(dir);
    original_.erase("Users.Old");
    original_.erase("User.Old.Name.Index");
    const ChildRun packed = testing::runInChild(dir, pack_);
    ASSERT_EQ(packed.exitCode, 0) << packed.console;
    packed_ = testing::readBoard(dir);
    ASSERT_NE(fileOf(packed_, "Winnow.Last"), nullptr);
    ASSERT_NE(fileOf(packed_, "System/Offline_Tags.Old/Bob Baker"), nullptr);
    for (int i = 0; i < 2; ++i) {
      BoardFiles board;
      const ChildRun run = runOn("undo-reference", base_, &board);
      ASSERT_EQ(run.exitCode, 0) << run.console;
      ASSERT_EQ(testing::boardDifference(original_, board), "");
      if (i == 1) {
        ASSERT_EQ(run.calls.size(), calls_.size());
      }
      calls_ = run.calls;
    }
  }

  size_t points() const { return calls_.size(); }
  const FaultEnv::Call& call(uint64_t i) const { return calls_[i - 1]; }

  Verdict failPoint(uint64_t i, const std::string& work) const {
    BoardFiles board;
    const ChildRun run = runOn(work, failingAt(base_, i), &board);
    const FaultEnv::Call& c = call(i);
    if (std::string p = wayTo(run, c, i); !p.empty()) return {Outcome::kProblem, p};
    if (std::string p = whole(board); !p.empty()) return {Outcome::kProblem, p};
    if (run.exitCode == 0) {
      const std::string d = testing::boardDifference(original_, board);
      if (d.empty()) return {Outcome::kAbsorbed, ""};
      return {Outcome::kProblem, "exit 0 but " + d};
    }
    if (std::string p = unnamedFailure(run, c); !p.empty()) return {Outcome::kProblem, p};
    if (std::string p = undoAgain(work); !p.empty()) return {Outcome::kProblem, p};
    return {Outcome::kReported, "exit " + std::to_string(run.exitCode)};
  }

  Verdict crashPoint(uint64_t i, const std::string& work, bool powerCut) const {
    BoardFiles board;
    const ChildRun run = runOn(work, crashingBefore(base_, i, powerCut), &board);
    if (!run.crashed || run.exitCode != 99) return {Outcome::kProblem, "no crash"};
    if (std::string p = whole(board); !p.empty()) return {Outcome::kProblem, p};
    if (fileOf(board, "Winnow.Undo") != nullptr) {
      // A pack refuses until the undo is finished, and changes nothing.
      BoardFiles after;
      const ChildRun packed = rerun(work, pack_, &after);
      if (packed.exitCode != 2 || packed.console.find("winnow-undo") == std::string::npos ||
          !testing::boardDifference(board, after).empty()) {
        return {Outcome::kProblem,
                "a pack during an unfinished undo ended with " + std::to_string(packed.exitCode)};
      }
    }
    if (std::string p = undoAgain(work); !p.empty()) return {Outcome::kProblem, p};
    return {Outcome::kSurvived, ""};
  }

 private:
  ChildRun runOn(const std::string& work, const ChildPlan& plan, BoardFiles* board) const {
    return runOnCopy(dir_, work, packed_, plan, board);
  }

  ChildRun rerun(const std::string& work, const ChildPlan& plan, BoardFiles* board) const {
    return runWhereItStands(dir_.path() + "/" + work, plan, board);
  }

  // No user is lost (the original user file is "Users" or, beside the
  // packed one, "Users.Old"), and every last-read file holds its original
  // or its renumbered bytes, the latter only beside the packed "Users".
  std::string whole(const BoardFiles& board) const {
    const std::string& original = before_.at("Users");
    const std::string& packed = packed_.at("Users");
    const bool packedInPlace = holds(board, "Users", packed);
    if (!holds(board, "Users", original) &&
        !(packedInPlace && holds(board, "Users.Old", original))) {
      return "the user base is lost";
    }
    for (const auto& [name, bytes] : before_) {
      if (!isLastReadFile(name)) continue;
      const std::string* now = fileOf(board, name);
      if (now == nullptr) return "\"" + name + "\" is missing";
      if (*now != bytes && *now != packed_.at(name)) return "\"" + name + "\" holds a mixture";
    }
    return "";
  }

  // winnow-undo once more, without faults: the original board. An undo
  // that got to its end leaves nothing to undo, and one more says so.
  std::string undoAgain(const std::string& work) const {
    BoardFiles board;
    const ChildRun run = rerun(work, base_, &board);
    const bool nothingLeft = run.exitCode == 2 && run.console.find(
                                                      "no record of a pack that kept "
                                                      "its back-ups") != std::string::npos;
    if (run.exitCode != 0 && !nothingLeft) {
      return "the undo after it ended with " + std::to_string(run.exitCode) + ": " +
             Sweep::lastLines(run.console);
    }
    const std::string d = testing::boardDifference(original_, board);
    return d.empty() ? "" : "after the undo after it " + d;
  }

  const testing::SweepDir& dir_;
  BoardFiles before_;
  BoardFiles original_;
  BoardFiles packed_;
  ChildPlan pack_;
  ChildPlan base_;
  std::vector<FaultEnv::Call> calls_;
};

TEST(FaultSweep, EveryCallOfARunKeepingBackups) {
  sweepScenario({"keep", {"/D365", "/E50", "/R"}, false});
}

TEST(FaultSweep, EveryCallOfARunKillingBackups) {
  sweepScenario({"kill", {"/D365", "/E50", "/R", "/K"}, true});
}

TEST(FaultSweep, EveryCallOfAnUndo) {
  testing::SweepDir dir;
  UndoSweep sweep(dir);
  sweep.takeReference();
  if (::testing::Test::HasFatalFailure()) return;
  sweepAndTally(sweep, dir, "undo");
}

}  // namespace
}  // namespace winnow
