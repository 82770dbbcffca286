// The keys added to an index and not yet written to its file.
//
// Built for the bulk case, millions of short keys: a key is kept in a fixed
// slot of its length class (up to 8, 16 or 32 bytes, zero-padded) together
// with its record offset, so an 8-byte NameKey costs 12 bytes; slots live in
// chunks of 262144 that never move. Duplicates are found at once through an
// open-addressing hash table, kept at most half full, of 8-byte places (the
// top 32 bits of the key's hash, which also choose the place, and a slot
// reference) with a tag byte per place beside them. A lookup reads the
// small array of tags, a place only when a tag matches and a slot only when
// the 32 bits do. Because a place carries the bits that chose it, doubling
// the table walks the old one in order and writes the new one almost in
// order, without reading a slot. At about 2,000,000 keys the set holds some
// 31.5 bytes per key; the most it held, while the table doubled at 1,048,576
// keys with both tables, comes to 34.6 bytes per key of the 2,000,000.
//
// To write the keys out, sortForWriting() drops the hash table and sorts
// the 8-byte class whole with a radix sort (radix_sort.h; a second set of chunks, for as
// long as the sort runs), and every chunk of the longer classes on its own;
// a Cursor then merges the sorted runs into key order. After a failed
// write, reindex() rebuilds the table so that adding can go on.
//
// Keys are byte strings of 0 to kMaxKeyLength bytes without a zero byte
// (the zero padding relies on it); the caller checks this. Memory comes from
// env()->allocZeroed: when it runs out, add() says so and the set is as
// before.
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
  static constexpr uint32_t kMinTable = 1024;

  static constexpr int kMaxTableBits = 32;  // the bits a place keeps choose it

  struct Class {
    std::vector<uint8_t*> chunks;
    uint32_t count = 0;
    bool sortedWhole = false;  // after sortForWriting(): one run, not one a chunk
  };

  // The hash table: a tag byte a place, read first, and the places.
  struct Table {
    uint8_t* tags = nullptr;  // 0: an empty place
    uint64_t* places = nullptr;
    size_t size = 0;  // 1 << bits, or 0
    int bits = 0;
  };

  static int classOf(size_t length);
  static uint32_t widthOf(int cls);
  static uint64_t hashSlot(const uint8_t* padded, uint32_t width);
  const uint8_t* slotAt(uint32_t ref) const;
  bool growTable();
  bool rebuildTable();
  bool allocTable(int bits, Table* out);
  void freeTable();
  void place(uint64_t entry);
  bool radixSortClass(int cls);
  void* alloc(size_t bytes);
  void release(void* block, size_t bytes);

  Class classes_[kClasses];
  size_t size_ = 0;
  // A place: the top 32 bits of the key's hash above, the slot reference
  // plus one (class << kClassShift | entry number) below.
  Table table_;
  bool indexed_ = true;  // the table describes every key
  size_t bytesHeld_ = 0;
  size_t peakBytes_ = 0;
};

}  // namespace winnow::btree
