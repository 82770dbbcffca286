// XXH64 (see hash64.h).
#include "platform/hash64.h"

#include <cstring>

namespace winnow {
namespace {

// Input is folded 32 bytes at a time into four 64-bit lanes; update() keeps an incomplete stripe
// in held_ between calls, so how the stream is cut does not matter. digest() merges the lanes,
// adds the length, mixes in the held tail and scrambles the result, all on local copies, so the
// stream can go on. The sums and products rely on unsigned wraparound modulo 2^64.
constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ULL;
constexpr uint64_t kPrime4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t kPrime5 = 0x27D4EB2F165667C5ULL;
constexpr size_t kStripe = 32;

// `bits` must be 1 to 63: 0 would shift right by 64, which is undefined.
uint64_t rotl(uint64_t v, int bits) { return (v << bits) | (v >> (64 - bits)); }

// Byte by byte, so that a big-endian host reads the same words; compilers
// turn this into one load where the host is little-endian.
inline uint64_t load64(const unsigned char* p) {
  return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24 |
         uint64_t{p[4]} << 32 | uint64_t{p[5]} << 40 | uint64_t{p[6]} << 48 | uint64_t{p[7]} << 56;
}

inline uint64_t load32(const unsigned char* p) {
  return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24;
}

inline uint64_t round(uint64_t lane, uint64_t input) {
  lane += input * kPrime2;
  lane = rotl(lane, 31);
  return lane * kPrime1;
}

uint64_t mergeLane(uint64_t hash, uint64_t lane) {
  hash ^= round(0, lane);
  return hash * kPrime1 + kPrime4;
}

inline void stripe(uint64_t* lanes, const unsigned char* p) {
  lanes[0] = round(lanes[0], load64(p));
  lanes[1] = round(lanes[1], load64(p + 8));
  lanes[2] = round(lanes[2], load64(p + 16));
  lanes[3] = round(lanes[3], load64(p + 24));
}

}  // namespace

Hash64::Hash64(uint64_t seed)
    : seed_(seed), lanes_{seed + kPrime1 + kPrime2, seed + kPrime2, seed, seed - kPrime1} {}

void Hash64::update(const void* bytes, size_t length) {
  // Nothing to take, and no byte to read from a null pointer.
  if (length == 0) return;
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  total_ += length;
  if (heldBytes_ != 0) {
    // With 20 bytes held and 50 given, take is 12; of the 38 left, one stripe goes through the
    // loop and 6 bytes are held.
    const size_t take = length < kStripe - heldBytes_ ? length : kStripe - heldBytes_;
    std::memcpy(held_ + heldBytes_, p, take);
    heldBytes_ += take;
    p += take;
    length -= take;
    // Without this return, stripe() would read bytes of held_ not yet filled.
    if (heldBytes_ < kStripe) return;
    stripe(lanes_, held_);
    heldBytes_ = 0;
  }
  // The lanes live in locals through the long loop.
  uint64_t lanes[4] = {lanes_[0], lanes_[1], lanes_[2], lanes_[3]};
  for (; length >= kStripe; p += kStripe, length -= kStripe) stripe(lanes, p);
  std::memcpy(lanes_, lanes, sizeof lanes);
  if (length != 0) {
    // held_ is empty by now and length is below 32, so the copy overwrites nothing pending and
    // fits.
    std::memcpy(held_, p, length);
    heldBytes_ = length;
  }
}

uint64_t Hash64::digest() const {
  uint64_t h;
  // Below 32 bytes no stripe has reached the lanes, so the seed alone starts the hash.
  if (total_ >= kStripe) {
    h = rotl(lanes_[0], 1) + rotl(lanes_[1], 7) + rotl(lanes_[2], 12) + rotl(lanes_[3], 18);
    for (uint64_t lane : lanes_) h = mergeLane(h, lane);
  } else {
    h = seed_ + kPrime5;
  }
  h += total_;
  const unsigned char* p = held_;
  size_t left = heldBytes_;
  // A tail of 31 bytes goes in as three 8-byte words, one 4-byte word and three single bytes.
  for (; left >= 8; p += 8, left -= 8) {
    h ^= round(0, load64(p));
    h = rotl(h, 27) * kPrime1 + kPrime4;
  }
  if (left >= 4) {
    h ^= load32(p) * kPrime1;
    h = rotl(h, 23) * kPrime2 + kPrime3;
    p += 4;
    left -= 4;
  }
  for (; left != 0; ++p, --left) {
    h ^= *p * kPrime5;
    h = rotl(h, 11) * kPrime1;
  }
  // Each shift-xor and odd multiplication is reversible, so different values of h stay different
  // while high bits reach the low ones.
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}

uint64_t hash64(const void* bytes, size_t length, uint64_t seed) {
  Hash64 h(seed);
  h.update(bytes, length);
  return h.digest();
}

}  // namespace winnow
