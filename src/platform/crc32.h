// The CRC-32 of the system's files (the polynomial of zlib, gzip and PNG).
#pragma once

#include <cstddef>
#include <cstdint>

namespace winnow {

// The CRC-32 of `length` bytes at `bytes`, carried on from `crc` (0 for
// the first piece): crc32Update(crc32Update(0, a), b) is the CRC-32 of a
// followed by b. The same value as zlib's crc32(); computed with
// libdeflate's folding CRC when the build has it, which takes a large
// buffer several times faster.
uint32_t crc32Update(uint32_t crc, const void* bytes, size_t length);

}  // namespace winnow
