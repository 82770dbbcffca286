// Name keys and the filing of a kept user in the new name index.
//
// A user's realName, and a separate handle, are filed under their NameKey:
// the 8 upper-case hexadecimal digits of nameHash, the complement of the
// standard CRC-32 of the ASCII-upper-cased text. The index refuses a key it
// holds already, which is how duplicate users and handles are found.
#pragma once

#include <cstdint>
#include <string_view>

#include "btree/bplus.h"

namespace winnow {

// Results of fileUserKeys.
constexpr int FK_OK = 0;  // name filed, and the handle where it needed a key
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

// Where a run files its keys. A store refuses a key it holds already; that
// refusal is the only way a duplicate is found, so every store must make it
// the same way, whatever else it keeps.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // Begins the filing of one user's keys; false when the store cannot take
  // any (no key object).
  virtual bool beginUser() = 0;
  // Files `key` (kNameKeyLength characters and a zero byte) with
  // recordOffset: 1 filed, 0 held already, anything else a failure of the
  // store itself.
  virtual int32_t addKey(const char* key, uint32_t recordOffset) = 0;
  // Ends the filing begun by beginUser, whatever it came to.
  virtual void endUser() = 0;
};

// The store of a pack: a name index opened through the index library, one
// key object per user.
class NameIndexStore : public KeyStore {
 public:
  NameIndexStore(BHandle library, BHandle index) : library_(library), index_(index) {}
  bool beginUser() override;
  int32_t addKey(const char* key, uint32_t recordOffset) override;
  void endUser() override;

 private:
  BHandle library_;
  BHandle index_;
  BHandle key_ = 0;
};

// The texts of one user that are filed: the realName and handle fields'
// values, and whether the handle field holds a usable name.
struct UserKeys {
  std::string_view realName;
  std::string_view handle;
  bool handleUsable = true;
};

// Files the user's realName, and the handle where it is a separate name,
// in `store` with recordOffset.
int fileUserKeys(const UserKeys& user, uint32_t recordOffset, KeyStore& store);

}  // namespace winnow
