// winnow-report against the real winnow: on copies of the same boards the
// report's CSV must predict the pack user for user (the counts of the
// pack's report line, every kept user at its new position with its alias
// as written, every dropped user gone), and the report must leave the
// board exactly as it was, also when the board is read-only.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "board/journal.h"
#include "pack/user_record.h"
#include "platform/console.h"
#include "support/board_fixture.h"
#include "support/env_testing.h"
#include "support/machine_zone.h"
#include "support/process.h"
#include "support/sweep_run.h"
#include "support/zip_reading.h"
#include "tools/report.h"
#include "tools/undo.h"

namespace winnow {
namespace {

namespace fs = std::filesystem;
using testing::makeUser;
using testing::readFile;
using testing::runProgram;
using testing::TempDir;
using testing::writeFile;

// Runs winnow-report, winnow-sample-board and winnow as child processes on temporary boards and
// checks what the report prints and writes: CSV, spreadsheet, text tables and exit codes. CSV text
// goes through parseCsv into rows indexed by Column, and expectExactPrediction sets those rows
// against the file a real pack wrote on a second copy of the same board. A snapshot taken before
// and after shows whether a report run touched the board. Tests whose figures depend on the day
// pass --now, with TZ set where the zone matters.
const std::string kReport = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-report";
const std::string kSampleBoard = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-sample-board";

using Row = std::vector<std::string>;

// RFC 4180 records with CRLF line ends.
std::vector<Row> parseCsv(const std::string& text) {
  // Walks the text once with a single bit of state, whether it is inside quotes. Commas and line
  // ends separate only outside quotes, so a quoted cell may hold either. A record joins the result
  // when its CRLF is seen.
  std::vector<Row> rows;
  Row row;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // A doubled quote has to be tested before a single one, or the first of the pair would end
      // the cell. The cell "a""b" comes out as a"b, and the extra step of the index skips the
      // second quote.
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
  // Anything still held here is a record without its CRLF, which is not in the returned rows. An
  // empty text passes and gives no rows, so callers check the row count themselves.
  EXPECT_TRUE(field.empty() && row.empty()) << "the CSV does not end with CRLF";
  return rows;
}

// The values index a parsed CSV row, so their order must be that of the CSV's columns; kColumns,
// last, is their count, 12. The spreadsheet has a location column as well, so its letters do not
// follow these numbers beyond the alias.
enum Column {
  kPosition,
  kNewPosition,
  kVerdict,
  kReason,
  kAliasReplaced,
  kDuplicateOf,
  kRealName,
  kHandle,
  kSecurityLevel,
  kLastCall,
  kInactiveDays,
  kInactiveMonths,
  kColumns
};

// The numbers of the pack's report line: deleted, read, duplicates, kept.
struct PackCounts {
  // -1 marks a number that was not found, so it cannot match a real count. Duplicates start at 0
  // instead, because a report line without a duplicates part is read as having none.
  long deleted = -1, read = -1, duplicates = 0, kept = -1;
};

// Takes the text by value because the colour sequences are stripped in place; the resize then cuts
// the string to the length that is left. The searches below need plain text, as a sequence inside
// a phrase or before a number would break them.
PackCounts packCounts(std::string out) {
  out.resize(stripColourSequences(out.data(), out.size()));
  PackCounts c;
  const size_t at = out.find(" users deleted (of ");
  EXPECT_NE(at, std::string::npos) << out;
  if (at == std::string::npos) return c;
  // The number starts right after the previous line break. If the phrase is on the first line,
  // rfind gives npos, and adding 1 wraps to 0, the start of the text.
  const size_t lineStart = out.rfind('\n', at) + 1;
  c.deleted = std::stol(out.substr(lineStart, at - lineStart));
  // stol stops at the first character that is not a digit, so the rest of the output needs no
  // trimming.
  c.read = std::stol(out.substr(at + std::strlen(" users deleted (of ")));
  if (const size_t d = out.find(" duplicates)", at); d != std::string::npos) {
    // Searching backwards from the phrase finds the nearest opening bracket, so "(3 duplicates)"
    // gives 3 and not the number of an earlier bracket.
    const size_t open = out.rfind('(', d);
    c.duplicates = std::stol(out.substr(open + 1, d - open - 1));
  }
  const size_t kept = out.find(" users in file");
  const size_t keptStart = out.rfind('\n', kept) + 1;
  c.kept = std::stol(out.substr(keptStart, kept - keptStart));
  return c;
}

// Names on a board are code page 437 bytes while the report writes UTF-8, so expected text has to
// be converted before it is compared.
std::string utf8(std::string_view bytes) { return report::cp437ToUtf8(bytes); }

// A name or alias as a CSV text cell holds it.
std::string csvText(std::string_view bytes) { return report::csvDefused(utf8(bytes)); }

// The report as a pipe receives it: without colours.
const std::map<std::string, std::string> kEnvironment = {{"XMSG", testing::kUnset},
                                                         {"XXMSG", testing::kUnset},
                                                         {"NO_COLOR", testing::kUnset},
                                                         {"FORCE_COLOR", testing::kUnset}};

// Runs the report and the pack on two copies of `board` with the same
// switches and checks that the CSV predicted the pack.
void expectExactPrediction(const std::string& board, const std::vector<std::string>& switches,
                           const std::map<std::string, std::string>& environment = kEnvironment) {
  // The given board is only read and copied, so a caller can use the same one again with other
  // switches.
  SCOPED_TRACE(board);
  TempDir work("", "winnow-report-exact");
  const std::string reported = work.file("reported");
  const std::string packed = work.file("packed");
  fs::copy(board, reported, fs::copy_options::recursive);
  fs::copy(board, packed, fs::copy_options::recursive);
  // The bytes come from the source board, since the pack replaces "Users" in its own copy.
  const std::string original = readFile(board + "/Users");

  std::vector<std::string> reportArgs = switches;
  // The CSV goes beside the two copies and not into one, so it cannot be taken for a file of the
  // board.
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
  // With the header gone, rows[i] describes record i of the original file.
  rows.erase(rows.begin());

  const std::string after = readFile(packed + "/Users");
  // The pack writes compact records, a different size from those it read, so the two files need
  // their own divisors. A remainder here would mean a record cut short.
  ASSERT_EQ(after.size() % kCompactUserRecordSize, 0u);
  const size_t packedCount = after.size() / kCompactUserRecordSize;
  // The division rounds down, so bytes after the last whole record of the original, as on the
  // crafted board, count as no user.
  ASSERT_EQ(rows.size(), original.size() / kUserRecordSize);

  long deleted = 0, duplicates = 0, kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    ASSERT_EQ(row.size(), static_cast<size_t>(kColumns)) << i;
    // Positions are counted from 1 in file order and include dropped users, so a gap or a swap in
    // the rows stops the check here.
    ASSERT_EQ(row[kPosition], std::to_string(i + 1));
    UserRecord user;
    std::memcpy(user.bytes, original.data() + i * kUserRecordSize, kUserRecordSize);
    EXPECT_EQ(row[kRealName], csvText(realNameOf(user))) << i;
    EXPECT_EQ(row[kSecurityLevel], std::to_string(securityLevelOf(user))) << i;
    if (row[kVerdict] == "dropped") {
      EXPECT_EQ(row[kNewPosition], "") << i;
      // A "not-filed" user is missing from the packed file but is not in the pack's deleted
      // number. Users read are therefore deleted plus kept plus not-filed.
      if (row[kReason] != "not-filed") ++deleted;
      // Duplicates are a part of the deleted number and not an addition to it: a "duplicate-name"
      // row raises both counters.
      if (row[kReason] == "duplicate-name") ++duplicates;
      continue;
    }
    ASSERT_EQ(row[kVerdict], "kept") << i;
    // Raised before it is used, so it is the 1-based new position of this user. The record is then
    // found at kept - 1: the first kept user has position 1 and offset 0.
    ++kept;
    // Kept users are written in file order, so each new position is the
    // next one and nothing dropped can be among them.
    ASSERT_EQ(row[kNewPosition], std::to_string(kept)) << i;
    // Stops before the copy below would read past the end of the packed file when the CSV keeps
    // more users than the pack did.
    ASSERT_LE(static_cast<size_t>(kept), packedCount) << i;
    CompactUserRecord written;
    std::memcpy(written.bytes, after.data() + (kept - 1) * kCompactUserRecordSize,
                kCompactUserRecordSize);
    EXPECT_EQ(csvText(realNameOf(written)), row[kRealName]) << i;
    EXPECT_EQ(csvText(handleOf(written)), row[kHandle]) << i;
    // A replaced alias becomes the user's own real name. The second check makes sure the flag is
    // set only where the alias really changed; without the flag the alias must be byte for byte
    // the old one.
    if (row[kAliasReplaced] == "1") {
      EXPECT_EQ(handleOf(written), realNameOf(written)) << i;
      EXPECT_NE(handleOf(user), handleOf(written)) << i;
    } else {
      EXPECT_EQ(handleOf(written), handleOf(user)) << i;
    }
  }
  // The loop proves that each row marked kept has a record; this proves there is no packed record
  // without a row.
  EXPECT_EQ(static_cast<size_t>(kept), packedCount);
  const PackCounts c = packCounts(p.out);
  EXPECT_EQ(c.read, static_cast<long>(rows.size()));
  EXPECT_EQ(c.deleted, deleted);
  EXPECT_EQ(c.duplicates, duplicates);
  EXPECT_EQ(c.kept, kept);
}

std::string sampleBoard(const TempDir& dir, int users, int seed) {
  // The name carries both the count and the seed, so several boards fit in one TempDir without
  // meeting.
  const std::string board = dir.file("board-" + std::to_string(users) + "-" + std::to_string(seed));
  // The program runs in "/", so the board path handed to it has to be absolute.
  const testing::ProcessResult r = runProgram(
      kSampleBoard,
      {board, "--users", std::to_string(users), "--bases", "3", "--seed", std::to_string(seed)},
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
      {300, 1, {"/D365", "/E50"}},       {2000, 7, {"/M12"}},
      {5000, 3, {"/d90", "/e20", "/R"}}, {1000, 11, {}},
      {20000, 5, {"/D365", "/E50"}},
  };
  // Each case makes its own board from its seed. Upper and lower case switches, days and months,
  // and no switches at all go unchanged to the report and the pack alike.
  for (const Case& c : cases) expectExactPrediction(sampleBoard(dir, c.users, c.seed), c.switches);
  // The zone the rules use is the one both runs see.
  std::map<std::string, std::string> utc = kEnvironment;
  // Limits in days or months depend on where a day begins, so one board is also judged with the
  // zone fixed instead of the machine's own.
  utc["TZ"] = "UTC0";
  expectExactPrediction(sampleBoard(dir, 3000, 9), {"/D180", "/E40"}, utc);
}

// The threshold table counts, for each limit, the users the rules alone
// would drop: what a CSV with that limit calls unusable, deleted or
// inactive.
TEST(ReportThresholds, AgreeWithTheRulesAtEachLimit) {
  TempDir dir("", "winnow-report-thresholds");
  const std::string board = sampleBoard(dir, 3000, 21);
  // One run without a day or month limit prints the table. It gets the same /E50 as the runs
  // below, since the exemption changes how many users a limit drops.
  const testing::ProcessResult table = runProgram(kReport, {"/E50"}, board, kEnvironment);
  ASSERT_EQ(table.exitCode, 0) << table.out;
  for (const char* limit : {"/D30", "/D365", "/D730", "/M6", "/M24"}) {
    SCOPED_TRACE(limit);
    // With "-" the CSV goes to standard output, so it can be parsed straight from the result.
    const testing::ProcessResult r =
        runProgram(kReport, {limit, "/E50", "--csv", "-"}, board, kEnvironment);
    ASSERT_EQ(r.exitCode, 0);
    long byRules = 0;
    for (const Row& row : parseCsv(r.out)) {
      // Only the three reasons that follow from a user's own record are counted. Duplicates and
      // users not filed depend on the other users, and the table leaves them out.
      byRules += row[kReason] == "unusable-name" || row[kReason] == "deleted" ||
                 row[kReason] == "inactive";
    }
    // The blank after the limit keeps it from matching a longer one that begins the same way, as
    // "/M2" would in "/M24".
    const size_t at = table.out.find(std::string("  ") + limit + " ");
    ASSERT_NE(at, std::string::npos) << table.out;
    // Steps over the two leading blanks and the limit itself; stol skips the padding before the
    // number. For "/D30" that is 2 + 4 = 6 characters past the match.
    EXPECT_EQ(std::stol(table.out.substr(at + 2 + std::strlen(limit))), byRules);
  }
}

// The product is taken in 64 bits, because days * 86400 overflows a 32-bit int from 24856 days on.
// The clock is read at each call, so two calls may differ by a second.
uint32_t daysAgo(int days) {
  return static_cast<uint32_t>(std::time(nullptr) - static_cast<int64_t>(days) * 86400);
}

// The fault sweep's board: every fate of a user.
void writeCraftedBoard(const std::string& dir) {
  // The order matters, as later records clash with earlier ones. User 4 repeats user 1's name in
  // capitals, user 5's alias is user 1's in lower case, and user 9's real name is that same alias.
  // Users 3 and 6 were both away 400 days, but only user 3, at level 60, is above the level 50
  // exemption. User 7 is marked deleted and protected at once.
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
  // Four bytes for each user, 36 for these nine, so the file covers the whole user list.
  writeFile(dir + "/Message_Bases/A.LMR", std::string(4 * users.size(), '\1'));
}

TEST(ReportExactness, CraftedBoard) {
  TempDir dir("", "winnow-report-crafted");
  writeCraftedBoard(dir.path());
  expectExactPrediction(dir.path(), {"/D365", "/E50"});
  // The second run has a month limit and no /E switch, so other rules decide on the same nine
  // users.
  expectExactPrediction(dir.path(), {"/M2"});
}

// Boards made the way the pack's fuzz target makes them: records from
// 40-byte pieces of pseudo-random bytes, so that names repeat, aliases
// collide with names, and unusable bytes turn up.
std::string fuzzUsers(uint64_t seed, size_t pieces) {
  // The generator starts from the seed alone, so names, aliases, levels and flags of a failing
  // board can be made again. The last-call times also depend on the clock. Each call of next moves
  // the state on, so adding or dropping a call changes every byte after it.
  uint64_t state = seed;
  auto next = [&state] {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint8_t>(z ^ (z >> 31));
  };
  // Clears the whole field first, so a short text is followed by zeros, and never copies more than
  // the field holds.
  auto putText = [](uint8_t* field, size_t width, const uint8_t* from, size_t n) {
    std::memset(field, 0, width);
    for (size_t i = 0; i < n && i < width; ++i) {
      const uint8_t b = from[i];
      // Bytes below 0xC0 become one of the letters a to f, so short names often repeat. The rest
      // keep their low seven bits and land in 0x40 to 0x7F: 0x08 gives "c", 0xC1 gives "A", and
      // 0xFF gives the control byte 0x7F.
      field[i] = b < 0xC0 ? static_cast<uint8_t>('a' + b % 6) : static_cast<uint8_t>(b & 0x7F);
    }
  };
  // Read once, so the last calls of one board are all counted back from the same moment.
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  std::string out;
  for (size_t k = 0; k < pieces; ++k) {
    // The fields take fixed places in the piece: name from 0, alias from 8, both lengths from 14,
    // level 15, flags 16, days 17 and 18, location from 20. The remaining bytes are drawn but not
    // used.
    uint8_t p[40];
    for (uint8_t& b : p) b = next();
    UserRecord r;
    std::memset(r.bytes, 0, sizeof r.bytes);
    // The length is 1 to 8, so a name always has at least one byte and stays clear of the alias's
    // bytes at 8. With p[14] = 0x5B, which is 91, it is 1 + 91 % 8 = 4.
    putText(r.bytes + field::kRealName, field::kNameSize, p, 1 + p[14] % 8);
    // The upper half of the same byte gives the alias length, 0 to 6; 0x5B gives 5. A length of 0
    // leaves the alias empty.
    putText(r.bytes + field::kHandle, field::kNameSize, p + 8, (p[14] >> 4) % 7);
    putText(r.bytes + field::kLocation, field::kLocationSize, p + 20, 6);
    storeLE32(r.bytes + field::kSecurityLevel, p[15]);
    // The shift puts the random bits at 3 to 10 and leaves the lowest three flags clear.
    storeLE32(r.bytes + field::kStatusFlags, static_cast<uint32_t>(p[16]) << 3);
    const uint32_t days = static_cast<uint32_t>(p[17] | (p[18] << 8));
    // Unsigned arithmetic wraps on purpose of no error: days runs up to 65535, and once the
    // product exceeds the clock the result wraps to a large value. Some users therefore called
    // after now, and the report and the pack must treat them alike.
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
    // There are no message bases on these boards, just the user file and an index that does not
    // belong to it.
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
    // lstat describes a link itself, so a link that is replaced or turned to another target shows
    // up too.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // The change time also moves on a change of mode or owner and cannot be set back through the
    // usual calls, so a write that restores the modification time is still seen. The access time
    // is left out, because reading the files, as this function does, may move it.
    std::string facts =
        std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
        std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    if (S_ISREG(st.st_mode)) facts += " " + readFile(path.string());
    out[fs::relative(path, dir).string()] = facts;
  };
  // The iterator does not return the directory it starts from, so that is added by hand. Its own
  // times show a name added or removed at the top level, even one already gone again.
  add(dir);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) add(entry.path());
  return out;
}

