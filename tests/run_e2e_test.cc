// Whole runs of the real winnow binary in temporary board directories:
// stdout byte for byte, the exit code and every file of the board.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#endif

#include <algorithm>

#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "index/name_keys.h"
#include "pack/user_record.h"
#include "support/board_fixture.h"
#include "support/file_holder.h"
#include "support/process.h"
#include "support/run_output.h"
#include "support/shown_codes.h"

namespace winnow {
namespace {

using testing::lastReadEntries;
using testing::makeUser;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

using testing::kBanner;
using testing::kWorking;
// Drives the winnow binary from the outside: the tests lay out a board in a temporary directory,
// start the program there and compare output, exit code and the files left behind. The crafted
// board and the expected texts depend on each other, because the order of users decides record
// offsets, new numbers and last-read positions, so changing one user shifts several expectations.
// Expected records are built with the program's own conversion, and the new index is read back
// through the dump tool. Runs that stop early are checked for leaving the user file as it was.
const std::string kOldIndex = "an index written by another program";

// Ages are counted back from the current time, so a user stays on the same side of a limit
// whenever the tests run. The widening to 64 bits keeps the product from overflowing an int, which
// would happen from 24856 days on.
uint32_t daysAgo(int days) {
  return static_cast<uint32_t>(std::time(nullptr) - static_cast<int64_t>(days) * 86400);
}

// The crafted board: every fate of a user, two message bases, offline tags.
//   0 Alice Able   kept
//   1 Bob Baker    deleted flag: dropped, tag removed
//   2 Carol Clark  inactive but level 60: exempt with /E50
//   3 ALICE ABLE   duplicate user: dropped, tag kept
//   4 Dave Dunn    alias "ace" taken by Alice: alias becomes his name
//   5 Eve Evans    inactive: dropped, tag removed
//   6 Frank Ford   protected and deleted and inactive: kept
//   7 9Lives       unusable name: dropped
struct Board {
  TempDir dir;
  // Kept in file order, since tests pick users by index to build expected records. Changing this
  // vector does not change the file: a test that does so must write "Users" again.
  std::vector<UserRecord> users;
  // The bytes first written to "Users", compared later with the back-up after a successful run or
  // with "Users" itself after one that stopped.
  std::string usersBytes;

  Board() {
    // The order matters: of two equal names or aliases the earlier user wins, so Alice must come
    // before ALICE ABLE and before Dave.
    users = {
        makeUser("Alice Able", "Ace", "Boston, MA", 10, 0, daysAgo(10), 501),
        makeUser("Bob Baker", "", "Omaha, NE", 10, UF_DELETED, daysAgo(5), 502),
        makeUser("Carol Clark", "Cee", "Denver, CO", 60, 0, daysAgo(400), 503),
        makeUser("ALICE ABLE", "", "Tulsa, OK", 10, 0, daysAgo(3), 504),
        makeUser("Dave Dunn", "ace", "Austin, TX", 10, 0, daysAgo(20), 505),
        makeUser("Eve Evans", "", "Miami, FL", 10, 0, daysAgo(400), 506),
        makeUser("Frank Ford", "", "Reno, NV", 10, UF_PROTECTED | UF_DELETED, daysAgo(900), 507),
        makeUser("9Lives", "", "Fargo, ND", 10, 0, daysAgo(1), 508),
    };
    usersBytes = testing::usersFileBytes(users);
    writeFile(dir.file("Users"), usersBytes);
    // Plain text is enough here because runs succeed with it: the old index has to exist, but its
    // content is only carried over to the back-up.
    writeFile(dir.file("User.Name.Index"), kOldIndex);
    // One base has an entry for all eight users, the other only for the first three, so the
    // renumbering also meets users beyond the end of a file. The lower-case extension checks that
    // both spellings are found.
    writeFile(dir.file("Message_Bases/A.LMR"), lastReadEntries(100, 8));
    writeFile(dir.file("Message_Bases/b.lmr"), lastReadEntries(200, 3));
    writeFile(dir.file("Message_Bases/notes.txt"), "not a last-read file");
    // On a file system that ignores case, the two Alice names share one tag file. The expectations
    // still hold, as both names are expected to remain.
    for (const char* name : {"Alice Able", "Bob Baker", "ALICE ABLE", "Eve Evans"}) {
      writeFile(dir.file(std::string("System/Offline_Tags/") + name), "tags");
    }
  }

