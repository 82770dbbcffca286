// winnow-report against the real winnow: on copies of the same boards the
// report's CSV must predict the pack user for user (the counts of the
// pack's report line, every kept user at its new position with its alias
// as written, every dropped user gone), and the report must leave the
// board exactly as it was, also when the board is read-only.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pack/user_record.h"
#include "platform/console.h"
#include "support/board_fixture.h"
#include "support/process.h"
#include "tools/report.h"

namespace winnow {
namespace {

namespace fs = std::filesystem;
using testing::makeUser;
using testing::readFile;
using testing::runProgram;
using testing::TempDir;
using testing::writeFile;

const std::string kReport = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-report";
const std::string kSampleBoard = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-sample-board";

using Row = std::vector<std::string>;

// RFC 4180 records with CRLF line ends.
std::vector<Row> parseCsv(const std::string& text) {
  std::vector<Row> rows;
  Row row;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(field);
      field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      row.push_back(field);
      field.clear();
      rows.push_back(row);
      row.clear();
      ++i;
    } else {
      field += c;
    }
  }
  EXPECT_TRUE(field.empty() && row.empty()) << "the CSV does not end with CRLF";
  return rows;
}

enum Column {
  kPosition, kNewPosition, kVerdict, kReason, kAliasReplaced, kDuplicateOf, kRealName, kHandle,
  kSecurityLevel, kLastCall, kInactiveDays, kInactiveMonths, kColumns
};

// The numbers of the pack's report line: deleted, read, duplicates, kept.
struct PackCounts {
  long deleted = -1, read = -1, duplicates = 0, kept = -1;
};

PackCounts packCounts(std::string out) {
  out.resize(stripColourSequences(out.data(), out.size()));
  PackCounts c;
  const size_t at = out.find(" users deleted (of ");
  EXPECT_NE(at, std::string::npos) << out;
  if (at == std::string::npos) return c;
  const size_t lineStart = out.rfind('\n', at) + 1;
  c.deleted = std::stol(out.substr(lineStart, at - lineStart));
  c.read = std::stol(out.substr(at + std::strlen(" users deleted (of ")));
  if (const size_t d = out.find(" duplicates)", at); d != std::string::npos) {
    const size_t open = out.rfind('(', d);
    c.duplicates = std::stol(out.substr(open + 1, d - open - 1));
  }
  const size_t kept = out.find(" users in file");
  const size_t keptStart = out.rfind('\n', kept) + 1;
  c.kept = std::stol(out.substr(keptStart, kept - keptStart));
  return c;
}

std::string utf8(std::string_view bytes) { return report::cp437ToUtf8(bytes); }

// The report as a pipe receives it: without colours.
const std::map<std::string, std::string> kEnvironment = {{"XMSG", testing::kUnset},
                                                         {"XXMSG", testing::kUnset},
                                                         {"NO_COLOR", testing::kUnset},
                                                         {"FORCE_COLOR", testing::kUnset}};

