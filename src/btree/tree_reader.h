// Reading an index file: its header, its node pages, lookups and scans.
//
// Every page goes through decodeHeader or decodeNode before anything in it
// is used, and every walk is bounded: a descent follows exactly `height`
// links, each to a page of the kind its level needs, and a scan along the
// leaf chain demands that each next key is greater than the one before, so
// a link that loops back is reported instead of followed for ever.
#pragma once

#include <cstddef>
#include <cstdint>

#include "btree/page.h"
#include "btree/status.h"
#include "platform/env.h"

namespace winnow::btree {

class TreeReader {
 public:
  explicit TreeReader(FileHandle file = kNoFile) : file_(file) {}

  void setFile(FileHandle file) { file_ = file; }
  FileHandle file() const { return file_; }

  // Reads and validates the header page once; later calls reuse it.
  Status loadHeader();
  bool headerLoaded() const { return headerLoaded_; }
  const Header& header() const { return header_; }
  // The header of a tree this process has just written to the file.
  void setHeader(const Header& h) {
    header_ = h;
    headerLoaded_ = true;
  }

  // Reads page `pageNo` into *page and validates it. Needs the header.
  Status readNode(uint32_t pageNo, NodePage* page);

  // Exact lookup. Needs the header.
  Status find(const uint8_t* key, size_t length, bool* found, uint32_t* value);

  // Pages read from the file so far, the header included.
  uint64_t pagesRead() const { return pagesRead_; }

 private:
  FileHandle file_;
  bool headerLoaded_ = false;
  Header header_;
  uint64_t pagesRead_ = 0;
};

// A position in the leaf chain: entry `index` of the leaf held in `leaf`.
struct LeafCursor {
  NodePage leaf;
  uint16_t index = 0;
  bool valid = false;
};

// Descends from the root to the leaf whose key range holds `key`.
Status descendToLeaf(TreeReader& reader, const uint8_t* key, size_t length, NodePage* leaf);

// Positions *cursor at the smallest key. *found false for an empty tree.
Status seekFirst(TreeReader& reader, LeafCursor* cursor, bool* found);
// Positions *cursor at the first key >= key (> key when `after`).
// *found false when there is none.
Status seekKey(TreeReader& reader, const uint8_t* key, size_t length, bool after,
               LeafCursor* cursor, bool* found);
// Moves a valid cursor to the next key. *found false (and the cursor
// invalid) at the end.
Status advance(TreeReader& reader, LeafCursor* cursor, bool* found);

}  // namespace winnow::btree
