// The Linux Env against its contracts: path mapping, files and their
// sharing locks (seen from a second process), deletes, the non-replacing
// rename on each of its three ways, directory search, memory and the
// environment lookup.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/env_posix.h"
#include "testing/fault_env.h"
#include "support/env_testing.h"
#include "support/process.h"

namespace winnow {
namespace {

using testing::fileExists;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Tests PosixEnv on real files, links, FIFOs and processes, mostly through defaultEnv(), and
// through a PosixEnv of the test's own where its options, open searches or queued deletions
// matter. A FaultEnv stands in where a made-up environment or a failing call is needed. Lock tests
// need a second holder: LockingChild keeps a file locked in a forked process, and the run lock
// test forks a child of its own. The rename tests are one parameterised fixture run once for each
// way of renaming, and the search tests share findAll, which also checks how a search ends. Tests
// that use names of one component move into their temporary directory first, because kNoFile as
// the parent means the working directory.
bool isDirectory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// ---- Paths and the environment ----------------------------------------------

TEST(MapPath, TurnsEveryBackslashIntoASlash) {
  // Separators are replaced one for one, also at the end, and nothing else is tidied: the leading
  // dot, the spaces and the trailing separator stay.
  EXPECT_EQ(mapPath(".\\Message_Bases\\"), "./Message_Bases/");
  EXPECT_EQ(mapPath("System\\Offline_Tags\\Jane Doe"), "System/Offline_Tags/Jane Doe");
  EXPECT_EQ(mapPath("/srv/board/bases"), "/srv/board/bases");
  EXPECT_EQ(mapPath("Users"), "Users");
  EXPECT_EQ(mapPath(""), "");
  // 5000 characters exceed the usual Linux path limit of 4096, so this shows that the mapping
  // itself neither cuts nor refuses a long path.
  EXPECT_EQ(mapPath(std::string(5000, '\\')), std::string(5000, '/'));
}

TEST(FindEnvironmentVariable, FirstEntryWhoseNameMatchesWithoutCase) {
  FaultEnv fake;
  // Order and near misses matter here. xmsg comes before XMSG, so "first" wins for either
  // spelling; XXMSG has an empty value, which must come back as an empty string and not as null;
  // XMS and NOEQUALS have no equals sign and so are no variables.
  fake.setEnvironment({"PATH=/bin", "xmsg=first", "XMSG=second", "XXMSG=", "XMS", "NOEQUALS"});
  ScopedEnv scoped(&fake);
  ASSERT_NE(findEnvironmentVariable("XMSG"), nullptr);
  EXPECT_STREQ(findEnvironmentVariable("XMSG"), "first");
  EXPECT_STREQ(findEnvironmentVariable("Xmsg"), "first");
  EXPECT_STREQ(findEnvironmentVariable("XXMSG"), "");
  EXPECT_EQ(findEnvironmentVariable("XMS"), nullptr);  // no "=" follows
  // XM is merely the beginning of longer names. A comparison that stopped at the end of the name
  // asked for, without requiring the equals sign, would find one.
  EXPECT_EQ(findEnvironmentVariable("XM"), nullptr);
  EXPECT_EQ(findEnvironmentVariable("NOEQUALS"), nullptr);
  EXPECT_EQ(findEnvironmentVariable("TZ"), nullptr);
}

TEST(FindEnvironmentVariable, ReadsTheRealEnvironmentByDefault) {
  // No FaultEnv is installed, so the lookup goes to the process's own environment. The name is
  // asked for in small letters to show that case is ignored there too.
  testing::ScopedVariable v("WINNOW_TEST_VARIABLE", "here");
  EXPECT_STREQ(findEnvironmentVariable("winnow_test_variable"), "here");
}

TEST(SetEnv, InstallsAndRestores) {
  FaultEnv fake;
  // The default must be in force before the scope, the fake inside it and the default again after
  // it. Other tests rely on this when they install a FaultEnv.
  EXPECT_EQ(env(), defaultEnv());
  {
    ScopedEnv scoped(&fake);
    EXPECT_EQ(env(), &fake);
  }
  EXPECT_EQ(env(), defaultEnv());
  setEnv(&fake);
  // Null is the way back to the default Env, not a request to have none.
  setEnv(nullptr);
  EXPECT_EQ(env(), defaultEnv());
}

// ---- Files ----------------------------------------------------------------

TEST(Files, OpenExistingNeverCreates) {
  TempDir dir;
  FileHandle f = kNoFile;
  EXPECT_EQ(defaultEnv()->openExisting(dir.file("absent"), false, &f), ENOENT);
  // Asked both without and with the lock, because locking must not bring a file into being either.
  EXPECT_EQ(defaultEnv()->openExisting(dir.file("absent"), true, &f), ENOENT);
  EXPECT_EQ(f, kNoFile);
  EXPECT_FALSE(fileExists(dir.file("absent")));
}

TEST(Files, ReadWriteSeekSizeAndMode) {
  TempDir dir;
  Env* e = defaultEnv();
  FileHandle f = kNoFile;
  ASSERT_EQ(e->createNew(dir.file("data"), &f), 0);
  size_t n = 0;
  // This leaves the position at 11. The write at offset 0 then turns the text into "Jello world"
  // without moving the position.
  ASSERT_EQ(e->write(f, "hello world", 11, &n), 0);
  EXPECT_EQ(n, 11u);
  ASSERT_EQ(e->writeAt(f, 0, "J", 1, &n), 0);
  uint64_t size = 0;
  ASSERT_EQ(e->fileSize(f, &size), 0);
  EXPECT_EQ(size, 11u);

  char buf[32] = {};
  ASSERT_EQ(e->seek(f, 6), 0);
  ASSERT_EQ(e->read(f, buf, sizeof buf, &n), 0);
  EXPECT_EQ(std::string(buf, n), "world");  // a count below len: the end
  // A second read at the end succeeds with a count of 0, which is how a caller knows there is no
  // more.
  ASSERT_EQ(e->read(f, buf, sizeof buf, &n), 0);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(e->readAt(f, 0, buf, 5, &n), 0);
  EXPECT_EQ(std::string(buf, n), "Jello");

  // Cutting to 5 drops " world", and lengthening to 8 must bring zero bytes, not the old ones. The
  // expected string is built with its length, 8, since it would otherwise end at the first zero
  // byte.
  ASSERT_EQ(e->setFileSize(f, 5), 0);
  ASSERT_EQ(e->setFileSize(f, 8), 0);  // lengthened with zero bytes
  ASSERT_EQ(e->readAt(f, 0, buf, sizeof buf, &n), 0);
  EXPECT_EQ(std::string(buf, n), std::string("Jello\0\0\0", 8));

  // The mode is set and read back through the handle, and all its bits must return as they were
  // given.
  ASSERT_EQ(e->setFileMode(f, 0640), 0);
  FileAttributes attributes;
  ASSERT_EQ(e->fileAttributes(f, &attributes), 0);
  EXPECT_EQ(attributes.mode, 0640u);
  EXPECT_EQ(e->flush(f), 0);
  EXPECT_EQ(e->close(f), 0);
  // This works because nothing opens a descriptor between the two closes: the system hands a freed
  // number out again, and the second close would then hit another file.
  EXPECT_EQ(e->close(f), EBADF);  // the handle is gone
}

// A file at the size asked already is not cut at all: a file system that
// refuses a cut that cuts nothing (FAT through FUSE) must not fail the
// index's last step. Seen here in the file's modification time, which a
// cut sets even when the size stays.
TEST(Files, SetFileSizeToTheSizeItHasLeavesTheFileAlone) {
  TempDir dir;
  Env* e = defaultEnv();
  FileHandle f = kNoFile;
  ASSERT_EQ(e->createNew(dir.file("data"), &f), 0);
  size_t n = 0;
  ASSERT_EQ(e->write(f, "12345678", 8, &n), 0);
  constexpr time_t kLongAgo = 1000000000;  // a time no write of this test can have
  const struct timespec longAgo[2] = {{kLongAgo, 0}, {kLongAgo, 0}};
  // The time is set back after the write, since the write itself renews it. From here on just a
  // change made by setFileSize can move it.
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("data").c_str(), longAgo, 0), 0);
  ASSERT_EQ(e->setFileSize(f, 8), 0);
  struct stat st = {};
  ASSERT_EQ(::stat(dir.file("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8);
  EXPECT_EQ(st.st_mtim.tv_sec, kLongAgo);
  // The counter-check: if the time stayed old here as well, the test above would prove nothing
  // about cuts that were skipped.
  ASSERT_EQ(e->setFileSize(f, 4), 0);  // a real cut still cuts
  ASSERT_EQ(::stat(dir.file("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_NE(st.st_mtim.tv_sec, kLongAgo);
  EXPECT_EQ(e->close(f), 0);
}

// The write-back hint changes nothing that can be read, and a bad handle or
// range is ignored.
TEST(Files, StartWriteBackIsOnlyAHint) {
  TempDir dir;
  Env* e = defaultEnv();
  FileHandle f = kNoFile;
  ASSERT_EQ(e->createNew(dir.file("Users.New"), &f), 0);
  const std::string bytes(300000, 'u');
  size_t put = 0;
  ASSERT_EQ(e->write(f, bytes.data(), bytes.size(), &put), 0);
  // The hint returns nothing, so its effect can be judged only by what follows: the flush and the
  // close must still succeed and all 300000 bytes must be read back.
  e->startWriteBack(f, 0, bytes.size());
  e->startWriteBack(f, 1u << 20, 4096);          // beyond the end
  e->startWriteBack(f, UINT64_MAX, UINT64_MAX);  // not an offset at all
  e->startWriteBack(kNoFile, 0, 1);
  ASSERT_EQ(e->flush(f), 0);
  ASSERT_EQ(e->close(f), 0);
  EXPECT_EQ(readFile(dir.file("Users.New")), bytes);
}

// The refusal must come with EEXIST, without a handle and without touching the four bytes already
// there.
TEST(Files, CreateNewRefusesAnExistingFile) {
  TempDir dir;
  writeFile(dir.file("there"), "keep");
  FileHandle f = kNoFile;
  EXPECT_EQ(defaultEnv()->createNew(dir.file("there"), &f), EEXIST);
  EXPECT_EQ(f, kNoFile);
  EXPECT_EQ(readFile(dir.file("there")), "keep");
}

// The counterpart to the locked case further down: with nobody holding the file, its old contents
// go at once and the size is 0 before anything is written.
TEST(Files, CreateOrReplaceEmptiesAnUnlockedFile) {
  TempDir dir;
  writeFile(dir.file("Users.New"), "stale contents");
  FileHandle f = kNoFile;
  ASSERT_EQ(defaultEnv()->createOrReplace(dir.file("Users.New"), &f), 0);
  uint64_t size = 99;
  EXPECT_EQ(defaultEnv()->fileSize(f, &size), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(defaultEnv()->close(f), 0);
}

TEST(Files, BackslashPathsReachTheDisk) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("System"));
  FileHandle f = kNoFile;
  // The path mixes the slashes of the temporary directory with backslashes. On Linux a backslash
  // is an ordinary character in a name, so without the mapping this would make an oddly named file
  // beside the directory, and the check by slashes would not find it.
  ASSERT_EQ(defaultEnv()->createOrReplace(dir.path() + "\\System\\Jane Doe", &f), 0);
  EXPECT_EQ(defaultEnv()->close(f), 0);
  EXPECT_TRUE(fileExists(dir.file("System/Jane Doe")));
}

TEST(Files, OverLongNamesFailWithTheSystemsError) {
  TempDir dir;
  // The single component of 5000 characters is beyond what Linux accepts for a name or a path, so
  // each call below fails in the system and must hand its error on.
  const std::string longName = dir.file(std::string(5000, 'x'));
  FileHandle f = kNoFile;
  EXPECT_EQ(defaultEnv()->openExisting(longName, true, &f), ENAMETOOLONG);
  EXPECT_EQ(defaultEnv()->createOrReplace(longName, &f), ENAMETOOLONG);
  EXPECT_EQ(defaultEnv()->deleteFile(longName), ENAMETOOLONG);
  EXPECT_EQ(defaultEnv()->renameNoReplace(longName, dir.file("b")), ENAMETOOLONG);
  SearchHandle s = kNoSearch;
  std::string name;
  // The search is the exception: a directory it cannot open counts as nothing found.
  // checkDirectory is the call that tells the reason.
  EXPECT_EQ(defaultEnv()->findFirst(longName, ".LMR", &s, &name), ENOENT);
  EXPECT_EQ(f, kNoFile);
}

// Both opens are made here with the lock flag set. The second must fail at once rather than wait,
// since waiting for a lock held by the same thread would never end.
TEST(Files, DenyReadWriteExcludesASecondOpenInTheSameProcess) {
  TempDir dir;
  writeFile(dir.file("a.LMR"), "x");
  FileHandle first = kNoFile;
  FileHandle second = kNoFile;
  ASSERT_EQ(defaultEnv()->openExisting(dir.file("a.LMR"), true, &first), 0);
  EXPECT_EQ(defaultEnv()->openExisting(dir.file("a.LMR"), true, &second), EWOULDBLOCK);
  EXPECT_EQ(second, kNoFile);
  ASSERT_EQ(defaultEnv()->close(first), 0);
  ASSERT_EQ(defaultEnv()->openExisting(dir.file("a.LMR"), true, &second), 0);
  EXPECT_EQ(defaultEnv()->close(second), 0);
}

// A child process holds the file open with deny read and write until the
// parent tells it to let go.
class LockingChild {
 public:
  // Two pipes keep the processes in step. The child sends one byte over ready once it has tried
  // the lock, and the constructor waits for it, so locked() is settled when the object exists.
  // Over release nothing is ever sent: the parent's closing of its end is the signal to stop.
  explicit LockingChild(const std::string& path) {
    int ready[2];
    int release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);  // so that the parent's close reaches the child as EOF
      // Opened after the fork, so the lock is the child's own and not a handle shared with the
      // parent.
      FileHandle f = kNoFile;
      char status = defaultEnv()->openExisting(path, true, &f) == 0 ? 'L' : 'F';
      if (::write(ready[1], &status, 1) != 1) _exit(2);
      char go;
      // Blocks until the parent closes its end, when the read returns 0. A parent that dies closes
      // it too, so the child does not stay behind.
      if (::read(release[0], &go, 1) < 0) _exit(3);
      // _exit leaves without running exit handlers or writing out buffered output, both of which
      // the child has as copies from the parent's test run.
      _exit(0);  // the lock goes with the process
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char status = 0;
    // Counts as locked only if the byte arrives and is L. A child that ends early closes the pipe,
    // the read returns 0, and the result is false instead of a hang.
    locked_ = ::read(ready[0], &status, 1) == 1 && status == 'L';
    ::close(ready[0]);
  }
  // Closing release_ lets the child go, and waiting for it makes sure that it has ended, and its
  // lock with it, before the destructor returns. Code after the object's scope may therefore
  // expect the file to be free.
  ~LockingChild() {
    ::close(release_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  // The parent's write end of the release pipe. The child holds the file for as long as this stays
  // open.
  int release_ = -1;
  bool locked_ = false;
};

TEST(Files, ExclusiveOpenSeenFromAnotherProcess) {
  TempDir dir;
  const std::string path = dir.file("Users.New");
  writeFile(path, "records of another run");
  {
    // The inner scope is the time the lock is held. Its end runs the destructor, so the open after
    // it must succeed without retrying.
    LockingChild child(path);
    ASSERT_TRUE(child.locked());
    Env* e = defaultEnv();
    FileHandle f = kNoFile;
    EXPECT_EQ(e->openExisting(path, true, &f), EWOULDBLOCK);
    EXPECT_EQ(f, kNoFile);
    EXPECT_EQ(e->createOrReplace(path, &f), EWOULDBLOCK);
    EXPECT_EQ(f, kNoFile);
    // createOrReplace had to ask for the lock before emptying the file. Otherwise a second run
    // would wipe the records that the first one is still writing.
    EXPECT_EQ(readFile(path), "records of another run");  // not cut
    ASSERT_EQ(e->openExisting(path, false, &f), 0);       // deny none still works
    EXPECT_EQ(e->close(f), 0);
  }
  FileHandle f = kNoFile;
  ASSERT_EQ(defaultEnv()->openExisting(path, true, &f), 0);  // released
  EXPECT_EQ(defaultEnv()->close(f), 0);
}

// ---- Names ----------------------------------------------------------------

TEST(DeleteFile, MissingFileAndDirectoryFail) {
  TempDir dir;
  EXPECT_EQ(defaultEnv()->deleteFile(dir.file("absent")), ENOENT);
  std::filesystem::create_directory(dir.file("x.LMR"));
  // Here the test asks just for some failure; that the directory is still there afterwards is what
  // counts. Its name ends like a message base to show that the name makes no difference.
  EXPECT_NE(defaultEnv()->deleteFile(dir.file("x.LMR")), 0);
  EXPECT_TRUE(isDirectory(dir.file("x.LMR")));
  writeFile(dir.file("Users.Old"), "old");
  EXPECT_EQ(defaultEnv()->deleteFile(dir.file("Users.Old")), 0);
  EXPECT_FALSE(fileExists(dir.file("Users.Old")));
}

// Detached deletions: all of them done when the wait returns, including
// names that are missing or are directories (which stay), whether they were
// queued faster than the threads delete (more than the queue holds) or the
// Env goes away without waiting.
TEST(DeleteDetached, EveryNameIsTriedBeforeTheWaitReturns) {
  TempDir dir;
  testing::ScopedChdir enter(dir.path());
  // Three times what the queue holds, so that each half, one and a half times the limit, still
  // overfills it. The caller then has to cope with a full queue in both batches.
  constexpr int kFiles = static_cast<int>(PosixEnv::kDetachedQueueLimit) * 3;
  for (int i = 0; i < kFiles; ++i) writeFile("tags/t" + std::to_string(i), "tags");
  std::filesystem::create_directory("tags/kept");
  Env* e = defaultEnv();
  // Opened through the default Env and closed after the block, so the handle stays valid for as
  // long as the other Env's threads may be using it.
  FileHandle tags = kNoFile;
  ASSERT_EQ(e->openDirectoryAt(kNoFile, "tags", &tags), 0);
  {
    PosixEnv detached;
    // With an empty queue the wait must return at once instead of waiting for a deletion that
    // never comes.
    detached.awaitDetachedDeletes();  // nothing queued yet
    for (int i = 0; i < kFiles / 2; ++i) detached.deleteDetachedAt(tags, "t" + std::to_string(i));
    detached.deleteDetachedAt(tags, "absent");
    detached.deleteDetachedAt(tags, "kept");
    detached.awaitDetachedDeletes();
    for (int i = 0; i < kFiles / 2; ++i) EXPECT_FALSE(fileExists("tags/t" + std::to_string(i)));
    // The first name of the second half was not queued yet, so the first wait may not have removed
    // it.
    EXPECT_TRUE(fileExists("tags/t" + std::to_string(kFiles / 2)));
    // A second batch on the same Env, never waited for.
    for (int i = kFiles / 2; i < kFiles; ++i)
      detached.deleteDetachedAt(tags, "t" + std::to_string(i));
  }
  // The second batch was queued without a wait. These files can be gone for certain only if the
  // Env's destructor finished the queue before it returned.
  for (int i = kFiles / 2; i < kFiles; ++i) EXPECT_FALSE(fileExists("tags/t" + std::to_string(i)));
  EXPECT_TRUE(isDirectory("tags/kept"));
  EXPECT_EQ(e->close(tags), 0);
}

// Through a wrapper the deletions are the wrapper's own calls, at once and
// in order, so a test double counts and fails them like any other.
TEST(DeleteDetached, AWrapperSeesEachDeletionAsItIsAsked) {
  TempDir dir;
  testing::ScopedChdir enter(dir.path());
  writeFile("tags/a", "x");
  writeFile("tags/b", "x");
  FaultEnv e;
  FileHandle tags = kNoFile;
  ASSERT_EQ(e.openDirectoryAt(kNoFile, "tags", &tags), 0);
  // The second deletion is told to fail. So a goes and b stays, which shows that a detached
  // deletion on this Env is an ordinary deleteFileAt call that can be counted and made to fail.
  e.failOperation("deleteFileAt", 2);
  e.deleteDetachedAt(tags, "a");
  EXPECT_FALSE(fileExists("tags/a"));  // before any wait
  e.deleteDetachedAt(tags, "b");
  e.awaitDetachedDeletes();
  EXPECT_TRUE(fileExists("tags/b"));
  // The failed attempt is recorded as well, and each entry joins the directory's name to the
  // file's with a backslash.
  EXPECT_EQ(e.pathsOf("deleteFileAt"), (std::vector<std::string>{"tags\\a", "tags\\b"}));
  EXPECT_EQ(e.close(tags), 0);
}

TEST(ListDirectory, EveryNameOfEveryKindButTheDots) {
  TempDir dir;
  testing::ScopedChdir enter(dir.path());
  writeFile("d/Jane Doe", "tags");
  // Three dots are an ordinary file name. A filter that dropped whatever begins with a dot, or
  // consists of dots, would lose it.
  writeFile("d/...", "tags");
  std::filesystem::create_directory("d/sub");
  writeFile("d/sub/inner", "x");
  ASSERT_EQ(symlink("nowhere", "d/dangling"), 0);
  std::filesystem::create_directory("empty");
  Env* e = defaultEnv();
  std::vector<std::string> names;
  auto collect = [&names](std::string_view name) { names.emplace_back(name); };
  FileHandle d = kNoFile;
  ASSERT_EQ(e->openDirectoryAt(kNoFile, "d", &d), 0);
  ASSERT_EQ(e->listDirectoryAt(d, collect), 0);
  std::sort(names.begin(), names.end());
  // The link that leads nowhere and the directory are listed by name like files, but inner is not:
  // the listing does not go down into sub.
  EXPECT_EQ(names, (std::vector<std::string>{"...", "Jane Doe", "dangling", "sub"}));

  names.clear();
  FileHandle none = kNoFile;
  EXPECT_EQ(e->openDirectoryAt(kNoFile, "absent", &none), ENOENT);
  // The parent is an open directory this time, and the name below it is a plain file.
  EXPECT_EQ(e->openDirectoryAt(d, "Jane Doe", &none), ENOTDIR);
  EXPECT_EQ(e->close(d), 0);
  FileHandle empty = kNoFile;
  ASSERT_EQ(e->openDirectoryAt(kNoFile, "empty", &empty), 0);
  EXPECT_EQ(e->listDirectoryAt(empty, collect), 0);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(e->close(empty), 0);
}

// ---- The run lock, directories opened without following links, file types ----

// The lock binds another process and another lock in this one, creates
// nothing in the directory, and goes with its handle.
TEST(LockDirectory, OneHolderAtATime) {
  TempDir dir;
  writeFile(dir.file("Users"), "users");
  Env* e = defaultEnv();
  FileHandle lock = kNoFile;
  ASSERT_EQ(e->lockDirectory(dir.path(), &lock), 0);
  FileHandle second = kNoFile;
  // The trailing backslash is another spelling of the same directory. The lock must hold for the
  // directory itself, not for the text of its path.
  EXPECT_EQ(e->lockDirectory(dir.path() + "\\", &second), EWOULDBLOCK);
  EXPECT_EQ(second, kNoFile);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child has a copy of the parent's lock handle, but it opens the directory anew, and that
    // attempt must be refused. It reports by its exit status, since a failed expectation in the
    // child would not reach the parent's test result.
    FileHandle other = kNoFile;
    _exit(defaultEnv()->lockDirectory(dir.path(), &other) == EWOULDBLOCK ? 0 : 1);
  }
  int status = 0;
  // The child must have ended before the lock is closed below: until then it has a copy of the
  // handle, which could keep the directory locked.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process got the lock";
  // Users is still the one entry, so the lock is taken on the directory itself and not by means of
  // a lock file.
  EXPECT_EQ(testing::listDir(dir.path()), std::vector<std::string>{"Users"});

  EXPECT_EQ(e->close(lock), 0);
  ASSERT_EQ(e->lockDirectory(dir.path(), &second), 0);
  EXPECT_EQ(e->close(second), 0);

  second = kNoFile;
  EXPECT_EQ(e->lockDirectory(dir.file("absent"), &second), ENOENT);
  EXPECT_EQ(e->lockDirectory(dir.file("Users"), &second), ENOTDIR);
  EXPECT_EQ(second, kNoFile);
}

// One row for the two tests that open directories by name: the component asked for and the error
// expected. Both tests run the rows against the same kind of tree, and what differs is how links
// come out.
struct OpenAtCase {
  const char* name;
  int error;  // 0: opens
};

// One component at a time, never through a link, whatever the link leads
// to; names that are not one component are refused before the system sees
// them.
TEST(OpenDirectoryAt, OpensOnlyARealDirectoryNamedByOneComponent) {
  TempDir dir;
  testing::ScopedChdir enter(dir.path());
  std::filesystem::create_directories("System/Offline_Tags");
  writeFile("System/Offline_Tags/Jane Doe", "tags");
  writeFile("file", "x");
  std::filesystem::create_directory_symlink("System", "to a directory");
  std::filesystem::create_symlink("file", "to a file");
  std::filesystem::create_symlink("nowhere", "dangling");
  // Opening a FIFO for reading normally waits for a writer. None comes here, so a call that did
  // not insist on a directory could hang the test.
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  // The three links all give ELOOP, whether they lead to a directory, a file or nothing, because
  // the refusal comes from the link itself. The last five names are not one plain component, and
  // they give EINVAL although some of them would lead to real directories.
  const OpenAtCase cases[] = {
      {"System", 0},
      {"to a directory", ELOOP},
      {"to a file", ELOOP},
      {"dangling", ELOOP},
      {"file", ENOTDIR},
      {"fifo", ENOTDIR},
      {"absent", ENOENT},
      {"", EINVAL},
      {".", EINVAL},
      {"..", EINVAL},
      {"System/Offline_Tags", EINVAL},
      {"System\\Offline_Tags", EINVAL},
  };
  Env* e = defaultEnv();
  for (const OpenAtCase& c : cases) {
    SCOPED_TRACE(c.name);
    FileHandle opened = kNoFile;
    EXPECT_EQ(e->openDirectoryAt(kNoFile, c.name, &opened), c.error);
    if (c.error == 0) {
      EXPECT_NE(opened, kNoFile);
      EXPECT_EQ(e->close(opened), 0);
    } else {
      EXPECT_EQ(opened, kNoFile);
    }
  }

  // Below an open directory; a link further down is refused the same way.
  FileHandle system = kNoFile;
  ASSERT_EQ(e->openDirectoryAt(kNoFile, "System", &system), 0);
  // A link to the parent directory is the plainest way out of System. Opening it relative to the
  // handle must fail like a link at the top.
  std::filesystem::create_directory_symlink("..", "System/up");
  FileHandle tags = kNoFile;
  EXPECT_EQ(e->openDirectoryAt(system, "up", &tags), ELOOP);
  ASSERT_EQ(e->openDirectoryAt(system, "Offline_Tags", &tags), 0);
  // The parent is closed before the child directory is used, so the handle for tags has to stand
  // on its own.
  EXPECT_EQ(e->close(system), 0);
  std::vector<std::string> names;
  auto collect = [&names](std::string_view name) { names.emplace_back(name); };
  // Listed twice: each listing starts at the beginning.
  for (int round = 0; round < 2; ++round) {
    // Without a return to the start, the second round would find the directory already read to its
    // end and give no names.
    names.clear();
    ASSERT_EQ(e->listDirectoryAt(tags, collect), 0);
    EXPECT_EQ(names, std::vector<std::string>{"Jane Doe"});
  }
  EXPECT_EQ(e->close(tags), 0);
}

// The same through a link: a link to a directory opens that directory
// (the caller judges whether it may be followed), a directory opens as
// itself, and anything else, or a name of more than one component, fails.
TEST(OpenDirectoryFollowingAt, OpensTheDirectoryALinkLeadsTo) {
  TempDir dir;
  testing::ScopedChdir enter(dir.path());
  std::filesystem::create_directories("System/Offline_Tags");
  writeFile("file", "x");
  std::filesystem::create_directory_symlink("System", "to a directory");
  std::filesystem::create_symlink("file", "to a file");
  std::filesystem::create_symlink("nowhere", "dangling");
  // Compared with the table of the test above, the links now give what their targets give: the
  // directory opens, the file is ENOTDIR and the missing target ENOENT. The names that are not one
  // component are refused as before.
  const OpenAtCase cases[] = {
      {"System", 0},
      {"to a directory", 0},
      {"to a file", ENOTDIR},
      {"dangling", ENOENT},
      {"file", ENOTDIR},
      {"absent", ENOENT},
      {"", EINVAL},
      {".", EINVAL},
      {"..", EINVAL},
      {"System/Offline_Tags", EINVAL},
      {"System\\Offline_Tags", EINVAL},
  };
  Env* e = defaultEnv();
  FileState system;
  // Taken without following links, so this is the identity of the real System. Both rows that open
  // must arrive at it, one directly and one through the link.
  ASSERT_EQ(e->pathState("System", /*followLinks=*/false, &system), 0);
  for (const OpenAtCase& c : cases) {
    SCOPED_TRACE(c.name);
    FileHandle opened = kNoFile;
    EXPECT_EQ(e->openDirectoryFollowingAt(kNoFile, c.name, &opened), c.error);
    if (c.error == 0) {
      FileState state;
      ASSERT_EQ(e->fileState(opened, &state), 0);
      EXPECT_EQ(state.identity, system.identity);
      EXPECT_EQ(e->close(opened), 0);
    } else {
      EXPECT_EQ(opened, kNoFile);
    }
  }
  // Below an open directory.
  FileHandle base = kNoFile;
  ASSERT_EQ(e->openDirectoryAt(kNoFile, "System", &base), 0);
  // The link's text is relative, so it must be resolved inside System, where the link lies. In the
  // working directory there is no Offline_Tags.
  std::filesystem::create_directory_symlink("Offline_Tags", "System/tags");
  FileHandle tags = kNoFile;
  EXPECT_EQ(e->openDirectoryFollowingAt(base, "tags", &tags), 0);
  FileState viaLink;
  FileState real;
  ASSERT_EQ(e->fileState(tags, &viaLink), 0);
  ASSERT_EQ(e->pathState("System/Offline_Tags", /*followLinks=*/false, &real), 0);
  EXPECT_EQ(viaLink.identity, real.identity);
  EXPECT_EQ(e->close(tags), 0);
  EXPECT_EQ(e->close(base), 0);
}

// Deletions relative to the handle: they stay in the directory it was
// opened on even when its name now leads elsewhere, a link goes itself,
// and a directory or a name of more than one component never goes.
TEST(DeleteFileAt, DeletesInTheOpenedDirectoryOnly) {
  TempDir dir;
  testing::ScopedChdir enter(dir.path());
  std::filesystem::create_directory("tags");
  std::filesystem::create_directory("tags/sub");
  writeFile("tags/Jane", "tags");
  writeFile("tags/John", "tags");
  writeFile("target", "kept");
  // The text leads one level up. Since tags is renamed in place to moved, the link still reaches
  // target afterwards, and a deletion that followed it would remove that file.
  std::filesystem::create_symlink("../target", "tags/link");
  Env* e = defaultEnv();
  FileHandle tags = kNoFile;
  ASSERT_EQ(e->openDirectoryAt(kNoFile, "tags", &tags), 0);
  // The name "tags" now leads to another directory with the same names.
  std::filesystem::rename("tags", "moved");
  std::filesystem::create_directory("tags");
  writeFile("tags/Jane", "planted");

  // Both directories have a Jane. The one in moved must go, because the handle was opened on that
  // directory, and the planted one must stay although it now has the old path.
  EXPECT_EQ(e->deleteFileAt(tags, "Jane"), 0);
  EXPECT_FALSE(fileExists("moved/Jane"));
  EXPECT_EQ(readFile("tags/Jane"), "planted");
  EXPECT_EQ(e->deleteFileAt(tags, "link"), 0);
  EXPECT_FALSE(std::filesystem::is_symlink("moved/link"));
  EXPECT_EQ(readFile("target"), "kept");
  // The second try finds nothing under the handle. The planted file of the same name would still
  // be there for a call that went by the path.
  EXPECT_EQ(e->deleteFileAt(tags, "Jane"), ENOENT);
  EXPECT_EQ(e->deleteFileAt(tags, "sub"), EISDIR);
  EXPECT_TRUE(isDirectory("moved/sub"));
  // The backslash counts as a separator here too. If it were taken as part of a name, the last
  // entry would give ENOENT instead of EINVAL.
  for (const char* bad : {"", ".", "..", "sub/x", "..\\target"}) {
    EXPECT_EQ(e->deleteFileAt(tags, bad), EINVAL) << bad;
  }
  EXPECT_EQ(readFile("target"), "kept");

  // Detached: done by the time the wait returns, relative to the handle too.
  {
    PosixEnv detached;
    detached.deleteDetachedAt(tags, "John");
    // A detached deletion returns no error, so the refusal can be seen only in target still being
    // there after the wait.
    detached.deleteDetachedAt(tags, "../target");
    detached.deleteDetachedAt(tags, "absent");
    detached.awaitDetachedDeletes();
  }
  EXPECT_FALSE(fileExists("moved/John"));
  EXPECT_EQ(readFile("target"), "kept");
  EXPECT_EQ(e->close(tags), 0);
}

TEST(FileType, OfOpenHandles) {
  TempDir dir;
  testing::ScopedChdir enter(dir.path());
  writeFile("Users", "users");
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  // openExisting follows this link, so the type must be that of the device, which is neither a
  // regular file nor a directory.
  std::filesystem::create_symlink("/dev/zero", "zero");
  std::filesystem::create_directory("dir");
  Env* e = defaultEnv();
  struct Case {
    const char* name;
    Env::FileType type;
  };
  for (const Case& c : {Case{"Users", Env::FileType::kRegular}, Case{"fifo", Env::FileType::kOther},
                        Case{"zero", Env::FileType::kOther}}) {
    SCOPED_TRACE(c.name);
    FileHandle file = kNoFile;
    ASSERT_EQ(e->openExisting(c.name, false, &file), 0);
    // Preset to a type that no row of the table expects, so a call that left it alone would fail
    // the comparison.
    Env::FileType type = Env::FileType::kDirectory;
    EXPECT_EQ(e->fileType(file, &type), 0);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(e->close(file), 0);
  }
  FileHandle opened = kNoFile;
  ASSERT_EQ(e->openDirectoryAt(kNoFile, "dir", &opened), 0);
  Env::FileType type = Env::FileType::kRegular;
  EXPECT_EQ(e->fileType(opened, &type), 0);
  EXPECT_EQ(type, Env::FileType::kDirectory);
  EXPECT_EQ(e->close(opened), 0);
  EXPECT_EQ(e->fileType(kNoFile, &type), EBADF);
}

// Runs each rename test with a PosixEnv bound to one way of renaming, given as the test's
// parameter. The tests state the same outcome for all the ways, so a fallback may not differ in
// what it refuses or in the error it reports. Each test gets a new Env and a new directory.
class RenameNoReplace : public ::testing::TestWithParam<RenameWay> {
 protected:
  RenameNoReplace() : env_(PosixEnvOptions{GetParam()}) {}
  PosixEnv env_;
  TempDir dir_;
};

TEST_P(RenameNoReplace, MovesTheFileWhenTheTargetIsAbsent) {
  writeFile(dir_.file("Users.New"), "new records");
  // The identity is taken before and after the move. Equal values show that the file itself got
  // the new name, and not a copy of its bytes.
  FileIdentity before;
  ASSERT_EQ(env_.identity(dir_.file("Users.New"), &before), 0);
  ASSERT_EQ(env_.renameNoReplace(dir_.file("Users.New"), dir_.path() + "\\Users"), 0);
  EXPECT_FALSE(fileExists(dir_.file("Users.New")));
  EXPECT_EQ(readFile(dir_.file("Users")), "new records");
  FileIdentity after;
  ASSERT_EQ(env_.identity(dir_.file("Users"), &after), 0);
  EXPECT_EQ(before, after);
}

// An ordinary rename would replace the target without a word. Here both names must keep their own
// contents.
TEST_P(RenameNoReplace, NeverReplacesAFile) {
  writeFile(dir_.file("Users.New"), "new");
  writeFile(dir_.file("Users"), "current");
  EXPECT_EQ(env_.renameNoReplace(dir_.file("Users.New"), dir_.file("Users")), EEXIST);
  EXPECT_EQ(readFile(dir_.file("Users.New")), "new");
  EXPECT_EQ(readFile(dir_.file("Users")), "current");
}

TEST_P(RenameNoReplace, NeverReplacesADirectory) {
  writeFile(dir_.file("Users.New"), "new");
  std::filesystem::create_directory(dir_.file("Users"));
  // A plain rename of a file onto a directory fails with EISDIR on Linux. The contract asks for
  // EEXIST whatever kind of thing has the name.
  EXPECT_EQ(env_.renameNoReplace(dir_.file("Users.New"), dir_.file("Users")), EEXIST);
  EXPECT_EQ(readFile(dir_.file("Users.New")), "new");
  EXPECT_TRUE(isDirectory(dir_.file("Users")));
  // The file must not have been moved into the directory either, as the mv command would do.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.file("Users")));
}

// A test for existence that follows links would find nothing under this name and let the rename
// replace the link. What counts is that the name is taken.
TEST_P(RenameNoReplace, NeverReplacesASymbolicLinkThatLeadsNowhere) {
  writeFile(dir_.file("Users.New"), "new");
  ASSERT_EQ(symlink("nowhere", dir_.file("Users").c_str()), 0);
  EXPECT_EQ(env_.renameNoReplace(dir_.file("Users.New"), dir_.file("Users")), EEXIST);
  EXPECT_EQ(readFile(dir_.file("Users.New")), "new");
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.file("Users")));
}

// The target name must stay free after the failure, so no empty file may be made there to reserve
// it.
TEST_P(RenameNoReplace, MissingSourceFails) {
  EXPECT_EQ(env_.renameNoReplace(dir_.file("absent"), dir_.file("Users")), ENOENT);
  EXPECT_FALSE(fileExists(dir_.file("Users")));
}

// Adds one run of every test of the fixture for each way. The function names the runs, for example
// EveryWay/RenameNoReplace.NeverReplacesAFile/LinkUnlink, so that a failure shows the way at a
// glance. GoogleTest accepts letters, digits and underscores in these names.
INSTANTIATE_TEST_SUITE_P(EveryWay, RenameNoReplace,
                         ::testing::Values(RenameWay::kRenameat2, RenameWay::kLinkUnlink,
                                           RenameWay::kTestThenRename),
                         [](const ::testing::TestParamInfo<RenameWay>& info) {
                           switch (info.param) {
                             case RenameWay::kRenameat2:
                               return std::string("Renameat2");
                             case RenameWay::kLinkUnlink:
                               return std::string("LinkUnlink");
                             case RenameWay::kTestThenRename:
                               return std::string("TestThenRename");
                           }
                           // Reached only for a value outside the three cases; the function has to
                           // return a string on that path too.
                           return std::string("Unknown");
                         });

// The opposite of the fixture above: here the taken target is expected to go, and the temporary
// name must be gone with it.
TEST(RenameReplace, TakesThePlaceOfTheTarget) {
  TempDir dir;
  writeFile(dir.file("a.LMR.tmp"), "rewritten");
  writeFile(dir.file("a.LMR"), "original");
  EXPECT_EQ(defaultEnv()->renameReplace(dir.file("a.LMR.tmp"), dir.file("a.LMR")), 0);
  EXPECT_EQ(readFile(dir.file("a.LMR")), "rewritten");
  EXPECT_FALSE(fileExists(dir.file("a.LMR.tmp")));
}

TEST(Names, ExistsIdentityAndDirectoryFlush) {
  TempDir dir;
  Env* e = defaultEnv();
  // Starts as true, so the missing name has to be written as false by the call.
  bool exists = true;
  ASSERT_EQ(e->pathExists(dir.file("absent"), &exists), 0);
  EXPECT_FALSE(exists);
  ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
  ASSERT_EQ(e->pathExists(dir.file("dangling"), &exists), 0);
  EXPECT_TRUE(exists);  // a name, even one that leads nowhere
  writeFile(dir.file("Users"), "u");
  ASSERT_EQ(symlink("Users", dir.file("link").c_str()), 0);
  FileIdentity a, b, c;
  ASSERT_EQ(e->identity(dir.file("Users"), &a), 0);
  // identity follows the link, so link and Users count as the same file. pathExists above looked
  // at the name itself, which is why the dangling link existed.
  ASSERT_EQ(e->identity(dir.file("link"), &b), 0);
  ASSERT_EQ(e->identity(dir.path(), &c), 0);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == c);
  EXPECT_EQ(e->identity(dir.file("absent"), &a), ENOENT);
  EXPECT_EQ(e->flushDirectory(dir.path()), 0);
  EXPECT_EQ(e->flushDirectory(dir.file("absent")), ENOENT);
  // A plain file could be flushed as well, but the call is for directories and must say that this
  // is none.
  EXPECT_EQ(e->flushDirectory(dir.file("Users")), ENOTDIR);
}

TEST(Names, IdentityOfAnOpenFileIsThatOfItsName) {
  TempDir dir;
  Env* e = defaultEnv();
  writeFile(dir.file("A.LMR"), "a");
  writeFile(dir.file("B.LMR"), "b");
  ASSERT_EQ(symlink("A.LMR", dir.file("link.LMR").c_str()), 0);
  FileIdentity a, b;
  ASSERT_EQ(e->identity(dir.file("A.LMR"), &a), 0);
  ASSERT_EQ(e->identity(dir.file("B.LMR"), &b), 0);
  // The expected identity is a for A.LMR and for link.LMR, which leads to it, and b for B.LMR.
  for (const char* name : {"A.LMR", "link.LMR", "B.LMR"}) {
    FileHandle f = kNoFile;
    ASSERT_EQ(e->openExisting(dir.file(name), false, &f), 0) << name;
    FileState opened;
    EXPECT_EQ(e->fileState(f, &opened), 0) << name;
    EXPECT_EQ(opened.identity, std::string(name) == "B.LMR" ? b : a) << name;
    EXPECT_FALSE(opened.link) << name;  // the file opened, never the link
    EXPECT_EQ(e->close(f), 0);
  }
  FileState none;
  EXPECT_EQ(e->fileState(kNoFile, &none), EBADF);
}

// The owner rule: a name that is no link, a link of the owner of what it
// leads to, and (as root) a link of another account to root's file; each
// judged as the name itself, also with a trailing separator, and about the
// very file opened through it.
TEST(JudgeLink, FollowsALinkOnlyWhenItsOwnerIsRootOrTheOwnerOfWhatItLeadsTo) {
  TempDir dir;
  Env* e = defaultEnv();
  using Verdict = Env::LinkVerdict;
  writeFile(dir.file("A.LMR"), "a");
  std::filesystem::create_directory(dir.file("bases"));
  ASSERT_EQ(symlink("A.LMR", dir.file("own.LMR").c_str()), 0);
  ASSERT_EQ(symlink("bases", dir.file("link").c_str()), 0);
  // The temporary directory may itself lie behind a link, so the expected path is resolved in the
  // same way instead of being put together from dir.path().
  const std::string real = std::filesystem::canonical(dir.file("A.LMR")).string();
  struct Case {
    std::string name;
    Verdict verdict;
    std::string target;
  };
  // The rows with a trailing backslash matter most: Linux follows a link whose path ends in a
  // slash, so the separator has to be taken off before the name is looked at, or link would be
  // judged as the directory bases.
  const std::vector<Case> cases = {
      {dir.file("A.LMR"), Verdict::kNotALink, real},
      {dir.file("own.LMR"), Verdict::kFollowed, real},
      {dir.path() + "\\link\\", Verdict::kFollowed,
       std::filesystem::canonical(dir.file("bases")).string()},
      {dir.path() + "\\bases\\", Verdict::kNotALink,
       std::filesystem::canonical(dir.file("bases")).string()},
  };
  for (const Case& c : cases) {
    Verdict verdict = Verdict::kRefused;
    std::string target;
    ASSERT_EQ(e->judgeLink(c.name, kNoFile, &verdict, &target), 0) << c.name;
    EXPECT_EQ(verdict, c.verdict) << c.name;
    EXPECT_EQ(target, c.target) << c.name;
  }
  Verdict verdict = Verdict::kRefused;
  EXPECT_EQ(e->judgeLink(dir.file("absent"), kNoFile, &verdict, nullptr), ENOENT);
  ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
  // A link that leads nowhere has no owner of a target to compare with, so it gives the same error
  // as a missing name.
  EXPECT_EQ(e->judgeLink(dir.file("dangling"), kNoFile, &verdict, nullptr), ENOENT);

  // A handle opened through the name before it was changed: not this file.
  writeFile(dir.file("B.LMR"), "b");
  FileHandle opened = kNoFile;
  // The handle now holds A.LMR. While the link still leads there the judgement succeeds; once the
  // link is replaced by one to B.LMR, the name and the handle no longer mean the same file, and
  // the answer is ESTALE.
  ASSERT_EQ(e->openExisting(dir.file("own.LMR"), false, &opened), 0);
  EXPECT_EQ(e->judgeLink(dir.file("own.LMR"), opened, &verdict, nullptr), 0);
  ASSERT_EQ(::unlink(dir.file("own.LMR").c_str()), 0);
  ASSERT_EQ(symlink("B.LMR", dir.file("own.LMR").c_str()), 0);
  EXPECT_EQ(e->judgeLink(dir.file("own.LMR"), opened, &verdict, nullptr), ESTALE);
  EXPECT_EQ(e->close(opened), 0);

  if (::geteuid() != 0) return;  // only root can plant a link as another account
  // lchown changes the link itself, while chown would change B.LMR behind it. The link now belongs
  // to another account and its target to root, so it must be refused.
  ASSERT_EQ(::lchown(dir.file("own.LMR").c_str(), 65534, 65534), 0);
  // A refusal is a verdict and not an error, so the call returns 0. The caller's string must keep
  // its old text, so that no path is handed over for a link that may not be followed.
  std::string untouched = "untouched";
  ASSERT_EQ(e->judgeLink(dir.file("own.LMR"), kNoFile, &verdict, &untouched), 0);
  EXPECT_EQ(verdict, Verdict::kRefused);
  EXPECT_EQ(untouched, "untouched");
  // The target now has the same owner as the link, and nothing else has changed. The verdict turns
  // to kFollowed, which shows that the comparison of the owners decides it.
  ASSERT_EQ(::lchown(dir.file("B.LMR").c_str(), 65534, 65534), 0);
  ASSERT_EQ(e->judgeLink(dir.file("own.LMR"), kNoFile, &verdict, nullptr), 0);
  EXPECT_EQ(verdict, Verdict::kFollowed);
}

// The looks the owner rule is built from: a name itself (a link seen as
// one, also with a trailing separator), what it leads to, and the path it
// resolves to with the identity of what that path names.
TEST(Names, PathStateSeesTheLinkItselfAndResolvePathWhereItLeads) {
  TempDir dir;
  Env* e = defaultEnv();
  writeFile(dir.file("A.LMR"), "a");
  std::filesystem::create_directory(dir.file("bases"));
  ASSERT_EQ(symlink("A.LMR", dir.file("own.LMR").c_str()), 0);
  ASSERT_EQ(symlink("bases", dir.file("link").c_str()), 0);
  FileState state;
  ASSERT_EQ(e->pathState(dir.file("own.LMR"), /*followLinks=*/false, &state), 0);
  EXPECT_TRUE(state.link);
  EXPECT_FALSE(state.regular);
  // The owner reported is that of the link, which this process has just made. The owner rule needs
  // this value and not the owner of the target.
  EXPECT_EQ(state.owner, ::geteuid());
  ASSERT_EQ(e->pathState(dir.path() + "\\link\\", /*followLinks=*/false, &state), 0);
  EXPECT_TRUE(state.link);  // the name itself, not the directory
  FileState leads;
  // The same name looked at with followLinks set now describes A.LMR: a regular file, no link, and
  // of another kind than the first look gave.
  ASSERT_EQ(e->pathState(dir.file("own.LMR"), /*followLinks=*/true, &leads), 0);
  EXPECT_FALSE(leads.link);
  EXPECT_TRUE(leads.regular);
  EXPECT_NE(leads.kind, state.kind);
  FileIdentity a;
  ASSERT_EQ(e->identity(dir.file("A.LMR"), &a), 0);
  EXPECT_EQ(leads.identity, a);

  std::string resolved;
  FileIdentity named;
  ASSERT_EQ(e->resolvePath(dir.file("own.LMR"), &resolved, &named), 0);
  EXPECT_EQ(resolved, std::filesystem::canonical(dir.file("A.LMR")).string());
  EXPECT_EQ(named, a);
  ASSERT_EQ(e->resolvePath(dir.path() + "\\link\\", &resolved, &named), 0);
  EXPECT_EQ(resolved, std::filesystem::canonical(dir.file("bases")).string());
  ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
  EXPECT_EQ(e->resolvePath(dir.file("dangling"), &resolved, &named), ENOENT);
  // The link leads to itself, so it can never be resolved. The system gives up with ELOOP, which
  // tells it apart from a target that is missing.
  ASSERT_EQ(symlink("loop", dir.file("loop").c_str()), 0);
  EXPECT_EQ(e->resolvePath(dir.file("loop"), &resolved, &named), ELOOP);
}

TEST(Names, CheckDirectoryTellsWhyASearchCannotStart) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("empty"));
  writeFile(dir.file("plain"), "x");
  ASSERT_EQ(symlink("empty", dir.file("link").c_str()), 0);
  Env* e = defaultEnv();
  // Counted before the calls and again after them. Neither a directory that opens nor one that
  // fails may leave a descriptor behind.
  const size_t descriptors = testing::openDescriptorCount();
  EXPECT_EQ(e->checkDirectory(dir.file("empty")), 0);
  EXPECT_EQ(e->checkDirectory(dir.path() + "\\empty\\"), 0);
  EXPECT_EQ(e->checkDirectory(dir.file("link")), 0);
  EXPECT_EQ(e->checkDirectory(dir.file("absent")), ENOENT);
  EXPECT_EQ(e->checkDirectory(dir.file("plain")), ENOTDIR);
  EXPECT_EQ(e->checkDirectory(dir.path() + "\\plain\\"), ENOTDIR);
  EXPECT_EQ(testing::openDescriptorCount(), descriptors);
  // Permissions do not stop root, so the case is left out there. For other users this is where
  // checkDirectory says more than a search, which reports ENOENT for such a directory.
  if (geteuid() != 0) {
    std::filesystem::create_directory(dir.file("locked"));
    ASSERT_EQ(chmod(dir.file("locked").c_str(), 0), 0);
    EXPECT_EQ(e->checkDirectory(dir.file("locked")), EACCES);
  }
}

