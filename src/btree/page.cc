// Page encoding and validation for index files (see page.h).
#include "btree/page.h"

#include <zlib.h>

#include <cstring>
#include <string>

#include "btree/coding.h"

namespace winnow::btree {

namespace {

// A usable link names a page below pageCount other than the page that holds it: in a file of 5
// pages, page 3 may link to 4 but not to 3 or 5. The self check stops only a one-page loop; longer
// ones are left to the level check of a descent and the key order check of a scan.
bool linkInRange(uint32_t link, uint32_t self, uint32_t pageCount) {
  return link != kNoPage && link < pageCount && link != self;
}

}  // namespace

std::string pageName(uint32_t pageNo) { return "page " + std::to_string(pageNo); }

int compareKeys(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength) {
  size_t common = aLength < bLength ? aLength : bLength;
  // An empty key's pointer is not handed to memcmp. For "ab" and "abc", common is 2 and the bytes
  // tie, so the lengths decide and the result is -1.
  int c = common == 0 ? 0 : std::memcmp(a, b, common);
  if (c != 0) return c;
  return aLength < bLength ? -1 : (aLength > bLength ? 1 : 0);
}

uint32_t pageChecksum(const uint8_t* page) {
  return static_cast<uint32_t>(crc32(0L, page, static_cast<uInt>(kChecksummedBytes)));
}

// Must be the last write to a page. The sum has to lie outside the bytes it covers, because
// decoding recomputes it with the stored sum already in place.
void sealPage(uint8_t* page) { putU32(page + kChecksumOffset, pageChecksum(page)); }

void encodeHeader(const Header& h, uint8_t* page) {
  // Clearing first gives the bytes between and after the fields a fixed value, so equal headers
  // yield identical pages and checksums.
  std::memset(page, 0, kPageSize);
  putU32(page + header::kMagic, kMagic);
  putU16(page + header::kVersion, kFormatVersion);
  putU16(page + header::kPageType, kPageTypeHeader);
  putU32(page + header::kPageSize, kPageSize);
  putU32(page + header::kEntryCount, h.entryCount);
  putU32(page + header::kRootPage, h.rootPage);
  putU32(page + header::kHeight, h.height);
  putU32(page + header::kFirstLeaf, h.firstLeaf);
  putU32(page + header::kPageCount, h.pageCount);
  sealPage(page);
}

Status decodeHeader(const uint8_t* page, size_t got, Header* out) {
  // Only `got` bytes are set, so each early field is bounded by it before being read. A short file
  // of another kind is thus reported by its magic number, not as a truncated index.
  if (got < header::kMagic + 4 || getU32(page + header::kMagic) != kMagic) {
    return Status::corrupt("not an index file (bad magic number)");
  }
  // Tested ahead of the checksum, so that a file of another format version is named as such even
  // if it is laid out or summed differently.
  if (got < header::kVersion + 2 || getU16(page + header::kVersion) != kFormatVersion) {
    return Status::corrupt("unsupported index format version");
  }
  // From here on the whole page is present and the remaining fields need no bounds of their own.
  if (got < kPageSize) return Status::corrupt("truncated header page");
  if (getU32(page + kChecksumOffset) != pageChecksum(page)) {
    return Status::corrupt("header page: bad checksum");
  }
  if (getU16(page + header::kPageType) != kPageTypeHeader) {
    return Status::corrupt("header page: wrong page type");
  }
  if (getU32(page + header::kPageSize) != kPageSize) {
    return Status::corrupt("header page: unsupported page size");
  }
  // Filled in a local, so *out keeps its old contents when a later check fails.
  Header h;
  h.entryCount = getU32(page + header::kEntryCount);
  h.rootPage = getU32(page + header::kRootPage);
  h.height = getU32(page + header::kHeight);
  h.firstLeaf = getU32(page + header::kFirstLeaf);
  h.pageCount = getU32(page + header::kPageCount);
  // The count includes the header page itself, so 1 is the smallest value, that of an empty index.
  if (h.pageCount < 1) return Status::corrupt("header page: page count 0");
  if (h.height > kMaxHeight) return Status::corrupt("header page: tree too high");
  bool empty = h.entryCount == 0;
  if (empty) {
    if (h.rootPage != kNoPage || h.height != 0 || h.firstLeaf != kNoPage) {
      return Status::corrupt("header page: empty tree with a root");
    }
  } else {
    // Passing kHeaderPage as `self` keeps the root and the first leaf from pointing back at the
    // header. With 4 pages, root 3 and first leaf 1 pass, while root 4 fails.
    if (h.height == 0 || !linkInRange(h.rootPage, kHeaderPage, h.pageCount) ||
        !linkInRange(h.firstLeaf, kHeaderPage, h.pageCount)) {
      return Status::corrupt("header page: root or first leaf outside the file");
    }
  }
  *out = h;
  return Status::ok();
}

// A cell is a length byte, the key, then the value: with a 3-byte key the value starts 4 bytes
// into the cell.
uint32_t NodePage::value(size_t i) const {
  return getU32(bytes + cellOffset[i] + 1 + keyLength(i));
}

// Fields are filled as the checks proceed, so after a failure *p is partly overwritten and must
// not be used.
Status decodeNode(NodePage* p, uint32_t pageNo, uint32_t pageCount) {
  const uint8_t* b = p->bytes;
  if (getU32(b + kChecksumOffset) != pageChecksum(b)) {
    return Status::corrupt(pageName(pageNo) + ": bad checksum");
  }
  p->type = getU16(b + node::kPageType);
  if (p->type != kPageTypeInterior && p->type != kPageTypeLeaf) {
    return Status::corrupt(pageName(pageNo) + ": not a tree page");
  }
  p->pageNo = getU32(b + node::kPageNo);
  // Catches an intact page stored in the wrong place, which its checksum cannot reveal.
  if (p->pageNo != pageNo) return Status::corrupt(pageName(pageNo) + ": wrong page number");
  p->count = getU16(b + node::kCount);
  // Refusing 0 lets callers use key(0) and key(count - 1) unasked; the upper limit keeps
  // cellOffset[] within its array.
  if (p->count == 0 || p->count > NodePage::kMaxCells) {
    return Status::corrupt(pageName(pageNo) + ": bad cell count");
  }
  p->link = getU32(b + node::kLink);
  bool leaf = p->isLeaf();
  // The last leaf has no successor, so a leaf may hold kNoPage. An interior page's link is
  // child[0] and must exist: count separators go with count + 1 children.
  if (leaf ? (p->link != kNoPage && !linkInRange(p->link, pageNo, pageCount))
           : !linkInRange(p->link, pageNo, pageCount)) {
    return Status::corrupt(pageName(pageNo) + ": link outside the file");
  }
  size_t at = node::kCells;
  for (uint16_t i = 0; i < p->count; ++i) {
    // The length byte must lie inside the cell space before it is read.
    if (at + kCellOverhead > node::kCellsEnd) {
      return Status::corrupt(pageName(pageNo) + ": cells run past the page");
    }
    size_t length = b[at];
    if (length > kMaxKeyLength) return Status::corrupt(pageName(pageNo) + ": key too long");
    if (at + cellSize(length) > node::kCellsEnd) {
      return Status::corrupt(pageName(pageNo) + ": cells run past the page");
    }
    // Pending keys are zero-padded for sorting, where a key ending in a zero byte would look the
    // same as the shorter key without it.
    if (std::memchr(b + at + 1, 0, length) != nullptr) {
      return Status::corrupt(pageName(pageNo) + ": zero byte in a key");
    }
    // Stored before the checks below, since key(i) and value(i) find the cell through it.
    p->cellOffset[i] = static_cast<uint16_t>(at);
    // Equal neighbours are refused too; the binary searches in lookups rely on this order.
    if (i > 0 && compareKeys(p->key(i - 1), p->keyLength(i - 1), p->key(i), length) >= 0) {
      return Status::corrupt(pageName(pageNo) + ": keys out of order");
    }
    // Only interior values are page numbers; a leaf's are record offsets and are not checked here.
    if (!leaf && !linkInRange(p->value(i), pageNo, pageCount)) {
      return Status::corrupt(pageName(pageNo) + ": child outside the file");
    }
    at += cellSize(length);
  }
  return Status::ok();
}

// The builder keeps the pointer, so the buffer must stay in place until finish(). Calling start()
// again reuses the builder for another page.
void NodeBuilder::start(uint8_t* page, uint16_t type, uint32_t pageNo, uint32_t link) {
  page_ = page;
  std::memset(page, 0, kPageSize);
  putU16(page + node::kPageType, type);
  putU32(page + node::kPageNo, pageNo);
  putU32(page + node::kLink, link);
  used_ = node::kCells;
  count_ = 0;
}

// Neither order nor room is checked here: keys must arrive strictly increasing, or decodeNode will
// refuse the page.
void NodeBuilder::add(const uint8_t* key, size_t keyLength, uint32_t value) {
  uint8_t* cell = page_ + used_;
  cell[0] = static_cast<uint8_t>(keyLength);
  if (keyLength > 0) std::memcpy(cell + 1, key, keyLength);
  putU32(cell + 1 + keyLength, value);
  used_ += cellSize(keyLength);
  ++count_;
}

// Call before finish() seals the page. writeLeaves starts each leaf with kNoPage and sets the link
// only once another entry needs a new leaf.
void NodeBuilder::setLink(uint32_t link) { putU32(page_ + node::kLink, link); }

void NodeBuilder::finish() {
  // The count is known only now, and has to be in place before the checksum is taken.
  putU16(page_ + node::kCount, count_);
  sealPage(page_);
}

}  // namespace winnow::btree
