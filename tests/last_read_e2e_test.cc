// Whole runs of the real winnow binary whose last-read files cannot all be
// renumbered: a file another process holds locked, directories that are
// missing or not directories, and a file reached through a link. Each is
// named in a line and ends the run with 5; an empty message base, a board
// without message bases and a normal run stay silent and end with 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/board_fixture.h"
#include "support/process.h"
#include "support/run_output.h"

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
// The elapsed time differs from run to run, so the comparison goes through withoutSeconds() and
// expects N in its place. The counts follow from the board each case starts with: three users
// read, one marked deleted, 3 - 1 = 2 left in the file.
const std::string kReport =
    "\n\33[34mTime used: \33[33mN \33[34mseconds..\n"
    "\n\33[33m1 \33[31musers deleted (of 3)\n"
    "\33[1;33m2 \33[32musers in file\n";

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
  // Entry i belongs to user i. With the second of three users dropped, entry 0 stays, entry 1 goes
  // and entry 2 moves into slot 1: 100, 101, 102 becomes 100, 102.
  const std::string aNew = lastReadEntries({100, 102});
  const std::string bNew = lastReadEntries({200, 202});
  const std::string cNew = lastReadEntries({300, 302});
  // -1 says that no descriptor is held, and the loop then closes nothing.
  auto nothing = [](const TempDir&) { return -1; };
  const std::string unsearchable = "; its last-read files are left unchanged\n";

  const std::vector<Case> cases = {
      {"a normal run", nothing, {},
       "Searching .\\Message_Bases\\ ...\n\rA.LMR\33[K\rB.LMR\33[K"
       "Searching Extra\\ ...\n\rC.LMR\33[K",
       0, {{"Message_Bases/A.LMR", aNew}, {"Message_Bases/B.LMR", bNew}, {"Extra/C.LMR", cNew}}},
      {"a file another process holds locked",
       [](const TempDir& dir) {
         // The lock belongs to this open of the file, so the program's own open conflicts with it.
         // O_CLOEXEC keeps the descriptor from being inherited by the program under test.
         const int fd = ::open(dir.file("Message_Bases/B.LMR").c_str(), O_RDWR | O_CLOEXEC);
         EXPECT_GE(fd, 0);
         // LOCK_NB makes an unexpected holder fail the test instead of blocking it.
         EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
         return fd;
       },
       {},
       "Searching .\\Message_Bases\\ ...\n\rA.LMR\33[K\rB.LMR\33[K"
       "\nError " + std::to_string(EWOULDBLOCK) +
           " opening \".\\Message_Bases\\B.LMR\": another process holds it; left unchanged\n"
           "Searching Extra\\ ...\n\rC.LMR\33[K",
       5, {{"Message_Bases/A.LMR", aNew}, {"Message_Bases/B.LMR", kUnchanged},
           {"Extra/C.LMR", cNew}}},
      {"XMSG names a missing directory", nothing, {{"XMSG", "Msgs"}},
       "Searching Msgs\\ ...\nError 2 opening directory \"Msgs\\\"" + unsearchable +
           "Searching Extra\\ ...\n\rC.LMR\33[K",
       5, {{"Message_Bases/A.LMR", kUnchanged}, {"Message_Bases/B.LMR", kUnchanged},
           {"Extra/C.LMR", cNew}}},
      {"XXMSG names a file", nothing, {{"XXMSG", "Extra;Extra\\C.LMR"}},
       "Searching .\\Message_Bases\\ ...\n\rA.LMR\33[K\rB.LMR\33[K"
       "Searching Extra\\ ...\n\rC.LMR\33[K"
       "Searching Extra\\C.LMR\\ ...\nError 20 opening directory \"Extra\\C.LMR\\\"" +
           unsearchable,
       5, {{"Message_Bases/A.LMR", aNew}, {"Message_Bases/B.LMR", bNew}, {"Extra/C.LMR", cNew}}},
      {"a message base without last-read files", nothing, {{"XMSG", "Empty"}},
       "Searching Empty\\ ...\nSearching Extra\\ ...\n\rC.LMR\33[K", 0,
       {{"Message_Bases/A.LMR", kUnchanged}, {"Extra/C.LMR", cNew}}},
      {"a board without the default directory",
       [](const TempDir& dir) {
         // With XMSG unset a missing default directory is accepted and the run ends with 0; a
         // missing directory that XMSG names ends it with 5.
         std::filesystem::remove_all(dir.file("Message_Bases"));
         return -1;
       },
       {},
       "Searching .\\Message_Bases\\ ...\nSearching Extra\\ ...\n\rC.LMR\33[K", 0,
       {{"Extra/C.LMR", cNew}}},
      {"a link to a file renumbered already",
       [](const TempDir& dir) {
         // The target is relative to Extra, where the link lies. Message_Bases is searched first,
         // so A.LMR is already 100, 102 when the link is reached; a second move would turn it into
         // 100, 0.
         EXPECT_EQ(::symlink("../Message_Bases/A.LMR", dir.file("Extra/L.LMR").c_str()), 0);
         return -1;
       },
       {},
       "Searching .\\Message_Bases\\ ...\n\rA.LMR\33[K\rB.LMR\33[K"
       "Searching Extra\\ ...\n\rC.LMR\33[K\rL.LMR\33[K"
       "\nRenumbered already as \".\\Message_Bases\\A.LMR\"\n",
       0, {{"Message_Bases/A.LMR", aNew}, {"Extra/L.LMR", aNew}, {"Extra/C.LMR", cNew}}},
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
    // Runs after the files are written, because a setup may open, link to or remove them.
    const int held = k.setUp(dir);

    // Unset variables shield the run from the tester's own environment: XMSG would change the
    // directory searched, and NO_COLOR would conflict with the colour sequences in the expected
    // text.
    std::map<std::string, std::string> environment = {
        {"TZ", "UTC0"}, {"XMSG", testing::kUnset}, {"XXMSG", "Extra"}, {"NO_COLOR", testing::kUnset}};
    for (const auto& [name, value] : k.environment) environment[name] = value;
    const testing::ProcessResult r = testing::runProgram(WINNOW_BINARY, {}, dir.path(), environment);
    // Closing releases the lock, so it has to wait until the program has ended.
    if (held >= 0) ::close(held);

    EXPECT_EQ(r.exitCode, k.exitCode);
    EXPECT_EQ(withoutSeconds(r.out), kBeforeRenumbering + k.renumbering + kReport);
    for (const auto& [name, bytes] : k.after) {
      EXPECT_EQ(readFile(dir.file(name)), bytes == kUnchanged ? before.at(name) : bytes) << name;
    }
    EXPECT_EQ(readFile(dir.file("Empty/notes.txt")), "no last-read file here");
  }
}

}  // namespace
}  // namespace winnow
