// Whole runs of the real binaries against a swap or a completion that must
// check that the files are the ones the run made: a journal planted by the
// board's account, a file swapped under a held run, a board that ran
// between a run's commit and its completion, replacements of last-read
// files that are gone or changed, a followed link changed, and half a
// restore. Each compares the whole tree (board, the account's directory,
// root's directories) before and after, owners and modes included.
//
// The checks live in the one swap and completion of the run
// (src/run/commit.cc) and in the reading of the journal. The lines they
// print are not pinned here: the cases check exit codes and files, and
// where a line is wanted, that it names the file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "board/file_checks.h"
#include "board/journal.h"
#include "pack/user_record.h"
#include "support/board_fixture.h"
#include "support/process.h"
#include "support/run_output.h"
#include "support/sweep_run.h"
#include "support/trust_board.h"

namespace winnow {
namespace {

namespace fs = std::filesystem;
using testing::kNobody;
using testing::lastReadEntries;
using testing::TreeEntry;
using testing::TreeSnapshot;
using testing::TrustBoard;

constexpr int64_t kNow = 1700000000;
const std::string kJournalTool = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-journal";
const std::string kReportTool = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-report";

// ---- A planted journal ----------------------------------------------------------

struct PlantedJournalCase {
  const char* what;
  uint32_t owner;  // of the journal
  uint32_t mode;
  // The journal's last-read section and tags, given the TrustBoard.
  std::function<void(const TrustBoard&, RunJournal*)> fill;
};

TEST(PlantedJournal, IsTrustedOnlyWhenItsOwnerModeAndPathsAreTheRunsOwn) {
  SKIP_UNLESS_ROOT();
  const std::vector<PlantedJournalCase> cases = {
      {"the account's journal renaming its file over root's and root's into the board", kNobody,
       0600,
       [](const TrustBoard& b, RunJournal* j) {
         j->lastRead = {{b.path("outside/victim"), b.path("home/evil"), "", 0, 0},
                        {".\\Message_Bases\\stolen.LMR", b.path("private/secret"), "", 0, 0}};
       }},
      {"root's journal that others may write", 0, 0666,
       [](const TrustBoard&, RunJournal* j) {
         j->lastRead = {{".\\Message_Bases\\A.LMR", ".\\Message_Bases\\A.LMR.new", "", 0, 0}};
       }},
      {"root's journal naming a file outside every message-base directory", 0, 0600,
       [](const TrustBoard& b, RunJournal* j) {
         j->lastRead = {{b.path("outside/victim"), b.path("outside/victim") + ".new", "", 0, 0}};
       }},
      {"root's journal naming a temporary that is not the file's own", 0, 0600,
       [](const TrustBoard& b, RunJournal* j) {
         j->lastRead = {{".\\Message_Bases\\A.LMR", b.path("home/evil"), "", 0, 0}};
       }},
      {"root's journal with a tag name that leaves the tag directory", 0, 0600,
       [](const TrustBoard&, RunJournal* j) { j->tagNames = {"..\\..\\Users"}; }},
      {"root's journal with names that a zero byte would cut short", 0, 0600,
       [](const TrustBoard&, RunJournal* j) {
         const std::string cut = std::string(".\\Message_Bases\\A.LMR") + '\0' + ".LMR";
         j->lastRead = {{cut, cut + ".new", "", 0, 0}};
       }},
      {"root's journal with a tag name that a zero byte would cut short", 0, 0600,
       [](const TrustBoard&, RunJournal* j) { j->tagNames = {std::string("Bob\0Baker", 9)}; }},
      {"root's journal removing a back-up that is no last-read file's", 0, 0600,
       [](const TrustBoard& b, RunJournal* j) {
         j->staleLastReadBackups = {b.path("outside/victim") + ".Old"};
       }},
      {"root's journal removing a stale tag back-up outside the tag directory", 0, 0600,
       [](const TrustBoard&, RunJournal* j) { j->staleTagBackups = {"..\\..\\Users"}; }},
  };
  for (const PlantedJournalCase& c : cases) {
    SCOPED_TRACE(c.what);
    TrustBoard b;
    b.plantFile("outside/victim", "root's own file", 0644, 0);
    b.plantFile("private/secret", "root's secret", 0600, 0);
    b.plantFile("home/evil", "the account's bytes", 04755, kNobody);
    b.plantFile("board/Message_Bases/A.LMR.new", lastReadEntries({10, 12}), 0664, kNobody);
    // The journal's pair is the board's own pair, so it matches the files.
    RunJournal j;
    j.startedAt = kNow;
    j.killBackups = true;
    j.updateLastRead = true;
    j.readCount = 3;
    j.keptCount = 3;
    j.oldNewIndex = {0, 1, 2};
    ASSERT_EQ(fingerprintFile(b.path("board/Users"), &j.newUsers), 0);
    ASSERT_EQ(fingerprintFile(b.path("board/User.Name.Index"), &j.newIndex), 0);
    c.fill(b, &j);
    b.plantFile("board/Winnow.Journal", encodeJournal(j), c.mode, c.owner);
    const TreeSnapshot before = b.snapshot();

    const testing::ProcessResult check =
        TrustBoard::runIn(b.board(), kJournalTool, {"check", "Winnow.Journal"});
    EXPECT_EQ(check.exitCode, 1) << check.out;
    const testing::ProcessResult r = b.run({"/Q"});
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_NE(r.out.find("Winnow.Journal"), std::string::npos) << r.out;
    EXPECT_EQ(testing::treeDifference(before, b.snapshot()), "");
  }
}

// ---- A file swapped under a held run, and a board that grew meanwhile -----------

std::vector<UserRecord> someUsers() {
  std::vector<UserRecord> users;
  for (int i = 0; i < 6; ++i) {
    users.push_back(testing::makeUser("User " + std::to_string(i), "", "Here", 10,
                                      i == 2 ? UF_DELETED : 0, static_cast<uint32_t>(kNow - 86400),
                                      100 + i));
  }
  return users;
}

testing::BoardFiles someBoard() {
  return {{"Users", testing::usersFileBytes(someUsers())},
          {"User.Name.Index", "an index written by another program"},
          {"Message_Bases/A.LMR", lastReadEntries(1, 6)}};
}

testing::ChildPlan killPlan() {
  testing::ChildPlan plan;
  plan.args = {"/Q", "/K"};
  plan.now = kNow;
  return plan;
}

// What the board holds after a plain run of killPlan().
testing::BoardFiles packedAlone(const testing::SweepDir& dir) {
  const std::string alone = dir.fresh("alone");
  testing::writeBoard(alone, someBoard());
  EXPECT_EQ(testing::runInChild(alone, killPlan()).exitCode, 0);
  return testing::readBoard(alone);
}

// Another program puts a file of its own under `name` in the board, by a
// rename, as a program that writes its output safely does.
void putOwnFileOver(const std::string& board, const std::string& name) {
  testing::writeFile(board + "/another program's file", "another program's bytes");
  fs::rename(board + "/another program's file", board + "/" + name);
}

struct HeldCase {
  const char* what;
  const char* operation;  // the held run waits before its first such call
  const char* path;       // on a path holding this
  // Done while the run is held: another program writes in the board.
  std::function<void(const std::string& board)> meanwhile;
  // The change cannot be refused, so the run must find it and stop.
  bool mustStop = false;
};

TEST(HeldRun, ChecksThatEveryFileIsTheOneItReadOrWroteBeforeTheSwap) {
  SKIP_UNLESS_ROOT();
  const std::vector<HeldCase> cases = {
      {"winnow-report writes its CSV over \"Users.New\" before the journal is stored",
       "renameReplace", "Winnow.Journal",
       [](const std::string& board) {
         TrustBoard::runIn(board, kReportTool, {"--csv", "Users.New"});
       }},
      {"winnow-report writes its CSV over \"User.New.Name.Index\"", "renameReplace",
       "Winnow.Journal",
       [](const std::string& board) {
         TrustBoard::runIn(board, kReportTool, {"--csv", "User.New.Name.Index"});
       }},
      {"winnow-report writes its CSV over a last-read replacement", "renameReplace",
       "Winnow.Journal",
       [](const std::string& board) {
         TrustBoard::runIn(board, kReportTool, {"--csv", "Message_Bases/A.LMR.new"});
       }},
      {"a caller registers: \"Users\" grows by one record after the pass", "renameReplace",
       "Winnow.Journal",
       [](const std::string& board) {
         const std::string extra = testing::usersFileBytes(
             {testing::makeUser("Newcomer", "", "There", 10, 0, static_cast<uint32_t>(kNow))});
         testing::writeFile(board + "/Users", testing::readFile(board + "/Users") + extra);
       },
       true},
      {"another program renames its own file over \"Users.New\"", "renameReplace", "Winnow.Journal",
       [](const std::string& board) { putOwnFileOver(board, "Users.New"); }, true},
      {"another program renames its own file over \"User.New.Name.Index\"", "renameReplace",
       "Winnow.Journal",
       [](const std::string& board) { putOwnFileOver(board, "User.New.Name.Index"); }, true},
      {"another program renames its own file over a last-read replacement", "renameReplace",
       "Winnow.Journal",
       [](const std::string& board) { putOwnFileOver(board, "Message_Bases/A.LMR.new"); }, true},
  };
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.what);
    testing::SweepDir dir;
    const testing::BoardFiles alone = packedAlone(dir);
    const std::string board = dir.fresh("held");
    testing::writeBoard(board, someBoard());
    testing::HeldChild run(board, killPlan(), c.operation, c.path);
    ASSERT_TRUE(run.reachedHold());
    c.meanwhile(board);
    const testing::BoardFiles whileHeld = testing::readBoard(board);
    const testing::ChildRun done = run.finish();
    const testing::BoardFiles after = testing::readBoard(board);
    // Either the other program was refused and the run packed as alone, or
    // the run found its files changed and stopped, nothing of the board
    // changed: never a user lost with exit 0.
    if (done.exitCode == 0 && !c.mustStop) {
      EXPECT_EQ(testing::boardDifference(alone, after), "") << done.console;
    } else {
      EXPECT_EQ(done.exitCode, 2) << done.console;
      EXPECT_EQ(after.at("Users"), whileHeld.at("Users")) << done.console;
      EXPECT_EQ(after.count("Winnow.Journal"), 0u) << done.console;
    }
  }
}

