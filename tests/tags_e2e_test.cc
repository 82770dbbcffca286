// The offline tags a pack sets aside, moved by a link into the back-up
// directory and the deletion of the old name: runs in forked children over
// an Env that takes calls from threads as the system's own does (a FaultEnv
// does not, and renames), one that is stopped between the two steps of a
// move, one whose links are refused and one whose tag directory is blind
// to case; then the real binaries finish what the child left. Also the
// Env calls the moves are made of.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "board/journal.h"
#include "pack/offline_tags.h"
#include "pack/user_record.h"
#include "run/run_driver.h"
#include "support/board_fixture.h"
#include "support/machine_zone.h"
#include "support/process.h"
#include "support/sweep_run.h"
#include "testing/env_wrapper.h"

namespace winnow {
namespace {

using testing::BoardFiles;

constexpr int64_t kNow = 1700000000;
const std::string kUndo = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-undo";
const std::map<std::string, std::string> kEnvironment = {{"XMSG", testing::kUnset},
                                                         {"XXMSG", testing::kUnset},
                                                         {"NO_COLOR", "1"},
                                                         {"TZ", testing::kEasternZone}};

uint32_t daysAgo(int days) { return static_cast<uint32_t>(kNow - int64_t{days} * 86400); }

// Bob Baker and Eve Evans are dropped with tags, Alice Able kept with one.
BoardFiles board() {
  std::string lastRead;
  for (uint32_t v : {11u, 22u, 33u, 44u}) lastRead.append(reinterpret_cast<const char*>(&v), 4);
  return {{"Users", testing::usersFileBytes({
                        testing::makeUser("Alice Able", "", "Boston", 10, 0, daysAgo(10)),
                        testing::makeUser("Bob Baker", "", "Omaha", 10, 0, daysAgo(900)),
                        testing::makeUser("Carol Clark", "", "Denver", 10, 0, daysAgo(3)),
                        testing::makeUser("Eve Evans", "", "Austin", 10, UF_DELETED, daysAgo(1)),
                    })},
          {"User.Name.Index", "an index written by another program"},
          {"Message_Bases/A.LMR", lastRead},
          {"System/Offline_Tags/Alice Able", "Alice's tags"},
          {"System/Offline_Tags/Bob Baker", "Bob's tags"},
          {"System/Offline_Tags/Eve Evans", "Eve's tags"}};
}

// The system's Env with the clock of kNow, calls taken from threads as the
// system's Env takes them, and what a case overrides.
class ThreadedEnv : public EnvWrapper {
 public:
  bool takesCallsFromThreads() const override { return true; }
  int64_t now() override { return kNow; }
  // A stop between the link of `name` into the back-up directory and the
  // deletion of its old name: the process ends there.
  void stopBetweenTheStepsOf(const std::string& name) { stopAt_ = name; }
  // Every link fails with `error` (a file system without hard links).
  void refuseLinks(int error) { linkError_ = error; }
  void blindToCase() { blind_ = true; }

  int linkAt(FileHandle fromDir, const std::string& from, FileHandle toDir,
             const std::string& to) override {
    if (linkError_ != 0) return linkError_;
    const int rc = EnvWrapper::linkAt(fromDir, from, toDir, to);
    if (rc == 0) {
      const std::lock_guard<std::mutex> hold(mutex_);
      linked_.insert(from);
    }
    return rc;
  }
  int deleteFileAt(FileHandle dir, const std::string& name) override {
    if (!stopAt_.empty() && name == stopAt_) {
      const std::lock_guard<std::mutex> hold(mutex_);
      if (linked_.count(name) != 0) std::_Exit(99);
    }
    return EnvWrapper::deleteFileAt(dir, name);
  }
  int namesIgnoreCase(FileHandle dir, bool* ignore) override {
    if (!blind_) return EnvWrapper::namesIgnoreCase(dir, ignore);
    *ignore = true;
    return 0;
  }

