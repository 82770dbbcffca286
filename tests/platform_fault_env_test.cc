// FaultEnv: numbering and log of the fault points, failures by call number
// and by operation, short writes, the crash hook, and the fake clock,
// console and environment.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/env.h"
#include "testing/fault_env.h"
#include "support/env_testing.h"
#include "support/process.h"
#include "support/skip_on_windows.h"

namespace winnow {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Creates `name` in `dir` and writes three pieces to it; returns the error
// of the first call that failed, or 0.
int writeThreePieces(Env& e, const std::string& path, std::vector<size_t>* counts = nullptr) {
  FileHandle f = kNoFile;
  // A failed create leaves nothing open, so it returns before a write or a close; `counts` stays
  // empty.
  if (int error = e.createOrReplace(path, &f)) return error;
  int result = 0;
  for (const char* piece : {"one,", "two,", "three"}) {
    // Starts at 0 for each piece, so a write that stores nothing is recorded as 0 and not as the
    // count of the piece before.
    size_t put = 0;
    const size_t len = std::char_traits<char>::length(piece);
    const int error = e.write(f, piece, len, &put);
    if (counts != nullptr) counts->push_back(put);
    // Only the first error is kept and the loop goes on, so a fault in one write shows as a gap in
    // the file rather than as an early end.
    if (error != 0 && result == 0) result = error;
  }
  // Closed even after a failed write, so the handle is not leaked; the error of the close counts
  // only if the writes went well. A run that gets past the create makes five calls: 1 is the
  // create, 2 to 4 the writes, 5 the close. The call numbers in the tests below rest on this.
  const int closed = e.close(f);
  return result != 0 ? result : closed;
}

TEST(FaultEnv, NumbersAndLogsEveryFaultPoint) {
  TempDir dir;
  FaultEnv fault;
  fault.captureConsole(true);
  ASSERT_EQ(writeThreePieces(fault, dir.file("Users.New")), 0);
  fault.writeConsole("x", 1);  // not a fault point
  (void)fault.now();
  (void)fault.environment();
  // An ASSERT, because the loop below indexes the log by the five expected operations.
  ASSERT_EQ(fault.callCount(), 5u);
  const std::vector<std::string> ops = {"createOrReplace", "write", "write", "write", "close"};
  for (size_t i = 0; i < ops.size(); ++i) {
    // The index in the log starts at 1, as the numbers given to failCall do, while the vector
    // starts at 0.
    EXPECT_EQ(fault.calls()[i].index, i + 1);
    EXPECT_EQ(fault.calls()[i].operation, ops[i]);
    EXPECT_EQ(fault.calls()[i].path, dir.file("Users.New"));  // also for calls on the handle
  }
  fault.clearLog();
  EXPECT_EQ(fault.callCount(), 0u);
}

// The directory calls are fault points too, logged with the path the
// directory was reached by; the detached deletion in a directory is a
// deleteFileAt of the wrapper's own, at once.
TEST(FaultEnv, DirectoryCallsAreFaultPointsWithJoinedPaths) {
  TempDir dir;
  // Working inside the directory lets the calls use relative names, so the paths expected in the
  // log do not contain the name of the temporary directory.
  testing::ScopedChdir enter(dir.path());
  writeFile("System/Offline_Tags/Jane", "tags");
  writeFile("System/Offline_Tags/John", "tags");
  writeFile("Users", "users");
  FaultEnv fault;
  // Used up by the detached deletion of Jane, which counts as the first deleteFileAt; the deletion
  // of John is the second and goes through.
  fault.failOperation("deleteFileAt", 1, EPERM);
  FileHandle lock = kNoFile;
  FileHandle system = kNoFile;
  FileHandle tags = kNoFile;
  FileHandle users = kNoFile;
  ASSERT_EQ(fault.lockDirectory(".", &lock), 0);
  ASSERT_EQ(fault.openDirectoryAt(kNoFile, "System", &system), 0);
  ASSERT_EQ(fault.openDirectoryAt(system, "Offline_Tags", &tags), 0);
  size_t names = 0;
  ASSERT_EQ(fault.listDirectoryAt(tags, [&names](std::string_view) { ++names; }), 0);
  EXPECT_EQ(names, 2u);
  fault.deleteDetachedAt(tags, "Jane");  // fails: EPERM, unheard
  EXPECT_EQ(fault.deleteFileAt(tags, "John"), 0);
  // Waiting is not a fault point: the log expected below has no entry for it.
  fault.awaitDetachedDeletes();
  ASSERT_EQ(fault.openExisting("Users", false, &users), 0);
  // Starts as something other than the expected answer, so kRegular can only come from the call.
  Env::FileType type = Env::FileType::kOther;
  ASSERT_EQ(fault.fileType(users, &type), 0);
  EXPECT_EQ(type, Env::FileType::kRegular);
  // This order, innermost handle first, is also the order of the four close entries expected in
  // the log.
  for (FileHandle h : {users, tags, system, lock}) EXPECT_EQ(fault.close(h), 0);
  // Jane is still there because the injected EPERM took the place of the real deletion.
  EXPECT_TRUE(testing::fileExists("System/Offline_Tags/Jane"));
  EXPECT_FALSE(testing::fileExists("System/Offline_Tags/John"));

  std::vector<std::string> logged;
  for (const FaultEnv::Call& c : fault.calls()) logged.push_back(c.operation + " " + c.path);
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "lockDirectory .",
                        "openDirectoryAt System",
                        "openDirectoryAt System\\Offline_Tags",
                        "listDirectoryAt System\\Offline_Tags",
                        "deleteFileAt System\\Offline_Tags\\Jane",
                        "deleteFileAt System\\Offline_Tags\\John",
                        "openExisting Users",
                        "fileType Users",
                        "close Users",
                        "close System\\Offline_Tags",
                        "close System",
                        "close .",
                    }));

  // Each of them fails when asked to, leaving its out-parameter alone.
  for (const char* op : {"lockDirectory", "openDirectoryAt", "listDirectoryAt", "fileType"}) {
    SCOPED_TRACE(op);
    // A new FaultEnv for each operation, so that one fault is set at a time and its count starts
    // from the first call.
    FaultEnv failing;
    failing.failOperation(op, 1, EIO);
    FileHandle h = kNoFile;
    FileHandle base = kNoFile;
    if (std::string(op) == "lockDirectory") {
      EXPECT_EQ(failing.lockDirectory(".", &h), EIO);
    } else if (std::string(op) == "openDirectoryAt") {
      EXPECT_EQ(failing.openDirectoryAt(kNoFile, "System", &h), EIO);
    } else {
      // Listing and asking the type need a handle first. The fault names only `op`, so this open
      // succeeds.
      ASSERT_EQ(failing.openDirectoryAt(kNoFile, "System", &base), 0);
      if (std::string(op) == "listDirectoryAt") {
        EXPECT_EQ(failing.listDirectoryAt(base, [](std::string_view) {}), EIO);
      } else {
        Env::FileType t = Env::FileType::kOther;
        EXPECT_EQ(failing.fileType(base, &t), EIO);
        EXPECT_EQ(t, Env::FileType::kOther);
      }
      EXPECT_EQ(failing.close(base), 0);
    }
    // Matters for the two opening calls, which were given `h`; the other two work on `base`.
    EXPECT_EQ(h, kNoFile);
  }
}

