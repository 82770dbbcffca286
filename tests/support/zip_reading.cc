// Test support: reading a zip archive (see zip_reading.h).
#include "support/zip_reading.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>

namespace winnow::testing {
namespace {

// Turns a zip archive held in memory into a map from entry names to contents. zipEntries finds the
// end record from the back, takes the entry count and the directory's offset from it and walks the
// central directory; each entry leads to a local header, behind which the data lies, and
// inflateRaw unpacks it when deflated. Header fields are read by le, lowest byte first, which
// throws std::out_of_range past the end.
uint32_t le(const std::string& bytes, size_t at, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = value << 8 | static_cast<uint8_t>(bytes.at(at + static_cast<size_t>(i)));
  }
  return value;
}

// Negative window bits select raw deflate, as zip stores it, without a zlib header. The buffer has
// exactly the declared size, so a longer stream never reaches Z_STREAM_END and a shorter one fails
// the total_out test.
bool inflateRaw(const std::string& in, size_t size, std::string* out) {
  out->assign(size, '\0');
  z_stream z = {};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out->data());
  z.avail_out = static_cast<uInt>(out->size());
  const int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  return rc == Z_STREAM_END && z.total_out == size;
}

}  // namespace

std::map<std::string, std::string> zipEntries(const std::string& bytes) {
  std::map<std::string, std::string> entries;
  // The end-of-central-directory record: the last signature PK\5\6.
  const size_t end = bytes.rfind(std::string("PK\5\6", 4));
  // npos is tested first, as npos + 22 would wrap round to a small number.
  if (end == std::string::npos || end + 22 > bytes.size()) {
    ADD_FAILURE() << "not a zip archive";
    return entries;
  }
  const uint32_t count = le(bytes, end + 10, 2);
  size_t at = le(bytes, end + 16, 4);
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 46 > bytes.size() || le(bytes, at, 4) != 0x02014b50) {
      ADD_FAILURE() << "damaged central directory at entry " << i;
      return entries;
    }
    const uint32_t method = le(bytes, at + 10, 2);
    const uint32_t packed = le(bytes, at + 20, 4);
    const uint32_t size = le(bytes, at + 24, 4);
    const uint32_t nameLength = le(bytes, at + 28, 2);
    const uint32_t extraLength = le(bytes, at + 30, 2);
    const uint32_t commentLength = le(bytes, at + 32, 2);
    const uint32_t local = le(bytes, at + 42, 4);
    const std::string name = bytes.substr(at + 46, nameLength);
    // Moves on before the local header is checked, so that a `continue` below reaches the next
    // entry.
    at += 46 + nameLength + extraLength + commentLength;
    if (local + 30 > bytes.size() || le(bytes, local, 4) != 0x04034b50) {
      ADD_FAILURE() << "damaged local header of " << name;
      continue;
    }
    // The name and extra lengths are read again here because the local header's extra field may
    // differ in length from the central one.
    const size_t data = local + 30 + le(bytes, local + 26, 2) + le(bytes, local + 28, 2);
    const std::string stored = bytes.substr(data, packed);
    std::string content;
    if (method == 0) {
      content = stored;
    } else if (method != 8 || !inflateRaw(stored, size, &content)) {
      ADD_FAILURE() << "cannot read " << name << " (method " << method << ")";
      continue;
    }
    entries[name] = content;
  }
  return entries;
}

}  // namespace winnow::testing
