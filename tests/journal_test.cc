// The run journal's encoding: what is written reads back the same, and a
// journal that is cut short, damaged anywhere or inconsistent is refused
// with a reason, never half believed.
#include "board/journal.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "support/sweep_run.h"

namespace winnow {
namespace {

// Builds one consistent journal and sends its encoded bytes through decodeJournal, either intact,
// in the first version's layout, damaged, or with one contradiction put in. Each test takes its
// own copy, so they share no state and can run in any order. The sample's fields depend on one
// another: the table has five entries for readCount 5, three of them kept, and the dropped users 1
// and 3 sit at its two -1 entries. Change one without the others and the round trip is refused, or
// a contradiction case may fail for a different reason.
RunJournal sampleJournal() {
  RunJournal j;
  j.startedAt = 1700000000;
  j.killBackups = true;
  j.updateLastRead = true;
  j.readCount = 5;
  j.keptCount = 3;
  j.deletedCount = 2;
  j.duplicateCount = 1;
  j.newUsers = {3798, 0, 0xDEADBEEF00C0FFEEULL};
  j.newIndex = {8192, 0, 0x0102030405060708ULL};
  j.oldNewIndex = {0, -1, 1, -1, 2};
  // The hex escape ends before "v", which is no hex digit, so the name holds the single byte 0xE9,
  // outside ASCII.
  j.tagNames = {"Bob Baker", "Eve \xE9vans"};
  j.lastRead = {{"Message_Bases\\A.LMR", "Message_Bases\\A.LMR.new", "", 16, 8, 0x0A0B0C0D},
                {"/srv/bases/b.lmr", "/srv/bases/b.lmr.new", "Extra\\b.lmr", 20, 12, 0x11223344}};
  j.skippedLastRead = {"Extra\\held.LMR"};
  j.switches = {365, 0, 50, true, false};
  j.oldUsers = {6330, 0, 0x5566778899AABBCCULL};
  j.oldIndex = {8192, 0, 0x99AABBCCDDEEFF00ULL};
  j.lastReadHashes = {{0x1111222233334444ULL, 0x5555666677778888ULL},
                      {0x9999AAAABBBBCCCCULL, 0xDDDDEEEEFFFF0000ULL}};
  j.tagPrints = {{120, 0, 0x0123456789ABCDEFULL}, {0, 0, 0xEF46DB3751D8E999ULL}};
  j.droppedUsers = {{1, 0x12345678}, {3, 0x9ABCDEF0}};
  j.staleLastReadBackups = {"Extra\\gone.LMR.Old"};
  j.staleTagBackups = {"Carl Cole"};
  j.staleRecord = true;
  j.usersState.identity = {64769, 1234567};
  j.usersState.size = 35100;
  j.usersState.modifiedNs = 1700000000123456789;
  return j;
}

TEST(JournalTest, WhatIsWrittenReadsBack) {
  RunJournal empty;
  empty.updateLastRead = true;
  // Besides the full sample, this covers a journal that updates last-read files but has an empty
  // table, and one left entirely at its defaults.
  for (const RunJournal& j : {sampleJournal(), empty, RunJournal{}}) {
    RunJournal back;
    std::string why;
    ASSERT_TRUE(decodeJournal(encodeJournal(j), &back, &why)) << why;
    EXPECT_EQ(back, j);
  }
}

// A journal of the first version, written before version 2 added the
// switches, the old pair, the state of "Users", each last-read entry's
// link, sizes and CRC, and the stale back-ups: it reads back with
// trustRecord false and nothing of those known.
TEST(JournalTest, AFirstVersionJournalReadsBackWithoutItsTrustRecord) {
  RunJournal j = sampleJournal();
  std::string bytes = testing::firstVersionOf(j);
  RunJournal back;
  std::string why;
  ASSERT_TRUE(decodeJournal(bytes, &back, &why)) << why;
  // Starts from the defaults, so whatever is not copied below, such as the switches or the old
  // pair, must come back as a default.
  RunJournal expected;
  expected.version = 1;
  expected.trustRecord = false;
  expected.startedAt = j.startedAt;
  expected.killBackups = j.killBackups;
  expected.updateLastRead = j.updateLastRead;
  expected.lastReadOutOfStep = j.lastReadOutOfStep;
  expected.readCount = j.readCount;
  expected.keptCount = j.keptCount;
  expected.deletedCount = j.deletedCount;
  expected.duplicateCount = j.duplicateCount;
  // Its fingerprints are CRC-32s.
  expected.newUsers = {j.newUsers.size, j.newUsers.crc, 0, false};
  expected.newIndex = {j.newIndex.size, j.newIndex.crc, 0, false};
  expected.oldNewIndex = j.oldNewIndex;
  expected.tagNames = j.tagNames;
  for (const LastReadReplacement& f : j.lastRead) {
    LastReadReplacement first;
    first.path = f.path;
    first.temporary = f.temporary;
    expected.lastRead.push_back(first);
  }
  expected.skippedLastRead = j.skippedLastRead;
  EXPECT_EQ(back, expected);
  // The same bytes were accepted above, so this one changed byte causes the refusal.
  bytes[4] = 3;
  EXPECT_FALSE(decodeJournal(bytes, &back, &why));
}

TEST(JournalTest, EveryShortenedOrDamagedJournalIsRefused) {
  const std::string bytes = encodeJournal(sampleJournal());
  RunJournal back;
  std::string why;
  // Starts at the empty string and stops one byte short of the whole journal, which is valid.
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(decodeJournal(bytes.substr(0, n), &back, &why)) << "cut to " << n;
  }
  for (size_t at = 0; at < bytes.size(); ++at) {
    // Flips the lowest and then the highest bit, each in a fresh copy, so only one bit is ever
    // wrong.
    for (uint8_t flip : {0x01, 0x80}) {
      std::string damaged = bytes;
      damaged[at] = static_cast<char>(damaged[at] ^ flip);
      EXPECT_FALSE(decodeJournal(damaged, &back, &why)) << "byte " << at;
      EXPECT_FALSE(why.empty());
    }
  }
  // Trailing bytes count as damage too: the journal must end exactly where its contents do.
  EXPECT_FALSE(decodeJournal(bytes + "x", &back, &why));
}

// A journal whose checksum is right but whose contents contradict
// themselves is refused too: it was not written by a run.
TEST(JournalTest, ContentsThatDoNotAddUpAreRefused) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(RunJournal&);
    const char* why;
  };
  const Case cases[] = {
      {"table shorter than readCount",
       [](RunJournal& j) {
         j.oldNewIndex = {0, -1, 1, -1};
       },
       "table does not fit the counts"},
      {"positions out of order",
       [](RunJournal& j) {
         // Still five entries with three kept, so only the order 1, 0, 2 is wrong.
         j.oldNewIndex = {1, -1, 0, -1, 2};
       },
       "table out of order"},
      {"kept not matching the table",
       [](RunJournal& j) {
         // The length still fits, but two entries are kept against a keptCount of 3.
         j.oldNewIndex = {0, -1, 1, -1, -1};
       },
       "table does not fit the counts"},
      {"counts not adding up", [](RunJournal& j) { j.deletedCount = 3; },
       "counts that do not add up"},
      {"more duplicates than deletions", [](RunJournal& j) { j.duplicateCount = 3; },
       "counts that do not add up"},
      {"a dropped user the table keeps",
       [](RunJournal& j) {
         // Entry 2 of the table is 1, a new position, so that user was kept.
         j.droppedUsers = {{2, 7}};
       },
       "a dropped user that the table keeps"},
      {"a dropped user past the records read",
       [](RunJournal& j) {
         // With five records read the last index is 4, so 5 is the first one outside the table.
         j.droppedUsers = {{5, 7}};
       },
       "a dropped user that the table keeps"},
      {"last-read files without a table",
       [](RunJournal& j) {
         j.updateLastRead = false;
         // The sample's two lastRead entries stay, and they now have no table to be renumbered by.
         j.oldNewIndex = {};
       },
       "last-read files without a table"},
  };
  for (const Case& c : cases) {
    RunJournal j = sampleJournal();
    c.change(j);
    RunJournal back;
    std::string why;
    // Encoding comes after the change, so the checksum covers the altered contents and the refusal
    // has to come from the consistency checks.
    EXPECT_FALSE(decodeJournal(encodeJournal(j), &back, &why)) << c.what;
    // The reason is compared whole, so rewording a message in the decoder means changing it here
    // as well.
    EXPECT_EQ(why, c.why) << c.what;
  }
}

}  // namespace
}  // namespace winnow
