// The packing pass, run on real files in a scratch board directory with
// the real index library: fates of users, console lines, the OldNewIndex,
// the written records and their index offsets, offline-tag files, and the
// faults that must end the pass without costing a user.
#include <gtest/gtest.h>
#include <zlib.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "btree/bplus.h"
#include "index/name_keys.h"
#include "pack/offline_tags.h"
#include "pack/pack_pass.h"
#include "platform/console.h"
#include "testing/env_wrapper.h"
#include "testing/fault_env.h"
#include "support/board_fixture.h"
#include "support/shown_codes.h"
#include "support/skip_on_windows.h"

namespace winnow {
namespace {

using testing::fileExists;
using testing::makeUser;
using testing::readFile;
using testing::ScratchBoard;
using testing::usersFileBytes;
using testing::writeFile;

constexpr char kHeader[] = "\n\33[1;37m";
constexpr int32_t kUntouched = 0x5A5A5A5A;  // in every table cell before the pass
constexpr size_t kGuardCells = 4;           // cells past the table's end
constexpr BHandle kBogusLibrary = 0xFFFFFFF0u;

// Reads in pieces of at most `piece` bytes, as a pipe or a slow disk
// might deliver them, so that records arrive split across reads.
class PieceEnv : public FaultEnv {
 public:
  size_t piece = 0;  // 0: as asked
  int read(FileHandle file, void* buffer, size_t len, size_t* got) override {
    return FaultEnv::read(file, buffer, piece != 0 && len > piece ? piece : len, got);
  }
};

CompactUserRecord compactOf(const UserRecord& user) {
  CompactUserRecord c;
  convertUserRecord(user, c);
  return c;
}

CompactUserRecord withHandle(CompactUserRecord c, std::string_view handle) {
  testing::setTextField(c.bytes, field::kHandle, field::kNameSize, handle);
  return c;
}

CompactUserRecord withId(CompactUserRecord c, uint32_t id) {
  setUserId(c, id);
  return c;
}

std::string recordsBytes(const std::vector<CompactUserRecord>& records) {
  std::string out;
  for (const CompactUserRecord& r : records) {
    out.append(reinterpret_cast<const char*>(r.bytes), kCompactUserRecordSize);
  }
  return out;
}

PackSettings opts(int32_t exempt = 0, bool quiet = false, bool renumber = false) {
  PackSettings o;
  o.rules.exemptLevel = exempt;
  o.quiet = quiet;
  o.renumberIds = renumber;
  return o;
}

// The handles a pass is given, as the run driver holds them.
struct PassFiles {
  FileHandle usersFile = kNoFile;
  FileHandle newUsersFile = kNoFile;
  BHandle indexLibrary = 0;
  BHandle newIndex = 0;
  int32_t* oldNewIndex = nullptr;
  uint32_t oldNewIndexEntries = 0;
};

bool sameTextIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// A record whose handle field holds "ace", then bytes of a longer earlier
// alias after the terminator.
UserRecord bobWithWornHandle() {
  UserRecord r = makeUser("Bob", "ace");
  std::memcpy(r.bytes + field::kHandle + 4, "of-spades", 9);
  return r;
}

class PackPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.captureConsole(true);
    // Colour forced: the lines are compared byte for byte.
    env_.setEnvironment({"FORCE_COLOR=1"});
    resetConsoleColourDecision();
  }
  void TearDown() override {
    closeAll();
    resetConsoleColourDecision();
  }

  // Writes "Users" and opens the run's files as the run driver does: "Users"
  // deny none, an empty "Users.New", the library and an empty new index.
  // tableEntries < 0: one table cell per whole record.
  void openBoard(const std::vector<UserRecord>& users, std::string_view trailing = "",
                 long tableEntries = -1) {
    usersBytes_ = usersFileBytes(users, trailing);
    writeFile("Users", usersBytes_);
    ASSERT_EQ(env()->openExisting("Users", false, &files_.usersFile), 0);
    ASSERT_EQ(env()->createOrReplace("Users.New", &files_.newUsersFile), 0);
    library_ = INITBPLUS();
    ASSERT_NE(library_, 0u);
    files_.indexLibrary = library_;
    files_.newIndex = MAKEINDEX(library_, "User.New.Name.Index", 0);
    ASSERT_NE(files_.newIndex, 0u);
    size_t entries = tableEntries < 0 ? users.size() : static_cast<size_t>(tableEntries);
    table_.assign(entries + kGuardCells, kUntouched);
    files_.oldNewIndex = table_.data();
    files_.oldNewIndexEntries = static_cast<uint32_t>(entries);
  }

  int pack(const PackSettings& options) {
    env_.clearLog();
    NameIndexStore keys(files_.indexLibrary, files_.newIndex);
    std::vector<std::string> tags;
    newUsersCrc_ = 0;
    result_ =
        packUserFile(options,
                     PackFiles{files_.usersFile, files_.newUsersFile, &keys, files_.oldNewIndex,
                               files_.oldNewIndexEntries, &tags, &newUsersCrc_},
                     counters_);
    // The pass itself deletes nothing; the tags it collected go as the run
    // deletes them once the packed file is in place.
    EXPECT_FALSE(anyCall("deleteFileAt")) << "a tag deleted by the pass itself";
    if (result_ == kPackComplete) deleteOfflineTags(tags);
    return result_;
  }

  // The table's cells, guard cells left out (they are checked here).
  std::vector<int32_t> entries() const {
    for (size_t i = files_.oldNewIndexEntries; i < table_.size(); ++i) {
      EXPECT_EQ(table_[i], kUntouched) << "cell " << i << " past the table";
    }
    return std::vector<int32_t>(table_.begin(), table_.begin() + files_.oldNewIndexEntries);
  }

  // The offset the new index holds for a name or alias, if any.
  std::optional<uint32_t> offsetOf(std::string_view text) {
    BHandle key = INITKEY(library_);
    EXPECT_NE(key, 0u);
    char nameKey[kNameKeyLength + 1];
    formNameKey(text, nameKey);
    SETKEY(key, nameKey);
    std::optional<uint32_t> found;
    uint32_t offset = 0;
    if (FINDKEY(library_, key, files_.newIndex) == 1 && GETRECORDOFFSET(key, &offset) == 1) {
      found = offset;
    }
    DEINITKEY(library_, key);
    return found;
  }

