// The radix sort of key slots (see radix_sort.h).
#include "btree/radix_sort.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace winnow::btree {

namespace {

// Slots in a row, as radix sorting sees them: entries from `origin` on of
// the chunks of a class, or a block of memory.
struct ChunkedSlots {
  uint8_t* const* chunks;
  uint32_t origin;
  uint32_t shift;
  uint32_t mask;
  size_t slot;
  uint8_t* at(uint32_t i) const {
    uint32_t e = origin + i;
    return chunks[e >> shift] + static_cast<size_t>(e & mask) * slot;
  }
};

struct FlatSlots {
  uint8_t* base;
  size_t slot;
  uint8_t* at(uint32_t i) const { return base + static_cast<size_t>(i) * slot; }
};

// Moves `count` slots from `from` to `to`, stably, in the order of key byte
// `byte`; `start` holds where each byte value's slots begin.
template <uint32_t W, typename From, typename To>
void scatterByByte(From from, To to, uint32_t count, uint32_t byte, uint32_t* start) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* slot = from.at(i);
    uint32_t at = start[slot[byte]]++;
    std::memcpy(to.at(at), slot, W + sizeof(uint32_t));
  }
}

void startsOf(const uint32_t* counts, uint32_t* start) {
  uint32_t sum = 0;
  for (int v = 0; v < 256; ++v) {
    start[v] = sum;
    sum += counts[v];
  }
}

// Sorts `count` slots held in `slots` by their key bytes from `first` on,
// least significant byte first, with `spare` as room for as many; a byte
// that is the same in every key costs no pass. True when the sorted slots
// ended in `spare`.
template <uint32_t W, typename Slots, typename Spare>
bool lsdSort(Slots slots, Spare spare, uint32_t count, uint32_t first) {
  if (count < 2) return false;
  uint32_t counts[W][256] = {};
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* key = slots.at(i);
    for (uint32_t b = first; b < W; ++b) ++counts[b][key[b]];
  }
  bool inSpare = false;
  for (uint32_t b = W; b-- > first;) {
    if (*std::max_element(counts[b], counts[b] + 256) == count) continue;
    uint32_t start[256];
    startsOf(counts[b], start);
    if (inSpare) {
      scatterByByte<W>(spare, slots, count, b, start);
    } else {
      scatterByByte<W>(slots, spare, count, b, start);
    }
    inSpare = !inSpare;
  }
  return inSpare;
}

// Slots sorted by radix: the chunks of a class and a block of spare memory
// of as many slots, entry i at the same index in both.
template <uint32_t W>
class RadixSorter {
 public:
  RadixSorter(const ChunkedSlots& chunks, uint8_t* spare) : chunks_(chunks), spare_(spare) {}

  // Sorts entries [0, count), which are in the chunks, into the chunks.
  void sort(uint32_t count) { sortRange(false, 0, count, 0); }

 private:
  // Groups of at most this many slots are sorted with the rest of their
  // bytes at once: both copies of a group stay in the cache.
  static constexpr uint32_t kCachedGroup = 8192;

  ChunkedSlots chunksAt(uint32_t lo) const {
    ChunkedSlots c = chunks_;
    c.origin = lo;
    return c;
  }
  FlatSlots spareAt(uint32_t lo) const {
    return FlatSlots{spare_ + static_cast<size_t>(lo) * chunks_.slot, chunks_.slot};
  }

  // Entries [lo, lo + n), in the spare room or in the chunks, agree in
  // their bytes before `byte`; sorts them by the rest into the chunks.
  void sortRange(bool inSpare, uint32_t lo, uint32_t n, uint32_t byte) {
    if (n < 2 || byte == W) {
      if (inSpare) copy(spareAt(lo), chunksAt(lo), n);
      return;
    }
    if (n <= kCachedGroup) {
      bool movedOver = inSpare ? lsdSort<W>(spareAt(lo), chunksAt(lo), n, byte)
                               : lsdSort<W>(chunksAt(lo), spareAt(lo), n, byte);
      if (inSpare != movedOver) copy(spareAt(lo), chunksAt(lo), n);
      return;
    }
    // Split by this byte into groups, each sorted on its own.
    uint32_t counts[256] = {};
    if (inSpare) {
      countByte(spareAt(lo), n, byte, counts);
    } else {
      countByte(chunksAt(lo), n, byte, counts);
    }
    if (*std::max_element(counts, counts + 256) == n) {
      sortRange(inSpare, lo, n, byte + 1);
      return;
    }
    uint32_t start[256];
    startsOf(counts, start);
    if (inSpare) {
      scatterByByte<W>(spareAt(lo), chunksAt(lo), n, byte, start);
    } else {
      scatterByByte<W>(chunksAt(lo), spareAt(lo), n, byte, start);
    }
    uint32_t at = lo;
    for (int v = 0; v < 256; ++v) {
      if (counts[v] == 0) continue;
      sortRange(!inSpare, at, counts[v], byte + 1);
      at += counts[v];
    }
  }

  template <typename Slots>
  static void countByte(Slots slots, uint32_t n, uint32_t byte, uint32_t* counts) {
    for (uint32_t i = 0; i < n; ++i) ++counts[slots.at(i)[byte]];
  }
  template <typename From, typename To>
  static void copy(From from, To to, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) std::memcpy(to.at(i), from.at(i), W + sizeof(uint32_t));
  }

  ChunkedSlots chunks_;
  uint8_t* spare_;
};
template <uint32_t W>
void sortWidth(const SlotChunks& slots, uint32_t count, uint8_t* spare) {
  const uint32_t entries = 1u << slots.shift;
  ChunkedSlots chunked{slots.chunks, 0, slots.shift, entries - 1, W + sizeof(uint32_t)};
  RadixSorter<W>(chunked, spare).sort(count);
}

}  // namespace

void radixSortSlots(const SlotChunks& slots, uint32_t count, uint8_t* spare) {
  switch (slots.width) {
    case 8:
      sortWidth<8>(slots, count, spare);
      break;
    case 16:
      sortWidth<16>(slots, count, spare);
      break;
    default:
      sortWidth<32>(slots, count, spare);
      break;
  }
}

}  // namespace winnow::btree
