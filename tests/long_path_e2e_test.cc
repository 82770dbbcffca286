// A board whose files lie past MAX_PATH (260 characters), through the real
// binaries, on Linux and on Windows (under wine): the pack and the undo
// work there as on a board of short paths, file for file and byte for
// byte. On Windows every path is made absolute with the "\\?\" prefix, so
// the length of a name is never cut at MAX_PATH; the board directory
// itself is as long as a program's current directory may be on Windows
// (MAX_PATH less the room for a file name), every file inside it longer
// than MAX_PATH, and a message base under it longer still.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "pack/user_record.h"
#include "support/board_fixture.h"
#include "support/machine_zone.h"
#include "support/process.h"
#include "support/sweep_run.h"

namespace winnow {
namespace {

namespace fs = std::filesystem;
using testing::BoardFiles;

#ifdef _WIN32
// The longest current directory Windows starts a program in is MAX_PATH
// less 2 ("C:\...\" and its terminator); a little shorter here.
constexpr size_t kBoardPathLength = 250;
#else
constexpr size_t kBoardPathLength = 320;
#endif
// A message base under the board, named relative to it in XXMSG (which
// takes up to 254 characters a name): its files' absolute paths are well
// over MAX_PATH on both systems.
const std::string kDeepBase = "Message_Bases/" + std::string(150, 'm');

const int64_t kStarted = static_cast<int64_t>(std::time(nullptr));

uint32_t daysAgo(int days) { return static_cast<uint32_t>(kStarted - int64_t{days} * 86400); }

std::string backslashed(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

const std::map<std::string, std::string> kEnvironment = {{"XMSG", testing::kUnset},
                                                         {"XXMSG", ".\\" + backslashed(kDeepBase)},
                                                         {"NO_COLOR", "1"},
                                                         {"TZ", testing::kEasternZone}};

BoardFiles aBoard() {
  return {{"Users", testing::usersFileBytes({
                        testing::makeUser("Alice Able", "", "Boston", 10, 0, daysAgo(10)),
                        testing::makeUser("Bob Baker", "", "Omaha", 10, 0, daysAgo(900)),
                        testing::makeUser("Carol Clark", "", "Denver", 10, 0, daysAgo(3)),
                        testing::makeUser("Dave Dunn", "", "Austin", 10, UF_DELETED, daysAgo(1)),
                    })},
          {"User.Name.Index", "an index written by another program"},
          {"Message_Bases/A.LMR", testing::lastReadEntries({11, 22, 33, 44})},
          {kDeepBase + "/C.LMR", testing::lastReadEntries({55, 66, 77, 88})},
          {"System/Offline_Tags/Bob Baker", "tags"}};
}

// The console of a run without what the clock gives it: the time it took,
// and the time of the pack an undo names (the two boards are packed one
// after the other, maybe seconds apart).
std::string withoutSeconds(const std::string& out) {
  const std::string timed =
      std::regex_replace(out, std::regex("Time used: [0-9]+ "), "Time used: N ");
  return std::regex_replace(timed, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} [-+][0-9]{4}"),
                            "TIME");
}

// Two boards of the same files: one at a short path, one whose directory
// is kBoardPathLength characters long. The long one is written and read
// at a short path and moved into its long place only for the runs, by
// renaming its two parents (names of short paths), so that nothing but
// the programs under test meets the long paths.
class LongPath : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string root = fs::absolute(fs::path(root_.path())).string();
    shortBoard_ = root + "/short/board";
    folded_ = root + "/a/b";
    // root/<first>/<second>/board, the two names of at most 200 each.
    const size_t fixed = root.size() + std::string("/").size() * 3 + std::string("board").size();
    ASSERT_LT(fixed + 2, kBoardPathLength);
    const size_t rest = kBoardPathLength - fixed;
    first_ = std::string(rest / 2, 'a');
    second_ = std::string(rest - rest / 2, 'b');
    longBoard_ = root + "/" + first_ + "/" + second_ + "/board";
    ASSERT_EQ(longBoard_.size(), kBoardPathLength);
    ASSERT_GT(longBoard_.size() + std::string("/User.Old.Name.Index").size(), 260u);
    testing::writeBoard(shortBoard_, aBoard());
    testing::writeBoard(folded_ + "/board", aBoard());
  }

  // The long board moved into its long place, and back.
  void unfold() {
    const fs::path root(root_.path());
    fs::rename(root / "a" / "b", root / "a" / second_);
    fs::rename(root / "a", root / first_);
  }
  void fold() {
    const fs::path root(root_.path());
    fs::rename(root / first_, root / "a");
    fs::rename(root / "a" / second_, root / "a" / "b");
  }

  // `program` with `args` run in both boards: both end 0 and print the
  // same (but for the seconds). The console of the short board's run.
  std::string runInBoth(const std::string& program, const std::vector<std::string>& args) {
    const testing::ProcessResult onShort =
        testing::runProgram(program, args, shortBoard_, kEnvironment);
    unfold();
    const testing::ProcessResult onLong =
        testing::runProgram(program, args, longBoard_, kEnvironment);
    fold();
    EXPECT_EQ(onShort.exitCode, 0) << onShort.out;
    EXPECT_EQ(onLong.exitCode, 0) << onLong.out << onLong.err;
    EXPECT_EQ(withoutSeconds(onLong.out), withoutSeconds(onShort.out));
    return onShort.out;
  }

  testing::TempDir root_;
  std::string shortBoard_;
  std::string folded_;
  std::string first_;
  std::string second_;
  std::string longBoard_;
};

// Packed, then undone: the board at the long path ends each step as the
// one at the short path, and both as the pack and the undo leave a board.
TEST_F(LongPath, ABoardPastMaxPathPacksAndUndoesAsAShortOne) {
  const std::string packed = runInBoth(WINNOW_BINARY, {"/Q", "/D365"});
  EXPECT_EQ(withoutSeconds(packed),
            "Winnow 0.10 -- User File Packing Program for Corvane\n"
            "Quiet Mode. FAST!\n"
            "Deleting users not on in more than 365 days\n"
            "\nWorking...\n"
            "Searching .\\Message_Bases\\ ...\nA.LMR\n"
            "Searching .\\" +
                backslashed(kDeepBase) +
                "\\ ...\nC.LMR\n"
                "\nTime used: N seconds..\n"
                "\n2 users deleted (of 4)\n"
                "2 users in file\n");
  const BoardFiles shortPacked = testing::readBoard(shortBoard_);
  EXPECT_EQ(testing::boardDifference(shortPacked, testing::readBoard(folded_ + "/board")), "");
  EXPECT_EQ(shortPacked.at("Message_Bases/A.LMR"), testing::lastReadEntries({11, 33}));
  EXPECT_EQ(shortPacked.at(kDeepBase + "/C.LMR"), testing::lastReadEntries({55, 77}));
  EXPECT_EQ(shortPacked.at(kDeepBase + "/C.LMR.Old"), aBoard().at(kDeepBase + "/C.LMR"));
  EXPECT_EQ(shortPacked.count("Users.Old"), 1u);

  runInBoth(std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-undo", {});
  const BoardFiles shortUndone = testing::readBoard(shortBoard_);
  EXPECT_EQ(testing::boardDifference(shortUndone, testing::readBoard(folded_ + "/board")), "");
  for (const auto& [name, bytes] : aBoard()) {
    ASSERT_EQ(shortUndone.count(name), 1u) << name;
    EXPECT_EQ(shortUndone.at(name), bytes) << name;
  }
}

}  // namespace
}  // namespace winnow