  // Each written record's name, and its alias where it is a separate one,
  // lead to the record's own offset.
  void expectIndexed(const std::vector<CompactUserRecord>& written) {
    for (size_t n = 0; n < written.size(); ++n) {
      const uint32_t offset = static_cast<uint32_t>(n * kCompactUserRecordSize);
      std::string_view name = realNameOf(written[n]);
      std::string_view handle = handleOf(written[n]);
      EXPECT_EQ(offsetOf(name), offset) << "name of record " << n;
      if (!handle.empty() && !sameTextIgnoringCase(handle, name)) {
        EXPECT_EQ(offsetOf(handle), offset) << "alias of record " << n;
      }
    }
  }

  void expectCounters(const RunCounters& want) {
    EXPECT_EQ(counters_.deletedCount, want.deletedCount);
    EXPECT_EQ(counters_.duplicateCount, want.duplicateCount);
    EXPECT_EQ(counters_.keptCount, want.keptCount);
    EXPECT_EQ(counters_.readCount, want.readCount);
  }

  void expectUsersUntouched() { EXPECT_TRUE(readFile("Users") == usersBytes_); }

  std::vector<std::string> deletedPaths() const { return env_.pathsOf("deleteFileAt"); }

  bool anyCall(const std::string& operation) const {
    for (const FaultEnv::Call& c : env_.calls()) {
      if (c.operation == operation) return true;
    }
    return false;
  }

  void closeAll() {
    env_.clearFaults();
    if (files_.usersFile != kNoFile) env()->close(files_.usersFile);
    if (files_.newUsersFile != kNoFile) env()->close(files_.newUsersFile);
    files_.usersFile = files_.newUsersFile = kNoFile;
    if (library_ != 0) {
      if (files_.newIndex != 0) CLOSEINDEX(library_, files_.newIndex);
      DEINITBPLUS(library_);
    }
    library_ = 0;
    files_.newIndex = 0;
  }

  ScratchBoard board_;
  PieceEnv env_;
  ScopedEnv scoped_{&env_};
  PassFiles files_;
  RunCounters counters_;
  BHandle library_ = 0;
  std::vector<int32_t> table_;
  std::string usersBytes_;
  int result_ = 0;
  uint32_t newUsersCrc_ = 0;  // the checksum the pass took of what it wrote
};

// ---- Fates ------------------------------------------------------------------

TEST_F(PackPassTest, FiveFates) {
  const std::vector<UserRecord> users = {
      makeUser("Alice", "Ace", "Avon"), makeUser("Bob", "", "Bath", 0, UF_DELETED),
      makeUser("Carol", "", "Cork"),    makeUser("ALICE", "", "Arles"),
      makeUser("Eve", "Evil", "Ely"),
  };
  writeFile("System/Offline_Tags/Bob", "tags");
  writeFile("System/Offline_Tags/ALICE", "tags");
  openBoard(users);

  EXPECT_EQ(pack(opts()), kPackComplete);

  EXPECT_EQ(env_.consoleText(), std::string(kHeader) +
                                    "Copied \"Alice\" from Avon\n"
                                    "Deleted \"Bob\"...\n"
                                    "Copied \"Carol\" from Cork\n"
                                    "Duplicate User? \"ALICE\"  Not Added\n"
                                    "Copied \"Eve\" from Ely\n");
  EXPECT_EQ(entries(), (std::vector<int32_t>{0, -1, 1, -1, 2}));
  expectCounters({.deletedCount = 2, .duplicateCount = 1, .keptCount = 3, .readCount = 5});
  const std::vector<CompactUserRecord> written = {compactOf(users[0]), compactOf(users[2]),
                                                  compactOf(users[4])};
  EXPECT_EQ(readFile("Users.New").size(), 3798u);
  EXPECT_TRUE(readFile("Users.New") == recordsBytes(written));
  expectIndexed(written);
  EXPECT_FALSE(fileExists("System/Offline_Tags/Bob"));
  EXPECT_TRUE(fileExists("System/Offline_Tags/ALICE"));  // the duplicate's tags stay
  expectUsersUntouched();
}

struct PassCase {
  const char* label;
  std::vector<UserRecord> users;
  std::string trailing = "";
  PackSettings options = {};
  bool brokenLibrary = false;  // INITKEY fails: every kept user is a resource error
  std::string console = "";    // after the header, which quiet mode leaves out
  std::vector<int32_t> entries = {};
  std::vector<CompactUserRecord> written = {};
  RunCounters counts = {};
};

const UserRecord kAmy = makeUser("Amy", "", "Ayr", 0, 0, 0, 77);
const UserRecord kBen = makeUser("Ben", "", "Bray", 0, UF_DELETED, 0, 78);
const UserRecord kCy = makeUser("Cy", "", "Cove", 0, 0, 0, 79);
const UserRecord kAlice = makeUser("Alice", "Ace");
const UserRecord kDora = makeUser("Dora", "ACE");
const UserRecord kLongName = makeUser(std::string(36, 'N'), "XYZ");
const UserRecord kLongPlace = makeUser("Lou", "", std::string(20, 'L'));
const UserRecord kPat = makeUser("Pat", "", "Hill", 0, UF_PROTECTED | UF_DELETED);

