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
#include <sys/wait.h>
#include <unistd.h>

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

namespace winnow {
namespace {

namespace fs = std::filesystem;
using testing::BoardFiles;
using testing::ChildPlan;
using testing::ChildRun;

// The clock of every run: 2023-11-14 22:13:20 UTC.
constexpr int64_t kNow = 1700000000;

uint32_t daysAgo(int days) { return static_cast<uint32_t>(kNow - int64_t{days} * 86400); }

std::string entries(uint32_t from, uint32_t count, const std::string& tail = "") {
  std::string bytes;
  for (uint32_t i = 0; i < count; ++i) {
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((from + i) >> (8 * b)));
  }
  return bytes + tail;
}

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
      testing::makeUser("Frank Ford", "", "Reno, NV", 10, UF_PROTECTED | UF_DELETED,
                        daysAgo(900), 507),
      testing::makeUser("9Lives", "", "Fargo, ND", 10, 0, daysAgo(1), 508),
  };
  BoardFiles board = {
      {"Users", testing::usersFileBytes(users)},
      {"User.Name.Index", "an index written by another program"},
      {"Users.Old", "a back-up of an earlier run"},
      {"User.Old.Name.Index", "its index"},
      {"Message_Bases/A.LMR", entries(100, 8)},
      {"Message_Bases/b.lmr", entries(200, 3)},
      {"Message_Bases/C.Lmr", entries(300, 10, "xy")},
      {"Message_Bases/notes.txt", "not a last-read file"},
      {"Extra/D.LMR", entries(400, 8)},
      {"Extra/tiny.lmr", "abc"},
  };
  for (const char* name : {"Alice Able", "Bob Baker", "ALICE ABLE", "Eve Evans"}) {
    board[std::string("System/Offline_Tags/") + name] = "tags";
  }
  return board;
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

struct Scenario {
  const char* name;
  std::vector<std::string> args;
  bool killBackups;
};

enum class Outcome {
  kAbsorbed,         // exit 0, the board as after the fault-free run
  kAbsorbedByRule,   // exit 0, a failure the system ignores by its rules
  kReported,         // non-zero exit, a line naming the file and the error
  kSurvived,         // crash: the board recovered to the fault-free result
  kSurvivedOutOfStep,  // crash: recovered, some last-read files not renumbered
  kProblem,
};

const char* outcomeName(Outcome o) {
  switch (o) {
    case Outcome::kAbsorbed: return "absorbed";
    case Outcome::kAbsorbedByRule: return "absorbed-by-rule";
    case Outcome::kReported: return "reported";
    case Outcome::kSurvived: return "survived";
    case Outcome::kSurvivedOutOfStep: return "survived-out-of-step";
    case Outcome::kProblem: return "problem";
  }
  return "?";
}

