// The radix sort of key slots against std::stable_sort of the same slots:
// random keys and the shapes that take its other paths (equal keys, keys
// that differ only at the end, a byte that is the same everywhere, groups
// above and below the size sorted in the cache, chunks of a few slots).
#include "btree/radix_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace winnow::btree {
namespace {

// Slots as plain values: the key bytes and the value, which is the slot's
// place before the sort, so that stability shows.
struct Plain {
  std::vector<uint8_t> key;
  uint32_t value;
};

// Writes key bytes for slot i of count into `key` (width bytes).
using Shape = std::function<void(std::mt19937& rng, uint32_t i, uint32_t count, uint8_t* key,
                                 uint32_t width)>;

struct SortCase {
  const char* name;
  uint32_t width;
  uint32_t count;
  uint32_t shift;
  Shape shape;
};

void randomBytes(std::mt19937& rng, uint32_t, uint32_t, uint8_t* key, uint32_t width) {
  for (uint32_t b = 0; b < width; ++b) key[b] = static_cast<uint8_t>(rng());
}

// A name-like key: 1 to width letters, zero-padded.
void paddedText(std::mt19937& rng, uint32_t, uint32_t, uint8_t* key, uint32_t width) {
  const uint32_t length = 1 + rng() % width;
  for (uint32_t b = 0; b < width; ++b)
    key[b] = b < length ? static_cast<uint8_t>('A' + rng() % 26) : 0;
}

void allEqual(std::mt19937&, uint32_t, uint32_t, uint8_t* key, uint32_t width) {
  std::memset(key, 'Q', width);
}

void lastByteOnly(std::mt19937& rng, uint32_t, uint32_t, uint8_t* key, uint32_t width) {
  std::memset(key, 'K', width);
  key[width - 1] = static_cast<uint8_t>(rng());
}

void zeroOrFull(std::mt19937& rng, uint32_t, uint32_t, uint8_t* key, uint32_t width) {
  for (uint32_t b = 0; b < width; ++b) key[b] = rng() % 2 ? 0xFF : 0x00;
}

// Big-endian counting up or down: already in order, or in reverse.
void ascending(std::mt19937&, uint32_t i, uint32_t, uint8_t* key, uint32_t width) {
  std::memset(key, 0, width);
  for (uint32_t b = 0; b < 4; ++b) key[width - 1 - b] = static_cast<uint8_t>(i >> (8 * b));
}

void descending(std::mt19937& rng, uint32_t i, uint32_t count, uint8_t* key, uint32_t width) {
  ascending(rng, count - 1 - i, count, key, width);
}

// Most keys share their first byte; the rest is random: one huge group and
// many small ones.
void skewed(std::mt19937& rng, uint32_t i, uint32_t count, uint8_t* key, uint32_t width) {
  randomBytes(rng, i, count, key, width);
  if (rng() % 10 != 0) key[0] = 'S';
}

// Few distinct keys, many copies of each.
void fewDistinct(std::mt19937& rng, uint32_t, uint32_t, uint8_t* key, uint32_t width) {
  std::memset(key, 0, width);
  key[0] = static_cast<uint8_t>('A' + rng() % 3);
  key[width / 2] = static_cast<uint8_t>('a' + rng() % 3);
}

const SortCase kCases[] = {
    {"Empty", 8, 0, 4, randomBytes},
    {"OneSlot", 8, 1, 4, randomBytes},
    {"TwoSlots", 16, 2, 4, randomBytes},
    {"Random8", 8, 5000, 6, randomBytes},
    {"Random16", 16, 5000, 6, randomBytes},
    {"Random32", 32, 5000, 6, randomBytes},
    {"PaddedText8", 8, 3000, 4, paddedText},
    {"PaddedText32", 32, 3000, 5, paddedText},
    {"AllEqual", 8, 4000, 5, allEqual},
    {"LastByteOnly", 16, 4000, 5, lastByteOnly},
    {"ZeroOrFull", 8, 4000, 3, zeroOrFull},
    {"Ascending", 8, 4000, 7, ascending},
    {"Descending", 16, 4000, 7, descending},
    {"FewDistinct", 32, 4000, 6, fewDistinct},
    {"LargeRandom8", 8, 60000, 10, randomBytes},
    {"LargeSkewed8", 8, 60000, 12, skewed},
    {"LargeAllEqual16", 16, 30000, 9, allEqual},
    {"LargeDescending8", 8, 40000, 11, descending},
    {"LargePaddedText16", 16, 40000, 8, paddedText},
    {"LargeFewDistinct8", 8, 30000, 10, fewDistinct},
};

class RadixSortTest : public ::testing::TestWithParam<SortCase> {};

TEST_P(RadixSortTest, AgreesWithStableSort) {
  const SortCase& c = GetParam();
  const size_t slot = c.width + sizeof(uint32_t);
  const uint32_t perChunk = 1u << c.shift;
  const size_t chunkCount = (c.count + perChunk - 1) / perChunk;
  std::vector<std::vector<uint8_t>> storage(chunkCount, std::vector<uint8_t>(perChunk * slot));
  std::vector<uint8_t*> chunks;
  for (auto& chunk : storage) chunks.push_back(chunk.data());

  std::mt19937 rng(static_cast<uint32_t>(c.count * 31 + c.width));
  std::vector<Plain> expected;
  for (uint32_t i = 0; i < c.count; ++i) {
    uint8_t* at = chunks[i >> c.shift] + static_cast<size_t>(i & (perChunk - 1)) * slot;
    c.shape(rng, i, c.count, at, c.width);
    std::memcpy(at + c.width, &i, sizeof i);
    expected.push_back(Plain{std::vector<uint8_t>(at, at + c.width), i});
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const Plain& a, const Plain& b) { return a.key < b.key; });

  std::vector<uint8_t> spare(std::max<size_t>(1, static_cast<size_t>(c.count) * slot), 0xEE);
  radixSortSlots(SlotChunks{chunks.data(), c.shift, c.width}, c.count, spare.data());

  for (uint32_t i = 0; i < c.count; ++i) {
    const uint8_t* at = chunks[i >> c.shift] + static_cast<size_t>(i & (perChunk - 1)) * slot;
    uint32_t value;
    std::memcpy(&value, at + c.width, sizeof value);
    ASSERT_EQ(std::vector<uint8_t>(at, at + c.width), expected[i].key) << "slot " << i;
    ASSERT_EQ(value, expected[i].value) << "slot " << i << ": values follow keys, ties keep order";
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RadixSortTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SortCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace winnow::btree
