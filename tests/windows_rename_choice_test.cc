// The Windows Env's choice between the renames and deletes of POSIX
// semantics (FileRenameInfoEx, FileDispositionInfoEx) and their fallbacks,
// through replaceSetFileInformation (env_windows.h): a system played that
// has the class (Windows 10 1709 and later), lacks it (older Windows, and
// wine, which answers ERROR_INVALID_PARAMETER), or refuses the step
// (ERROR_ACCESS_DENIED). Each case checks the classes asked for in order,
// with their flags and target names, and what the files then are. Built
// for Windows only.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/env_windows.h"
#include "support/board_fixture.h"
#include "support/file_holder.h"
#include "support/process.h"

namespace winnow {
namespace {

// FILE_INFO_BY_HANDLE_CLASS values.
constexpr int kRenameInfo = 3;
constexpr int kDispositionInfo = 4;
constexpr int kDispositionInfoEx = 21;
constexpr int kRenameInfoEx = 22;
// The flags of the Ex classes.
constexpr uint32_t kReplaceIfExists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr uint32_t kPosixSemantics = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS
constexpr uint32_t kDelete = 0x1;           // FILE_DISPOSITION_FLAG_DELETE
constexpr uint32_t kDeletePosix = 0x2;      // FILE_DISPOSITION_FLAG_POSIX_SEMANTICS
constexpr unsigned long kInvalidParameter = 87;
constexpr unsigned long kAccessDenied = 5;

// FILE_RENAME_INFO and FILE_RENAME_INFORMATION_EX, which share it.
struct RenameInformation {
  uint32_t flags;
  void* rootDirectory;
  uint32_t fileNameLength;
  wchar_t fileName[1];
};

enum class Played { kHasTheClass, kLacksTheClass, kRefusesTheStep };

struct Asked {
  int infoClass;
  uint32_t flags;       // the first field: the flags, or ReplaceIfExists, or DeleteFile
  std::wstring target;  // of a rename: the name asked for
  bool operator==(const Asked& o) const {
    return infoClass == o.infoClass && flags == o.flags && target == o.target;
  }
};

std::ostream& operator<<(std::ostream& out, const Asked& a) {
  return out << "class " << a.infoClass << " flags " << a.flags << " target "
             << std::string(a.target.begin(), a.target.end());
}

Played played = Played::kHasTheClass;
std::vector<Asked> asked;
SetFileInformationCall systemCall = nullptr;
// A holder of the target that a rename of POSIX semantics would replace
// the name under: let go before the rename is carried out without them.
testing::FileHolder* heldTarget = nullptr;

unsigned long playedSystem(void* handle, int infoClass, void* info, unsigned long size) {
  Asked a{infoClass, 0, L""};
  std::memcpy(&a.flags, info, infoClass == kDispositionInfo ? 1 : sizeof a.flags);
  if (infoClass == kRenameInfo || infoClass == kRenameInfoEx) {
    const auto* rename = static_cast<const RenameInformation*>(info);
    a.target.assign(rename->fileName, rename->fileNameLength / sizeof(wchar_t));
  }
  asked.push_back(a);
  if (infoClass != kRenameInfoEx && infoClass != kDispositionInfoEx) {
    return systemCall(handle, infoClass, info, size);
  }
  switch (played) {
    case Played::kLacksTheClass:
      return kInvalidParameter;
    case Played::kRefusesTheStep:
      return kAccessDenied;
    case Played::kHasTheClass:
      break;
  }
  // The step carried out by the class without POSIX semantics: what the
  // Env sees is as on a system that has the class.
  if (heldTarget != nullptr) heldTarget->release();
  if (infoClass == kDispositionInfoEx) {
    unsigned char deleteFile = (a.flags & kDelete) != 0 ? 1 : 0;
    return systemCall(handle, kDispositionInfo, &deleteFile, sizeof deleteFile);
  }
  std::vector<char> copy(static_cast<const char*>(info), static_cast<const char*>(info) + size);
  reinterpret_cast<RenameInformation*>(copy.data())->flags = a.flags & kReplaceIfExists;
  return systemCall(handle, kRenameInfo, copy.data(), static_cast<unsigned long>(copy.size()));
}

// The kernel's form of a path as the Env hands it over: "\??\" and the
// absolute path with backslashes.
std::wstring kernelName(const std::string& path) {
  const std::wstring wide = mapWindowsPath(path);
  return L"\\??\\" + wide.substr(4);
}

class RenameChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    asked.clear();
    played = Played::kHasTheClass;
    heldTarget = nullptr;
    systemCall = replaceSetFileInformation(&playedSystem);
    ASSERT_EQ(systemCall, &systemSetFileInformation);
  }
  void TearDown() override { EXPECT_EQ(replaceSetFileInformation(nullptr), &playedSystem); }

  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.file(name);
    testing::writeFile(path, bytes);
    return path;
  }

  // renameHeld of `from`, held as the swap holds it, to `to`.
  int renameHeld(const std::string& from, const std::string& to, bool replace) {
    FileHandle h = kNoFile;
    if (const int error = env()->openForRename(from, &h)) return error;
    const int error = env()->renameHeld(h, from, to, replace);
    env()->close(h);
    return error;
  }

  int deleteHeld(const std::string& path) {
    FileHandle h = kNoFile;
    if (const int error = env()->openForRename(path, &h)) return error;
    return env()->deleteHeld(h, path);
  }

  // Nothing left beside the files named: no name aside.
  void expectOnly(const std::vector<std::string>& names) {
    EXPECT_EQ(testing::listDir(dir_.path()), names);
  }

  testing::TempDir dir_;
};