void chmodTree(const std::string& dir, bool writable) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Setting permissions follows a link and would change the file it leads to, perhaps outside
    // the tree.
    if (entry.is_symlink()) continue;
    fs::permissions(entry.path(),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    writable ? fs::perm_options::add : fs::perm_options::remove);
  }
  // The top directory is not among the iterator's entries and needs its own call.
  fs::permissions(dir, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  writable ? fs::perm_options::add : fs::perm_options::remove);
}

TEST(ReportLeavesTheBoard, ByteForByteAndOnAReadOnlyBoard) {
  TempDir dir("", "winnow-report-untouched");
  const std::string board = sampleBoard(dir, 2000, 4);
  // The CSVs go to a directory of their own; written into the board they would change the snapshot
  // themselves.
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
  // Taken anew after the mode change, which moved the modes and change times of the board.
  const auto readOnly = snapshot(board);
  const testing::ProcessResult r =
      runProgram(kReport, {"/D365", "/E50", "--csv", out.file("b.csv")}, board, kEnvironment);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(snapshot(board), readOnly);
  // The same switches on the same users must give the same bytes, whether the board can be written
  // or not.
  EXPECT_EQ(readFile(out.file("a.csv")), readFile(out.file("b.csv")));
  // Deleting files needs write permission on their directories, so the bits go back before the
  // temporary directory is cleaned up.
  chmodTree(board, true);
}