TEST(FaultEnv, CallNumberNFailsWithTheChosenOrTheRealisticError) {
  TempDir dir;
  {
    FaultEnv fault;
    // Call 3 is the write of the second piece, after the create and the first write. The third
    // piece is still written, which gives the counts 4, 0, 5 and the content "one,three".
    fault.failCall(3, EIO);
    std::vector<size_t> counts;
    EXPECT_EQ(writeThreePieces(fault, dir.file("a"), &counts), EIO);
    EXPECT_EQ(counts, (std::vector<size_t>{4, 0, 5}));
    EXPECT_EQ(readFile(dir.file("a")), "one,three");
  }
  {
    FaultEnv fault;
    // Without an error of its own the fault takes the realistic one for the operation it hits,
    // here createOrReplace and so EACCES. The real create is not carried out, hence no file.
    fault.failCall(1);
    EXPECT_EQ(writeThreePieces(fault, dir.file("b")), EACCES);
    EXPECT_FALSE(testing::fileExists(dir.file("b")));
  }
  // Three groups: reading gives EIO, calls that may need room on the disk give ENOSPC, flushes
  // among them, and calls that open, rename, delete or search by name or held handle give EACCES.
  EXPECT_EQ(FaultEnv::realisticError("read"), EIO);
  EXPECT_EQ(FaultEnv::realisticError("readAt"), EIO);
  EXPECT_EQ(FaultEnv::realisticError("write"), ENOSPC);
  EXPECT_EQ(FaultEnv::realisticError("flush"), ENOSPC);
  EXPECT_EQ(FaultEnv::realisticError("setFileSize"), ENOSPC);
  EXPECT_EQ(FaultEnv::realisticError("flushDirectory"), ENOSPC);
  EXPECT_EQ(FaultEnv::realisticError("renameNoReplace"), EACCES);
  EXPECT_EQ(FaultEnv::realisticError("deleteFile"), EACCES);
  EXPECT_EQ(FaultEnv::realisticError("openForRename"), EACCES);
  EXPECT_EQ(FaultEnv::realisticError("renameHeld"), EACCES);
  EXPECT_EQ(FaultEnv::realisticError("deleteHeld"), EACCES);
  EXPECT_EQ(FaultEnv::realisticError("findFirst"), EACCES);
}

