// winnow-report's judging: the fates, the key store that remembers who
// filed each key, and the report's account of each judgement. The judging
// itself is the pack's; only the counting and the naming of holders are the
// report's own.
#include "tools/report_judging.h"

#include <algorithm>
#include <cstdint>
#include <new>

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
constexpr size_t kMinTable = 1024;

// The keys are CRCs already; a multiply spreads every bit of one over the
// top 32 bits, which choose its home, and the 8 below them, its tag.
uint64_t spread(uint32_t hash) { return uint64_t{hash} * 0x9E3779B97F4A7C15ull; }

// The home of a hash in a table of `size` places: the top 32 bits scaled
// to the size, which need not be a power of two.
size_t homeOf(uint64_t spread, size_t size) {
  return static_cast<size_t>(((spread >> 32) * size) >> 32);
}

// The tag of a key's place, never 0.
uint8_t tagOf(uint64_t spread) {
  const auto t = static_cast<uint8_t>(spread >> 24);
  return t == 0 ? 1 : t;
}

// A table is built half full for the keys it is built for, and built anew
// once it would be more than four fifths full, so that a probe stays short.
size_t placesFor(size_t keys) { return std::max(kMinTable, keys * 2); }
bool overFull(size_t keys, size_t places) { return keys * 5 > places * 4; }

}  // namespace

ReportKeyStore::~ReportKeyStore() { clear(); }

void ReportKeyStore::clear() {
  freeTable();
  for (Entry* chunk : chunks_) env()->freeMemory(chunk);
  chunks_.clear();
  chunks_.shrink_to_fit();
  count_ = 0;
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
  if (!makeRoom(static_cast<size_t>(count))) return false;
  size_t at[2];
  for (int i = 0; i < count; ++i) {
    bool found = false;
    at[i] = find(hashes[i], &found);
    if (found) return false;
  }
  for (int i = 0; i < count; ++i) file(hashes[i], position_ | (i > 0 ? kAliasBit : 0), at[i]);
  return true;
}

void ReportKeyStore::prefetch(uint32_t hash) const {
  if (size_ == 0) return;
  const size_t home = homeOf(spread(hash), size_);
  __builtin_prefetch(tags_ + home);
  __builtin_prefetch(places_ + home);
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
  if (!makeRoom(1)) return -1;
  bool found = false;
  const size_t at = find(hash, &found);
  if (found) {
    const uint32_t value = entryAt(places_[at]).value;
    refusedHolder_ = value & ~kAliasBit;
    refusedWasAlias_ = (value & kAliasBit) != 0;
    return 0;
  }
  file(hash, position_ | (asAlias ? kAliasBit : 0), at);
  return 1;
}

size_t ReportKeyStore::find(uint32_t hash, bool* found) const {
  const uint64_t s = spread(hash);
  const uint8_t tag = tagOf(s);
  size_t at = homeOf(s, size_);
  for (; tags_[at] != 0; at = at + 1 == size_ ? 0 : at + 1) {
    if (tags_[at] == tag && entryAt(places_[at]).hash == hash) {
      *found = true;
      return at;
    }
  }
  *found = false;
  return at;
}

void ReportKeyStore::file(uint32_t hash, uint32_t value, size_t at) {
  // An earlier key of the same user may have taken the empty place found.
  while (tags_[at] != 0) at = at + 1 == size_ ? 0 : at + 1;
  const auto number = static_cast<uint32_t>(count_);
  chunks_[number >> kChunkShift][number & (kChunkEntries - 1)] = Entry{hash, value};
  tags_[at] = tagOf(spread(hash));
  places_[at] = number;
  ++count_;
}

bool ReportKeyStore::makeRoom(size_t more) {
  const size_t keys = count_ + more;
  // Entry numbers are 32-bit, as are the places of a table.
  if (keys > UINT32_MAX || placesFor(keys) > UINT32_MAX) return false;
  while (chunks_.size() << kChunkShift < keys) {
    auto* chunk = static_cast<Entry*>(env()->allocZeroed(size_t{kChunkEntries} * sizeof(Entry)));
    if (chunk == nullptr) return false;
    try {
      chunks_.push_back(chunk);
    } catch (const std::bad_alloc&) {
      env()->freeMemory(chunk);
      return false;
    }
  }
  if (size_ != 0 && !overFull(keys, size_)) return true;
  return rebuild(keys);
}

bool ReportKeyStore::rebuild(size_t keys) {
  // The old table goes first, so that the two are never held together; a
  // later key builds the table again when this one cannot be had.
  freeTable();
  const size_t places = placesFor(keys);
  tags_ = static_cast<uint8_t*>(env()->allocZeroed(places));
  places_ = static_cast<uint32_t*>(env()->allocZeroed(places * sizeof(uint32_t)));
  if (tags_ == nullptr || places_ == nullptr) {
    freeTable();
    return false;
  }
  size_ = places;
  for (size_t n = 0; n < count_; ++n) {
    const uint64_t s = spread(entryAt(static_cast<uint32_t>(n)).hash);
    size_t at = homeOf(s, size_);
    while (tags_[at] != 0) at = at + 1 == size_ ? 0 : at + 1;
    tags_[at] = tagOf(s);
    places_[at] = static_cast<uint32_t>(n);
  }
  return true;
}

void ReportKeyStore::freeTable() {
  if (tags_ != nullptr) env()->freeMemory(tags_);
  if (places_ != nullptr) env()->freeMemory(places_);
  tags_ = nullptr;
  places_ = nullptr;
  size_ = 0;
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
