// winnow-index run as the real binary: dump, check and find on an index the
// library built, the same on broken files, and usage errors. Also the
// worked example of docs/index-format.md, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "btree/format.h"
#include "support/btree_testing.h"
#include "support/process.h"

namespace winnow {
namespace {

using testing::Entries;

const std::string kTool = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-index";

// The three users of the worked example.
const Entries kExample = {{"5C7CFCB7", 0}, {"C34B50AC", 1266}, {"821B6F06", 2532}};

class BtreeToolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::writeIndex(dir_.file("User.Name.Index"), kExample)); }
  testing::ProcessResult tool(const std::vector<std::string>& args) {
    return testing::runProgram(kTool, args, dir_.path());
  }
  testing::TempDir dir_;
  testing::IndexCheckAtEnd check_{dir_.path()};
};

TEST_F(BtreeToolTest, DumpListsEntriesInKeyOrder) {
  auto r = tool({"dump", "User.Name.Index"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "5C7CFCB7 0\n821B6F06 2532\nC34B50AC 1266\n");
}

TEST_F(BtreeToolTest, CheckReportsASoundIndex) {
  auto r = tool({"check", "User.Name.Index"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "ok: 3 entries, 2 pages, height 1\n");
}

TEST_F(BtreeToolTest, FindLooksUpTheNameKey) {
  struct Case {
    const char* name;
    int exitCode;
    const char* out;
  } cases[] = {{"Jane Doe", 0, "1266\n"}, {"JANE DOE", 0, "1266\n"}, {"abc", 0, "0\n"},
               {"Sysop", 0, "2532\n"},    {"Nobody", 1, ""}};
  for (const Case& c : cases) {
    auto r = tool({"find", "User.Name.Index", c.name});
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
  EXPECT_NE(tool({"find", "User.Name.Index", "Nobody"}).err.find("no entry for \"Nobody\""),
            std::string::npos);
}

TEST_F(BtreeToolTest, BrokenFilesExitOneWithTheReason) {
  std::string page = testing::readPage(dir_.file("User.Name.Index"), 1);
  testing::setPageU32(&page, btree::node::kLink, 1);  // the leaf links to itself
  testing::resealPage(&page);
  testing::writePage(dir_.file("User.Name.Index"), 1, page);
  testing::writeFile(dir_.file("Text.Index"), "not an index at all");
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
  for (const Case& c : cases) {
    auto r = tool(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[0] << " " << c.args[1];
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
}

TEST_F(BtreeToolTest, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"dump"}, {"check"}, {"find", "User.Name.Index"}, {"list", "User.Name.Index"},
      {"dump", "User.Name.Index", "extra"}};
  for (const auto& args : cases) {
    auto r = tool(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("usage: winnow-index"), std::string::npos);
  }
}

// The worked example of the format document, as bytes.
TEST_F(BtreeToolTest, WorkedExampleIsWrittenByteForByte) {
  std::string file = testing::readFile(dir_.file("User.Name.Index"));
  ASSERT_EQ(file.size(), 2 * btree::kPageSize);
  auto hex = [&](size_t from, size_t n) {
    std::string out;
    char b[4];
    for (size_t i = from; i < from + n; ++i) {
      snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(file[i]));
      out += b;
    }
    return out;
  };
  EXPECT_EQ(hex(0, 32), "574e495801000100001000000300000001000000010000000100000002000000");
  EXPECT_EQ(hex(32, 4060), std::string(2 * 4060, '0'));
  EXPECT_EQ(hex(4092, 4), "94dc97c3");
  EXPECT_EQ(hex(4096, 51),
            "0300030001000000000000000835433743464342370000000008383231423646"
            "3036e4090000084333344235304143f2040000");
  EXPECT_EQ(hex(4096 + 51, 4041), std::string(2 * 4041, '0'));
  EXPECT_EQ(hex(8188, 4), "f30dc4be");
}

}  // namespace
}  // namespace winnow
