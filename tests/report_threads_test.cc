// winnow-report judged in turn and across threads gives the same report
// byte for byte: the console text, the CSV and every row and table handed
// to the spreadsheet, for every set of switches the report's tests use, on
// boards cut into blocks of a single user, of a few and of many, so that
// duplicates, replaced aliases and their holders fall in other blocks than
// the users they name, and with the list held in full, in part and not at
// all, so that the users read again for it are read in many blocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "pack/user_record.h"
#include "support/board_fixture.h"
#include "support/process.h"

namespace winnow {
namespace {

using testing::makeUser;
using testing::readFile;
using testing::runProgram;
using testing::TempDir;
using testing::writeFile;

const std::string kReport = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-report";
const std::string kProbe = std::string(WINNOW_BINARY_DIR) + "/tests/winnow-report-probe";
const std::string kSampleBoard = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-sample-board";

std::map<std::string, std::string> environment(const char* zone) {
  std::map<std::string, std::string> e = {{"XMSG", testing::kUnset},
                                          {"XXMSG", testing::kUnset},
                                          {"NO_COLOR", testing::kUnset},
                                          {"FORCE_COLOR", testing::kUnset}};
  e["TZ"] = zone != nullptr ? zone : testing::kUnset;
  return e;
}

// What one run of the report leaves: its exit code, console, CSV and the
// spreadsheet's text form.
struct Outputs {
  int exitCode = -1;
  std::string out;
  std::string csv;
  std::string sheet;
};

Outputs runReport(const std::string& mode, const std::vector<std::string>& switches,
                  const std::string& board, const TempDir& dir, const char* zone) {
  const std::string csv = dir.file("report.csv");
  const std::string sheet = dir.file("report.sheet");
  std::vector<std::string> args = {mode};
  args.insert(args.end(), switches.begin(), switches.end());
  args.insert(args.end(), {"--csv", csv, "--xlsx", sheet});
  const testing::ProcessResult r = runProgram(kProbe, args, board, environment(zone));
  Outputs o;
  o.exitCode = r.exitCode;
  o.out = r.out;
  o.csv = readFile(csv);
  o.sheet = readFile(sheet);
  std::remove(csv.c_str());
  std::remove(sheet.c_str());
  return o;
}

// The first line where two texts part, for the failure's message.
std::string firstDifference(const std::string& a, const std::string& b) {
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const size_t line = a.rfind('\n', at == 0 ? 0 : at - 1);
  const size_t from = line == std::string::npos ? 0 : line + 1;
  return "in turn: \"" + a.substr(from, 160) + "\"\nacross threads: \"" + b.substr(from, 160) +
         "\"";
}

// False where the system's Env takes no calls from threads: the report
// then judges in turn whatever it is told, and the probe says so.
bool judgesAcrossThreads() {
  TempDir dir("", "winnow-report-threads-ask");
  return runProgram(kProbe, {"blocks=1", "--version"}, dir.path(), environment(nullptr)).exitCode !=
         3;
}

const std::vector<std::vector<std::string>> kSwitchSets = {
    {},
    {"/D365", "/E50"},
    {"/M12"},
    {"/D180", "/E40"},
    {"/M6", "--all"},
    {"/D30", "/E50", "--now", "2026-03-01"},
    {"/M2"},
    {"/D200"},
    {"/M3", "/E100"},
    {"/D-5"},
    {"/D200", "/E100", "/R", "/K"},
    {"/D365", "--now", "2025-10-26"},
};

// How the boards are cut: blocks of one user, of a few and of many; the
// list held in full, held for its first lines only (the users after them
// read again, a block at a time, many blocks beyond the budget), and not
// held at all, in blocks smaller and larger than a read of the list.
const char* const kBlockSettings[] = {"blocks=1",           "blocks=7,list=2000",
                                      "blocks=597",         "blocks=7,list=0",
                                      "blocks=1500,list=0", "blocks=40,list=300"};

void expectTheSameAcrossThreads(const std::string& board, const char* zone) {
  TempDir dir("", "winnow-report-threads-out");
  for (const std::vector<std::string>& switches : kSwitchSets) {
    std::string shown;
    for (const std::string& s : switches) shown += s + " ";
    SCOPED_TRACE("switches: " + shown + "zone: " + (zone != nullptr ? zone : "the machine's"));
    const Outputs inTurn = runReport("in-turn", switches, board, dir, zone);
    ASSERT_EQ(inTurn.exitCode, 0) << inTurn.out;
    ASSERT_NE(inTurn.csv, "");
    ASSERT_NE(inTurn.sheet, "");
    for (const char* blocks : kBlockSettings) {
      SCOPED_TRACE(blocks);
      const Outputs across = runReport(blocks, switches, board, dir, zone);
      EXPECT_EQ(across.exitCode, inTurn.exitCode);
      EXPECT_TRUE(across.out == inTurn.out) << firstDifference(inTurn.out, across.out);
      EXPECT_TRUE(across.csv == inTurn.csv) << firstDifference(inTurn.csv, across.csv);
      EXPECT_TRUE(across.sheet == inTurn.sheet) << firstDifference(inTurn.sheet, across.sheet);
    }
  }
}

std::string sampleBoard(const TempDir& dir, int users, int seed) {
  const std::string board = dir.file("board");
  const testing::ProcessResult r = runProgram(
      kSampleBoard,
      {board, "--users", std::to_string(users), "--bases", "3", "--seed", std::to_string(seed)},
      "/");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  return board;
}

TEST(ReportAcrossThreads, SampleBoardByteForByte) {
  if (!judgesAcrossThreads()) GTEST_SKIP() << "this system's Env takes no calls from threads";
  TempDir dir("", "winnow-report-threads");
  const std::string board = sampleBoard(dir, 3000, 9);
  expectTheSameAcrossThreads(board, nullptr);
  // A zone with clock changes, whose days of change are converted second by
  // second.
  expectTheSameAcrossThreads(board, "Europe/Berlin");
}

// Users of every fate, and names that collide with users far before them:
// the same names in other letter case, aliases that hold a later user's
// name, aliases made unusable, names without a terminator, last calls on
// the days of a clock change, in the future and at 0.
TEST(ReportAcrossThreads, CraftedBoardByteForByte) {
  if (!judgesAcrossThreads()) GTEST_SKIP() << "this system's Env takes no calls from threads";
  TempDir dir("", "winnow-report-threads-crafted");
  const std::string board = dir.file("board");
  const auto now = static_cast<uint32_t>(std::time(nullptr));
  // 2025-03-30 and 2025-10-26, the clock changes of Europe/Berlin, at 00:30 UTC.
  const uint32_t changes[] = {1743294600u, 1761438600u};
  std::vector<UserRecord> users;
  for (uint32_t i = 0; i < 700; ++i) {
    const std::string n = std::to_string(i);
    const uint32_t when = i % 5 == 0   ? changes[i % 2] + (i % 24) * 3600
                          : i % 5 == 1 ? now - i * 86400
                          : i % 5 == 2 ? now + 86400 * (i % 3)
                          : i % 5 == 3 ? 0
                                       : now - (i % 900) * 86400 - i;
    users.push_back(makeUser("User " + n, i % 3 == 0 ? "Alias " + n : "", "Town " + n, 10 + i % 70,
                             i % 11 == 0   ? UF_DELETED
                             : i % 13 == 0 ? UF_PROTECTED
                                           : 0,
                             when, i + 1));
    // A later user with the same name in capitals, and one whose name an
    // earlier alias holds.
    if (i % 4 == 0) {
      users.push_back(makeUser("USER " + n, "", "", 60, i % 8 == 0 ? UF_PROTECTED : 0, now, 0));
    }
    if (i % 3 == 0 && i % 2 == 0) {
      users.push_back(makeUser("alias " + n, "Other " + n, "", 20, 0, now - 86400, 0));
    }
    // An alias held by an earlier user's name, one the same as the name,
    // and one with a control byte.
    if (i % 7 == 0) users.push_back(makeUser("Late " + n, "user 0", "", 30, 0, now, 0));
    if (i % 9 == 0) users.push_back(makeUser("Same " + n, "SAME " + n, "", 30, 0, now, 0));
    if (i % 10 == 0)
      users.push_back(makeUser("Ctl " + n,
                               "A\x01"
                               "b",
                               "", 30, 0, now, 0));
    // Cells a spreadsheet could take for a formula, commas, quotes and
    // bytes of code page 437 above ASCII.
    if (i % 6 == 0) {
      users.push_back(makeUser("=Sum, \"" + n + "\"", "-x, \"q\"", "@home", 40, 0, now, 0));
      users.push_back(
          makeUser("Dorothy \x8f\x94\xe1 " + n, "+\x82t\r\n" + n, "K\xf6ln", 40, 0, now - 3600, 0));
    }
  }
  // A name that fills its field, with no terminator, and one that is not a
  // name at all.
  UserRecord full = makeUser("X", "", "", 10, 0, now, 0);
  for (size_t i = 0; i < field::kNameSize; ++i) full.bytes[field::kRealName + i] = 'Z';
  users.push_back(full);
  users.push_back(makeUser("", "", "", 10, 0, now, 0));
  writeFile(board + "/Users", testing::usersFileBytes(users, "tail"));
  writeFile(board + "/Message_Bases/A.LMR", std::string(4 * users.size(), '\1'));
  expectTheSameAcrossThreads(board, "Europe/Berlin");
  expectTheSameAcrossThreads(board, nullptr);
}

// The probe judges in turn as the program does where the Env takes no
// calls from threads, and the program itself (across threads) prints the
// same.
TEST(ReportAcrossThreads, TheProgramPrintsWhatTheProbePrints) {
  TempDir dir("", "winnow-report-threads-program");
  const std::string board = sampleBoard(dir, 2000, 7);
  for (const std::vector<std::string>& switches : kSwitchSets) {
    std::vector<std::string> args = switches;
    args.insert(args.end(), {"--csv", dir.file("program.csv")});
    const testing::ProcessResult program = runProgram(kReport, args, board, environment(nullptr));
    ASSERT_EQ(program.exitCode, 0) << program.out;
    std::vector<std::string> probeArgs = {"in-turn"};
    probeArgs.insert(probeArgs.end(), args.begin(), args.end());
    probeArgs.back() = dir.file("probe.csv");
    const testing::ProcessResult probe = runProgram(kProbe, probeArgs, board, environment(nullptr));
    EXPECT_EQ(probe.exitCode, 0);
    EXPECT_TRUE(program.out == probe.out) << firstDifference(probe.out, program.out);
    EXPECT_EQ(readFile(dir.file("program.csv")), readFile(dir.file("probe.csv")));
  }
}

}  // namespace
}  // namespace winnow
