// Whole runs of the real winnow binary against a board that another run
// holds, a tag directory that is a symbolic link, and a "Users" that is no
// regular file: stdout byte for byte, the exit code, and every entry of the
// board (links and special files included) before and after.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "pack/user_record.h"
#include "support/board_fixture.h"
#include "support/process.h"
#include "support/run_output.h"
#include "support/sweep_run.h"

namespace winnow {
namespace {

namespace fs = std::filesystem;
using testing::makeUser;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

using testing::kBanner;
using testing::kWorking;
const std::string kDays = "\33[36mDeleting users not on in more than 365 days\n";
const std::string kAnotherRun =
    "\n\33[1;5;31mAnother run of Winnow is under way in this directory\n";
const std::string kNotRegular =
    "\"Users\" is not a regular file\n\33[1;5;31mUnable To Open User File\n";

uint32_t daysAgo(int days) {
  return static_cast<uint32_t>(std::time(nullptr) - static_cast<int64_t>(days) * 86400);
}

// Every entry under `dir`, links not followed: a file by its bytes, a link
// by where it leads, anything else by its kind.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    const fs::file_status st = entry.symlink_status();
    if (fs::is_symlink(st)) {
      entries[name] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (fs::is_regular_file(st)) {
      entries[name] = "file " + readFile(entry.path().string());
    } else if (fs::is_directory(st)) {
      entries[name] = "directory";
    } else if (fs::is_fifo(st)) {
      entries[name] = "fifo";
    } else {
      entries[name] = "other";
    }
  }
  return entries;
}

// A small board: Alice stays, "Bob Baker" and a user named "Users" go
// (the deleted flag), a message base follows them.
struct Board {
  TempDir dir;
  std::vector<UserRecord> users;
  std::string usersBytes;

  Board() {
    users = {
        makeUser("Alice Able", "Ace", "Boston, MA", 10, 0, daysAgo(10), 501),
        makeUser("Bob Baker", "", "Omaha, NE", 10, UF_DELETED, daysAgo(5), 502),
        makeUser("Users", "", "Nowhere", 10, UF_DELETED, daysAgo(5), 503),
    };
    usersBytes = testing::usersFileBytes(users);
    writeFile(dir.file("Users"), usersBytes);
    writeFile(dir.file("User.Name.Index"), "an index written by another program");
    writeFile(dir.file("Message_Bases/A.LMR"), std::string("\1\0\0\0\2\0\0\0\3\0\0\0", 12));
  }