// Runs the report and the pack on two copies of `board` with the same
// switches and checks that the CSV predicted the pack.
void expectExactPrediction(const std::string& board, const std::vector<std::string>& switches,
                           const std::map<std::string, std::string>& environment = kEnvironment) {
  SCOPED_TRACE(board);
  TempDir work("", "winnow-report-exact");
  const std::string reported = work.file("reported");
  const std::string packed = work.file("packed");
  fs::copy(board, reported, fs::copy_options::recursive);
  fs::copy(board, packed, fs::copy_options::recursive);
  const std::string original = readFile(board + "/Users");

  std::vector<std::string> reportArgs = switches;
  reportArgs.insert(reportArgs.end(), {"--csv", work.file("out.csv")});
  const testing::ProcessResult r = runProgram(kReport, reportArgs, reported, environment);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::vector<std::string> packArgs = {"/Q"};
  packArgs.insert(packArgs.end(), switches.begin(), switches.end());
  const testing::ProcessResult p = runProgram(WINNOW_BINARY, packArgs, packed, environment);
  ASSERT_EQ(p.exitCode, 0) << p.out << p.err;

  std::vector<Row> rows = parseCsv(readFile(work.file("out.csv")));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0][kPosition], "position");
  EXPECT_EQ(rows[0][kInactiveMonths], "inactive_months");
  rows.erase(rows.begin());

  const std::string after = readFile(packed + "/Users");
  ASSERT_EQ(after.size() % kCompactUserRecordSize, 0u);
  const size_t packedCount = after.size() / kCompactUserRecordSize;
  ASSERT_EQ(rows.size(), original.size() / kUserRecordSize);

  long deleted = 0, duplicates = 0, kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    ASSERT_EQ(row.size(), static_cast<size_t>(kColumns)) << i;
    ASSERT_EQ(row[kPosition], std::to_string(i + 1));
    UserRecord user;
    std::memcpy(user.bytes, original.data() + i * kUserRecordSize, kUserRecordSize);
    EXPECT_EQ(row[kRealName], utf8(realNameOf(user))) << i;
    EXPECT_EQ(row[kSecurityLevel], std::to_string(securityLevelOf(user))) << i;
    if (row[kVerdict] == "dropped") {
      EXPECT_EQ(row[kNewPosition], "") << i;
      if (row[kReason] != "not-filed") ++deleted;
      if (row[kReason] == "duplicate-name") ++duplicates;
      continue;
    }
    ASSERT_EQ(row[kVerdict], "kept") << i;
    ++kept;
    // Kept users are written in file order, so each new position is the
    // next one and nothing dropped can be among them.
    ASSERT_EQ(row[kNewPosition], std::to_string(kept)) << i;
    ASSERT_LE(static_cast<size_t>(kept), packedCount) << i;
    CompactUserRecord written;
    std::memcpy(written.bytes, after.data() + (kept - 1) * kCompactUserRecordSize,
                kCompactUserRecordSize);
    EXPECT_EQ(utf8(realNameOf(written)), row[kRealName]) << i;
    EXPECT_EQ(utf8(handleOf(written)), row[kHandle]) << i;
    if (row[kAliasReplaced] == "1") {
      EXPECT_EQ(handleOf(written), realNameOf(written)) << i;
      EXPECT_NE(handleOf(user), handleOf(written)) << i;
    } else {
      EXPECT_EQ(handleOf(written), handleOf(user)) << i;
    }
  }
  EXPECT_EQ(static_cast<size_t>(kept), packedCount);
  const PackCounts c = packCounts(p.out);
  EXPECT_EQ(c.read, static_cast<long>(rows.size()));
  EXPECT_EQ(c.deleted, deleted);
  EXPECT_EQ(c.duplicates, duplicates);
  EXPECT_EQ(c.kept, kept);
}

std::string sampleBoard(const TempDir& dir, int users, int seed) {
  const std::string board = dir.file("board-" + std::to_string(users) + "-" + std::to_string(seed));
  const testing::ProcessResult r = runProgram(
      kSampleBoard, {board, "--users", std::to_string(users), "--bases", "3", "--seed", std::to_string(seed)},
      "/");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  return board;
}

TEST(ReportExactness, SampleBoards) {
  TempDir dir("", "winnow-report-samples");
  struct Case {
    int users;
    int seed;
    std::vector<std::string> switches;
  } const cases[] = {
      {300, 1, {"/D365", "/E50"}},
      {2000, 7, {"/M12"}},
      {5000, 3, {"/d90", "/e20", "/R"}},
      {1000, 11, {}},
      {20000, 5, {"/D365", "/E50"}},
  };
  for (const Case& c : cases) expectExactPrediction(sampleBoard(dir, c.users, c.seed), c.switches);
  // The zone the rules use is the one both runs see.
  std::map<std::string, std::string> utc = kEnvironment;
  utc["TZ"] = "UTC0";
  expectExactPrediction(sampleBoard(dir, 3000, 9), {"/D180", "/E40"}, utc);
}

// The threshold table counts, for each limit, the users the rules alone
// would drop: what a CSV with that limit calls unusable, deleted or
// inactive.
TEST(ReportThresholds, AgreeWithTheRulesAtEachLimit) {
  TempDir dir("", "winnow-report-thresholds");
  const std::string board = sampleBoard(dir, 3000, 21);
  const testing::ProcessResult table = runProgram(kReport, {"/E50"}, board, kEnvironment);
  ASSERT_EQ(table.exitCode, 0) << table.out;
  for (const char* limit : {"/D30", "/D365", "/D730", "/M6", "/M24"}) {
    SCOPED_TRACE(limit);
    const testing::ProcessResult r =
        runProgram(kReport, {limit, "/E50", "--csv", "-"}, board, kEnvironment);
    ASSERT_EQ(r.exitCode, 0);
    long byRules = 0;
    for (const Row& row : parseCsv(r.out)) {
      byRules += row[kReason] == "unusable-name" || row[kReason] == "deleted" ||
                 row[kReason] == "inactive";
    }
    const size_t at = table.out.find(std::string("  ") + limit + " ");
    ASSERT_NE(at, std::string::npos) << table.out;
    EXPECT_EQ(std::stol(table.out.substr(at + 2 + std::strlen(limit))), byRules);
  }
}

uint32_t daysAgo(int days) {
  return static_cast<uint32_t>(std::time(nullptr) - static_cast<int64_t>(days) * 86400);
}

