// The operations of the index library, each against its contract: handles
// and their failures, adding and refusing keys, lookups and scans, writing
// new and existing indexes, and what a failure or crash while writing
// leaves behind. Every test that writes an index ends with the checker.
#include "btree/bplus.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "btree/library.h"
#include "testing/fault_env.h"
#include "support/board_fixture.h"
#include "support/btree_testing.h"

namespace winnow {
namespace {

using testing::Entries;

// The tests drive the library through its handle functions, then look at the file on disk with the
// checker or compare its bytes. The fixture supplies one library and one key object, which its
// helpers reuse for each add and lookup. Added keys are held in memory until a flush, a close or a
// scan writes them, and the failure tests interrupt that writing at chosen steps. Answers follow
// one pattern: 1 for success, 0 for a key not found, a duplicate or a refused call, and -1 for a
// failed key operation.
const char* kIndex = "User.Name.Index";

class BtreeLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = INITKEY(lib_.handle());
    ASSERT_NE(key_, 0u);
  }
  // Overwrites the text of key_, so a position left there by an earlier find or scan should not be
  // relied on afterwards.
  int32_t add(BHandle index, const char* text, uint32_t offset) {
    SETKEY(key_, text);
    SETRECORDOFFSET(key_, offset);
    return ADDKEY(lib_.handle(), key_, index);
  }
  // On success key_ stands on the entry found, so its text and offset can be read and NEXTKEY can
  // go on from there.
  int32_t find(BHandle index, const char* text) {
    SETKEY(key_, text);
    return FINDKEY(lib_.handle(), key_, index);
  }
  // The result tells a scan that reached the end (0) from one that broke off, which would
  // otherwise look like a shorter index. Keys still held in memory are written by the scan first.
  Entries contents(BHandle index) {
    int32_t result = 0;
    auto scanned = testing::scanIndex(lib_.handle(), index, &result);
    EXPECT_EQ(result, 0) << "scan ended with a failure";
    return Entries(scanned.begin(), scanned.end());
  }

  // Members are destroyed in reverse order: lib_ goes first, then check_, and board_ last. Keep
  // this order, so that the final check comes after the library is released and before the board
  // is gone.
  testing::ScratchBoard board_;
  testing::IndexCheckAtEnd check_;
  testing::ScopedLibrary lib_;
  BHandle key_ = 0;
};

TEST_F(BtreeLibraryTest, MadeIndexTakesKeysOnceAndKeepsThem) {
  BHandle index = MAKEINDEX(lib_.handle(), kIndex, 0);
  ASSERT_NE(index, 0u);
  EXPECT_EQ(add(index, "5C7CFCB7", 0), 1);
  EXPECT_EQ(add(index, "C34B50AC", 1266), 1);
  EXPECT_EQ(add(index, "5C7CFCB7", 2532), 0) << "a duplicate is refused at once";
  EXPECT_EQ(BPLUSLASTERROR(lib_.handle()), EEXIST);
  EXPECT_EQ(find(index, "5C7CFCB7"), 1) << "lookups see added keys before any flush";
  // Offset 0 is that of the first add; the refused duplicate with 2532 left it unchanged.
  EXPECT_EQ(testing::foundOffset(key_), 0u);
  EXPECT_EQ(CLOSEINDEX(lib_.handle(), index), 1);
  EXPECT_EQ(testing::checkIndex(kIndex, 2), "");

  index = OPENINDEX(lib_.handle(), kIndex, 0);
  ASSERT_NE(index, 0u);
  EXPECT_EQ(contents(index), (Entries{{"5C7CFCB7", 0}, {"C34B50AC", 1266}}));
  EXPECT_EQ(find(index, "C34B50AC"), 1);
  EXPECT_EQ(testing::foundText(key_), "C34B50AC");
  EXPECT_EQ(testing::foundOffset(key_), 1266u);
  EXPECT_EQ(find(index, "00000000"), 0);
  uint32_t offset = 7;
  // The lookup of 00000000 just before failed, so the key object no longer stands on the entry
  // found earlier.
  EXPECT_EQ(GETRECORDOFFSET(key_, &offset), 0) << "nothing found, nothing to give";
  EXPECT_EQ(CLOSEINDEX(lib_.handle(), index), 1);
}

