// The judge of one user: a table of users judged in turn against one store,
// each with the verdict, the filing, the holder named and the alias the
// compact record ends with.
#include "pack/user_judge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/board_fixture.h"

namespace winnow {
namespace {

using testing::makeUser;

// The fixed clock makes the ages in the table exact, whatever day the test runs.
constexpr int64_t kNow = 1767225600;  // the rules' today, fixed

// The product is taken in 64 bits and only the result narrowed: daysAgo(400) is 1767225600 -
// 34560000 = 1732665600, which fits uint32_t.
uint32_t daysAgo(int days) { return static_cast<uint32_t>(kNow - int64_t{days} * 86400); }

// Remembers who filed each key and with which offset; can be told to fail
// the next key offered.
class RecordingStore : public KeyStore, public KeyHolders {
 public:
  // Counted from 1, since a holder of 0 stands for no one. It must be set before each judge()
  // call, because addKey stores it with the key.
  uint32_t position = 0;  // the user whose keys come next
  bool failNext = false;

  // Clears the last refusal as well as the key count, so a holder found for one user is never
  // reported for the next.
  bool beginUser() override {
    keysOfUser_ = 0;
    refusedHolder_ = 0;
    refusedWasAlias_ = false;
    return true;
  }
  int32_t addKey(const char* key, uint32_t recordOffset) override {
    // The first key offered after beginUser counts as the name and later ones as aliases. A key
    // that is made to fail is counted too.
    const bool asAlias = keysOfUser_++ > 0;
    if (failNext) {
      failNext = false;
      return -1;
    }
    // try_emplace leaves an existing entry alone, so the first user to file a key stays its
    // holder. The answers are 1 for filed, 0 for already held and -1 for failure.
    const auto [entry, added] = keys_.try_emplace(key, Entry{position, asAlias, recordOffset});
    if (added) return 1;
    refusedHolder_ = entry->second.position;
    refusedWasAlias_ = entry->second.asAlias;
    return 0;
  }
  void endUser() override {}
  uint32_t refusedHolder() const override { return refusedHolder_; }
  bool refusedWasAlias() const override { return refusedWasAlias_; }

  // The offset filed with the text's key; -1 when it is not filed.
  int64_t offsetOf(const std::string& text) const {
    char key[kNameKeyLength + 1];
    formNameKey(text, key);
    const auto found = keys_.find(key);
    return found == keys_.end() ? -1 : int64_t{found->second.offset};
  }

