// Name keys and the filing of a kept user's name and handle (see name_keys.h).
#include "index/name_keys.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "index/bplus.h"
#include "pack/retention.h"

namespace winnow {

namespace {

uint8_t foldAscii(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c; }

// Equal texts when a to z and A to Z are taken as the same; every other
// byte, 128 to 255 included, must match exactly.
bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (foldAscii(static_cast<uint8_t>(a[i])) != foldAscii(static_cast<uint8_t>(b[i]))) return false;
  }
  return true;
}

// Sets the NameKey of `text` and the offset into the key object and adds
// it; true when the index took it.
bool fileKey(BHandle key, std::string_view text, uint32_t recordOffset, const RunFiles& files) {
  char nameKey[kNameKeyLength + 1];
  formNameKey(text, nameKey);
  SETKEY(key, nameKey);
  SETRECORDOFFSET(key, recordOffset);
  return ADDKEY(files.indexLibrary, key, files.newIndex) == 1;
}

}  // namespace

uint32_t nameHash(std::string_view text) {
  // The upper-cased copy is made in pieces, so the text is never changed
  // and no length needs a buffer of its own.
  uLong crc = crc32(0L, Z_NULL, 0);
  uint8_t piece[64];
  for (size_t at = 0; at < text.size(); at += sizeof piece) {
    size_t n = text.size() - at < sizeof piece ? text.size() - at : sizeof piece;
    for (size_t i = 0; i < n; ++i) piece[i] = foldAscii(static_cast<uint8_t>(text[at + i]));
    crc = crc32(crc, piece, static_cast<uInt>(n));
  }
  return ~static_cast<uint32_t>(crc);
}

void formNameKey(std::string_view text, char out[kNameKeyLength + 1]) {
  std::snprintf(out, kNameKeyLength + 1, "%08X", static_cast<unsigned>(nameHash(text)));
}

int fileUserKeys(const CompactUserRecord& record, uint32_t recordOffset, const RunFiles& files) {
  BHandle key = INITKEY(files.indexLibrary);
  if (key == 0) return FK_RESOURCE_ERROR;

  std::string_view realName = realNameOf(record);
  if (!fileKey(key, realName, recordOffset, files)) {
    DEINITKEY(files.indexLibrary, key);
    return FK_DUPLICATE_USER;
  }

  int result = FK_OK;
  std::string_view handle = handleOf(record);
  if (handle.empty() || equalIgnoringAsciiCase(handle, realName)) {
    result = FK_OK;
  } else if (isInvalidName(record.bytes + field::kHandle)) {
    result = FK_DUPLICATE_HANDLE;
  } else if (!fileKey(key, handle, recordOffset, files)) {
    result = FK_DUPLICATE_HANDLE;
  }
  DEINITKEY(files.indexLibrary, key);
  return result;
}

}  // namespace winnow