TEST_F(BtreeLibraryTest, LocateAndNextWalkInKeyOrder) {
  // The empty text is a valid key and sorts first, though it is listed last here.
  ASSERT_TRUE(testing::writeIndex(kIndex, {{"B", 2}, {"BA", 3}, {"D", 4}, {"", 1}}));
  BHandle index = OPENINDEX(lib_.handle(), kIndex, 0);
  struct Case {
    const char* from;
    int32_t result;
    const char* found;
  } cases[] = {{"", 1, ""},        {"A", 1, "B"}, {"B", 1, "B"},
               {"B\x01", 1, "BA"}, {"C", 1, "D"}, {"E", 0, nullptr}};
  // LOCATEKEY stops at the first key that is not below the text: A leads to B, and B followed by
  // byte 1 lies above B but below BA, so it leads to BA. Nothing lies at or after E, hence 0.
  for (const Case& c : cases) {
    SETKEY(key_, c.from);
    EXPECT_EQ(LOCATEKEY(lib_.handle(), key_, index), c.result) << c.from;
    if (c.found) {
      EXPECT_EQ(testing::foundText(key_), c.found) << c.from;
    }
  }
  EXPECT_EQ(find(index, "BA"), 1);
  EXPECT_EQ(NEXTKEY(lib_.handle(), key_, index), 1) << "a scan goes on from FINDKEY";
  EXPECT_EQ(testing::foundText(key_), "D");
  EXPECT_EQ(NEXTKEY(lib_.handle(), key_, index), 0);
  EXPECT_EQ(NEXTKEY(lib_.handle(), key_, index), 0) << "the end stays the end";
  BHandle fresh = INITKEY(lib_.handle());
  EXPECT_EQ(NEXTKEY(lib_.handle(), fresh, index), -1) << "nothing to go on from";
  DEINITKEY(lib_.handle(), fresh);
  EXPECT_EQ(CLOSEINDEX(lib_.handle(), index), 1);
}

TEST_F(BtreeLibraryTest, EmptyIndexIsSound) {
  BHandle index = MAKEINDEX(lib_.handle(), kIndex, 0);
  // Asked before anything was flushed, and again below from the reopened file; both must answer
  // "no key" and not a failure.
  EXPECT_EQ(FIRSTKEY(lib_.handle(), key_, index), 0);
  EXPECT_EQ(CLOSEINDEX(lib_.handle(), index), 1);
  EXPECT_EQ(testing::checkIndex(kIndex, 0), "");
  index = OPENINDEX(lib_.handle(), kIndex, 0);
  EXPECT_EQ(FIRSTKEY(lib_.handle(), key_, index), 0);
  EXPECT_EQ(find(index, "X"), 0);
  EXPECT_EQ(CLOSEINDEX(lib_.handle(), index), 1);
}

TEST_F(BtreeLibraryTest, BadHandlesAndTextsAreRefused) {
  BHandle index = MAKEINDEX(lib_.handle(), kIndex, 0);
  BHandle other = INITBPLUS();
  BHandle foreignKey = INITKEY(other);
  // Each of these three calls has one thing wrong: the key's owner, the index's owner, or the kind
  // of both handles. None may add anything, which the count of 1 at the end confirms.
  EXPECT_EQ(ADDKEY(lib_.handle(), foreignKey, index), -1) << "key of another library";
  EXPECT_EQ(ADDKEY(other, foreignKey, index), -1) << "index of another library";
  EXPECT_EQ(ADDKEY(lib_.handle(), index, key_), -1) << "handles of the wrong kind";
  EXPECT_EQ(BPLUSLASTERROR(lib_.handle()), EINVAL);
  EXPECT_EQ(INITKEY(0), 0u);
  EXPECT_EQ(SETKEY(0, "A"), 0);
  EXPECT_EQ(SETRECORDOFFSET(0, 1), 0);
  EXPECT_EQ(DEINITKEY(lib_.handle(), foreignKey), 0);
  // The key survived the refused DEINITKEY above, since that call named the wrong library, and it
  // is released here with its owner.
  EXPECT_EQ(DEINITBPLUS(other), 1) << "releases its key objects too";
  EXPECT_EQ(DEINITBPLUS(other), 0);

  std::string longest(kBplusMaxKeyText, 'K');
  EXPECT_EQ(add(index, longest.c_str(), 1), 1);
  EXPECT_EQ(SETKEY(key_, (longest + "K").c_str()), 0);
  // A refused SETKEY also drops the text set before. Had the old text stayed, this add would
  // answer 0 for a duplicate of the longest key.
  EXPECT_EQ(ADDKEY(lib_.handle(), key_, index), -1) << "a key object without text";
  EXPECT_EQ(FINDKEY(lib_.handle(), key_, index), -1);
  EXPECT_EQ(CLOSEINDEX(lib_.handle(), index), 1);
  EXPECT_EQ(CLOSEINDEX(lib_.handle(), index), 0) << "the handle is gone";
  EXPECT_EQ(testing::checkIndex(kIndex, 1), "");
}

