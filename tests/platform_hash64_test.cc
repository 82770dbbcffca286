// The 64-bit fingerprint: known answers of XXH64 (computed with another
// implementation of the algorithm, the system's libxxhash), and the same
// digest whatever pieces the stream is given in.
#include "platform/hash64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace winnow {
namespace {

// Bytes (i * 7 + 3) mod 256: every length reaches a different tail.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // Gives 3, 10, 17 and so on; index 36 is 255 and index 37 wraps to 6. As 7 is odd, no value
  // repeats within 256 bytes, so bytes taken from the wrong place are likely to show.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return s;
}

struct Known {
  // A std::string keeps its own length, which matters because the pattern contains zero bytes, the
  // first at index 219.
  std::string bytes;
  uint64_t seed;
  uint64_t hash;
};

const std::vector<Known>& knownAnswers() {
  // XXH64 takes 32-byte stripes, then a tail in steps of 8, 4 and 1. The lengths lie on both sides
  // of these limits: 63 is one stripe, three eights, one four and three single bytes, while 64 is
  // two stripes and no tail.
  static const std::vector<Known> known = {
      {"", 0, 0xEF46DB3751D8E999ULL},
      {"a", 0, 0xD24EC4F1A98C6E5BULL},
      {"abc", 0, 0x44BC2CF5AD770999ULL},
      {"Users", 0, 0x6EA24FC25EFEE07CULL},
      {"The quick brown fox jumps over the lazy dog", 0, 0x0B242D361FDA71BCULL},
      {"abc", 1, 0xBEA9CA8199328908ULL},
      {"", 0x9E3779B185EBCA87ULL, 0x6EC6D05F61C7E7A7ULL},
      {pattern(1), 0, 0x1F25C8D0BC1F4BB6ULL},
      {pattern(3), 0, 0x31D2363F52E564C9ULL},
      {pattern(4), 0, 0x9BB64B7D66EE9FDAULL},
      {pattern(7), 0, 0x9A7B149959CE60D8ULL},
      {pattern(8), 0, 0xDAB99D95C6F90092ULL},
      {pattern(11), 0, 0x7A52CC9457CF1A1FULL},
      {pattern(31), 0, 0xA2AA5F33CC4A6119ULL},
      {pattern(32), 0, 0x23C3C17EF790FD97ULL},
      {pattern(33), 0, 0x50A7CFC7BA588784ULL},
      {pattern(63), 0, 0x5E3E54B431C7493CULL},
      {pattern(64), 0, 0x0EB64B3EF6EEB01FULL},
      {pattern(100), 0, 0xA61F8D4C170FE531ULL},
      {pattern(1266), 0, 0x46F929865785B4EEULL},
      {pattern(3510), 0, 0xF8BA911C66FE0AF7ULL},
      {pattern(100003), 0, 0x924A64F3AE9EA839ULL},
      {pattern(1), 12345, 0x9102786A712FF044ULL},
      {pattern(7), 12345, 0x6E596C9EC41C4637ULL},
      {pattern(33), 12345, 0x1EDC993457CF1FD8ULL},
      {pattern(63), 12345, 0x0E4A6A50D61E6220ULL},
      {pattern(3510), 12345, 0xC86DF3F8511A370EULL},
      {pattern(100003), 12345, 0x44127479F6A3E479ULL},
  };
  return known;
}

TEST(Hash64, KnownAnswers) {
  for (const Known& k : knownAnswers()) {
    SCOPED_TRACE(std::to_string(k.bytes.size()) + " bytes, seed " + std::to_string(k.seed));
    EXPECT_EQ(hash64(k.bytes.data(), k.bytes.size(), k.seed), k.hash);
  }
}

TEST(Hash64, AnyPiecesGiveTheSameDigest) {
  for (const Known& k : knownAnswers()) {
    // Pieces below, at and just above the 32-byte stripe: small ones fill a stripe over several
    // updates, and 33 leaves one more byte over each time.
    for (size_t piece :
         {size_t{1}, size_t{3}, size_t{8}, size_t{31}, size_t{32}, size_t{33}, size_t{1000}}) {
      SCOPED_TRACE(std::to_string(k.bytes.size()) + " bytes in pieces of " + std::to_string(piece));
      Hash64 h(k.seed);
      // For empty input the loop does not run, so the digest of a stream never updated is checked
      // too.
      for (size_t at = 0; at < k.bytes.size(); at += piece) {
        // The last piece may be shorter: 100 bytes in pieces of 33 are 33, 33, 33 and 1.
        h.update(k.bytes.data() + at, std::min(piece, k.bytes.size() - at));
      }
      EXPECT_EQ(h.digest(), k.hash);
    }
  }
}

TEST(Hash64, DigestDoesNotEndTheStream) {
  const std::string all = pattern(200);
  Hash64 h;
  // 50 bytes are one stripe and 18 bytes left over, so taking the digest must not use up the bytes
  // waiting for the next update.
  h.update(all.data(), 50);
  EXPECT_EQ(h.digest(), hash64(all.data(), 50));
  h.update(all.data() + 50, 150);
  EXPECT_EQ(h.digest(), hash64(all.data(), 200));
  // An empty update with a null pointer is allowed and leaves the digest as it was.
  h.update(nullptr, 0);
  EXPECT_EQ(h.digest(), hash64(all.data(), 200));
}

// What the CRC-32 of paged files cannot do: two files of the same size,
// each piece ending with its own check, differ.
TEST(Hash64, OneByteChangedAnywhereChangesTheDigest) {
  const std::string base = pattern(4096 * 3);
  const uint64_t digest = hash64(base.data(), base.size());
  // The first and last byte, both sides of a stripe limit, the last byte of the first 4096 and one
  // inside the second.
  for (size_t at :
       {size_t{0}, size_t{31}, size_t{32}, size_t{4095}, size_t{8000}, base.size() - 1}) {
    std::string changed = base;
    // Flipping the lowest bit guarantees a different byte, whatever was there.
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    EXPECT_NE(hash64(changed.data(), changed.size()), digest) << at;
  }
}

}  // namespace
}  // namespace winnow
