// The OldNewIndex of a run, and its one owner.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "msgbase/last_read.h"

namespace winnow {

// One signed 32-bit entry per whole record of the old "Users", in file
// order: the record's position in "Users.New" counted from 0, or -1 for a
// dropped user. The memory comes from env() zero-filled and goes back when
// the owner goes; the run's table is made once, filled by the packing pass,
// then handed to the journal, and everything that reads it gets view().
class OldNewIndex {
 public:
  OldNewIndex() = default;
  // A table holding `entries` (for tests and journals built by hand).
  OldNewIndex(std::initializer_list<int32_t> entries);
  ~OldNewIndex();
  OldNewIndex(OldNewIndex&& other) noexcept;
  OldNewIndex& operator=(OldNewIndex&& other) noexcept;
  // A copy (of a journal read back, say) that cannot have its memory is
  // empty; the run itself only ever moves its table.
  OldNewIndex(const OldNewIndex& other);
  OldNewIndex& operator=(const OldNewIndex& other);

  // Replaces the table with `entries` zero entries. False when the memory
  // cannot be had (the table is then empty); no entries need none.
  bool allocate(uint32_t entries);

  bool empty() const { return entries_ == 0; }
  uint32_t size() const { return entries_; }
  int32_t* data() { return table_; }
  const int32_t* data() const { return table_; }
  int32_t* begin() { return table_; }
  int32_t* end() { return table_ + entries_; }
  const int32_t* begin() const { return table_; }
  const int32_t* end() const { return table_ + entries_; }
  int32_t operator[](uint32_t k) const { return table_[k]; }

  // The table as the renumbering reads it, with the pass's counts.
  NewPositions view(uint32_t readCount, uint32_t keptCount) const {
    return NewPositions{table_, entries_, readCount, keptCount};
  }

  bool operator==(const OldNewIndex& other) const;

 private:
  void release();

  int32_t* table_ = nullptr;
  uint32_t entries_ = 0;
};

}  // namespace winnow
