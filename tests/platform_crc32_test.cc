// The CRC-32 of the system's files: the value zlib gives, for any length
// and any split into pieces.
#include "platform/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace winnow {
namespace {

std::vector<uint8_t> patterned(size_t length) {
  std::vector<uint8_t> bytes(length);
  uint32_t x = 2463534242u;
  for (uint8_t& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

uint32_t zlibCrc(const std::vector<uint8_t>& bytes) {
  return static_cast<uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

TEST(Crc32Test, KnownValues) {
  EXPECT_EQ(crc32Update(0, "", 0), 0u);
  EXPECT_EQ(crc32Update(0, "123456789", 9), 0xCBF43926u);
}

TEST(Crc32Test, SameAsZlibForEveryLengthAndSplit) {
  // Lengths around the widths a folding CRC works in, and a compact
  // record's batch as the pass writes it.
  for (size_t length : {1u, 3u, 15u, 16u, 17u, 63u, 64u, 65u, 255u, 1266u, 4096u, 324096u}) {
    const std::vector<uint8_t> bytes = patterned(length);
    const uint32_t expected = zlibCrc(bytes);
    EXPECT_EQ(crc32Update(0, bytes.data(), bytes.size()), expected) << length;
    for (size_t split : {size_t{0}, size_t{1}, length / 3, length - 1}) {
      const uint32_t first = crc32Update(0, bytes.data(), split);
      EXPECT_EQ(crc32Update(first, bytes.data() + split, length - split), expected)
          << length << " split at " << split;
    }
  }
}

}  // namespace
}  // namespace winnow
