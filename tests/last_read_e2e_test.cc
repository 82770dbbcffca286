// Whole runs of the real winnow binary whose last-read files cannot all be
// renumbered. Directories that are missing or not directories are named in
// a line and end the run with 5; an empty message base, a board without
// message bases, a file reached through a link and a normal run stay silent
// and end with 0. A file another process holds locked, or one the running
// account may not read or replace, is refused before the commit: exit 4,
// and the whole board as it was. Then the file-name lines: overwritten on a
// terminal or with colour forced, one name a line in a pipe otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#ifndef _WIN32
#include <grp.h>
#include <sys/file.h>
#include <sys/wait.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/board_fixture.h"
#include "support/process.h"
#include "support/run_output.h"
#include "support/shown_codes.h"
#include "support/skip_on_windows.h"
#ifdef _WIN32
#include "support/file_holder.h"
#include "support/sweep_run.h"
#else
#include "support/tree_snapshot.h"
#include "support/trust_board.h"
#endif

namespace winnow {
namespace {

using testing::lastReadEntries;
using testing::makeUser;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

using testing::withoutSeconds;

// Three users, the second marked deleted: entries 0 and 2 stay.
const std::string kBeforeRenumbering =
    "\33[1;33;44mWinnow\33[40m \33[42m0.10\33[40m -- User File Packing Program for Corvane\n"
    "\n\33[32;44mWorking\33[40m..."
    "\n\33[1;37m"
    "Copied \"Alice Able\" from Boston, MA\n"
    "Deleted \"Bob Baker\"...\n"
    "Copied \"Carol Clark\" from Denver, CO\n"
    "\n";
const std::string kReport =
    "\n\33[34mTime used: \33[33mN \33[34mseconds..\n"
    "\n\33[33m1 \33[31musers deleted (of 3)\n"
    "\33[1;33m2 \33[32musers in file\n";

// The number shown for a file named as a message-base directory.
#ifdef _WIN32
constexpr int kShownNotADirectory = 267;  // ERROR_DIRECTORY
#else
constexpr int kShownNotADirectory = 20;  // ENOTDIR
#endif

// A single byte cannot be mistaken for a renumbered file, whose entries take four bytes each. The
// check swaps it for the bytes the file started with, so a file marked this way must also be
// listed in `before`: at() throws for a name that is not there.
const std::string kUnchanged = "\x01";  // a file's expected bytes: as before the run

// One run of the binary on a fresh copy of the same board: what is changed first, and the console
// text, exit code and file contents expected afterwards.
struct Case {
  const char* what;
  // Changes the board before the run; may return a descriptor that stays
  // open (and locked) during the run.
  std::function<int(const TempDir&)> setUp;
  // Laid over the default environment, so a variable not named here keeps its default: a case that
  // sets just XMSG still searches Extra through XXMSG.
  std::map<std::string, std::string> environment;
  std::string renumbering;  // the console between the pack and the report
  int exitCode;
  // A file left out of this map is not checked.
  std::map<std::string, std::string> after;  // last-read files and their bytes
};

TEST(LastReadRun, EveryFileLeftOutOfStepIsNamedAndEndsTheRunWithFive) {
  const std::string a = lastReadEntries({100, 101, 102});
  const std::string b = lastReadEntries({200, 201, 202});
  const std::string c = lastReadEntries({300, 301, 302});
  const std::string aNew = lastReadEntries({100, 102});
  const std::string bNew = lastReadEntries({200, 202});
  const std::string cNew = lastReadEntries({300, 302});
  auto nothing = [](const TempDir&) { return -1; };
  const std::string unsearchable = "; its last-read files are left unchanged\n";

  const std::vector<Case> cases = {
      {"a normal run",
       nothing,
       {},
       "Searching .\\Message_Bases\\ ...\n\rA.LMR\33[K\rB.LMR\33[K"
       "Searching Extra\\ ...\n\rC.LMR\33[K",
       0,
       {{"Message_Bases/A.LMR", aNew}, {"Message_Bases/B.LMR", bNew}, {"Extra/C.LMR", cNew}}},
      {"XMSG names a missing directory",
       nothing,
       {{"XMSG", "Msgs"}},
       "Searching Msgs\\ ...\nError 2 opening directory \"Msgs\\\"" + unsearchable +
           "Searching Extra\\ ...\n\rC.LMR\33[K",
       5,
       {{"Message_Bases/A.LMR", kUnchanged},
        {"Message_Bases/B.LMR", kUnchanged},
        {"Extra/C.LMR", cNew}}},
      {"XXMSG names a file",
       nothing,
       {{"XXMSG", "Extra;Extra\\C.LMR"}},
       "Searching .\\Message_Bases\\ ...\n\rA.LMR\33[K\rB.LMR\33[K"
       "Searching Extra\\ ...\n\rC.LMR\33[K"
       "Searching Extra\\C.LMR\\ ...\nError " +
           std::to_string(kShownNotADirectory) + " opening directory \"Extra\\C.LMR\\\"" +
           unsearchable,
       5,
       {{"Message_Bases/A.LMR", aNew}, {"Message_Bases/B.LMR", bNew}, {"Extra/C.LMR", cNew}}},
      {"a message base without last-read files",
       nothing,
       {{"XMSG", "Empty"}},
       "Searching Empty\\ ...\nSearching Extra\\ ...\n\rC.LMR\33[K",
       0,
       {{"Message_Bases/A.LMR", kUnchanged}, {"Extra/C.LMR", cNew}}},
      {"a board without the default directory",
       [](const TempDir& dir) {
         std::filesystem::remove_all(dir.file("Message_Bases"));
         return -1;
       },
       {},
       "Searching .\\Message_Bases\\ ...\nSearching Extra\\ ...\n\rC.LMR\33[K",
       0,
       {{"Extra/C.LMR", cNew}}},
#ifndef _WIN32  // no symbolic links for a plain user there
      {"a link to a file renumbered already",
       [](const TempDir& dir) {
         EXPECT_EQ(::symlink("../Message_Bases/A.LMR", dir.file("Extra/L.LMR").c_str()), 0);
         return -1;
       },
       {},
       "Searching .\\Message_Bases\\ ...\n\rA.LMR\33[K\rB.LMR\33[K"
       "Searching Extra\\ ...\n\rC.LMR\33[K\rL.LMR\33[K"
       "\nRenumbered already as \".\\Message_Bases\\A.LMR\"\n",
       0,
       {{"Message_Bases/A.LMR", aNew}, {"Extra/L.LMR", aNew}, {"Extra/C.LMR", cNew}}},
#endif
  };

  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir dir;
    writeFile(dir.file("Users"),
              testing::usersFileBytes({makeUser("Alice Able", "", "Boston, MA", 10),
                                       makeUser("Bob Baker", "", "Omaha, NE", 10, UF_DELETED),
                                       makeUser("Carol Clark", "", "Denver, CO", 10)}));
    writeFile(dir.file("User.Name.Index"), "an index written by another program");
    const std::map<std::string, std::string> before = {
        {"Message_Bases/A.LMR", a}, {"Message_Bases/B.LMR", b}, {"Extra/C.LMR", c}};
    for (const auto& [name, bytes] : before) writeFile(dir.file(name), bytes);
    writeFile(dir.file("Empty/notes.txt"), "no last-read file here");
    const int held = k.setUp(dir);

    std::map<std::string, std::string> environment = {{"TZ", "UTC0"},
                                                      {"XMSG", testing::kUnset},
                                                      {"XXMSG", "Extra"},
                                                      {"NO_COLOR", testing::kUnset}};
    for (const auto& [name, value] : k.environment) environment[name] = value;
    const testing::ProcessResult r =
        testing::runProgram(WINNOW_BINARY, {}, dir.path(), environment);
    if (held >= 0) ::close(held);

    EXPECT_EQ(r.exitCode, k.exitCode);
    EXPECT_EQ(withoutSeconds(r.out), kBeforeRenumbering + k.renumbering + kReport);
    for (const auto& [name, bytes] : k.after) {
      EXPECT_EQ(readFile(dir.file(name)), bytes == kUnchanged ? before.at(name) : bytes) << name;
    }
    EXPECT_EQ(readFile(dir.file("Empty/notes.txt")), "no last-read file here");
  }
}

// ---- Refused before the commit -------------------------------------------

// The board of the table above: "Users" with Bob Baker dropped, an index,
// A.LMR and B.LMR in the message-base directory, C.LMR in "Extra".
void plantBoard(const TempDir& dir) {
  writeFile(dir.file("Users"),
            testing::usersFileBytes({makeUser("Alice Able", "", "Boston, MA", 10),
                                     makeUser("Bob Baker", "", "Omaha, NE", 10, UF_DELETED),
                                     makeUser("Carol Clark", "", "Denver, CO", 10)}));
  writeFile(dir.file("User.Name.Index"), "an index written by another program");
  writeFile(dir.file("Message_Bases/A.LMR"), lastReadEntries({100, 101, 102}));
  writeFile(dir.file("Message_Bases/B.LMR"), lastReadEntries({200, 201, 202}));
  writeFile(dir.file("Extra/C.LMR"), lastReadEntries({300, 301, 302}));
}

#ifdef _WIN32
// A file held as a running board holds its last-read files on Windows:
// open in another process than the run (this one), sharing only reading.
class HeldElsewhere {
 public:
  explicit HeldElsewhere(const std::string& path) {
    try {
      holder_ = std::make_unique<testing::FileHolder>(path, testing::Sharing::kRead);
    } catch (const std::runtime_error&) {
    }
  }
  bool held() const { return holder_ != nullptr; }