const PassCase kPassCases[] = {
    {.label = "deleted",
     .users = {kBen},
     .console = "Deleted \"Ben\"...\n",
     .entries = {-1},
     .counts = {1, 0, 0, 1}},
    {.label = "protected and deleted",
     .users = {kPat},
     .console = "Copied \"Pat\" from Hill\n",
     .entries = {0},
     .written = {compactOf(kPat)},
     .counts = {0, 0, 1, 1}},
    {.label = "level 6 with /E6",
     .users = {makeUser("Sue", "", "Rome", 6)},
     .options = opts(6),
     .console = "Copied \"Sue\" from Rome (Exempt)\n",
     .entries = {0},
     .written = {compactOf(makeUser("Sue", "", "Rome", 6))},
     .counts = {0, 0, 1, 1}},
    {.label = "level 5 with /E6",
     .users = {makeUser("Sue", "", "Rome", 5)},
     .options = opts(6),
     .console = "Copied \"Sue\" from Rome\n",
     .entries = {0},
     .written = {compactOf(makeUser("Sue", "", "Rome", 5))},
     .counts = {0, 0, 1, 1}},
    {.label = "top bit of the level with /E6",
     .users = {makeUser("Sue", "", "Rome", 0x80000001u)},
     .options = opts(6),
     .console = "Copied \"Sue\" from Rome (Exempt)\n",
     .entries = {0},
     .written = {compactOf(makeUser("Sue", "", "Rome", 0x80000001u))},
     .counts = {0, 0, 1, 1}},
    {.label = "level 6 without /E",
     .users = {makeUser("Sue", "", "Rome", 6)},
     .console = "Copied \"Sue\" from Rome\n",
     .entries = {0},
     .written = {compactOf(makeUser("Sue", "", "Rome", 6))},
     .counts = {0, 0, 1, 1}},
    {.label = "36-byte name without terminator",
     .users = {kLongName},
     .console = "Deleted \"" + std::string(36, 'N') + "\"...\n",
     .entries = {-1},
     .counts = {1, 0, 0, 1}},
    {.label = "20-byte location without terminator",
     .users = {kLongPlace},
     .console = "Copied \"Lou\" from " + std::string(20, 'L') + "\n",
     .entries = {0},
     .written = {compactOf(kLongPlace)},
     .counts = {0, 0, 1, 1}},
    {.label = "duplicate user by case",
     .users = {kAlice, makeUser("aLICE", "", "Arles")},
     .console = "Copied \"Alice\" from \n"
                "Duplicate User? \"aLICE\"  Not Added\n",
     .entries = {0, -1},
     .written = {compactOf(kAlice)},
     .counts = {1, 1, 1, 2}},
    {.label = "name taken as an earlier alias",
     .users = {kAlice, makeUser("ace")},
     .console = "Copied \"Alice\" from \n"
                "Duplicate User? \"ace\"  Not Added\n",
     .entries = {0, -1},
     .written = {compactOf(kAlice)},
     .counts = {1, 1, 1, 2}},
    {.label = "duplicate handle",
     .users = {kAlice, bobWithWornHandle()},
     .console = "Copied \"Alice\" from \n"
                "Duplicate Handle? \"ace\"  Alias Change to Real Name\n"
                "Copied \"Bob\" from \n",
     .entries = {0, 1},
     .written = {compactOf(kAlice), withHandle(compactOf(bobWithWornHandle()), "Bob")},
     .counts = {0, 0, 2, 2}},
    {.label = "unusable handle",
     .users = {makeUser("Bob", "a\tb")},
     .console = "Duplicate Handle? \"a^Ib\"  Alias Change to Real Name\n"  // the tab shown
                "Copied \"Bob\" from \n",
     .entries = {0},
     .written = {withHandle(compactOf(makeUser("Bob", "a\tb")), "Bob")},
     .counts = {0, 0, 1, 1}},
    {.label = "control bytes shown on the console, kept in the file",
     .users = {makeUser("Ann\x7F\xE9", "", "\33[8m")},
     .console = "Copied \"Ann^?\xE9\" from ^[[8m\n",
     .entries = {0},
     .written = {compactOf(makeUser("Ann\x7F\xE9", "", "\33[8m"))},
     .counts = {0, 0, 1, 1}},
    {.label = "dropped name with a carriage return",
     .users = {makeUser("Eve\rX")},
     .console = "Deleted \"Eve^MX\"...\n",
     .entries = {-1},
     .counts = {1, 0, 0, 1}},
    {.label = "handle equal to own name",
     .users = {makeUser("Carol", "cAROL")},
     .console = "Copied \"Carol\" from \n",
     .entries = {0},
     .written = {compactOf(makeUser("Carol", "cAROL"))},
     .counts = {0, 0, 1, 1}},
    {.label = "/R renumbers the written records",
     .users = {kAmy, kBen, kCy},
     .options = opts(0, false, true),
     .console = "Copied \"Amy\" from Ayr\nDeleted \"Ben\"...\nCopied \"Cy\" from Cove\n",
     .entries = {0, -1, 1},
     .written = {withId(compactOf(kAmy), 1), withId(compactOf(kCy), 2)},
     .counts = {1, 0, 2, 3}},
    {.label = "without /R the IDs stay",
     .users = {kAmy, kBen, kCy},
     .console = "Copied \"Amy\" from Ayr\nDeleted \"Ben\"...\nCopied \"Cy\" from Cove\n",
     .entries = {0, -1, 1},
     .written = {compactOf(kAmy), compactOf(kCy)},
     .counts = {1, 0, 2, 3}},
    {.label = "quiet",
     .users = {kAlice, kBen, makeUser("ALICE"), kDora},
     .options = opts(0, true),
     .entries = {0, -1, -1, 1},
     .written = {compactOf(kAlice), withHandle(compactOf(kDora), "Dora")},
     .counts = {2, 1, 2, 4}},
    {.label = "resource error",
     .users = {kAlice, kBen},
     .brokenLibrary = true,
     .console = "Resource Error  - Notify Quennet\nDeleted \"Ben\"...\n",
     .entries = {-1, -1},
     .counts = {1, 0, 0, 2}},
    {.label = "resource error, quiet",
     .users = {kAlice, kBen},
     .options = opts(0, true),
     .brokenLibrary = true,
     .console = "Resource Error  - Notify Quennet\n",
     .entries = {-1, -1},
     .counts = {1, 0, 0, 2}},
    {.label = "empty Users", .users = {}},
    {.label = "two records and 100 bytes",
     .users = {kAmy, kCy},
     .trailing = std::string(100, 'x'),
     .console = "Copied \"Amy\" from Ayr\nCopied \"Cy\" from Cove\n",
     .entries = {0, 1},
     .written = {compactOf(kAmy), compactOf(kCy)},
     .counts = {0, 0, 2, 2}},
    {.label = "a trailing piece one byte short of a record",
     .users = {kAmy},
     .trailing = std::string(kUserRecordSize - 1, 'x'),
     .console = "Copied \"Amy\" from Ayr\n",
     .entries = {0},
     .written = {compactOf(kAmy)},
     .counts = {0, 0, 1, 1}},
};

