// Every constant of the name index file format, in one place.
//
// docs/index-format.md describes the format field by field; this header is
// its single source of numbers. Nothing else in the library spells a page
// size, an offset or a magic value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace winnow::btree {

// ---- File ------------------------------------------------------------------
constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kMagic = 0x58494E57;  // the bytes "WNIX"
constexpr uint16_t kFormatVersion = 1;
constexpr uint32_t kHeaderPage = 0;     // page number of the header page
constexpr uint32_t kNoPage = 0;         // a link to no page
constexpr uint32_t kMaxKeyLength = 32;  // bytes of a key
constexpr uint32_t kMaxHeight = 16;     // levels of a tree

// ---- Every page ----------------------------------------------------------------
constexpr size_t kChecksumOffset = 4092;  // u32 CRC-32 of bytes [0, kChecksumOffset)
constexpr size_t kChecksummedBytes = kChecksumOffset;

// Page types.
constexpr uint16_t kPageTypeHeader = 1;
constexpr uint16_t kPageTypeInterior = 2;
constexpr uint16_t kPageTypeLeaf = 3;

// ---- Header page (page 0) ----------------------------------------------------
namespace header {
constexpr size_t kMagic = 0;        // u32
constexpr size_t kVersion = 4;      // u16
constexpr size_t kPageType = 6;     // u16, kPageTypeHeader
constexpr size_t kPageSize = 8;     // u32
constexpr size_t kEntryCount = 12;  // u32
constexpr size_t kRootPage = 16;    // u32, 0 when empty
constexpr size_t kHeight = 20;      // u32, 0 when empty, 1 when the root is a leaf
constexpr size_t kFirstLeaf = 24;   // u32, 0 when empty
constexpr size_t kPageCount = 28;   // u32, pages in the file, this one included
constexpr size_t kEnd = 32;         // reserved zero bytes from here to the checksum
}  // namespace header

// ---- Node pages (interior and leaf) ------------------------------------------
namespace node {
constexpr size_t kPageType = 0;                // u16, kPageTypeInterior or kPageTypeLeaf
constexpr size_t kCount = 2;                   // u16, separators or entries, at least 1
constexpr size_t kPageNo = 4;                  // u32, the page's own number
constexpr size_t kLink = 8;                    // u32, interior: child[0]; leaf: next leaf or 0
constexpr size_t kCells = 12;                  // first cell
constexpr size_t kCellsEnd = kChecksumOffset;  // cells end at or before this offset
}  // namespace node

// A cell: u8 key length, the key bytes, u32 value (child page or record offset).
constexpr size_t kCellOverhead = 1 + 4;
constexpr size_t cellSize(size_t keyLength) { return kCellOverhead + keyLength; }
constexpr size_t kCellSpace = node::kCellsEnd - node::kCells;

static_assert(kCellSpace / cellSize(8) == 313, "8-byte keys: 313 cells per page");
static_assert(kCellSpace / cellSize(kMaxKeyLength) >= 3, "an interior page needs 3 children");
static_assert(kChecksumOffset + 4 == kPageSize);
static_assert(header::kEnd <= kChecksumOffset);

// Suffix of the temporary file a changed index is written to before it is
// renamed over the index.
constexpr const char* kTemporarySuffix = ".tmp";

}  // namespace winnow::btree