// "Users" kept as a symbolic link: the pass reads the file it leads to, and
// the check before the swap looks there too, so the run packs as with the
// file itself.
TEST(HeldRun, AUsersFileReachedThroughALinkIsPackedAsTheFileItself) {
  testing::SweepDir dir;
  const testing::BoardFiles alone = packedAlone(dir);
  const std::string board = dir.fresh("linked");
  testing::writeBoard(board, someBoard());
  fs::rename(board + "/Users", dir.path() + "/real-users");
  fs::create_symlink(dir.path() + "/real-users", board + "/Users");
  const testing::ChildRun done = testing::runInChild(board, killPlan());
  EXPECT_EQ(done.exitCode, 0) << done.console;
  EXPECT_EQ(testing::boardDifference(alone, testing::readBoard(board)), "") << done.console;
}

// ---- The board ran between the commit and the completion ----------------------

// The board a /K run leaves when it ends just after its commit, before the
// swap deletes "Users". `prepare`, when given, changes the board first.
void interruptedAfterTheCommit(const std::string& board,
                               const std::function<void()>& prepare = nullptr) {
  testing::writeBoard(board, someBoard());
  if (prepare) prepare();
  testing::ChildPlan plan = killPlan();
  plan.setup = [](FaultEnv& fault) { fault.crashBeforeOperation("deleteHeld", 1, "Users"); };
  const testing::ChildRun crashed = testing::runInChild(board, plan);
  ASSERT_TRUE(crashed.crashed) << crashed.console;
  ASSERT_TRUE(testing::fileExists(board + "/Winnow.Journal"));
}