  testing::ProcessResult run(const std::vector<std::string>& args,
                             std::map<std::string, std::string> env = {}) {
    env.emplace("TZ", "UTC0");
    env.emplace("XMSG", testing::kUnset);
    env.emplace("XXMSG", testing::kUnset);
    env.emplace("NO_COLOR", testing::kUnset);
    return testing::runProgram(WINNOW_BINARY, args, dir.path(), env);
  }
  std::string compactAlice() const {
    CompactUserRecord c;
    convertUserRecord(users[0], c);
    return std::string(reinterpret_cast<const char*>(c.bytes), sizeof c.bytes);
  }
};

using testing::withoutSeconds;

const std::string kPackLines =
    "Copied \"Alice Able\" from Boston, MA\n"
    "Deleted \"Bob Baker\"...\n"
    "Deleted \"Users\"...\n";

const std::string kRest =
    "\nSearching .\\Message_Bases\\ ...\n"
    "\rA.LMR\33[K"
    "\n\33[34mTime used: \33[33mN \33[34mseconds..\n"
    "\n\33[33m2 \33[31musers deleted (of 3)"
    "\n\33[1;33m1 \33[32musers in file\n";

// ---- The run lock -----------------------------------------------------------

// The board directory locked as a run locks it, by this process.
class HeldBoard {
 public:
  explicit HeldBoard(const std::string& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldBoard() { ::close(fd_); }
  HeldBoard(const HeldBoard&) = delete;
  HeldBoard& operator=(const HeldBoard&) = delete;

 private:
  int fd_;
};

// Another process holds the board: the run stops at once with its line and
// touches nothing, not even the stale new pair of an earlier run. Once the
// lock is let go, the same board packs.
TEST(RunLock, ASecondRunStopsAtOnceAndTouchesNothing) {
  Board b;
  writeFile(b.dir.file("Users.New"), "stale");
  writeFile(b.dir.file("User.New.Name.Index"), "stale");
  const auto before = snapshot(b.dir.path());
  {
    HeldBoard held(b.dir.path());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/D365"}, std::vector<std::string>{"/D365", "/Q", "/K"}}) {
      testing::ProcessResult r = b.run(args);
      EXPECT_EQ(r.exitCode, 2) << r.out;
      const std::string settings =
          args.size() == 1 ? kDays
                           : "\33[37mQuiet Mode. FAST!\n" + kDays + "\33[31mDeleting Back-Ups\n";
      EXPECT_EQ(r.out, kBanner + settings + kWorking + kAnotherRun);
      EXPECT_EQ(snapshot(b.dir.path()), before);
    }
  }
  testing::ProcessResult r = b.run({"/D365"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(readFile(b.dir.file("Users")), b.compactAlice());
}

// The lock is held until the last rename of the run: a second run started
// while the first is about to rename its last rewritten last-read file
// stops as well, and the first completes as if alone.
TEST(RunLock, HeldUntilTheLastRename) {
  testing::SweepDir sweep;
  const std::string alone = sweep.fresh("alone");
  const std::string shared = sweep.fresh("shared");
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  for (const std::string& dir : {alone, shared}) {
    testing::writeBoard(
        dir, {{"Users", testing::usersFileBytes(
                            {makeUser("Alice Able", "", "Here", 10, 0, now - 86400, 1),
                             makeUser("Bob Baker", "", "There", 10, UF_DELETED, now - 86400, 2)})},
              {"User.Name.Index", "an index written by another program"},
              {"Message_Bases/A.LMR", std::string("\1\0\0\0\2\0\0\0", 8)}});
  }
  testing::ChildPlan plan;
  plan.args = {"/Q"};
  plan.now = now;
  testing::ChildRun reference = testing::runInChild(alone, plan);
  ASSERT_EQ(reference.exitCode, 0) << reference.console;

  testing::HeldChild first(shared, plan, "renameAt", "A.LMR");
  ASSERT_TRUE(first.reachedHold()) << "the first run did not reach its last rename";
  const auto whileHeld = snapshot(shared);
  testing::ProcessResult second = testing::runProgram(
      WINNOW_BINARY, plan.args, shared,
      {{"XMSG", testing::kUnset}, {"XXMSG", testing::kUnset}, {"NO_COLOR", "1"}});
  EXPECT_EQ(second.exitCode, 2) << second.out;
  EXPECT_NE(second.out.find("Working...\nAnother run of Winnow is under way in this directory\n"),
            std::string::npos)
      << second.out;
  EXPECT_EQ(snapshot(shared), whileHeld);

  testing::ChildRun run = first.finish();
  EXPECT_EQ(run.exitCode, 0) << run.console;
  EXPECT_EQ(testing::boardDifference(testing::readBoard(alone), testing::readBoard(shared)), "");
}

// A "Users.New" that another program holds locked, without the run lock,
// is still refused rather than cut.
TEST(RunLock, ALockedUsersNewIsStillRefused) {
  Board b;
  writeFile(b.dir.file("Users.New"), "held elsewhere");
  const auto before = snapshot(b.dir.path());
  const int fd = ::open(b.dir.file("Users.New").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  testing::ProcessResult r = b.run({"/D365"});
  ::close(fd);
  EXPECT_EQ(r.exitCode, 2) << r.out;
  EXPECT_EQ(r.out, kBanner + kDays + kWorking + "Error 11 creating \"Users.New\"\n" +
                       "\33[1;5;31mUnable To Open User File\n");
  EXPECT_EQ(snapshot(b.dir.path()), before);
}

// ---- The offline-tag directory as a link ---------------------------------------

struct TagLinkCase {
  const char* label;
  const char* shown;  // the component the line names; also the link, in the board
  // Lays the link out in board `dir`; `outside` is a directory elsewhere.
  std::function<void(const std::string& dir, const std::string& outside)> layOut;
};

const TagLinkCase kTagLinkCases[] = {
    {"the tag directory leads to another directory", "System\\Offline_Tags",
     [](const std::string& dir, const std::string& outside) {
       fs::create_directory(dir + "/System");
       fs::create_directory_symlink(outside + "/Offline_Tags", dir + "/System/Offline_Tags");
     }},
    // System/Offline_Tags/Users would be the live user file.
    {"the tag directory leads to the board directory", "System\\Offline_Tags",
     [](const std::string& dir, const std::string&) {
       fs::create_directory(dir + "/System");
       fs::create_directory_symlink("..", dir + "/System/Offline_Tags");
     }},
    {"\"System\" leads to another directory", "System",
     [](const std::string& dir, const std::string& outside) {
       fs::create_directory_symlink(outside, dir + "/System");
     }},
};

void PrintTo(const TagLinkCase& c, std::ostream* os) { *os << c.label; }

class TagLink : public ::testing::TestWithParam<TagLinkCase> {};

// The board packs as always, but no file is deleted through the link, one
// of another account than what it leads to, as a link planted by whoever
// can write the board is (the owner rule follows a link of root's or of
// the owner of its target): the other directory and "Users" stay whole,
// and one line says why.
TEST_P(TagLink, NoTagIsDeletedThroughIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the link to another account";
  const TagLinkCase& c = GetParam();
  Board b;
  TempDir outside;
  writeFile(outside.file("Offline_Tags/Bob Baker"), "not a tag of this board");
  writeFile(outside.file("Offline_Tags/Users"), "not a tag of this board");
  c.layOut(b.dir.path(), outside.path());
  std::string link = b.dir.file(c.shown);
  std::replace(link.begin(), link.end(), '\\', '/');
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0) << link;
  const auto outsideBefore = snapshot(outside.path());
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "not quiet");
    writeFile(b.dir.file("Users"), b.usersBytes);
    fs::remove(b.dir.file("Users.Old"));
    fs::remove(b.dir.file("User.Old.Name.Index"));
    // A fresh board: no record of the run before.
    fs::remove(b.dir.file("Winnow.Last"));
    testing::ProcessResult r =
        b.run(quiet ? std::vector<std::string>{"/D365", "/Q"} : std::vector<std::string>{"/D365"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const std::string line =
        std::string("\"") + c.shown + "\" is a symbolic link: no offline tags deleted\n";
    EXPECT_EQ(withoutSeconds(r.out),
              kBanner + (quiet ? "\33[37mQuiet Mode. FAST!\n" : "") + kDays + kWorking +
                  (quiet ? "\n" + line : "\n\33[1;37m" + line + kPackLines) + kRest);
    EXPECT_EQ(readFile(b.dir.file("Users")), b.compactAlice());
    EXPECT_EQ(readFile(b.dir.file("Users.Old")), b.usersBytes);
    EXPECT_EQ(snapshot(outside.path()), outsideBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, TagLink, ::testing::ValuesIn(kTagLinkCases),
                         [](const ::testing::TestParamInfo<TagLinkCase>& info) {
                           std::string name;
                           for (const char* p = info.param.label; *p != '\0'; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

// ---- A "Users" that is no regular file -------------------------------------------

struct NotRegularCase {
  const char* label;
  std::function<void(const std::string& users)> make;
};

const NotRegularCase kNotRegularCases[] = {
    {"ALinkToDevZero", [](const std::string& users) { fs::create_symlink("/dev/zero", users); }},
    {"AFifo", [](const std::string& users) { ASSERT_EQ(::mkfifo(users.c_str(), 0600), 0); }},
    {"ADirectory",
     [](const std::string& users) {
       fs::create_directory(users);
       writeFile(users + "/inside", "x");
     }},
};

void PrintTo(const NotRegularCase& c, std::ostream* os) { *os << c.label; }

class NotRegular : public ::testing::TestWithParam<NotRegularCase> {};

// The run stops at once with exit code 2 and the cause, and nothing of the
// board changes, not even the stale pair of an earlier run.
TEST_P(NotRegular, UsersStopsTheRunBeforeAnythingIsTouched) {
  Board b;
  fs::remove(b.dir.file("Users"));
  GetParam().make(b.dir.file("Users"));
  writeFile(b.dir.file("User.New.Name.Index"), "stale");
  writeFile(b.dir.file("System/Offline_Tags/Bob Baker"), "tags");
  const auto before = snapshot(b.dir.path());
  testing::ProcessResult r = b.run({"/D365"});
  EXPECT_EQ(r.exitCode, 2) << r.out;
  EXPECT_EQ(r.out, kBanner + kDays + kWorking + kNotRegular);
  EXPECT_EQ(snapshot(b.dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NotRegular, ::testing::ValuesIn(kNotRegularCases),
                         [](const ::testing::TestParamInfo<NotRegularCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
}  // namespace winnow