TEST_F(BtreeLibraryTest, OpenNeedsAnExistingFileButNotAnIndex) {
  EXPECT_EQ(OPENINDEX(lib_.handle(), "Missing.Index", 0), 0u);
  EXPECT_EQ(BPLUSLASTERROR(lib_.handle()), ENOENT);
  EXPECT_EQ(BPLUSLASTERROR(0), ENOENT) << "the last failure of any library";

  testing::writeFile("Foreign.Index", std::string(10000, 'x'));
  // This file is deliberately no index, so the check at the end of the test must pass over it.
  check_.exempt("Foreign.Index");
  BHandle index = OPENINDEX(lib_.handle(), "Foreign.Index", 0);
  ASSERT_NE(index, 0u) << "contents are not checked at open";
  // The first lookup is what reads the file, so the bad contents come to light here and not at
  // open.
  EXPECT_EQ(find(index, "A"), -1);
  EXPECT_EQ(BPLUSLASTERROR(lib_.handle()), EBADMSG);
  EXPECT_STREQ(BPLUSLASTREASON(lib_.handle()), "not an index file (bad magic number)");
  EXPECT_EQ(add(index, "A", 1), -1) << "a duplicate cannot be ruled out";
  EXPECT_EQ(CLOSEINDEX(lib_.handle(), index), 1) << "nothing was added, nothing to write";
  EXPECT_EQ(testing::readFile("Foreign.Index"), std::string(10000, 'x'));
}

TEST_F(BtreeLibraryTest, AddingToAnExistingIndexMergesAndReplacesIt) {
  ASSERT_TRUE(testing::writeIndex(kIndex, {{"B", 2}, {"D", 4}}));
  BHandle index = OPENINDEX(lib_.handle(), kIndex, 0);
  // A duplicate can sit in the file, like D, or among the keys not yet written, like C below; both
  // places must be searched.
  EXPECT_EQ(add(index, "D", 9), 0) << "held in the file";
  EXPECT_EQ(add(index, "A", 1), 1);
  EXPECT_EQ(add(index, "C", 3), 1);
  EXPECT_EQ(add(index, "C", 3), 0) << "held among the added keys";
  EXPECT_EQ(BUFFERFLUSH(lib_.handle(), index), 1);
  EXPECT_EQ(testing::checkIndex(kIndex, 4), "");
  EXPECT_FALSE(testing::fileExists(std::string(kIndex) + ".tmp"));
  EXPECT_EQ(add(index, "E", 5), 1);
  EXPECT_EQ(contents(index), (Entries{{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}, {"E", 5}}))
      << "a scan writes the added keys first";
  EXPECT_EQ(CLOSEINDEX(lib_.handle(), index), 1);
  EXPECT_EQ(testing::checkIndex(kIndex, 5), "");
}

TEST_F(BtreeLibraryTest, MadeIndexFlushedTwiceHoldsEverything) {
  BHandle index = MAKEINDEX(lib_.handle(), kIndex, 0);
  EXPECT_EQ(add(index, "M", 1), 1);
  EXPECT_EQ(BUFFERFLUSH(lib_.handle(), index), 1);
  EXPECT_EQ(testing::checkIndex(kIndex, 1), "");
  EXPECT_EQ(add(index, "M", 2), 0) << "refused against the written tree";
  // A sorts before the M already written, so the second write has to merge the two and cannot just
  // append.
  EXPECT_EQ(add(index, "A", 3), 1);
  EXPECT_EQ(CLOSEINDEX(lib_.handle(), index), 1);
  EXPECT_EQ(testing::checkIndex(kIndex, 2), "");
}

// Each failing step of writing a changed index leaves the old one whole,
// no temporary file, and the added keys still held for another try.
TEST_F(BtreeLibraryTest, FailedReplacementLeavesTheOldIndex) {
  const Entries before = {{"B", 2}, {"D", 4}};
  const char* steps[] = {"createNew", "writeAt", "flush", "renameReplace"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    // Written anew in each round, because the round before ended by adding C to it.
    ASSERT_TRUE(testing::writeIndex(kIndex, before));
    std::string old = testing::readFile(kIndex);
    BHandle index = OPENINDEX(lib_.handle(), kIndex, 0);
    EXPECT_EQ(add(index, "C", 3), 1);
    {
      // The fault is confined to this block: it starts after the index is open and C is added, so
      // the first call of the step belongs to the flush, and it is lifted before the close below
      // tries again.
      FaultEnv fault;
      fault.failOperation(step, 1);
      ScopedEnv scoped(&fault);
      EXPECT_EQ(BUFFERFLUSH(lib_.handle(), index), 0);
    }
    EXPECT_NE(BPLUSLASTERROR(lib_.handle()), 0);
    EXPECT_EQ(testing::readFile(kIndex), old);
    EXPECT_FALSE(testing::fileExists(std::string(kIndex) + ".tmp"));
    EXPECT_EQ(find(index, "C"), 1) << "the added key is still held";
    EXPECT_EQ(CLOSEINDEX(lib_.handle(), index), 1) << "and written by the next try";
    EXPECT_EQ(testing::checkIndex(kIndex, 3), "");
  }
}

