// What the library offers beyond its public operations: the state of an
// open index, for the diagnostic tool, the tests and the benchmarks, and a
// prefetch hint for the packing pass.
#pragma once

#include <cstddef>
#include <cstdint>

#include "btree/bplus.h"

namespace winnow::btree {

struct IndexStats {
  uint64_t pagesRead = 0;      // pages read from the file since the open
  size_t pendingKeys = 0;      // keys added and not yet written
  size_t memoryBytes = 0;      // memory held for the pending keys
  size_t peakMemoryBytes = 0;  // the most held at one time for them
};

// Fills *out for an open index. False when a handle is not valid.
bool indexStats(BHandle library, BHandle index, IndexStats* out);

// A hint that the key object's text (set by SETKEY) is about to be added to
// or looked up in the index: starts fetching from memory what ADDKEY or
// FINDKEY will read first, so that the caller's work in between overlaps the
// wait. Changes nothing and records nothing; false when a handle is not
// valid or the key object has no text.
bool prefetchKey(BHandle library, BHandle key, BHandle index);

}  // namespace winnow::btree
