// The in-memory key set of an index (see key_set.h).
#include "btree/key_set.h"

#include <algorithm>
#include <cstring>

#include "btree/format.h"
#include "btree/radix_sort.h"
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
  bool operator()(const Slot<W>& a, const Slot<W>& b) const {
    return compareWords(a.key, b.key, W) < 0;
  }
};

template <uint32_t W>
void sortChunk(uint8_t* chunk, uint32_t entries) {
  Slot<W>* first = reinterpret_cast<Slot<W>*>(chunk);
  std::sort(first, first + entries, SlotLess<W>());
}

size_t keyLength(const uint8_t* padded, uint32_t width) {
  if (padded[width - 1] != 0) return width;  // a key that fills its slot, the usual one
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

namespace {

// The tag of a key's place, never 0: low bits of its hash, apart from the
// top bits that choose the place.
uint8_t tagOf(uint64_t hash) {
  const auto t = static_cast<uint8_t>(hash);
  return t == 0 ? 1 : t;
}

// The home of a hash in a table of `size` places: the top 32 bits scaled
// to the size, which need not be a power of two.
size_t homeOf(uint64_t hash, size_t size) {
  return static_cast<size_t>(((hash >> 32) * size) >> 32);
}

// The places a table of at least `keys` keys needs: no more than four in
// five full, so that a probe stays short. A new table starts half full, so
// that it grows by half again before it is rebuilt.
constexpr size_t kMinTable = 1024;
size_t placesFor(size_t keys) { return std::max<size_t>(kMinTable, keys * 2); }
bool overFull(size_t keys, size_t places) { return keys * 5 > places * 4; }

}  // namespace

bool KeySet::allocTable(size_t places, Table* out) {
  out->tags = static_cast<uint8_t*>(alloc(places));
  out->places = static_cast<uint32_t*>(alloc(places * sizeof(uint32_t)));
  if (out->tags == nullptr || out->places == nullptr) {
    release(out->tags, places);
    release(out->places, places * sizeof(uint32_t));
    *out = Table();
    return false;
  }
  out->size = places;
  return true;
}

void KeySet::freeTable() {
  release(table_.tags, table_.size);
  release(table_.places, table_.size * sizeof(uint32_t));
  table_ = Table();
}

void KeySet::place(uint64_t hash, uint32_t ref) {
  size_t i = homeOf(hash, table_.size);
  while (table_.tags[i] != 0) i = i + 1 == table_.size ? 0 : i + 1;
  table_.tags[i] = tagOf(hash);
  table_.places[i] = ref + 1;
}

// A table for every key and one more, built from the slots. The old table
// is let go first, so the two are never held together: the memory of the
// set is the slots and one table. When the new one cannot be had, the set
// has no table until a later add() builds one (find() says no meanwhile).
bool KeySet::growTable() { return rebuildTable(); }

bool KeySet::rebuildTable() {
  const size_t places = placesFor(size_ + 1);
  if (places > (size_t{1} << kMaxTableBits)) return false;
  freeTable();
  indexed_ = false;
  if (!allocTable(places, &table_)) return false;
  for (int cls = 0; cls < kClasses; ++cls) {
    const uint32_t width = widthOf(cls);
    for (uint32_t e = 0; e < classes_[cls].count; ++e) {
      const uint32_t ref = (static_cast<uint32_t>(cls) << kClassShift) | e;
      place(hashSlot(slotAt(ref), width), ref);
    }
  }
  indexed_ = true;
  return true;
}

KeySet::Add KeySet::add(const uint8_t* key, size_t length, uint32_t value) {
  // When a table cannot be had, this key is refused for want of memory and
  // a later add() tries again.
  if ((!indexed_ || overFull(size_ + 1, table_.size)) && !growTable()) return Add::kNoMemory;
  int cls = classOf(length);
  uint32_t width = widthOf(cls);
  uint8_t padded[kMaxKeyLength];
  uint64_t hash;
  if (length == 8) {
    // The common key (a NameKey), without a copy of variable length.
    std::memcpy(padded, key, 8);
    hash = hashSlot(padded, 8);
  } else {
    std::memset(padded, 0, sizeof padded);
    std::memcpy(padded, key, length);
    hash = hashSlot(padded, width);
  }
  const uint8_t tag = tagOf(hash);
  size_t i = homeOf(hash, table_.size);
  // The place is written when the key is new: fetched now, it comes in
  // while the tags are read, not after.
  __builtin_prefetch(table_.places + i, 1);
  for (; table_.tags[i] != 0; i = i + 1 == table_.size ? 0 : i + 1) {
    if (table_.tags[i] != tag) continue;
    const uint32_t ref = table_.places[i] - 1;
    if (static_cast<int>(ref >> kClassShift) == cls && equalWords(slotAt(ref), padded, width)) {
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
  table_.tags[i] = tag;
  table_.places[i] = ((static_cast<uint32_t>(cls) << kClassShift) | entry) + 1;
  return Add::kAdded;
}

void KeySet::prefetch(const uint8_t* key, size_t length) const {
  if (length != 8 || !indexed_ || table_.size == 0) return;
  uint64_t hash = hashSlot(key, 8);
  size_t i = homeOf(hash, table_.size);
  __builtin_prefetch(table_.tags + i);
  __builtin_prefetch(table_.places + i, 1);
}

bool KeySet::find(const uint8_t* key, size_t length, uint32_t* value) const {
  if (!indexed_ || table_.size == 0) return false;
  int cls = classOf(length);
  uint32_t width = widthOf(cls);
  uint8_t padded[kMaxKeyLength] = {};
  std::memcpy(padded, key, length);
  uint64_t hash = hashSlot(padded, width);
  const uint8_t tag = tagOf(hash);
  for (size_t i = homeOf(hash, table_.size); table_.tags[i] != 0;
       i = i + 1 == table_.size ? 0 : i + 1) {
    if (table_.tags[i] != tag) continue;
    const uint32_t ref = table_.places[i] - 1;
    if (static_cast<int>(ref >> kClassShift) == cls) {
      const uint8_t* slot = slotAt(ref);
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
    for (uint8_t* chunk : classes_[cls].chunks)
      release(chunk, kChunkEntries * slotSize(widthOf(cls)));
    classes_[cls].chunks.clear();
    classes_[cls].count = 0;
    classes_[cls].sortedWhole = false;
  }
  size_ = 0;
  indexed_ = true;
  peakBytes_ = bytesHeld_;
}

// Sorts each chunk of the 8-byte class by radix, with the memory of the
// hash table as the spare room for one chunk where it is large enough (a
// spare chunk is had otherwise): the chunks then merge as runs in the
// Cursor. (A spare as large as the class, to sort it whole, would double
// the memory of the keys at the moment the set is largest.) False, nothing
// changed, without spare room.
bool KeySet::radixSortChunks(int cls) {
  Class& c = classes_[cls];
  const uint32_t width = widthOf(cls);
  const size_t need = static_cast<size_t>(std::min(kChunkEntries, c.count)) * slotSize(width);
  uint8_t* spare = reinterpret_cast<uint8_t*>(table_.places);
  size_t held = 0;
  if (spare == nullptr || need > table_.size * sizeof(uint32_t)) {
    spare = static_cast<uint8_t*>(alloc(need));
    if (spare == nullptr) return false;
    held = need;
  }
  for (size_t k = 0; k < c.chunks.size(); ++k) {
    const uint32_t entries =
        std::min(kChunkEntries, c.count - static_cast<uint32_t>(k << kChunkShift));
    radixSortSlots(SlotChunks{c.chunks.data() + k, kChunkShift, width}, entries, spare);
  }
  release(held != 0 ? spare : nullptr, held);
  return true;
}

void KeySet::sortForWriting() {
  indexed_ = false;
  for (int cls = 0; cls < kClasses; ++cls) {
    Class& c = classes_[cls];
    c.sortedWhole = false;
    if (cls == 0 && c.count != 0 && radixSortChunks(cls)) continue;
    for (size_t k = 0; k < c.chunks.size(); ++k) {
      uint32_t entries = std::min(kChunkEntries, c.count - static_cast<uint32_t>(k << kChunkShift));
      switch (cls) {
        case 0:
          sortChunk<8>(c.chunks[k], entries);
          break;
        case 1:
          sortChunk<16>(c.chunks[k], entries);
          break;
        default:
          sortChunk<32>(c.chunks[k], entries);
          break;
      }
    }
  }
  // Nothing finds keys while they are written.
  freeTable();
}

bool KeySet::reindex() { return indexed_ || rebuildTable(); }

KeySet::Cursor::Cursor(const KeySet& set) {
  for (int cls = 0; cls < kClasses; ++cls) {
    const Class& c = set.classes_[cls];
    uint32_t width = widthOf(cls);
    auto entriesIn = [&](size_t k) {
      return std::min(kChunkEntries, c.count - static_cast<uint32_t>(k << kChunkShift));
    };
    if (c.count == 0) continue;
    size_t last = (c.count - 1) >> kChunkShift;
    // One run of the whole class, or one a chunk.
    for (size_t k = 0; k <= last; k = c.sortedWhole ? last + 1 : k + 1) {
      size_t runLast = c.sortedWhole ? last : k;
      uint32_t entries = entriesIn(k);
      heap_.push_back(Run{c.chunks[k], c.chunks[k] + entries * slotSize(width), width,
                          loadBigEndian64(c.chunks[k]), c.chunks.data(), k, runLast,
                          entriesIn(runLast)});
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
  if (top.at == top.end && top.chunk != top.lastChunk) {
    // The run goes on in the class's next chunk.
    ++top.chunk;
    top.at = top.chunks[top.chunk];
    uint32_t entries = top.chunk == top.lastChunk ? top.lastEntries : kChunkEntries;
    top.end = top.at + static_cast<size_t>(entries) * slotSize(top.width);
  }
  if (top.at != top.end) {
    top.head = loadBigEndian64(top.at);
  } else {
    heap_[0] = heap_.back();
    heap_.pop_back();
  }
  if (heap_.size() > 1) siftDown(0);
  return true;
}

}  // namespace winnow::btree
