// Little-endian field access and the conversion between the two layouts.
#include "pack/user_record.h"

#include <cstring>

namespace winnow {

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
