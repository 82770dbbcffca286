// Encoding, decoding and validation of the pages of an index file.
//
// A page is kPageSize bytes. decodeHeader and decodeNode accept only what
// docs/index-format.md allows and say what is wrong otherwise; the rest of
// the library reads pages only through them, so no later step ever meets a
// count, a length or a link that would lead it outside a page or the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "btree/format.h"
#include "btree/status.h"

namespace winnow::btree {

// The fields of the header page.
struct Header {
  uint32_t entryCount = 0;
  uint32_t rootPage = kNoPage;
  uint32_t height = 0;
  uint32_t firstLeaf = kNoPage;
  uint32_t pageCount = 1;
};

// "page N", as failures name a page.
std::string pageName(uint32_t pageNo);

// Orders keys byte-wise, a prefix before the longer key: <0, 0 or >0.
int compareKeys(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength);

// The CRC-32 of a page's checksummed bytes, and storing it in the page.
uint32_t pageChecksum(const uint8_t* page);
void sealPage(uint8_t* page);

// Fills page[kPageSize] with the header page for `h`, checksum included.
void encodeHeader(const Header& h, uint8_t* page);

// Decodes a header page of which `got` bytes could be read. Checks magic,
// then version, then that the page is whole, then the checksum, then the
// page type, page size and the shape of the fields, each with its own
// reason. The size of the file is checked by the caller.
Status decodeHeader(const uint8_t* page, size_t got, Header* out);

// A decoded, validated node page. The cells point into `bytes`.
struct NodePage {
  static constexpr size_t kMaxCells = kCellSpace / kCellOverhead;

  uint8_t bytes[kPageSize];
  uint16_t type = 0;
  uint16_t count = 0;
  uint32_t pageNo = kNoPage;
  uint32_t link = kNoPage;  // interior: child[0]; leaf: next leaf or kNoPage
  uint16_t cellOffset[kMaxCells];

  const uint8_t* key(size_t i) const { return bytes + cellOffset[i] + 1; }
  size_t keyLength(size_t i) const { return bytes[cellOffset[i]]; }
  std::string_view keyText(size_t i) const {
    return std::string_view(reinterpret_cast<const char*>(key(i)), keyLength(i));
  }
  // Interior: child[i + 1]. Leaf: the record offset of entry i.
  uint32_t value(size_t i) const;
  // Interior only: child[i] for 0 <= i <= count.
  uint32_t child(size_t i) const { return i == 0 ? link : value(i - 1); }
  bool isLeaf() const { return type == kPageTypeLeaf; }
};

// Validates bytes[] as node page `pageNo` of a file of `pageCount` pages and
// fills the other fields: checksum, type, page number, count, cells inside
// the page, key lengths, no zero key byte, strictly increasing keys, and
// every link within [1, pageCount) and not to the page itself.
Status decodeNode(NodePage* page, uint32_t pageNo, uint32_t pageCount);

// Builds a node page cell by cell.
class NodeBuilder {
 public:
  // Starts an empty page; `link` is child[0] or the next leaf.
  void start(uint8_t* page, uint16_t type, uint32_t pageNo, uint32_t link);
  // Whether a cell with a key of `keyLength` bytes still fits.
  bool fits(size_t keyLength) const { return used_ + cellSize(keyLength) <= node::kCellsEnd; }
  // Appends a cell; the caller checked fits().
  void add(const uint8_t* key, size_t keyLength, uint32_t value);
  void setLink(uint32_t link);
  uint16_t count() const { return count_; }
  // Writes the count and the checksum. The page is complete.
  void finish();

 private:
  uint8_t* page_ = nullptr;
  size_t used_ = 0;
  uint16_t count_ = 0;
};

}  // namespace winnow::btree
