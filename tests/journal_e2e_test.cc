// The journal through the real binary: a run interrupted after its commit
// is completed by the next one, whatever its switches, with its own line
// and the interrupted run's report; a damaged journal, or one that does not
// describe the files, stops the run and touches nothing; winnow-journal
// reads it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <regex>
#include <string>

#include "board/journal.h"
#include "pack/user_record.h"
#include "support/board_fixture.h"
#include "support/env_testing.h"
#include "support/machine_zone.h"
#include "support/process.h"
#include "support/skip_on_windows.h"
#include "support/sweep_run.h"

namespace winnow {
namespace {

using testing::BoardFiles;

// 2023-11-14 22:13:20 UTC, 17:13:20 in US Eastern time, the zone the runs
// are given.
constexpr int64_t kNow = 1700000000;
const std::string kJournalTool = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-journal";
const std::map<std::string, std::string> kEnvironment = {{"XMSG", testing::kUnset},
                                                         {"XXMSG", testing::kUnset},
                                                         {"NO_COLOR", "1"},
                                                         {"TZ", testing::kEasternZone}};
const std::string kBanner = "Winnow 0.10 -- User File Packing Program for Corvane\n";

uint32_t daysAgo(int days) { return static_cast<uint32_t>(kNow - int64_t{days} * 86400); }

BoardFiles smallBoard() {
  std::string lastRead;
  for (uint32_t v : {11u, 22u, 33u, 44u}) lastRead.append(reinterpret_cast<const char*>(&v), 4);
  return {{"Users", testing::usersFileBytes({
                        testing::makeUser("Alice Able", "", "Boston", 10, 0, daysAgo(10)),
                        testing::makeUser("Bob Baker", "", "Omaha", 10, 0, daysAgo(900)),
                        testing::makeUser("Carol Clark", "", "Denver", 10, 0, daysAgo(3)),
                        testing::makeUser("Dave Dunn", "", "Austin", 10, UF_DELETED, daysAgo(1)),
                    })},
          {"User.Name.Index", "an index written by another program"},
          {"Message_Bases/A.LMR", lastRead},
          {"System/Offline_Tags/Bob Baker", "tags"}};
}

// The board as a run of /Q /D365 leaves it when it ends just before
// "Users.New" takes its name: committed, half swapped.
class InterruptedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    WINNOW_SKIP_ON_WINDOWS("a child whose faults are planned by code needs fork");
    testing::writeBoard(reference_.path(), smallBoard());
    testing::ChildPlan plan;
    plan.args = {"/Q", "/D365"};
    plan.now = kNow;
    ASSERT_EQ(testing::runInChild(reference_.path(), plan).exitCode, 0);
    expected_ = testing::readBoard(reference_.path());

    testing::writeBoard(dir_.path(), smallBoard());
    plan.setup = [](FaultEnv& fault) { fault.crashBeforeOperation("renameHeld", 1, "Users.New"); };
    const testing::ChildRun crashed = testing::runInChild(dir_.path(), plan);
    ASSERT_TRUE(crashed.crashed);
    interrupted_ = testing::readBoard(dir_.path());
    ASSERT_NE(interrupted_.count("Winnow.Journal"), 0u);
  }

  testing::ProcessResult run(
      const std::vector<std::string>& args,
      const std::map<std::string, std::string>& environment = kEnvironment) const {
    return testing::runProgram(WINNOW_BINARY, args, dir_.path(), environment);
  }

  testing::TempDir reference_;
  testing::TempDir dir_;
  BoardFiles expected_;
  BoardFiles interrupted_;
};

