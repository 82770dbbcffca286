// The completion of a committed run, in process: from every state the swap
// passes through, with /K and without, it leaves the board as one whole
// swap does; the run that has just committed goes the same way without
// looking a name up, and takes its commit back when its first change is
// refused, which a later run completing the journal never does.
#include "run/commit.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "testing/env_wrapper.h"
#include "testing/fault_env.h"
#include "support/sweep_run.h"
#include "support/shown_codes.h"

namespace winnow {
namespace {

using testing::BoardFiles;

// The board at the commit: the old pair, the back-ups of an earlier run,
// the new pair and the journal.
const BoardFiles kCommitted = {
    {"Users", "old users"},
    {"User.Name.Index", "old index"},
    {"Users.Old", "earlier users"},
    {"User.Old.Name.Index", "earlier index"},
    {"Users.New", "new users"},
    {"User.New.Name.Index", "new index"},
    {"Winnow.Journal", "the journal"},
};

// One step of the swap as it changes the board: a delete (`to` empty) or
// a rename.
struct Step {
  std::string from;
  std::string to;
};

// The steps of a whole swap, in their order.
std::vector<Step> swapSteps(bool killBackups) {
  if (killBackups) {
    return {{"Users", ""},
            {"User.Name.Index", ""},
            {"Users.New", "Users"},
            {"User.New.Name.Index", "User.Name.Index"}};
  }
  return {{"Users.Old", ""},           {"Users", "Users.Old"},
          {"User.Old.Name.Index", ""}, {"User.Name.Index", "User.Old.Name.Index"},
          {"Users.New", "Users"},      {"User.New.Name.Index", "User.Name.Index"}};
}

// The board after the first `done` steps of the swap.
BoardFiles after(bool killBackups, size_t done) {
  BoardFiles board = kCommitted;
  const std::vector<Step> steps = swapSteps(killBackups);
  for (size_t i = 0; i < done; ++i) {
    auto node = board.extract(steps[i].from);
    if (!steps[i].to.empty()) {
      node.key() = steps[i].to;
      board.insert(std::move(node));
    }
  }
  return board;
}

RunJournal journalOf(bool killBackups);

// The board after a whole completion: the whole swap, and the journal
// gone with /K or else kept as the record of the run.
BoardFiles completed(bool killBackups) {
  BoardFiles whole = after(killBackups, swapSteps(killBackups).size());
  auto journal = whole.extract("Winnow.Journal");
  if (!killBackups) {
    journal.key() = "Winnow.Last";
    whole.insert(std::move(journal));
  } else {
    // With /K the record of what the run wrote takes the journal's place.
    whole["Winnow.Last"] = encodeJournal(keptNothingRecord(journalOf(true)));
  }
  return whole;
}

FileFingerprint fingerprintOf(const std::string& bytes) {
  return winnow::fingerprintOf(bytes.data(), bytes.size());
}

// The journal of the committed board: its new pair, and "Users" as the
// run read it, as it lies in the current directory.
RunJournal journalOf(bool killBackups) {
  RunJournal journal;
  journal.killBackups = killBackups;
  journal.newUsers = fingerprintOf(kCommitted.at("Users.New"));
  journal.newIndex = fingerprintOf(kCommitted.at("User.New.Name.Index"));
  env()->pathState("Users", true, &journal.usersState);
  return journal;
}

// What the live run knows of the new pair it wrote, as it lies there.
JustCommitted asWritten(const JustCommitted& live) {
  JustCommitted written = live;
  env()->pathState("Users.New", false, &written.newUsers);
  env()->pathState("User.New.Name.Index", false, &written.newIndex);
  return written;
}

// Each case in a fresh board directory with a FaultEnv that captures the
// console and logs every call.
class CompleteCommittedRunTest : public ::testing::Test {
 protected:
  CompleteCommittedRunTest() : inBoard_(dir_.path()), installed_(&fault_) {
    fault_.captureConsole(true);
  }

  Outcome complete(const BoardFiles& board, bool killBackups, const JustCommitted* live) {
    // The board of the case before alone, put there past the FaultEnv.
    for (const auto& [name, bytes] : testing::readBoard(dir_.path())) {
      std::filesystem::remove(dir_.path() + "/" + name);
    }
    testing::writeBoard(dir_.path(), board);
    const RunJournal journal = journalOf(killBackups);
    const JustCommitted written = live != nullptr ? asWritten(*live) : JustCommitted{};
    fault_.clearConsole();
    fault_.clearLog();
    return completeCommittedRun(journal, live != nullptr ? &written : nullptr);
  }

  BoardFiles board() const { return testing::readBoard(dir_.path()); }
  const std::string& console() const { return fault_.consoleText(); }

