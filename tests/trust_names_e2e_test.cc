// Whole runs of the real binaries as root on a board whose directories
// belong to an unprivileged account, about names and links that board
// files reach: a name read from the disk is one component, whatever
// backslashes it holds, so no last-read file of another board is reached
// through it; winnow-report reads a "Users" or an index behind a link
// only as the owner rule allows; the sysop's own links to the tag
// directory are followed as the rule has it, by the pack and by the undo;
// and an undo says the board is as it was only when every step found what
// its checks had found.
//
// Each case compares the whole tree (the board, the account's own
// directory, root's directories beside it) before and after, owners and
// modes included.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "board/file_checks.h"
#include "board/journal.h"
#include "support/board_fixture.h"
#include "support/process.h"
#include "support/run_output.h"
#include "support/sweep_run.h"
#include "support/trust_board.h"
#include "tools/undo.h"

namespace winnow {
namespace {

namespace fs = std::filesystem;
using testing::kNobody;
using testing::kTrustQuietStart;
using testing::kTrustReport;
using testing::lastReadEntries;
using testing::TreeEntry;
using testing::TreeSnapshot;
using testing::TrustBoard;
using testing::withoutSeconds;

const std::string kReportTool = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-report";
const std::string kUndoTool = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-undo";
const std::string kSearching = "Searching .\\Message_Bases\\ ...\n";
const std::string kA = "A.LMR\n";
// A.LMR renumbered: Bob Baker's entry goes.
const TreeEntry kANew = TrustBoard::file(lastReadEntries({10, 12}), 0664, kNobody);
const std::string kUndone = "The board is as it was before the pack of ";

// ---- A name that holds backslashes ---------------------------------------------

// "outside" stands for root's board B beside the account's board: its
// last-read file must never be renumbered with this board's table.
void plantBoardB(const TrustBoard& b) {
  b.plantDirectory("outside/Message_Bases", 0);
  b.plantFile("outside/Message_Bases/BASE002.LMR", lastReadEntries({20, 21, 22}), 0644, 0);
}

TEST(OneComponent, ALastReadFileWhoseNameHoldsBackslashesIsNamedAndLeftAlone) {
  SKIP_UNLESS_ROOT();
  TrustBoard b;
  plantBoardB(b);
  // One component on the disk; joined to ".\Message_Bases\" and split at
  // its backslashes it would be board B's last-read file.
  const std::string name = "..\\..\\outside\\Message_Bases\\BASE002.LMR";
  b.plantFile("board/Message_Bases/" + name, lastReadEntries({30, 31, 32}), 0664, kNobody);
  const TreeSnapshot before = b.snapshot();
  const testing::ProcessResult r = b.run({"/Q"});
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_EQ(withoutSeconds(r.out),
            kTrustQuietStart + kSearching + name + "\n\nNot updating \".\\Message_Bases\\" + name +
                "\": the file's own name holds a backslash; left unchanged\n" + kA + kTrustReport);
  EXPECT_EQ(TrustBoard::unexpected(before, {{"board/Message_Bases/A.LMR", kANew}}, b.snapshot()),
            "");

  // The undo of that pack is not held up by the file the pack left alone,
  // and board B is never reached either.
  const testing::ProcessResult undo = TrustBoard::runIn(b.board(), kUndoTool, {});
  EXPECT_EQ(undo.exitCode, 0) << undo.out;
  EXPECT_NE(undo.out.find(kUndone), std::string::npos) << undo.out;
  EXPECT_EQ(testing::treeDifference(before, b.snapshot()), "");
}

TEST(OneComponent, AFollowedLinkWhosePathHoldsBackslashesIsRefused) {
  SKIP_UNLESS_ROOT();
  TrustBoard b;
  b.plantFile("outside/victim", lastReadEntries({40, 41, 42}), 0644, 0);
  // The account's own file, one component in its own directory; its path
  // split at the backslashes would be root's "outside/victim".
  b.plantFile("home/..\\outside\\victim", lastReadEntries({50, 51, 52}), 0664, kNobody);
  b.plantLink("board/Message_Bases/X.LMR", b.path("home/..\\outside\\victim"), kNobody);
  const TreeSnapshot before = b.snapshot();
  const testing::ProcessResult r = b.run({"/Q"});
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_EQ(withoutSeconds(r.out),
            kTrustQuietStart + kSearching + kA +
                "X.LMR\n\nNot following \".\\Message_Bases\\X.LMR\": the path of the file it "
                "leads to holds a backslash; left unchanged\n" +
                kTrustReport);
  EXPECT_EQ(TrustBoard::unexpected(before, {{"board/Message_Bases/A.LMR", kANew}}, b.snapshot()),
            "");
}

TEST(OneComponent, AJournalNamingAPathThatHoldsBackslashesIsNotTrusted) {
  SKIP_UNLESS_ROOT();
  TrustBoard b;
  b.plantFile("outside/victim", lastReadEntries({40, 41, 42}), 0644, 0);
  b.plantFile("outside/victim.new", lastReadEntries({40, 42}), 0644, 0);
  const std::string target = b.path("home/..\\outside\\victim");
  b.plantFile("home/..\\outside\\victim", lastReadEntries({50, 51, 52}), 0664, kNobody);
  b.plantLink("board/Message_Bases/X.LMR", target, kNobody);
  // A journal of root's, as a run would write it, whose followed link leads
  // to a path that, split at its backslashes, is root's file.
  RunJournal j;
  j.startedAt = 1700000000;
  j.killBackups = true;
  j.updateLastRead = true;
  j.readCount = 3;
  j.keptCount = 3;
  j.oldNewIndex = {0, 1, 2};
  ASSERT_EQ(fingerprintFile(b.path("board/Users"), &j.newUsers), 0);
  ASSERT_EQ(fingerprintFile(b.path("board/User.Name.Index"), &j.newIndex), 0);
  j.lastRead = {{target, target + ".new", ".\\Message_Bases\\X.LMR", 12, 12, 0}};
  b.plantFile("board/Winnow.Journal", encodeJournal(j), 0600, 0);
  const TreeSnapshot before = b.snapshot();
  const testing::ProcessResult r = b.run({"/Q"});
  EXPECT_EQ(r.exitCode, 2) << r.out;
  EXPECT_NE(r.out.find("\"Winnow.Journal\" cannot be trusted: \"" + target +
                       "\" holds a backslash, which would lead to another file; nothing was "
                       "changed\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(testing::treeDifference(before, b.snapshot()), "");
}

// ---- What winnow-report reads through a link ------------------------------------

TEST(ReportLinks, AUsersOrIndexLinkTheOwnerRuleRefusesIsNotRead) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char* what;
    const char* name;  // the board file made a link
  };
  for (const Case& c : {Case{"\"Users\" leads to a file of root's alone", "Users"},
                        Case{"the index leads to a file of root's alone", "User.Name.Index"}}) {
    SCOPED_TRACE(c.what);
    TrustBoard b;
    b.plantFile("private/secret", testing::readFile(b.path(std::string("board/") + c.name)), 0600,
                0);
    fs::remove(b.path(std::string("board/") + c.name));
    b.plantLink(std::string("board/") + c.name, b.path("private/secret"), kNobody);
    const TreeSnapshot before = b.snapshot();
    const testing::ProcessResult r =
        TrustBoard::runIn(b.board(), kReportTool, {"--csv", "report.csv"});
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_EQ(r.out, std::string("Not reading \"") + c.name +
                         "\": a symbolic link that belongs neither to root nor to the owner of "
                         "what it leads to\n");
    EXPECT_EQ(testing::treeDifference(before, b.snapshot()), "");
  }
}

TEST(ReportLinks, AUsersLinkOfRootsIsRead) {
  SKIP_UNLESS_ROOT();
  TrustBoard b;
  b.plantFile("outside/users", testing::readFile(b.path("board/Users")), 0644, 0);
  fs::remove(b.path("board/Users"));
  b.plantLink("board/Users", b.path("outside/users"), 0);
  const testing::ProcessResult r = TrustBoard::runIn(b.board(), kReportTool, {});
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

// ---- The sysop's links to the tag directory --------------------------------------

// "System" (or its "Offline_Tags") as a link the owner rule follows: the
// dropped user's tag is set aside where the link leads, and the undo puts
// it back, the whole tree as it was.
TEST(TagLinks, TheSysopsLinksAreFollowedByThePackAndTheUndo) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char* what;
    std::function<void(const TrustBoard&)> plant;
    std::string tag;  // the dropped user's tag, where the link leads
  };
  const std::vector<Case> cases = {
      {"\"System\" as root's link to root's directory",
       [](const TrustBoard& b) {
         b.plantDirectory("outside/System", 0);
         b.plantDirectory("outside/System/Offline_Tags", 0);
         b.plantFile("outside/System/Offline_Tags/Bob Baker", "tags", 0644, 0);
         b.plantLink("board/System", b.path("outside/System"), 0);
       },
       "outside/System/Offline_Tags/Bob Baker"},
      {"\"Offline_Tags\" as the account's link to its own directory",
       [](const TrustBoard& b) {
         b.plantDirectory("board/System", kNobody);
         b.plantDirectory("home/tags", kNobody);
         b.plantFile("home/tags/Bob Baker", "tags", 0664, kNobody);
         b.plantLink("board/System/Offline_Tags", b.path("home/tags"), kNobody);
       },
       "home/tags/Bob Baker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrustBoard b;
    c.plant(b);
    const TreeSnapshot before = b.snapshot();
    const testing::ProcessResult r = b.run({"/Q"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(withoutSeconds(r.out), kTrustQuietStart + kSearching + kA + kTrustReport);
    EXPECT_FALSE(fs::exists(b.path(c.tag)));

    const testing::ProcessResult undo = TrustBoard::runIn(b.board(), kUndoTool, {});
    EXPECT_EQ(undo.exitCode, 0) << undo.out;
    EXPECT_NE(undo.out.find(kUndone), std::string::npos) << undo.out;
    EXPECT_EQ(testing::treeDifference(before, b.snapshot()), "");
  }
}

// A link the rule refuses keeps today's line and its tags; the undo, which
// set no tag aside, is not held up by it.
TEST(TagLinks, AnUndoIsNotHeldUpByATagLinkThePackLeftAlone) {
  SKIP_UNLESS_ROOT();
  TrustBoard b;
  b.plantDirectory("outside/System", 0);
  b.plantDirectory("outside/System/Offline_Tags", 0);
  b.plantFile("outside/System/Offline_Tags/Bob Baker", "tags", 0644, 0);
  b.plantLink("board/System", b.path("outside/System"), kNobody);
  const TreeSnapshot before = b.snapshot();
  const testing::ProcessResult r = b.run({"/Q"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("\"System\" is a symbolic link: no offline tags deleted\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::exists(b.path("outside/System/Offline_Tags/Bob Baker")));
  const testing::ProcessResult undo = TrustBoard::runIn(b.board(), kUndoTool, {});
  EXPECT_EQ(undo.exitCode, 0) << undo.out;
  EXPECT_NE(undo.out.find(kUndone), std::string::npos) << undo.out;
  EXPECT_EQ(testing::treeDifference(before, b.snapshot()), "");
}

// ---- An undo says only what it did -------------------------------------------------

// An undo held just before it renames a back-up into place, while another
// program takes that back-up away: the step is named, the undo ends with
// 5, and it never says the board is as it was.
TEST(UndoSays, AStepThatFindsSomethingElseIsNamedAndEndsWithFive) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char* what;
    const char* held;  // the back-up whose rename is held
    std::string line;
  };
  const std::vector<Case> cases = {
      {"\"Users.Old\" taken away", "Users.Old",
       "\"Users.Old\" is gone since the board was checked: \"Users\" not put back\n"},
      {"a last-read back-up taken away", "A.LMR.Old",
       "\".\\Message_Bases\\A.LMR.Old\" is gone since the board was checked: "
       "\".\\Message_Bases\\A.LMR\" not put back\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrustBoard b;
    ASSERT_EQ(b.run({"/Q"}).exitCode, 0);
    testing::ChildPlan plan;
    plan.program = &undo::runUndo;
    plan.now = 1700000000;
    // The pair is renamed through its holds, a last-read back-up through its
    // directory's handle.
    const bool lastRead = std::string(c.held).find(".LMR") != std::string::npos;
    testing::HeldChild run(b.board(), plan,
                           lastRead                             ? "renameAt"
                           : std::string(c.held) == "Users.Old" ? "renameHeld"
                                                                : "renameReplace",
                           c.held);
    ASSERT_TRUE(run.reachedHold());
    std::string held = b.path(std::string("board/") + c.held);
    if (std::string(c.held) == "A.LMR.Old") held = b.path("board/Message_Bases/A.LMR.Old");
    fs::rename(held, b.path("home/taken"));
    const testing::ChildRun done = run.finish();
    EXPECT_EQ(done.exitCode, 5) << done.console;
    EXPECT_NE(done.console.find(c.line), std::string::npos) << done.console;
    EXPECT_EQ(done.console.find(kUndone), std::string::npos) << done.console;
    EXPECT_NE(done.console.find("The undo is finished, but not every step found what the board "
                                "was checked with (named above)"),
              std::string::npos)
        << done.console;
  }
}

}  // namespace
}  // namespace winnow
