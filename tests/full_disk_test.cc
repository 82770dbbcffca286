// A real full disk: a size-limited memory file system is mounted, a board
// whose "Users" fits but whose "Users.New" cannot be written beside it is
// put on it, and the real winnow binary packs it. The run must stop with
// exit code 4 and the error of the failed write, leave "Users" and the
// index as they were and leave nothing behind. Mounting needs root; without
// it the test is skipped with a message saying so.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pack/user_record.h"
#include "support/board_fixture.h"
#include "support/process.h"

namespace winnow {
namespace {

using testing::readFile;
using testing::writeFile;

// A mount for the lifetime of the object.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& dir, const char* size) : dir_(dir) {
    const std::string options = std::string("size=") + size;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

TEST(FullDisk, UsersNewThatDoesNotFitStopsTheRunWithCodeFour) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot mount a small file system for a full disk";
  testing::TempDir dir;
  SmallFileSystem disk(dir.path(), "2m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a 2 MiB tmpfs failed: " << disk.error();

  // 520 records: 1,825,200 bytes of "Users" fit in 2 MiB, but not the
  // 658,320 bytes of "Users.New" beside them. Every user is kept.
  std::vector<UserRecord> users;
  for (int i = 0; i < 520; ++i) {
    users.push_back(testing::makeUser("Caller " + std::to_string(i), "", "Somewhere", 10));
  }
  const std::string usersBytes = testing::usersFileBytes(users);
  const std::string index = "an index written by another program";
  const std::string lastRead(4 * 520, '\7');
  writeFile(dir.file("Users"), usersBytes);
  writeFile(dir.file("User.Name.Index"), index);
  writeFile(dir.file("Message_Bases/A.LMR"), lastRead);
  const std::vector<std::string> before = testing::listDir(dir.path());

  testing::ProcessResult r = testing::runProgram(
      WINNOW_BINARY, {"/Q"}, dir.path(),
      {{"XMSG", testing::kUnset}, {"XXMSG", testing::kUnset}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.exitCode, 4) << r.out;
  EXPECT_NE(r.out.find("Error 28 writing \"Users.New\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Packing Failed, User File Unchanged\n"), std::string::npos) << r.out;

  EXPECT_EQ(readFile(dir.file("Users")), usersBytes);
  EXPECT_EQ(readFile(dir.file("User.Name.Index")), index);
  EXPECT_EQ(readFile(dir.file("Message_Bases/A.LMR")), lastRead);
  // No "Users.New", no "User.New.Name.Index", nothing else.
  EXPECT_EQ(testing::listDir(dir.path()), before);
}

// The disk is full before the new index gets its first page: MAKEINDEX
// fails, and the file it had created goes with "Users.New".
TEST(FullDisk, NewIndexThatCannotBeMadeLeavesNoFileBehind) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot mount a small file system for a full disk";
  testing::TempDir dir;
  SmallFileSystem disk(dir.path(), "256k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a 256 KiB tmpfs failed: " << disk.error();

  const std::string usersBytes = testing::usersFileBytes(
      {testing::makeUser("Alice", "", "Avon"), testing::makeUser("Bob", "", "Bath")});
  const std::string index = "an index written by another program";
  writeFile(dir.file("Users"), usersBytes);
  writeFile(dir.file("User.Name.Index"), index);
  // Whatever room is left is taken, a byte at a time at the end.
  {
    FILE* filler = std::fopen(dir.file("filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    std::setvbuf(filler, nullptr, _IONBF, 0);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    while (std::fputc('f', filler) != EOF) {
    }
    std::fclose(filler);
  }
  const std::vector<std::string> before = testing::listDir(dir.path());

  testing::ProcessResult r = testing::runProgram(
      WINNOW_BINARY, {"/Q"}, dir.path(),
      {{"XMSG", testing::kUnset}, {"XXMSG", testing::kUnset}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.exitCode, 3) << r.out;
  EXPECT_NE(r.out.find("Error 28 creating \"User.New.Name.Index\"\n"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(dir.file("Users")), usersBytes);
  EXPECT_EQ(readFile(dir.file("User.Name.Index")), index);
  EXPECT_EQ(testing::listDir(dir.path()), before);
}

}  // namespace
}  // namespace winnow