// ---- Directory search -------------------------------------------------------

std::vector<std::string> findAll(PosixEnv& e, const std::string& dir, const std::string& suffix,
                                 int* first) {
  // Runs one search from start to close and returns the names in the order they came. The result
  // of findFirst goes back through first, so a caller can tell a search that found nothing from
  // one that went through.
  std::vector<std::string> names;
  SearchHandle s = kNoSearch;
  std::string name;
  *first = e.findFirst(dir, suffix, &s, &name);
  // A failed start must not deliver a handle, so there is nothing to close on this path.
  if (*first != 0) {
    EXPECT_EQ(s, kNoSearch);
    return names;
  }
  do names.push_back(name);
  while (e.findNext(s, &name) == 0);
  EXPECT_EQ(e.findNext(s, &name), ENOENT);  // stays at the end
  EXPECT_EQ(e.findClose(s), 0);
  // The second close must be recognised as a handle that no longer exists, and must not disturb
  // other searches.
  EXPECT_EQ(e.findClose(s), EBADF);
  return names;
}

TEST(DirectorySearch, MatchesRegularFilesByCaseBlindSuffixInByteOrder) {
  TempDir dir;
  // The first three names match in any case. d.LMRX goes on after the suffix, LMR lacks the dot,
  // and f.lm stops short of it, so none of these may appear.
  for (const char* n : {"c.Lmr", "a.LMR", "b.lmr", "d.LMRX", "e.txt", "LMR", "f.lm"}) {
    writeFile(dir.file(n), "x");
  }
  std::filesystem::create_directory(dir.file("x.LMR"));
  // Links are judged by what they lead to: link.lmr reaches a regular file and is found, while the
  // link to a directory and the dangling one below are passed over although their names match.
  ASSERT_EQ(symlink("a.LMR", dir.file("link.lmr").c_str()), 0);
  ASSERT_EQ(symlink("x.LMR", dir.file("dirlink.LMR").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dir.file("dangling.LMR").c_str()), 0);

  // An Env of the test's own, so that openSearchCount counts no searches but this test's.
  PosixEnv e;
  const size_t descriptors = testing::openDescriptorCount();
  int first = -1;
  EXPECT_EQ(findAll(e, dir.path(), ".LMR", &first),
            (std::vector<std::string>{"a.LMR", "b.lmr", "c.Lmr", "link.lmr"}));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(e.openSearchCount(), 0u);
  EXPECT_EQ(testing::openDescriptorCount(), descriptors);
}

