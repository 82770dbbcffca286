// The keys added to an index and not yet written to its file.
//
// Built for the bulk case, millions of short keys: a key is kept in a fixed
// slot of its length class (up to 8, 16 or 32 bytes, zero-padded) together
// with its record offset, so an 8-byte NameKey costs 12 bytes; slots live in
// chunks of 262144 that never move. Duplicates are found at once through an
// open-addressing hash table of 4-byte places (a slot reference) with a tag
// byte per place beside them (8 bits of the key's hash). A lookup reads the
// small array of tags, and a place and its slot only when a tag matches.
// The table is kept between half and four fifths full; it is any size, the
// top bits of a hash scaled to it choosing a key's home, so that it grows
// by half again, not by doubling. To grow, it is let go and built anew from
// the slots, so that two tables are never held at once: at most
// 12 + 10 bytes a key, the same whatever the number of keys (about 21.5 at
// the 1,026,472 keys of a 1,000,000-user board).
//
// To write the keys out, sortForWriting() sorts each chunk of the 8-byte
// class with a radix sort (radix_sort.h; the hash table's memory, or one
// spare chunk, as room for as long as the sort runs) and every chunk of the
// longer classes with std::sort, then drops the hash table; a Cursor then
// merges the sorted chunks into key order. After a failed write, reindex()
// rebuilds the table so that adding can go on.
//
// Keys are byte strings of 0 to kMaxKeyLength bytes without a zero byte
// (the zero padding relies on it); the caller checks this. Memory comes from
// env()->allocZeroed: when it runs out, add() says so and the keys are as
// before (the table may be gone until a later add() or reindex() builds
// it again; find() is false meanwhile).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace winnow::btree {

class KeySet {
 public:
  enum class Add { kAdded, kDuplicate, kNoMemory };

  KeySet() = default;
  ~KeySet();
  KeySet(const KeySet&) = delete;
  KeySet& operator=(const KeySet&) = delete;

  // Adds a key with its value unless the set holds it already.
  Add add(const uint8_t* key, size_t length, uint32_t value);
  // Whether the set holds the key; its value into *value.
  bool find(const uint8_t* key, size_t length, uint32_t* value) const;
  // Starts fetching what add() or find() of the key will read first, so
  // that the work in between overlaps the wait for memory. Changes nothing.
  void prefetch(const uint8_t* key, size_t length) const;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Releases every key and all memory.
  void clear();

  // Sorts the keys for a Cursor and releases the hash table. Until
  // reindex() or clear(), add() rebuilds the table first and find() is false.
  void sortForWriting();
  // Rebuilds the hash table. False when memory ran out (add() tries again).
  bool reindex();

  // Memory held now, and the most held at one time since the last clear().
  size_t bytesHeld() const { return bytesHeld_; }
  size_t peakBytes() const { return peakBytes_; }

  // Every key in increasing order, after sortForWriting().
  class Cursor {
   public:
    explicit Cursor(const KeySet& set);
    // The next key; false at the end. The key stays valid while the set is
    // not changed.
    bool next(const uint8_t** key, size_t* length, uint32_t* value);

   private:
    // Sorted slots of one class: entries [first, last) of its chunks.
    struct Run {
      const uint8_t* at;
      const uint8_t* end;  // of the slots in the chunk of `at`
      uint32_t width;
      uint64_t head;  // the first 8 bytes at `at`, big-endian: most comparisons end here
      uint8_t* const* chunks;
      size_t chunk;          // the chunk of `at`
      size_t lastChunk;      // the chunk of the run's last slot
      uint32_t lastEntries;  // slots of the run in its last chunk
    };
    bool less(const Run& a, const Run& b) const;
    void siftDown(size_t i);
    std::vector<Run> heap_;
  };

 private:
  static constexpr int kClasses = 3;
  static constexpr uint32_t kChunkShift = 18;
  static constexpr uint32_t kChunkEntries = 1u << kChunkShift;
  static constexpr uint32_t kClassShift = 30;

  static constexpr int kMaxTableBits = 32;  // the top 32 bits of a hash choose a home

  struct Class {
    std::vector<uint8_t*> chunks;
    uint32_t count = 0;
    bool sortedWhole = false;  // after sortForWriting(): one run, not one a chunk
  };

  // The hash table: a tag byte a place, read first, and the places.
  struct Table {
    uint8_t* tags = nullptr;     // 0: an empty place
    uint32_t* places = nullptr;  // the slot reference plus one
    size_t size = 0;             // places, or 0
  };

  static int classOf(size_t length);
  static uint32_t widthOf(int cls);
  static uint64_t hashSlot(const uint8_t* padded, uint32_t width);
  const uint8_t* slotAt(uint32_t ref) const;
  bool growTable();
  bool rebuildTable();
  bool allocTable(size_t places, Table* out);
  void freeTable();
  void place(uint64_t hash, uint32_t ref);
  bool radixSortChunks(int cls);
  void* alloc(size_t bytes);
  void release(void* block, size_t bytes);

  Class classes_[kClasses];
  size_t size_ = 0;
  // A slot reference: class << kClassShift | entry number.
  Table table_;
  bool indexed_ = true;  // the table describes every key
  size_t bytesHeld_ = 0;
  size_t peakBytes_ = 0;
};

}  // namespace winnow::btree