TEST_F(PackPassTest, SingleFates) {
  for (const PassCase& c : kPassCases) {
    SCOPED_TRACE(c.label);
    ScratchBoard board;  // a fresh board for every case
    env_.clearConsole();
    counters_ = RunCounters{};
    openBoard(c.users, c.trailing);
    if (c.brokenLibrary) files_.indexLibrary = kBogusLibrary;

    EXPECT_EQ(pack(c.options), kPackComplete);

    files_.indexLibrary = library_;
    EXPECT_EQ(env_.consoleText(), (c.options.quiet ? "" : kHeader) + c.console);
    EXPECT_EQ(entries(), c.entries);
    expectCounters(c.counts);
    EXPECT_TRUE(readFile("Users.New") == recordsBytes(c.written));
    expectIndexed(c.written);
    expectUsersUntouched();
    closeAll();
  }
}

// Records arrive split across reads at every place; the outcome is the
// same as when each read delivers whole batches.
TEST_F(PackPassTest, RecordsSplitAcrossReads) {
  std::vector<UserRecord> users;
  for (int i = 0; i < 40; ++i) {
    users.push_back(makeUser("User" + std::to_string(i), "", "", 0, i % 3 == 1 ? UF_DELETED : 0));
  }
  std::string console;
  std::string written;
  std::vector<int32_t> table;
  for (size_t piece : {size_t{0}, size_t{1000}, kUserRecordSize, size_t{7}}) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    ScratchBoard board;
    env_.clearConsole();
    counters_ = RunCounters{};
    env_.piece = piece;
    openBoard(users, "tail");
    EXPECT_EQ(pack(opts()), kPackComplete);
    env_.piece = 0;
    expectCounters({.deletedCount = 13, .duplicateCount = 0, .keptCount = 27, .readCount = 40});
    if (piece == 0) {
      console = env_.consoleText();
      written = readFile("Users.New");
      table = entries();
    } else {
      EXPECT_EQ(env_.consoleText(), console);
      EXPECT_TRUE(readFile("Users.New") == written);
      EXPECT_EQ(entries(), table);
    }
    closeAll();
  }
}

// Several batches of reads and writes: every written record sits at its
// position, and the index holds its offset.
TEST_F(PackPassTest, ManyBatches) {
  const int kUsers = 3 * static_cast<int>(kPackBatchRecords) + 17;
  std::vector<UserRecord> users;
  std::vector<CompactUserRecord> written;
  std::vector<int32_t> expected;
  for (int i = 0; i < kUsers; ++i) {
    const bool drop = i % 5 == 2;
    users.push_back(makeUser("User" + std::to_string(i), "Alias" + std::to_string(i), "", 0,
                             drop ? UF_DELETED : 0, 0, static_cast<uint32_t>(1000 + i)));
    expected.push_back(drop ? -1 : static_cast<int32_t>(written.size()));
    if (!drop) written.push_back(withId(compactOf(users.back()), written.size() + 1));
  }
  openBoard(users);
  EXPECT_EQ(pack(opts(0, true, true)), kPackComplete);
  EXPECT_EQ(env_.consoleText(), "");
  EXPECT_EQ(entries(), expected);
  EXPECT_TRUE(readFile("Users.New") == recordsBytes(written));
  // The checksum taken on the way is that of the whole file, over every
  // batch.
  const std::string bytes = readFile("Users.New");
  EXPECT_EQ(newUsersCrc_,
            static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
                                        static_cast<uInt>(bytes.size()))));
  expectIndexed(written);
  size_t writes = 0;
  for (const FaultEnv::Call& c : env_.calls()) {
    writes += c.operation == "write" && c.path == "Users.New";
  }
  EXPECT_LE(writes, written.size() / kPackBatchRecords + 1);  // no write per record
}

// ---- The OldNewIndex ------------------------------------------------------------

TEST_F(PackPassTest, AbsentTableRecordsNothing) {
  openBoard({kAmy, kBen, kCy});
  files_.oldNewIndex = nullptr;
  files_.oldNewIndexEntries = 0;
  EXPECT_EQ(pack(opts(0, true)), kPackComplete);
  expectCounters({.deletedCount = 1, .duplicateCount = 0, .keptCount = 2, .readCount = 3});
  EXPECT_TRUE(readFile("Users.New") == recordsBytes({compactOf(kAmy), compactOf(kCy)}));
}

