// The 64-bit content fingerprint of the board's files: XXH64, the public
// xxHash algorithm of 64 bits (four lanes of 8-byte rounds, its five
// primes and its closing avalanche).
//
// A record of a pack names each file it left and each back-up it kept by
// its size and this hash. A CRC-32 would not do for the name index: every
// page of it ends with the CRC-32 of the page, and a file of such pages has
// a CRC-32 that depends on its page count alone. The hash is computed the
// same on every build and every host: no vector instructions, every input
// word loaded as little-endian bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace winnow {

// The hash of a stream given in pieces of any size: hashing a followed by
// b, in one update or in two, gives the same digest. digest() does not end
// the stream; more may be added after it.
class Hash64 {
 public:
  explicit Hash64(uint64_t seed = 0);
  void update(const void* bytes, size_t length);
  uint64_t digest() const;

 private:
  uint64_t seed_;
  uint64_t lanes_[4];
  uint64_t total_ = 0;
  // The bytes of a stripe (32 bytes) not yet taken into the lanes.
  unsigned char held_[32];
  size_t heldBytes_ = 0;
};

// The hash of `length` bytes at `bytes` in one call.
uint64_t hash64(const void* bytes, size_t length, uint64_t seed = 0);

}  // namespace winnow