TEST(ReportProgram, ExitCodesAndTerminalText) {
  TempDir dir("", "winnow-report-exits");
  writeCraftedBoard(dir.path());
  fs::create_directory(dir.file("dir"));
  // A directory takes the name "Users" here, so opening by name would find something that is not a
  // user file.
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
    // An empty place means the crafted board itself; otherwise the run starts in that directory
    // below it.
    const std::string where = c.where.empty() ? dir.path() : dir.file(c.where);
    const testing::ProcessResult r = runProgram(kReport, c.args, where, kEnvironment);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.inOutput << "\n" << r.out;
    EXPECT_NE(r.out.find(c.inOutput), std::string::npos) << r.out;
    // '\33' is octal for the escape character that starts a colour sequence.
    EXPECT_EQ(r.out.find('\33'), std::string::npos) << "colours on a pipe";
  }
  // Without "Users".
  TempDir empty("", "winnow-report-empty");
  const testing::ProcessResult r = runProgram(kReport, {}, empty.path(), kEnvironment);
  EXPECT_EQ(r.exitCode, 2);
  // Error 2 is the system's number for a file that does not exist.
  EXPECT_NE(r.out.find("Error 2 opening \"Users\""), std::string::npos) << r.out;
  // The message bases as a pack would search them.
  const testing::ProcessResult bases = runProgram(
      kReport, {}, dir.path(),
      {{"XMSG", testing::kUnset}, {"XXMSG", ".\\Gone"}, {"FORCE_COLOR", testing::kUnset}});
  EXPECT_NE(bases.out.find(".\\Message_Bases\\: 1 last-read files"), std::string::npos)
      << bases.out;
  EXPECT_NE(bases.out.find(".\\Gone\\: missing"), std::string::npos) << bases.out;
}

