// Name keys and the filing of a kept user's name and handle (see name_keys.h).
#include "index/name_keys.h"

#include <cstring>

#include "btree/bplus.h"
#include "btree/library.h"
#include "platform/ascii.h"

namespace winnow {

namespace {

// Files the NameKey of `text`: 1 taken, 0 a duplicate, anything else a
// failure of the store.
int32_t fileKey(std::string_view text, uint32_t recordOffset, KeyStore& store) {
  char nameKey[kNameKeyLength + 1];
  formNameKey(text, nameKey);
  return store.addKey(nameKey, recordOffset);
}

}  // namespace

// The table of the CRC-32 (the polynomial of zlib's crc32, reflected), one
// entry per byte value.
struct CrcTable {
  uint32_t entry[256];
  constexpr CrcTable() : entry() {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t c = b;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entry[b] = c;
    }
  }
};
constexpr CrcTable kCrcTable;

uint32_t nameHash(std::string_view text) {
  // Names are short: a byte at a time through the table, upper-cased on
  // the way, costs less than handing pieces to a library's CRC-32. The
  // value is the complement of zlib's crc32 of the upper-cased text.
  uint32_t crc = 0xFFFFFFFFu;
  for (const char c : text) {
    crc = kCrcTable.entry[(crc ^ static_cast<uint8_t>(ascii::toUpper(c))) & 0xFFu] ^ (crc >> 8);
  }
  return crc;
}

// "%08X" of the hash, written out by hand: formatting through the C
// library cost more than the hash itself, twice per kept user.
void formNameKey(std::string_view text, char out[kNameKeyLength + 1]) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  uint32_t hash = nameHash(text);
  for (size_t i = kNameKeyLength; i-- > 0;) {
    out[i] = kHexDigits[hash & 0xFu];
    hash >>= 4;
  }
  out[kNameKeyLength] = '\0';
}

bool NameIndexStore::beginUser() {
  key_ = INITKEY(library_);
  return key_ != 0;
}

int32_t NameIndexStore::addKey(const char* key, uint32_t recordOffset) {
  SETKEY(key_, key);
  // The index starts looking for the key's place while the offset is set.
  btree::prefetchKey(library_, key_, index_);
  SETRECORDOFFSET(key_, recordOffset);
  return ADDKEY(library_, key_, index_);
}

void NameIndexStore::endUser() {
  DEINITKEY(library_, key_);
  key_ = 0;
}

int fileUserKeys(const UserKeys& user, uint32_t recordOffset, KeyStore& store) {
  if (!store.beginUser()) return FK_RESOURCE_ERROR;

  // Only a key the index holds already makes a duplicate. A failure of the
  // index itself (no memory, an unreadable file) is a resource error: taken
  // for a duplicate, it would drop the user, or change the alias, for a
  // cause that has nothing to do with the user.
  if (const int32_t added = fileKey(user.realName, recordOffset, store); added != 1) {
    store.endUser();
    return added == 0 ? FK_DUPLICATE_USER : FK_RESOURCE_ERROR;
  }

  int result = FK_OK;
  if (user.handle.empty() || ascii::equalIgnoringCase(user.handle, user.realName)) {
    result = FK_OK;
  } else if (!user.handleUsable) {
    result = FK_DUPLICATE_HANDLE;
  } else if (const int32_t added = fileKey(user.handle, recordOffset, store); added != 1) {
    // After a failure of the index the name's entry may stay behind; the
    // run stops before the new index is used.
    result = added == 0 ? FK_DUPLICATE_HANDLE : FK_RESOURCE_ERROR;
  }
  store.endUser();
  return result;
}

}  // namespace winnow
