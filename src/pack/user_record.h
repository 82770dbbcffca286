// The two user record layouts: UserRecord, the 3510-byte record of "Users",
// and CompactUserRecord, the 1266-byte record written to "Users.New".
//
// Both are packed and little-endian. A record is kept as its raw bytes and
// every named field is read and written through explicit little-endian
// accessors, whatever the host: no struct is ever laid over the bytes.
// The named fields sit at the same offsets in both layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace winnow {

constexpr size_t kUserRecordSize = 3510;
constexpr size_t kCompactUserRecordSize = 1266;

// Offsets and sizes of the named fields (the same in both layouts).
namespace field {
constexpr size_t kRealName = 0;
constexpr size_t kHandle = 36;
constexpr size_t kNameSize = 36;
constexpr size_t kLocation = 252;
constexpr size_t kLocationSize = 20;
constexpr size_t kUserId = 531;
constexpr size_t kLastCallTime = 545;
constexpr size_t kSecurityLevel = 626;
constexpr size_t kStatusFlags = 642;
}  // namespace field

// Bits of statusFlags.
constexpr uint32_t UF_PROTECTED = 0x0200;
constexpr uint32_t UF_DELETED = 0x0400;

// The three stretches that make up a CompactUserRecord: `size` bytes from
// UserRecord offset `from` to CompactUserRecord offset `to`.
struct RecordStretch {
  size_t from;
  size_t to;
  size_t size;
};
constexpr RecordStretch kConversionStretches[] = {
    {0, 0, 1052},
    {2174, 1052, 128},
    {3424, 1180, 86},
};

struct UserRecord {
  uint8_t bytes[kUserRecordSize];
};
struct CompactUserRecord {
  uint8_t bytes[kCompactUserRecordSize];
};
static_assert(sizeof(UserRecord) == kUserRecordSize);
static_assert(sizeof(CompactUserRecord) == kCompactUserRecordSize);

// Little-endian access to raw bytes.
// Inline: the pass reads three of them for every user it judges.
inline uint32_t loadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void storeLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The text value of a fixed-width field: the bytes before the first zero
// byte, or the whole field when it holds none. Never longer than `width`.
std::string_view fieldText(const uint8_t* field, size_t width);

// Named fields of either layout (both share the offsets).
template <typename Record>
std::string_view realNameOf(const Record& r) {
  return fieldText(r.bytes + field::kRealName, field::kNameSize);
}
template <typename Record>
std::string_view handleOf(const Record& r) {
  return fieldText(r.bytes + field::kHandle, field::kNameSize);
}
template <typename Record>
std::string_view locationOf(const Record& r) {
  return fieldText(r.bytes + field::kLocation, field::kLocationSize);
}
template <typename Record>
uint32_t userIdOf(const Record& r) {
  return loadLE32(r.bytes + field::kUserId);
}
template <typename Record>
void setUserId(Record& r, uint32_t id) {
  storeLE32(r.bytes + field::kUserId, id);
}
template <typename Record>
uint32_t lastCallTimeOf(const Record& r) {
  return loadLE32(r.bytes + field::kLastCallTime);
}
template <typename Record>
uint32_t securityLevelOf(const Record& r) {
  return loadLE32(r.bytes + field::kSecurityLevel);
}
template <typename Record>
uint32_t statusFlagsOf(const Record& r) {
  return loadLE32(r.bytes + field::kStatusFlags);
}

// Fills `out` from `in` with the three block copies of kConversionStretches.
// Sets every byte of `out`; never changes `in`.
void convertUserRecord(const UserRecord& in, CompactUserRecord& out);

}  // namespace winnow