TEST(FaultEnv, NthCallOfAnOperationFails) {
  TempDir dir;
  FaultEnv fault;
  // Counts writes only: the second write is call 3 of the whole run, so the outcome matches that
  // of failCall(3) except for the default error, ENOSPC.
  fault.failOperation("write", 2);
  std::vector<size_t> counts;
  EXPECT_EQ(writeThreePieces(fault, dir.file("a"), &counts), ENOSPC);
  EXPECT_EQ(counts, (std::vector<size_t>{4, 0, 5}));
}

TEST(FaultEnv, OperationFaultsCanBeNarrowedToAPath) {
  TempDir dir;
  FaultEnv fault;
  // The three writes to "Users" neither fail nor use up the count, so the first write to
  // "Users.New" is the one hit. The filter is given without the directory.
  fault.failOperation("write", 1, ENOSPC, "Users.New");
  EXPECT_EQ(writeThreePieces(fault, dir.file("Users")), 0);
  EXPECT_EQ(writeThreePieces(fault, dir.file("Users.New")), ENOSPC);
  // The first piece is the one lost.
  EXPECT_EQ(readFile(dir.file("Users.New")), "two,three");
}

TEST(FaultEnv, PersistentFaultsHitEveryLaterMatch) {
  TempDir dir;
  FaultEnv fault;
  FaultEnv::Fault f;
  f.operation = "write";
  // With `persistent` set, nth is where the failures begin: writes 2 and 3 both fail, giving 4, 0,
  // 0. The error is left at its default and comes out as ENOSPC.
  f.nth = 2;
  f.persistent = true;
  fault.addFault(f);
  std::vector<size_t> counts;
  EXPECT_EQ(writeThreePieces(fault, dir.file("a"), &counts), ENOSPC);
  EXPECT_EQ(counts, (std::vector<size_t>{4, 0, 0}));
}

