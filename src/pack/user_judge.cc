// The judge of one user. It runs once per record of "Users" in the packing
// pass, so it does no more than the pass must: a dropped record is not
// converted, and the store is asked who holds a key only when it refused
// one.
#include "pack/user_judge.h"

#include <cstring>
#include <string_view>

namespace winnow {

bool keptByRules(RetentionReason reason) {
  return reason == RetentionReason::kProtected || reason == RetentionReason::kExempt ||
         reason == RetentionReason::kActive;
}

UserKeys userKeysOf(const CompactUserRecord& record) {
  return UserKeys{realNameOf(record), handleOf(record), !isInvalidName(record.bytes + field::kHandle)};
}

Judgement UserJudge::judge(const UserRecord& user, uint64_t offset, CompactUserRecord& compact) {
  Judgement out;
  out.reason = retentionReason(user, rules_, &dates_);
  // The verdict reads the record as read, and the name is the same field
  // in both layouts: a dropped record need not be converted.
  if (!keptByRules(out.reason)) return out;
  convertUserRecord(user, compact);
  // The index stores 32-bit offsets; a record beyond them could not be
  // found again, so it is not filed at all.
  if (offset > UINT32_MAX) {
    out.filing = KeyFiling::kPastOffsets;
    return out;
  }
  switch (fileUserKeys(userKeysOf(compact), static_cast<uint32_t>(offset), keys_)) {
    case FK_OK:
      out.filing = KeyFiling::kFiled;
      return out;
    case FK_DUPLICATE_HANDLE: {
      // The alias could not be filed; the user is known by the real name
      // alone, which takes the alias's place.
      out.filing = KeyFiling::kAliasReplaced;
      const std::string_view name = realNameOf(compact);
      uint8_t* field = compact.bytes + field::kHandle;
      std::memset(field, 0, field::kNameSize);
      // A kept name is terminated within its field; the zeros above supply
      // the terminator.
      std::memcpy(field, name.data(), name.size());
      break;
    }
    case FK_DUPLICATE_USER:
      out.filing = KeyFiling::kDuplicateName;
      break;
    default:  // FK_RESOURCE_ERROR
      out.filing = KeyFiling::kStoreFailed;
      return out;
  }
  if (holders_ != nullptr) {
    out.holder = holders_->refusedHolder();
    out.heldAsAlias = holders_->refusedWasAlias();
  }
  return out;
}

}  // namespace winnow