// "Users" grew or shrank after the table was sized from it: the pass fails
// as for a read error, and no cell past the table is ever written.
TEST_F(PackPassTest, UsersThatChangedDuringTheRunFailsThePass) {
  struct Case {
    const char* label;
    long tableEntries;
    std::vector<int32_t> cells;
  };
  const Case cases[] = {
      {"grew by a record", 2, {-1, 0}},
      {"shrank by a record", 4, {-1, 0, 1, kUntouched}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchBoard board;
    env_.clearConsole();
    counters_ = RunCounters{};
    openBoard({kBen, kAmy, kCy}, "", c.tableEntries);
    EXPECT_EQ(pack(opts(0, true)), kPackReadFailed);
    EXPECT_EQ(env_.consoleText(), "\"Users\" changed during the run: it held " +
                                      std::to_string(c.tableEntries) +
                                      " whole records when it was opened\n");
    EXPECT_EQ(entries(), c.cells);  // guard cells checked too
    expectUsersUntouched();
    closeAll();
  }
}

// ---- Offline-tag files -------------------------------------------------------------

struct TagCase {
  const char* label;
  std::string name;       // realName of a dropped user
  std::string deleted;    // the path deleted, in the system's form; "" for none
  std::string bait = "";  // a file (real path) that a careless join would reach
};

const TagCase kTagCases[] = {
    {"plain name", "Jane Doe", "System\\Offline_Tags\\Jane Doe"},
    {"three dots", "...", "System\\Offline_Tags\\..."},
    {"36 bytes, no terminator", std::string(36, 'B'),
     "System\\Offline_Tags\\" + std::string(36, 'B')},
    {"empty", "", ""},
    {"one dot", ".", ""},
    {"two dots", "..", ""},
    {"climbing with slashes", "../../Users", "", "Users"},
    {"climbing with backslashes", "..\\..\\Users", "", "Users"},
    {"into a subdirectory", "a/b", "", "System/Offline_Tags/a/b"},
    {"backslash inside", "a\\b", "", "System/Offline_Tags/a/b"},
    {"drive letter", "C:x", "", "System/Offline_Tags/C:x"},
};

TEST_F(PackPassTest, OfflineTagsOfDroppedUsers) {
  for (bool quiet : {false, true}) {
    for (const TagCase& c : kTagCases) {
      SCOPED_TRACE(std::string(c.label) + (quiet ? ", quiet" : ""));
#ifdef _WIN32
      // Neither a name of dots alone nor one with ':' can be a Windows
      // file: the case's files cannot be made.
      if (c.name == "..." || c.name == "C:x") continue;
#endif
      ScratchBoard board;
      UserRecord user = makeUser(c.name, "XYZ", "", 0, UF_DELETED);
      if (!c.deleted.empty()) writeFile("System/Offline_Tags/" + c.deleted.substr(20), "tags");
      if (!c.bait.empty() && c.bait != "Users") writeFile(c.bait, "bait");
      writeFile("System/Offline_Tags/" + std::string(36, 'B') + "XYZ", "other");
      openBoard({user});
      EXPECT_EQ(pack(opts(0, quiet)), kPackComplete);

      if (c.deleted.empty()) {
        EXPECT_TRUE(deletedPaths().empty());
      } else {
        EXPECT_EQ(deletedPaths(), std::vector<std::string>{c.deleted});
        EXPECT_FALSE(fileExists("System/Offline_Tags/" + c.deleted.substr(20)));
      }
      if (!c.bait.empty()) {
        EXPECT_TRUE(fileExists(c.bait));
      }
      EXPECT_TRUE(fileExists("System/Offline_Tags/" + std::string(36, 'B') + "XYZ"));
      expectUsersUntouched();
      closeAll();
    }
  }
}

// Tags belong to the earlier user of a duplicate name, and nothing was
// decided about a user the index could not take.
TEST_F(PackPassTest, OfflineTagsStayForDuplicatesAndResourceErrors) {
  writeFile("System/Offline_Tags/Alice", "tags");
  writeFile("System/Offline_Tags/ALICE", "tags");
  openBoard({kAlice, makeUser("ALICE")});
  EXPECT_EQ(pack(opts()), kPackComplete);
  closeAll();
  {
    ScratchBoard board;
    writeFile("System/Offline_Tags/Alice", "tags");
    openBoard({kAlice});
    files_.indexLibrary = kBogusLibrary;
    EXPECT_EQ(pack(opts()), kPackComplete);
    files_.indexLibrary = library_;
    EXPECT_TRUE(deletedPaths().empty());
    EXPECT_TRUE(fileExists("System/Offline_Tags/Alice"));
    closeAll();
  }
  EXPECT_TRUE(fileExists("System/Offline_Tags/Alice"));
  EXPECT_TRUE(fileExists("System/Offline_Tags/ALICE"));
}

// The tag directory is listed once as the pass begins, and what it holds
// decides which deletions are tried: a tag of any kind goes (here a link
// that leads nowhere), a name it does not hold costs no deletion, and when
// the directory cannot be listed every name is tried, as if it held them
// all.
TEST_F(PackPassTest, OfflineTagsFoundByListingTheDirectory) {
  WINNOW_SKIP_ON_WINDOWS("symbolic links cannot be made under wine");
  for (bool listingFails : {false, true}) {
    SCOPED_TRACE(listingFails ? "the listing fails" : "the directory is listed");
    ScratchBoard board;
    counters_ = {};
    writeFile("System/Offline_Tags/Bob", "tags");
    std::filesystem::create_symlink("nowhere", "System/Offline_Tags/Dan");
    openBoard({makeUser("Bob", "", "", 0, UF_DELETED), makeUser("Carl", "", "", 0, UF_DELETED),
               kAlice, makeUser("Dan", "", "", 0, UF_DELETED)});
    if (listingFails) env_.failOperation("listDirectoryAt", 1);
    EXPECT_EQ(pack(opts(0, true)), kPackComplete);

    std::vector<std::string> tried = {"System\\Offline_Tags\\Bob", "System\\Offline_Tags\\Dan"};
    if (listingFails) tried.insert(tried.begin() + 1, "System\\Offline_Tags\\Carl");
    EXPECT_EQ(deletedPaths(), tried);
    EXPECT_FALSE(fileExists("System/Offline_Tags/Bob"));
    EXPECT_FALSE(std::filesystem::is_symlink("System/Offline_Tags/Dan"));
    expectCounters({.deletedCount = 3, .duplicateCount = 0, .keptCount = 1, .readCount = 4});
    closeAll();
  }
}

// A symbolic link of another account than what it leads to, anywhere on
// the way to the tag directory, leads the deletions nowhere: not into
// another directory, not into the board directory (where a dropped user
// named "Users" would take the user file with it). No tag of the pass is
// deleted, and one line, quiet or not, names the link as the pass begins.
// (A link of root's, or of its target's owner, is followed: the owner
// rule; so the cases give their links to another account, as root.)
struct TagLinkCase {
  const char* label;
  const char* shown;  // the component named by the line; also the link
  // Lays the link out in the board; `outside` is a directory elsewhere.
  std::function<void(const std::string& outside)> layOut;
  // Files (real paths) that a deletion through the link would reach.
  std::vector<std::string> baits;
};

TEST_F(PackPassTest, NoOfflineTagDeletedThroughALink) {
  WINNOW_SKIP_ON_WINDOWS("symbolic links cannot be made under wine");
#ifndef _WIN32
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the links to another account";
#endif
  const TagLinkCase cases[] = {
      {"the tag directory leads to another directory",
       "System\\Offline_Tags",
       [](const std::string& outside) {
         std::filesystem::create_directory("System");
         std::filesystem::create_directory_symlink(outside, "System/Offline_Tags");
       },
       {"Bob", "Users"}},
      {"the tag directory leads to the board directory",
       "System\\Offline_Tags",
       [](const std::string&) {
         std::filesystem::create_directory("System");
         std::filesystem::create_directory_symlink("..", "System/Offline_Tags");
         writeFile("Bob", "bait");
       },
       {}},
      {"\"System\" leads to another directory",
       "System",
       [](const std::string& outside) {
         std::filesystem::create_directory(outside + "/Offline_Tags");
         std::filesystem::create_directory_symlink(outside, "System");
       },
       {"Offline_Tags/Bob", "Offline_Tags/Users"}},
  };
  for (bool quiet : {false, true}) {
    for (const TagLinkCase& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (quiet ? ", quiet" : ""));
      testing::TempDir outside;
      ScratchBoard board;
      counters_ = {};
      c.layOut(outside.path());
#ifndef _WIN32
      std::string link = c.shown;
      std::replace(link.begin(), link.end(), '\\', '/');
      ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0) << link;
#endif
      for (const std::string& bait : c.baits) writeFile(outside.file(bait), "bait");
      openBoard({makeUser("Bob", "", "", 0, UF_DELETED), makeUser("Users", "", "", 0, UF_DELETED),
                 kAlice});
      env_.clearConsole();
      EXPECT_EQ(pack(opts(0, quiet)), kPackComplete);

      const std::string line =
          std::string("\"") + c.shown + "\" is a symbolic link: no offline tags deleted\n";
      EXPECT_EQ(env_.consoleText(),
                quiet ? "\n" + line
                      : kHeader + line +
                            "Deleted \"Bob\"...\nDeleted \"Users\"...\nCopied \"Alice\" from \n");
      EXPECT_FALSE(anyCall("deleteFileAt"));
      EXPECT_FALSE(anyCall("listDirectoryAt"));
      for (const std::string& bait : c.baits) EXPECT_EQ(readFile(outside.file(bait)), "bait");
      if (c.baits.empty()) {
        EXPECT_EQ(readFile("Bob"), "bait");
      }
      expectUsersUntouched();
      expectCounters({.deletedCount = 2, .duplicateCount = 0, .keptCount = 1, .readCount = 3});
      closeAll();
    }
  }
}