TEST(FaultEnv, ShortWritesAreVisible) {
  TempDir dir;
  {
    FaultEnv fault;
    // The second write stores 1 byte of "two," and then reports ENOSPC, so the file holds "one,",
    // "t" and "three".
    fault.shortWriteOperation("write", 2, 1);
    std::vector<size_t> counts;
    EXPECT_EQ(writeThreePieces(fault, dir.file("a"), &counts), ENOSPC);
    EXPECT_EQ(counts, (std::vector<size_t>{4, 1, 5}));
    EXPECT_EQ(readFile(dir.file("a")), "one,tthree");
  }
  {
    FaultEnv fault;
    // The arguments are the call number, the bytes to let through and the error. Call 2 is the
    // first write, cut from 4 bytes to 2; the helper does not write the rest again.
    fault.shortWriteCall(2, 2, 0);  // success, but fewer bytes than asked
    std::vector<size_t> counts;
    EXPECT_EQ(writeThreePieces(fault, dir.file("b"), &counts), 0);
    EXPECT_EQ(counts, (std::vector<size_t>{2, 4, 5}));
  }
  {
    FaultEnv fault;
    FileHandle f = kNoFile;
    ASSERT_EQ(fault.createOrReplace(dir.file("c"), &f), 0);
    fault.shortWriteOperation("writeAt", 1, 3);
    size_t put = 0;
    EXPECT_EQ(fault.writeAt(f, 10, "abcdef", 6, &put), ENOSPC);
    EXPECT_EQ(put, 3u);
    uint64_t size = 0;
    EXPECT_EQ(fault.fileSize(f, &size), 0);
    // The short write really reaches the file: offset 10 plus the 3 bytes let through, not 10 plus
    // the 6 asked for.
    EXPECT_EQ(size, 13u);
    EXPECT_EQ(fault.close(f), 0);
  }
}

TEST(FaultEnv, AFailedCloseStillReleasesTheFile) {
  TempDir dir;
  writeFile(dir.file("a.LMR"), "x");
  FaultEnv fault;
  // Taken before the open, so an equal count after the failed close shows that the descriptor was
  // given back.
  const size_t descriptors = testing::openDescriptorCount();
  FileHandle f = kNoFile;
  ASSERT_EQ(fault.openExisting(dir.file("a.LMR"), true, &f), 0);
  fault.failOperation("close", 1);
  EXPECT_EQ(fault.close(f), EIO);
  EXPECT_EQ(testing::openDescriptorCount(), descriptors);
  ASSERT_EQ(fault.openExisting(dir.file("a.LMR"), true, &f), 0);  // lock released
  EXPECT_EQ(fault.close(f), 0);
}

TEST(FaultEnv, FailedAllocationAndSearch) {
  TempDir dir;
  writeFile(dir.file("a.LMR"), "x");
  FaultEnv fault;
  // An allocation has no error to return, so the fault shows as a null pointer; the next call gets
  // real memory.
  fault.failOperation("allocZeroed", 1);
  fault.failOperation("findFirst", 1);
  EXPECT_EQ(fault.allocZeroed(16), nullptr);
  void* block = fault.allocZeroed(16);
  EXPECT_NE(block, nullptr);
  fault.freeMemory(block);
  SearchHandle s = kNoSearch;
  std::string name;
  EXPECT_EQ(fault.findFirst(dir.path(), ".LMR", &s, &name), EACCES);
  // The failed search handed out no handle, so there is nothing to close before trying again.
  EXPECT_EQ(s, kNoSearch);
  ASSERT_EQ(fault.findFirst(dir.path(), ".LMR", &s, &name), 0);
  // The directory holds a single .LMR file, already given by findFirst; ENOENT marks the end of
  // the search. The handle still has to be closed.
  EXPECT_EQ(fault.findNext(s, &name), ENOENT);
  EXPECT_EQ(fault.calls().back().path, dir.path());
  EXPECT_EQ(fault.findClose(s), 0);
}