TEST(DirectorySearch, NothingFoundLeavesNothingOpen) {
  TempDir dir;
  writeFile(dir.file("a.LMRX"), "x");
  std::filesystem::create_directory(dir.file("x.LMR"));
  writeFile(dir.file("plain"), "x");

  PosixEnv e;
  const size_t descriptors = testing::openDescriptorCount();
  // The rows fail for different reasons, but the caller sees the same result for each: no names,
  // ENOENT, and no search or descriptor left open.
  struct Case {
    std::string dir;
    const char* why;
  } cases[] = {
      {dir.path(), "only non-matching names and a directory"},
      {dir.file("x.LMR"), "an empty directory"},
      {dir.file("absent"), "a missing directory"},
      {dir.file("plain"), "a file, not a directory"},
      {"", "an empty name"},
  };
  for (const Case& c : cases) {
    int first = 0;
    EXPECT_TRUE(findAll(e, c.dir, ".LMR", &first).empty()) << c.why;
    EXPECT_EQ(first, ENOENT) << c.why;
    EXPECT_EQ(e.openSearchCount(), 0u) << c.why;
  }
  EXPECT_EQ(testing::openDescriptorCount(), descriptors);
}

TEST(DirectorySearch, UnreadableDirectoryIsNotFound) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  TempDir dir;
  std::filesystem::create_directory(dir.file("locked"));
  writeFile(dir.file("locked/a.LMR"), "x");
  // With all permissions taken away the directory cannot be read, although it holds a file that
  // would match.
  ASSERT_EQ(chmod(dir.file("locked").c_str(), 0), 0);
  PosixEnv e;
  int first = 0;
  EXPECT_TRUE(findAll(e, dir.file("locked"), ".LMR", &first).empty());
  EXPECT_EQ(first, ENOENT);
  EXPECT_EQ(e.openSearchCount(), 0u);
}

