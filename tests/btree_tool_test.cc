// winnow-index run as the real binary: dump, check and find on an index the
// library built, the same on broken files, and usage errors; a dump that
// names the records of a user file; files that may only be read. Also the
// worked example of docs/index-format.md, byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "btree/format.h"
#include "pack/user_record.h"
#include "support/btree_testing.h"
#include "support/process.h"

namespace winnow {
namespace {

using testing::Entries;

// The tool runs from inside a scratch directory, so it is started by its place in the build tree
// and not by a relative name.
const std::string kTool = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-index";

// The three users of the worked example.
const Entries kExample = {{"5C7CFCB7", 0}, {"C34B50AC", 1266}, {"821B6F06", 2532}};

// Gives each test a scratch directory of its own with a new three-key index in it. Tests may
// therefore damage, replace or lock the files without affecting each other.
class BtreeToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // index.
    ASSERT_TRUE(testing::writeIndex(dir_.file("User.Name.Index"), kExample));
  }
  // The scratch directory becomes the working directory of the process, which is why the tests
  // pass bare file names such as User.Name.Index.
  testing::ProcessResult tool(const std::vector<std::string>& args) {
    return testing::runProgram(kTool, args, dir_.path());
  }
  // Must stay declared before check_: check_ takes its path when constructed, and members are
  // destroyed in reverse order, so check_ also ends while dir_ still exists.
  testing::TempDir dir_;
  testing::IndexCheckAtEnd check_{dir_.path()};
};