// The fault sweep's board: every fate of a user.
void writeCraftedBoard(const std::string& dir) {
  const std::vector<UserRecord> users = {
      makeUser("Alice Able", "Ace", "Boston, MA", 10, 0, daysAgo(10), 501),
      makeUser("Bob Baker", "", "Omaha, NE", 10, UF_DELETED, daysAgo(5), 502),
      makeUser("Carol Clark", "Cee", "Denver, CO", 60, 0, daysAgo(400), 503),
      makeUser("ALICE ABLE", "", "Tulsa, OK", 10, 0, daysAgo(3), 504),
      makeUser("Dave Dunn", "ace", "Austin, TX", 10, 0, daysAgo(20), 505),
      makeUser("Eve Evans", "", "Miami, FL", 10, 0, daysAgo(400), 506),
      makeUser("Frank Ford", "", "Reno, NV", 10, UF_PROTECTED | UF_DELETED, daysAgo(900), 507),
      makeUser("9Lives", "", "Fargo, ND", 10, 0, daysAgo(1), 508),
      makeUser("Ace", "", "Boise, ID", 10, UF_PROTECTED, daysAgo(1), 509),
  };
  writeFile(dir + "/Users", testing::usersFileBytes(users, "tail"));
  writeFile(dir + "/User.Name.Index", "an index written by another program");
  writeFile(dir + "/Message_Bases/A.LMR", std::string(4 * users.size(), '\1'));
}

TEST(ReportExactness, CraftedBoard) {
  TempDir dir("", "winnow-report-crafted");
  writeCraftedBoard(dir.path());
  expectExactPrediction(dir.path(), {"/D365", "/E50"});
  expectExactPrediction(dir.path(), {"/M2"});
}

// Boards made the way the pack's fuzz target makes them: records from
// 40-byte pieces of pseudo-random bytes, so that names repeat, aliases
// collide with names, and unusable bytes turn up.
std::string fuzzUsers(uint64_t seed, size_t pieces) {
  uint64_t state = seed;
  auto next = [&state] {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint8_t>(z ^ (z >> 31));
  };
  auto putText = [](uint8_t* field, size_t width, const uint8_t* from, size_t n) {
    std::memset(field, 0, width);
    for (size_t i = 0; i < n && i < width; ++i) {
      const uint8_t b = from[i];
      field[i] = b < 0xC0 ? static_cast<uint8_t>('a' + b % 6) : static_cast<uint8_t>(b & 0x7F);
    }
  };
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  std::string out;
  for (size_t k = 0; k < pieces; ++k) {
    uint8_t p[40];
    for (uint8_t& b : p) b = next();
    UserRecord r;
    std::memset(r.bytes, 0, sizeof r.bytes);
    putText(r.bytes + field::kRealName, field::kNameSize, p, 1 + p[14] % 8);
    putText(r.bytes + field::kHandle, field::kNameSize, p + 8, (p[14] >> 4) % 7);
    putText(r.bytes + field::kLocation, field::kLocationSize, p + 20, 6);
    storeLE32(r.bytes + field::kSecurityLevel, p[15]);
    storeLE32(r.bytes + field::kStatusFlags, static_cast<uint32_t>(p[16]) << 3);
    const uint32_t days = static_cast<uint32_t>(p[17] | (p[18] << 8));
    storeLE32(r.bytes + field::kLastCallTime, now - days * 86400u);
    storeLE32(r.bytes + field::kUserId, static_cast<uint32_t>(k));
    out.append(reinterpret_cast<const char*>(r.bytes), sizeof r.bytes);
  }
  return out;
}

TEST(ReportExactness, FuzzStyleBoards) {
  struct Case {
    uint64_t seed;
    size_t users;
    std::vector<std::string> switches;
  } const cases[] = {
      {1, 64, {"/D200"}},
      {2, 64, {"/M3", "/E100"}},
      {3, 200, {"/D-5"}},
      {4, 500, {}},
      {5, 300, {"/D200", "/E100", "/R", "/K"}},
  };
  for (const Case& c : cases) {
    TempDir dir("", "winnow-report-fuzz");
    writeFile(dir.file("Users"), fuzzUsers(c.seed, c.users));
    writeFile(dir.file("User.Name.Index"), "an index written by another program");
    expectExactPrediction(dir.path(), c.switches);
  }
}

// Everything of a board that a write, a create, a delete, a rename or a
// change of mode would show: each name, its type, mode, size, bytes and
// modification and change times.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  auto add = [&](const fs::path& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    std::string facts = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                        " " + std::to_string(st.st_ctim.tv_sec) + "." +
                        std::to_string(st.st_ctim.tv_nsec);
    if (S_ISREG(st.st_mode)) facts += " " + readFile(path.string());
    out[fs::relative(path, dir).string()] = facts;
  };
  add(dir);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) add(entry.path());
  return out;
}

