// Replacing files safely: ReplacementFile step by step (every failing step
// leaves the target as it was and no temporary behind), the Linux Env's
// create-or-replace of a stale file that is a link, the owner and mode
// calls, and whole writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/env.h"
#include "testing/fault_env.h"
#include "platform/replacement_file.h"
#include "platform/whole_write.h"
#include "support/board_fixture.h"
#include "support/process.h"

namespace winnow {
namespace {

using testing::fileExists;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// lstat describes a link itself rather than what it points to. A failure is recorded without
// stopping the test, and the caller then gets the zeroed struct.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits: 0100640 for a
// regular file becomes 0640.
uint32_t modeOf(const std::string& path) { return statOf(path).st_mode & 07777u; }

// symlink_status does not follow the link, so a dangling one still counts. With the error code
// passed in, a missing name gives false instead of throwing.
bool isLink(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
}

// ---- ReplacementFile ----------------------------------------------------------

class ReplacementFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = dir_.file("A.LMR");
    temporary_ = target_ + ".new";
    writeFile(target_, "old contents");
    // 0640 differs from the 0644 a new file gets under the common umask of 022, so a replacement
    // that ignored the target's mode would show.
    ASSERT_EQ(::chmod(target_.c_str(), 0640), 0);
  }

  // Replaces the target with "new contents" through fault_, as a caller
  // does; returns the error and the failed step.
  int replace(bool flushDirectory, ReplacementFile::Step* failed) {
    // Faults a test arms on fault_ reach the replacement only while this is in scope. The
    // replacement is declared later and so destroyed first, which sends its cleanup through fault_
    // as well.
    ScopedEnv scoped(&fault_);
    FileAttributes like;
    EXPECT_EQ(fault_.pathAttributes(target_, &like), 0);
    ReplacementFile replacement(target_, ".new");
    // Each later step runs only while error is 0, so the first failure is the one returned and
    // nothing is attempted after it.
    int error = replacement.create(like);
    if (error == 0) error = replacement.write("new ", 4);
    // The first write fills bytes 0 to 3 and this one starts at 4, giving the 12 bytes of "new
    // contents". Using both calls makes each of them a step that can be failed.
    if (error == 0) error = replacement.writeAt(4, "contents", 8);
    if (error == 0) error = replacement.commit(flushDirectory);
    *failed = replacement.failedStep();
    return error;
  }

  TempDir dir_;
  // One object serves the whole test, so its faults and log carry over from one replace() to the
  // next unless they are cleared.
  FaultEnv fault_;
  std::string target_;
  std::string temporary_;
};

TEST_F(ReplacementFileTest, TakesTheTargetsPlaceWithItsModeAndOwner) {
  // Starting from a step that is not expected shows that replace() really reported kNone.
  ReplacementFile::Step failed = ReplacementFile::Step::kRename;
  ASSERT_EQ(replace(true, &failed), 0);
  EXPECT_EQ(failed, ReplacementFile::Step::kNone);
  EXPECT_EQ(readFile(target_), "new contents");
  EXPECT_EQ(modeOf(target_), 0640u);
  EXPECT_EQ(statOf(target_).st_uid, ::geteuid());
  EXPECT_FALSE(fileExists(temporary_));
  // Comparing whole lists also proves the counts: one directory flush and one temporary created.
  EXPECT_EQ(fault_.pathsOf("flushDirectory"), std::vector<std::string>{dir_.path()});
  EXPECT_EQ(fault_.pathsOf("createNew"), std::vector<std::string>{temporary_});
}

TEST_F(ReplacementFileTest, FlushesTheDirectoryOnlyWhenAsked) {
  ReplacementFile::Step failed;
  ASSERT_EQ(replace(false, &failed), 0);
  EXPECT_EQ(readFile(target_), "new contents");
  EXPECT_TRUE(fault_.pathsOf("flushDirectory").empty());
}