using Calls = std::vector<Asked>;

TEST_F(RenameChoice, ARenameWithTheClassAsksForPosixSemanticsAlone) {
  const std::string from = file("a", "A");
  const std::string to = dir_.file("b");
  EXPECT_EQ(renameHeld(from, to, /*replace=*/false), 0);
  EXPECT_EQ(asked, (Calls{{kRenameInfoEx, kPosixSemantics, kernelName(to)}}));
  EXPECT_EQ(testing::readFile(to), "A");
  expectOnly({"b"});
}

TEST_F(RenameChoice, AReplacingRenameWithTheClassAsksToReplaceToo) {
  const std::string from = file("a", "A");
  const std::string to = file("b", "B");
  EXPECT_EQ(renameHeld(from, to, /*replace=*/true), 0);
  EXPECT_EQ(asked, (Calls{{kRenameInfoEx, kPosixSemantics | kReplaceIfExists, kernelName(to)}}));
  EXPECT_EQ(testing::readFile(to), "A");
  expectOnly({"b"});
}

TEST_F(RenameChoice, WithoutTheClassARenameFallsBackOnFileRenameInfo) {
  played = Played::kLacksTheClass;
  const std::string from = file("a", "A");
  const std::string to = dir_.file("b");
  EXPECT_EQ(renameHeld(from, to, /*replace=*/false), 0);
  EXPECT_EQ(asked, (Calls{{kRenameInfoEx, kPosixSemantics, kernelName(to)},
                          {kRenameInfo, 0, kernelName(to)}}));
  EXPECT_EQ(testing::readFile(to), "A");
  expectOnly({"b"});

  asked.clear();
  const std::string back = file("c", "C");
  EXPECT_EQ(renameHeld(to, back, /*replace=*/true), 0);
  EXPECT_EQ(asked, (Calls{{kRenameInfoEx, kPosixSemantics | kReplaceIfExists, kernelName(back)},
                          {kRenameInfo, 1, kernelName(back)}}));
  EXPECT_EQ(testing::readFile(back), "A");
  expectOnly({"c"});
}