// A tag directory that is absent, or a "System" that is no directory, has
// no tags: nothing is listed or tried, and nothing is said.
TEST_F(PackPassTest, NoTagDirectoryIsPassedOverInSilence) {
  for (bool systemIsAFile : {false, true}) {
    SCOPED_TRACE(systemIsAFile ? "\"System\" is a file" : "no \"System\"");
    ScratchBoard board;
    counters_ = {};
    if (systemIsAFile) writeFile("System", "not a directory");
    openBoard({makeUser("Bob", "", "", 0, UF_DELETED)});
    env_.clearConsole();
    EXPECT_EQ(pack(opts(0, true)), kPackComplete);
    EXPECT_EQ(env_.consoleText(), "");
    EXPECT_FALSE(anyCall("listDirectoryAt"));
    EXPECT_FALSE(anyCall("deleteFileAt"));
    expectCounters({.deletedCount = 1, .duplicateCount = 0, .keptCount = 0, .readCount = 1});
    closeAll();
  }
}

// ---- Faults ----------------------------------------------------------------------

struct FaultCase {
  const char* label;
  int users;
  size_t piece;  // reads of at most this many bytes (0: as asked)
  std::function<void(FaultEnv&)> plan;
  bool quiet;
  int result;
  std::string line;  // the last line printed
};

const FaultCase kFaultCases[] = {
    {"read fails after two records", 5, kUserRecordSize,
     [](FaultEnv& e) { e.failOperation("read", 3, 0, "Users"); }, false, kPackReadFailed,
     testing::errorPrefix(testing::kShownIo) + "reading \"Users\"\n"},
    {"first read fails", 5, 0, [](FaultEnv& e) { e.failOperation("read", 1, EACCES, "Users"); },
     true, kPackReadFailed, testing::errorPrefix(testing::kShownAccess) + "reading \"Users\"\n"},
    {"rewind fails", 5, 0, [](FaultEnv& e) { e.failOperation("seek", 1, 0, "Users"); }, false,
     kPackReadFailed, testing::errorPrefix(testing::kShownIo) + "reading \"Users\"\n"},
    {"write fails", 5, 0, [](FaultEnv& e) { e.failOperation("write", 1, 0, "Users.New"); }, false,
     kPackWriteFailed, testing::errorPrefix(testing::kShownNoSpace) + "writing \"Users.New\"\n"},
    {"write fails, quiet", 5, 0, [](FaultEnv& e) { e.failOperation("write", 1, EIO, "Users.New"); },
     true, kPackWriteFailed, testing::errorPrefix(testing::kShownIo) + "writing \"Users.New\"\n"},
    {"short write without an error", 5, 0,
     [](FaultEnv& e) { e.shortWriteOperation("write", 1, 100, 0, "Users.New"); }, false,
     kPackWriteFailed, testing::errorPrefix(testing::kShownNoSpace) + "writing \"Users.New\"\n"},
    {"short write with an error", 5, 0,
     [](FaultEnv& e) {
       e.shortWriteOperation("write", 1, kCompactUserRecordSize, EIO, "Users.New");
     },
     false, kPackWriteFailed, testing::errorPrefix(testing::kShownIo) + "writing \"Users.New\"\n"},
    {"second batch fails to write", static_cast<int>(kPackBatchRecords) + 10, 0,
     [](FaultEnv& e) { e.failOperation("write", 2, 0, "Users.New"); }, true, kPackWriteFailed,
     testing::errorPrefix(testing::kShownNoSpace) + "writing \"Users.New\"\n"},
};

