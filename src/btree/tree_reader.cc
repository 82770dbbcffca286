// Validated reads, lookups and scans of an index file (see tree_reader.h).
#include "btree/tree_reader.h"

#include <cstring>
#include <string>

namespace winnow::btree {

namespace {

// The number of separators that are <= key: the child a lookup follows.
size_t childFor(const NodePage& page, const uint8_t* key, size_t length) {
  // Binary search for an upper bound: separators before lo are <= key, those from hi on are
  // greater. With separators 10, 20, 30 and key 20, mid 1 gives lo = 2, mid 2 gives hi = 2, and
  // child(2) is the page right of separator 20, so a key equal to a separator goes right.
  size_t lo = 0;
  size_t hi = page.count;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (compareKeys(page.key(mid), page.keyLength(mid), key, length) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The first entry of a leaf that is >= key (> key when `after`).
size_t firstAtOrAfter(const NodePage& leaf, const uint8_t* key, size_t length, bool after) {
  size_t lo = 0;
  size_t hi = leaf.count;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    int c = compareKeys(leaf.key(mid), leaf.keyLength(mid), key, length);
    // With `after`, an equal entry counts as too small, which turns the lower bound into an upper
    // bound. The result is leaf.count when no entry qualifies.
    if (c < 0 || (after && c == 0)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Reads the leaf after cursor->leaf into the cursor, and demands that its
// first key is greater than the last key of the leaf before.
Status stepToNextLeaf(TreeReader& reader, LeafCursor* cursor, bool* found) {
  uint32_t next = cursor->leaf.link;
  // Cleared before the read, so the end of the chain and every failure below leave the cursor
  // invalid.
  cursor->valid = false;
  *found = false;
  if (next == kNoPage) return Status::ok();
  // The last key must be copied out, because readNode overwrites the leaf it lies in.
  uint8_t lastKey[kMaxKeyLength];
  size_t lastLength = cursor->leaf.keyLength(cursor->leaf.count - 1);
  std::memcpy(lastKey, cursor->leaf.key(cursor->leaf.count - 1), lastLength);
  Status s = reader.readNode(next, &cursor->leaf);
  if (!s.isOk()) return s;
  if (!cursor->leaf.isLeaf()) return Status::corrupt(pageName(next) + ": leaf link to a non-leaf");
  if (compareKeys(cursor->leaf.key(0), cursor->leaf.keyLength(0), lastKey, lastLength) <= 0) {
    return Status::corrupt(pageName(next) + ": leaf chain out of key order");
  }
  cursor->index = 0;
  cursor->valid = true;
  *found = true;
  return Status::ok();
}

}  // namespace

Status TreeReader::loadHeader() {
  if (headerLoaded_) return Status::ok();
  uint8_t page[kPageSize];
  size_t got = 0;
  int err = env()->readAt(file_, 0, page, kPageSize, &got);
  if (err != 0) return Status::error(err, "read of the header page failed");
  // Counted before decoding, so a page that fails validation still counts as read.
  ++pagesRead_;
  Header h;
  Status s = decodeHeader(page, got, &h);
  if (!s.isOk()) return s;
  uint64_t size = 0;
  err = env()->fileSize(file_, &size);
  if (err != 0) return Status::error(err, "size of the index file unknown");
  // The product is taken in 64 bits so that a large page count cannot wrap. A file longer than its
  // page count is accepted.
  if (size < static_cast<uint64_t>(h.pageCount) * kPageSize) {
    return Status::corrupt("truncated: file shorter than its page count");
  }
  // Reached only when every check has passed; after a failure the next call reads the header
  // again.
  setHeader(h);
  return Status::ok();
}

Status TreeReader::readNode(uint32_t pageNo, NodePage* page) {
  // Until a header is set, pageCount is 1, so page 1 and above are refused.
  if (pageNo == kNoPage || pageNo >= header_.pageCount) {
    return Status::corrupt(pageName(pageNo) + ": outside the file");
  }
  size_t got = 0;
  int err =
      env()->readAt(file_, static_cast<uint64_t>(pageNo) * kPageSize, page->bytes, kPageSize, &got);
  if (err != 0) return Status::error(err, "read of " + pageName(pageNo) + " failed");
  ++pagesRead_;
  if (got < kPageSize) return Status::corrupt(pageName(pageNo) + ": past the end of the file");
  return decodeNode(page, pageNo, header_.pageCount);
}

// `key` must not point into *page, which each level overwrites.
Status descendToLeaf(TreeReader& reader, const uint8_t* key, size_t length, NodePage* page) {
  const Header& h = reader.header();
  uint32_t pageNo = h.rootPage;
  for (uint32_t level = 1;; ++level) {
    Status s = reader.readNode(pageNo, page);
    if (!s.isOk()) return s;
    // A leaf is required at level == height and nowhere else: with height 3, levels 1 and 2 must
    // be interior and level 3 a leaf. This also ends the loop when interior links form a cycle.
    if (page->isLeaf() != (level == h.height)) {
      return Status::corrupt(pageName(pageNo) + ": page at the wrong level of the tree");
    }
    if (page->isLeaf()) return Status::ok();
    pageNo = page->child(childFor(*page, key, length));
  }
}

Status TreeReader::find(const uint8_t* key, size_t length, bool* found, uint32_t* value) {
  *found = false;
  // An empty tree has no root to descend from.
  if (header_.entryCount == 0) return Status::ok();
  NodePage page;
  Status s = descendToLeaf(*this, key, length, &page);
  if (!s.isOk()) return s;
  size_t i = firstAtOrAfter(page, key, length, false);
  // i may equal count, so the bound is tested before the key is read. *value is left as it was
  // when the key is absent.
  if (i < page.count && compareKeys(page.key(i), page.keyLength(i), key, length) == 0) {
    *found = true;
    *value = page.value(i);
  }
  return Status::ok();
}

Status seekFirst(TreeReader& reader, LeafCursor* cursor, bool* found) {
  cursor->valid = false;
  *found = false;
  const Header& h = reader.header();
  if (h.entryCount == 0) return Status::ok();
  Status s = reader.readNode(h.firstLeaf, &cursor->leaf);
  if (!s.isOk()) return s;
  if (!cursor->leaf.isLeaf()) return Status::corrupt("first leaf is not a leaf");
  cursor->index = 0;
  cursor->valid = true;
  *found = true;
  return Status::ok();
}

Status seekKey(TreeReader& reader, const uint8_t* key, size_t length, bool after,
               LeafCursor* cursor, bool* found) {
  cursor->valid = false;
  *found = false;
  if (reader.header().entryCount == 0) return Status::ok();
  Status s = descendToLeaf(reader, key, length, &cursor->leaf);
  if (!s.isOk()) return s;
  size_t i = firstAtOrAfter(cursor->leaf, key, length, after);
  if (i < cursor->leaf.count) {
    // The cast loses nothing, since i is below the 16-bit count.
    cursor->index = static_cast<uint16_t>(i);
    cursor->valid = true;
    *found = true;
    return Status::ok();
  }
  // Every entry here is too small, so the answer is the next leaf's first: with leaves 10, 14 and
  // 20, 25, key 17 lands here and yields 20.
  return stepToNextLeaf(reader, cursor, found);
}

Status advance(TreeReader& reader, LeafCursor* cursor, bool* found) {
  *found = false;
  // An invalid cursor reports nothing found rather than an error, so calling again after the end
  // gives the same answer.
  if (!cursor->valid) return Status::ok();
  if (cursor->index + 1 < cursor->leaf.count) {
    ++cursor->index;
    *found = true;
    return Status::ok();
  }
  return stepToNextLeaf(reader, cursor, found);
}

}  // namespace winnow::btree
