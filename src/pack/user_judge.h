// The judge of one user: the retention rules' verdict and, for a user they
// keep, the conversion to the compact record, the filing of the real name's
// and the alias's keys with the record's offset in the packed file, and the
// fallback when the alias cannot be filed. The packing pass and
// winnow-report both judge through it, so what the report says of a user is
// what a pack does to it. The judge prints nothing and counts nothing: its
// answer says what happened, and the caller prints, counts and writes.
#pragma once

#include <cstdint>

#include "index/name_keys.h"
#include "pack/retention.h"
#include "pack/user_record.h"

namespace winnow {

// What a key store that remembers who filed each key can say of the last
// key it refused for the current user. A store offers it beside KeyStore;
// a pack's name index cannot tell, and offers none.
class KeyHolders {
 public:
  // The 1-based position in "Users" of the user who filed the refused key;
  // 0 when the store has refused none since the user's beginUser.
  virtual uint32_t refusedHolder() const = 0;
  // Whether that user filed it as an alias.
  virtual bool refusedWasAlias() const = 0;

 protected:
  ~KeyHolders() = default;
};

// How a user's keys went into the store.
enum class KeyFiling : uint8_t {
  kDroppedByRules,  // the rules drop the user: the record was neither converted nor filed
  kFiled,           // the real name filed, and the alias where it is a name of its own
  kAliasReplaced,   // the real name filed; the alias was unusable or its key held, and
                    // the compact record's alias is now the real name
  kDuplicateName,   // the real name's key is held already: the user is dropped, nothing filed
  kStoreFailed,     // the store could not take a key (not a duplicate): the user is not
                    // to be written; the real name's entry may stay behind
  kPastOffsets,     // the record would start past what a 32-bit offset reaches: nothing filed
};

// The judge's answer for one user.
struct Judgement {
  RetentionReason reason = RetentionReason::kActive;  // the rules' verdict
  KeyFiling filing = KeyFiling::kDroppedByRules;
  // For kDuplicateName and kAliasReplaced, where the store can tell: who
  // holds the refused key and whether as an alias. 0 and false otherwise,
  // and for an alias refused because it is unusable.
  uint32_t holder = 0;
  bool heldAsAlias = false;

  // The user goes to the packed file as the compact record holds it.
  bool written() const {
    return filing == KeyFiling::kFiled || filing == KeyFiling::kAliasReplaced;
  }
};

// The rules' verdict alone: true for the reasons that keep a user
// (protected, exempt, active).
inline bool keptByRules(RetentionReason reason) {
  return reason == RetentionReason::kProtected || reason == RetentionReason::kExempt ||
         reason == RetentionReason::kActive;
}

// The texts of a compact record that the name index files.
inline UserKeys userKeysOf(const CompactUserRecord& record) {
  return UserKeys{realNameOf(record), handleOf(record),
                  !isInvalidName(record.bytes + field::kHandle)};
}

// Judges the records of one user file, one after the other. The store is
// borrowed for the judge's life; `holders`, when given, is the same store's
// account of who filed a refused key.
class UserJudge {
 public:
  UserJudge(const RetentionRules& rules, KeyStore& keys, const KeyHolders* holders = nullptr)
      : rules_(rules), keys_(keys), holders_(holders) {}

  // Judges `user` by retentionReason. A user the rules keep is converted
  // into `compact` and, when `offset` (where its record would start in the
  // packed file) fits 32 bits, filed by fileUserKeys with that offset; when
  // the alias cannot be filed, the compact record's alias field is cleared
  // and given the real name. `compact` is not touched for a user the rules
  // drop.
  Judgement judge(const UserRecord& user, uint64_t offset, CompactUserRecord& compact);

  // The same judgement in two halves, for a caller that files keys on
  // another thread than it applies the rules: judgeRules gives the rules'
  // verdict and, for a user they keep, converts it into `compact`;
  // fileKeys then does the rest of judge() for that user (the offset check,
  // the filing, the alias fallback) and sets out->filing. The two halves
  // touch nothing in common but `compact`, so each may run on a thread of
  // its own, as long as each half is called in file order.
  RetentionReason judgeRules(const UserRecord& user, CompactUserRecord& compact);
  void fileKeys(uint64_t offset, CompactUserRecord& compact, Judgement* out);

 private:
  // The rarer results of fileUserKeys (anything but FK_OK), into *out.
  void refused(int filed, CompactUserRecord& compact, Judgement* out) const;

  RetentionRules rules_;
  KeyStore& keys_;
  const KeyHolders* holders_;
  LocalDates dates_;  // the local dates of the rules' conversions
};

// Inline, with the rare refusals out of line: the packing pass judges every
// record of "Users" through it, and a call and a returned structure per
// record cost more than the rest of the judge's own work.
inline RetentionReason UserJudge::judgeRules(const UserRecord& user, CompactUserRecord& compact) {
  const RetentionReason reason = retentionReason(user, rules_, &dates_);
  // The verdict reads the record as read, and the name is the same field
  // in both layouts: a dropped record need not be converted.
  if (keptByRules(reason)) convertUserRecord(user, compact);
  return reason;
}

inline void UserJudge::fileKeys(uint64_t offset, CompactUserRecord& compact, Judgement* out) {
  // The index stores 32-bit offsets; a record beyond them could not be
  // found again, so it is not filed at all.
  if (offset > UINT32_MAX) {
    out->filing = KeyFiling::kPastOffsets;
    return;
  }
  const int filed = fileUserKeys(userKeysOf(compact), static_cast<uint32_t>(offset), keys_);
  if (filed == FK_OK) {
    out->filing = KeyFiling::kFiled;
  } else {
    refused(filed, compact, out);
  }
}

inline Judgement UserJudge::judge(const UserRecord& user, uint64_t offset,
                                  CompactUserRecord& compact) {
  Judgement out;
  out.reason = judgeRules(user, compact);
  if (keptByRules(out.reason)) fileKeys(offset, compact, &out);
  return out;
}

}  // namespace winnow
