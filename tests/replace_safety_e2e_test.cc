// Whole runs of the real winnow binary on boards where the files a run
// replaces are links, or have their own owner and mode: a run never cuts
// or writes a file through a link, and every file it puts in place of
// another keeps that file's owner, group and mode. Each board is compared
// whole (bytes, kinds, modes, owners) with a plain board run the same way.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pack/user_record.h"
#include "support/board_fixture.h"
#include "support/process.h"
#include "support/run_output.h"
#include "support/sweep_run.h"

namespace winnow {
namespace {

using testing::lastReadEntries;
using testing::makeUser;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// One clock for every board of the process, so that boards built a second
// apart still hold the same bytes.
uint32_t daysAgo(int days) {
  static const int64_t now = static_cast<int64_t>(std::time(nullptr));
  return static_cast<uint32_t>(now - static_cast<int64_t>(days) * 86400);
}

// What one name of the board is: its kind, mode, owner, group and bytes
// (or, for a symbolic link, where it leads).
struct Entry {
  char kind = '?';  // 'f' file, 'd' directory, 'l' symbolic link
  uint32_t mode = 0;
  uint32_t owner = 0;
  uint32_t group = 0;
  std::string contents;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << e.kind << " " << std::oct << e.mode << std::dec << " " << e.owner << ":" << e.group
             << " " << e.contents.size() << " bytes";
}

Entry entryOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  Entry e;
  e.mode = st.st_mode & 07777u;
  e.owner = st.st_uid;
  e.group = st.st_gid;
  if (S_ISLNK(st.st_mode)) {
    e.kind = 'l';
    e.contents = std::filesystem::read_symlink(path).string();
  } else if (S_ISDIR(st.st_mode)) {
    e.kind = 'd';
  } else if (S_ISREG(st.st_mode)) {
    e.kind = 'f';
    e.contents = readFile(path);
  }
  return e;
}

// Every name under `root`, by its path relative to it.
using Snapshot = std::map<std::string, Entry>;
Snapshot snapshot(const std::string& root) {
  Snapshot names;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    // Lexically: relative() would follow a link out of the board.
    const std::string name = item.path().lexically_relative(root).string();
    names[name] = entryOf(item.path().string());
    // The record holds the moment its run started, which varies.
    if (name == "Winnow.Last") names[name].contents = testing::timelessRecord(names[name].contents);
  }
  return names;
}

// The names of `a` and `b` that differ, each with both sides.
std::string differences(const Snapshot& a, const Snapshot& b) {
  std::ostringstream out;
  for (const auto& [name, entry] : a) {
    auto it = b.find(name);
    if (it == b.end()) {
      out << name << ": only in the first\n";
    } else if (!(it->second == entry)) {
      out << name << ": " << entry << " / " << it->second << "\n";
    }
  }
  for (const auto& [name, entry] : b) {
    if (a.find(name) == a.end()) out << name << ": only in the second\n";
  }
  return out.str();
}

// A small board: users kept and dropped, an index from another program,
// two last-read files, offline tags.
struct Board {
  TempDir dir{"", "winnow-board"};
  std::string usersBytes;

  Board() {
    const std::vector<UserRecord> users = {
        makeUser("Alice Able", "Ace", "Boston, MA", 10, 0, daysAgo(10), 501),
        makeUser("Bob Baker", "", "Omaha, NE", 10, UF_DELETED, daysAgo(5), 502),
        makeUser("Carol Clark", "Cee", "Denver, CO", 60, 0, daysAgo(400), 503),
        makeUser("Dave Dunn", "", "Austin, TX", 10, 0, daysAgo(20), 504),
    };
    usersBytes = testing::usersFileBytes(users);
    writeFile(dir.file("Users"), usersBytes);
    writeFile(dir.file("User.Name.Index"), "an index written by another program");
    writeFile(dir.file("Message_Bases/A.LMR"), lastReadEntries(100, 4));
    writeFile(dir.file("Message_Bases/b.lmr"), lastReadEntries(200, 3));
    writeFile(dir.file("System/Offline_Tags/Bob Baker"), "tags");
    writeFile(dir.file("System/Offline_Tags/Alice Able"), "tags");
  }

  testing::ProcessResult run() {
    return testing::runProgram(WINNOW_BINARY, {"/Q", "/D365"}, dir.path(),
                               {{"TZ", "UTC0"},
                                {"XMSG", testing::kUnset},
                                {"XXMSG", testing::kUnset},
                                {"NO_COLOR", testing::kUnset}});
  }
  std::string file(const std::string& name) const { return dir.file(name); }
};

