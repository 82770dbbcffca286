// The numbers of "Error %d" lines and the names a run can work with: the
// error itself on Linux; on Windows the system's own codes (2 not found,
// 3 no such directory, 32 a sharing violation, 112 a full disk, 1113 a name
// the code page cannot hold), while the code goes on comparing errno
// values. On Windows a name that the ANSI code page cannot hold exactly is
// refused, never replaced by a look-alike, and a run that meets one in a
// message base stops before it changes anything.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "support/board_fixture.h"
#include "support/process.h"
#include "support/sweep_run.h"

namespace winnow {
namespace {

using testing::lastReadEntries;
using testing::makeUser;
using testing::TempDir;
using testing::writeFile;

// A board of ten users, all kept, with one message base.
void makeBoard(const std::string& dir) {
  std::vector<UserRecord> records;
  for (int i = 0; i < 10; ++i) {
    records.push_back(makeUser("User " + std::to_string(i), "", "Springfield", 10, 0, 0,
                               static_cast<uint32_t>(i + 1)));
  }
  writeFile(dir + "/Users", testing::usersFileBytes(records));
  writeFile(dir + "/User.Name.Index", "an index written by another program");
  writeFile(dir + "/Message_Bases/A.LMR", lastReadEntries(1, 10));
}

// The run whose write of "Users.New" fails as on a full disk: the fault
// is put on that call of a run made once without it.
testing::ChildRun runWithFullDisk(const testing::SweepDir& dirs) {
  testing::ChildPlan plan;
  plan.args = {"/E0"};
  plan.environment = {"TZ=UTC0"};
  plan.now = 1700000000;
  const std::string first = dirs.fresh("reference");
  makeBoard(first);
  const testing::ChildRun reference = testing::runInChild(first, plan);
  EXPECT_EQ(reference.exitCode, 0) << reference.console;
  for (const FaultEnv::Call& call : reference.calls) {
    if (call.operation == "write" && call.path.find("Users.New") != std::string::npos) {
      plan.failCall = call.index;
      break;
    }
  }
  EXPECT_NE(plan.failCall, 0u) << "no write of Users.New";
  const std::string dir = dirs.fresh("full");
  makeBoard(dir);
  return testing::runInChild(dir, plan);
}

#ifndef _WIN32

TEST(ShownError, IsTheErrorItselfOnLinux) {
  for (int error = 0; error < 200; ++error) EXPECT_EQ(shownError(error), error);
}

TEST(ShownError, AFullDiskShowsItsErrnoOnLinux) {
  testing::SweepDir dirs;
  const testing::ChildRun run = runWithFullDisk(dirs);
  EXPECT_EQ(run.exitCode, 4);
  EXPECT_NE(run.console.find("Error 28 writing \"Users.New\""), std::string::npos) << run.console;
}

#else  // _WIN32

// Every file under `dir`, by its wide name, with its bytes.
std::map<std::wstring, std::string> filesUnder(const std::string& dir) {
  std::map<std::wstring, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_directory()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    files[e.path().wstring()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// Creates a file of a wide name (the ANSI calls cannot spell it).
void writeWideFile(const std::wstring& path, const std::string& bytes) {
  FILE* f = _wfopen(path.c_str(), L"wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(std::fclose(f), 0);
}

bool wideFileExists(const std::wstring& path) {
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

TEST(ShownError, AMissingFileShowsTwoAndAMissingDirectoryThree) {
  TempDir dir;
  FileHandle file = kNoFile;
  int error = env()->openExisting(dir.file("absent"), false, &file);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(shownError(error), 2);
  error = env()->openExisting(dir.file("absent/file"), false, &file);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(shownError(error), 3);
}

TEST(ShownError, ASharingViolationShows32) {
  TempDir dir;
  writeFile(dir.file("held"), "bytes");
  FileHandle first = kNoFile, second = kNoFile;
  ASSERT_EQ(env()->openExisting(dir.file("held"), true, &first), 0);
  const int error = env()->openExisting(dir.file("held"), true, &second);
  EXPECT_TRUE(error == EWOULDBLOCK || error == EAGAIN) << error;
  EXPECT_EQ(shownError(error), 32);
  env()->close(first);

  FileHandle lock = kNoFile, again = kNoFile;
  ASSERT_EQ(env()->lockDirectory(dir.path(), &lock), 0);
  const int locked = env()->lockDirectory(dir.path(), &again);
  EXPECT_TRUE(locked == EWOULDBLOCK || locked == EAGAIN) << locked;
  EXPECT_EQ(shownError(locked), 32);
  env()->close(lock);
}

TEST(ShownError, AValueNoWindowsCallGaveShowsTheUsualCode) {
  // A fresh thread has seen no Windows code yet.
  std::map<int, int> shown;
  std::thread([&] {
    for (int error :
         {ENOENT, EACCES, EAGAIN, EWOULDBLOCK, EEXIST, ENOSPC, EINVAL, ENOTDIR, EILSEQ}) {
      shown[error] = shownError(error);
    }
  }).join();
  EXPECT_EQ(shown[ENOENT], 2);
  EXPECT_EQ(shown[EACCES], 5);
  EXPECT_EQ(shown[EAGAIN], 32);
  EXPECT_EQ(shown[EWOULDBLOCK], 32);
  EXPECT_EQ(shown[EEXIST], 80);
  EXPECT_EQ(shown[ENOSPC], 112);
  EXPECT_EQ(shown[EINVAL], 87);
  EXPECT_EQ(shown[ENOTDIR], 267);
  EXPECT_EQ(shown[EILSEQ], 1113);
}

// wine cannot fill a disk; the short write that a full disk gives is put
// on the run's write of "Users.New", and the line shows what Windows says
// of a full disk.
TEST(ShownError, AFullDiskShows112) {
  testing::SweepDir dirs;
  const testing::ChildRun run = runWithFullDisk(dirs);
  EXPECT_EQ(run.exitCode, 4);
  EXPECT_NE(run.console.find("Error 112 writing \"Users.New\""), std::string::npos) << run.console;
}

TEST(WindowsRun, AUsersFileHeldElsewhereShows32) {
  TempDir dir;
  makeBoard(dir.path());
  const std::string before = testing::readFile(dir.file("Users"));
  FileHandle held = kNoFile;
  ASSERT_EQ(env()->openExisting(dir.file("Users"), true, &held), 0);
  const testing::ProcessResult run =
      testing::runProgram(WINNOW_BINARY, {"/E0"}, dir.path(), {{"NO_COLOR", "1"}});
  env()->close(held);
  EXPECT_NE(run.exitCode, 0);
  EXPECT_NE(run.out.find("Error 32 opening \"Users\""), std::string::npos) << run.out;
  EXPECT_EQ(testing::readFile(dir.file("Users")), before);
}

TEST(WindowsNames, ANameTheCodePageCannotHoldIsRefusedNotFoundByBestFit) {
  TempDir dir;
  testing::ScopedChdir enter(dir.path());
  // "Maori.LMR" is what best fit would make of the other name.
  writeWideFile(L"M\u0101ori.LMR", "macron");
  writeWideFile(L"Maori.LMR", "plain");
  std::vector<std::string> names;
  SearchHandle search = kNoSearch;
  std::string name;
  ASSERT_EQ(env()->findFirst(".", ".LMR", &search, &name), 0);
  do names.push_back(name);
  while (env()->findNext(search, &name) == 0);
  env()->findClose(search);
  EXPECT_EQ(names, (std::vector<std::string>{"M?ori.LMR", "Maori.LMR"}));

  FileHandle file = kNoFile;
  int error = env()->openExisting("M?ori.LMR", true, &file);
  EXPECT_EQ(error, EILSEQ);
  EXPECT_EQ(shownError(error), 1113);
  FileState state;
  EXPECT_EQ(env()->pathState("M?ori.LMR", false, &state), EILSEQ);
  EXPECT_EQ(env()->deleteFile("M?ori.LMR"), EILSEQ);
  EXPECT_TRUE(wideFileExists(L"M\u0101ori.LMR"));
  EXPECT_TRUE(wideFileExists(L"Maori.LMR"));
}

TEST(WindowsNames, AVariableTheCodePageCannotHoldNamesNoDirectory) {
  TempDir dir;
  testing::ScopedChdir enter(dir.path());
  ASSERT_EQ(_wmkdir(L"Bases"), 0);
  ASSERT_EQ(_wputenv_s(L"WINNOW_TEST_BASES", L"B\u0101ses"), 0);
  const char* value = findExactEnvironmentVariable("WINNOW_TEST_BASES");
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "B?ses");
  const int error = env()->checkDirectory(value);
  EXPECT_EQ(error, EILSEQ);
  EXPECT_EQ(shownError(error), 1113);
  EXPECT_EQ(env()->checkDirectory("Bases"), 0);
  _wputenv_s(L"WINNOW_TEST_BASES", L"");
}

// The bytes 128 to 255 of a user's name (an offline tag's file name) are
// read in the ANSI code page, as the board's own software names the file
// through the narrow calls of Windows: "Jos\xe9" is "José" in code page
// 1252, the one wine gives its English locale.
TEST(WindowsNames, TheBytesOfAUserNameAreReadInTheCodePage) {
  TempDir dir;
  testing::ScopedChdir enter(dir.path());
  FileHandle file = kNoFile;
  ASSERT_EQ(env()->createNew("Jos\xe9", &file), 0);
  env()->close(file);
  EXPECT_TRUE(wideFileExists(L"Jos\u00e9"));
  bool exists = false;
  ASSERT_EQ(env()->pathExists("Jos\xe9", &exists), 0);
  EXPECT_TRUE(exists);
}

TEST(WindowsRun, ALastReadFileTheCodePageCannotNameStopsTheRunUnchanged) {
  TempDir dir;
  makeBoard(dir.path());
  const std::wstring bases = std::filesystem::path(dir.path()).wstring() + L"\\Message_Bases\\";
  writeWideFile(bases + L"M\u0101ori.LMR", lastReadEntries(1, 10));
  writeWideFile(bases + L"Maori.LMR", lastReadEntries(1, 10));
  const auto before = filesUnder(dir.path());
  const testing::ProcessResult run =
      testing::runProgram(WINNOW_BINARY, {"/E0"}, dir.path(), {{"NO_COLOR", "1"}});
  EXPECT_EQ(run.exitCode, 4) << run.out;
  EXPECT_NE(run.out.find("M?ori.LMR"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Error "), std::string::npos) << run.out;
  EXPECT_TRUE(filesUnder(dir.path()) == before) << run.out;
}

// The board directory is flushed while the run lock is held, through the
// lock's handle, and an open directory through a handle that may flush it.
TEST(WindowsFlush, DirectoriesAreFlushedUnderTheRunLock) {
  TempDir dir;
  testing::ScopedChdir enter(dir.path());
  ASSERT_EQ(_wmkdir(L"Inner"), 0);
  FileHandle lock = kNoFile;
  ASSERT_EQ(env()->lockDirectory(".", &lock), 0);
  EXPECT_EQ(env()->flushDirectory("."), 0);
  EXPECT_EQ(env()->flushDirectory("Inner"), 0);
  FileHandle inner = kNoFile;
  ASSERT_EQ(env()->openDirectoryAt(kNoFile, "Inner", &inner), 0);
  EXPECT_EQ(env()->flushOpenDirectory(inner), 0);
  env()->close(inner);
  env()->close(lock);
  EXPECT_EQ(env()->flushDirectory("."), 0);
}

#endif  // _WIN32

}  // namespace
}  // namespace winnow
