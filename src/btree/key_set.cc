// The in-memory key set of an index (see key_set.h).
#include "btree/key_set.h"

#include <algorithm>
#include <cstring>

#include "btree/format.h"
#include "platform/env.h"

namespace winnow::btree {

namespace {

constexpr uint32_t kWidths[] = {8, 16, 32};
static_assert(kWidths[2] == kMaxKeyLength);

// A slot: the zero-padded key, then its value in host order.
template <uint32_t W>
struct Slot {
  uint8_t key[W];
  uint32_t value;
};
static_assert(sizeof(Slot<8>) == 12 && sizeof(Slot<16>) == 20 && sizeof(Slot<32>) == 36);

size_t slotSize(uint32_t width) { return width + sizeof(uint32_t); }

uint64_t loadBigEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Zero padding sorts right only because keys hold no zero byte: the padded
// bytes of a shorter key are below any byte of a longer one.
// Compares zero-padded keys of one width as big-endian words: byte-wise
// order, without a call per comparison.
int compareWords(const uint8_t* a, const uint8_t* b, uint32_t width) {
  for (uint32_t i = 0; i < width; i += 8) {
    uint64_t x = loadBigEndian64(a + i);
    uint64_t y = loadBigEndian64(b + i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool equalWords(const uint8_t* a, const uint8_t* b, uint32_t width) {
  for (uint32_t i = 0; i < width; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return false;
  }
  return true;
}

template <uint32_t W>
struct SlotLess {
  bool operator()(const Slot<W>& a, const Slot<W>& b) const { return compareWords(a.key, b.key, W) < 0; }
};

template <uint32_t W>
void sortChunk(uint8_t* chunk, uint32_t entries) {
  Slot<W>* first = reinterpret_cast<Slot<W>*>(chunk);
  std::sort(first, first + entries, SlotLess<W>());
}

size_t keyLength(const uint8_t* padded, uint32_t width) {
  const void* zero = std::memchr(padded, 0, width);
  return zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - padded) : width;
}

// Keys of different classes: equal leading bytes make the narrower one the
// smaller, for a key of the wider class is longer than the narrower width.
int compareSlots(const uint8_t* a, uint32_t aWidth, const uint8_t* b, uint32_t bWidth) {
  int c = compareWords(a, b, std::min(aWidth, bWidth));
  if (c != 0 || aWidth == bWidth) return c;
  return aWidth < bWidth ? -1 : 1;
}

}  // namespace

KeySet::~KeySet() { clear(); }

int KeySet::classOf(size_t length) { return length <= 8 ? 0 : (length <= 16 ? 1 : 2); }
uint32_t KeySet::widthOf(int cls) { return kWidths[cls]; }

uint64_t KeySet::hashSlot(const uint8_t* padded, uint32_t width) {
  uint64_t h = width;
  for (uint32_t i = 0; i < width; i += 8) {
    uint64_t word;
    std::memcpy(&word, padded + i, 8);
    h = (h ^ word) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 32;
  }
  // The finaliser of MurmurHash3: every input bit reaches the top and bottom.
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

void* KeySet::alloc(size_t bytes) {
  void* block = env()->allocZeroed(bytes);
  if (block != nullptr) {
    bytesHeld_ += bytes;
    peakBytes_ = std::max(peakBytes_, bytesHeld_);
  }
  return block;
}

void KeySet::release(void* block, size_t bytes) {
  if (block == nullptr) return;
  env()->freeMemory(block);
  bytesHeld_ -= bytes;
}

const uint8_t* KeySet::slotAt(uint32_t ref) const {
  int cls = static_cast<int>(ref >> kClassShift);
  uint32_t entry = ref & ((1u << kClassShift) - 1);
  return classes_[cls].chunks[entry >> kChunkShift] +
         static_cast<size_t>(entry & (kChunkEntries - 1)) * slotSize(widthOf(cls));
}

bool KeySet::allocTable(size_t capacity) {
  uint8_t* tags = static_cast<uint8_t*>(alloc(capacity));
  uint32_t* refs = static_cast<uint32_t*>(alloc(capacity * sizeof(uint32_t)));
  if (tags == nullptr || refs == nullptr) {
    release(tags, capacity);
    release(refs, capacity * sizeof(uint32_t));
    return false;
  }
  tags_ = tags;
  refs_ = refs;
  tableSize_ = capacity;
  return true;
}

void KeySet::freeTable() {
  release(tags_, tableSize_);
  release(refs_, tableSize_ * sizeof(uint32_t));
  tags_ = nullptr;
  refs_ = nullptr;
  tableSize_ = 0;
}

void KeySet::place(uint32_t ref, uint64_t hash) {
  size_t mask = tableSize_ - 1;
  size_t i = hash & mask;
  while (tags_[i] != 0) i = (i + 1) & mask;
  tags_[i] = static_cast<uint8_t>((hash >> 57) + 1);
  refs_[i] = ref;
}

bool KeySet::growTable() {
  size_t wanted = std::max<size_t>(kMinTable, tableSize_ * 2);
  while (wanted < (size_ + 1) * 2) wanted *= 2;
  // The old table goes first: the slots, not the table, are the record of
  // the keys, and not holding both tables at once keeps the peak down.
  size_t previous = tableSize_;
  freeTable();
  indexed_ = false;
  if (!allocTable(wanted) && (previous == 0 || !allocTable(previous))) return false;
  for (int cls = 0; cls < kClasses; ++cls) {
    for (uint32_t e = 0; e < classes_[cls].count; ++e) {
      uint32_t ref = (static_cast<uint32_t>(cls) << kClassShift) | e;
      place(ref, hashSlot(slotAt(ref), widthOf(cls)));
    }
  }
  indexed_ = true;
  return tableSize_ >= (size_ + 1) * 2;
}

KeySet::Add KeySet::add(const uint8_t* key, size_t length, uint32_t value) {
  // When growing fails, the table keeps its old size where it can (so
  // find() still works) and this key is refused for want of memory.
  if ((!indexed_ || (size_ + 1) * 2 > tableSize_) && !growTable()) return Add::kNoMemory;
  int cls = classOf(length);
  uint32_t width = widthOf(cls);
  uint8_t padded[kMaxKeyLength] = {};
  std::memcpy(padded, key, length);
  uint64_t hash = hashSlot(padded, width);
  uint8_t tag = static_cast<uint8_t>((hash >> 57) + 1);
  size_t mask = tableSize_ - 1;
  size_t i = hash & mask;
  for (; tags_[i] != 0; i = (i + 1) & mask) {
    if (tags_[i] == tag && static_cast<int>(refs_[i] >> kClassShift) == cls &&
        equalWords(slotAt(refs_[i]), padded, width)) {
      return Add::kDuplicate;
    }
  }
  Class& c = classes_[cls];
  if (c.count >= (1u << kClassShift) - 1) return Add::kNoMemory;
  uint32_t entry = c.count;
  if ((entry >> kChunkShift) >= c.chunks.size()) {
    uint8_t* chunk = static_cast<uint8_t*>(alloc(kChunkEntries * slotSize(width)));
    if (chunk == nullptr) return Add::kNoMemory;
    c.chunks.push_back(chunk);
  }
  uint8_t* slot = c.chunks[entry >> kChunkShift] +
                  static_cast<size_t>(entry & (kChunkEntries - 1)) * slotSize(width);
  std::memcpy(slot, padded, width);
  std::memcpy(slot + width, &value, sizeof value);
  ++c.count;
  ++size_;
  tags_[i] = tag;
  refs_[i] = (static_cast<uint32_t>(cls) << kClassShift) | entry;
  return Add::kAdded;
}

bool KeySet::find(const uint8_t* key, size_t length, uint32_t* value) const {
  if (!indexed_ || tableSize_ == 0) return false;
  int cls = classOf(length);
  uint32_t width = widthOf(cls);
  uint8_t padded[kMaxKeyLength] = {};
  std::memcpy(padded, key, length);
  uint64_t hash = hashSlot(padded, width);
  uint8_t tag = static_cast<uint8_t>((hash >> 57) + 1);
  size_t mask = tableSize_ - 1;
  for (size_t i = hash & mask; tags_[i] != 0; i = (i + 1) & mask) {
    if (tags_[i] == tag && static_cast<int>(refs_[i] >> kClassShift) == cls) {
      const uint8_t* slot = slotAt(refs_[i]);
      if (equalWords(slot, padded, width)) {
        std::memcpy(value, slot + width, sizeof *value);
        return true;
      }
    }
  }
  return false;
}

void KeySet::clear() {
  freeTable();
  for (int cls = 0; cls < kClasses; ++cls) {
    for (uint8_t* chunk : classes_[cls].chunks) release(chunk, kChunkEntries * slotSize(widthOf(cls)));
    classes_[cls].chunks.clear();
    classes_[cls].count = 0;
  }
  size_ = 0;
  indexed_ = true;
  peakBytes_ = bytesHeld_;
}

void KeySet::sortForWriting() {
  freeTable();
  indexed_ = false;
  for (int cls = 0; cls < kClasses; ++cls) {
    const Class& c = classes_[cls];
    for (size_t k = 0; k < c.chunks.size(); ++k) {
      uint32_t entries = std::min(kChunkEntries, c.count - static_cast<uint32_t>(k << kChunkShift));
      switch (cls) {
        case 0: sortChunk<8>(c.chunks[k], entries); break;
        case 1: sortChunk<16>(c.chunks[k], entries); break;
        default: sortChunk<32>(c.chunks[k], entries); break;
      }
    }
  }
}

bool KeySet::reindex() { return indexed_ || growTable(); }

KeySet::Cursor::Cursor(const KeySet& set) {
  for (int cls = 0; cls < kClasses; ++cls) {
    const Class& c = set.classes_[cls];
    uint32_t width = widthOf(cls);
    for (size_t k = 0; k < c.chunks.size(); ++k) {
      uint32_t entries = std::min(kChunkEntries, c.count - static_cast<uint32_t>(k << kChunkShift));
      if (entries == 0) continue;
      heap_.push_back(Run{c.chunks[k], c.chunks[k] + entries * slotSize(width), width,
                          loadBigEndian64(c.chunks[k])});
    }
  }
  for (size_t i = heap_.size(); i-- > 0;) siftDown(i);
}

bool KeySet::Cursor::less(const Run& a, const Run& b) const {
  if (a.head != b.head) return a.head < b.head;
  return compareSlots(a.at, a.width, b.at, b.width) < 0;
}

void KeySet::Cursor::siftDown(size_t i) {
  size_t n = heap_.size();
  for (;;) {
    size_t smallest = i;
    size_t l = 2 * i + 1;
    size_t r = l + 1;
    if (l < n && less(heap_[l], heap_[smallest])) smallest = l;
    if (r < n && less(heap_[r], heap_[smallest])) smallest = r;
    if (smallest == i) return;
    std::swap(heap_[i], heap_[smallest]);
    i = smallest;
  }
}

bool KeySet::Cursor::next(const uint8_t** key, size_t* length, uint32_t* value) {
  if (heap_.empty()) return false;
  Run& top = heap_[0];
  *key = top.at;
  *length = keyLength(top.at, top.width);
  std::memcpy(value, top.at + top.width, sizeof *value);
  top.at += slotSize(top.width);
  if (top.at != top.end) top.head = loadBigEndian64(top.at);
  if (top.at == top.end) {
    heap_[0] = heap_.back();
    heap_.pop_back();
  }
  if (!heap_.empty()) siftDown(0);
  return true;
}

}  // namespace winnow::btree