using testing::withoutSeconds;

// A plain board run once: the console and the files every other run of
// these tests must match.
struct Reference {
  std::string out;
  Snapshot after;
};
const Reference& reference() {
  static const Reference r = [] {
    Board b;
    testing::ProcessResult result = b.run();
    EXPECT_EQ(result.exitCode, 0) << result.out;
    return Reference{withoutSeconds(result.out), snapshot(b.dir.path())};
  }();
  return r;
}

// The snapshot a plain run leaves, with owner and group of every name set
// to those given (where the test made the board another account's) and
// the modes of `modes` in place of the reference's.
Snapshot expectedAfter(const std::map<std::string, uint32_t>& modes = {}) {
  Snapshot s = reference().after;
  for (const auto& [name, mode] : modes) s[name].mode = mode;
  return s;
}

TEST(LinkedStaleFiles, AHardLinkNamedUsersNewLeavesTheUserBaseWhole) {
  Board b;
  ASSERT_EQ(::link(b.file("Users").c_str(), b.file("Users.New").c_str()), 0);
  const testing::ProcessResult r = b.run();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(withoutSeconds(r.out), reference().out);
  EXPECT_TRUE(readFile(b.file("Users.Old")) == b.usersBytes) << "Users.Old is not the original";
  EXPECT_TRUE(readFile(b.file("Users")) == reference().after.at("Users").contents)
      << "Users is not the packed file";
  EXPECT_EQ(differences(snapshot(b.dir.path()), expectedAfter()), "");
}

TEST(LinkedStaleFiles, SymbolicLinksOutOfTheBoardAreNeverWrittenThrough) {
  // "Users.New", "User.New.Name.Index" and a last-read file's temporary,
  // each a link to a file outside the board.
  Board b;
  TempDir outside;
  const std::vector<std::string> planted = {"Users.New", "User.New.Name.Index",
                                            "Message_Bases/A.LMR.new"};
  for (const std::string& name : planted) {
    writeFile(outside.file(name.substr(name.find('/') + 1)), "not the board's: " + name);
    const std::string target = outside.file(name.substr(name.find('/') + 1));
    ASSERT_EQ(::symlink(target.c_str(), b.file(name).c_str()), 0);
  }
  const Snapshot outsideBefore = snapshot(outside.path());

  const testing::ProcessResult r = b.run();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(withoutSeconds(r.out), reference().out);
  EXPECT_EQ(differences(snapshot(outside.path()), outsideBefore), "");
  EXPECT_TRUE(readFile(b.file("Users.Old")) == b.usersBytes) << "Users.Old is not the original";
  EXPECT_EQ(differences(snapshot(b.dir.path()), expectedAfter()), "");
}

TEST(OwnerAndMode, ModesOfTheReplacedFilesAreKept) {
  Board b;
  const std::map<std::string, uint32_t> modes = {{"Users", 0600},
                                                 {"User.Name.Index", 0640},
                                                 {"Message_Bases/A.LMR", 0640},
                                                 {"Message_Bases/b.lmr", 0604}};
  for (const auto& [name, mode] : modes) ASSERT_EQ(::chmod(b.file(name).c_str(), mode), 0);

  const testing::ProcessResult r = b.run();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(withoutSeconds(r.out), reference().out);
  // The back-ups are the old files themselves, and each new file takes the
  // mode of the one it replaces.
  EXPECT_EQ(differences(snapshot(b.dir.path()), expectedAfter({{"Users", 0600},
                                                               {"Users.Old", 0600},
                                                               {"User.Name.Index", 0640},
                                                               {"User.Old.Name.Index", 0640},
                                                               {"Message_Bases/A.LMR", 0640},
                                                               {"Message_Bases/A.LMR.Old", 0640},
                                                               {"Message_Bases/b.lmr", 0604},
                                                               {"Message_Bases/b.lmr.Old", 0604}})),
            "");
}

