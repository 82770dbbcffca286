// The CRC-32 (see crc32.h): libdeflate's when the build has it, zlib's
// otherwise. Both compute the same function.
#include "platform/crc32.h"

#if WINNOW_HAVE_DEFLATE
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

#include <algorithm>

namespace winnow {

uint32_t crc32Update(uint32_t crc, const void* bytes, size_t length) {
#if WINNOW_HAVE_DEFLATE
  return libdeflate_crc32(crc, bytes, length);
#else
  // zlib counts a piece in an unsigned int; a longer buffer goes in parts.
  const auto* at = static_cast<const Bytef*>(bytes);
  uLong value = crc;
  while (length != 0) {
    const size_t piece = std::min<size_t>(length, 1u << 30);
    value = crc32(value, at, static_cast<uInt>(piece));
    at += piece;
    length -= piece;
  }
  return static_cast<uint32_t>(value);
#endif
}

}  // namespace winnow