// A board a pack would not pack: a journal waits to be completed, or
// "Users" was packed already. The report says so and what to do, shows no
// figure read from the wrong layout, writes no CSV, and leaves the board.
TEST(ReportBoardState, SaysWhyAPackWouldNotPackAndShowsNoFigures) {
  TempDir dir("", "winnow-report-state");
  const std::string board = dir.file("board");
  const testing::ProcessResult made = runProgram(
      kSampleBoard, {board, "--users", "300", "--bases", "2", "--seed", "7"}, ".", kEnvironment);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  // Run before the pack as a baseline: the report works on this board, so the refusals below come
  // from what the pack and the later steps did to it.
  testing::ProcessResult r = runProgram(kReport, {"/D365"}, board, kEnvironment);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("users read"), std::string::npos) << r.out;

  const testing::ProcessResult pack =
      runProgram(WINNOW_BINARY, {"/Q", "/D365"}, board, kEnvironment);
  ASSERT_EQ(pack.exitCode, 0) << pack.out;
  const long kept = packCounts(pack.out).kept;
  // The report refuses with the line a pack would print.
  const std::string refused = "A pack would be refused, and no figures are shown; winnow says:\n";
  const std::string packedLine =
      refused +
      "\"Users\" is the file the last pack wrote (\"Winnow.Last\"): run winnow-undo to put the "
      "board back as it was before that pack\n";
  const std::string undoLine =
      refused +
      "\"Winnow.Undo\" shows an undo of the last pack that is not finished: run winnow-undo to "
      "finish it; nothing was changed\n";
  EXPECT_GT(kept, 0);
  // The packed board ends with the last pack, whose record says it can be
  // undone.
  RunJournal record;
  std::string why;
  // The record is decoded to build the expected text, because its start time and counts differ
  // from run to run and cannot be written out here.
  ASSERT_TRUE(decodeJournal(testing::readFile(board + "/Winnow.Last"), &record, &why)) << why;
  const std::string lastPackTail =
      "\nThe last pack (\"Winnow.Last\")\n" + undo::describeTime(record.startedAt) +
      ", switches /Q /D365: " + std::to_string(record.readCount) + " users read, " +
      std::to_string(record.keptCount) + " kept, " + std::to_string(record.deletedCount) +
      " deleted\nIt can be undone with winnow-undo\n";
  const std::string packedAndLastPack = packedLine + lastPackTail;
  const std::string putBackLine =
      refused +
      "\"Users\" was put back by hand, but \".\\Message_Bases\\BASE001.LMR\" is still in the "
      "packed order: run winnow-undo to put the board back as it was before the last pack\n" +
      lastPackTail;
  const std::string journalLine =
      "An interrupted run is waiting to be completed: \"Winnow.Journal\" is present, and the next "
      "run of Winnow completes it instead of packing, whatever its switches. Run winnow in this "
      "directory to complete it, then winnow-report again; until then \"Users\" may be the old or "
      "the packed user file, so no figures are shown.\n";

  // The expected text is held by reference, so the strings above must outlive the table. The rows
  // build on each other: each step changes the board the row before left, and reordering them
  // would change what the later ones see.
  struct Case {
    const char* what;
    std::function<void()> make;
    const std::string& expected;
  } const cases[] = {
      {"packed", [] {}, packedAndLastPack},
      {"the old pair put back by hand",
       [&] {
         // The packed pair has to move aside first, or renaming the old files to their names would
         // replace it. The last-read files stay as the pack left them, and that mismatch is what
         // this row expects to be reported.
         fs::rename(board + "/Users", board + "/Users.Packed");
         fs::rename(board + "/Users.Old", board + "/Users");
         fs::rename(board + "/User.Name.Index", board + "/User.Packed.Index");
         fs::rename(board + "/User.Old.Name.Index", board + "/User.Name.Index");
       },
       putBackLine},
      {"an undo not finished",
       [&] { fs::copy_file(board + "/Winnow.Last", board + "/Winnow.Undo"); }, undoLine},
      {"journal beside the packed file",
       [&] { writeFile(board + "/Winnow.Journal", "whatever it holds"); }, journalLine},
      // The swap of an interrupted run may have taken "Users" away.
      {"journal without Users", [&] { fs::rename(board + "/Users", board + "/Users.Held"); },
       journalLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    // Taken after the step, so that only what the report itself does can show as a difference.
    const auto before = snapshot(board);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/D365", "/E50"},
          std::vector<std::string>{"/M6", "--all", "--csv", dir.file("out.csv")},
          std::vector<std::string>{"--csv", "-"}}) {
      r = runProgram(kReport, args, board, kEnvironment);
      EXPECT_EQ(r.exitCode, 2);
      // The whole output is compared, so with "--csv -" it also proves that not one CSV line
      // reached standard output.
      EXPECT_EQ(r.out, c.expected);
      EXPECT_FALSE(testing::fileExists(dir.file("out.csv")));
    }
    EXPECT_EQ(snapshot(board), before);
  }
}

// Names and aliases a spreadsheet would take for a formula start with an
// apostrophe in the CSV; everything else is as it was.
TEST(ReportCsv, TextCellsThatCouldRunAsFormulasAreDefused) {
  TempDir dir("", "winnow-report-guard");
  const uint32_t recent = daysAgo(3);
  // The first five aliases and the dates probe the start of a cell: four begin with a character
  // spreadsheets read as a formula, "007" and the date begin with a digit. "Gus=1" and "a=b" have
  // the sign inside, and the last two put it in the name instead.
  const std::vector<UserRecord> users = {
      makeUser("Alice", "=HYPERLINK(\"http://x\",\"y\")", "Here", 10, 0, recent),
      makeUser("Bob", "+1+1", "Here", 10, 0, recent),
      makeUser("Carol", "-2", "Here", 10, 0, recent),
      makeUser("Dave", "@SUM(A1)", "Here", 10, 0, recent),
      makeUser("Eve", "007", "Here", 10, 0, recent),
      makeUser("Frank", "2026-01-02", "Here", 10, 0, recent),
      makeUser("Gus=1", "a=b", "Here", 10, 0, recent),
      makeUser("=1+1", "", "Here", 10, 0, recent),  // an unusable name, listed all the same
      makeUser("@cmd", "", "Here", 10, 0, recent),
  };
  writeFile(dir.file("Users"), testing::usersFileBytes(users));
  writeFile(dir.file("User.Name.Index"), "an index written by another program");
  const testing::ProcessResult r = runProgram(kReport, {"--csv", "-"}, dir.path(), kEnvironment);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::vector<Row> rows = parseCsv(r.out);
  ASSERT_EQ(rows.size(), users.size() + 1);
  // In the order of the users above. Only a first character that starts a formula gets an
  // apostrophe, so "a=b" is unchanged while "-2" becomes "'-2".
  const std::pair<const char*, const char*> expected[] = {
      {"Alice", "'=HYPERLINK(\"http://x\",\"y\")"},
      {"Bob", "'+1+1"},
      {"Carol", "'-2"},
      {"Dave", "'@SUM(A1)"},
      {"Eve", "007"},
      {"Frank", "2026-01-02"},
      {"Gus=1", "a=b"},
      {"'=1+1", ""},
      {"'@cmd", ""},
  };
  // Row 0 is the header, so user i is in row i + 1. These cells were already unquoted by parseCsv,
  // which is why the raw text is checked separately below.
  for (size_t i = 0; i < users.size(); ++i) {
    EXPECT_EQ(rows[i + 1][kRealName], expected[i].first) << i;
    EXPECT_EQ(rows[i + 1][kHandle], expected[i].second) << i;
  }
  // The quoting of a defused cell is the usual one.
  EXPECT_NE(r.out.find(",Alice,\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\","), std::string::npos)
      << r.out;
}