void chmodTree(const std::string& dir, bool writable) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_symlink()) continue;
    fs::permissions(entry.path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    writable ? fs::perm_options::add : fs::perm_options::remove);
  }
  fs::permissions(dir, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  writable ? fs::perm_options::add : fs::perm_options::remove);
}

TEST(ReportLeavesTheBoard, ByteForByteAndOnAReadOnlyBoard) {
  TempDir dir("", "winnow-report-untouched");
  const std::string board = sampleBoard(dir, 2000, 4);
  TempDir out("", "winnow-report-csv");
  const auto before = snapshot(board);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/D365", "/E50", "--csv", out.file("a.csv")},
        std::vector<std::string>{"/M6", "--all"}}) {
    const testing::ProcessResult r = runProgram(kReport, args, board, kEnvironment);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(snapshot(board), before);
  }

  // Root writes through missing write bits, so the unchanged change times
  // of every name are what shows that nothing was opened for writing.
  chmodTree(board, false);
  const auto readOnly = snapshot(board);
  const testing::ProcessResult r =
      runProgram(kReport, {"/D365", "/E50", "--csv", out.file("b.csv")}, board, kEnvironment);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(snapshot(board), readOnly);
  EXPECT_EQ(readFile(out.file("a.csv")), readFile(out.file("b.csv")));
  chmodTree(board, true);
}

TEST(ReportProgram, ExitCodesAndTerminalText) {
  TempDir dir("", "winnow-report-exits");
  writeCraftedBoard(dir.path());
  fs::create_directory(dir.file("dir"));
  fs::create_directory(dir.file("dir/Users"));
  struct Case {
    std::vector<std::string> args;
    std::string where;
    int exitCode;
    std::string inOutput;
  } const cases[] = {
      {{"--help"}, "", 0, "Usage:"},
      {{"/?"}, "", 0, "Usage:"},
      {{"--csv"}, "", 2, "--csv needs a file name"},
      {{"--bogus"}, "", 2, "unknown option --bogus"},
      {{}, "dir", 2, "\"Users\" is not a regular file"},
      {{"--csv", "Users"}, "", 2, "Not writing the CSV over \"Users\""},
      {{"/D365", "/E50"}, "", 0, "\"Ace\" (protected): the alias \"Ace\" of user 1 \"Alice Able\""},
      {{"/D365", "/E50"}, "", 0, ".\\Message_Bases\\: 1 last-read files"},
  };
  for (const Case& c : cases) {
    const std::string where = c.where.empty() ? dir.path() : dir.file(c.where);
    const testing::ProcessResult r = runProgram(kReport, c.args, where, kEnvironment);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.inOutput << "\n" << r.out;
    EXPECT_NE(r.out.find(c.inOutput), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\33'), std::string::npos) << "colours on a pipe";
  }
  // Without "Users".
  TempDir empty("", "winnow-report-empty");
  const testing::ProcessResult r = runProgram(kReport, {}, empty.path(), kEnvironment);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.out.find("Error 2 opening \"Users\""), std::string::npos) << r.out;
  // The message bases as a pack would search them.
  const testing::ProcessResult bases = runProgram(kReport, {}, dir.path(),
                                                  {{"XMSG", testing::kUnset}, {"XXMSG", ".\\Gone"}, {"FORCE_COLOR", testing::kUnset}});
  EXPECT_NE(bases.out.find(".\\Message_Bases\\: 1 last-read files"), std::string::npos) << bases.out;
  EXPECT_NE(bases.out.find(".\\Gone\\: missing"), std::string::npos) << bases.out;
}

// What a pack would find before packing: a "Users" it packed already, and
// the journal of an interrupted run.
TEST(ReportProgram, SaysWhatAPackWouldFindFirst) {
  TempDir dir("", "winnow-report-state");
  const testing::ProcessResult made = runProgram(
      kSampleBoard, {dir.path(), "--users", "300", "--bases", "2", "--seed", "7"}, ".", kEnvironment);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  testing::ProcessResult r = runProgram(kReport, {"/D365"}, dir.path(), kEnvironment);
  EXPECT_EQ(r.out.find("A pack would be refused"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("An interrupted run"), std::string::npos) << r.out;

  ASSERT_EQ(runProgram(WINNOW_BINARY, {"/Q", "/D365"}, dir.path(), kEnvironment).exitCode, 0);
  r = runProgram(kReport, {"/D365"}, dir.path(), kEnvironment);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("A pack would be refused: \"Users\" holds the 1266-byte records"),
            std::string::npos)
      << r.out;

  writeFile(dir.file("Winnow.Journal"), "whatever it holds");
  r = runProgram(kReport, {"/D365"}, dir.path(), kEnvironment);
  EXPECT_NE(r.out.find("An interrupted run is waiting to be completed"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace winnow