TEST_F(PackPassTest, FaultsEndThePassAsAFailure) {
  for (const FaultCase& c : kFaultCases) {
    SCOPED_TRACE(c.label);
    ScratchBoard board;
    env_.clearConsole();
    counters_ = RunCounters{};
    std::vector<UserRecord> users;
    for (int i = 0; i < c.users; ++i) users.push_back(makeUser("User" + std::to_string(i)));
    openBoard(users);
    env_.piece = c.piece;
    c.plan(env_);

    EXPECT_EQ(pack(opts(0, c.quiet)), c.result);

    env_.piece = 0;
    const std::string& text = env_.consoleText();
    ASSERT_GE(text.size(), c.line.size());
    EXPECT_EQ(text.substr(text.size() - c.line.size()), c.line);
    EXPECT_EQ(text.find(c.line), text.size() - c.line.size());  // printed once
    expectUsersUntouched();
    closeAll();
  }
}

TEST_F(PackPassTest, ReadFailureAfterTwoRecordsCountsOnlyThem) {
  openBoard({kAmy, kCy, kAlice, kDora});
  env_.piece = kUserRecordSize;
  env_.failOperation("read", 3, 0, "Users");
  EXPECT_EQ(pack(opts(0, true)), kPackReadFailed);
  expectCounters({.deletedCount = 0, .duplicateCount = 0, .keptCount = 2, .readCount = 2});
  EXPECT_EQ(entries(), (std::vector<int32_t>{0, 1, kUntouched, kUntouched}));
}

TEST_F(PackPassTest, BuffersUnavailable) {
  for (uint64_t nth : {1, 2}) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    ScratchBoard board;
    env_.clearConsole();
    counters_ = RunCounters{};
    openBoard({kAmy, kBen});
    env_.failOperation("allocZeroed", nth);

    EXPECT_EQ(pack(opts()), kPackNoBuffers);

    EXPECT_EQ(env_.consoleText(), "Error allocating pCurrUser\n");
    EXPECT_FALSE(anyCall("read"));
    EXPECT_FALSE(anyCall("write"));
    EXPECT_FALSE(anyCall("deleteFile"));
    expectCounters({});
    EXPECT_EQ(entries(), (std::vector<int32_t>{kUntouched, kUntouched}));
    EXPECT_EQ(readFile("Users.New"), "");
    closeAll();
  }
}

// ---- Reading ahead and writing behind ------------------------------------------

// The system's own Env, asked whether it takes calls from threads as
// `threads` says, with the console captured and the fixture's environment.
// The write of the n-th piece of "Users.New" (counted over every thread)
// fails with `error`; a read of "Users" after `failReadAfter` pieces fails
// with EIO.
class ThreadedEnv : public EnvWrapper {
 public:
  ThreadedEnv(Env* environmentFrom, bool threads)
      : EnvWrapper(defaultEnv()), environmentFrom_(environmentFrom), threads_(threads) {}
  bool takesCallsFromThreads() const override { return threads_; }
  const char* const* environment() override { return environmentFrom_->environment(); }
  void writeConsole(const char* data, size_t len) override { console_.append(data, len); }
  int write(FileHandle file, const void* buffer, size_t len, size_t* put) override {
    if (file == newUsers && ++writes_ == failWrite) return error;
    return EnvWrapper::write(file, buffer, len, put);
  }
  int read(FileHandle file, void* buffer, size_t len, size_t* got) override {
    if (file == users && failReadAfter != 0 && ++reads_ > failReadAfter) return EIO;
    return EnvWrapper::read(file, buffer, len, got);
  }
  const std::string& console() const { return console_; }

  FileHandle users = kNoFile, newUsers = kNoFile;
  int failWrite = 0, error = ENOSPC, failReadAfter = 0;

 private:
  Env* environmentFrom_;
  bool threads_;
  std::string console_;
  std::atomic<int> writes_{0}, reads_{0};
};

// A quiet pass on threads (reading ahead, writing behind) ends as the pass
// that does everything in turn: the same result and console, the same
// "Users.New" and checksum when it completes; a write that fails is
// reported before a read that fails after it, and before the end.
TEST_F(PackPassTest, ThreadedPassEndsAsThePassInTurn) {
  struct Case {
    const char* what;
    int failWrite;      // the piece of "Users.New" whose write fails (0: none)
    int failReadAfter;  // pieces of "Users" read before a read fails (0: none)
  };
  const Case cases[] = {
      {"no fault", 0, 0},
      {"first piece fails", 1, 0},
      {"second piece fails", 2, 0},
      {"last piece fails", 4, 0},
      {"read fails after a failed write", 1, 2},
      {"read fails", 0, 2},
  };
  // Dropped users, duplicate names in other letter case, aliases that an
  // earlier user's name holds, and a trailing piece shorter than a record.
  const int kUsers = 4 * static_cast<int>(kPackBatchRecords) + 100;
  std::vector<UserRecord> users;
  for (int i = 0; i < kUsers; ++i) {
    std::string name = "User" + std::to_string(i);
    if (i % 50 == 49) name = "USER" + std::to_string(i - 40);
    const std::string alias = i % 30 == 29 ? "user" + std::to_string(i - 20) : "";
    users.push_back(makeUser(name, alias, "", 0, i % 7 == 3 ? UF_DELETED : 0));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct Outcome {
      int result = 0;
      std::string console, written, index;
      uint32_t crc = 0;
      std::vector<int32_t> entries;
      RunCounters counters;
    };
    auto runIn = [&](bool threads) {
      ScratchBoard board;
      ThreadedEnv threaded(&env_, threads);
      ScopedEnv scoped(&threaded);
      counters_ = RunCounters{};
      openBoard(users, "trailing");
      threaded.users = files_.usersFile;
      threaded.newUsers = files_.newUsersFile;
      threaded.failWrite = c.failWrite;
      threaded.failReadAfter = c.failReadAfter;
      Outcome out;
      out.result = pack(opts(0, true, true));
      out.console = threaded.console();
      out.crc = newUsersCrc_;
      out.entries = entries();
      out.counters = counters_;
      closeAll();
      out.written = readFile("Users.New");
      out.index = readFile("User.New.Name.Index");
      return out;
    };
    const Outcome inTurn = runIn(false);
    const Outcome threaded = runIn(true);
    EXPECT_EQ(threaded.result, inTurn.result);
    EXPECT_EQ(threaded.console, inTurn.console);
    if (c.failWrite == 0 && c.failReadAfter == 0) {
      EXPECT_EQ(inTurn.result, kPackComplete);
      EXPECT_GT(inTurn.counters.duplicateCount, 0u);
      EXPECT_TRUE(threaded.written == inTurn.written);
      EXPECT_EQ(threaded.crc, inTurn.crc);
      EXPECT_EQ(threaded.entries, inTurn.entries);
      EXPECT_TRUE(threaded.index == inTurn.index);
      EXPECT_EQ(threaded.counters.keptCount, inTurn.counters.keptCount);
      EXPECT_EQ(threaded.counters.deletedCount, inTurn.counters.deletedCount);
      EXPECT_EQ(threaded.counters.duplicateCount, inTurn.counters.duplicateCount);
      EXPECT_EQ(threaded.counters.readCount, inTurn.counters.readCount);
    } else {
      EXPECT_NE(inTurn.result, kPackComplete);
    }
  }
}