TEST_F(InterruptedRun, IsCompletedByTheNextRunWhateverItsSwitches) {
  const testing::ProcessResult r = run({"/D30", "/K"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // The seconds are this run's own and may tick over.
  const std::string out =
      std::regex_replace(r.out, std::regex("Time used: [0-9]+ "), "Time used: 0 ");
  EXPECT_EQ(out, kBanner +
                     "Deleting users not on in more than 30 days\n"
                     "Deleting Back-Ups\n"
                     "\nWorking...\n"
                     "Completing the interrupted run of 2023-11-14 17:13:20 EST; nothing is packed "
                     "this time\n"
                     "\nTime used: 0 seconds..\n"
                     "\n2 users deleted (of 4)\n"
                     "2 users in file\n");
  EXPECT_EQ(testing::boardDifference(expected_, testing::readBoard(dir_.path())), "");
}

// With "TZ" unset the line tells the interrupted run's start in the
// machine's own zone, as the C library reads it.
TEST_F(InterruptedRun, WithTzUnsetTheLineIsInTheMachinesZone) {
  std::map<std::string, std::string> environment = kEnvironment;
  environment["TZ"] = testing::kUnset;
  const testing::ProcessResult r = run({"/Q"}, environment);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  LocalTime t;
  {
    testing::ScopedVariable zone("TZ", nullptr);
    ASSERT_TRUE(testing::cLibraryLocalTime(kNow, &t));
  }
  char line[128];
  std::snprintf(line, sizeof line,
                "\nCompleting the interrupted run of %04d-%02d-%02d %02d:%02d:%02d%s%s; nothing is "
                "packed this time\n",
                t.year + 1900, t.month + 1, t.day, t.hour, t.minute, t.second,
                t.zone[0] != '\0' ? " " : "", t.zone);
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  EXPECT_EQ(testing::boardDifference(expected_, testing::readBoard(dir_.path())), "");
}

// A journal of the first version is completed as such a run would have
// completed it: the tags deleted, no back-up of the last-read files, the
// journal removed, no record kept.
TEST_F(InterruptedRun, AJournalOfTheFirstVersionIsCompletedAsBefore) {
  RunJournal journal;
  std::string why;
  ASSERT_TRUE(decodeJournal(interrupted_.at("Winnow.Journal"), &journal, &why)) << why;
  // The first version knew the new pair by its CRC-32s.
  for (const auto& [name, print] : {std::pair{"Users.New", &journal.newUsers},
                                    std::pair{"User.New.Name.Index", &journal.newIndex}}) {
    const std::string& bytes = interrupted_.at(name);
    *print = fingerprintOf(bytes.data(), bytes.size());
  }
  testing::writeFile(dir_.file("Winnow.Journal"), testing::firstVersionOf(journal));
  const testing::ProcessResult r = run({"/Q"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  BoardFiles expected = expected_;
  for (const char* kept :
       {"Winnow.Last", "Message_Bases/A.LMR.Old", "System/Offline_Tags.Old/Bob Baker"}) {
    EXPECT_EQ(expected.erase(kept), 1u) << kept;
  }
  EXPECT_EQ(testing::boardDifference(expected, testing::readBoard(dir_.path())), "");
  EXPECT_FALSE(testing::fileExists(dir_.file("System/Offline_Tags.Old")));
}

TEST_F(InterruptedRun, AJournalThatCannotBeTrustedStopsTheRunTouchingNothing) {
  struct Case {
    const char* what;
    std::string file;
    std::string bytes;
    std::string line;
  };
  std::string damaged = interrupted_.at("Winnow.Journal");
  damaged[20] = static_cast<char>(damaged[20] ^ 1);
  const Case cases[] = {
      {"a damaged journal", "Winnow.Journal", damaged,
       "\"Winnow.Journal\" is damaged (bad checksum); nothing was changed\n"},
      {"a new user file the journal does not describe", "Users.New",
       interrupted_.at("Users.New") + "x",
       "Completing the interrupted run of 2023-11-14 17:13:20 EST; nothing is packed this time\n"
       "\"Winnow.Journal\" does not describe the files of this board: \"Users.New\" is not the "
       "file the journal describes; nothing was changed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::writeBoard(dir_.path(), interrupted_);
    testing::writeFile(dir_.file(c.file), c.bytes);
    const BoardFiles before = testing::readBoard(dir_.path());
    const testing::ProcessResult r = run({"/Q"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, kBanner + "Quiet Mode. FAST!\n\nWorking...\n" + c.line +
                         "Unable To Open User File\n");
    EXPECT_EQ(testing::boardDifference(before, testing::readBoard(dir_.path())), "");
  }
}

TEST_F(InterruptedRun, WinnowJournalChecksAndDumpsIt) {
  const std::string journal = dir_.file("Winnow.Journal");
  testing::ProcessResult r = testing::runProgram(kJournalTool, {"check", journal}, ".", {});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, journal + ": sound journal of 4 users read, 2 kept\n");
  r = testing::runProgram(kJournalTool, {"dump", journal}, ".", {});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("read 4 kept 2 deleted 2 duplicates 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("table 4\n0 0\n1 -1\n2 1\n3 -1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tag Bob Baker\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("file .\\Message_Bases\\A.LMR\nreplacement .\\Message_Bases\\A.LMR.new\n"),
            std::string::npos)
      << r.out;
  // What an undo checks: the old pair, the switches and each file's sizes.
  EXPECT_NE(r.out.find("version 3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nnew-users size 2532 hash "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\noriginal-hash "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\ntag-file size "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("switches days 365 months 0 exempt 0 quiet 1 renumber 0\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("original-size 16\nreplacement-size 8 crc "), std::string::npos) << r.out;

  std::string damaged = interrupted_.at("Winnow.Journal");
  damaged.pop_back();
  testing::writeFile(journal, damaged);
  r = testing::runProgram(kJournalTool, {"check", journal}, ".", {});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "winnow-journal: " + journal + ": bad checksum\n");
  r = testing::runProgram(kJournalTool, {"verify"}, ".", {});
  EXPECT_EQ(r.exitCode, 2);
}

// A swap whose first change is refused (here the rename of "Users" to its
// back-up name) takes the commit back: no journal and no replacement stay,
// the board is as a run that stopped at the swap leaves it, so the next
// run packs afresh, and the console says that nothing was packed.
TEST(RefusedSwap, TakesTheCommitBack) {
  WINNOW_SKIP_ON_WINDOWS("a child whose faults are planned by code needs fork");
  testing::TempDir dir;
  const BoardFiles board = smallBoard();
  testing::writeBoard(dir.path(), board);
  testing::ChildPlan plan;
  plan.args = {"/Q", "/D365"};
  plan.now = kNow;
  plan.setup = [](FaultEnv& fault) {
    fault.failOperation("renameHeld", 1, 0, "Users -> Users.Old");
  };
  const testing::ChildRun run = testing::runInChild(dir.path(), plan);
  EXPECT_EQ(run.exitCode, 5);
  // The lines of the refused renames, then that nothing was packed, and
  // no counts as if it had been.
  const std::string ending =
      "Error 13 renaming \"Users\"\nError 17 renaming \"Users.New\"\n"
      "Error 17 renaming \"User.New.Name.Index\"\n"
      "\nNothing was packed; the board is as it was before the run\n";
  ASSERT_GE(run.console.size(), ending.size()) << run.console;
  EXPECT_EQ(run.console.substr(run.console.size() - ending.size()), ending) << run.console;
  EXPECT_EQ(run.console.find("users in file"), std::string::npos) << run.console;
  EXPECT_EQ(run.console.find("Do not start the board"), std::string::npos) << run.console;
  const BoardFiles after = testing::readBoard(dir.path());
  EXPECT_EQ(after.count("Winnow.Journal"), 0u);
  EXPECT_EQ(after.count("Message_Bases/A.LMR.new"), 0u);
  // Everything of the board as it was; the new pair stays under its own
  // names, as after any swap that could not start.
  EXPECT_EQ(testing::boardDifference(board, after,
                                     [](const std::string& n) {
                                       return n == "Users.New" || n == "User.New.Name.Index";
                                     }),
            "");
  EXPECT_EQ(after.size(), board.size() + 2);
}

}  // namespace
}  // namespace winnow