// A refusal is no missing class: nothing falls back on FileRenameInfo.
// A replacing rename moves the target aside and tries once more, as for a
// target held elsewhere, and puts it back when that is refused too.
TEST_F(RenameChoice, ARefusedRenameGivesItsErrorBackWithoutFallingBack) {
  played = Played::kRefusesTheStep;
  const std::string from = file("a", "A");
  const std::string to = dir_.file("b");
  int error = renameHeld(from, to, /*replace=*/false);
  EXPECT_EQ(shownError(error), 5);
  EXPECT_EQ(asked, (Calls{{kRenameInfoEx, kPosixSemantics, kernelName(to)}}));
  expectOnly({"a"});

  asked.clear();
  file("b", "B");
  error = renameHeld(from, to, /*replace=*/true);
  EXPECT_EQ(shownError(error), 5);
  EXPECT_EQ(asked, (Calls{{kRenameInfoEx, kPosixSemantics | kReplaceIfExists, kernelName(to)},
                          {kRenameInfoEx, kPosixSemantics, kernelName(to)}}));
  EXPECT_EQ(testing::readFile(from), "A");
  EXPECT_EQ(testing::readFile(to), "B");
  expectOnly({"a", "b"});
}

TEST_F(RenameChoice, ADeleteWithTheClassAsksForPosixSemantics) {
  const std::string path = file("a", "A");
  EXPECT_EQ(deleteHeld(path), 0);
  EXPECT_EQ(asked, (Calls{{kDispositionInfoEx, kDelete | kDeletePosix, L""}}));
  expectOnly({});
}

// Without the class the file is renamed aside through its handle (with
// the rename's own choice) and deleted by that name.
TEST_F(RenameChoice, WithoutTheClassADeleteRenamesTheFileAsideFirst) {
  played = Played::kLacksTheClass;
  const std::string path = file("a", "A");
  EXPECT_EQ(deleteHeld(path), 0);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], (Asked{kDispositionInfoEx, kDelete | kDeletePosix, L""}));
  const std::wstring aside = asked[1].target;
  EXPECT_EQ(aside.rfind(kernelName(path) + L".deleted-", 0), 0u)
      << std::string(aside.begin(), aside.end());
  EXPECT_EQ(asked[1], (Asked{kRenameInfoEx, kPosixSemantics, aside}));
  EXPECT_EQ(asked[2], (Asked{kRenameInfo, 0, aside}));
  expectOnly({});
}

TEST_F(RenameChoice, ARefusedDeleteGivesItsErrorBackAndLeavesTheFile) {
  played = Played::kRefusesTheStep;
  const std::string path = file("a", "A");
  EXPECT_EQ(shownError(deleteHeld(path)), 5);
  EXPECT_EQ(asked, (Calls{{kDispositionInfoEx, kDelete | kDeletePosix, L""}}));
  EXPECT_EQ(testing::readFile(path), "A");
  expectOnly({"a"});
}

// renameReplace turns to the rename of POSIX semantics where MoveFileExW
// refuses a target held open elsewhere: with the class it replaces the
// target at once; without it the target is renamed aside by name (never
// by FileRenameInfo); a refusal is given back as it is.
TEST_F(RenameChoice, AReplaceOverAHeldTargetTakesThePosixRenameOnlyWhereItIsThere) {
  for (const Played system :
       {Played::kHasTheClass, Played::kLacksTheClass, Played::kRefusesTheStep}) {
    SCOPED_TRACE(static_cast<int>(system));
    played = system;
    asked.clear();
    const std::string from = file("a", "A");
    const std::string to = file("b", "B");
    int error = 0;
    {
      testing::FileHolder holder(to, testing::Sharing::kReadWriteDelete);
      heldTarget = &holder;
      error = env()->renameReplace(from, to);
      heldTarget = nullptr;
    }
    if (asked.empty()) {
      // MoveFileExW replaced the held target itself (wine does): nothing
      // for the choice to show.
      EXPECT_EQ(error, 0);
      EXPECT_EQ(testing::readFile(to), "A");
      GTEST_SKIP() << "MoveFileExW replaced a target held open with delete sharing";
    }
    EXPECT_EQ(asked, (Calls{{kRenameInfoEx, kPosixSemantics | kReplaceIfExists, kernelName(to)}}));
    if (system == Played::kRefusesTheStep) {
      EXPECT_EQ(shownError(error), 5);
      EXPECT_EQ(testing::readFile(from), "A");
      EXPECT_EQ(testing::readFile(to), "B");
      expectOnly({"a", "b"});
      continue;
    }
    EXPECT_EQ(error, 0);
    EXPECT_EQ(testing::readFile(to), "A");
    expectOnly({"b"});
  }
}

}  // namespace
}  // namespace winnow
