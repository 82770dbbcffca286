// Writing a whole tree to an index file, bottom-up, from sorted entries.
//
// Leaves are filled completely in key order and written as pages 1, 2, ...;
// each interior level follows the level below it; the root comes last.
// The header page is written separately (writeHeader), after the tree, so
// that a header never points at pages that are not yet written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "btree/page.h"
#include "btree/status.h"
#include "platform/env.h"

namespace winnow::btree {

// A supply of entries in strictly increasing key order.
class EntrySource {
 public:
  virtual ~EntrySource() = default;
  // The next entry, or *have false at the end. The key stays valid until
  // the next call.
  virtual Status next(const uint8_t** key, size_t* length, uint32_t* value, bool* have) = 0;
};

// Writes the tree of every entry of `source` to pages 1 and up of `file`
// and fills *out with the header that describes it. Refuses entries that
// are not in strictly increasing order.
Status writeTree(FileHandle file, EntrySource& source, Header* out);

// Writes the header page for `h` to page 0.
Status writeHeader(FileHandle file, const Header& h);

// Writes all of data at offset; a write that stops short without an error
// is reported as ENOSPC.
Status writeFully(FileHandle file, uint64_t offset, const uint8_t* data, size_t len);

}  // namespace winnow::btree
