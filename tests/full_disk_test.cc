// A real full disk: a size-limited memory file system is mounted, a board
// whose "Users" fits but whose "Users.New" cannot be written beside it is
// put on it, and the real winnow binary packs it. The run must stop with
// exit code 4 and the error of the failed write, leave "Users" and the
// index as they were and leave nothing behind. Mounting needs root; without
// it the test is skipped with a message saying so.
//
// The Windows build mounts nothing: its small disks are FAT images that
// the script running its tests under wine mounts beforehand (through
// FUSE), one a test, named by WINNOW_SMALL_DISK_2M and
// WINNOW_SMALL_DISK_256K; without them the tests are skipped.
#include <gtest/gtest.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/mount.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pack/user_record.h"
#include "support/board_fixture.h"
#include "support/process.h"
#include "support/shown_codes.h"

namespace winnow {
namespace {

using testing::readFile;
using testing::writeFile;

#ifdef _WIN32
// A fresh directory on the small disk that `variable` names, for the
// lifetime of the object.
class SmallDisk {
 public:
  SmallDisk(const char* variable, const char*) {
    const char* mounted = std::getenv(variable);
    if (mounted == nullptr || *mounted == '\0') {
      error_ = std::string(variable) + " names no small disk";
      return;
    }
    dir_ = std::make_unique<testing::TempDir>(mounted, "winnow-full");
  }

  bool mounted() const { return dir_ != nullptr; }
  const std::string& error() const { return error_; }
  const testing::TempDir& dir() const { return *dir_; }

 private:
  std::unique_ptr<testing::TempDir> dir_;
  std::string error_;
};
#else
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

// A fresh directory with a memory file system of `size` mounted on it, for
// the lifetime of the object.
class SmallDisk {
 public:
  SmallDisk(const char*, const char* size) : disk_(dir_.path(), size) {}

  bool mounted() const { return disk_.mounted(); }
  const std::string& error() const { return disk_.error(); }
  const testing::TempDir& dir() const { return dir_; }

 private:
  testing::TempDir dir_;  // removed last,
  SmallFileSystem disk_;  // after the file system is gone
};
#endif

// Mounting needs the superuser; the Windows build's disks are mounted for it.
#ifdef _WIN32
#define SKIP_UNLESS_ABLE_TO_MOUNT() static_cast<void>(0)
#else
#define SKIP_UNLESS_ABLE_TO_MOUNT() \
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot mount a small file system for a full disk"
#endif

TEST(FullDisk, UsersNewThatDoesNotFitStopsTheRunWithCodeFour) {
  SKIP_UNLESS_ABLE_TO_MOUNT();
  const SmallDisk disk("WINNOW_SMALL_DISK_2M", "2m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a 2 MiB tmpfs failed: " << disk.error();
  const testing::TempDir& dir = disk.dir();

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
  EXPECT_NE(r.out.find(testing::errorPrefix(testing::kShownNoSpace) + "writing \"Users.New\"\n"),
            std::string::npos)
      << r.out;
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
  SKIP_UNLESS_ABLE_TO_MOUNT();
  const SmallDisk disk("WINNOW_SMALL_DISK_256K", "256k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a 256 KiB tmpfs failed: " << disk.error();
  const testing::TempDir& dir = disk.dir();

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
  EXPECT_NE(r.out.find(testing::errorPrefix(testing::kShownNoSpace) +
                       "creating \"User.New.Name.Index\"\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(readFile(dir.file("Users")), usersBytes);
  EXPECT_EQ(readFile(dir.file("User.Name.Index")), index);
  EXPECT_EQ(testing::listDir(dir.path()), before);
}

}  // namespace
}  // namespace winnow
