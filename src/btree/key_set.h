// The keys added to an index and not yet written to its file.
//
// Built for the bulk case, millions of short keys: a key is kept in a fixed
// slot of its length class (up to 8, 16 or 32 bytes, zero-padded) together
// with its record offset, so an 8-byte NameKey costs 12 bytes; slots live in
// chunks of 262144 that never move. Duplicates are found at once through an
// open-addressing hash table of slot references with one tag byte per slot,
// kept at most half full. At about 2,000,000 keys the whole set holds some
// 23 bytes per key.
//
// To write the keys out, sortForWriting() sorts every chunk and drops the
// hash table; a Cursor then merges the sorted chunks into key order. After
// a failed write, reindex() rebuilds the table so that adding can go on.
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
    struct Run {
      const uint8_t* at;
      const uint8_t* end;
      uint32_t width;
      uint64_t head;  // the first 8 bytes at `at`, big-endian: most comparisons end here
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

  struct Class {
    std::vector<uint8_t*> chunks;
    uint32_t count = 0;
  };

  static int classOf(size_t length);
  static uint32_t widthOf(int cls);
  static uint64_t hashSlot(const uint8_t* padded, uint32_t width);
  const uint8_t* slotAt(uint32_t ref) const;
  bool growTable();
  bool allocTable(size_t capacity);
  void freeTable();
  void place(uint32_t ref, uint64_t hash);
  void* alloc(size_t bytes);
  void release(void* block, size_t bytes);

  Class classes_[kClasses];
  size_t size_ = 0;
  uint8_t* tags_ = nullptr;    // 0: empty slot; otherwise 1..128 from the hash
  uint32_t* refs_ = nullptr;   // class << kClassShift | entry number
  size_t tableSize_ = 0;       // a power of two, or 0
  bool indexed_ = true;        // the table describes every key
  size_t bytesHeld_ = 0;
  size_t peakBytes_ = 0;
};

}  // namespace winnow::btree