// Whether this winnow-report writes spreadsheets (it was built with
// libxlsxwriter).
bool reportWritesSpreadsheets() {
  // The directory holds no "Users", so no spreadsheet can come of this run in any build; only the
  // wording tells the builds apart, and the exit code is ignored.
  TempDir dir("", "winnow-report-xlsx-probe");
  const testing::ProcessResult r =
      runProgram(kReport, {"--xlsx", "x.xlsx"}, dir.path(), kEnvironment);
  return r.out.find("left out of this build") == std::string::npos;
}

// Neither output may take the place of a file of the board, under its own
// name, under another name, or reached through a link.
TEST(ReportOutputs, NeverWrittenOverAFileOfTheBoard) {
  TempDir dir("", "winnow-report-board-files");
  const std::string board = dir.file("board");
  fs::create_directory(board);
  writeCraftedBoard(board);
  // Left over from packs, so that these names exist; the list below also holds names that do not
  // exist yet and must be refused all the same.
  for (const char* name : {"Users.Old", "User.Old.Name.Index", "User.New.Name.Index"}) {
    writeFile(board + "/" + name, name);
  }
  writeFile(board + "/Message_Bases/B.lmr.new", "replacement");
  fs::create_directories(board + "/System/Offline_Tags");
  writeFile(board + "/System/Offline_Tags/Alice Able", "tags");
  fs::create_directories(board + "/System/Offline_Tags.Old");
  writeFile(board + "/System/Offline_Tags.Old/Carol Cole", "kept tags");
  // Three ways to reach a board file by another path: through a linked directory, through a link
  // to the file, and through a second hard link. A comparison of path text alone would miss them.
  fs::create_directory_symlink(board, dir.file("link"));
  fs::create_symlink(board + "/Users", dir.file("to-users"));
  fs::create_hard_link(board + "/User.Name.Index", dir.file("index-too"));
  const std::string outside = dir.file("outside");
  fs::create_directory(outside);

  const std::string refused[] = {
      "Users",
      "./Users",
      board + "/Users",
      dir.file("link/Users"),
      "User.Name.Index",
      "Users.New",  // absent: a pack makes it
      "User.New.Name.Index",
      "Users.Old",
      "User.Old.Name.Index",
      "Winnow.Journal",
      "Winnow.Journal.new",
      "Message_Bases/A.LMR",
      "Message_Bases/C.lmr",
      "Message_Bases/A.LMR.new",
      dir.file("link/Message_Bases/B.lmr.new"),
      "System/Offline_Tags/Alice Able",
      "System/Offline_Tags/Bob Baker",
      dir.file("to-users"),
      dir.file("index-too"),
      // The record of the last pack and its back-ups.
      "Winnow.Last",
      "Winnow.Undo",
      "Message_Bases/A.LMR.Old",
      "Message_Bases/c.lmr.old",
      "System/Offline_Tags.Old/Carol Cole",
      "System/Offline_Tags.Old/Dan Drew",
  };
  std::vector<std::string> options = {"--csv"};
  // The same refusals are checked for the spreadsheet, but only in a build that can write one.
  if (reportWritesSpreadsheets()) options.push_back("--xlsx");
  // Taken after the links are made, since the new hard link moves the change time of the index.
  const auto before = snapshot(board);
  for (const std::string& option : options) {
    const std::string what = option == "--csv" ? "CSV" : "spreadsheet";
    for (const std::string& path : refused) {
      SCOPED_TRACE(option + " " + path);
      const testing::ProcessResult r =
          runProgram(kReport, {"/D365", option, path}, board, kEnvironment);
      EXPECT_EQ(r.exitCode, 2) << r.out;
      // rfind with position 0 matches only at the very start, so this asks whether the output
      // begins with the message. The path must appear as it was given, not resolved.
      EXPECT_EQ(r.out.rfind("Not writing the " + what + " over \"" + path + "\": ", 0), 0u)
          << r.out;
      // A single line break means the refusal is the whole output, with no report printed before
      // it.
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
    EXPECT_EQ(snapshot(board), before);
    // The same names elsewhere are any other file.
    for (const char* name : {"Users", "Users.New", "A.LMR"}) {
      const testing::ProcessResult r =
          runProgram(kReport, {"/D365", option, outside + "/" + name}, board, kEnvironment);
      // Shows that a name alone is not refused: "Users" and "A.LMR" are accepted once they lie
      // outside the board.
      EXPECT_EQ(r.exitCode, 0) << r.out;
      EXPECT_TRUE(testing::fileExists(outside + "/" + name));
    }
  }
  EXPECT_EQ(snapshot(board), before);
  EXPECT_EQ(readFile(dir.file("to-users")), readFile(board + "/Users"));
}

// What the report writes holds every user's fate: readable by its owner
// alone whatever the umask, or as narrowly as "Users" is.
TEST(ReportOutputs, AreReadableByTheirOwnerAlone) {
  TempDir dir("", "winnow-report-modes");
  const std::string board = dir.file("board");
  fs::create_directory(board);
  writeCraftedBoard(board);
  std::vector<std::string> options = {"--csv"};
  if (reportWritesSpreadsheets()) options.push_back("--xlsx");
  // Both results are the mode of "Users" limited to the owner's read and write bits: 0644 & 0600
  // is 0600, and 0400 & 0600 is 0400.
  for (const auto& [usersMode, expected] : {std::pair{0644u, 0600u}, std::pair{0400u, 0400u}}) {
    ASSERT_EQ(::chmod((board + "/Users").c_str(), usersMode), 0);
    for (const std::string& option : options) {
      SCOPED_TRACE(option);
      // to_string writes the mode in decimal, so the files are named out420 and out256, one for
      // each mode.
      const std::string out = dir.file("out" + std::to_string(usersMode));
      const testing::ProcessResult r =
          runProgram(kReport, {"/D365", option, out}, board, kEnvironment);
      EXPECT_EQ(r.exitCode, 0) << r.out;
      struct stat st {};
      ASSERT_EQ(::stat(out.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, expected);
      // The next option uses the same name and must create the file itself; an existing file could
      // keep the mode it already had.
      std::remove(out.c_str());
    }
  }
}

// While a pack holds the run lock the report does not run, and a pack
// started while the report runs stops at the lock.
TEST(ReportOutputs, RefusedWhileAPackHoldsTheRunLock) {
  testing::SweepDir dir;
  const std::string board = dir.fresh("board");
  writeCraftedBoard(board);
  testing::ChildPlan plan;
  plan.args = {"/D365", "/Q"};
  plan.now = static_cast<int64_t>(std::time(nullptr));
  // The pack is stopped as it writes "Users.New", with its run lock taken. reachedHold must be
  // true before the report starts, or the two would not overlap.
  testing::HeldChild pack(board, plan, "write", "Users.New");
  ASSERT_TRUE(pack.reachedHold());
  // The pack has already changed the board by now, so the comparison starts from this state and
  // not from the crafted board.
  const testing::BoardFiles whileHeld = testing::readBoard(board);
  const testing::ProcessResult r =
      runProgram(kReport, {"/D365", "--csv", "Report.csv"}, board, kEnvironment);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out,
            "A run of Winnow is under way in this directory: run winnow-report again when "
            "it has ended\n");
  EXPECT_EQ(testing::boardDifference(whileHeld, testing::readBoard(board)), "");
  // Lets the held pack run on. Its exit code shows that the refused report did not disturb it.
  const testing::ChildRun run = pack.finish();
  EXPECT_EQ(run.exitCode, 0) << run.console;
  EXPECT_FALSE(testing::fileExists(board + "/Report.csv"));
}

// A board whose users called on known days, judged as on a chosen day.
std::string boardOfKnownDays(const TempDir& dir) {
  // tm counts years from 1900 and months from 0, hence the subtractions. timegm reads the fields
  // as UTC whatever TZ says, so the board holds the same bytes on any machine.
  auto at = [](int year, int month, int day) {
    std::tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    return static_cast<uint32_t>(timegm(&t));
  };
  const std::vector<UserRecord> users = {
      makeUser("Ann", "", "", 10, 0, at(2026, 2, 27)),
      makeUser("Ben", "", "", 10, 0, at(2026, 1, 15)),
      makeUser("Cid", "", "", 10, 0, at(2025, 3, 1)),
      makeUser("Dot", "", "", 50, 0, at(2024, 6, 30)),
      makeUser("Eli", "", "", 50, 0, at(2026, 2, 1)),
      makeUser("Fay", "", "", 60, 0, at(2023, 1, 1)),
      makeUser("Gil", "", "", 60, UF_DELETED, at(2026, 2, 20)),
      makeUser("Hal", "", "", 10, 0, at(2026, 4, 1)),  // after the chosen day
  };
  writeFile(dir.file("Users"), testing::usersFileBytes(users));
  writeFile(dir.file("User.Name.Index"), "an index written by another program");
  return dir.path();
}

TEST(ReportNow, ADateOrSecondsInTheZoneTheRulesUse) {
  TempDir dir("", "winnow-report-now");
  const std::string board = boardOfKnownDays(dir);
  std::map<std::string, std::string> utc = kEnvironment;
  utc["TZ"] = "UTC0";
  std::map<std::string, std::string> eastern = kEnvironment;
  eastern["TZ"] = testing::kEasternZone;
  std::map<std::string, std::string> unset = kEnvironment;
  unset["TZ"] = testing::kUnset;
  // Ann's days at `now` (or on 1 March 2026) in the machine's zone, as the
  // C library reads it.
  auto machineDaysOfAnn = [](int64_t now) {
    // Unsets TZ for this process as the "unset" rows do for the child, so both use the machine's
    // zone; the earlier value returns when the lambda ends.
    testing::ScopedVariable zone("TZ", nullptr);
    LocalTime lastCall, today;
    EXPECT_TRUE(testing::cLibraryLocalTime(1772193600, &lastCall));  // 2026-02-27 12:00 UTC
    // 0 stands for the row that passes a date instead of seconds. The fields are then filled in by
    // hand, with month 2 for March, as no clock reading needs converting.
    if (now == 0) {
      today.year = 2026 - 1900;
      today.month = 2;
      today.day = 1;
    } else {
      EXPECT_TRUE(testing::cLibraryLocalTime(now, &today));
    }
    // Whole calendar days are compared and not seconds: a last call at noon is already one day ago
    // at the next midnight.
    return std::to_string(testing::simplifiedDayNumber(today) -
                          testing::simplifiedDayNumber(lastCall));
  };
  struct Case {
    std::map<std::string, std::string> environment;
    std::string now;
    std::string daysOfAnn;  // last call 2026-02-27 12:00 UTC
  } const cases[] = {
      {utc, "2026-03-01", "2"},
      {utc, "1772323200", "2"},  // 2026-03-01 00:00 UTC
      {utc, "1772323199", "1"},
      // US Eastern time: the day starts at 05:00 UTC.
      {eastern, "2026-03-01", "2"},
      {eastern, "1772341199", "1"},  // 04:59:59 UTC, still 28 February there
      {eastern, "1772341200", "2"},
      // The machine's own zone, whatever it is, when TZ is unset.
      {unset, "2026-03-01", machineDaysOfAnn(0)},
      {unset, "1772323199", machineDaysOfAnn(1772323199)},
      {unset, "1772323200", machineDaysOfAnn(1772323200)},
      {unset, "1772341199", machineDaysOfAnn(1772341199)},
      {unset, "1772341200", machineDaysOfAnn(1772341200)},
      {unset, "1772355600", machineDaysOfAnn(1772355600)},  // 09:00 UTC
      {unset, "1772290800", machineDaysOfAnn(1772290800)},  // 28 February 15:00 UTC
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    const testing::ProcessResult r =
        runProgram(kReport, {"/D365", "--now", c.now, "--csv", "-"}, board, c.environment);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const std::vector<Row> rows = parseCsv(r.out);
    // The header and the eight users; Ann, the first record, is therefore row 1.
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[1][kInactiveDays], c.daysOfAnn);
  }
  // The form with an equals sign must work as well, and the text report then says which day it
  // judged by.
  const testing::ProcessResult r = runProgram(kReport, {"--now=2026-03-01"}, board, utc);
  EXPECT_NE(r.out.find("\nJudging as on 2026-03-01, as a pack run that day would\n"),
            std::string::npos)
      << r.out;
  // 2026 is no leap year, so 29 February does not exist. The others fail on the month, a year
  // before 1970, the number of digits, plain words, a negative number and an empty value.
  for (const char* bad :
       {"2026-02-29", "2026-13-01", "1969-12-31", "26-03-01", "2026-3-1", "yesterday", "-5", ""}) {
    SCOPED_TRACE(bad);
    const testing::ProcessResult e = runProgram(kReport, {"--now", bad}, board, utc);
    EXPECT_EQ(e.exitCode, 2);
    EXPECT_EQ(e.out.rfind(std::string("winnow-report: --now takes seconds since 1970 or a date "
                                      "YYYY-MM-DD, not \"") +
                              bad + "\"\n",
                          0),
              0u)
        << e.out;
  }
}

