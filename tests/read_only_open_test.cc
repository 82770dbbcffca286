// Opening for reading alone: the platform's openReadOnly, and an index the
// library opens read-only (scans and lookups work, nothing can be added,
// the file is never written).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "btree/check.h"
#include "btree/bplus.h"
#include "platform/env.h"
#include "testing/fault_env.h"
#include "support/btree_testing.h"
#include "support/process.h"

namespace winnow {
namespace {

using testing::TempDir;

TEST(OpenReadOnly, ReadsNeverWritesNeverCreates) {
  TempDir dir;
  testing::writeFile(dir.file("Users"), "sixteen bytes...");
  Env* e = defaultEnv();
  FileHandle f = kNoFile;
  // A failed open reports the system's error number and leaves the handle as it was, which is why
  // `f` starts as kNoFile.
  EXPECT_EQ(e->openReadOnly(dir.file("absent"), &f), ENOENT);
  EXPECT_EQ(f, kNoFile);
  EXPECT_FALSE(testing::fileExists(dir.file("absent")));

  ASSERT_EQ(e->openReadOnly(dir.file("Users"), &f), 0);
  char buffer[8];
  size_t got = 0;
  // Offset 8 skips "sixteen " and the eight-byte buffer takes exactly the rest, "bytes...".
  EXPECT_EQ(e->readAt(f, 8, buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(std::string(buffer, got), "bytes...");
  uint64_t size = 0;
  EXPECT_EQ(e->fileSize(f, &size), 0);
  EXPECT_EQ(size, 16u);
  size_t put = 0;
  // EBADF is what POSIX gives for writing to a descriptor opened for reading alone; the refusal
  // comes from the handle, not from the file's mode.
  EXPECT_EQ(e->writeAt(f, 0, "X", 1, &put), EBADF);
  EXPECT_EQ(e->close(f), 0);
  EXPECT_EQ(testing::readFile(dir.file("Users")), "sixteen bytes...");
}

TEST(OpenReadOnly, IsAFaultPointOfItsOwn) {
  TempDir dir;
  testing::writeFile(dir.file("Users"), "x");
  FaultEnv fault;
  FileHandle f = kNoFile;
  ASSERT_EQ(fault.openReadOnly(dir.file("Users"), &f), 0);
  EXPECT_EQ(fault.close(f), 0);
  // The open and the close are each counted, so the next open is call 3, the one told to fail
  // below.
  ASSERT_EQ(fault.callCount(), 2u);
  EXPECT_EQ(fault.calls()[0].operation, "openReadOnly");
  EXPECT_EQ(fault.calls()[0].path, dir.file("Users"));

  fault.failCall(3);
  f = kNoFile;
  EXPECT_EQ(fault.openReadOnly(dir.file("Users"), &f), EACCES);
  EXPECT_EQ(f, kNoFile);
}

TEST(ReadOnlyIndex, ScansAndLooksUpButAddsNothing) {
  TempDir dir;
  const std::string path = dir.file("User.Name.Index");
  // The offsets are one 1266-byte user record apart; the key whose adding is tried below would
  // take the third place, 2532.
  const testing::Entries entries = {{"5C7CFCB7", 0}, {"C34B50AC", 1266}};
  ASSERT_TRUE(testing::writeIndex(path, entries));
  const std::string before = testing::readFile(path);

  FaultEnv fault;
  // From here on the library's file calls are recorded by `fault`, which outlives the inner block
  // so that the check after it is recorded too.
  ScopedEnv scoped(&fault);
  {
    testing::ScopedLibrary lib;
    const BHandle index = OPENINDEX(lib.handle(), path.c_str(), kBplusReadOnly);
    ASSERT_NE(index, 0u);
    const BHandle key = INITKEY(lib.handle());
    ASSERT_NE(key, 0u);
    SETKEY(key, "C34B50AC");
    EXPECT_EQ(FINDKEY(lib.handle(), key, index), 1);
    EXPECT_EQ(testing::foundOffset(key), 1266u);

    SETKEY(key, "00000000");
    SETRECORDOFFSET(key, 2532);
    // The refusal must come from the add itself, with the reason kept for BPLUSLASTERROR, and the
    // scan that follows shows the index is still usable.
    EXPECT_EQ(ADDKEY(lib.handle(), key, index), -1);
    EXPECT_EQ(BPLUSLASTERROR(lib.handle()), EBADF);
    int32_t result = 0;
    const auto scanned = testing::scanIndex(lib.handle(), index, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(scanned.size(), 2u);
    // With nothing changed, a flush of a read-only index succeeds and must not cause a write.
    EXPECT_EQ(BUFFERFLUSH(lib.handle(), index), 1);
    DEINITKEY(lib.handle(), key);
    EXPECT_EQ(CLOSEINDEX(lib.handle(), index), 1);
  }
  // The check opens the file a second time, also for reading, which accounts for the second path
  // expected below.
  btree::CheckReport report;
  EXPECT_TRUE(btree::btreeCheckPath(path, &report).isOk());

  // Only reading opens, and nothing that writes or replaces a file.
  EXPECT_EQ(fault.pathsOf("openReadOnly"), (std::vector<std::string>{path, path}));
  for (const char* op : {"openExisting", "createOrReplace", "createNew", "write", "writeAt",
                         "renameReplace", "renameNoReplace", "setFileSize"}) {
    EXPECT_TRUE(fault.pathsOf(op).empty()) << op;
  }
  EXPECT_EQ(testing::readFile(path), before);
}

}  // namespace
}  // namespace winnow