TEST(FaultEnv, StateOfAnOpenFileAndDirectoryCheckAreFaultPoints) {
  TempDir dir;
  writeFile(dir.file("a.LMR"), "x");
  FaultEnv fault;
  // Each fault counts calls of its own operation, so both can be set up front and the open in
  // between uses up neither.
  fault.failOperation("fileState", 1);
  fault.failOperation("checkDirectory", 1);
  FileHandle f = kNoFile;
  ASSERT_EQ(fault.openExisting(dir.file("a.LMR"), true, &f), 0);
  FileState state;
  EXPECT_EQ(fault.fileState(f, &state), EIO);
  EXPECT_EQ(fault.fileState(f, &state), 0);
  EXPECT_EQ(fault.calls().back().operation, "fileState");
  EXPECT_EQ(fault.calls().back().path, dir.file("a.LMR"));
  EXPECT_EQ(fault.close(f), 0);
  EXPECT_EQ(fault.checkDirectory(dir.path()), EACCES);
  EXPECT_EQ(fault.checkDirectory(dir.path()), 0);
  EXPECT_EQ(fault.calls().back().operation, "checkDirectory");
  EXPECT_EQ(fault.calls().back().path, dir.path());
  EXPECT_EQ(FaultEnv::realisticError("checkDirectory"), EACCES);
}

TEST(FaultEnv, CrashHookRunsJustBeforeTheCall) {
  TempDir dir;
  FaultEnv fault;
  uint64_t crashedAt = 0;
  // The hook reads the count while it runs. It sees 5, so the call about to be made is already
  // numbered and logged by then.
  fault.setCrashHook([&] { crashedAt = fault.callCount(); });
  fault.crashBeforeOperation("close", 1);
  EXPECT_EQ(writeThreePieces(fault, dir.file("a")), 0);  // the hook returned
  EXPECT_EQ(crashedAt, 5u);
}

TEST(FaultEnvDeathTest, DefaultCrashEndsTheProcessAtOnce) {
  WINNOW_SKIP_ON_WINDOWS(
      "a death test runs again from the start in a process of its own, with another temporary "
      "directory");
  TempDir dir;
  // The child creates the file, writes "one," and ends with code 99 before its third call. The
  // _Exit(0) is reached only if the crash did not happen, and then the expected code does not
  // match.
  EXPECT_EXIT(
      {
        FaultEnv fault;
        fault.crashBeforeCall(3);
        writeThreePieces(fault, dir.file("a"));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(99), "");
  // Only the first piece was written before the end.
  EXPECT_EQ(readFile(dir.file("a")), "one,");
}

TEST(FaultEnv, FakeClockConsoleAndEnvironment) {
  FaultEnv fault;
  fault.setNow(1775372400);
  EXPECT_EQ(fault.now(), 1775372400);
  fault.clearNow();
  EXPECT_GT(fault.now(), 1700000000);

  fault.captureConsole(true);
  fault.setEnvironment({"NO_COLOR=1"});
  {
    // consolePrintf takes no Env, so the fake is made the current one for this block; NO_COLOR
    // then strips the escapes from the text.
    ScopedEnv scoped(&fault);
    resetConsoleColourDecision();  // the console decides at its next write
    consolePrintf("\33[1;33mPacked %d users\33[0m\n", 3);
  }
  // Drops the decision made under the fake environment, so that later output decides anew.
  resetConsoleColourDecision();
  EXPECT_EQ(fault.consoleText(), "Packed 3 users\n");
  fault.clearConsole();
  EXPECT_EQ(fault.consoleText(), "");

  // A null-terminated array of "NAME=value" strings, so one entry is followed by a null pointer.
  const char* const* entries = fault.environment();
  ASSERT_NE(entries[0], nullptr);
  EXPECT_STREQ(entries[0], "NO_COLOR=1");
  EXPECT_EQ(entries[1], nullptr);
  fault.clearEnvironment();
  // Compares pointers: once cleared, the very array of the default Env is handed out, not a copy.
  EXPECT_EQ(fault.environment(), defaultEnv()->environment());
}

}  // namespace
}  // namespace winnow
