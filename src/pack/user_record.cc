// Little-endian field access and the conversion between the two layouts.
#include "pack/user_record.h"

#include <cstring>

namespace winnow {

uint32_t loadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void storeLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

std::string_view fieldText(const uint8_t* field, size_t width) {
  const void* zero = std::memchr(field, 0, width);
  size_t len = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - field) : width;
  return std::string_view(reinterpret_cast<const char*>(field), len);
}

void convertUserRecord(const UserRecord& in, CompactUserRecord& out) {
  for (const RecordStretch& s : kConversionStretches) {
    std::memcpy(out.bytes + s.to, in.bytes + s.from, s.size);
  }
}

}  // namespace winnow