TEST(DirectorySearch, BackslashDirectoryAndSearchesSideBySide) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("Message_Bases"));
  writeFile(dir.file("Message_Bases/one.LMR"), "1");
  writeFile(dir.file("Message_Bases/two.LMR"), "2");
  PosixEnv e;
  SearchHandle s1 = kNoSearch, s2 = kNoSearch;
  std::string n1, n2;
  // Both searches read the same directory under different spellings and with the suffix in
  // different case. They must not share a position.
  ASSERT_EQ(e.findFirst(dir.path() + "\\Message_Bases\\", ".lmr", &s1, &n1), 0);
  ASSERT_EQ(e.findFirst(dir.file("Message_Bases"), ".LMR", &s2, &n2), 0);
  EXPECT_NE(s1, s2);
  EXPECT_EQ(e.openSearchCount(), 2u);
  EXPECT_EQ(n1, "one.LMR");
  // The first search is moved on and closed while the second still stands at its first name. The
  // second must then go on to two.LMR undisturbed.
  EXPECT_EQ(e.findNext(s1, &n1), 0);
  EXPECT_EQ(n1, "two.LMR");
  EXPECT_EQ(e.findClose(s1), 0);
  EXPECT_EQ(e.findNext(s2, &n2), 0);
  EXPECT_EQ(n2, "two.LMR");
  EXPECT_EQ(e.findClose(s2), 0);
  EXPECT_EQ(e.openSearchCount(), 0u);
  // After the close the answer is EBADF. A search that is still open but has come to its end gives
  // ENOENT instead, so the two can be told apart.
  EXPECT_EQ(e.findNext(s1, &n1), EBADF);
}