TEST_F(ReplacementFileTest, EveryFailingStepLeavesTheTargetAndNoTemporary) {
  struct Case {
    const char* operation;
    bool shortWrite;  // two bytes written, and the call claims success
    int error;        // what the caller is told
    ReplacementFile::Step step;
  };
  using Step = ReplacementFile::Step;
  // The steps are listed in the order a replacement takes them. A write that stores two bytes and
  // reports success must end as ENOSPC at kWrite, just like one that fails outright.
  const Case cases[] = {
      {"createNew", false, EACCES, Step::kCreate}, {"setFileOwner", false, EIO, Step::kOwner},
      {"setFileMode", false, EIO, Step::kMode},    {"write", false, ENOSPC, Step::kWrite},
      {"write", true, ENOSPC, Step::kWrite},       {"writeAt", false, ENOSPC, Step::kWrite},
      {"writeAt", true, ENOSPC, Step::kWrite},     {"flush", false, ENOSPC, Step::kFlush},
      {"close", false, EIO, Step::kClose},         {"renameReplace", false, EACCES, Step::kRename},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + (c.shortWrite ? " (short)" : ""));
    // Without this a fault or log entry from the previous case could leak into this one.
    fault_.clearFaults();
    fault_.clearLog();
    if (c.shortWrite) {
      fault_.shortWriteOperation(c.operation, 1, 2, 0);
    } else {
      // With no error given, FaultEnv picks one to suit the operation, which is what the table's
      // error column expects: EACCES for createNew, ENOSPC for write, EIO for close.
      fault_.failOperation(c.operation, 1);
    }
    ReplacementFile::Step failed = Step::kNone;
    EXPECT_EQ(replace(true, &failed), c.error);
    EXPECT_EQ(failed, c.step);
    EXPECT_EQ(readFile(target_), "old contents");
    EXPECT_EQ(modeOf(target_), 0640u);
    EXPECT_FALSE(fileExists(temporary_));
    // Listing the directory also catches a temporary left under some other name than the expected
    // one.
    EXPECT_EQ(testing::listDir(dir_.path()), std::vector<std::string>{"A.LMR"});
  }
}

// Here an error does not mean the target is unchanged: the rename has already happened, so callers
// have to tell this step from the earlier ones by failedStep().
TEST_F(ReplacementFileTest, AFailedDirectoryFlushComesAfterTheReplacement) {
  fault_.failOperation("flushDirectory", 1);
  ReplacementFile::Step failed;
  EXPECT_EQ(replace(true, &failed), ENOSPC);
  EXPECT_EQ(failed, ReplacementFile::Step::kFlushDirectory);
  EXPECT_EQ(readFile(target_), "new contents");
  EXPECT_FALSE(fileExists(temporary_));
}

TEST_F(ReplacementFileTest, GoingAwayBeforeTheRenameDeletesTheTemporary) {
  ScopedEnv scoped(&fault_);
  {
    ReplacementFile replacement(target_, ".new");
    ASSERT_EQ(replacement.create(FileAttributes{0600}), 0);
    ASSERT_EQ(replacement.write("half", 4), 0);
    EXPECT_TRUE(fileExists(temporary_));
  }
  // No commit was called, so leaving the scope is what closed and deleted the half-written file.
  EXPECT_FALSE(fileExists(temporary_));
  EXPECT_EQ(readFile(target_), "old contents");
  // A single entry shows that the handle was closed, and closed once.
  EXPECT_EQ(fault_.pathsOf("close"), std::vector<std::string>{temporary_});
}

TEST_F(ReplacementFileTest, ALeftoverTemporaryOrALinkInItsPlaceIsReplacedNotFollowed) {
  TempDir outside;
  const std::string elsewhere = outside.file("elsewhere");
  writeFile(elsewhere, "not the board's");
  // The rename at the end of the first round frees the temporary's name, without which symlink()
  // would fail with EEXIST in the second.
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "symbolic link" : "leftover file");
    if (link) {
      ASSERT_EQ(::symlink(elsewhere.c_str(), temporary_.c_str()), 0);
    } else {
      writeFile(temporary_, "left by a run that died");
    }
    ReplacementFile::Step failed;
    ASSERT_EQ(replace(false, &failed), 0);
    EXPECT_EQ(readFile(target_), "new contents");
    EXPECT_FALSE(isLink(target_));
    EXPECT_FALSE(fileExists(temporary_));
    // Had the link been followed, the new contents would have landed in this file outside the
    // directory.
    EXPECT_EQ(readFile(elsewhere), "not the board's");
    // Puts the old contents back, since otherwise the next round's check could pass without any
    // replacement having taken place.
    writeFile(target_, "old contents");
  }
}