TEST(Completion, RefusesAUsersFileThatChangedSinceTheCommit) {
  SKIP_UNLESS_ROOT();
  testing::SweepDir dir;
  const std::string board = dir.fresh("board");
  interruptedAfterTheCommit(board);
  // The board came up and a caller registered.
  const std::string extra = testing::usersFileBytes(
      {testing::makeUser("Newcomer", "", "There", 10, 0, static_cast<uint32_t>(kNow))});
  testing::writeFile(board + "/Users", testing::readFile(board + "/Users") + extra);
  const TreeSnapshot before = testing::snapshotTree(board);
  const testing::ProcessResult r = TrustBoard::runIn(board, WINNOW_BINARY, {"/Q"});
  EXPECT_EQ(r.exitCode, 2) << r.out;
  EXPECT_NE(r.out.find("\"Users\""), std::string::npos) << r.out;
  EXPECT_EQ(testing::treeDifference(before, testing::snapshotTree(board)), "");
}

// The same with a last-read file "L.LMR" reached through root's link to a
// file of root's in `outside`, which the run follows.
void interruptedWithAFollowedLink(const std::string& board, const std::string& outside) {
  interruptedAfterTheCommit(board, [&] {
    testing::writeFile(outside + "/L.LMR", lastReadEntries(1, 6));
    fs::create_symlink(outside + "/L.LMR", board + "/Message_Bases/L.LMR");
  });
}

// What changed between the commit and the completion, when the change
// must stop the completion before anything is touched.
struct ChangedCase {
  const char* what;
  std::function<void(const std::string& board, const std::string& outside)> change;
};