 private:
  std::unique_ptr<testing::FileHolder> holder_;
};
#else
// A child process that holds a file under an exclusive flock, as a running
// board holds its last-read files, until the object goes.
class HeldElsewhere {
 public:
  explicit HeldElsewhere(const std::string& path) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      const bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (locked) (void)!::write(ready[1], "x", 1);
      ::close(ready[1]);
      char byte;
      while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
      }
      std::_Exit(locked ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char byte;
    ssize_t n;
    while ((n = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    held_ = pid_ > 0 && n == 1;
  }
  ~HeldElsewhere() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  HeldElsewhere(const HeldElsewhere&) = delete;
  HeldElsewhere& operator=(const HeldElsewhere&) = delete;

  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};
#endif

const std::string kPackingFailed = "\nPacking Failed, User File Unchanged\n";

TEST(LastReadRefused, AFileAnotherProcessHoldsStopsTheRunBeforeItsCommit) {
  const std::string line = "\nError " + std::to_string(testing::kShownHeldElsewhere) +
                           " opening \".\\Message_Bases\\B.LMR\": another process holds it: stop "
                           "the board, or whatever holds it, and run winnow again\n";
  struct Way {
    const char* what;
    std::map<std::string, std::string> environment;
    std::string start;  // the console before the refusal
    std::string end;    // and after it
  };
  const std::vector<Way> ways = {
      {"colour forced",
       {},
       kBeforeRenumbering,
       "\n\33[1;5;31mPacking Failed, User File Unchanged\n"},
      {"a plain pipe",
       {{"FORCE_COLOR", testing::kUnset}},
       "Winnow 0.10 -- User File Packing Program for Corvane\n\nWorking...\n"
       "Copied \"Alice Able\" from Boston, MA\nDeleted \"Bob Baker\"...\n"
       "Copied \"Carol Clark\" from Denver, CO\n\n",
       kPackingFailed},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    TempDir dir;
    plantBoard(dir);
    const HeldElsewhere holder(dir.file("Message_Bases/B.LMR"));
    ASSERT_TRUE(holder.held());
#ifdef _WIN32
    const testing::BoardFiles before = testing::readBoard(dir.path());
    const std::map<std::string, std::string> shapesBefore = testing::boardShapes(dir.path());
#else
    const testing::TreeSnapshot before = testing::snapshotTree(dir.path());
#endif

    std::map<std::string, std::string> environment = {{"TZ", "UTC0"},
                                                      {"XMSG", testing::kUnset},
                                                      {"XXMSG", "Extra"},
                                                      {"NO_COLOR", testing::kUnset}};
    for (const auto& [name, value] : way.environment) environment[name] = value;
    const testing::ProcessResult r =
        testing::runProgram(WINNOW_BINARY, {}, dir.path(), environment);

    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.out, way.start + line + way.end);
    // Every byte of the board as it was: "Users", the index, every
    // last-read file, and nothing added (no replacement, no record).
#ifdef _WIN32
    EXPECT_EQ(testing::boardDifference(before, testing::readBoard(dir.path())), "");
    EXPECT_EQ(testing::boardShapes(dir.path()), shapesBefore);
#else
    EXPECT_EQ(testing::treeDifference(before, testing::snapshotTree(dir.path())), "");
#endif
  }
}

#ifndef _WIN32  // other accounts and their modes: POSIX only

// Runs winnow in `dir` as the account `uid` (its own group and no other),
// its standard output a pipe, with the console's defaults and `environment`
// as runProgram applies them.
testing::ProcessResult runAsAccount(uint32_t uid, const std::string& dir,
                                    const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& environment) {
  testing::ProcessResult result;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    const gid_t group = static_cast<gid_t>(uid);
    if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 ||
        ::setuid(static_cast<uid_t>(uid)) != 0 || ::chdir(dir.c_str()) != 0) {
      std::_Exit(126);
    }
    testing::applyConsoleDefaults();
    for (const auto& [name, value] : environment) {
      if (value == testing::kUnset) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    std::vector<char*> argv = {const_cast<char*>(WINNOW_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(WINNOW_BINARY, argv.data());
    std::_Exit(127);
  }
  ::close(out[1]);
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) {
      result.out.append(buffer, static_cast<size_t>(n));
    } else if (errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  if (pid > 0) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return result;
}

// As the board's own account, which owns the board but not a last-read
// file of root's in it: one it may read but not write, and one it may not
// even read. Root ignores the modes, so only a run as that account meets
// them.
TEST(LastReadRefused, AFileTheRunMayNotReadOrReplaceStopsTheRunBeforeItsCommit) {
  SKIP_UNLESS_ROOT();
  const std::string line =
      "\nError " + std::to_string(EACCES) +
      " opening \".\\Message_Bases\\B.LMR\": the run must be able to read and replace it\n";
  for (const uint32_t mode : {0644u, 0600u}) {
    SCOPED_TRACE(mode == 0644u ? "readable, not writable" : "neither readable nor writable");
    testing::TrustBoard b;
    b.plantFile("board/Message_Bases/B.LMR", lastReadEntries({20, 21, 22}), mode, 0);
    b.plantDirectory("board/Extra", testing::kNobody);
    b.plantFile("board/Extra/C.LMR", lastReadEntries({30, 31, 32}), 0664, testing::kNobody);
    const testing::TreeSnapshot before = b.snapshot();

    const testing::ProcessResult r = runAsAccount(
        testing::kNobody, b.board(), {"/Q"},
        {{"TZ", "UTC0"}, {"XMSG", testing::kUnset}, {"XXMSG", "Extra"}, {"NO_COLOR", "1"}});

    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.out, testing::kTrustQuietStart + line + kPackingFailed);
    // The whole tree, owners and modes included: A.LMR's replacement, made
    // before B was met, is gone again, and C was never reached.
    EXPECT_EQ(testing::treeDifference(before, b.snapshot()), "");
  }
}
#endif

// ---- The file-name lines -------------------------------------------------

// A terminal overwrites each name with the next ("\r" NAME "\33[K"), and so
// does forced colour, which promises the texts' bytes as they read; a pipe
// or a file otherwise gets one name a line, "NO_COLOR" included.
TEST(LastReadLines, APipeGetsOneNameALineUnlessColourIsForced) {
  const std::string overwritten =
      "Searching .\\Message_Bases\\ ...\n\rA.LMR\33[K\rB.LMR\33[KSearching Extra\\ "
      "...\n\rC.LMR\33[K";
  const std::string lines =
      "Searching .\\Message_Bases\\ ...\nA.LMR\nB.LMR\nSearching Extra\\ ...\nC.LMR\n";
  const std::string plainStart =
      "Winnow 0.10 -- User File Packing Program for Corvane\n\nWorking...\n"
      "Copied \"Alice Able\" from Boston, MA\nDeleted \"Bob Baker\"...\n"
      "Copied \"Carol Clark\" from Denver, CO\n\n";
  const std::string plainReport =
      "\nTime used: N seconds..\n\n1 users deleted (of 3)\n2 users in file\n";
  struct Way {
    const char* what;
    std::map<std::string, std::string> environment;
    std::string out;
  };
  const std::vector<Way> ways = {
      {"FORCE_COLOR", {}, kBeforeRenumbering + overwritten + kReport},
      {"CLICOLOR_FORCE",
       {{"FORCE_COLOR", testing::kUnset}, {"CLICOLOR_FORCE", "1"}},
       kBeforeRenumbering + overwritten + kReport},
      {"no colour forced", {{"FORCE_COLOR", testing::kUnset}}, plainStart + lines + plainReport},
      {"NO_COLOR over FORCE_COLOR", {{"NO_COLOR", "1"}}, plainStart + lines + plainReport},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    TempDir dir;
    plantBoard(dir);
    std::map<std::string, std::string> environment = {{"TZ", "UTC0"},
                                                      {"XMSG", testing::kUnset},
                                                      {"XXMSG", "Extra"},
                                                      {"NO_COLOR", testing::kUnset}};
    for (const auto& [name, value] : way.environment) environment[name] = value;
    const testing::ProcessResult r =
        testing::runProgram(WINNOW_BINARY, {}, dir.path(), environment);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(withoutSeconds(r.out), way.out);
    EXPECT_EQ(readFile(dir.file("Message_Bases/B.LMR")), lastReadEntries({200, 202}));
  }
}

// On a terminal the lines are overwritten whatever the colours: "NO_COLOR"
// takes the colours away, not the terminal's way of showing the file in
// hand.
TEST(LastReadLines, ATerminalOverwritesEachNameEvenWithoutColour) {
  WINNOW_SKIP_ON_WINDOWS("no pseudo-terminal the test could read");
  TempDir dir;
  plantBoard(dir);
  const testing::ProcessResult r = testing::runProgramOnTerminal(
      WINNOW_BINARY, {"/Q"}, dir.path(), testing::TerminalUse::kBoth,
      {{"TZ", "UTC0"}, {"XMSG", testing::kUnset}, {"XXMSG", "Extra"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Searching .\\Message_Bases\\ ...\n\rA.LMR\33[K\rB.LMR\33[KSearching "
                       "Extra\\ ...\n\rC.LMR\33[K"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace winnow
