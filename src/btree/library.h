// What the library shows of an open index beyond its public operations, for
// the diagnostic tool, the tests and the benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "btree/bplus.h"

namespace winnow::btree {

struct IndexStats {
  uint64_t pagesRead = 0;        // pages read from the file since the open
  size_t pendingKeys = 0;        // keys added and not yet written
  size_t memoryBytes = 0;        // memory held for the pending keys
  size_t peakMemoryBytes = 0;    // the most held at one time for them
};

// Fills *out for an open index. False when a handle is not valid.
bool indexStats(BHandle library, BHandle index, IndexStats* out);

}  // namespace winnow::btree
