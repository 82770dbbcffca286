// Broken index files: truncated, wrong magic or version, flipped bytes in
// every kind of page, and links that point outside the file, to the page
// itself or back along the chain. Structural faults are made behind a
// correct checksum (the page is resealed after it is broken), so that the
// checks behind the checksum are reached. For each file the checker must
// name the fault, and no operation of the library may crash, loop, or
// replace the file with a tree that lost entries.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "btree/format.h"
#include "btree/bplus.h"
#include "support/board_fixture.h"
#include "support/btree_testing.h"

namespace winnow {
namespace {

namespace fmt = btree;
using testing::Entries;

// Each case builds the same six-page index, damages it in one way and then puts the file through
// the checker and the library. The table supplies the damage as a function, together with a piece
// of text that the checker's report must contain. The cases that change single pages go through
// editPage, which reads a page, lets the case alter it and writes it back, with or without a new
// checksum. Page numbers and cell positions in the table are fixed, so they hold only while
// sampleEntries yields the layout that the test asserts before it applies the damage.
const char* kIndex = "User.Name.Index";

// 1000 NameKeys: leaves 1 to 4 (313, 313, 313, 61 entries), root 5.
Entries sampleEntries() {
  Entries e;
  // Eight hex digits and the closing zero byte fill this exactly.
  char text[9];
  for (uint32_t i = 0; i < 1000; ++i) {
    // The product wraps modulo 2^32, and as the multiplier is odd, no two values of i give the
    // same key: 0 gives 00000000, 1 gives 9E3779B1, 2 gives 3C6EF362. So exactly 1000 entries
    // result, spread over the whole key range.
    snprintf(text, sizeof text, "%08X", i * 2654435761u);
    e[text] = i * 1266;
  }
  return e;
}

// Holds only for leaves whose keys are all eight bytes long, since a cell's place depends on the
// lengths of the cells before it. A cell starts with its length byte, so the key begins at
// leafCell(i) + 1.
size_t leafCell(size_t i) { return fmt::node::kCells + i * fmt::cellSize(8); }

// The edit works on a copy in memory that is written back once. Resealing comes after the edit, so
// the page passes the checksum test and the fault is left for the structural checks. With reseal
// false the old checksum stays and no longer fits the contents.
void editPage(uint32_t pageNo, const std::function<void(std::string&)>& edit, bool reseal = true) {
  std::string page = testing::readPage(kIndex, pageNo);
  edit(page);
  if (reseal) testing::resealPage(&page);
  testing::writePage(kIndex, pageNo, page);
}

// Can lengthen the file as well: resize_file fills the added part with zero bytes, which the cases
// with seven pages use on the six-page file.
void truncateTo(uint64_t size) { std::filesystem::resize_file(kIndex, size); }

// The label also becomes the test name, stripped to letters and digits, so two labels must differ
// in more than spaces and punctuation.
struct Corruption {
  const char* what;
  std::function<void()> apply;
  // Matched as a substring, so a short text such as "truncated" accepts more than one wording,
  // while "page 2: ..." also ties the fault to its page.
  const char* reason;  // part of what the checker says
};

// Several cases sit close to a limit on purpose. A cell count of 900 is refused as a count, while
// 800 gets as far as the key order. A key length of 33 is too long in itself, while 20 is an
// allowed length that fails only because the last cell of a full leaf, number 312, has no room to
// grow. Links 0 and 5 on page 5 name pages that exist but cannot be its children.
const Corruption kCorruptions[] = {
    {"empty file", [] { truncateTo(0); }, "bad magic number"},
    {"header cut short", [] { truncateTo(100); }, "truncated header page"},
    {"tree cut short", [] { truncateTo(3 * fmt::kPageSize); }, "truncated"},
    {"last page cut short", [] { truncateTo(6 * fmt::kPageSize - 10); }, "truncated"},
    {"file longer than its pages", [] { truncateTo(7 * fmt::kPageSize); }, "file size differs"},
    {"wrong magic",
     [] {
       // Left unsealed, so the checksum is wrong too; the report must still name the magic number,
       // because a foreign file should not be described as a damaged index.
       editPage(
           0, [](std::string& p) { p[0] ^= 1; }, false);
     },
     "bad magic number"},
    {"wrong version",
     [] {
       // As with the magic number, the version must be named although the checksum no longer fits.
       editPage(
           0, [](std::string& p) { testing::setPageU16(&p, 4, 2); }, false);
     },
     "version"},
    {"flipped header byte",
     [] {
       editPage(
           0, [](std::string& p) { p[20] ^= 0x10; }, false);
     },
     "header page: bad checksum"},
    {"flipped leaf byte",
     [] {
       editPage(
           2, [](std::string& p) { p[100] ^= 0x01; }, false);
     },
     "page 2: bad checksum"},
    {"flipped interior byte",
     [] {
       editPage(
           5, [](std::string& p) { p[20] ^= 0x40; }, false);
     },
     "page 5: bad checksum"},
    {"flipped checksum byte",
     [] {
       // The contents of the page are whole here and only the stored checksum is changed, which
       // must be reported just like damaged contents.
       editPage(
           3, [](std::string& p) { p[4093] ^= 0x80; }, false);
     },
     "page 3: bad checksum"},
    {"header page type", [] { editPage(0, [](std::string& p) { testing::setPageU16(&p, 6, 2); }); },
     "wrong page type"},
    {"header page size",
     [] { editPage(0, [](std::string& p) { testing::setPageU32(&p, 8, 8192); }); },
     "unsupported page size"},
    {"root outside the file",
     [] {
       // The pages are numbered 0 to 5, so 6 is the first number outside and catches a bound that
       // is off by one.
       editPage(0, [](std::string& p) { testing::setPageU32(&p, fmt::header::kRootPage, 6); });
     },
     "outside the file"},
    {"root is the header",
     [] {
       // Page 0 lies inside the file, so a test against the page count alone would let it through.
       editPage(0, [](std::string& p) { testing::setPageU32(&p, fmt::header::kRootPage, 0); });
     },
     "root or first leaf outside the file"},
    {"first leaf outside the file",
     [] {
       editPage(0, [](std::string& p) { testing::setPageU32(&p, fmt::header::kFirstLeaf, 1000); });
     },
     "outside the file"},
    {"page count beyond the file",
     [] {
       // The file holds six pages. The opposite mismatch, a file longer than its page count, is
       // the earlier case that grows the file to seven.
       editPage(0, [](std::string& p) { testing::setPageU32(&p, fmt::header::kPageCount, 7); });
     },
     "file shorter than its page count"},
    {"tree too high",
     [] { editPage(0, [](std::string& p) { testing::setPageU32(&p, fmt::header::kHeight, 17); }); },
     "tree too high"},
    {"height one short",
     [] { editPage(0, [](std::string& p) { testing::setPageU32(&p, fmt::header::kHeight, 1); }); },
     "wrong level"},
    {"root is a leaf",
     [] {
       // The height still says two levels, so the descent expects an interior page at the top and
       // meets leaf 1.
       editPage(0, [](std::string& p) { testing::setPageU32(&p, fmt::header::kRootPage, 1); });
     },
     "wrong level"},
    {"entry count off",
     [] {
       // The leaves hold 313 + 313 + 313 + 61 = 1000 entries, so the count can only be found wrong
       // by adding them up.
       editPage(0, [](std::string& p) { testing::setPageU32(&p, fmt::header::kEntryCount, 999); });
     },
     "entry count differs"},
    {"leaf link outside the file",
     [] { editPage(1, [](std::string& p) { testing::setPageU32(&p, fmt::node::kLink, 77); }); },
     "page 1: link outside the file"},
    {"leaf link to itself",
     [] { editPage(2, [](std::string& p) { testing::setPageU32(&p, fmt::node::kLink, 2); }); },
     "page 2: link outside the file"},
    {"leaf link back to the first leaf",
     [] { editPage(3, [](std::string& p) { testing::setPageU32(&p, fmt::node::kLink, 1); }); },
     "next-leaf link out of tree order"},
    {"leaf link skipping a leaf",
     [] { editPage(1, [](std::string& p) { testing::setPageU32(&p, fmt::node::kLink, 3); }); },
     "next-leaf link out of tree order"},
    {"last leaf linked to the root",
     [] { editPage(4, [](std::string& p) { testing::setPageU32(&p, fmt::node::kLink, 5); }); },
     "next-leaf link out of tree order"},
    {"child link to its own page",
     [] { editPage(5, [](std::string& p) { testing::setPageU32(&p, fmt::node::kLink, 5); }); },
     "page 5: link outside the file"},
    {"child link to the header",
     [] { editPage(5, [](std::string& p) { testing::setPageU32(&p, fmt::node::kLink, 0); }); },
     "page 5: link outside the file"},
    {"two children share a leaf",
     [] { editPage(5, [](std::string& p) { testing::setPageU32(&p, fmt::node::kCells + 9, 1); }); },
     "page 1: reached twice"},
    {"cell count zero",
     [] { editPage(1, [](std::string& p) { testing::setPageU16(&p, fmt::node::kCount, 0); }); },
     "page 1: bad cell count"},
    {"cell count beyond any page",
     [] { editPage(1, [](std::string& p) { testing::setPageU16(&p, fmt::node::kCount, 900); }); },
     "page 1: bad cell count"},
    // The zero bytes after the last cell read as empty keys.
    {"more cells counted than written",
     [] { editPage(1, [](std::string& p) { testing::setPageU16(&p, fmt::node::kCount, 800); }); },
     "page 1: keys out of order"},
    {"key length too long", [] { editPage(1, [](std::string& p) { p[leafCell(0)] = 33; }); },
     "page 1: key too long"},
    {"last key running past the page",
     [] { editPage(1, [](std::string& p) { p[leafCell(312)] = 20; }); },
     "page 1: cells run past the page"},
    {"keys out of order",
     [] {
       editPage(2, [](std::string& p) {
         // A copy is needed because the next line overwrites these bytes. Only the key bytes
         // change places; the length bytes, both 8, and the record offsets stay, so each cell is
         // still well formed and only the order is wrong.
         std::string first = p.substr(leafCell(0) + 1, 8);
         p.replace(leafCell(0) + 1, 8, p.substr(leafCell(1) + 1, 8));
         p.replace(leafCell(1) + 1, 8, first);
       });
     },
     "page 2: keys out of order"},
    {"zero byte in a key", [] { editPage(2, [](std::string& p) { p[leafCell(5) + 3] = 0; }); },
     "page 2: zero byte in a key"},
    {"unknown page type",
     [] { editPage(2, [](std::string& p) { testing::setPageU16(&p, 0, 9); }); },
     "page 2: not a tree page"},
    {"wrong page number",
     [] { editPage(2, [](std::string& p) { testing::setPageU32(&p, fmt::node::kPageNo, 3); }); },
     "page 2: wrong page number"},
    {"leaf turned interior",
     [] { editPage(4, [](std::string& p) { testing::setPageU16(&p, 0, 2); }); }, "page 4: "},
    {"separator below its child's keys",
     [] { editPage(5, [](std::string& p) { p.replace(fmt::node::kCells + 1, 8, "00000001"); }); },
     "key outside the range of its parent"},
    {"orphan page",
     [] {
       // The new page is a copy of a good leaf with its own page number and checksum, and the
       // header counts it. File size and page count therefore agree at 7, and the only fault left
       // is that no link leads to page 6.
       std::string extra = testing::readPage(kIndex, 4);
       testing::setPageU32(&extra, fmt::node::kPageNo, 6);
       testing::resealPage(&extra);
       truncateTo(7 * fmt::kPageSize);
       testing::writePage(kIndex, 6, extra);
       editPage(0, [](std::string& p) { testing::setPageU32(&p, fmt::header::kPageCount, 7); });
     },
     "page 6: not part of the tree"},
};

class BtreeCorruptionTest : public ::testing::TestWithParam<Corruption> {
 protected:
  testing::ScratchBoard board_;
};

// The test first proves the file sound, then damages it, and then holds the checker and each
// library operation against what the entries were before the damage.
TEST_P(BtreeCorruptionTest, CheckNamesTheFaultAndNothingBreaks) {
  const Entries entries = sampleEntries();
  ASSERT_TRUE(testing::writeIndex(kIndex, entries));
  ASSERT_EQ(testing::checkIndex(kIndex, 1000), "");
  std::string header = testing::readPage(kIndex, 0);
  // The table names page 5 as the root and page 6 as the first one outside the file. If the writer
  // packed pages differently, the cases would damage something other than they claim, so the test
  // stops here.
  ASSERT_EQ(testing::pageU32(header, fmt::header::kPageCount), 6u) << "the layout the cases assume";
  ASSERT_EQ(testing::pageU32(header, fmt::header::kRootPage), 5u);

  GetParam().apply();
  // Taken after the damage and before the library opens the file, so that the end of the test can
  // compare byte for byte.
  std::string broken = testing::readFile(kIndex);
  std::string fault = testing::checkIndex(kIndex, 1000);
  EXPECT_NE(fault.find(GetParam().reason), std::string::npos) << "checker said: " << fault;

  testing::ScopedLibrary lib;
  BHandle index = OPENINDEX(lib.handle(), kIndex, 0);
  // Opening does not look at the contents, so even an empty file gets a handle; the faults show up
  // in the operations that follow.
  ASSERT_NE(index, 0u);
  int32_t end = 0;
  auto scanned = testing::scanIndex(lib.handle(), index, &end);
  // A link that leads back along the chain would return entries twice, and the scan would exceed
  // the 1000 that were written.
  EXPECT_LE(scanned.size(), entries.size()) << "a scan may stop early, never run on";
  EXPECT_NE(end, 1);
  BHandle key = INITKEY(lib.handle());
  // The lowest key, which is held (i = 0), a middle value and the top of the range send the
  // descent to different parts of the tree.
  for (const char* probe : {"00000000", "80000000", "FFFFFFFF"}) {
    SETKEY(key, probe);
    // One of the three answers, whatever the file holds.
    const int32_t located = LOCATEKEY(lib.handle(), key, index);
    EXPECT_TRUE(located == -1 || located == 0 || located == 1) << "LOCATEKEY answered " << located;
    EXPECT_LE(FINDKEY(lib.handle(), key, index), 1);
  }
  int32_t found = 0;
  // A lookup may miss or fail on a broken file, but one that reports success must give the offset
  // that was stored for that key.
  for (const auto& [k, offset] : entries) {
    SETKEY(key, k.c_str());
    if (FINDKEY(lib.handle(), key, index) == 1) {
      ++found;
      EXPECT_EQ(testing::foundOffset(key), offset);
    }
  }
  // Adding a key and closing: either the file stays as it was, or it is
  // replaced by a sound index that lost nothing the scan could read.
  SETKEY(key, "NEWKEY!!");
  SETRECORDOFFSET(key, 1);
  // NEWKEY!! is no hex number, so it cannot be a duplicate of a sample key; an answer other than 1
  // means that the tree could not be searched.
  int32_t added = ADDKEY(lib.handle(), key, index);
  // The key object can go before the index is closed, since the added key is held by the index
  // from ADDKEY on.
  DEINITKEY(lib.handle(), key);
  int32_t closed = CLOSEINDEX(lib.handle(), index);
  if (added == 1 && closed == 1) {
    EXPECT_EQ(testing::checkIndex(kIndex, scanned.size() + 1), "");
    EXPECT_EQ(scanned.size(), entries.size()) << "written only when the whole tree was read";
  } else {
    // Covers a refused add as well as a close that failed after a successful add; in both, the
    // broken file must still be there for a repair or a rebuild.
    EXPECT_EQ(testing::readFile(kIndex), broken);
  }
  EXPECT_FALSE(testing::fileExists(std::string(kIndex) + ".tmp"));
}

INSTANTIATE_TEST_SUITE_P(Files, BtreeCorruptionTest, ::testing::ValuesIn(kCorruptions),
                         [](const ::testing::TestParamInfo<Corruption>& info) {
                           std::string name;
                           // gtest accepts only letters, digits and underscores in these names, so
                           // "empty file" becomes "emptyfile". The cast is needed because isalnum
                           // is undefined for negative char values.
                           for (const char* c = info.param.what; *c; ++c) {
                             if (isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Corruption;
// without it a failing case would be printed as raw bytes.
void PrintTo(const Corruption& c, std::ostream* os) { *os << c.what; }

}  // namespace
}  // namespace winnow