  testing::ProcessResult run(const std::vector<std::string>& args,
                             std::map<std::string, std::string> env = {}) {
    // Since emplace leaves an existing key alone, a value passed in by the caller wins over these
    // defaults.
    env.emplace("TZ", "UTC0");
    env.emplace("XMSG", testing::kUnset);
    env.emplace("XXMSG", testing::kUnset);
    env.emplace("NO_COLOR", testing::kUnset);
    return testing::runProgram(WINNOW_BINARY, args, dir.path(), env);
  }
  bool exists(const std::string& name) { return testing::fileExists(dir.file(name)); }
  std::string read(const std::string& name) { return readFile(dir.file(name)); }
};

using testing::withoutSeconds;

// Builds the record expected in the packed file from the one written before it. A newId of 0 keeps
// the converted number, which is why renumbered records count from 1. For example,
// compact(b.users[4], 3, true) is Dave's record with number 3 and "Dave Dunn" in place of "ace".
std::string compact(const UserRecord& r, uint32_t newId = 0, bool aliasIsName = false) {
  CompactUserRecord c;
  convertUserRecord(r, c);
  if (newId != 0) setUserId(c, newId);
  if (aliasIsName) {
    // The whole field is cleared first, since the copy below writes neither a terminator nor
    // padding, and the rest of a longer alias would otherwise stay behind the name.
    std::memset(c.bytes + field::kHandle, 0, field::kNameSize);
    std::string_view name = realNameOf(r);
    std::memcpy(c.bytes + field::kHandle, name.data(), name.size());
  }
  return std::string(reinterpret_cast<const char*>(c.bytes), sizeof c.bytes);
}

std::string dumpIndex(const std::string& path) {
  // The tool runs in the root directory, so the path must be absolute.
  testing::ProcessResult r = testing::runProgram(
      std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-index", {"dump", path}, "/");
  // A function that returns a value cannot use the ASSERT macros, so a failed dump is recorded
  // here and the caller's comparison goes on with whatever was printed.
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  return r.out;
}

std::string keyLine(std::string_view name, uint32_t offset) {
  // The extra byte is for the terminator, as the key is read back as a C string.
  char key[kNameKeyLength + 1];
  formNameKey(name, key);
  return std::string(key) + " " + std::to_string(offset);
}

// Follows the order of the user file. Dave gets two lines, the change of alias coming before the
// copy, while a dropped duplicate gets its own wording instead of "Deleted".
const std::string kPackLines =
    "\n\33[1;37m"
    "Copied \"Alice Able\" from Boston, MA\n"
    "Deleted \"Bob Baker\"...\n"
    "Copied \"Carol Clark\" from Denver, CO (Exempt)\n"
    "Duplicate User? \"ALICE ABLE\"  Not Added\n"
    "Duplicate Handle? \"ace\"  Alias Change to Real Name\n"
    "Copied \"Dave Dunn\" from Austin, TX\n"
    "Deleted \"Eve Evans\"...\n"
    "Copied \"Frank Ford\" from Reno, NV\n"
    "Deleted \"9Lives\"...\n";

// Each base name starts with a carriage return and ends by clearing the rest of the line, so on a
// terminal the names overwrite one another. The text file in the same directory must not appear.
const std::string kRenumberLines =
    "Searching .\\Message_Bases\\ ...\n"
    "\rA.LMR\33[K"
    "\rb.lmr\33[K";

// Compared only after withoutSeconds, which is why N stands where the seconds are. The 4 deleted
// users are Bob, ALICE ABLE, Eve and 9Lives, so the duplicate is counted both there and in its own
// figure.
const std::string kReport =
    "\n\33[34mTime used: \33[33mN \33[34mseconds..\n"
    "\n\33[33m4 \33[31musers deleted (of 8) \33[5;31m(1 duplicates) <Kinda nasty.. contact "
    "Quennet>\33[0m"
    "\n\33[1;33m4 \33[32musers in file\n";

TEST(WholeRun, PacksTheBoardAndKeepsTheOldPair) {
  Board b;
  testing::ProcessResult r = b.run({"/D365", "/E50"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(withoutSeconds(r.out),
            kBanner + "\33[36mDeleting users not on in more than 365 days\n" +
                "\33[35mUsers with security level 50 or higher are exempt from packing\n" +
                kWorking + kPackLines + "\n" + kRenumberLines + kReport);

  // Without /R the users keep their numbers, so only Dave's record differs from a plain
  // conversion.
  EXPECT_EQ(b.read("Users"), compact(b.users[0]) + compact(b.users[2]) +
                                 compact(b.users[4], 0, true) + compact(b.users[6]));
  EXPECT_EQ(b.read("Users.Old"), b.usersBytes);
  EXPECT_EQ(b.read("User.Old.Name.Index"), kOldIndex);
  EXPECT_FALSE(b.exists("Users.New"));
  EXPECT_FALSE(b.exists("User.New.Name.Index"));

  // The new index: every kept name and separate alias with its record offset.
  std::vector<std::string> expected = {keyLine("Alice Able", 0),     keyLine("Ace", 0),
                                       keyLine("Carol Clark", 1266), keyLine("Cee", 1266),
                                       keyLine("Dave Dunn", 2532),   keyLine("Frank Ford", 3798)};
  // The dump is expected in key order. Offsets are multiples of the 1266-byte packed record: Dave
  // is third, at 2 * 1266 = 2532, and has a single key because his alias is now his name.
  std::sort(expected.begin(), expected.end());
  std::string lines;
  for (const auto& l : expected) lines += l + "\n";
  EXPECT_EQ(dumpIndex(b.dir.file("User.Name.Index")), lines);

  // Last-read entries follow their users to positions 0, 1, 2, 3.
  EXPECT_EQ(b.read("Message_Bases/A.LMR"), lastReadEntries({100, 102, 104, 106}));
  // The file held entries for users 0 to 2 only. Alice and Carol keep theirs, while Dave and
  // Frank, formerly at positions 4 and 6, get zeros, and the file grows to four entries.
  EXPECT_EQ(b.read("Message_Bases/b.lmr"), lastReadEntries({200, 202, 0, 0}));
  EXPECT_EQ(b.read("Message_Bases/notes.txt"), "not a last-read file");

  // Tags of dropped users are gone; a duplicate's tag belongs to the first user.
  EXPECT_TRUE(b.exists("System/Offline_Tags/Alice Able"));
  EXPECT_FALSE(b.exists("System/Offline_Tags/Bob Baker"));
  EXPECT_TRUE(b.exists("System/Offline_Tags/ALICE ABLE"));
  EXPECT_FALSE(b.exists("System/Offline_Tags/Eve Evans"));
}

TEST(WholeRun, KillBackupsQuietAndRenumberedIds) {
  Board b;
  // Contents unlike anything this run could produce, so that overwriting or deleting the earlier
  // back-ups would show.
  writeFile(b.dir.file("Users.Old"), "older back-up");
  writeFile(b.dir.file("User.Old.Name.Index"), "older index back-up");
  testing::ProcessResult r = b.run({"/K", "/Q", "/R", "/D365", "/E50"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // Quiet mode drops the lines per user but not the renumbering lines or the report. The option
  // lines come in a fixed order, not that of the arguments: /K is given first and reported last.
  EXPECT_EQ(withoutSeconds(r.out),
            kBanner + "\33[37mQuiet Mode. FAST!\n" +
                "\33[36mDeleting users not on in more than 365 days\n" +
                "\33[35mUsers with security level 50 or higher are exempt from packing\n" +
                "\33[31mDeleting Back-Ups\n" + kWorking + "\n" + kRenumberLines + kReport);
  EXPECT_EQ(b.read("Users"), compact(b.users[0], 1) + compact(b.users[2], 2) +
                                 compact(b.users[4], 3, true) + compact(b.users[6], 4));
  // With /K the back-ups of earlier runs stay as they were.
  EXPECT_EQ(b.read("Users.Old"), "older back-up");
  EXPECT_EQ(b.read("User.Old.Name.Index"), "older index back-up");
  EXPECT_FALSE(b.exists("Users.New"));
  // Quiet or not, the tags of dropped users go.
  EXPECT_FALSE(b.exists("System/Offline_Tags/Bob Baker"));
}

TEST(WholeRun, MonthsWithoutDaysAndNoDuplicates) {
  Board b;
  // Later users move up by one, and usersBytes still describes the eight-user file, so it is of no
  // use in this test.
  b.users.erase(b.users.begin() + 3);  // no duplicate user
  writeFile(b.dir.file("Users"), testing::usersFileBytes(b.users));
  testing::ProcessResult r = b.run({"/M6", "/Q"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // Carol (400 days, not exempt without /E) and Eve are inactive now.
  EXPECT_NE(r.out.find("\33[36mDeleting users not on in more than 6 months\n"), std::string::npos);
  // Bob, Carol, Eve and 9Lives go, leaving Alice, Dave and Frank. With no duplicates, the line
  // must end right after the total.
  EXPECT_NE(withoutSeconds(r.out).find("\n\33[33m4 \33[31musers deleted (of 7)\n\33[1;33m3 "
                                       "\33[32musers in file\n"),
            std::string::npos)
      << r.out;
}

struct UserFileCase {
  const char* what;
  // Absence needs a marker of its own because an empty file is a separate case.
  std::string users;  // contents of "Users"; "\x01" means absent
  bool staleNewPair;
  int exitCode;
  std::string tail;  // output after the banner and "Working..."
  // Counts whole records only. Every user read is kept in these cases, so it serves as both the
  // total and the number left in the file.
  uint32_t readCount;
};

TEST(WholeRun, UserFileShapes) {
  const std::string record = testing::usersFileBytes({makeUser("Gina Gray", "", "Boise, ID", 10)});
  const std::string fatal2 = "\33[1;5;31mUnable To Open User File\n";
  const std::string noTable = "Error allocating Old/New index. Not updating last read pointers\n";
  // Records in "Users" are 3510 bytes long, so 3509 bytes hold no whole record and count as an
  // empty user base, not as an error. In the last case the 100 spare bytes are ignored.
  const UserFileCase cases[] = {
      {"absent", "\x01", false, 2,
       "\nError 2 opening \"Users\": run winnow in the board's directory (the one that holds "
       "\"Users\")\n" +
           fatal2,
       0},
      {"empty", "", false, 0, noTable + "\n\33[1;37m\n", 0},
      {"shorter than a record", std::string(3509, 'x'), true, 0, noTable + "\n\33[1;37m\n", 0},
      {"one record and a piece", record + std::string(100, 'x'), false, 0,
       "\n\33[1;37mCopied \"Gina Gray\" from Boise, ID\n\n", 1},
  };
  for (const UserFileCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.users != "\x01") writeFile(dir.file("Users"), c.users);
    writeFile(dir.file("User.Name.Index"), kOldIndex);
    if (c.staleNewPair) {
      writeFile(dir.file("Users.New"), "stale");
      writeFile(dir.file("User.New.Name.Index"), "stale");
    }
    testing::ProcessResult r = testing::runProgram(
        WINNOW_BINARY, {}, dir.path(), {{"XMSG", testing::kUnset}, {"NO_COLOR", testing::kUnset}});
    EXPECT_EQ(r.exitCode, c.exitCode);
    std::string expected = kBanner + kWorking + c.tail;
    if (c.exitCode == 0) {
      // With no whole record there is no table of new positions, so the message bases are not
      // searched.
      bool table = c.readCount > 0;
      expected += std::string(table ? "Searching .\\Message_Bases\\ ...\n" : "") +
                  "\n\33[34mTime used: \33[33mN \33[34mseconds..\n\n\33[33m0 \33[31musers "
                  "deleted (of " +
                  std::to_string(c.readCount) + ")\n\33[1;33m" + std::to_string(c.readCount) +
                  " \33[32musers in file\n";
    }
    EXPECT_EQ(withoutSeconds(r.out), expected);
    if (c.exitCode == 0) {
      // The back-up is the old file byte for byte, including any incomplete record at its end.
      EXPECT_EQ(readFile(dir.file("Users.Old")), c.users);
      EXPECT_FALSE(testing::fileExists(dir.file("Users.New")));
    } else {
      EXPECT_FALSE(testing::fileExists(dir.file("Users")));
    }
  }
}

// The counterpart of the stale pair above: with "Users" present, leftover new files are replaced,
// but with "Users" missing they must survive the failed run.
TEST(WholeRun, MissingUsersWithANewPairKeepsIt) {
  TempDir dir;
  writeFile(dir.file("Users.Old"), "the old user base");
  writeFile(dir.file("Users.New"), "the only copy of the new user base");
  writeFile(dir.file("User.New.Name.Index"), "its index");
  testing::ProcessResult r = testing::runProgram(WINNOW_BINARY, {}, dir.path());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, kBanner + kWorking + "\33[1;5;31mUnable To Open User File\n" +
                       "\"Users\" is missing but \"Users.New\" exists: keeping \"Users.New\" and "
                       "\"User.New.Name.Index\", which may hold the only copy of the user base\n");
  EXPECT_EQ(readFile(dir.file("Users.New")), "the only copy of the new user base");
  EXPECT_EQ(readFile(dir.file("User.New.Name.Index")), "its index");
}

TEST(WholeRun, MissingNameIndexStopsWithCodeThree) {
  Board b;
  ::unlink(b.dir.file("User.Name.Index").c_str());
  testing::ProcessResult r = b.run({});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.out.find("Error 2 opening \"User.Name.Index\"\n"), std::string::npos) << r.out;
  EXPECT_EQ(b.read("Users"), b.usersBytes);
  EXPECT_FALSE(b.exists("Users.New"));
  EXPECT_FALSE(b.exists("User.New.Name.Index"));
  EXPECT_EQ(b.read("Message_Bases/A.LMR"), lastReadEntries(100, 8));
  // Bob carries the deleted flag, so a completed run would have removed his tag. Finding it shows
  // that the run stopped before touching the tags.
  EXPECT_TRUE(b.exists("System/Offline_Tags/Bob Baker"));
}

TEST(WholeRun, UndeletableBackupLeavesTheBoardAsItWas) {
  Board b;
  // A non-empty directory named "Users.Old" cannot be deleted or replaced:
  // the swap would be refused, so the run stops before its commit.
  writeFile(b.dir.file("Users.Old/keep"), "x");
  testing::ProcessResult r = b.run({"/Q"});
  EXPECT_EQ(r.exitCode, 4) << r.out;
  EXPECT_EQ(withoutSeconds(r.out), kBanner + "\33[37mQuiet Mode. FAST!\n" + kWorking + "\n\n" +
                                       testing::errorPrefix(testing::kShownHoldOfDirectory) +
                                       "opening \"Users.Old\" for the swap\n"
                                       "\n\33[1;5;31mPacking Failed, User File Unchanged\n");
  // The renumbering does not run: the last-read files fit the file in place.
  EXPECT_EQ(r.out.find("Searching"), std::string::npos);
  EXPECT_EQ(b.read("Users"), b.usersBytes);
  EXPECT_EQ(b.read("User.Name.Index"), kOldIndex);
  EXPECT_EQ(readFile(b.dir.file("Users.Old/keep")), "x");
  EXPECT_FALSE(b.exists("Users.New"));
  EXPECT_FALSE(b.exists("User.New.Name.Index"));
  // A journal left behind would make the next run try to complete this one.
  EXPECT_FALSE(b.exists("Winnow.Journal"));
  EXPECT_EQ(b.read("Message_Bases/A.LMR"), lastReadEntries(100, 8));
  // Nothing was packed: no counts as if it had been.
  EXPECT_EQ(r.out.find("users in file\n"), std::string::npos);
}

TEST(WholeRun, AnotherRunHoldingUsersNewStopsThisOne) {
  Board b;
  writeFile(b.dir.file("Users.New"), "another run's file");
#ifdef _WIN32
  // The file of a run in progress as Windows holds it: open in another
  // process (this one) that shares no writing.
  testing::FileHolder holder(b.dir.file("Users.New"), testing::Sharing::kRead);
  testing::ProcessResult r = b.run({});
  holder.release();
#else
  // The lock of a run in progress, held by a second process.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    int fd = ::open(b.dir.file("Users.New").c_str(), O_RDWR);
    flock(fd, LOCK_EX);
    char c = 'x';
    (void)!::write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  char c;
  // Blocks until the child has written its byte, which it does only after taking the lock. Without
  // this wait, winnow could start first and find the file free.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  testing::ProcessResult r = b.run({});
  // The child must outlive the run, since its lock ends with it. It sleeps in pause, so it has to
  // be killed, and waitpid then collects it.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
#endif
  EXPECT_EQ(r.exitCode, 2);
  // The content must survive, so the run may neither empty nor delete the file before it has the
  // lock.
  EXPECT_EQ(b.read("Users.New"), "another run's file");
  EXPECT_EQ(b.read("Users"), b.usersBytes);
}

}  // namespace
}  // namespace winnow