 private:
  std::string stopAt_;
  std::mutex mutex_;  // calls come from threads
  std::set<std::string> linked_;
  int linkError_ = 0;
  bool blind_ = false;
};

// Runs Winnow with `args` in `dir` in a forked child over `e`, the console
// thrown away; the exit code (99 when stopped).
int runOver(ThreadedEnv* e, const std::string& dir, const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("TZ", testing::kEasternZone, 1);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    std::vector<const char*> argv = {"winnow"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    setEnv(e);
    const int code = runWinnow(static_cast<int>(args.size() + 1), argv.data());
    _exit(code & 0xff);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string identityOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

class TagMoves : public ::testing::Test {
 protected:
  void SetUp() override {
    // What a run over a FaultEnv leaves: every tag renamed, one at a time.
    testing::writeBoard(reference_.path(), board());
    testing::ChildPlan plan;
    plan.args = {"/Q", "/D365"};
    plan.now = kNow;
    ASSERT_EQ(testing::runInChild(reference_.path(), plan).exitCode, 0);
    expected_ = testing::readBoard(reference_.path());
    ASSERT_EQ(expected_.count("System/Offline_Tags/Bob Baker"), 0u);
    ASSERT_EQ(expected_.at("System/Offline_Tags.Old/Bob Baker"), "Bob's tags");
    testing::writeBoard(dir_.path(), board());
  }

  std::string at(const std::string& name) const { return dir_.path() + "/" + name; }
  testing::ProcessResult run(const std::string& program,
                             const std::vector<std::string>& args) const {
    return testing::runProgram(program, args, dir_.path(), kEnvironment);
  }
  // The board as the undo leaves it: as it was before the pack.
  void expectUndone() const {
    const testing::ProcessResult undone = run(kUndo, {});
    EXPECT_EQ(undone.exitCode, 0) << undone.out;
    EXPECT_EQ(testing::boardDifference(board(), testing::readBoard(dir_.path())), "");
    EXPECT_FALSE(testing::fileExists(at("System/Offline_Tags.Old")));
  }

  testing::TempDir reference_;
  testing::TempDir dir_;
  BoardFiles expected_;
};

TEST_F(TagMoves, ByLinksLeaveWhatRenamesLeave) {
  ThreadedEnv e;
  ASSERT_EQ(runOver(&e, dir_.path(), {"/Q", "/D365"}), 0);
  EXPECT_EQ(testing::boardDifference(expected_, testing::readBoard(dir_.path())), "");
  expectUndone();
}

TEST_F(TagMoves, RefusedLinksFallBackToTheRename) {
  for (int error : {EPERM, EOPNOTSUPP, EMLINK}) {
    SCOPED_TRACE(error);
    testing::writeBoard(dir_.path(), board());
    std::remove(at("Winnow.Last").c_str());
    ThreadedEnv e;
    e.refuseLinks(error);
    ASSERT_EQ(runOver(&e, dir_.path(), {"/Q", "/D365"}), 0);
    EXPECT_EQ(testing::boardDifference(expected_, testing::readBoard(dir_.path())), "");
    expectUndone();
  }
}

// Stopped between the link and the deletion of the old name, the tag is
// one file under both names; the next run completes the move, and the
// undo then puts every tag back.
TEST_F(TagMoves, AStopBetweenTheStepsIsCompletedByTheNextRun) {
  ThreadedEnv e;
  e.stopBetweenTheStepsOf("Bob Baker");
  ASSERT_EQ(runOver(&e, dir_.path(), {"/Q", "/D365"}), 99);
  ASSERT_TRUE(testing::fileExists(at("Winnow.Journal")));
  ASSERT_NE(identityOf(at("System/Offline_Tags/Bob Baker")), "absent");
  EXPECT_EQ(identityOf(at("System/Offline_Tags/Bob Baker")),
            identityOf(at("System/Offline_Tags.Old/Bob Baker")));
  // The undo waits for the run to be completed.
  EXPECT_NE(run(kUndo, {}).exitCode, 0);

  const testing::ProcessResult completed = run(WINNOW_BINARY, {"/Q"});
  EXPECT_EQ(completed.exitCode, 0) << completed.out;
  EXPECT_EQ(testing::boardDifference(expected_, testing::readBoard(dir_.path())), "");
  EXPECT_FALSE(testing::fileExists(at("System/Offline_Tags/Bob Baker")));
  expectUndone();
}

// A tag under both names after the pack is what the pack set aside: the
// undo checks the back-up, and putting it back drops the second name.
TEST_F(TagMoves, TheUndoTakesATagUnderBothNamesForItsBackup) {
  ThreadedEnv e;
  ASSERT_EQ(runOver(&e, dir_.path(), {"/Q", "/D365"}), 0);
  ASSERT_EQ(::link(at("System/Offline_Tags.Old/Bob Baker").c_str(),
                   at("System/Offline_Tags/Bob Baker").c_str()),
            0);
  const testing::ProcessResult checked = run(kUndo, {"--check"});
  EXPECT_EQ(checked.exitCode, 0) << checked.out;
  expectUndone();
}

// Two files, one under each name, are not a move stopped halfway.
TEST_F(TagMoves, TheUndoRefusesATagPutBackBesideItsBackup) {
  ThreadedEnv e;
  ASSERT_EQ(runOver(&e, dir_.path(), {"/Q", "/D365"}), 0);
  testing::writeFile(at("System/Offline_Tags/Bob Baker"), "Bob's tags");
  const testing::ProcessResult undone = run(kUndo, {});
  EXPECT_NE(undone.exitCode, 0);
  EXPECT_NE(undone.out.find("\"System\\Offline_Tags\\Bob Baker\" is there again"),
            std::string::npos)
      << undone.out;
}

// In a directory blind to case, "ALICE ABLE" dropped has the tag of Alice
// Able, kept: it stays, and the record does not list it.
TEST_F(TagMoves, ACaseBlindDirectoryKeepsTheTagOfAKeptUsersName) {
  for (bool blind : {false, true}) {
    SCOPED_TRACE(blind ? "blind to case" : "case-sensitive");
    BoardFiles files = board();
    files["Users"] = testing::usersFileBytes({
        testing::makeUser("Alice Able", "", "Boston", 10, 0, daysAgo(10)),
        testing::makeUser("ALICE ABLE", "", "Boston", 10, 0, daysAgo(900)),
        testing::makeUser("Bob Baker", "", "Omaha", 10, 0, daysAgo(900)),
    });
    files["System/Offline_Tags/ALICE ABLE"] = "the shared tags";
    files.erase("System/Offline_Tags/Alice Able");
    testing::TempDir dir;
    testing::writeBoard(dir.path(), files);
    ThreadedEnv e;
    if (blind) e.blindToCase();
    ASSERT_EQ(runOver(&e, dir.path(), {"/Q", "/D365"}), 0);
    const BoardFiles after = testing::readBoard(dir.path());
    EXPECT_EQ(after.count("System/Offline_Tags/ALICE ABLE"), blind ? 1u : 0u);
    EXPECT_EQ(after.count("System/Offline_Tags.Old/ALICE ABLE"), blind ? 0u : 1u);
    EXPECT_EQ(after.count("System/Offline_Tags.Old/Bob Baker"), 1u);
    RunJournal record;
    std::string why;
    ASSERT_TRUE(decodeJournal(after.at("Winnow.Last"), &record, &why)) << why;
    const std::vector<std::string> moved =
        blind ? std::vector<std::string>{"Bob Baker"}
              : std::vector<std::string>{"ALICE ABLE", "Bob Baker"};
    EXPECT_EQ(record.tagNames, moved);
  }
}

// In a directory blind to case, "Carl Cole" and "CARL COLE", both dropped,
// have one tag file: it is recorded and set aside once, under the name the
// file has, whichever of the two users comes first.
TEST_F(TagMoves, ACaseBlindDirectoryMovesATagOfTwoDroppedNamesOnce) {
  for (bool fileFirst : {false, true}) {
    SCOPED_TRACE(fileFirst ? "the file's name first" : "the file's name second");
    BoardFiles files = board();
    std::vector<UserRecord> users = {
        testing::makeUser("Alice Able", "", "Boston", 10, 0, daysAgo(10)),
        testing::makeUser("Bob Baker", "", "Omaha", 10, 0, daysAgo(900)),
        testing::makeUser("Carl Cole", "", "Omaha", 10, 0, daysAgo(900)),
        testing::makeUser("CARL COLE", "", "Omaha", 10, 0, daysAgo(900)),
    };
    if (fileFirst) std::swap(users[2], users[3]);
    files["Users"] = testing::usersFileBytes(users);
    files["System/Offline_Tags/CARL COLE"] = "the shared tags";
    testing::TempDir dir;
    testing::writeBoard(dir.path(), files);
    ThreadedEnv e;
    e.blindToCase();
    ASSERT_EQ(runOver(&e, dir.path(), {"/Q", "/D365"}), 0);
    const BoardFiles after = testing::readBoard(dir.path());
    EXPECT_EQ(after.count("System/Offline_Tags/CARL COLE"), 0u);
    EXPECT_EQ(after.at("System/Offline_Tags.Old/CARL COLE"), "the shared tags");
    RunJournal record;
    std::string why;
    ASSERT_TRUE(decodeJournal(after.at("Winnow.Last"), &record, &why)) << why;
    EXPECT_EQ(record.tagNames, (std::vector<std::string>{"Bob Baker", "CARL COLE"}));
  }
}

// ---- The calls the moves are made of ----------------------------------------

class DirectoryCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    Env* e = defaultEnv();
    ASSERT_EQ(::mkdir(at("a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(at("b").c_str(), 0755), 0);
    ASSERT_EQ(e->openDirectoryAt(kNoFile, "a", &a_), 0);
  }
  void TearDown() override {
    for (FileHandle h : {a_, b_}) {
      if (h != kNoFile) defaultEnv()->close(h);
    }
  }
  std::string at(const std::string& name) const { return dir_.path() + "/" + name; }

  testing::TempDir dir_;
  testing::ScopedChdir inside_{dir_.path()};
  FileHandle a_ = kNoFile;
  FileHandle b_ = kNoFile;
};

TEST_F(DirectoryCalls, LinkAtNeverReplacesNorFollows) {
  Env* e = defaultEnv();
  ASSERT_EQ(e->openDirectoryAt(kNoFile, "b", &b_), 0);
  testing::writeFile(at("a/tag"), "tags");
  testing::writeFile(at("b/taken"), "other");
  ASSERT_EQ(::symlink("tag", at("a/link").c_str()), 0);
  EXPECT_EQ(e->linkAt(a_, "tag", b_, "tag"), 0);
  EXPECT_EQ(identityOf(at("a/tag")), identityOf(at("b/tag")));
  EXPECT_EQ(e->linkAt(a_, "tag", b_, "taken"), EEXIST);
  EXPECT_EQ(testing::readFile(at("b/taken")), "other");
  EXPECT_EQ(e->linkAt(a_, "gone", b_, "gone"), ENOENT);
  EXPECT_EQ(e->linkAt(a_, "../a/tag", b_, "x"), EINVAL);
  // A symbolic link is linked as the link it is.
  EXPECT_EQ(e->linkAt(a_, "link", b_, "link"), 0);
  struct stat st;
  ASSERT_EQ(::lstat(at("b/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  FileState tag;
  FileState link;
  ASSERT_EQ(e->pathStateAt(b_, "tag", /*followLinks=*/false, &tag), 0);
  EXPECT_TRUE(tag.regular);
  EXPECT_EQ(tag.size, 4u);
  ASSERT_EQ(e->pathStateAt(b_, "link", /*followLinks=*/false, &link), 0);
  EXPECT_TRUE(link.link);
  EXPECT_FALSE(link.regular);
  EXPECT_EQ(e->pathStateAt(b_, "gone", /*followLinks=*/false, &link), ENOENT);
  EXPECT_EQ(e->pathStateAt(b_, "..", /*followLinks=*/false, &link), EINVAL);

  // A directory of this file system keeps its names' case.
  bool ignore = true;
  EXPECT_EQ(e->namesIgnoreCase(b_, &ignore), 0);
  EXPECT_FALSE(ignore);
}

// A tag and its back-up under one file are told from two files.
TEST_F(DirectoryCalls, ATagIsItsBackupOnlyAsOneFile) {
  ASSERT_EQ(::mkdir(at("System").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("System/Offline_Tags").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("System/Offline_Tags.Old").c_str(), 0755), 0);
  testing::writeFile(at("System/Offline_Tags/One"), "tags");
  ASSERT_EQ(
      ::link(at("System/Offline_Tags/One").c_str(), at("System/Offline_Tags.Old/One").c_str()), 0);
  testing::writeFile(at("System/Offline_Tags/Two"), "tags");
  testing::writeFile(at("System/Offline_Tags.Old/Two"), "tags");
  bool same = false;
  EXPECT_EQ(tagIsItsBackup("Offline_Tags.Old", "One", &same), 0);
  EXPECT_TRUE(same);
  EXPECT_EQ(tagIsItsBackup("Offline_Tags.Old", "Two", &same), 0);
  EXPECT_FALSE(same);
  EXPECT_EQ(tagIsItsBackup("Offline_Tags.Old", "Three", &same), ENOENT);

  // Putting back drops the second name of One and refuses to replace Two.
  std::string failed;
  EXPECT_EQ(restoreOfflineTags({"One"}, "Offline_Tags.Old", &failed), 0) << failed;
  EXPECT_EQ(testing::readFile(at("System/Offline_Tags/One")), "tags");
  EXPECT_FALSE(testing::fileExists(at("System/Offline_Tags.Old/One")));
  EXPECT_EQ(restoreOfflineTags({"Two"}, "Offline_Tags.Old", &failed), EEXIST);

  // Setting aside finishes One's move as it does Two's.
  ASSERT_EQ(
      ::link(at("System/Offline_Tags/One").c_str(), at("System/Offline_Tags.Old/One").c_str()), 0);
  {
    ThreadedEnv e;
    ScopedEnv scoped(&e);
    setAsideOfflineTags({"One", "Two"}, "Offline_Tags.Old");
  }
  EXPECT_FALSE(testing::fileExists(at("System/Offline_Tags/One")));
  EXPECT_FALSE(testing::fileExists(at("System/Offline_Tags/Two")));
  EXPECT_EQ(testing::readFile(at("System/Offline_Tags.Old/One")), "tags");
  EXPECT_EQ(testing::readFile(at("System/Offline_Tags.Old/Two")), "tags");
}

// Many tags, moved on threads: every one arrives, with its bytes.
TEST_F(DirectoryCalls, ManyTagsMoveOnThreads) {
  ASSERT_EQ(::mkdir(at("System").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("System/Offline_Tags").c_str(), 0755), 0);
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    names.push_back("User " + std::to_string(i));
    testing::writeFile(at("System/Offline_Tags/" + names.back()), names.back());
  }
  testing::writeFile(at("System/Offline_Tags/Kept"), "kept");
  ThreadedEnv e;
  ScopedEnv scoped(&e);
  setAsideOfflineTags(names, "Offline_Tags.Old");
  for (const std::string& name : names) {
    EXPECT_FALSE(testing::fileExists(at("System/Offline_Tags/" + name))) << name;
    EXPECT_EQ(testing::readFile(at("System/Offline_Tags.Old/" + name)), name);
  }
  EXPECT_TRUE(testing::fileExists(at("System/Offline_Tags/Kept")));
}

// Blind to case, the table of the tag directory finds "JOHN DOE" where
// "John Doe" is.
TEST_F(DirectoryCalls, ACaseBlindTableFoldsTheNames) {
  ASSERT_EQ(::mkdir(at("System").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("System/Offline_Tags").c_str(), 0755), 0);
  testing::writeFile(at("System/Offline_Tags/John Doe"), "tags");
  for (bool blind : {false, true}) {
    ThreadedEnv e;
    if (blind) e.blindToCase();
    ScopedEnv scoped(&e);
    OfflineTagDirectory tags;
    tags.open(false);
    ASSERT_TRUE(tags.isOpen());
    EXPECT_EQ(tags.namesIgnoreCase(), blind);
    EXPECT_TRUE(tags.mayHold("John Doe"));
    EXPECT_EQ(tags.mayHold("JOHN DOE"), blind);
  }
}

}  // namespace
}  // namespace winnow