struct Verdict {
  Outcome outcome = Outcome::kProblem;
  std::string detail;
};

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
    ChildPlan plan = base_;
    plan.failCall = i;
    BoardFiles board;
    ChildRun run = runOn(work, plan, &board);
    const FaultEnv::Call& c = call(i);
    if (run.calls.size() < i || run.calls[i - 1].operation != c.operation) {
      return problem("the run took another way before the fault");
    }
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
    const int error = FaultEnv::realisticError(c.operation);
    if (!namesFileAndError(run.console, c, error)) {
      return problem("exit " + std::to_string(run.exitCode) + " without a line naming the file " +
                     "and error " + std::to_string(error) + ": " + lastLines(run.console));
    }
    bool outOfStep = false;
    if (std::string p = recover(work, board, &outOfStep); !p.empty()) {
      return problem("after exit " + std::to_string(run.exitCode) + ": " + p);
    }
    return {Outcome::kReported, "exit " + std::to_string(run.exitCode)};
  }

  Verdict crashPoint(uint64_t i, const std::string& work) const {
    ChildPlan plan = base_;
    plan.crashBeforeCall = i;
    BoardFiles board;
    ChildRun run = runOn(work, plan, &board);
    if (!run.crashed || run.exitCode != 99) return problem("the run did not reach the crash");
    if (std::string p = usersKept(board); !p.empty()) return problem(p);
    if (std::string p = lastReadWhole(board); !p.empty()) return problem(p);
    bool outOfStep = false;
    if (std::string p = recover(work, board, &outOfStep); !p.empty()) return problem(p);
    return {outOfStep ? Outcome::kSurvivedOutOfStep : Outcome::kSurvived, ""};
  }

 private:
  static Verdict problem(const std::string& what) { return {Outcome::kProblem, what}; }

  ChildRun runOn(const std::string& work, const ChildPlan& plan, BoardFiles* board) const {
    const std::string dir = dir_.fresh(work);
    testing::writeBoard(dir, before_);
    ChildRun run = testing::runInChild(dir, plan);
    *board = testing::readBoard(dir);
    return run;
  }

  // A fresh fault-free run on the board as it stands in `dir`.
  ChildRun rerun(const std::string& dir, BoardFiles* board) const {
    ChildRun run = testing::runInChild(dir, base_);
    *board = testing::readBoard(dir);
    return run;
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

  // Last-read files still holding their original bytes though renumbering
  // would change them.
  int lastReadNotRenumbered(const BoardFiles& board) const {
    int count = 0;
    for (const auto& [name, original] : before_) {
      if (isLastReadFile(name) && after_.at(name) != original && holds(board, name, original)) {
        ++count;
      }
    }
    return count;
  }

  // Failures the system ignores by its rules, with exit code 0: a failed
  // delete of an offline-tag file, or a tag directory that cannot be
  // opened, is not reported.
  std::string ignoredByRule(const FaultEnv::Call& c, const BoardFiles& board) const {
    auto except = [&](const std::string& name) {
      return testing::boardDifference(after_, board, [&](const std::string& n) { return n == name; })
          .empty();
    };
    const std::string tagPrefix = "System\\Offline_Tags\\";
    if (c.operation == "deleteFileAt" && c.path.rfind(tagPrefix, 0) == 0) {
      const std::string name = "System/Offline_Tags/" + c.path.substr(tagPrefix.size());
      if (except(name) && holds(board, name, before_.at(name))) return "offline tag kept";
    }
    // A tag directory that cannot be opened keeps every tag of the run.
    if (c.operation == "openDirectoryAt" && c.path.rfind("System", 0) == 0) {
      const std::string d = testing::boardDifference(after_, board, [&](const std::string& n) {
        return n.rfind("System/Offline_Tags/", 0) == 0 && holds(board, n, before_.at(n));
      });
      if (d.empty()) return "offline tags kept";
    }
    return "";
  }

  // The name a console line gives the file of a call: the source of a
  // rename, a replacement file by the file it replaces.
  static std::string shownName(const FaultEnv::Call& c) {
    std::string name = c.path;
    if (size_t arrow = name.find(" -> "); arrow != std::string::npos) name.resize(arrow);
    for (const char* suffix : {".new", ".tmp"}) {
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
    if (c.operation == "deleteFile" && c.path == "Users.Old") {
      return console.find("Error 17 renaming \"Users\"\n") != std::string::npos;
    }
    if (c.operation == "deleteFile" && c.path == "User.Old.Name.Index") {
      return console.find("Error 17 renaming \"User.Name.Index\"\n") != std::string::npos;
    }
    const std::string name = shownName(c);
    const std::string code = "Error " + std::to_string(error) + " ";
    std::string line;
    std::istringstream in(console);
    while (std::getline(in, line)) {
      if (line.find(code) == std::string::npos) continue;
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

  static bool moveFile(const std::string& dir, const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::rename(fs::path(dir) / from, fs::path(dir) / to, ec);
    return !ec;
  }

  // With the packed "Users" in place, the renames of the index the swap
  // did not get to: the old index becomes the back-up in place of an
  // earlier one (or goes, with /K) and the new one takes its name.
  void completeIndexSwap(const std::string& dir) const {
    const fs::path base(dir);
    if (!fs::exists(base / "User.New.Name.Index")) return;
    if (fs::exists(base / "User.Name.Index")) {
      if (scenario_.killBackups) {
        fs::remove(base / "User.Name.Index");
      } else {
        fs::remove(base / "User.Old.Name.Index");
        moveFile(dir, "User.Name.Index", "User.Old.Name.Index");
      }
    }
    moveFile(dir, "User.New.Name.Index", "User.Name.Index");
  }

  // Brings the board in `dir` back as docs/winnow.1 RECOVERY says and
  // checks that it then holds what the fault-free run leaves. *outOfStep
  // tells that some last-read files were left unrenumbered beside the
  // packed user file (a known limit).
  std::string recover(const std::string& work, const BoardFiles& board, bool* outOfStep) const {
    const std::string dir = dir_.path() + "/" + work;
    const std::string& original = before_.at("Users");
    BoardFiles now;
    if (holds(board, "Users", original)) {
      // The board as before: a new run packs it.
      ChildRun run = rerun(dir, &now);
      if (run.exitCode != 0) return "the new run ended with " + std::to_string(run.exitCode);
      std::string d = testing::boardDifference(after_, now);
      return d.empty() ? "" : "after the new run " + d;
    }
    if (fileOf(board, "Users") == nullptr) {
      // A new run stops and keeps the new pair.
      ChildRun run = rerun(dir, &now);
      if (run.exitCode != 2) return "a run without \"Users\" ended with " + std::to_string(run.exitCode);
      if (testing::boardDifference(board, now) != "") return "a run without \"Users\" changed the board";
      // "Users.New" failed to take its name but its index did: the index
      // goes back beside its user file first.
      if (fileOf(board, "User.New.Name.Index") == nullptr &&
          holds(board, "User.Name.Index", after_.at("User.Name.Index"))) {
        moveFile(dir, "User.Name.Index", "User.New.Name.Index");
      }
      if (!scenario_.killBackups) {
        if (!holds(board, "Users.Old", original)) return "\"Users\" missing without a back-up";
        moveFile(dir, "Users.Old", "Users");
        if (!fs::exists(fs::path(dir) / "User.Name.Index") &&
            !moveFile(dir, "User.Old.Name.Index", "User.Name.Index")) {
          return "no index to return to";
        }
        fs::remove(fs::path(dir) / "Users.New");
        fs::remove(fs::path(dir) / "User.New.Name.Index");
        run = rerun(dir, &now);
        if (run.exitCode != 0) return "the run after recovery ended with " + std::to_string(run.exitCode);
        std::string d = testing::boardDifference(after_, now);
        return d.empty() ? "" : "after recovery " + d;
      }
      // With /K there is no old pair: the new pair takes the names.
      if (!holds(board, "Users.New", packed_)) return "\"Users\" missing and \"Users.New\" incomplete";
      moveFile(dir, "Users.New", "Users");
      completeIndexSwap(dir);
      now = testing::readBoard(dir);
    } else if (holds(board, "Users", packed_)) {
      // The swap got as far as the user file: the new index follows it.
      completeIndexSwap(dir);
      now = testing::readBoard(dir);
    } else {
      return "\"Users\" holds neither the original nor the packed user file";
    }
    // The packed pair is in place. Last-read files not yet renumbered are
    // the known limit; a replacement left by a crash is harmless (its name
    // does not match "*.LMR" and the next rewrite removes it).
    *outOfStep = lastReadNotRenumbered(now) != 0;
    std::string d = testing::boardDifference(after_, now, [&](const std::string& n) {
      return isLastReadFile(n) || endsWith(n, ".LMR.new") || endsWith(n, ".lmr.new") ||
             endsWith(n, ".Lmr.new");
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

// Every point in both modes, spread over forked workers; each worker writes
// one line per point to its own file.
std::vector<PointResult> sweepAll(const Sweep& sweep, const testing::SweepDir& dir,
                                  const std::string& scenario) {
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 12u);
  std::vector<pid_t> pids;
  for (unsigned w = 0; w < workers; ++w) {
    const std::string out = dir.path() + "/" + scenario + "-worker-" + std::to_string(w);
    const pid_t pid = fork();
    if (pid == 0) {
      std::ofstream results(out);
      const std::string work = scenario + "-" + std::to_string(w);
      for (uint64_t i = 1 + w; i <= sweep.points(); i += workers) {
        for (const char* mode : {"fail", "crash"}) {
          Verdict v = std::string(mode) == "fail" ? sweep.failPoint(i, work)
                                                  : sweep.crashPoint(i, work);
          results << mode << '\t' << i << '\t' << static_cast<int>(v.outcome) << '\t'
                  << oneLine(v.detail) << '\n';
        }
      }
      results.close();
      _exit(0);
    }
    pids.push_back(pid);
  }
  std::vector<PointResult> all;
  for (unsigned w = 0; w < workers; ++w) {
    int status = 0;
    waitpid(pids[w], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker " << w;
    std::ifstream in(dir.path() + "/" + scenario + "-worker-" + std::to_string(w));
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

void sweepScenario(const Scenario& scenario) {
  testing::SweepDir dir;
  Sweep sweep(scenario, dir);
  sweep.takeReference();
  if (::testing::Test::HasFatalFailure()) return;
  const std::vector<PointResult> results = sweepAll(sweep, dir, scenario.name);
  EXPECT_EQ(results.size(), 2 * sweep.points());

  std::map<std::string, std::map<Outcome, int>> tally;
  int problems = 0;
  std::vector<std::string> outOfStep;
  for (const PointResult& r : results) {
    ++tally[r.mode][r.outcome];
    const FaultEnv::Call& c = sweep.call(r.point);
    const std::string where = r.mode + " at call " + std::to_string(r.point) + " (" +
                              c.operation + " " + c.path + ")";
    if (r.outcome == Outcome::kProblem) {
      if (++problems <= 40) ADD_FAILURE() << scenario.name << ": " << where << ": " << r.detail;
    } else if (r.outcome == Outcome::kAbsorbedByRule) {
      std::printf("  %s: %s: %s\n", scenario.name, where.c_str(), r.detail.c_str());
    } else if (r.outcome == Outcome::kSurvivedOutOfStep) {
      outOfStep.push_back(where);
    }
  }
  // The crash points that leave last-read files out of step: one stretch
  // of the run, from its first to its last point.
  if (!outOfStep.empty()) {
    std::printf("  %s: %zu crash points leave last-read files out of step, from %s to %s\n",
                scenario.name, outOfStep.size(), outOfStep.front().c_str(),
                outOfStep.back().c_str());
  }
  std::printf("[sweep %s] %zu points\n", scenario.name, sweep.points());
  for (const auto& [mode, counts] : tally) {
    std::printf("[sweep %s] %-5s tried %zu:", scenario.name, mode.c_str(), sweep.points());
    for (const auto& [outcome, n] : counts) std::printf(" %s %d", outcomeName(outcome), n);
    std::printf("\n");
  }
  EXPECT_EQ(problems, 0);
}

TEST(FaultSweep, EveryCallOfARunKeepingBackups) {
  sweepScenario({"keep", {"/D365", "/E50", "/R"}, false});
}

TEST(FaultSweep, EveryCallOfARunKillingBackups) {
  sweepScenario({"kill", {"/D365", "/E50", "/R", "/K"}, true});
}

}  // namespace
}  // namespace winnow