// ---- Memory and console -------------------------------------------------------

TEST(Memory, ZeroBytesAndHugeRequestsFailWithoutThrowing) {
  Env* e = defaultEnv();
  EXPECT_EQ(e->allocZeroed(0), nullptr);
  // Sizes no system can provide must come back as null and not as an exception. With SIZE_MAX, a
  // size that is rounded up or added to would wrap round to a small number and wrongly succeed.
  EXPECT_EQ(e->allocZeroed(SIZE_MAX / 2), nullptr);
  EXPECT_EQ(e->allocZeroed(SIZE_MAX), nullptr);
  // Null must be accepted, so that a caller can free without testing whether the allocation
  // worked.
  e->freeMemory(nullptr);
}

TEST(Memory, BlocksAreZeroFilled) {
  Env* e = defaultEnv();
  const size_t size = 1 << 20;
  auto* block = static_cast<unsigned char*>(e->allocZeroed(size));
  ASSERT_NE(block, nullptr);
  size_t nonZero = 0;
  // The bytes that are not zero are counted, so a failure reports how many there are instead of
  // stopping at the first.
  for (size_t i = 0; i < size; ++i) nonZero += block[i] != 0;
  EXPECT_EQ(nonZero, 0u);
  block[size - 1] = 1;  // writable to the last byte
  e->freeMemory(block);
}

TEST(Console, WritesEveryByteToStandardOutput) {
  TempDir dir;
  const std::string path = dir.file("out");
  // Keeps the real standard output aside, so that it can be put back after the write.
  const int saved = dup(STDOUT_FILENO);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_GE(dup2(fd, STDOUT_FILENO), 0);
  // The descriptor is no longer needed: standard output now refers to the same open file and keeps
  // it open.
  close(fd);
  const char raw[] = "\33[1;37mWinnow\r\n\0end";
  // The text has a zero byte in the middle, so its length is taken from the array, less the
  // closing zero. A write that treated it as a C string would stop before "end".
  const std::string text(raw, sizeof raw - 1);
  defaultEnv()->writeConsole(text.data(), text.size());
  // Standard output is restored before the comparison, so that a failure message is not written
  // into the file under test.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  EXPECT_EQ(readFile(path), text);
}

}  // namespace
}  // namespace winnow