// The value of attribute `name` in the XML element that starts at `at`.
std::string attribute(const std::string& xml, size_t at, const std::string& name) {
  // The closing bracket bounds the search, so an attribute of a later element is not taken for one
  // of this one.
  const size_t close = xml.find('>', at);
  // The blank before the name keeps "s" from matching inside a longer attribute name that ends in
  // s.
  const size_t found = xml.find(" " + name + "=\"", at);
  if (found == std::string::npos || found > close) return "";
  // The 3 covers the blank, the equals sign and the opening quote. A missing attribute and an
  // empty one both come back as an empty string.
  const size_t value = found + name.size() + 3;
  return xml.substr(value, xml.find('"', value) - value);
}

// Every cell of a sheet's XML by reference ("G2"): its element up to </c>.
std::map<std::string, std::string> sheetCells(const std::string& xml) {
  std::map<std::string, std::string> cells;
  // The blank after "<c" keeps column elements such as "<col " from being taken for cells.
  for (size_t at = xml.find("<c "); at != std::string::npos; at = xml.find("<c ", at + 1)) {
    const size_t selfClosed = xml.find("/>", at);
    const size_t closed = xml.find("</c>", at);
    // A cell ends either with "/>" or with "</c>", whichever comes first; the 2 and the 4 are the
    // lengths of those endings. An empty cell followed by a filled one thus ends at its own "/>"
    // and does not swallow its neighbour.
    const size_t end = std::min(selfClosed == std::string::npos ? closed : selfClosed + 2,
                                closed == std::string::npos ? selfClosed + 2 : closed + 4);
    cells[attribute(xml, at, "r")] = xml.substr(at, end - at);
  }
  return cells;
}