TEST_F(BtreeLibraryTest, CrashBeforeTheRenameLeavesTwoWholeIndexes) {
  ASSERT_TRUE(testing::writeIndex(kIndex, {{"B", 2}}));
  BHandle index = OPENINDEX(lib_.handle(), kIndex, 0);
  EXPECT_EQ(add(index, "C", 3), 1);
  std::string atCrashOld, atCrashNew;
  {
    FaultEnv fault;
    fault.crashBeforeOperation("renameReplace", 1);
    // Both files are copied at the moment before the rename, as a crash there would leave them;
    // the close itself then runs on to success.
    fault.setCrashHook([&] {
      atCrashOld = testing::readFile(kIndex);
      atCrashNew = testing::readFile(std::string(kIndex) + ".tmp");
    });
    ScopedEnv scoped(&fault);
    EXPECT_EQ(CLOSEINDEX(lib_.handle(), index), 1);
  }
  // The copies get names of their own so that the checker can read them: the old index with B
  // alone and the new one with B and C.
  testing::writeFile("Old.Index", atCrashOld);
  testing::writeFile("New.Index", atCrashNew);
  EXPECT_EQ(testing::checkIndex("Old.Index", 1), "");
  EXPECT_EQ(testing::checkIndex("New.Index", 2), "") << "flushed before it is renamed";
  EXPECT_EQ(testing::checkIndex(kIndex, 2), "");
}

TEST_F(BtreeLibraryTest, CloseOfAMadeIndexReportsAFailedWrite) {
  // A made index that was never flushed is written without a rename, so the steps differ from
  // those of a replacement. The final close counts as well, since it too can report that data was
  // not stored.
  const char* steps[] = {"writeAt", "setFileSize", "flush", "close"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    // Making the index again under the same name starts it over, so A is no duplicate in later
    // rounds.
    BHandle index = MAKEINDEX(lib_.handle(), kIndex, 0);
    EXPECT_EQ(add(index, "A", 1), 1);
    FaultEnv fault;
    fault.failOperation(step, 1);
    ScopedEnv scoped(&fault);
    EXPECT_EQ(CLOSEINDEX(lib_.handle(), index), 0);
    EXPECT_EQ(BPLUSLASTERROR(lib_.handle()), FaultEnv::realisticError(step));
  }
}

TEST_F(BtreeLibraryTest, DeinitAbandonsWhatWasNotWritten) {
  // A library of its own, because the test releases it while an index is still open, which the
  // fixture's library must not suffer.
  BHandle lib = INITBPLUS();
  BHandle index = MAKEINDEX(lib, kIndex, 0);
  BHandle key = INITKEY(lib);
  SETKEY(key, "A");
  EXPECT_EQ(ADDKEY(lib, key, index), 1);
  EXPECT_EQ(DEINITBPLUS(lib), 1);
  EXPECT_EQ(SETKEY(key, "B"), 0) << "its key objects are gone";
  // The file left behind is a sound index with no entries: A was accepted in memory but never
  // reached it.
  EXPECT_EQ(testing::checkIndex(kIndex, 0), "");
}

TEST_F(BtreeLibraryTest, LookupOfALargeIndexReadsOnePagePerLevel) {
  Entries entries;
  char text[16];
  // At 313 entries to a leaf, 120000 keys need 384 leaves, more than a single interior page can
  // point to, which gives the tree its third level.
  for (uint32_t i = 0; i < 120000; ++i) {
    snprintf(text, sizeof text, "%08X", i * 2654435761u);
    entries[text] = i;
  }
  ASSERT_TRUE(testing::writeIndex(kIndex, entries));
  EXPECT_EQ(testing::checkIndex(kIndex, entries.size()), "");
  BHandle index = OPENINDEX(lib_.handle(), kIndex, 0);
  btree::IndexStats before, after;
  // Done before the first count is taken, so that the header read does not show up in the
  // difference.
  EXPECT_EQ(find(index, entries.begin()->first.c_str()), 1);  // reads the header too
  ASSERT_TRUE(btree::indexStats(lib_.handle(), index, &before));
  // The highest key lies at the other end of the tree from the lowest, so this lookup needs
  // another leaf. The difference of 3 is one page each for the root, the level below it and the
  // leaf.
  EXPECT_EQ(find(index, entries.rbegin()->first.c_str()), 1);
  ASSERT_TRUE(btree::indexStats(lib_.handle(), index, &after));
  EXPECT_EQ(after.pagesRead - before.pagesRead, 3u) << "three levels";
  EXPECT_EQ(CLOSEINDEX(lib_.handle(), index), 1);
}

}  // namespace
}  // namespace winnow
