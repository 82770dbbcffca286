// The pieces of winnow-report: the CSV field coding and code page 437, the
// caret form, the key store that remembers who filed each key, and the fate
// of every kind of user.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "index/name_keys.h"
#include "testing/fault_env.h"
#include "support/board_fixture.h"
#include "support/process.h"
#include "tools/report.h"

namespace winnow {
namespace {

using report::Fate;
using report::ReportKeyStore;
using testing::makeUser;

TEST(ReportText, Cp437KnownAnswers) {
  struct Case {
    uint8_t byte;
    uint32_t codePoint;
  } const cases[] = {
      {0x01, 0x0001}, {0x41, 0x0041}, {0x7F, 0x007F}, {0x80, 0x00C7}, {0x81, 0x00FC},
      {0x9B, 0x00A2}, {0x9E, 0x20A7}, {0x9F, 0x0192}, {0xA9, 0x2310}, {0xB0, 0x2591},
      {0xC4, 0x2500}, {0xC9, 0x2554}, {0xDB, 0x2588}, {0xE0, 0x03B1}, {0xE1, 0x00DF},
      {0xE6, 0x00B5}, {0xEC, 0x221E}, {0xF0, 0x2261}, {0xFB, 0x221A}, {0xFE, 0x25A0},
      {0xFF, 0x00A0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(report::cp437CodePoint(c.byte), c.codePoint) << std::hex << int{c.byte};
  }
  EXPECT_EQ(report::cp437ToUtf8("Ren\x82"), "Ren\xC3\xA9");                                // é
  EXPECT_EQ(report::cp437ToUtf8("\xC9\xCD\xBB"), "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97");  // ╔═╗
  EXPECT_EQ(report::cp437ToUtf8("a\x1B"
                                "b"),
            "a\x1B"
            "b");  // control bytes stay as they are
}

TEST(ReportText, CsvQuoting) {
  struct Case {
    const char* text;
    const char* field;
  } const cases[] = {
      {"", ""},
      {"Jane Doe", "Jane Doe"},
      {"Doe, Jane", "\"Doe, Jane\""},
      {"The \"Ace\"", "\"The \"\"Ace\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"tab\there", "tab\there"},
  };
  // Only a comma, a double quote, a line feed or a carriage return brings on the quotes, and a
  // quote inside is doubled. A tab does not, so "tab\there" comes back unchanged.
  for (const Case& c : cases) EXPECT_EQ(report::csvQuote(c.text), c.field) << c.text;
}

// OWASP's rule for CSV cells: a leading '=', '+', '-', '@', tab or carriage
// return gets an apostrophe before it.
TEST(ReportText, CsvDefusing) {
  struct Case {
    const char* text;
    const char* cell;
  } const cases[] = {
      {"", ""},
      {"Jane Doe", "Jane Doe"},
      {"=1+1", "'=1+1"},
      {"=HYPERLINK(\"http://x\")", "'=HYPERLINK(\"http://x\")"},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tTab", "'\tTab"},
      {"\rCR", "'\rCR"},
      {"\nLF", "\nLF"},
      {"a=b", "a=b"},
      {" =1", " =1"},
      {"'quoted", "'quoted"},
      {"007", "007"},
  };
  // Only the first character counts, so "a=b" and " =1" pass through, as does a leading line feed.
  // A leading apostrophe is not doubled.
  for (const Case& c : cases) EXPECT_EQ(report::csvDefused(c.text), c.cell) << c.text;
}

// A program built without a spreadsheet writer says so for --xlsx and
// touches nothing.
TEST(ReportProgramPieces, XlsxLeftOutOfTheBuild) {
  testing::TempDir dir;
  testing::ScopedChdir enter(dir.path());
  testing::writeFile("Users", testing::usersFileBytes({testing::makeUser("Alice Able")}));
  FaultEnv faults;
  faults.captureConsole(true);
  ScopedEnv scoped(&faults);
  // The closing nullptr is not part of the count, so runReport gets 3.
  const char* argv[] = {"winnow-report", "--xlsx", "out.xlsx", nullptr};
  EXPECT_EQ(report::runReport(3, argv, nullptr), 2);
  EXPECT_EQ(faults.consoleText(),
            "winnow-report: --xlsx was left out of this build (it was built without "
            "libxlsxwriter); --csv writes the same rows\n");
  // The directory still lists only Users, so the refusal came before any output file, even an
  // empty out.xlsx, was created.
  EXPECT_EQ(testing::listDir("."), std::vector<std::string>{"Users"});
}

TEST(ReportKeyStore, RemembersWhoFiledEachKey) {
  ReportKeyStore store;
  char key[kNameKeyLength + 1];
  // Many users, two keys each, so the table grows several times.
  for (uint32_t p = 1; p <= 20000; ++p) {
    store.setPosition(p);
    ASSERT_TRUE(store.beginUser());
    formNameKey("name " + std::to_string(p), key);
    ASSERT_EQ(store.addKey(key, 0), 1);
    formNameKey("alias " + std::to_string(p), key);
    ASSERT_EQ(store.addKey(key, 0), 1);
    store.endUser();
  }
  EXPECT_EQ(store.keyCount(), 40000u);
  EXPECT_LE(store.slotCount(), 4 * store.keyCount());  // the table at least a quarter full

  store.setPosition(20001);
  ASSERT_TRUE(store.beginUser());
  EXPECT_EQ(store.refusedHolder(), 0u);
  formNameKey("NAME 777", key);
  EXPECT_EQ(store.addKey(key, 0), 0);
  EXPECT_EQ(store.refusedHolder(), 777u);
  EXPECT_FALSE(store.refusedWasAlias());
  formNameKey("Alias 12345", key);
  EXPECT_EQ(store.addKey(key, 0), 0);
  EXPECT_EQ(store.refusedHolder(), 12345u);
  EXPECT_TRUE(store.refusedWasAlias());
  store.endUser();
  EXPECT_EQ(store.keyCount(), 40000u);
}

TEST(ReportKeyStore, RefusesWhatIsNotAKeyAndFailsWhenItCannotGrow) {
  uint32_t hash = 0;
  // A key needs its leading zeros and capital hex digits; lower case or seven digits are turned
  // down.
  EXPECT_TRUE(report::parseNameKey("00ABCDEF", &hash));
  EXPECT_EQ(hash, 0x00ABCDEFu);
  EXPECT_FALSE(report::parseNameKey("00abcdef", &hash));
  EXPECT_FALSE(report::parseNameKey("1234567", &hash));

  FaultEnv faults;
  ScopedEnv scoped(&faults);
  faults.failOperation("allocZeroed", 1);
  ReportKeyStore store;
  store.setPosition(1);
  ASSERT_TRUE(store.beginUser());
  // The result -1 means the store could not grow, as distinct from 0 for a key already held. The
  // retry returns 1, not 0, which shows that the failed call left no trace of the key.
  EXPECT_EQ(store.addKey("00000001", 0), -1);
  EXPECT_EQ(store.addKey("00000001", 0), 1);  // the next allocation succeeds
  store.endUser();
}

TEST(ReportKeyStore, KeepsItsKeysWhenTheTableCannotBeBuiltAnew) {
  FaultEnv faults;
  ScopedEnv scoped(&faults);
  ReportKeyStore store;
  char key[kNameKeyLength + 1];
  const auto file = [&](uint32_t p) {
    store.setPosition(p);
    store.beginUser();
    formNameKey("user " + std::to_string(p), key);
    const int32_t filed = store.addKey(key, 0);
    store.endUser();
    return filed;
  };
  // The first key takes a chunk of entries and a table (three blocks); the
  // table is built anew (two more) once it would be more than four fifths
  // full.
  uint32_t p = 1;
  for (; store.slotCount() == 0 || (store.keyCount() + 1) * 5 <= store.slotCount() * 4; ++p) {
    ASSERT_EQ(file(p), 1);
  }
  const size_t filed = store.keyCount();
  faults.failOperation("allocZeroed", 1);  // the table's tags, the old table gone
  EXPECT_EQ(file(p), -1);
  EXPECT_EQ(store.keyCount(), filed);
  EXPECT_EQ(file(p), 1);  // the next key builds the table again
  for (uint32_t q = 1; q <= p; ++q) {
    store.setPosition(p + q);
    store.beginUser();
    formNameKey("USER " + std::to_string(q), key);
    EXPECT_EQ(store.addKey(key, 0), 0);
    EXPECT_EQ(store.refusedHolder(), q);
    store.endUser();
  }

  store.clear();
  EXPECT_EQ(store.keyCount(), 0u);
  EXPECT_EQ(store.slotCount(), 0u);
  EXPECT_EQ(file(1), 1);  // a cleared store takes any key again
}

uint32_t daysAgo(int days) {
  // Widening before the multiplication keeps the product out of int range trouble, which would
  // begin above 24855 days.
  return static_cast<uint32_t>(std::time(nullptr) - static_cast<int64_t>(days) * 86400);
}

struct FateCase {
  const char* what;
  UserRecord user;
  Fate fate;
  // Counts kept users only, from 1; it is 0 for a user who is dropped.
  uint32_t newPosition;
  bool aliasReplaced;
  // Position of the user holding the wanted key, or 0 when there is no such holder, as with an
  // alias replaced for being unusable.
  uint32_t duplicateOf;
  std::string handleAfter;  // the handle as the pack writes it, for kept users
};

TEST(ReportJudge, EveryFate) {
  const RetentionRules rules{365, 0, 50};
  const std::vector<FateCase> cases = {
      {"kept", makeUser("Alice Able", "Ace", "", 10, 0, daysAgo(10)), Fate::kKept, 1, false, 0,
       "Ace"},
      {"unusable name", makeUser("9Lives", "", "", 10, 0, daysAgo(1)), Fate::kUnusableName, 0,
       false, 0, ""},
      {"deleted", makeUser("Bob Baker", "", "", 10, UF_DELETED, daysAgo(5)), Fate::kDeleted, 0,
       false, 0, ""},
      {"inactive", makeUser("Eve Evans", "", "", 10, 0, daysAgo(400)), Fate::kInactive, 0, false, 0,
       ""},
      {"exempt", makeUser("Carol Clark", "", "", 60, 0, daysAgo(400)), Fate::kKeptExempt, 2, false,
       0, ""},
      {"protected", makeUser("Frank Ford", "", "", 10, UF_PROTECTED | UF_DELETED, daysAgo(900)),
       Fate::kKeptProtected, 3, false, 0, ""},
      {"duplicate of a name", makeUser("ALICE ABLE", "", "", 10, 0, daysAgo(3)),
       Fate::kDuplicateName, 0, false, 1, ""},
      {"alias replaced", makeUser("Dave Dunn", "ace", "", 10, 0, daysAgo(20)), Fate::kKept, 4, true,
       1, "Dave Dunn"},
      {"protected duplicate of an alias", makeUser("Ace", "", "", 10, UF_PROTECTED, daysAgo(2)),
       Fate::kDuplicateName, 0, false, 1, ""},
      {"unusable alias replaced",
       makeUser("Gina Gold",
                "\x01"
                "bad",
                "", 10, 0, daysAgo(2)),
       Fate::kKept, 5, true, 0, "Gina Gold"},
  };
  ReportKeyStore keys;
  report::Judge judge(rules, keys);
  CompactUserRecord compact;
  for (size_t i = 0; i < cases.size(); ++i) {
    const FateCase& c = cases[i];
    const report::UserFate f = judge.judge(c.user, compact);
    EXPECT_EQ(f.position, i + 1) << c.what;
    EXPECT_EQ(f.fate, c.fate) << c.what;
    EXPECT_EQ(f.newPosition, c.newPosition) << c.what;
    EXPECT_EQ(f.aliasReplaced, c.aliasReplaced) << c.what;
    EXPECT_EQ(f.duplicateOf, c.duplicateOf) << c.what;
    if (report::isKept(f.fate)) {
      EXPECT_EQ(handleOf(compact), c.handleAfter) << c.what;
    }
    // Alice's alias "Ace" holds the key that Dave's alias and the user "Ace" want.
    EXPECT_EQ(f.heldByAlias, i == 7 || i == 8) << c.what;
  }
  const report::ReportCounts& n = judge.counts();
  EXPECT_EQ(n.readCount, 10u);
  EXPECT_EQ(n.keptCount, 5u);
  EXPECT_EQ(n.deletedCount, 5u);
  EXPECT_EQ(n.duplicateCount, 2u);
  EXPECT_EQ(n.unfiledCount, 0u);
  EXPECT_EQ(n.aliasesReplaced, 2u);
}

// A store that takes the first key offered and fails every later one.
class FailingStore : public ReportKeyStore {
 public:
  int32_t addKey(const char* key, uint32_t offset) override {
    // The count runs across users, and -1 is the same answer the real store gives when it cannot
    // allocate.
    return ++calls_ == 1 ? ReportKeyStore::addKey(key, offset) : -1;
  }

 private:
  int calls_ = 0;
};

TEST(ReportJudge, AUserTheStoreCannotTakeIsNotFiled) {
  FailingStore keys;
  report::Judge judge(RetentionRules{}, keys);
  CompactUserRecord compact;
  // Alice has no alias, so her name uses up the single successful call.
  EXPECT_EQ(judge.judge(makeUser("Alice Able"), compact).fate, Fate::kKept);
  const report::UserFate f = judge.judge(makeUser("Bob Baker"), compact);
  EXPECT_EQ(f.fate, Fate::kNotFiled);
  EXPECT_EQ(f.newPosition, 0u);
  EXPECT_EQ(judge.judge(makeUser("Carol Clark"), compact).newPosition, 0u);
  // Bob and Carol count as unfiled, not deleted, so a store failure cannot pass for a retention
  // decision.
  EXPECT_EQ(judge.counts().unfiledCount, 2u);
  EXPECT_EQ(judge.counts().deletedCount, 0u);
  EXPECT_EQ(judge.counts().keptCount, 1u);
}

}  // namespace
}  // namespace winnow