TEST(Completion, RefusesAReplacementOrAFollowedLinkThatChangedSinceTheCommit) {
  SKIP_UNLESS_ROOT();
  const std::vector<ChangedCase> cases = {
      {"the bytes of a replacement",
       [](const std::string& board, const std::string&) {
         testing::writeFile(board + "/Message_Bases/A.LMR.new", lastReadEntries({7, 7, 7, 7, 7}));
       }},
      {"a followed link that leads elsewhere now",
       [](const std::string& board, const std::string& outside) {
         testing::writeFile(outside + "/Other.LMR", lastReadEntries(1, 6));
         fs::remove(board + "/Message_Bases/L.LMR");
         fs::create_symlink(outside + "/Other.LMR", board + "/Message_Bases/L.LMR");
       }},
  };
  for (const ChangedCase& c : cases) {
    SCOPED_TRACE(c.what);
    testing::SweepDir dir;
    const std::string board = dir.fresh("board");
    const std::string outside = dir.fresh("outside");
    interruptedWithAFollowedLink(board, outside);
    ASSERT_TRUE(testing::fileExists(outside + "/L.LMR.new"));
    c.change(board, outside);
    const TreeSnapshot before = testing::snapshotTree(dir.path());
    const testing::ProcessResult r = TrustBoard::runIn(board, WINNOW_BINARY, {"/Q"});
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_NE(r.out.find("nothing was changed"), std::string::npos) << r.out;
    EXPECT_EQ(testing::treeDifference(before, testing::snapshotTree(dir.path())), "");
  }
}

TEST(Completion, FollowsALinkTheRunFollowedToTheFileItLeadsTo) {
  SKIP_UNLESS_ROOT();
  testing::SweepDir dir;
  const std::string board = dir.fresh("board");
  const std::string outside = dir.fresh("outside");
  interruptedWithAFollowedLink(board, outside);
  const std::string renumbered = testing::readFile(outside + "/L.LMR.new");
  const testing::ProcessResult r = TrustBoard::runIn(board, WINNOW_BINARY, {"/Q"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(fs::is_symlink(board + "/Message_Bases/L.LMR"));
  EXPECT_EQ(testing::readFile(outside + "/L.LMR"), renumbered);
  EXPECT_FALSE(testing::fileExists(outside + "/L.LMR.new"));
  EXPECT_FALSE(testing::fileExists(board + "/Winnow.Journal"));
}

TEST(Completion, NamesEachLastReadFileWhoseReplacementIsGoneWithoutItsContent) {
  SKIP_UNLESS_ROOT();
  testing::SweepDir dir;
  const std::string board = dir.fresh("board");
  interruptedAfterTheCommit(board);
  // The message bases restored from a back-up: the replacement is gone and
  // the file holds the old order.
  fs::remove(board + "/Message_Bases/A.LMR.new");
  testing::writeFile(board + "/Message_Bases/A.LMR", lastReadEntries(1, 6));
  const testing::ProcessResult r = TrustBoard::runIn(board, WINNOW_BINARY, {"/Q"});
  EXPECT_EQ(r.exitCode, 5) << r.out;
  EXPECT_NE(r.out.find(".\\Message_Bases\\A.LMR"), std::string::npos) << r.out;
  EXPECT_EQ(testing::readFile(board + "/Message_Bases/A.LMR"), lastReadEntries(1, 6));
}

// ---- Half a restore -----------------------------------------------------------

TEST(HalfARestore, AUsersFileThisBoardsPackWroteIsRefusedWhateverIndexIsBesideIt) {
  SKIP_UNLESS_ROOT();
  testing::SweepDir dir;
  const std::string board = dir.fresh("board");
  std::vector<UserRecord> users;
  for (int i = 0; i < 9; ++i) users.push_back(testing::makeUser("User " + std::to_string(i)));
  testing::writeBoard(board, {{"Users", testing::usersFileBytes(users)},
                              {"User.Name.Index", "an index written by another program"},
                              {"Message_Bases/A.LMR", lastReadEntries(1, 9)}});
  testing::ChildPlan plan;
  plan.args = {"/Q"};
  plan.now = kNow;
  ASSERT_EQ(testing::runInChild(board, plan).exitCode, 0);
  // Only the old index is put back beside the packed "Users".
  fs::remove(board + "/User.Name.Index");
  fs::rename(board + "/User.Old.Name.Index", board + "/User.Name.Index");
  const TreeSnapshot before = testing::snapshotTree(board);
  const testing::ProcessResult r = TrustBoard::runIn(board, WINNOW_BINARY, {"/Q"});
  EXPECT_EQ(r.exitCode, 2) << r.out;
  EXPECT_NE(r.out.find("\"Users\""), std::string::npos) << r.out;
  EXPECT_EQ(testing::treeDifference(before, testing::snapshotTree(board)), "");
}

}  // namespace
}  // namespace winnow