 private:
  struct Entry {
    uint32_t position;
    bool asAlias;
    uint32_t offset;
  };
  std::map<std::string, Entry> keys_;
  int keysOfUser_ = 0;
  uint32_t refusedHolder_ = 0;
  bool refusedWasAlias_ = false;
};

// One row: the user and offset handed to the judge, then what must come back. The reason and the
// filing are separate answers: a user the rules keep as kActive may still be refused as
// kDuplicateName.
struct Case {
  const char* what;
  UserRecord user;
  uint64_t offset;
  bool storeFails;
  RetentionReason reason;
  KeyFiling filing;
  uint32_t holder;
  bool heldAsAlias;
  const char* aliasAfter;  // the compact record's alias; nullptr: the record is not converted
};

TEST(UserJudge, EveryOutcomeInTurn) {
  // With these rules, 400 days of absence drops a user of level 10, while the same absence at
  // level 60 is exempt.
  const RetentionRules rules{365, 0, 50, kNow};
  // 4294967296, the first offset that 32 bits cannot hold; narrowed, it would become 0, the offset
  // of the first row.
  const uint64_t past = uint64_t{UINT32_MAX} + 1;
  // The order of rows matters, since each is judged against the keys left by those before it, and
  // holder 1 means the first row. Offsets advance by 1266 only after a row that is written: the
  // three users dropped by the rules leave 1266 free for the exempt one, and the duplicate name
  // leaves 2532 to the row after it.
  const std::vector<Case> cases = {
      {"kept, name and alias filed", makeUser("Alice Able", "Ace", "", 10, 0, daysAgo(10)), 0,
       false, RetentionReason::kActive, KeyFiling::kFiled, 0, false, "Ace"},
      {"deleted: not converted", makeUser("Bob Baker", "", "", 10, UF_DELETED, daysAgo(5)), 1266,
       false, RetentionReason::kDeleted, KeyFiling::kDroppedByRules, 0, false, nullptr},
      {"unusable name", makeUser("9Lives", "", "", 10, 0, daysAgo(1)), 1266, false,
       RetentionReason::kUnusableName, KeyFiling::kDroppedByRules, 0, false, nullptr},
      {"inactive", makeUser("Eve Evans", "", "", 10, 0, daysAgo(400)), 1266, false,
       RetentionReason::kInactiveDays, KeyFiling::kDroppedByRules, 0, false, nullptr},
      {"exempt though inactive", makeUser("Carol Clark", "", "", 60, 0, daysAgo(400)), 1266, false,
       RetentionReason::kExempt, KeyFiling::kFiled, 0, false, ""},
      {"name held by a name", makeUser("ALICE ABLE", "", "", 10, 0, daysAgo(3)), 2532, false,
       RetentionReason::kActive, KeyFiling::kDuplicateName, 1, false, ""},
      {"alias held by an alias", makeUser("Dave Dunn", "ace", "", 10, 0, daysAgo(20)), 2532, false,
       RetentionReason::kActive, KeyFiling::kAliasReplaced, 1, true, "Dave Dunn"},
      {"name held by an alias", makeUser("Ace", "", "", 10, UF_PROTECTED, daysAgo(2)), 3798, false,
       RetentionReason::kProtected, KeyFiling::kDuplicateName, 1, true, ""},
      {"unusable alias",
       makeUser("Gina Gold",
                "\x01"
                "bad",
                "", 10, 0, daysAgo(2)),
       3798, false, RetentionReason::kActive, KeyFiling::kAliasReplaced, 0, false, "Gina Gold"},
      {"past 32-bit offsets", makeUser("Hal Hart", "Hal", "", 10, 0, daysAgo(2)), past, false,
       RetentionReason::kActive, KeyFiling::kPastOffsets, 0, false, "Hal"},
      {"the same user again, nothing of it filed before",
       makeUser("Hal Hart", "Hal", "", 10, 0, daysAgo(2)), 5064, false, RetentionReason::kActive,
       KeyFiling::kFiled, 0, false, "Hal"},
      {"a store that fails", makeUser("Ivy Irons", "", "", 10, 0, daysAgo(2)), 6330, true,
       RetentionReason::kActive, KeyFiling::kStoreFailed, 0, false, ""},
  };
  RecordingStore store;
  // The same object serves twice, taking the keys and naming the holder of a refused one.
  UserJudge judge(rules, store, &store);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    store.position = static_cast<uint32_t>(i + 1);
    store.failNext = c.storeFails;
    CompactUserRecord compact;
    // A marker pattern, so that a record the judge never converted can be told from one it filled.
    std::memset(compact.bytes, 0xEE, sizeof compact.bytes);
    const Judgement j = judge.judge(c.user, c.offset, compact);
    EXPECT_EQ(j.reason, c.reason) << c.what;
    EXPECT_EQ(j.filing, c.filing) << c.what;
    EXPECT_EQ(j.holder, c.holder) << c.what;
    EXPECT_EQ(j.heldAsAlias, c.heldAsAlias) << c.what;
    // A replaced alias still lets the record be written; the other outcomes that file nothing do
    // not.
    EXPECT_EQ(j.written(), c.filing == KeyFiling::kFiled || c.filing == KeyFiling::kAliasReplaced)
        << c.what;
    // Only users dropped by the rules leave the record alone. Duplicates, an offset too large and
    // a failing store are found with the record already converted.
    if (c.aliasAfter == nullptr) {
      EXPECT_EQ(compact.bytes[0], 0xEE) << c.what;  // left as it was
    } else {
      EXPECT_EQ(realNameOf(compact), realNameOf(c.user)) << c.what;
      EXPECT_EQ(handleOf(compact), c.aliasAfter) << c.what;
    }
  }
  // Keys go in with the offsets given; a replaced alias files nothing of
  // its own.
  EXPECT_EQ(store.offsetOf("Alice Able"), 0);
  EXPECT_EQ(store.offsetOf("Carol Clark"), 1266);
  EXPECT_EQ(store.offsetOf("Dave Dunn"), 2532);
  // An alias is filed under the same offset as its user's name. 5064 comes from the second
  // attempt, as the one past 32 bits filed nothing.
  EXPECT_EQ(store.offsetOf("Hal"), 5064);
  EXPECT_EQ(store.offsetOf("Bob Baker"), -1);
  EXPECT_EQ(store.offsetOf("bad"), -1);
}

// A store that cannot say who holds a key: the judgement names no one.
TEST(UserJudge, WithoutHoldersNoOneIsNamed) {
  RecordingStore store;
  // No holders are passed, although this store could name them: the alias refused below is held by
  // user 1, yet the judgement must report 0 and false.
  UserJudge judge(RetentionRules{}, store);
  CompactUserRecord compact;
  store.position = 1;
  EXPECT_EQ(judge.judge(makeUser("Alice Able", "Ace"), 0, compact).filing, KeyFiling::kFiled);
  store.position = 2;
  const Judgement name = judge.judge(makeUser("alice able"), 1266, compact);
  EXPECT_EQ(name.filing, KeyFiling::kDuplicateName);
  EXPECT_EQ(name.holder, 0u);
  const Judgement alias = judge.judge(makeUser("Bob Baker", "ACE"), 1266, compact);
  EXPECT_EQ(alias.filing, KeyFiling::kAliasReplaced);
  EXPECT_EQ(alias.holder, 0u);
  EXPECT_FALSE(alias.heldAsAlias);
}

}  // namespace
}  // namespace winnow