// The keys filed on a thread of their own change nothing a pass leaves:
// quiet or not, with IDs renumbered or kept, whatever the size of the
// pieces read (a record split between pieces among them), the result, the
// console, "Users.New" and its checksum, the index, the OldNewIndex and the
// counters are those of the pass that does everything in turn, and of the
// pass that reads ahead and files its keys on its own thread. The board is
// full of duplicate names and aliases, deleted and protected users, exempt
// ones, unusable aliases and names without a terminator, and ends in a
// trailing piece shorter than a record.
TEST_F(PackPassTest, KeysOnAThreadOfTheirOwnChangeNothing) {
  const int kUsers = 3 * static_cast<int>(kPackBatchRecords) + 77;
  std::vector<UserRecord> users;
  for (int i = 0; i < kUsers; ++i) {
    std::string name = "Caller" + std::to_string(i % 2000);  // the second thousand are duplicates
    if (i % 13 == 5) name = "CALLER" + std::to_string(i / 3);
    std::string alias;
    if (i % 11 == 4) alias = "caller" + std::to_string(i + 1);  // a later user's name
    if (i % 17 == 9) alias = "Handle" + std::to_string(i % 40);
    const uint32_t flags = i % 7 == 3 ? UF_DELETED : i % 19 == 2 ? UF_PROTECTED | UF_DELETED : 0;
    const uint32_t level = i % 23 == 1 ? 90 : 10;
    UserRecord user = makeUser(name, alias, "Town" + std::to_string(i % 9), level, flags);
    if (i % 29 == 6) std::memset(user.bytes + field::kHandle, 'Q', field::kNameSize);
    if (i % 31 == 8) user.bytes[field::kHandle + 1] = 7;
    if (i % 37 == 10) std::memset(user.bytes + field::kRealName, 'Z', field::kNameSize);
    users.push_back(user);
  }
  struct Outcome {
    int result = 0;
    std::string console, written, index;
    uint32_t crc = 0;
    std::vector<int32_t> entries;
    RunCounters counters;
  };
  auto runIn = [&](bool threads, PackThreading threading, const PackSettings& settings) {
    ScratchBoard board;
    ThreadedEnv threaded(&env_, threads);
    ScopedEnv scoped(&threaded);
    setPackThreading(threading);
    counters_ = RunCounters{};
    openBoard(users, "trailing");
    Outcome out;
    out.result = pack(settings);
    setPackThreading(PackThreading{});
    out.console = threaded.console();
    out.crc = newUsersCrc_;
    out.entries = entries();
    out.counters = counters_;
    closeAll();
    out.written = readFile("Users.New");
    out.index = readFile("User.New.Name.Index");
    return out;
  };
  const size_t pieces[] = {0, 3 * kUserRecordSize + 17, kUserRecordSize + 1, 100000};
  for (const bool quiet : {true, false}) {
    for (const bool renumber : {false, true}) {
      const PackSettings settings = opts(50, quiet, renumber);
      const Outcome inTurn = runIn(false, PackThreading{}, settings);
      ASSERT_EQ(inTurn.result, kPackComplete);
      EXPECT_GT(inTurn.counters.duplicateCount, 100u);
      EXPECT_GT(inTurn.counters.deletedCount, inTurn.counters.duplicateCount);
      for (const size_t piece : pieces) {
        for (const bool keysOnThread : {true, false}) {
          SCOPED_TRACE(std::string(quiet ? "quiet" : "lines") + (renumber ? ", renumbered" : "") +
                       ", pieces of " + std::to_string(piece) +
                       (keysOnThread ? ", keys on a thread" : ", keys in turn"));
          const Outcome threaded = runIn(true, PackThreading{keysOnThread, piece}, settings);
          EXPECT_EQ(threaded.result, inTurn.result);
          EXPECT_TRUE(threaded.console == inTurn.console);
          EXPECT_TRUE(threaded.written == inTurn.written);
          EXPECT_EQ(threaded.crc, inTurn.crc);
          EXPECT_EQ(threaded.entries, inTurn.entries);
          EXPECT_TRUE(threaded.index == inTurn.index);
          EXPECT_EQ(threaded.counters.keptCount, inTurn.counters.keptCount);
          EXPECT_EQ(threaded.counters.deletedCount, inTurn.counters.deletedCount);
          EXPECT_EQ(threaded.counters.duplicateCount, inTurn.counters.duplicateCount);
          EXPECT_EQ(threaded.counters.unfiledCount, inTurn.counters.unfiledCount);
          EXPECT_EQ(threaded.counters.readCount, inTurn.counters.readCount);
        }
      }
    }
  }
}

// A user's name becomes a tag file's name only when it is one name inside
// the tag directory: a backslash (a separator of the board's own paths,
// which Linux keeps in a name) is refused as a slash is, so no user's name
// and no listed file's name can climb out of the directory or into another.
TEST(TagNames, ANameWithASeparatorIsNoTagName) {
  for (const char* bad : {"", ".", "..", "..\\..\\Users", "a\\b", "\\", "a/b", "/", "C:x"}) {
    EXPECT_FALSE(isSafeTagName(bad)) << bad;
  }
  for (const char* good : {"Jane Doe", "...", ".hidden", "O'Brien"}) {
    EXPECT_TRUE(isSafeTagName(good)) << good;
  }
}

}  // namespace
}  // namespace winnow
