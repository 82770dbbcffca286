// Name keys and the filing of a kept user in the new name index.
//
// A user's realName, and a separate handle, are filed under their NameKey:
// the 8 upper-case hexadecimal digits of nameHash, the complement of the
// standard CRC-32 of the ASCII-upper-cased text. The index refuses a key it
// holds already, which is how duplicate users and handles are found.
#pragma once

#include <cstdint>
#include <string_view>

#include "pack/user_record.h"
#include "run/run_state.h"

namespace winnow {

// Results of fileUserKeys.
constexpr int FK_OK = 0;                // name filed, and the handle where it needed a key
// no key object, or the index failed (not a duplicate): the user is not
// to be written; when the handle's key failed, the name's entry may stay
constexpr int FK_RESOURCE_ERROR = 1;
constexpr int FK_DUPLICATE_USER = 2;    // the index holds the name already; nothing filed
constexpr int FK_DUPLICATE_HANDLE = 3;  // the name filed; the handle unusable or held already

// Text length of a NameKey, without its terminating zero byte.
constexpr size_t kNameKeyLength = 8;

// The hash of a text (bytes a to z folded to A to Z, nothing else folded).
uint32_t nameHash(std::string_view text);

// "%08X" of nameHash(text), zero-terminated, into out[9].
void formNameKey(std::string_view text, char out[kNameKeyLength + 1]);

// Files the record's realName, and its handle where it has a separate one,
// in files.newIndex with recordOffset. Never changes the record.
int fileUserKeys(const CompactUserRecord& record, uint32_t recordOffset, const RunFiles& files);

}  // namespace winnow