TEST_F(BtreeToolTest, DumpListsEntriesInKeyOrder) {
  auto r = tool({"dump", "User.Name.Index"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The offsets come out as 0, 2532, 1266, so a listing sorted by offset would fail here.
  EXPECT_EQ(r.out, "5C7CFCB7 0\n821B6F06 2532\nC34B50AC 1266\n");
}

TEST_F(BtreeToolTest, CheckReportsASoundIndex) {
  auto r = tool({"check", "User.Name.Index"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The two pages are the first page, which holds no keys, and the one leaf with all three
  // entries. A lone leaf counts as height 1.
  EXPECT_EQ(r.out, "ok: 3 entries, 2 pages, height 1\n");
}

// The index stores keys and not names, so find must first turn the name into its eight-digit key.
// Both spellings of Jane Doe give C34B50AC and so offset 1266, which shows that letter case does
// not matter.
TEST_F(BtreeToolTest, FindLooksUpTheNameKey) {
  struct Case {
    const char* name;
    int exitCode;
    const char* out;
  } cases[] = {{"Jane Doe", 0, "1266\n"},
               {"JANE DOE", 0, "1266\n"},
               {"abc", 0, "0\n"},
               {"Sysop", 0, "2532\n"},
               {"Nobody", 1, ""}};
  for (const Case& c : cases) {
    auto r = tool({"find", "User.Name.Index", c.name});
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
  // A name that is not found exits with 1, as a broken index does, so the message on stderr is
  // what tells the two apart.
  EXPECT_NE(tool({"find", "User.Name.Index", "Nobody"}).err.find("no entry for \"Nobody\""),
            std::string::npos);
}

TEST_F(BtreeToolTest, BrokenFilesExitOneWithTheReason) {
  std::string page = testing::readPage(dir_.file("User.Name.Index"), 1);
  testing::setPageU32(&page, btree::node::kLink, 1);  // the leaf links to itself
  // Resealing has to follow the edit and come before the write, so that the bad link is what the
  // tool reports and not a page whose seal no longer fits.
  testing::resealPage(&page);
  testing::writePage(dir_.file("User.Name.Index"), 1, page);
  // These 19 bytes are far less than a page, yet the expected complaint is about the magic number
  // and not the length.
  testing::writeFile(dir_.file("Text.Index"), "not an index at all");
  // Both files stay broken on purpose, so the check at the end of the test has to pass over them.
  check_.exempt("User.Name.Index");
  check_.exempt("Text.Index");
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{"check", "User.Name.Index"}, "page 1: link outside the file"},
      {{"dump", "User.Name.Index"}, "page 1: link outside the file"},
      {{"find", "User.Name.Index", "abc"}, "page 1: link outside the file"},
      {{"check", "Text.Index"}, "bad magic number"},
      {{"dump", "Text.Index"}, "bad magic number"},
      {{"check", "Missing.Index"}, "cannot open"},
      {{"find", "Missing.Index", "abc"}, "cannot open"},
  };
  // Stdout must be empty even for dump: nothing may be printed before the fault is found.
  for (const Case& c : cases) {
    auto r = tool(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[0] << " " << c.args[1];
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
}

// Compact records with the given real names and aliases, then `trailing`.
std::string compactUsers(const std::vector<std::pair<std::string, std::string>>& users,
                         const std::string& trailing = "") {
  // Records lie end to end with no header, so user i starts at i * 1266: the second at 1266, a
  // third would be at 2532.
  std::string bytes;
  for (const auto& [name, alias] : users) {
    CompactUserRecord r;
    // The filler is visible text, so a dump that read outside the two fields would show x's.
    std::memset(r.bytes, 'x', sizeof r.bytes);
    testing::setTextField(r.bytes, field::kRealName, field::kNameSize, name);
    testing::setTextField(r.bytes, field::kHandle, field::kNameSize, alias);
    bytes.append(reinterpret_cast<const char*>(r.bytes), sizeof r.bytes);
  }
  return bytes + trailing;
}

// An offset names a record only if it is a multiple of 1266 and the whole record fits in the file.
// With two records and 1265 spare bytes the file has 3797 bytes, so offset 2532 lies inside it,
// but its record would need 3798. The boundary is judged first: 4294967295 is past the end too,
// yet is reported as off a boundary. Control characters print as a caret and the byte with bit
// 0x40 flipped, so 0x0D gives ^M and 0x7F gives ^?, while 0xE9 passes unchanged.
TEST_F(BtreeToolTest, DumpWithUsersNamesTheRecordAtEachOffset) {
  struct Case {
    const char* what;
    Entries entries;
    std::string users;
    std::string out;
  } cases[] = {
      {"two records, the third offset past the end", kExample,
       compactUsers({{"abc", "\33[8mX"}, {"Jane Doe", "JD"}}),
       "5C7CFCB7 0 \"abc\" \"^[[8mX\"\n"
       "821B6F06 2532 past the end of the user file (2 records)\n"
       "C34B50AC 1266 \"Jane Doe\" \"JD\"\n"},
      {"a piece of a record is not a record", kExample,
       compactUsers({{"abc", ""}, {"Jane\rDoe", "\x7F\xE9"}}, std::string(1265, 'p')),
       "5C7CFCB7 0 \"abc\" \"\"\n"
       "821B6F06 2532 past the end of the user file (2 records)\n"
       "C34B50AC 1266 \"Jane^MDoe\" \"^?\xE9\"\n"},
      {"offsets off the record boundaries",
       {{"AAAAAAAA", 1}, {"BBBBBBBB", 1265}, {"CCCCCCCC", 4294967295u}},
       compactUsers({{"abc", ""}}),
       "AAAAAAAA 1 not at a record boundary (records are 1266 bytes)\n"
       "BBBBBBBB 1265 not at a record boundary (records are 1266 bytes)\n"
       "CCCCCCCC 4294967295 not at a record boundary (records are 1266 bytes)\n"},
      {"an empty user file",
       {{"AAAAAAAA", 0}},
       "",
       "AAAAAAAA 0 past the end of the user file (0 records)\n"},
  };
  for (const Case& c : cases) {
    // A separate name keeps User.Name.Index whole for the call after the loop.
    ASSERT_TRUE(testing::writeIndex(dir_.file("Other.Index"), c.entries));
    testing::writeFile(dir_.file("Users"), c.users);
    auto r = tool({"dump", "Other.Index", "--users", "Users"});
    EXPECT_EQ(r.exitCode, 0) << c.what << r.err;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(testing::readFile(dir_.file("Users")), c.users) << c.what;
  }
  // The index is good here, so empty output means the user file is opened before the first entry
  // is printed.
  auto r = tool({"dump", "User.Name.Index", "--users", "Missing"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Missing: cannot open the user file"), std::string::npos) << r.err;
}

// The files may be read and not written: as another user than root, whose
// writes no mode refuses, for the duration of the calls.
TEST_F(BtreeToolTest, ReadOnlyFilesAreReadAsAnyOther) {
  // Has to come before the chmod calls, since a user other than root can't create a file in a
  // directory of mode 0555.
  testing::writeFile(dir_.file("Users"), compactUsers({{"abc", "Ace"}, {"Jane Doe", ""}}));
  ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
  ASSERT_EQ(chmod(dir_.file("User.Name.Index").c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir_.file("Users").c_str(), 0444), 0);
  std::vector<std::string> prefix;
  std::string program = kTool;
  if (geteuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to leave root";
    program = "/usr/bin/setpriv";
    // setpriv runs the first word after its own options, so the tool's path ends the prefix and
    // the arguments of each case follow it.
    prefix = {"--reuid=65534", "--regid=65534", "--clear-groups", kTool};
  }
  const std::string before = testing::readFile(dir_.file("User.Name.Index"));
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"dump", "User.Name.Index"}, "5C7CFCB7 0\n821B6F06 2532\nC34B50AC 1266\n"},
      {{"dump", "User.Name.Index", "--users", "Users"},
       "5C7CFCB7 0 \"abc\" \"Ace\"\n"
       "821B6F06 2532 past the end of the user file (2 records)\n"
       "C34B50AC 1266 \"Jane Doe\" \"\"\n"},
      {{"check", "User.Name.Index"}, "ok: 3 entries, 2 pages, height 1\n"},
      {{"find", "User.Name.Index", "Jane Doe"}, "1266\n"},
  };
  // The loop uses EXPECT and not ASSERT, so that a failure still reaches the chmod at the end.
  for (const Case& c : cases) {
    std::vector<std::string> args = prefix;
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = testing::runProgram(program, args, dir_.path());
    EXPECT_EQ(r.exitCode, 0) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
  EXPECT_EQ(testing::readFile(dir_.file("User.Name.Index")), before);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0700), 0);  // so the directory can be removed
}

// Exit code 2 is kept for a wrong command line, apart from 1 for a failed lookup or file. Several
// cases name a good index, so only the missing, extra or unknown word can be the cause.
TEST_F(BtreeToolTest, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"dump"},
      {"check"},
      {"find", "User.Name.Index"},
      {"list", "User.Name.Index"},
      {"dump", "User.Name.Index", "extra"},
      {"dump", "User.Name.Index", "--users"},
      {"dump", "User.Name.Index", "--names", "Users"}};
  for (const auto& args : cases) {
    auto r = tool(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("usage: winnow-index"), std::string::npos);
  }
}

// The worked example of the format document, as bytes.
TEST_F(BtreeToolTest, WorkedExampleIsWrittenByteForByte) {
  std::string file = testing::readFile(dir_.file("User.Name.Index"));
  // Fatal, because hex indexes the string without a bounds check and reads up to byte 8191.
  ASSERT_EQ(file.size(), 2 * btree::kPageSize);
  auto hex = [&](size_t from, size_t n) {
    std::string out;
    char b[4];
    for (size_t i = from; i < from + n; ++i) {
      // Without the cast a byte such as 0xe4 could be a negative char, print as ffffffe4 and be
      // cut to fff by the small buffer.
      snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(file[i]));
      out += b;
    }
    return out;
  };
  EXPECT_EQ(hex(0, 32), "574e495801000100001000000300000001000000010000000100000002000000");
  // The zeros are checked too, so stray bytes in unused space fail the test: 32 + 4060 + 4 fills
  // the page of 4096.
  EXPECT_EQ(hex(32, 4060), std::string(2 * 4060, '0'));
  EXPECT_EQ(hex(4092, 4), "94dc97c3");
  // Twelve bytes of page header, then three entries of 13 bytes: a length byte of 08, eight key
  // characters and the offset with its low byte first. For 821B6F06 that is e4090000, or 0x09e4 =
  // 2532.
  EXPECT_EQ(hex(4096, 51),
            "0300030001000000000000000835433743464342370000000008383231423646"
            "3036e4090000084333344235304143f2040000");
  EXPECT_EQ(hex(4096 + 51, 4041), std::string(2 * 4041, '0'));
  EXPECT_EQ(hex(8188, 4), "f30dc4be");
}

}  // namespace
}  // namespace winnow