// The new pair takes the permission bits of the old one, never a set-ID or
// sticky bit: the back-ups keep theirs, as they are the old files.
TEST(OwnerAndMode, TheNewPairTakesNoSetIdOrStickyBit) {
  Board b;
  ASSERT_EQ(::chmod(b.file("Users").c_str(), 06777), 0);
  ASSERT_EQ(::chmod(b.file("User.Name.Index").c_str(), 01644), 0);
  const testing::ProcessResult r = b.run();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  struct stat st {};
  ASSERT_EQ(::stat(b.file("Users").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  ASSERT_EQ(::stat(b.file("User.Name.Index").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(b.file("Users.Old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 06777u);
}

TEST(OwnerAndMode, TheIndexLinkIsReplacedAndALastReadLinkFollowed) {
  // The index and a last-read file are links to files outside the board.
  // The run reads through the index's link but writes its own file in its
  // place. The last-read file's link belongs to the owner of what it leads
  // to, so it is followed: it stays a link, and the file it leads to is
  // renumbered where it is, keeping its mode.
  Board b;
  TempDir outside;
  writeFile(outside.file("index"), readFile(b.file("User.Name.Index")));
  writeFile(outside.file("a.dat"), readFile(b.file("Message_Bases/A.LMR")));
  ASSERT_EQ(::chmod(outside.file("a.dat").c_str(), 0640), 0);
  for (const char* name : {"User.Name.Index", "Message_Bases/A.LMR"}) {
    ASSERT_EQ(::unlink(b.file(name).c_str()), 0);
  }
  ASSERT_EQ(::symlink(outside.file("index").c_str(), b.file("User.Name.Index").c_str()), 0);
  ASSERT_EQ(::symlink(outside.file("a.dat").c_str(), b.file("Message_Bases/A.LMR").c_str()), 0);
  ASSERT_EQ(::chmod(b.file("Users").c_str(), 0600), 0);
  Snapshot outsideExpected = snapshot(outside.path());
  // The file the link leads to is what was renumbered: its original is
  // kept beside it.
  outsideExpected["a.dat.Old"] = outsideExpected["a.dat"];
  outsideExpected["a.dat"].contents = reference().after.at("Message_Bases/A.LMR").contents;

  const testing::ProcessResult r = b.run();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(withoutSeconds(r.out), reference().out);
  EXPECT_EQ(differences(snapshot(outside.path()), outsideExpected), "");
  // The old index's link became the back-up; the new index, a file of its
  // own, takes the mode of "Users"; the last-read file's link stays, and
  // no back-up of it is kept in the board.
  Snapshot expected =
      expectedAfter({{"Users", 0600}, {"Users.Old", 0600}, {"User.Name.Index", 0600}});
  expected["User.Old.Name.Index"] = entryOf(b.file("User.Old.Name.Index"));
  EXPECT_EQ(expected["User.Old.Name.Index"].kind, 'l');
  EXPECT_EQ(expected["User.Old.Name.Index"].contents, outside.file("index"));
  expected["Message_Bases/A.LMR"] = entryOf(b.file("Message_Bases/A.LMR"));
  EXPECT_EQ(expected["Message_Bases/A.LMR"].kind, 'l');
  expected.erase("Message_Bases/A.LMR.Old");
  // The record names the link and the file it leads to.
  Snapshot actual = snapshot(b.dir.path());
  EXPECT_NE(actual["Winnow.Last"].contents.find(outside.file("a.dat")), std::string::npos);
  expected["Winnow.Last"] = actual["Winnow.Last"];
  EXPECT_EQ(differences(snapshot(b.dir.path()), expected), "");
}

TEST(OwnerAndMode, ABoardOfAnotherAccountStaysThatAccounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give a board away";
  Board b;
  for (const auto& item : std::filesystem::recursive_directory_iterator(b.dir.path())) {
    ASSERT_EQ(::lchown(item.path().c_str(), 12345, 12345), 0) << item.path();
  }
  ASSERT_EQ(::chmod(b.file("Users").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(b.file("Message_Bases/A.LMR").c_str(), 0640), 0);

  const testing::ProcessResult r = b.run();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(withoutSeconds(r.out), reference().out);
  Snapshot expected = expectedAfter({{"Users", 0600},
                                     {"Users.Old", 0600},
                                     {"Message_Bases/A.LMR", 0640},
                                     {"Message_Bases/A.LMR.Old", 0640}});
  for (auto& [name, entry] : expected) {
    // The record of the run belongs to the user who ran it, in the group
    // of "Users".
    entry.group = 12345;
    if (name == "Winnow.Last") continue;
    entry.owner = 12345;
  }
  EXPECT_EQ(differences(snapshot(b.dir.path()), expected), "");
}

}  // namespace
}  // namespace winnow
