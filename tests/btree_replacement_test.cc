// The index file rewritten in place: the new tree takes the old file's
// owner and mode, and a failure while the new file gets them leaves the
// old index and no temporary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "btree/format.h"
#include "btree/index.h"
#include "testing/fault_env.h"
#include "support/board_fixture.h"

namespace winnow {
namespace {

using btree::Index;
using btree::Status;

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// An index at `path` holding key "A", written in place and closed.
void makeIndex(const std::string& path) {
  std::unique_ptr<Index> index;
  ASSERT_TRUE(Index::make(path, &index).isOk());
  bool duplicate = true;
  ASSERT_TRUE(index->add(reinterpret_cast<const uint8_t*>("A"), 1, 7, &duplicate).isOk());
  ASSERT_TRUE(index->close().isOk());
}

// Opens the index at `path`, adds key "B" and flushes: the tree in the file
// is replaced by a new one.
Status addAndFlush(const std::string& path) {
  std::unique_ptr<Index> index;
  Status s = Index::open(path, &index);
  if (!s.isOk()) return s;
  bool duplicate = true;
  s = index->add(reinterpret_cast<const uint8_t*>("B"), 1, 8, &duplicate);
  if (s.isOk()) s = index->flush();
  return s;
}

TEST(IndexReplacement, TakesTheOldFilesOwnerAndMode) {
  testing::TempDir dir;
  const std::string path = dir.file("User.Name.Index");
  makeIndex(path);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 12345, 23456), 0);
  }
  const ino_t before = statOf(path).st_ino;

  ASSERT_TRUE(addAndFlush(path).isOk());

  const struct stat after = statOf(path);
  EXPECT_NE(after.st_ino, before) << "the tree was written to a new file";
  EXPECT_EQ(after.st_mode & 07777u, 0640u);
  if (root) {
    EXPECT_EQ(after.st_uid, 12345u);
    EXPECT_EQ(after.st_gid, 23456u);
  }
  EXPECT_FALSE(testing::fileExists(path + btree::kTemporarySuffix));
}

TEST(IndexReplacement, AFailureGivingTheOwnerOrModeLeavesTheOldIndex) {
  for (const char* step : {"fileAttributes", "setFileOwner", "setFileMode"}) {
    SCOPED_TRACE(step);
    testing::TempDir dir;
    const std::string path = dir.file("User.Name.Index");
    makeIndex(path);
    const std::string old = testing::readFile(path);
    FaultEnv fault;
    fault.failOperation(step, 1);
    ScopedEnv scoped(&fault);
    const Status s = addAndFlush(path);
    EXPECT_FALSE(s.isOk());
    EXPECT_TRUE(testing::readFile(path) == old);
    EXPECT_FALSE(testing::fileExists(path + btree::kTemporarySuffix));
  }
}

}  // namespace
}  // namespace winnow
