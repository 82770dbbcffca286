// Whole runs of the real winnow binary as root on a board whose
// directories belong to an unprivileged account, which plants links and
// files in them: a link is followed only when it belongs to root or to the
// owner of what it leads to, a rewritten file keeps the owner, group and
// permission bits of the file it replaces but never a set-ID or sticky bit,
// and nothing outside the board changes but through a link so followed.
// Then the texts taken from the board's directories, shown in caret form,
// and what a run says instead of passing over in silence: a tag directory it
// cannot open, a write beyond the file-size limit, a leftover replacement of
// a last-read file that is gone, and lines that start on their own line.
//
// Each case compares the whole tree (board, the account's own directory,
// root's directories beside it) before and after, owners and modes
// included.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/board_fixture.h"
#include "support/process.h"
#include "support/run_output.h"
#include "support/sweep_run.h"
#include "support/trust_board.h"

namespace winnow {
namespace {

namespace fs = std::filesystem;
using testing::kNobody;
using testing::kTrustQuietStart;
using testing::kTrustReport;
using testing::lastReadEntries;
using testing::TreeEntry;
using testing::TrustBoard;
using testing::withoutSeconds;

using Changes = std::map<std::string, std::optional<TreeEntry>>;

const std::string kSearching = "Searching .\\Message_Bases\\ ...\n";
const std::string kA = "A.LMR\n";
// A.LMR renumbered: Bob Baker's entry goes.
const TreeEntry kANew = TrustBoard::file(lastReadEntries({10, 12}), 0664, kNobody);
const std::string kNotFollowed =
    ": a symbolic link that belongs neither to root nor to the owner of what it leads to";

struct RunCase {
  const char* what;
  std::function<void(const TrustBoard&)> plant;
  std::map<std::string, std::string> environment;
  std::string renumbering;  // the console between the pack and the report
  int exitCode;
  Changes changes;  // besides the user file, the index and their back-ups
};

void checkRuns(const std::vector<RunCase>& cases) {
  for (const RunCase& k : cases) {
    SCOPED_TRACE(k.what);
    TrustBoard b;
    k.plant(b);
    const testing::TreeSnapshot before = b.snapshot();
    const testing::ProcessResult r = b.run({"/Q"}, k.environment);
    EXPECT_EQ(r.exitCode, k.exitCode);
    EXPECT_EQ(withoutSeconds(r.out), kTrustQuietStart + k.renumbering + kTrustReport);
    EXPECT_EQ(TrustBoard::unexpected(before, k.changes, b.snapshot()), "");
  }
}

// ---- A last-read file that is a link, or has set-ID bits --------------------

TEST(TrustedLinks, ALastReadFileIsFollowedOnlyByTheOwnerRuleAndNeverGivesSetIdBits) {
  SKIP_UNLESS_ROOT();
  const std::string own = lastReadEntries({70, 71, 72});
  const std::string ownNew = lastReadEntries({70, 72});
  checkRuns({
      {"the account's link to its own set-user-ID file: followed, the file renumbered where it "
       "is, keeping its owner, without the set-user-ID bit; the link stays",
       [&](const TrustBoard& b) {
         b.plantFile("home/shell", own, 04755, kNobody);
         b.plantLink("board/Message_Bases/X.LMR", b.path("home/shell"), kNobody);
       },
       {},
       kSearching + kA + "X.LMR\n",
       0,
       {{"board/Message_Bases/A.LMR", kANew},
        {"home/shell", TrustBoard::file(ownNew, 0755, kNobody)}}},
      {"the account's link to a file of root's it cannot read: not followed, named, exit 5",
       [&](const TrustBoard& b) {
         b.plantFile("private/secret", own, 0644, 0);
         b.plantLink("board/Message_Bases/X.LMR", b.path("private/secret"), kNobody);
       },
       {},
       kSearching + kA + "X.LMR\n\nNot following \".\\Message_Bases\\X.LMR\"" + kNotFollowed +
           "; left unchanged\n",
       5,
       {{"board/Message_Bases/A.LMR", kANew}}},
      {"root's link to a file of root's: followed, the file renumbered where it is, the link "
       "stays",
       [&](const TrustBoard& b) {
         b.plantFile("outside/shared", own, 0640, 0);
         b.plantLink("board/Message_Bases/X.LMR", b.path("outside/shared"), 0);
       },
       {},
       kSearching + kA + "X.LMR\n",
       0,
       {{"board/Message_Bases/A.LMR", kANew},
        {"outside/shared", TrustBoard::file(ownNew, 0640, 0)}}},
      {"a last-read file with set-ID and sticky bits: its replacement has none",
       [&](const TrustBoard& b) { b.plantFile("board/Message_Bases/S.LMR", own, 07775, kNobody); },
       {},
       kSearching + kA + "S.LMR\n",
       0,
       {{"board/Message_Bases/A.LMR", kANew},
        {"board/Message_Bases/S.LMR", TrustBoard::file(ownNew, 0775, kNobody)}}},
      {"two links of root's to one file: renumbered once",
       [&](const TrustBoard& b) {
         b.plantFile("outside/shared", own, 0640, 0);
         b.plantLink("board/Message_Bases/X.LMR", b.path("outside/shared"), 0);
         b.plantLink("board/Message_Bases/Y.LMR", "X.LMR", 0);
       },
       {},
       kSearching + kA + "X.LMR\nY.LMR\n\nRenumbered already as \".\\Message_Bases\\X.LMR\"\n",
       0,
       {{"board/Message_Bases/A.LMR", kANew},
        {"outside/shared", TrustBoard::file(ownNew, 0640, 0)}}},
  });
}

// ---- A message-base directory that is a link --------------------------------

TEST(TrustedLinks, AMessageBaseDirectoryIsFollowedOnlyByTheOwnerRuleUnlessTheSysopNamedIt) {
  SKIP_UNLESS_ROOT();
  const std::string other = lastReadEntries({50, 51, 52});
  const TreeEntry otherNew = TrustBoard::file(lastReadEntries({50, 52}), 0644, 0);
  auto linkBases = [other](uint32_t owner) {
    return [other, owner](const TrustBoard& b) {
      fs::create_directory(b.path("outside/bases"));
      b.plantFile("outside/bases/B.LMR", other, 0644, 0);
      fs::remove_all(b.path("board/Message_Bases"));
      b.plantLink("board/Message_Bases", b.path("outside/bases"), owner);
    };
  };
  checkRuns({
      {"the default directory, the account's link to another board's: not searched, exit 5",
       linkBases(kNobody),
       {},
       kSearching + "Not following \".\\Message_Bases\\\"" + kNotFollowed +
           "; its last-read files are left unchanged\n",
       5,
       {}},
      {"the default directory, root's link: searched",
       linkBases(0),
       {},
       kSearching + "B.LMR\n",
       0,
       {{"outside/bases/B.LMR", otherNew}}},
      {"XMSG names the account's link: the sysop's choice, searched",
       linkBases(kNobody),
       {{"XMSG", "Message_Bases"}},
       "Searching Message_Bases\\ ...\nB.LMR\n",
       0,
       {{"outside/bases/B.LMR", otherNew}}},
      {"inside the directory XMSG names, the account's link to root's file is not followed",
       [other](const TrustBoard& b) {
         fs::create_directory(b.path("outside/bases"));
         b.plantFile("outside/bases/B.LMR", other, 0644, 0);
         b.plantLink("board/Message_Bases/B.LMR", b.path("outside/bases/B.LMR"), kNobody);
       },
       {{"XMSG", "Message_Bases"}},
       "Searching Message_Bases\\ ...\n" + kA + "B.LMR\n\nNot following \"Message_Bases\\B.LMR\"" +
           kNotFollowed + "; left unchanged\n",
       5,
       {{"board/Message_Bases/A.LMR", kANew}}},
  });
}

// ---- Texts from the board in caret form ---------------------------------------

TEST(BoardTexts, FileNamesAndPathsFromTheBoardAreShownInCaretFormEvenWhenQuiet) {
  SKIP_UNLESS_ROOT();
  const std::string name = "\33[2J\33[8mX.LMR";
  checkRuns({
      {"a last-read file named to clear the screen and hide what follows",
       [&](const TrustBoard& b) {
         b.plantFile("board/Message_Bases/" + name, lastReadEntries({1, 2, 3}), 0664, kNobody);
       },
       {},
       kSearching + "^[[2J^[[8mX.LMR\n" + kA,
       0,
       {{"board/Message_Bases/A.LMR", kANew},
        {"board/Message_Bases/" + name, TrustBoard::file(lastReadEntries({1, 3}), 0664, kNobody)}}},
      {"a message-base directory so named, in a line about it",
       [&](const TrustBoard& b) {
         b.plantFile("board/\33[2Jbases", "not a directory", 0664, kNobody);
       },
       {{"XMSG", "\33[2Jbases"}},
       "Searching ^[[2Jbases\\ ...\nError 20 opening directory \"^[[2Jbases\\\"; its last-read "
       "files are left unchanged\n",
       5,
       {}},
  });
}

// A board of Alice Able and Bob Baker (marked deleted) with `more` files,
// as a run of /Q leaves it when it ends, committed, just before "Users.New"
// takes its name. False when the run did not end there.
bool interruptedAfterTheCommit(const std::string& dir, const testing::BoardFiles& more) {
  testing::BoardFiles files = more;
  files["Users"] = testing::usersFileBytes(
      {testing::makeUser("Alice Able"), testing::makeUser("Bob Baker", "", "", 0, UF_DELETED)});
  files["User.Name.Index"] = "an index written by another program";
  testing::writeBoard(dir, files);
  testing::ChildPlan plan;
  plan.args = {"/Q"};
  plan.now = 1700000000;
  plan.setup = [](FaultEnv& fault) { fault.crashBeforeOperation("renameHeld", 1, "Users.New"); };
  return testing::runInChild(dir, plan).crashed;
}

// The completion of an interrupted run prints the journal's paths in caret
// form too: here the rename of a replacement that fails.
TEST(BoardTexts, JournalPathsInCompletionLinesAreShownInCaretForm) {
  SKIP_UNLESS_ROOT();
  testing::TempDir dir;
  const std::string name = "\33[2JX.LMR";
  ASSERT_TRUE(
      interruptedAfterTheCommit(dir.path(), {{"Message_Bases/" + name, lastReadEntries({1, 2})}}));
  // The replacement's rename at completion fails: its file is a directory now.
  fs::remove(dir.file("Message_Bases/" + name));
  fs::create_directory(dir.file("Message_Bases/" + name));
  const testing::ProcessResult r = TrustBoard::runIn(dir.path(), WINNOW_BINARY, {"/Q"});
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_NE(r.out.find("Error 21 replacing \".\\Message_Bases\\^[[2JX.LMR\"; left unchanged\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('\33'), std::string::npos) << r.out;
}

// ---- Said, not silent -----------------------------------------------------------

// A board whose dropped user Bob Baker has a tag, and Carol Clark too.
void plantTags(const TrustBoard& b) {
  b.plantDirectory("board/System", kNobody);
  b.plantDirectory("board/System/Offline_Tags", kNobody);
  b.plantFile("board/System/Offline_Tags/Bob Baker", "tags", 0664, kNobody);
  b.plantFile("board/System/Offline_Tags/Carol Clark", "tags", 0664, kNobody);
}

TEST(SaidNotSilent, ATagDirectoryThatCannotBeOpenedIsNamed) {
  SKIP_UNLESS_ROOT();
  // The board's own account runs the pack, and may not look into "System"
  // (root may look into anything). Every descriptor the run needs before
  // its commit it holds until the swap is done, so a limit on descriptors
  // stops it there, before anything changed, and can no longer reach this.
  TrustBoard b;
  plantTags(b);
  ASSERT_EQ(::chmod(b.path("board/System").c_str(), 0), 0);
  const testing::TreeSnapshot before = b.snapshot();
  const testing::ProcessResult r =
      b.run({"/Q"}, {}, "exec setpriv --reuid=65534 --regid=65534 --clear-groups -- \"$0\" \"$@\"");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Working...\nError 13 opening \"System\\Offline_Tags\": no offline tags "
                       "deleted\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(TrustBoard::unexpected(before, {{"board/Message_Bases/A.LMR", kANew}}, b.snapshot()),
            "");
}

TEST(SaidNotSilent, AWriteBeyondTheFileSizeLimitIsNamedAndChangesNothing) {
  SKIP_UNLESS_ROOT();
  TrustBoard b;
  std::vector<UserRecord> users;
  for (char c = 'A'; c <= 'J'; ++c) users.push_back(testing::makeUser(std::string("User ") + c));
  b.plantFile("board/Users", testing::usersFileBytes(users), 0664, kNobody);
  const testing::TreeSnapshot before = b.snapshot();
  // 4096 bytes: room for the new index, not for the 12660 of "Users.New".
  const testing::ProcessResult r = b.run({"/Q"}, {}, "ulimit -f 8");
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_NE(r.out.find("Error 27 writing \"Users.New\"\n"), std::string::npos) << r.out;
  EXPECT_EQ(testing::treeDifference(before, b.snapshot()), "");
}

TEST(SaidNotSilent, ALeftoverReplacementOfALastReadFileThatIsGoneIsRemoved) {
  SKIP_UNLESS_ROOT();
  checkRuns({
      {"Gone.LMR.new beside no Gone.LMR",
       [](const TrustBoard& b) {
         b.plantFile("board/Message_Bases/Gone.LMR.new", lastReadEntries({1, 2}), 0664, kNobody);
       },
       {},
       kSearching + kA +
           "Removed \".\\Message_Bases\\Gone.LMR.new\": left over from a run that "
           "did not finish, and its last-read file is gone\n",
       0,
       {{"board/Message_Bases/A.LMR", kANew}, {"board/Message_Bases/Gone.LMR.new", std::nullopt}}},
  });
}

TEST(SaidNotSilent, ACompletionThatDeletesNoTagsThroughALinkSaysSo) {
  SKIP_UNLESS_ROOT();
  testing::TempDir dir;
  testing::TempDir outside;
  ASSERT_TRUE(interruptedAfterTheCommit(dir.path(), {{"System/Offline_Tags/Bob Baker", "tags"}}));
  fs::rename(dir.file("System"), outside.file("System"));
  fs::create_directory_symlink(outside.file("System"), dir.file("System"));
  // Another account's link to root's directory: the owner rule refuses it.
  ASSERT_EQ(::lchown(dir.file("System").c_str(), kNobody, kNobody), 0);
  const testing::TreeSnapshot outsideBefore = testing::snapshotTree(outside.path());
  const testing::ProcessResult r = TrustBoard::runIn(dir.path(), WINNOW_BINARY, {"/Q"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("\n\"System\" is a symbolic link: no offline tags deleted\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(testing::treeDifference(outsideBefore, testing::snapshotTree(outside.path())), "");
}

TEST(SaidNotSilent, TheRunLockAndTheTagLinkLinesStartOnALineOfTheirOwn) {
  SKIP_UNLESS_ROOT();
  {
    TrustBoard b;
    const int dir = ::open(b.board().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(::flock(dir, LOCK_EX | LOCK_NB), 0);
    const testing::TreeSnapshot before = b.snapshot();
    const testing::ProcessResult r = b.run({"/Q"});
    ::close(dir);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out,
              "Winnow 0.10 -- User File Packing Program for Corvane\nQuiet Mode. FAST!\n"
              "\nWorking...\nAnother run of Winnow is under way in this directory\n");
    EXPECT_EQ(testing::treeDifference(before, b.snapshot()), "");
  }
  {
    TrustBoard b;
    b.plantLink("board/System", b.path("outside"), kNobody);
    const testing::TreeSnapshot before = b.snapshot();
    const testing::ProcessResult r = b.run({"/Q"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(withoutSeconds(r.out),
              "Winnow 0.10 -- User File Packing Program for Corvane\nQuiet Mode. FAST!\n"
              "\nWorking...\n\"System\" is a symbolic link: no offline tags deleted\n\n" +
                  kSearching + kA + kTrustReport);
    EXPECT_EQ(TrustBoard::unexpected(before, {{"board/Message_Bases/A.LMR", kANew}}, b.snapshot()),
              "");
  }
}

}  // namespace
}  // namespace winnow
