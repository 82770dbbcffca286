// The owner of the OldNewIndex.
#include "board/old_new_index.h"

#include <algorithm>
#include <utility>

#include "platform/env.h"

namespace winnow {

// Owns one block from env() at a time, paired with its entry count; null and 0 together mean
// empty. List construction and copying get their block through allocate(), which drops the old
// table first, while moves hand the block over and leave the source empty.
OldNewIndex::OldNewIndex(std::initializer_list<int32_t> entries) {
  if (allocate(static_cast<uint32_t>(entries.size()))) {
    std::copy(entries.begin(), entries.end(), table_);
  }
}

OldNewIndex::~OldNewIndex() { release(); }

OldNewIndex::OldNewIndex(OldNewIndex&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), entries_(std::exchange(other.entries_, 0)) {}

OldNewIndex& OldNewIndex::operator=(OldNewIndex&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::exchange(other.table_, nullptr);
    entries_ = std::exchange(other.entries_, 0);
  }
  return *this;
}

// The member initializers have already made this object empty, so the release() inside the
// assignment has nothing to free.
OldNewIndex::OldNewIndex(const OldNewIndex& other) { *this = other; }

OldNewIndex& OldNewIndex::operator=(const OldNewIndex& other) {
  // The self test must come first: allocate() frees the current table, which in a self-copy is
  // also the source.
  if (this != &other && allocate(other.entries_)) {
    std::copy(other.begin(), other.end(), table_);
  }
  return *this;
}

bool OldNewIndex::allocate(uint32_t entries) {
  release();
  if (entries == 0) return true;
  // A request for 0 bytes would fail; a table of no entries needs none.
  void* table = env()->allocZeroed(size_t{entries} * sizeof(int32_t));
  if (table == nullptr) return false;
  table_ = static_cast<int32_t*>(table);
  entries_ = entries;
  return true;
}

bool OldNewIndex::operator==(const OldNewIndex& other) const {
  // With both ends given, lengths count too: {0, -1} differs from {0, -1, 1}, and two empty tables
  // are equal.
  return std::equal(begin(), end(), other.begin(), other.end());
}

void OldNewIndex::release() {
  if (table_ != nullptr) env()->freeMemory(table_);
  // Cleared so that a second release(), such as the destructor's after a failed allocate(), does
  // not free the block again.
  table_ = nullptr;
  entries_ = 0;
}

}  // namespace winnow
