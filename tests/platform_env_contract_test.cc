// The contract of Env (src/platform/env.h) as every system's Env keeps it,
// through the operating system's own Env and nothing but files: the same
// cases run against the Linux Env and, in the Windows build, against the
// Windows one. What only one system has (FIFOs, links, owners, the rename
// fallbacks of Linux) is tested in platform_env_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/env.h"
#include "support/board_fixture.h"
#include "support/process.h"

namespace winnow {
namespace {

using testing::TempDir;

// Runs each case through defaultEnv() on real files in a temporary directory that the test makes
// for itself, so the tests share no state and can run in any order. Calls answer with 0 or an
// error number and deliver results through out-parameters, so a test presets an out-parameter to a
// value the right answer cannot be when it must prove that the call wrote it. Handles start as
// kNoFile, which shows whether a failed open delivered one. Lock refusals are compared through
// isLockError, because the contract allows either of two error numbers, and bytesOf reads a file
// back through the Env under test.
bool isLockError(int error) { return error == EWOULDBLOCK || error == EAGAIN; }

// The bytes of a file, read through the Env.
std::string bytesOf(Env* e, const std::string& path) {
  // A failed open gives a marker text that none of these tests writes to a file, so the comparison
  // in the caller fails with a readable message.
  FileHandle f = kNoFile;
  if (e->openReadOnly(path, &f) != 0) return "<unreadable>";
  // One read of at most 4096 bytes is enough for the short files here; a longer file would come
  // back cut. The string is then shrunk to the count the read reported.
  std::string bytes(4096, '\0');
  size_t got = 0;
  e->read(f, bytes.data(), bytes.size(), &got);
  e->close(f);
  bytes.resize(got);
  return bytes;
}

// The second open comes from the same process, so a lock that belongs to the process as a whole
// would not pass. The exclusion has to hang on the open handle and end with its close.
TEST(EnvContract, DenyReadAndWriteExcludesASecondSuchOpenUntilClosed) {
  Env* e = defaultEnv();
  TempDir dir;
  testing::writeFile(dir.file("a"), "abc");
  FileHandle first = kNoFile, second = kNoFile;
  ASSERT_EQ(e->openExisting(dir.file("a"), true, &first), 0);
  EXPECT_TRUE(isLockError(e->openExisting(dir.file("a"), true, &second)));
  // A refused open leaves the out-parameter as it was, so the caller has nothing to close.
  EXPECT_EQ(second, kNoFile);
  // createOrReplace takes the same lock first and leaves the file as it was.
  EXPECT_TRUE(isLockError(e->createOrReplace(dir.file("a"), &second)));
  // The old bytes prove the order inside createOrReplace: had it emptied the file before asking
  // for the lock, the refusal would come too late and the file would be empty.
  EXPECT_EQ(testing::readFile(dir.file("a")), "abc");
  ASSERT_EQ(e->close(first), 0);
  ASSERT_EQ(e->openExisting(dir.file("a"), true, &second), 0);
  EXPECT_EQ(e->close(second), 0);
  EXPECT_EQ(e->openExisting(dir.file("missing"), false, &second), ENOENT);
}

// The same path is tried both ways. createNew must stop at the existing name with EEXIST, and
// createOrReplace must then open that file with nothing left of its nine old bytes.
TEST(EnvContract, CreateNewNeverReplacesAndCreateOrReplaceStartsEmpty) {
  Env* e = defaultEnv();
  TempDir dir;
  testing::writeFile(dir.file("a"), "old bytes");
  FileHandle f = kNoFile;
  EXPECT_EQ(e->createNew(dir.file("a"), &f), EEXIST);
  EXPECT_EQ(testing::readFile(dir.file("a")), "old bytes");
  ASSERT_EQ(e->createOrReplace(dir.file("a"), &f), 0);
  // Preset to 99, so the 0 expected below can only have been written by fileSize.
  uint64_t size = 99;
  EXPECT_EQ(e->fileSize(f, &size), 0);
  EXPECT_EQ(size, 0u);
  size_t put = 0;
  EXPECT_EQ(e->write(f, "new", 3, &put), 0);
  EXPECT_EQ(put, 3u);
  EXPECT_EQ(e->close(f), 0);
  EXPECT_EQ(testing::readFile(dir.file("a")), "new");
}

// The file starts as 0123456789 and the position is set to 2. Writing XY at offset 8 makes it
// 01234567XY, reading two bytes at offset 0 gives 01, and the plain read that follows must still
// deliver 234 from offset 2.
TEST(EnvContract, PositionedReadsAndWritesLeaveThePositionAlone) {
  Env* e = defaultEnv();
  TempDir dir;
  FileHandle f = kNoFile;
  ASSERT_EQ(e->createNew(dir.file("a"), &f), 0);
  size_t n = 0;
  ASSERT_EQ(e->write(f, "0123456789", 10, &n), 0);
  ASSERT_EQ(e->seek(f, 2), 0);
  ASSERT_EQ(e->writeAt(f, 8, "XY", 2, &n), 0);
  char two[2];
  ASSERT_EQ(e->readAt(f, 0, two, 2, &n), 0);
  EXPECT_EQ(std::string(two, 2), "01");
  char next[3];
  ASSERT_EQ(e->read(f, next, 3, &n), 0);
  EXPECT_EQ(std::string(next, n), "234") << "the position stayed at 2";
  // A read at the end gives what there is, and 0 bytes past it.
  char tail[8];
  // Eight bytes are asked for at offset 8 of a ten-byte file. The call succeeds with a count of 2,
  // so a short count marks the end of the file and is no error.
  ASSERT_EQ(e->readAt(f, 8, tail, sizeof tail, &n), 0);
  EXPECT_EQ(std::string(tail, n), "XY");
  ASSERT_EQ(e->readAt(f, 100, tail, sizeof tail, &n), 0);
  EXPECT_EQ(n, 0u);
  // Lengthened with zero bytes, cut again.
  ASSERT_EQ(e->setFileSize(f, 12), 0);
  // Offsets 10 and 11 exist only since the file was lengthened from 10 to 12 bytes, so both must
  // read as zero.
  ASSERT_EQ(e->readAt(f, 10, tail, 2, &n), 0);
  EXPECT_EQ(std::string(tail, n), std::string(2, '\0'));
  ASSERT_EQ(e->setFileSize(f, 4), 0);
  EXPECT_EQ(e->flush(f), 0);
  EXPECT_EQ(e->close(f), 0);
  EXPECT_EQ(testing::readFile(dir.file("a")), "0123");
}

TEST(EnvContract, ReadOnlyOpensRefuseWritesAndWhatIsNoFile) {
  Env* e = defaultEnv();
  TempDir dir;
  testing::writeFile(dir.file("a"), "abc");
  testing::writeFile(dir.file("sub/b"), "b");
  FileHandle f = kNoFile;
  ASSERT_EQ(e->openReadOnly(dir.file("a"), &f), 0);
  // Preset to 7, so the 0 below shows that a refused write still reports its count.
  size_t put = 7;
  EXPECT_EQ(e->write(f, "X", 1, &put), EBADF);
  EXPECT_EQ(put, 0u);
  Env::FileType type = Env::FileType::kOther;
  EXPECT_EQ(e->fileType(f, &type), 0);
  EXPECT_EQ(type, Env::FileType::kRegular);
  EXPECT_EQ(e->close(f), 0);
  // Linux lets open() succeed on a directory when it is opened for reading alone, so the Env has
  // to look at what it opened to give this error.
  EXPECT_EQ(e->openReadOnly(dir.file("sub"), &f), EISDIR);
  EXPECT_EQ(e->openReadOnly(dir.file("missing"), &f), ENOENT);
  EXPECT_EQ(testing::readFile(dir.file("a")), "abc");
}

TEST(EnvContract, RenamesNeverReplaceUnlessAsked) {
  Env* e = defaultEnv();
  TempDir dir;
  testing::writeFile(dir.file("from"), "from");
  testing::writeFile(dir.file("to"), "to");
  // Both names are taken. After the refusal each file must still have its own bytes, so neither a
  // replacement nor a half-done move gets through.
  EXPECT_EQ(e->renameNoReplace(dir.file("from"), dir.file("to")), EEXIST);
  EXPECT_EQ(testing::readFile(dir.file("from")), "from");
  EXPECT_EQ(testing::readFile(dir.file("to")), "to");
  EXPECT_EQ(e->renameNoReplace(dir.file("from"), dir.file("free")), 0);
  EXPECT_FALSE(testing::fileExists(dir.file("from")));
  // Over a file another handle still reads: the reader keeps the old bytes.
  FileHandle reader = kNoFile;
  ASSERT_EQ(e->openReadOnly(dir.file("to"), &reader), 0);
  EXPECT_EQ(e->renameReplace(dir.file("free"), dir.file("to")), 0);
  char old[2];
  size_t got = 0;
  EXPECT_EQ(e->readAt(reader, 0, old, 2, &got), 0);
  EXPECT_EQ(std::string(old, got), "to");
  EXPECT_EQ(e->close(reader), 0);
  EXPECT_EQ(bytesOf(e, dir.file("to")), "from");
  // The listing shows that both source names are gone and that the renames left no helper file
  // behind.
  EXPECT_EQ(testing::listDir(dir.path()), std::vector<std::string>{"to"});
  EXPECT_EQ(e->flushDirectory(dir.path()), 0);
}

// A file held for its rename is renamed and deleted through its handle,
// only while the name given still leads to it.
TEST(EnvContract, HeldFilesAreRenamedAndDeletedOnlyUnderTheirOwnNames) {
  Env* e = defaultEnv();
  TempDir dir;
  testing::writeFile(dir.file("a"), "held");
  testing::writeFile(dir.file("taken"), "in the way");
  FileHandle held = kNoFile;
  // Failures come first: a missing name and a directory each give their own error and leave the
  // handle at kNoFile.
  EXPECT_EQ(e->openForRename(dir.file("missing"), &held), ENOENT);
  testing::writeFile(dir.file("sub/keep"), "x");
  EXPECT_EQ(e->openForRename(dir.file("sub"), &held), EISDIR);
  EXPECT_EQ(held, kNoFile);
  ASSERT_EQ(e->openForRename(dir.file("a"), &held), 0);
  // Others may still read it, sharing its deletion (on Windows an open
  // that does not share it is refused while it is held).
  EXPECT_EQ(bytesOf(e, dir.file("a")), "held");
  // The state is read through the handle. Size 4 is the length of "held", so the handle leads to
  // the file opened and not to the one in the way.
  FileState state;
  ASSERT_EQ(e->fileState(held, &state), 0);
  EXPECT_TRUE(state.regular);
  EXPECT_EQ(state.size, 4u);

  // The last argument says whether the target may be replaced. With false the taken name gives
  // EEXIST and both files stay; further down, true puts the held file in the place of the same
  // target.
  EXPECT_EQ(e->renameHeld(held, dir.file("a"), dir.file("taken"), false), EEXIST);
  EXPECT_EQ(bytesOf(e, dir.file("taken")), "in the way");
  ASSERT_EQ(e->renameHeld(held, dir.file("a"), dir.file("b"), false), 0);
  EXPECT_FALSE(testing::fileExists(dir.file("a")));
  EXPECT_EQ(bytesOf(e, dir.file("b")), "held");
  // The old name is gone, then another file's.
  EXPECT_EQ(e->renameHeld(held, dir.file("a"), dir.file("c"), false), ENOENT);
  // The held file is now called b. A name that leads nowhere gave ENOENT above; the same name
  // leading to a different file must give kStaleError, or the call would move a file the caller
  // does not hold.
  testing::writeFile(dir.file("a"), "another file");
  EXPECT_EQ(e->renameHeld(held, dir.file("a"), dir.file("c"), false), kStaleError);
  EXPECT_EQ(testing::readFile(dir.file("a")), "another file");
  ASSERT_EQ(e->renameHeld(held, dir.file("b"), dir.file("taken"), true), 0);
  EXPECT_EQ(bytesOf(e, dir.file("taken")), "held");
  EXPECT_FALSE(testing::fileExists(dir.file("b")));

  // The delete closes the handle, also when it is refused.
  EXPECT_EQ(e->deleteHeld(held, dir.file("a")), kStaleError);
  EXPECT_EQ(testing::readFile(dir.file("a")), "another file");
  // The refused delete has closed the handle, so the file has to be opened for rename again before
  // it can be deleted under its present name.
  ASSERT_EQ(e->openForRename(dir.file("taken"), &held), 0);
  ASSERT_EQ(e->deleteHeld(held, dir.file("taken")), 0);
  EXPECT_FALSE(testing::fileExists(dir.file("taken")));
  // The name is free at once.
  testing::writeFile(dir.file("taken"), "new");
  EXPECT_EQ(testing::readFile(dir.file("taken")), "new");
}

TEST(EnvContract, NamesAndIdentities) {
  Env* e = defaultEnv();
  TempDir dir;
  testing::writeFile(dir.file("a"), "abc");
  testing::writeFile(dir.file("sub/b"), "b");
  bool exists = false;
  // A missing name is an answer here, not a failure: the call returns 0 both times and the flag
  // tells the difference.
  EXPECT_EQ(e->pathExists(dir.file("a"), &exists), 0);
  EXPECT_TRUE(exists);
  EXPECT_EQ(e->pathExists(dir.file("none"), &exists), 0);
  EXPECT_FALSE(exists);
  // Two files are told apart by identity. The one read by name and the one read through an open
  // handle must agree for the same file, and the file in sub must differ.
  FileIdentity byName, byHandle, other;
  FileHandle f = kNoFile;
  ASSERT_EQ(e->identity(dir.file("a"), &byName), 0);
  ASSERT_EQ(e->openExisting(dir.file("a"), false, &f), 0);
  FileState handleState;
  EXPECT_EQ(e->fileState(f, &handleState), 0);
  byHandle = handleState.identity;
  EXPECT_EQ(byName, byHandle);
  EXPECT_EQ(e->identity(dir.file("sub/b"), &other), 0);
  EXPECT_NE(byName, other);
  FileState opened, named;
  EXPECT_EQ(e->fileState(f, &opened), 0);
  EXPECT_EQ(e->pathState(dir.file("a"), false, &named), 0);
  // sameFileUnchanged is given one state from the handle and one from the name. Nothing touched
  // the file between the two looks, so they must match.
  EXPECT_TRUE(opened.sameFileUnchanged(named));
  EXPECT_TRUE(named.regular);
  EXPECT_EQ(named.size, 3u);
  Env::LinkVerdict verdict = Env::LinkVerdict::kRefused;
  EXPECT_EQ(e->judgeLink(dir.file("a"), f, &verdict, nullptr), 0);
  EXPECT_EQ(verdict, Env::LinkVerdict::kNotALink);
  EXPECT_EQ(e->close(f), 0);
  EXPECT_EQ(e->deleteFile(dir.file("sub")), EISDIR);
  EXPECT_EQ(e->deleteFile(dir.file("a")), 0);
  EXPECT_EQ(e->deleteFile(dir.file("a")), ENOENT);
}

// Four entries end in the suffix in some mix of case, but D.LMR is a directory and drops out. Byte
// order puts A.LMR before b.lmr and c.Lmr, since capitals come before small letters in ASCII.
TEST(EnvContract, SearchesAreCaseBlindSortedAndPlainFilesOnly) {
  Env* e = defaultEnv();
  TempDir dir;
  for (const char* name : {"b.lmr", "A.LMR", "c.Lmr", "notes.txt"})
    testing::writeFile(dir.file(name), "x");
  testing::writeFile(dir.file("D.LMR/inside"), "a directory that matches");
  std::vector<std::string> found;
  SearchHandle search = kNoSearch;
  std::string name;
  ASSERT_EQ(e->findFirst(dir.path(), ".LMR", &search, &name), 0);
  // findFirst already delivers a name, so that name is stored before the first findNext.
  do found.push_back(name);
  while (e->findNext(search, &name) == 0);
  EXPECT_EQ(e->findClose(search), 0);
  EXPECT_EQ(found, (std::vector<std::string>{"A.LMR", "b.lmr", "c.Lmr"}));
  EXPECT_EQ(e->findFirst(dir.path(), ".NONE", &search, &name), ENOENT);
  EXPECT_EQ(e->checkDirectory(dir.path()), 0);
  EXPECT_EQ(e->checkDirectory(dir.file("missing")), ENOENT);
  EXPECT_EQ(e->checkDirectory(dir.file("notes.txt")), ENOTDIR);
}

TEST(EnvContract, DirectoriesOpenedByOneNameListAndDeleteInside) {
  Env* e = defaultEnv();
  TempDir dir;
  testing::writeFile(dir.file("board/tags/Jane Doe"), "tags");
  testing::writeFile(dir.file("board/tags/Bob"), "tags");
  testing::writeFile(dir.file("board/file"), "not a directory");
  // kNoFile as the parent stands for the working directory, so the test has to move into board for
  // the one-component names to be found.
  testing::ScopedChdir inBoard(dir.file("board"));
  FileHandle tags = kNoFile, none = kNoFile;
  for (const char* bad : {"", ".", "..", "tags/x", "tags\\x"}) {
    EXPECT_EQ(e->openDirectoryAt(kNoFile, bad, &none), EINVAL) << bad;
  }
  EXPECT_EQ(e->openDirectoryAt(kNoFile, "missing", &none), ENOENT);
  EXPECT_EQ(e->openDirectoryAt(kNoFile, "file", &none), ENOTDIR);
  ASSERT_EQ(e->openDirectoryAt(kNoFile, "tags", &tags), 0);
  Env::FileType type = Env::FileType::kOther;
  EXPECT_EQ(e->fileType(tags, &type), 0);
  EXPECT_EQ(type, Env::FileType::kDirectory);
  std::vector<std::string> names;
  EXPECT_EQ(e->listDirectoryAt(tags, [&](std::string_view n) { names.emplace_back(n); }), 0);
  // The names are sorted before the comparison because the order of a listing is not part of what
  // is tested.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Bob", "Jane Doe"}));
  EXPECT_EQ(e->deleteFileAt(tags, "Jane Doe"), 0);
  EXPECT_EQ(e->deleteFileAt(tags, "Jane Doe"), ENOENT);
  // The parent directory does hold a file of that name, so a call that followed the path would
  // delete it. The check at the end of the test finds it still there.
  EXPECT_EQ(e->deleteFileAt(tags, "../file"), EINVAL);
  EXPECT_EQ(e->close(tags), 0);
  EXPECT_EQ(testing::listDir("tags"), std::vector<std::string>{"Bob"});
  EXPECT_TRUE(testing::fileExists("file"));
}

TEST(EnvContract, TheRunLockBindsASecondLockUntilReleased) {
  Env* e = defaultEnv();
  TempDir dir;
  testing::writeFile(dir.file("Users"), "users");
  FileHandle lock = kNoFile, again = kNoFile;
  ASSERT_EQ(e->lockDirectory(dir.path(), &lock), 0);
  EXPECT_TRUE(isLockError(e->lockDirectory(dir.path(), &again)));
  // The directory is used as before while it is locked.
  SearchHandle search = kNoSearch;
  std::string name;
  // The lock binds other lockers, not users of the directory: searching, creating and renaming
  // inside it must work while it is held.
  EXPECT_EQ(e->findFirst(dir.path(), "Users", &search, &name), 0);
  EXPECT_EQ(e->findClose(search), 0);
  FileHandle f = kNoFile;
  EXPECT_EQ(e->createNew(dir.file("Users.New"), &f), 0);
  EXPECT_EQ(e->close(f), 0);
  EXPECT_EQ(e->renameNoReplace(dir.file("Users.New"), dir.file("Users.Next")), 0);
  EXPECT_EQ(e->close(lock), 0);
  ASSERT_EQ(e->lockDirectory(dir.path(), &again), 0);
  EXPECT_EQ(e->close(again), 0);
  EXPECT_EQ(e->lockDirectory(dir.file("Users"), &again), ENOTDIR);
}

TEST(EnvContract, MemoryIsZeroedAndNeverOfZeroBytes) {
  Env* e = defaultEnv();
  // A request for nothing gives null instead of a block of no bytes, so callers get one clear
  // answer.
  EXPECT_EQ(e->allocZeroed(0), nullptr);
  auto* block = static_cast<unsigned char*>(e->allocZeroed(1 << 20));
  ASSERT_NE(block, nullptr);
  bool zero = true;
  // The result is gathered in one flag, which avoids a separate expectation for each of the
  // 1,048,576 bytes.
  for (size_t i = 0; i < (1u << 20); ++i) zero = zero && block[i] == 0;
  EXPECT_TRUE(zero);
  e->freeMemory(block);
  EXPECT_EQ(e->allocZeroed(SIZE_MAX), nullptr);
}

// A directory opened by its path stays the one worked in: once its name is
// renamed and another directory takes it, every call through the handle
// reaches the directory opened, never the one now under the name. Windows
// joins names to the handle's final path and checks that it still names
// the directory; where the system does not follow the rename (wine), a
// call may refuse with kStaleError instead, and still reaches nothing else.
TEST(EnvContract, ADirectoryOpenedOnceIsWorkedInWhateverItsNameLeadsTo) {
  Env* e = defaultEnv();
  // True where the backslash separates names, as on Windows. Only there may a call answer
  // kStaleError; elsewhere each step below has to succeed.
  const bool mayRefuse = backslashIsSeparator();
  TempDir top;
  std::filesystem::create_directory(top.file("bases"));
  testing::writeFile(top.file("bases/A.LMR"), "judged");
  FileHandle dir = kNoFile;
  ASSERT_EQ(e->openDirectory(top.file("bases"), &dir), 0);
  // From here on the name bases leads to a second directory that also has an A.LMR. The contents
  // tell them apart: "judged" lies in the directory opened, "planted" in the newcomer.
  std::filesystem::rename(top.file("bases"), top.file("moved"));
  std::filesystem::create_directory(top.file("bases"));
  testing::writeFile(top.file("bases/A.LMR"), "planted");

  SearchHandle search = kNoSearch;
  std::string name;
  const int searched = e->findFirstAt(dir, ".LMR", &search, &name);
  if (!(mayRefuse && searched == kStaleError)) {
    ASSERT_EQ(searched, 0);
    EXPECT_EQ(name, "A.LMR");
    EXPECT_EQ(e->findNext(search, &name), ENOENT);
    e->findClose(search);
  }

  FileHandle file = kNoFile;
  const int opened = e->openExistingAt(dir, "A.LMR", /*denyReadWrite=*/true, &file);
  if (!(mayRefuse && opened == kStaleError)) {
    ASSERT_EQ(opened, 0);
    std::string bytes(16, '\0');
    size_t got = 0;
    EXPECT_EQ(e->read(file, bytes.data(), bytes.size(), &got), 0);
    EXPECT_EQ(bytes.substr(0, got), "judged");
    e->close(file);
  }

  FileHandle created = kNoFile;
  const int made = e->createNewAt(dir, "A.LMR.new", &created);
  if (!(mayRefuse && made == kStaleError)) {
    ASSERT_EQ(made, 0);
    size_t put = 0;
    EXPECT_EQ(e->write(created, "new", 3, &put), 0);
    e->close(created);
    EXPECT_EQ(e->createNewAt(dir, "A.LMR.new", &created), EEXIST);
    FileState state;
    ASSERT_EQ(e->pathStateAt(dir, "A.LMR.new", /*followLinks=*/false, &state), 0);
    EXPECT_TRUE(state.regular);
    EXPECT_EQ(state.size, 3u);
    EXPECT_EQ(e->pathStateAt(dir, "absent", /*followLinks=*/false, &state), ENOENT);
    // The link gives the judged bytes a second name before the rename replaces A.LMR. At the end
    // A.LMR must therefore hold "new" and A.LMR.Old "judged", both in the moved directory.
    EXPECT_EQ(e->linkAt(dir, "A.LMR", dir, "A.LMR.Old"), 0);
    EXPECT_EQ(e->linkAt(dir, "A.LMR", dir, "A.LMR.Old"), EEXIST);
    EXPECT_EQ(e->renameAt(dir, "A.LMR.new", dir, "A.LMR", /*replace=*/true), 0);
    EXPECT_EQ(e->flushOpenDirectory(dir), 0);
    std::string resolved;
    FileIdentity id;
    ASSERT_EQ(e->resolvePathAt(dir, "A.LMR", &resolved, &id), 0);
    FileIdentity named;
    ASSERT_EQ(e->identity(top.file("moved/A.LMR"), &named), 0);
    EXPECT_EQ(id, named);
    EXPECT_NE(resolved.find("moved"), std::string::npos) << resolved;
    EXPECT_EQ(bytesOf(e, top.file("moved/A.LMR")), "new");
    EXPECT_EQ(bytesOf(e, top.file("moved/A.LMR.Old")), "judged");
  }
  FileState state;
  EXPECT_EQ(e->pathStateAt(dir, "..", /*followLinks=*/false, &state), EINVAL);
  e->close(dir);

  EXPECT_EQ(bytesOf(e, top.file("bases/A.LMR")), "planted");
  // A single entry here shows that neither A.LMR.new nor A.LMR.Old was made in the directory that
  // took over the name.
  EXPECT_EQ(testing::listDir(top.file("bases")), std::vector<std::string>{"A.LMR"});
}

// A missing name and a plain file must be told apart by their errors, and neither may deliver a
// handle.
TEST(EnvContract, OpeningADirectoryByItsPathTellsWhatIsThere) {
  Env* e = defaultEnv();
  TempDir top;
  testing::writeFile(top.file("file"), "x");
  FileHandle dir = kNoFile;
  EXPECT_EQ(e->openDirectory(top.file("absent"), &dir), ENOENT);
  EXPECT_EQ(e->openDirectory(top.file("file"), &dir), ENOTDIR);
  EXPECT_EQ(dir, kNoFile);
}

}  // namespace
}  // namespace winnow
