// winnow-report's judging: the fates, the key store that remembers who
// filed each key, and the report's account of each judgement. The judging
// itself is the pack's; only the counting and the naming of holders are the
// report's own.
#include "tools/report_judging.h"

#include <cstdint>

#include "platform/env.h"

namespace winnow::report {

// ---- Fates --------------------------------------------------------------

bool isKept(Fate fate) {
  return fate == Fate::kKept || fate == Fate::kKeptProtected || fate == Fate::kKeptExempt;
}

const char* fateWord(Fate fate) {
  switch (fate) {
    case Fate::kKept:
      return "";
    case Fate::kKeptProtected:
      return "protected";
    case Fate::kKeptExempt:
      return "exempt";
    case Fate::kUnusableName:
      return "unusable-name";
    case Fate::kDeleted:
      return "deleted";
    case Fate::kInactive:
      return "inactive";
    case Fate::kDuplicateName:
      return "duplicate-name";
    case Fate::kNotFiled:
      return "not-filed";
  }
  return "";
}

// ---- The key store ------------------------------------------------------

namespace {

constexpr uint32_t kAliasBit = 0x80000000u;
constexpr size_t kFirstCapacity = 1024;

size_t slotOf(uint32_t hash, size_t capacity) {
  // The keys are CRCs already; a multiply spreads them over the high bits.
  return static_cast<size_t>((uint64_t{hash} * 0x9E3779B97F4A7C15ull) >> 32) & (capacity - 1);
}

}  // namespace

ReportKeyStore::~ReportKeyStore() {
  if (slots_ != nullptr) env()->freeMemory(slots_);
}

bool ReportKeyStore::beginUser() {
  keysOfUser_ = 0;
  refusedHolder_ = 0;
  refusedWasAlias_ = false;
  return true;
}

void ReportKeyStore::endUser() { keysOfUser_ = 0; }

bool parseNameKey(const char* key, uint32_t* hash) {
  uint32_t value = 0;
  for (size_t i = 0; i < kNameKeyLength; ++i) {
    const char c = key[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value << 4 | digit;
  }
  if (key[kNameKeyLength] != '\0') return false;
  *hash = value;
  return true;
}

int32_t ReportKeyStore::addKey(const char* key, uint32_t /*recordOffset*/) {
  // The name is always offered first, the alias after it.
  const bool asAlias = keysOfUser_++ > 0;
  uint32_t hash = 0;
  if (!parseNameKey(key, &hash)) return -1;
  return addHash(hash, asAlias);
}

bool ReportKeyStore::fileAllOrNone(const uint32_t* hashes, int count) {
  if (position_ == 0 || (position_ & kAliasBit) != 0) return false;
  for (int i = 1; i < count; ++i) {
    if (hashes[i] == hashes[0]) return false;
  }
  while ((count_ + static_cast<size_t>(count)) * 2 > capacity_) {
    if (!grow()) return false;
  }
  size_t slots[2];
  for (int i = 0; i < count; ++i) {
    size_t slot = slotOf(hashes[i], capacity_);
    for (;; slot = (slot + 1) & (capacity_ - 1)) {
      const uint64_t entry = slots_[slot];
      if (static_cast<uint32_t>(entry) == 0) break;
      if (static_cast<uint32_t>(entry >> 32) == hashes[i]) return false;
    }
    slots[i] = slot;
  }
  for (int i = 0; i < count; ++i) {
    size_t slot = slots[i];
    // The first key may have taken the empty slot the second was to have.
    while (slots_[slot] != 0) slot = (slot + 1) & (capacity_ - 1);
    slots_[slot] = uint64_t{hashes[i]} << 32 | (position_ | (i > 0 ? kAliasBit : 0));
    ++count_;
  }
  return true;
}

void ReportKeyStore::prefetch(uint32_t hash) const {
  if (capacity_ != 0) __builtin_prefetch(slots_ + slotOf(hash, capacity_));
}

int32_t SpeculativeKeys::addKey(const char* key, uint32_t /*recordOffset*/) {
  uint32_t hash = 0;
  if (!parseNameKey(key, &hash)) return -1;
  if (count_ < 2) hashes_[count_] = hash;
  ++count_;
  return 1;
}

int32_t ReportKeyStore::addHash(uint32_t hash, bool asAlias) {
  if (position_ == 0 || (position_ & kAliasBit) != 0) return -1;
  if ((count_ + 1) * 2 > capacity_ && !grow()) return -1;
  for (size_t slot = slotOf(hash, capacity_);; slot = (slot + 1) & (capacity_ - 1)) {
    const uint64_t entry = slots_[slot];
    const uint32_t value = static_cast<uint32_t>(entry);
    if (value == 0) {
      slots_[slot] = uint64_t{hash} << 32 | (position_ | (asAlias ? kAliasBit : 0));
      ++count_;
      return 1;
    }
    if (static_cast<uint32_t>(entry >> 32) == hash) {
      refusedHolder_ = value & ~kAliasBit;
      refusedWasAlias_ = (value & kAliasBit) != 0;
      return 0;
    }
  }
}

bool ReportKeyStore::grow() {
  const size_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
  if (capacity > SIZE_MAX / sizeof(uint64_t)) return false;
  auto* slots = static_cast<uint64_t*>(env()->allocZeroed(capacity * sizeof(uint64_t)));
  if (slots == nullptr) return false;
  for (size_t i = 0; i < capacity_; ++i) {
    const uint64_t entry = slots_[i];
    if (static_cast<uint32_t>(entry) == 0) continue;
    size_t slot = slotOf(static_cast<uint32_t>(entry >> 32), capacity);
    while (slots[slot] != 0) slot = (slot + 1) & (capacity - 1);
    slots[slot] = entry;
  }
  if (slots_ != nullptr) env()->freeMemory(slots_);
  slots_ = slots;
  capacity_ = capacity;
  return true;
}

// ---- Judging --------------------------------------------------------------

uint32_t Judge::nextOffset() const {
  // The store keeps no offsets, so the judge is given the record's offset
  // cut to 32 bits: a pack would stop at a record past them, which
  // packTooLarge records, and the figures go on as though it had not.
  return static_cast<uint32_t>(written_ * kCompactUserRecordSize);
}

UserFate Judge::judge(const UserRecord& user, CompactUserRecord& compact) {
  const uint32_t position = counts_.readCount + 1;
  keys_.setPosition(position);
  return account(position, judge_.judge(user, nextOffset(), compact));
}

UserFate Judge::judgeSpeculated(const UserRecord& user, const Judgement& speculated,
                                const uint32_t* hashes, int keyCount, CompactUserRecord& compact,
                                bool* judgedAnew) {
  const uint32_t position = counts_.readCount + 1;
  keys_.setPosition(position);
  *judgedAnew = false;
  // A user the rules drop never reaches the store; one whose keys were all
  // taken by the speculative store is judged alike where the real one
  // takes them all too (the judge's answer follows the store's alone).
  if (speculated.filing == KeyFiling::kDroppedByRules ||
      (speculated.filing == KeyFiling::kFiled && keyCount >= 1 && keyCount <= 2 &&
       keys_.fileAllOrNone(hashes, keyCount))) {
    return account(position, speculated);
  }
  *judgedAnew = true;
  return account(position, judge_.judge(user, nextOffset(), compact));
}

UserFate Judge::account(uint32_t position, const Judgement& judged) {
  UserFate out;
  out.position = position;
  ++counts_.readCount;
  const uint64_t offset = written_ * kCompactUserRecordSize;
  switch (judged.reason) {
    case RetentionReason::kUnusableName:
      out.fate = Fate::kUnusableName;
      break;
    case RetentionReason::kDeleted:
      out.fate = Fate::kDeleted;
      break;
    case RetentionReason::kInactiveDays:
    case RetentionReason::kInactiveMonths:
      out.fate = Fate::kInactive;
      break;
    case RetentionReason::kProtected:
      out.fate = Fate::kKeptProtected;
      break;
    case RetentionReason::kExempt:
      out.fate = Fate::kKeptExempt;
      break;
    case RetentionReason::kActive:
      out.fate = Fate::kKept;
      break;
  }
  if (keptByRules(judged.reason) && offset > UINT32_MAX) counts_.packTooLarge = true;

  switch (judged.filing) {
    case KeyFiling::kDroppedByRules:
    case KeyFiling::kFiled:
    case KeyFiling::kPastOffsets:  // not reached: the offset given fits
      break;
    case KeyFiling::kAliasReplaced:
      out.aliasReplaced = true;
      out.duplicateOf = judged.holder;
      out.heldByAlias = judged.heldAsAlias;
      ++counts_.aliasesReplaced;
      break;
    case KeyFiling::kDuplicateName:
      out.fate = Fate::kDuplicateName;
      out.duplicateOf = judged.holder;
      out.heldByAlias = judged.heldAsAlias;
      break;
    case KeyFiling::kStoreFailed:
      out.fate = Fate::kNotFiled;
      break;
  }

  ++counts_.byFate[static_cast<int>(out.fate)];
  if (isKept(out.fate)) {
    ++written_;
    out.newPosition = ++counts_.keptCount;
  } else if (out.fate == Fate::kNotFiled) {
    ++counts_.unfiledCount;
  } else {
    ++counts_.deletedCount;
    if (out.fate == Fate::kDuplicateName) ++counts_.duplicateCount;
  }
  return out;
}

}  // namespace winnow::report
