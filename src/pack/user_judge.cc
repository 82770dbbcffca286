// The judge's rarer outcomes: a duplicate name, an alias that cannot be
// filed, a store that fails. The common one, every key filed, stays inline
// in the header.
#include "pack/user_judge.h"

#include <cstring>
#include <string_view>

namespace winnow {

void UserJudge::refused(int filed, CompactUserRecord& compact, Judgement* out) const {
  switch (filed) {
    case FK_DUPLICATE_HANDLE: {
      // The alias could not be filed; the user is known by the real name
      // alone, which takes the alias's place.
      out->filing = KeyFiling::kAliasReplaced;
      const std::string_view name = realNameOf(compact);
      uint8_t* field = compact.bytes + field::kHandle;
      std::memset(field, 0, field::kNameSize);
      // A kept name is terminated within its field; the zeros above supply
      // the terminator.
      std::memcpy(field, name.data(), name.size());
      break;
    }
    case FK_DUPLICATE_USER:
      out->filing = KeyFiling::kDuplicateName;
      break;
    default:  // FK_RESOURCE_ERROR: no key was refused as held
      out->filing = KeyFiling::kStoreFailed;
      return;
  }
  if (holders_ != nullptr) {
    out->holder = holders_->refusedHolder();
    out->heldAsAlias = holders_->refusedWasAlias();
  }
}

}  // namespace winnow
