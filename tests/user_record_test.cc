// The user record layouts: field offsets, text values, the conversion.
#include <gtest/gtest.h>

#include <cstring>

#include "pack/user_record.h"

namespace winnow {
namespace {

// Each byte tells its own offset modulo 256, so a copied byte shows where it came from, though
// offsets 256 apart look alike.
UserRecord patterned() {
  UserRecord r;
  for (size_t i = 0; i < kUserRecordSize; ++i) r.bytes[i] = static_cast<uint8_t>(i % 256);
  return r;
}

TEST(ConvertUserRecord, TakesTheThreeStretchesInOrder) {
  UserRecord in = patterned();
  CompactUserRecord out;
  // The filler makes a byte the conversion skips show up, except where 0xEE is also the expected
  // value.
  std::memset(out.bytes, 0xEE, sizeof out.bytes);
  convertUserRecord(in, out);
  size_t at = 0;
  // `at` runs on from call to call, so the three source ranges are checked as one unbroken compact
  // record.
  auto expectRun = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i, ++at) {
      ASSERT_EQ(out.bytes[at], static_cast<uint8_t>(i % 256)) << "compact byte " << at;
    }
  };
  // The lengths are 1052 + 128 + 86 = 1266. The pattern shows each jump: compact byte 1052 must
  // hold 2174 % 256 = 126, where a copy that simply ran on would leave 28.
  expectRun(0, 1052);
  expectRun(2174, 2302);
  expectRun(3424, 3510);
  EXPECT_EQ(at, kCompactUserRecordSize);
  // The source is left alone.
  UserRecord again = patterned();
  EXPECT_EQ(std::memcmp(in.bytes, again.bytes, kUserRecordSize), 0);
}

TEST(ConvertUserRecord, StretchesTileTheCompactRecord) {
  size_t next = 0;
  for (const RecordStretch& s : kConversionStretches) {
    // Equality rules out both a gap and an overlap between neighbouring stretches.
    EXPECT_EQ(s.to, next);
    next += s.size;
    EXPECT_LE(s.from + s.size, kUserRecordSize);
  }
  EXPECT_EQ(next, kCompactUserRecordSize);
}

TEST(UserRecordFields, ReadLittleEndianAtTheirOffsets) {
  UserRecord r = patterned();
  // Byte i holds i mod 256, so each 32-bit field reads its own offsets.
  auto le = [](size_t off) {
    uint32_t v = 0;
    // The highest byte goes in first: offset 531 holds 0x13 to 0x16, giving 0x16151413.
    for (int b = 3; b >= 0; --b) v = v << 8 | static_cast<uint8_t>((off + b) % 256);
    return v;
  };
  EXPECT_EQ(userIdOf(r), le(531));
  EXPECT_EQ(lastCallTimeOf(r), le(545));
  EXPECT_EQ(securityLevelOf(r), le(626));
  EXPECT_EQ(statusFlagsOf(r), le(642));

  CompactUserRecord c;
  convertUserRecord(r, c);
  // Both fields lie inside the first 1052 bytes, so conversion leaves their offsets unchanged.
  EXPECT_EQ(userIdOf(c), le(531));
  EXPECT_EQ(statusFlagsOf(c), le(642));
  setUserId(c, 0x01020304);
  EXPECT_EQ(c.bytes[531], 0x04);
  EXPECT_EQ(c.bytes[534], 0x01);
}

TEST(UserRecordFields, FlagBitsLieInTheSecondByte) {
  UserRecord r{};
  // The flag word starts at 642, so 0x02 here reads as 0x0200.
  r.bytes[643] = 0x02;
  EXPECT_EQ(statusFlagsOf(r), UF_PROTECTED);
  r.bytes[643] = 0x04;
  EXPECT_EQ(statusFlagsOf(r), UF_DELETED);
}

TEST(UserRecordFields, TextValuesStopAtTheTerminatorOrTheFieldEnd) {
  UserRecord r{};
  std::memcpy(r.bytes, "Jane\0Doe", 8);
  EXPECT_EQ(realNameOf(r), "Jane");
  // A name without terminator is the whole field and nothing beyond it.
  std::memset(r.bytes, 'A', 36);
  r.bytes[36] = 'B';
  EXPECT_EQ(realNameOf(r), std::string(36, 'A'));
  std::memset(r.bytes + field::kLocation, 'L', 20);
  r.bytes[272] = 'X';
  EXPECT_EQ(locationOf(r).size(), 20u);

  // Bytes after a terminator travel unchanged into the compact record.
  CompactUserRecord c;
  // The explicit length carries the bytes past the terminator, which a string copy would drop.
  std::memcpy(r.bytes + field::kHandle, "Al\0remains", 10);
  convertUserRecord(r, c);
  EXPECT_EQ(std::memcmp(c.bytes + field::kHandle, "Al\0remains", 10), 0);
}

TEST(UserRecordFields, AllBitsOfTheFlagWordAreCarried) {
  UserRecord r{};
  storeLE32(r.bytes + field::kStatusFlags, 0xFFFFFFFF);
  CompactUserRecord c;
  convertUserRecord(r, c);
  EXPECT_EQ(statusFlagsOf(c), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace winnow