TEST_F(ReplacementFileTest, KeepingTheFileOpenHandsItToTheCaller) {
  ScopedEnv scoped(&fault_);
  FileHandle file = kNoFile;
  {
    ReplacementFile replacement(target_, ".tmp");
    ASSERT_EQ(replacement.create(FileAttributes{0604}), 0);
    ASSERT_EQ(replacement.write("kept open", 9), 0);
    // On success the handle belongs to the caller. The block ends right after, so the reads below
    // also prove that the destructor leaves the handle open.
    ASSERT_EQ(replacement.commitKeepingOpen(true, &file), 0);
    EXPECT_TRUE(replacement.renamed());
  }
  ASSERT_NE(file, kNoFile);
  char buffer[9] = {};
  size_t got = 0;
  // Reading at offset 0 is independent of where the nine bytes written left the file position, and
  // shows that the handle can read as well as write.
  EXPECT_EQ(env()->readAt(file, 0, buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(std::string(buffer, got), "kept open");
  EXPECT_EQ(env()->close(file), 0);
  EXPECT_EQ(readFile(target_), "kept open");
  EXPECT_EQ(modeOf(target_), 0604u);
  EXPECT_FALSE(fileExists(target_ + ".tmp"));
}

TEST_F(ReplacementFileTest, AFailedRenameKeepsTheFileFromTheCaller) {
  ScopedEnv scoped(&fault_);
  fault_.failOperation("renameReplace", 1);
  FileHandle file = kNoFile;
  ReplacementFile replacement(target_, ".tmp");
  ASSERT_EQ(replacement.create(FileAttributes{0604}), 0);
  EXPECT_EQ(replacement.commitKeepingOpen(true, &file), EACCES);
  EXPECT_EQ(file, kNoFile);
  EXPECT_FALSE(replacement.renamed());
  // The replacement is still in scope here, so the failed commit itself removed the temporary, not
  // the destructor.
  EXPECT_FALSE(fileExists(target_ + ".tmp"));
  EXPECT_EQ(readFile(target_), "old contents");
}

TEST(ReplacementFileOwner, TheTargetsOwnerAndGroupWhereTheProcessMaySetThem) {
  TempDir dir;
  const std::string target = dir.file("Users");
  writeFile(target, "old");
  // Only the superuser can give the target foreign ids. Other users run the same steps with the
  // ids the file already has.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(target.c_str(), 12345, 23456), 0);
  }
  FileAttributes like;
  ASSERT_EQ(defaultEnv()->pathAttributes(target, &like), 0);
  ReplacementFile replacement(target, ".new");
  // The attributes were read from the old target beforehand, because the rename takes that file
  // out of its place.
  ASSERT_EQ(replacement.create(like), 0);
  ASSERT_EQ(replacement.write("new", 3), 0);
  ASSERT_EQ(replacement.commit(false), 0);
  EXPECT_EQ(statOf(target).st_uid, root ? 12345u : ::geteuid());
  // For an ordinary user the directory and the file were made by the same process, so they are
  // expected to share a group.
  EXPECT_EQ(statOf(target).st_gid, root ? 23456u : statOf(dir.path()).st_gid);
  EXPECT_EQ(readFile(target), "new");
}

TEST(ReplacementFileOwner, ARefusedOwnerIsNoError) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give a file away";
  // A process that may not give files away keeps going with its own ids.
  TempDir dir;
  // The child gives up its privileges before creating the file, so the directory must be writable
  // by everyone.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  // A superuser's setuid() cannot be undone, so it is done in a child and the test process keeps
  // its rights.
  const pid_t child = fork();
  if (child == 0) {
    // _exit ends the child without running destructors or the rest of the test program, so the
    // directory stays for the parent. Codes 10, 11 and 12 tell which step failed.
    if (::setuid(12345) != 0) _exit(10);  // an ordinary user from here on
    FileHandle f = kNoFile;
    if (defaultEnv()->createNew(dir.file("mine"), &f) != 0) _exit(11);
    // Giving the file to user 0 is refused by the system here, yet the call must return 0.
    if (defaultEnv()->setFileOwner(f, 0, 0) != 0) _exit(12);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code means something only if the child ended by exiting rather than by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The file still belongs to the child's user, so the refusal was passed over and not worked
  // around.
  EXPECT_EQ(statOf(dir.file("mine")).st_uid, 12345u);
}

// ---- Create or replace: a stale file that is a link -----------------------------

TEST(CreateOrReplace, AHardLinkIsUnlinkedNotCut) {
  TempDir dir;
  writeFile(dir.file("Users"), "the user base");
  // Both names now lead to one file, so truncating it through "Users.New" would empty "Users" too.
  ASSERT_EQ(::link(dir.file("Users").c_str(), dir.file("Users.New").c_str()), 0);
  FileHandle f = kNoFile;
  ASSERT_EQ(defaultEnv()->createOrReplace(dir.file("Users.New"), &f), 0);
  ASSERT_EQ(writeWhole(f, "fresh", 5), 0);
  EXPECT_EQ(defaultEnv()->close(f), 0);
  EXPECT_EQ(readFile(dir.file("Users")), "the user base");
  // A count of one shows that the stale name was unlinked and a separate file made in its place.
  EXPECT_EQ(statOf(dir.file("Users")).st_nlink, 1u);
  EXPECT_EQ(readFile(dir.file("Users.New")), "fresh");
}

TEST(CreateOrReplace, ASymbolicLinkIsRemovedNotFollowed) {
  TempDir dir;
  TempDir outside;
  const std::string elsewhere = outside.file("passwd");
  writeFile(elsewhere, "outside the board");
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
  const std::string dangling = outside.file("absent");
  // A followed link would do different harm in each round: cut the existing file in the first,
  // create the absent one in the second.
  for (const std::string& to : {elsewhere, dangling}) {
    SCOPED_TRACE(to);
    ASSERT_EQ(::symlink(to.c_str(), dir.file("Users.New").c_str()), 0);
    FileHandle f = kNoFile;
    ASSERT_EQ(defaultEnv()->createOrReplace(dir.file("Users.New"), &f), 0);
    ASSERT_EQ(writeWhole(f, "records", 7), 0);
    EXPECT_EQ(defaultEnv()->close(f), 0);
    EXPECT_FALSE(isLink(dir.file("Users.New")));
    EXPECT_EQ(readFile(dir.file("Users.New")), "records");
    EXPECT_EQ(readFile(elsewhere), "outside the board");
    EXPECT_EQ(modeOf(elsewhere), 0644u);
    EXPECT_FALSE(fileExists(dangling));
    // Frees the name so that the next round can put its own link there.
    ASSERT_EQ(::unlink(dir.file("Users.New").c_str()), 0);
  }
}

TEST(CreateOrReplace, AFileLockedInThisProcessIsNeitherCutNorRemoved) {
  TempDir dir;
  const std::string path = dir.file("Users.New");
  writeFile(path, "records of another run");
  FileHandle held = kNoFile;
  ASSERT_EQ(defaultEnv()->openExisting(path, true, &held), 0);
  FileHandle f = kNoFile;
  // While held is open the file is refused with EWOULDBLOCK. The name, the bytes and the caller's
  // handle all stay as they were.
  EXPECT_EQ(defaultEnv()->createOrReplace(path, &f), EWOULDBLOCK);
  EXPECT_EQ(f, kNoFile);
  EXPECT_EQ(readFile(path), "records of another run");
  EXPECT_EQ(defaultEnv()->close(held), 0);
  // Once the lock is free the name goes and a fresh file takes it: another
  // name of the old file still holds its bytes.
  ASSERT_EQ(::link(path.c_str(), dir.file("other name").c_str()), 0);
  ASSERT_EQ(defaultEnv()->createOrReplace(path, &f), 0);
  // The second name keeps the old file alive, so its inode number cannot be reused and the
  // comparison is reliable.
  EXPECT_NE(statOf(path).st_ino, statOf(dir.file("other name")).st_ino);
  EXPECT_EQ(readFile(dir.file("other name")), "records of another run");
  EXPECT_EQ(statOf(path).st_size, 0);
  EXPECT_EQ(defaultEnv()->close(f), 0);
}

TEST(CreateNew, NeverFollowsASymbolicLink) {
  TempDir dir;
  TempDir outside;
  ASSERT_EQ(::symlink(outside.file("absent").c_str(), dir.file("new").c_str()), 0);
  FileHandle f = kNoFile;
  // The link points at nothing, yet the name itself is taken: an exclusive create fails with
  // EEXIST instead of making the file the link names.
  EXPECT_EQ(defaultEnv()->createNew(dir.file("new"), &f), EEXIST);
  EXPECT_EQ(f, kNoFile);
  EXPECT_FALSE(fileExists(outside.file("absent")));
}

// ---- Owner and mode calls ---------------------------------------------------------

TEST(Attributes, ReadFromAHandleAndAName) {
  TempDir dir;
  writeFile(dir.file("f"), "x");
  ASSERT_EQ(::chmod(dir.file("f").c_str(), 0751), 0);
  FileAttributes byName;
  ASSERT_EQ(defaultEnv()->pathAttributes(dir.file("f"), &byName), 0);
  EXPECT_EQ(byName.mode, 0751u);
  EXPECT_EQ(byName.owner, ::geteuid());
  EXPECT_EQ(byName.group, statOf(dir.file("f")).st_gid);
  FileHandle f = kNoFile;
  ASSERT_EQ(defaultEnv()->openExisting(dir.file("f"), false, &f), 0);
  FileAttributes byHandle;
  EXPECT_EQ(defaultEnv()->fileAttributes(f, &byHandle), 0);
  EXPECT_EQ(byHandle, byName);
  EXPECT_EQ(defaultEnv()->close(f), 0);

  ASSERT_EQ(::symlink(dir.file("f").c_str(), dir.file("link").c_str()), 0);
  // Unlikely values make it visible if a failing call writes to its output.
  FileAttributes untouched{0123, 7, 8};
  EXPECT_EQ(defaultEnv()->pathAttributes(dir.file("link"), &untouched), ELOOP);
  EXPECT_EQ(untouched, (FileAttributes{0123, 7, 8}));
  EXPECT_EQ(defaultEnv()->pathAttributes(dir.file("absent"), &untouched), ENOENT);
}

TEST(Attributes, SetByNameOnlyOnARegularFileNeverThroughALink) {
  TempDir dir;
  writeFile(dir.file("f"), "x");
  ASSERT_EQ(::chmod(dir.file("f").c_str(), 0644), 0);
  // kUnchangedId leaves owner and group alone, so this part needs no privileges.
  const FileAttributes like{0600, kUnchangedId, kUnchangedId};
  ASSERT_EQ(::symlink(dir.file("f").c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(defaultEnv()->setPathAttributes(dir.file("link"), like), ELOOP);
  EXPECT_EQ(modeOf(dir.file("f")), 0644u);
  std::filesystem::create_directory(dir.file("d"));
  const uint32_t directoryMode = modeOf(dir.file("d"));
  EXPECT_EQ(defaultEnv()->setPathAttributes(dir.file("d"), like), EINVAL);
  EXPECT_EQ(modeOf(dir.file("d")), directoryMode);
  EXPECT_EQ(defaultEnv()->setPathAttributes(dir.file("f"), like), 0);
  EXPECT_EQ(modeOf(dir.file("f")), 0600u);
  if (::geteuid() == 0) {
    // Linux clears the set-id bits when a file's owner changes, so the mode has to be applied
    // after the owner for 04750 to be read back.
    EXPECT_EQ(defaultEnv()->setPathAttributes(dir.file("f"), FileAttributes{04750, 12345, 54321}),
              0);
    EXPECT_EQ(statOf(dir.file("f")).st_uid, 12345u);
    EXPECT_EQ(statOf(dir.file("f")).st_gid, 54321u);
    EXPECT_EQ(modeOf(dir.file("f")), 04750u);  // the set-id bit survives the change of owner
  }
}

TEST(Attributes, EveryNewCallIsAFaultPoint) {
  TempDir dir;
  writeFile(dir.file("f"), "x");
  FaultEnv fault;
  FileHandle f = kNoFile;
  // Opened before any fault is armed, to have a valid handle for the calls that take one.
  ASSERT_EQ(fault.openExisting(dir.file("f"), false, &f), 0);
  FileAttributes a;
  // The third argument replaces the operation's usual error, as EPERM does for setFileOwner below.
  fault.failOperation("fileAttributes", 1, EIO);
  fault.failOperation("pathAttributes", 1, EIO);
  fault.failOperation("setFileOwner", 1, EPERM);
  fault.failOperation("setPathAttributes", 1, EIO);
  fault.failOperation("judgeLink", 1, EIO);
  EXPECT_EQ(fault.fileAttributes(f, &a), EIO);
  EXPECT_EQ(fault.pathAttributes(dir.file("f"), &a), EIO);
  EXPECT_EQ(fault.setFileOwner(f, kUnchangedId, kUnchangedId), EPERM);
  EXPECT_EQ(fault.setPathAttributes(dir.file("f"), a), EIO);
  Env::LinkVerdict verdict;
  EXPECT_EQ(fault.judgeLink(dir.file("f"), f, &verdict, nullptr), EIO);
  // The call was given only a handle and it failed, yet the log holds the file's path.
  EXPECT_EQ(fault.pathsOf("setFileOwner"), std::vector<std::string>{dir.file("f")});
  EXPECT_EQ(fault.pathsOf("setPathAttributes"), std::vector<std::string>{dir.file("f")});
  EXPECT_EQ(fault.close(f), 0);
}

// ---- Whole writes -------------------------------------------------------------------

TEST(WholeWrite, AShortWriteWithoutAnErrorIsAFullDisk) {
  TempDir dir;
  FaultEnv fault;
  ScopedEnv scoped(&fault);
  FileHandle f = kNoFile;
  ASSERT_EQ(env()->createNew(dir.file("f"), &f), 0);
  // Calls are counted separately for each operation: the first write stores 2 bytes, the first
  // writeAt 3, and the second write 1 byte along with EIO.
  fault.shortWriteOperation("write", 1, 2, 0);
  fault.shortWriteOperation("writeAt", 1, 3, 0);
  fault.shortWriteOperation("write", 2, 1, EIO);
  // The missing bytes are not retried. A retry would be the second write, use up its fault and
  // return EIO here instead of ENOSPC.
  EXPECT_EQ(writeWhole(f, "abcdef", 6), ENOSPC);
  EXPECT_EQ(writeWholeAt(f, 10, "ghijkl", 6), ENOSPC);
  // When the short write does carry an error, that error is passed on unchanged.
  EXPECT_EQ(writeWhole(f, "mnop", 4), EIO);
  EXPECT_EQ(writeWhole(f, "qr", 2), 0);
  EXPECT_EQ(writeWholeAt(f, 20, "st", 2), 0);
  // Nothing to write counts as success, not as a short write.
  EXPECT_EQ(writeWhole(f, "", 0), 0);
  EXPECT_EQ(env()->close(f), 0);
}

}  // namespace
}  // namespace winnow