// The text of a string cell, inline or shared.
std::string cellText(const std::string& cell, const std::vector<std::string>& shared) {
  // The type decides where the text is: "inlineStr" holds it in the cell, while "s" holds an index
  // into the shared strings.
  const std::string type = attribute(cell, 0, "t");
  auto between = [&](const std::string& open, const std::string& close) {
    const size_t a = cell.find(open);
    if (a == std::string::npos) return std::string("\x01none");
    // Goes to the end of the opening tag, as it may carry attributes, for instance to preserve
    // blanks.
    const size_t start = cell.find('>', a) + 1;
    return cell.substr(start, cell.find(close, start) - start);
  };
  if (type == "inlineStr") return between("<t", "</t>");
  if (type == "s") return shared.at(std::stoul(between("<v", "</v>")));
  // The leading control byte keeps this from equalling an expected text, so a number or formula
  // cell fails the comparison and shows itself in the message.
  return "\x01not text: " + cell;
}

// The spreadsheet read back: the names are text cells holding exactly the
// bytes of the CSV's names before the defusing, no cell is a formula, the
// last calls are dates, the counts numbers; the header is frozen and
// filtered, and the summary sheet has its tables and chart.
TEST(ReportXlsx, ReadBack) {
  if (!reportWritesSpreadsheets()) GTEST_SKIP() << "winnow-report was built without libxlsxwriter";
  TempDir dir("", "winnow-report-xlsx");
  const uint32_t recent = daysAgo(3);
  const std::vector<UserRecord> users = {
      makeUser("Alice", "=1+1", "=HYPERLINK(\"http://x\",\"y\")", 10, 0, recent),
      makeUser("Bob", "007", "2026-01-02", 20, 0, recent),
      makeUser("Ren\x82", "<b>&amp;", "@SUM(A1)", 60, 0, daysAgo(900)),
      makeUser("Dee", "-5", "tab\there", 30, UF_DELETED, recent),
  };
  writeFile(dir.file("Users"), testing::usersFileBytes(users));
  writeFile(dir.file("User.Name.Index"), "an index written by another program");
  TempDir out("", "winnow-report-xlsx-out");
  const testing::ProcessResult r = runProgram(
      kReport, {"/D365", "/E50", "--xlsx", out.file("r.xlsx"), "--csv", out.file("r.csv")},
      dir.path(), kEnvironment);
  ASSERT_EQ(r.exitCode, 0) << r.out;

  const std::map<std::string, std::string> zip = testing::zipEntries(readFile(out.file("r.xlsx")));
  for (const auto& [name, content] : zip) {
    // Every part of the archive is searched. The chart's own references are written <c:f>, which
    // neither search matches.
    EXPECT_EQ(content.find("<f>"), std::string::npos) << name;
    EXPECT_EQ(content.find("<f "), std::string::npos) << name;
  }
  ASSERT_EQ(zip.count("xl/worksheets/sheet1.xml"), 1u);
  ASSERT_EQ(zip.count("xl/styles.xml"), 1u);
  EXPECT_EQ(zip.count("xl/charts/chart1.xml"), 1u);
  const std::string& workbook = zip.at("xl/workbook.xml");
  EXPECT_NE(workbook.find("name=\"Users\""), std::string::npos) << workbook;
  EXPECT_NE(workbook.find("name=\"Summary\""), std::string::npos) << workbook;
  const std::string& sheet = zip.at("xl/worksheets/sheet1.xml");
  EXPECT_NE(sheet.find("state=\"frozen\""), std::string::npos);
  // Thirteen columns, A to M, by five rows: the header and four users.
  EXPECT_NE(sheet.find("<autoFilter ref=\"A1:M5\"/>"), std::string::npos) << sheet;

  std::vector<std::string> shared;
  // This part may be absent when the strings are written into the cells. The entries are kept in
  // file order, because cells refer to them by index.
  if (zip.count("xl/sharedStrings.xml") != 0) {
    const std::string& sst = zip.at("xl/sharedStrings.xml");
    for (size_t at = sst.find("<si>"); at != std::string::npos; at = sst.find("<si>", at + 1)) {
      const size_t start = sst.find('>', sst.find("<t", at)) + 1;
      shared.push_back(sst.substr(start, sst.find("</t>", start) - start));
    }
  }
  // The date formats of the styles: cellXfs entries whose number format is
  // one with year, month and day.
  const std::string& styles = zip.at("xl/styles.xml");
  // Whether a cell is a date takes three steps: its style number picks an entry of cellXfs, that
  // entry names a number format, and the format's code must begin with year, month and day.
  std::vector<std::string> dateFormats;
  for (size_t at = styles.find("<numFmt "); at != std::string::npos;
       at = styles.find("<numFmt ", at + 1)) {
    if (attribute(styles, at, "formatCode").find("yyyy-mm-dd") == 0) {
      dateFormats.push_back(attribute(styles, at, "numFmtId"));
    }
  }
  std::vector<std::string> xfFormats;
  const size_t xfs = styles.find("<cellXfs");
  // Bounded to the cellXfs section, as other parts of the styles hold <xf elements too and would
  // shift the indexes that cells use.
  for (size_t at = styles.find("<xf ", xfs);
       at != std::string::npos && at < styles.find("</cellXfs>");
       at = styles.find("<xf ", at + 1)) {
    xfFormats.push_back(attribute(styles, at, "numFmtId"));
  }
  auto isDate = [&](const std::string& cell) {
    const std::string style = attribute(cell, 0, "s");
    // A date is stored as a plain number, so a cell with a type, such as text that merely looks
    // like a date, does not count.
    if (style.empty() || attribute(cell, 0, "t") != "") return false;
    const std::string format = xfFormats.at(std::stoul(style));
    return std::find(dateFormats.begin(), dateFormats.end(), format) != dateFormats.end() &&
           cell.find("<v>") != std::string::npos;
  };
  auto isNumber = [&](const std::string& cell, const std::string& value) {
    return attribute(cell, 0, "t").empty() &&
           cell.find("<v>" + value + "</v>") != std::string::npos;
  };

  const std::map<std::string, std::string> cells = sheetCells(sheet);
  const std::vector<Row> csv = parseCsv(readFile(out.file("r.csv")));
  ASSERT_EQ(csv.size(), users.size() + 1);
  auto xmlText = [](const std::string& text) {
    std::string escaped;
    for (const char c : text) {
      // Escapes character by character, so an ampersand put in by the escaping is not escaped
      // again: the alias "<b>&amp;" becomes "&lt;b&gt;&amp;amp;".
      escaped += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    }
    return escaped;
  };
  for (size_t i = 0; i < users.size(); ++i) {
    SCOPED_TRACE(i);
    // Sheet rows count from 1 and the first is the header, so user 0 is in row 2.
    const std::string row = std::to_string(i + 2);
    // Compared with utf8 and not csvText: a text cell is no formula, so the spreadsheet holds the
    // names without the CSV's apostrophe.
    EXPECT_EQ(cellText(cells.at("G" + row), shared), xmlText(utf8(realNameOf(users[i]))));
    EXPECT_EQ(cellText(cells.at("H" + row), shared), xmlText(utf8(handleOf(users[i]))));
    EXPECT_EQ(cellText(cells.at("I" + row), shared), xmlText(utf8(locationOf(users[i]))));
    EXPECT_EQ(cellText(cells.at("C" + row), shared), csv[i + 1][kVerdict]);
    EXPECT_TRUE(isNumber(cells.at("A" + row), std::to_string(i + 1))) << cells.at("A" + row);
    EXPECT_TRUE(isNumber(cells.at("J" + row), csv[i + 1][kSecurityLevel])) << cells.at("J" + row);
    EXPECT_TRUE(isDate(cells.at("K" + row))) << cells.at("K" + row);
    EXPECT_TRUE(isNumber(cells.at("L" + row), csv[i + 1][kInactiveDays])) << cells.at("L" + row);
  }
  // The third user, in row 4: byte 0x82 is e with an acute accent in code page 437, and C3 A9 is
  // the same letter in UTF-8.
  EXPECT_EQ(cellText(cells.at("G4"), shared), "Ren\xC3\xA9");

  // The summary: the level table's rows are numbers, the month table's
  // labels text, and the chart draws the months.
  std::string summary;
  for (const auto& [name, content] : zip) {
    // Found by a heading in its own text, so the test does not rely on the number the sheet was
    // given.
    if (name.find("xl/worksheets/sheet") == 0 &&
        content.find(">Security level<") != std::string::npos) {
      summary = content;
    }
  }
  ASSERT_FALSE(summary.empty());
  EXPECT_NE(summary.find(">Month of last call<"), std::string::npos);
  EXPECT_NE(summary.find(">Year of last call<"), std::string::npos);
  EXPECT_NE(summary.find(">/D365<"), std::string::npos);
  // The date beside "Judged as on" has room to be shown, not "###".
  EXPECT_NE(summary.find("<col min=\"2\" max=\"2\" width=\"12."), std::string::npos) << summary;
  EXPECT_NE(zip.at("xl/charts/chart1.xml").find("<c:f>Summary!$A$"), std::string::npos);
}

