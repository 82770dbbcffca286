// Whole runs of the real binaries, as root, over a board whose account
// exchanges the message-base directory with a link to another board while
// the run is under way: at the first open of a last-read file, at the
// creation of a replacement, at a rename into a last-read file, during the
// completion of a run killed after its commit, and during winnow-undo. The
// run judged the directory it opened, and must keep working in it: the
// other board is never touched, and the board's own files end packed (or
// put back) correctly, or, before a pack's commit, as they were with a line
// and an exit code that say so. Each case compares the whole tree (both boards, the account's
// directory, root's directories) before and after, owners and modes
// included.
#include <gtest/gtest.h>

#include <sys/inotify.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/board_fixture.h"
#include "support/exchange_run.h"
#include "support/sweep_run.h"
#include "support/trust_board.h"

namespace winnow {
namespace {

using testing::ExchangePoint;
using testing::kNobody;
using testing::lastReadEntries;
using testing::TreeEntry;
using testing::TreeSnapshot;
using testing::TrustBoard;

const std::string kUndoTool = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-undo";

// Enough last-read files that a run is still among them long after the
// first was opened.
constexpr uint32_t kFiles = 60;

std::string fileName(uint32_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "F%03u.LMR", i);
  return name;
}

bool endsWith(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// A TrustBoard with kFiles more last-read files, and beside it another
// board of root's, "outside/B", whose message-base directory holds files of
// the same names, with back-ups of an earlier pack; "board/Swap" is the
// account's link to it.
class ExchangeBoard {
 public:
  ExchangeBoard() {
    for (uint32_t i = 0; i < kFiles; ++i) {
      t_.plantFile("board/Message_Bases/" + fileName(i), lastReadEntries({i, i + 1, i + 2}), 0664,
                   kNobody);
    }
    t_.plantDirectory("outside/B", 0);
    t_.plantDirectory("outside/B/Message_Bases", 0);
    t_.plantFile("outside/B/Message_Bases/A.LMR", lastReadEntries({800, 801, 802}), 0644, 0);
    for (uint32_t i = 0; i < kFiles; ++i) {
      const std::string other = "outside/B/Message_Bases/" + fileName(i);
      t_.plantFile(other, lastReadEntries({900 + i, 901 + i, 902 + i}), 0644, 0);
      t_.plantFile(other + ".Old", lastReadEntries({700 + i, 701 + i, 702 + i, 703 + i}), 0644, 0);
    }
    t_.plantLink("board/Swap", t_.path("outside/B/Message_Bases"), kNobody);
  }

  const TrustBoard& trust() const { return t_; }
  std::string messageBases() const { return t_.path("board/Message_Bases"); }
  std::string swap() const { return t_.path("board/Swap"); }

  // What a correct pack leaves of the board's last-read files: each
  // renumbered (Bob Baker, the second user, dropped), its original beside
  // it as its back-up.
  static std::map<std::string, std::optional<TreeEntry>> packed() {
    std::map<std::string, std::optional<TreeEntry>> changes;
    changes["board/Message_Bases/A.LMR"] =
        TrustBoard::file(lastReadEntries({10, 12}), 0664, kNobody);
    for (uint32_t i = 0; i < kFiles; ++i) {
      changes["board/Message_Bases/" + fileName(i)] =
          TrustBoard::file(lastReadEntries({i, i + 2}), 0664, kNobody);
    }
    return changes;
  }

  // Runs `program` in the board, exchanging "Message_Bases" and "Swap" at
  // `point`, and exchanges them back afterwards so that the tree compares
  // name for name.
  testing::ExchangeRun run(const std::string& program, const std::vector<std::string>& args,
                           const ExchangePoint& point) const {
    const std::map<std::string, std::string> environment = {
        {"TZ", "UTC0"}, {"XMSG", testing::kUnset}, {"XXMSG", testing::kUnset}, {"NO_COLOR", "1"}};
    testing::ExchangeRun r = testing::runExchanging(program, args, t_.board(), environment, point,
                                                    messageBases(), swap());
    if (r.exchanged) {
      EXPECT_TRUE(testing::exchangeNames(messageBases(), swap()));
    }
    return r;
  }

 private:
  TrustBoard t_;
};

ExchangePoint lastReadEvent(const ExchangeBoard& b, uint32_t mask, const char* suffix) {
  return ExchangePoint{b.messageBases(), mask,
                       [suffix](std::string_view name) { return endsWith(name, suffix); }};
}

// The run either packed the board correctly (exit 0), working to the end
// in the directory it judged, or left its files as they were and named the
// file it could not go on with (another exit code): an exchange before
// the commit may leave a look by name, such as the fingerprints the
// journal keeps, at a file that is not there. The other board, the
// account's directory and root's are as they were in either case.
void expectPackedOrAsItWas(const TreeSnapshot& before, const testing::ExchangeRun& r,
                           const TreeSnapshot& after) {
  ASSERT_TRUE(r.exchanged) << r.result.out;
  if (r.result.exitCode == 0) {
    EXPECT_EQ(TrustBoard::unexpected(before, ExchangeBoard::packed(), after), "") << r.result.out;
  } else {
    EXPECT_EQ(TrustBoard::unexpected(before, {}, after), "") << "exit " << r.result.exitCode << "\n"
                                                             << r.result.out;
    EXPECT_NE(r.result.out.find("Message_Bases"), std::string::npos) << r.result.out;
  }
  EXPECT_EQ(r.result.out.find("outside"), std::string::npos) << r.result.out;
}

// The same where nothing looks by name any more: packed, exit 0.
void expectPacked(const TreeSnapshot& before, const testing::ExchangeRun& r,
                  const TreeSnapshot& after) {
  ASSERT_TRUE(r.exchanged) << r.result.out;
  EXPECT_EQ(r.result.exitCode, 0) << r.result.out;
  EXPECT_EQ(TrustBoard::unexpected(before, ExchangeBoard::packed(), after), "") << r.result.out;
  EXPECT_EQ(r.result.out.find("outside"), std::string::npos) << r.result.out;
}

struct PackCase {
  const char* what;
  uint32_t mask;
  const char* suffix;
};

TEST(ExchangedDirectory, APackKeepsWorkingInTheDirectoryItJudged) {
  SKIP_UNLESS_ROOT();
  const std::vector<PackCase> cases = {
      {"right after the first last-read file was opened, read and closed", IN_CLOSE_WRITE, ".LMR"},
      {"at the creation of a replacement", IN_CREATE, ".LMR.new"},
      {"at the first rename into a last-read file", IN_MOVED_TO, ".LMR"},
  };
  for (const PackCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ExchangeBoard b;
    const TreeSnapshot before = b.trust().snapshot();
    const testing::ExchangeRun r = b.run(WINNOW_BINARY, {"/Q"}, lastReadEvent(b, c.mask, c.suffix));
    expectPackedOrAsItWas(before, r, b.trust().snapshot());
  }
}

TEST(ExchangedDirectory, ACompletionKeepsWorkingInTheDirectoryItJudged) {
  SKIP_UNLESS_ROOT();
  const ExchangeBoard b;
  const TreeSnapshot before = b.trust().snapshot();
  // A run killed just after its commit, before the swap.
  testing::ChildPlan plan;
  plan.args = {"/Q"};
  plan.environment = {"TZ=UTC0"};
  plan.now = 1700000000;
  plan.setup = [](FaultEnv& fault) { fault.crashBeforeOperation("deleteFile", 1, "Users"); };
  const testing::ChildRun killed = testing::runInChild(b.trust().board(), plan);
  ASSERT_TRUE(killed.crashed) << killed.console;
  std::filesystem::remove(b.trust().board() + ".report");
  ASSERT_TRUE(testing::fileExists(b.trust().path("board/Winnow.Journal")));

  const testing::ExchangeRun r =
      b.run(WINNOW_BINARY, {"/Q"}, lastReadEvent(b, IN_MOVED_TO, ".LMR"));
  expectPacked(before, r, b.trust().snapshot());
}

TEST(ExchangedDirectory, AnUndoKeepsWorkingInTheDirectoriesItJudged) {
  SKIP_UNLESS_ROOT();
  const ExchangeBoard b;
  const TreeSnapshot beforePack = b.trust().snapshot();
  ASSERT_EQ(b.trust().run({"/Q"}).exitCode, 0);
  ASSERT_EQ(TrustBoard::unexpected(beforePack, ExchangeBoard::packed(), b.trust().snapshot()), "");
  // The other board's back-ups are second names of this board's: the very
  // files the undo judged, so only the directory they are renamed in tells
  // the boards apart.
  for (uint32_t i = 0; i < kFiles; ++i) {
    const std::string backup = fileName(i) + ".Old";
    const std::string other = b.trust().path("outside/B/Message_Bases/" + backup);
    std::filesystem::remove(other);
    std::filesystem::create_hard_link(b.messageBases() + "/" + backup, other);
  }
  const TreeSnapshot beforeUndo = b.trust().snapshot();

  // Exchanged once the undo has begun: its record is renamed to
  // "Winnow.Undo" in the board's directory.
  const ExchangePoint begun{b.trust().board(), IN_MOVED_TO,
                            [](std::string_view name) { return name == "Winnow.Undo"; }};
  const testing::ExchangeRun r = b.run(kUndoTool, {}, begun);
  ASSERT_TRUE(r.exchanged) << r.result.out;

  // Put back as before the pack: each last-read file as it was, its back-up
  // gone; the other board as it was.
  TreeSnapshot expected = beforeUndo;
  for (const auto& [name, entry] : ExchangeBoard::packed()) {
    expected[name] = beforePack.at(name);
    expected.erase(name + ".Old");
  }
  EXPECT_EQ(r.result.exitCode, 0) << r.result.out;
  EXPECT_EQ(testing::treeDifference(expected, b.trust().snapshot(),
                                    [](const std::string& name) {
                                      return name.compare(0, 6, "board/") == 0 &&
                                             name.find("Message_Bases") == std::string::npos;
                                    }),
            "")
      << r.result.out;
  EXPECT_EQ(r.result.out.find("outside"), std::string::npos) << r.result.out;
}

}  // namespace
}  // namespace winnow