  testing::TempDir dir_;
  testing::ScopedChdir inBoard_;
  FaultEnv fault_;
  ScopedEnv installed_;
};

TEST_F(CompleteCommittedRunTest, EveryStateOfTheSwapEndsAsAWholeSwap) {
  for (const bool killBackups : {false, true}) {
    const BoardFiles whole = completed(killBackups);
    for (size_t done = 0; done <= swapSteps(killBackups).size(); ++done) {
      const std::string what = std::string(killBackups ? "/K" : "keeping back-ups") + ", " +
                               std::to_string(done) + " steps done";
      EXPECT_EQ(complete(after(killBackups, done), killBackups, nullptr), Outcome::kDone) << what;
      EXPECT_EQ(testing::boardDifference(whole, board()), "") << what;
      EXPECT_EQ(console(), "") << what;
    }
  }
}

// The run that has just committed knows where every file is: the same
// steps, in the same order, with no name looked up.
TEST_F(CompleteCommittedRunTest, TheRunThatCommittedLooksNothingUp) {
  for (const bool killBackups : {false, true}) {
    const JustCommitted live;
    EXPECT_EQ(complete(kCommitted, killBackups, &live), Outcome::kDone);
    EXPECT_EQ(testing::boardDifference(completed(killBackups), board()), "");
    EXPECT_TRUE(fault_.pathsOf("pathExists").empty());
    std::vector<std::string> changes;
    for (const FaultEnv::Call& c : fault_.calls()) {
      if (c.operation == "deleteFile" || c.operation == "renameNoReplace" ||
          c.operation == "renameReplace") {
        changes.push_back(c.path);
      }
    }
    std::vector<std::string> expected;
    for (const Step& s : swapSteps(killBackups)) {
      expected.push_back(s.to.empty() ? s.from : s.from + " -> " + s.to);
    }
    if (killBackups) expected.push_back("Winnow.Last.new -> Winnow.Last");
    expected.push_back(killBackups ? "Winnow.Journal" : "Winnow.Journal -> Winnow.Last");
    EXPECT_EQ(changes, expected) << (killBackups ? "/K" : "keeping back-ups");
  }
}

// The first change refused: the run that has just committed takes the
// commit back (no journal, the board as before, the new pair under its own
// names); a later run completing the journal keeps it for the next try.
// Either way the renames of the new pair are tried and named as well.
TEST_F(CompleteCommittedRunTest, AFirstChangeRefusedTakesBackOnlyTheLiveCommit) {
  struct Case {
    bool killBackups;
    const char* operation;
    const char* path;
    std::string lines;
  };
  const std::string newPairLines = testing::errorPrefix(testing::kShownRenameTargetExists) +
                                   "renaming \"Users.New\"\n" +
                                   testing::errorPrefix(testing::kShownRenameTargetExists) +
                                   "renaming \"User.New.Name.Index\"\n";
  const Case cases[] = {
      // The back-up of the run before stays, so "Users" cannot make way.
      {false, "deleteFile", "Users.Old",
       testing::errorPrefix(testing::kShownRenameTargetExists) + "renaming \"Users\"\n" +
           newPairLines},
      {true, "deleteFile", "Users",
       testing::errorPrefix(testing::kShownAccess) + "deleting \"Users\"\n" + newPairLines},
  };
  for (const Case& c : cases) {
    for (const bool live : {true, false}) {
      const std::string what = std::string(c.operation) + (live ? ", live" : ", completion");
      fault_.clearFaults();
      fault_.failOperation(c.operation, 1, 0, c.path);
      const JustCommitted committed;
      const Outcome outcome = complete(kCommitted, c.killBackups, live ? &committed : nullptr);
      EXPECT_EQ(
          console(),
          c.lines + (live ? "\nNothing was packed; the board is as it was before the run\n" : ""))
          << what;
      BoardFiles expected = after(c.killBackups, 0);
      if (live) {
        EXPECT_EQ(outcome, Outcome::kSwapRefused) << what;
        expected.erase("Winnow.Journal");
      } else {
        EXPECT_EQ(outcome, Outcome::kUsersNotSwapped) << what;
      }
      EXPECT_EQ(testing::boardDifference(expected, board()), "") << what;
    }
  }
}

// The back-up of the run before is gone once "Users" is refused its rename:
// the board is no longer as it was, and even the live run keeps its journal
// for the next run to finish the swap.
TEST_F(CompleteCommittedRunTest, ARefusalAfterABackupWentIsNotTakenBack) {
  for (const bool live : {true, false}) {
    fault_.clearFaults();
    fault_.failOperation("renameNoReplace", 1, 0, "Users -> Users.Old");
    const JustCommitted committed;
    const Outcome outcome =
        complete(kCommitted, /*killBackups=*/false, live ? &committed : nullptr);
    const std::string exists = testing::errorPrefix(testing::kShownRenameTargetExists);
    EXPECT_EQ(console(), testing::errorPrefix(testing::kShownAccess) + "renaming \"Users\"\n" +
                             exists + "renaming \"Users.New\"\n" + exists +
                             "renaming \"User.New.Name.Index\"\n");
    EXPECT_EQ(outcome, Outcome::kUsersNotSwapped);
    EXPECT_EQ(testing::boardDifference(after(false, 1), board()), "");
  }
}

}  // namespace
}  // namespace winnow