// The lines of the report from the one starting with `title` to the next
// blank line.
std::string section(const std::string& out, const std::string& title) {
  // The line break in front makes the title match only at the start of a line, so a title on the
  // very first line of the output would not be found.
  const size_t at = out.find("\n" + title);
  if (at == std::string::npos) return "missing: " + title;
  const size_t end = out.find("\n\n", at + 1);
  // Starts after the leading line break and ends with the first of the two that close the section,
  // so the last line keeps its own. Without a blank line the rest of the text is returned.
  return out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at);
}

TEST(ReportTables, BySecurityLevelAndByMonth) {
  TempDir dir("", "winnow-report-tables");
  const std::string board = boardOfKnownDays(dir);
  std::map<std::string, std::string> utc = kEnvironment;
  utc["TZ"] = "UTC0";
  // The fixed day and zone make the figures exact. By 1 March Ben has been away 45 days and Eli
  // 28, which puts them on either side of the 30-day limit.
  const testing::ProcessResult r =
      runProgram(kReport, {"/D30", "/E50", "--now", "2026-03-01"}, board, utc);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  // Ben and Cid inactive, Gil deleted, Hal after today; Dot and Fay saved
  // by the exemption, Eli would be kept without it.
  EXPECT_EQ(section(r.out, "Users by security level"),
            "Users by security level (saved: kept by the exemption, dropped without it)\n"
            "       level      users       kept    dropped      saved\n"
            "          10          4          1          3          -\n"
            "          50          2          2          0          1\n"
            "          60          2          1          1          1\n");
  std::string months = "Users by month of last call, the last 24 months\n";
  for (int m = 0; m < 24; ++m) {
    char label[8];
    // The 24 months end with the chosen one, March 2026. m = 0 gives 2024-04, m = 9 gives 2024 +
    // 12 / 12 and month 1, so 2025-01, and m = 23 gives 2026-03.
    std::snprintf(label, sizeof label, "%04d-%02d", 2024 + (m + 3) / 12, (m + 3) % 12 + 1);
    const std::string month = label;
    const char* bar = "";
    uint32_t n = 0;
    // One last call each: Dot, Cid and Ben. Fay called in 2023, before the table begins, and
    // appears in no line.
    if (month == "2024-06" || month == "2025-03" || month == "2026-01") {
      n = 1, bar = "#################";
    }
    // Ann, Eli and Gil; the deleted user counts as well. The busiest month gets the full bar of 50
    // marks, and one user gets a third of it, rounded to 17.
    if (month == "2026-02") n = 3, bar = "##################################################";
    char line[96];
    std::snprintf(line, sizeof line, "  %-7s %10u  %s\n", label, n, bar);
    months += line;
  }
  // Hal's call lies after the chosen day and has no month in the table, so it gets a closing line
  // of its own.
  months += "  later            1  #################\n";
  EXPECT_EQ(section(r.out, "Users by month of last call"), months);
}

}  // namespace
}  // namespace winnow
