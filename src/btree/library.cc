// What the library offers beyond its public operations (see library.h),
// over the same handle table as the operations.
#include "btree/library.h"

#include "btree/handles.h"
#include "btree/index.h"

namespace winnow::btree {

bool indexStats(BHandle library, BHandle index, IndexStats* out) {
  IndexObject* ix = libraryOf(library) ? indexOf(library, index) : nullptr;
  if (ix == nullptr) return false;
  out->pagesRead = ix->index->pagesRead();
  out->pendingKeys = ix->index->pendingKeys().size();
  out->memoryBytes = ix->index->pendingKeys().bytesHeld();
  out->peakMemoryBytes = ix->index->pendingKeys().peakBytes();
  return true;
}

bool prefetchKey(BHandle library, BHandle key, BHandle index) {
  KeyObject* k = keyOf(key);
  IndexObject* ix = libraryOf(library) ? indexOf(library, index) : nullptr;
  if (k == nullptr || k->library != library || ix == nullptr || !k->hasText) return false;
  ix->index->prefetch(k->text, k->length);
  return true;
}

}  // namespace winnow::btree
