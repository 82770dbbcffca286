// Recognising a "Users" that a pack has written already: a bounded sample
// of its compact-layout positions checked against the name index.
#include "pack/packed_users.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "btree/tree_reader.h"
#include "index/name_keys.h"
#include "pack/retention.h"
#include "pack/user_record.h"

namespace winnow {
namespace {

// The positions looked at in a file of `records` compact records (at least
// 2): the first two, the last two and up to a dozen spread between them,
// in ascending order without repeats.
std::vector<uint32_t> samplePositions(uint32_t records) {
  std::vector<uint32_t> at = {0, 1, records - 2, records - 1};
  constexpr uint32_t kSpread = kPackedLookSamples - 4;
  for (uint32_t i = 1; i <= kSpread; ++i) {
    at.push_back(static_cast<uint32_t>(uint64_t{records - 1} * i / (kSpread + 1)));
  }
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  return at;
}

// A name the pack keeps: the test the retention rules make first.
bool keepableName(const uint8_t* name) { return name[0] >= 'A' && !isInvalidName(name); }

bool lookWithIndex(FileHandle users, uint32_t records, FileHandle indexFile) {
  btree::TreeReader reader(indexFile);
  if (!reader.loadHeader().isOk()) return false;
  const uint32_t entries = reader.header().entryCount;
  if (entries < records || entries > uint64_t{records} * 2) return false;
  CompactUserRecord record;
  for (const uint32_t n : samplePositions(records)) {
    const uint64_t offset = uint64_t{n} * kCompactUserRecordSize;
    size_t got = 0;
    if (env()->readAt(users, offset, record.bytes, sizeof record.bytes, &got) != 0) return false;
    if (got != sizeof record.bytes) return false;
    if (!keepableName(record.bytes + field::kRealName)) return false;
    char key[kNameKeyLength + 1];
    formNameKey(realNameOf(record), key);
    bool found = false;
    uint32_t value = 0;
    if (!reader.find(reinterpret_cast<const uint8_t*>(key), kNameKeyLength, &found, &value)
             .isOk()) {
      return false;
    }
    if (!found || value != offset) return false;
  }
  return true;
}

// Whether two compact records agree but for the alias field.
bool sameButAlias(const CompactUserRecord& a, const CompactUserRecord& b) {
  constexpr size_t kAliasEnd = field::kHandle + field::kNameSize;
  return std::memcmp(a.bytes, b.bytes, field::kHandle) == 0 &&
         std::memcmp(a.bytes + kAliasEnd, b.bytes + kAliasEnd, sizeof a.bytes - kAliasEnd) == 0;
}

bool readWholeAt(FileHandle file, uint64_t offset, uint8_t* bytes, size_t size) {
  size_t got = 0;
  return env()->readAt(file, offset, bytes, size, &got) == 0 && got == size;
}

bool matchesPrevious(FileHandle users, uint64_t pieces, FileHandle previous, uint64_t records) {
  CompactUserRecord packed;
  CompactUserRecord converted;
  UserRecord large;
  uint64_t next = 0;  // the next record of the previous file to look at
  for (uint64_t i = 0; i < pieces; ++i) {
    if (!readWholeAt(users, i * kCompactUserRecordSize, packed.bytes, sizeof packed.bytes)) {
      return false;
    }
    if (!keepableName(packed.bytes + field::kRealName)) return false;
    bool found = false;
    // The pieces still to match each need a record of their own.
    while (!found && next + (pieces - i) <= records) {
      if (!readWholeAt(previous, next * kUserRecordSize, large.bytes, sizeof large.bytes)) {
        return false;
      }
      ++next;
      convertUserRecord(large, converted);
      found = sameButAlias(packed, converted);
    }
    if (!found) return false;
  }
  return true;
}

// Whether the bytes at `record` read as a user a pack would have written:
// a name a pack keeps, the one thing a pack makes sure of in every record
// it writes. Aliases and locations are left out: an account may put any
// bytes in its own, and must not be able to make a packed file look large.
bool readsWell(const uint8_t* record) { return keepableName(record + field::kRealName); }

// Up to `most` values spread evenly over [first, last], ascending, each
// passing `wanted`; nothing when first > last.
template <typename Wanted>
std::vector<uint64_t> spread(uint64_t first, uint64_t last, uint32_t most, Wanted wanted) {
  std::vector<uint64_t> at;
  if (first > last) return at;
  const uint64_t count = last - first + 1;
  const uint64_t steps = std::min<uint64_t>(count, most);
  for (uint64_t i = 0; i < steps; ++i) {
    const uint64_t n = first + (steps == 1 ? 0 : i * (count - 1) / (steps - 1));
    if ((at.empty() || at.back() != n) && wanted(n)) at.push_back(n);
  }
  return at;
}

// How many of the records at `offsets` read well; -1 when one cannot be read.
int64_t wellRead(FileHandle users, const std::vector<uint64_t>& offsets) {
  CompactUserRecord record;
  int64_t well = 0;
  for (const uint64_t offset : offsets) {
    if (!readWholeAt(users, offset, record.bytes, sizeof record.bytes)) return -1;
    if (readsWell(record.bytes)) ++well;
  }
  return well;
}

}  // namespace

bool looksCompact(FileHandle users, uint64_t usersSize) {
  const uint64_t pieces = usersSize / kCompactUserRecordSize;
  const uint64_t records = usersSize / kUserRecordSize;
  if (pieces == 0) return false;
  CompactUserRecord first;
  if (!readWholeAt(users, 0, first.bytes, sizeof first.bytes)) return false;
  const bool firstReadsWell = readsWell(first.bytes);

  // The compact records that no large record shares a start with.
  std::vector<uint64_t> compact;
  for (const uint64_t n : spread(1, pieces - 1, kLayoutLookSamples, [](uint64_t n) {
         return n * kCompactUserRecordSize % kUserRecordSize != 0;
       })) {
    compact.push_back(n * kCompactUserRecordSize);
  }
  std::vector<uint64_t> large;
  if (records >= 2) {
    for (const uint64_t n : spread(1, records - 1, kLayoutLookSamples, [](uint64_t n) {
           return n * kUserRecordSize % kCompactUserRecordSize != 0;
         })) {
      large.push_back(n * kUserRecordSize);
    }
  }
  const int64_t compactWell = wellRead(users, compact);
  const int64_t largeWell = wellRead(users, large);
  if (compactWell < 0 || largeWell < 0) return false;
  const int64_t compactBad = static_cast<int64_t>(compact.size()) - compactWell;
  const int64_t largeBad = static_cast<int64_t>(large.size()) - largeWell;

  // No whole large record: packed as large records the file would keep
  // nothing, and the first record is all there is to go by besides.
  if (records == 0) return firstReadsWell && compactBad == 0;
  // The layout the file reads better in. A record that reads badly counts
  // four times one that reads well: nearly every record of a board has a
  // name a pack keeps, while bytes that do not begin a record read as one
  // now and then (in one of two places at the most, where the board keeps
  // text throughout), so a bad reading says more than a good one.
  // The size counts too: a board writes whole records, so a file that is
  // whole in one layout only leans that way, the large one (whose refusal
  // would stop a sound pack) twice as much.
  const auto alignment = [](uint64_t size) -> int64_t {
    const bool wholeCompact = size % kCompactUserRecordSize == 0;
    const bool wholeLarge = size % kUserRecordSize == 0;
    if (wholeCompact == wholeLarge) return 0;
    return wholeCompact ? 2 : -8;
  };
  const int64_t score = (compactWell - largeWell) - 4 * (compactBad - largeBad);
  return firstReadsWell && !compact.empty() && score + alignment(usersSize) > 0;
}

bool isPackedUserFile(FileHandle users, uint64_t usersSize, const std::string& indexPath) {
  return looksCompact(users, usersSize) || holdsPackedRecords(users, usersSize, indexPath);
}

PackedLook lookForPackedUsers(FileHandle users, uint64_t usersSize, const std::string& indexPath,
                              const char* previousPath) {
  if (isPackedUserFile(users, usersSize, indexPath)) return PackedLook::kPacked;
  if (previousPath != nullptr && holdsPackOfPrevious(users, usersSize, previousPath)) {
    return PackedLook::kPackOfPrevious;
  }
  return PackedLook::kNotPacked;
}

bool holdsPackOfPrevious(FileHandle users, uint64_t usersSize, const std::string& previousPath) {
  if (usersSize == 0 || usersSize % kCompactUserRecordSize != 0) return false;
  const uint64_t pieces = usersSize / kCompactUserRecordSize;
  FileHandle previous = kNoFile;
  if (env()->openReadOnly(previousPath, &previous) != 0) return false;
  uint64_t previousSize = 0;
  bool packed = false;
  if (env()->fileSize(previous, &previousSize) == 0) {
    const uint64_t records = previousSize / kUserRecordSize;
    packed = pieces <= records && matchesPrevious(users, pieces, previous, records);
  }
  env()->close(previous);
  return packed;
}

bool holdsPackedRecords(FileHandle users, uint64_t usersSize, const std::string& indexPath) {
  if (usersSize % kCompactUserRecordSize != 0) return false;
  const uint64_t records = usersSize / kCompactUserRecordSize;
  // Offsets in the index are 32-bit: no pack writes a larger file.
  if (records < 2 || usersSize > UINT32_MAX) return false;
  FileHandle indexFile = kNoFile;
  if (env()->openReadOnly(indexPath, &indexFile) != 0) return false;
  const bool packed = lookWithIndex(users, static_cast<uint32_t>(records), indexFile);
  env()->close(indexFile);
  return packed;
}

bool fileHoldsPackedRecords(const std::string& usersPath, const std::string& indexPath) {
  FileHandle users = kNoFile;
  if (env()->openReadOnly(usersPath, &users) != 0) return false;
  uint64_t size = 0;
  const bool packed =
      env()->fileSize(users, &size) == 0 && holdsPackedRecords(users, size, indexPath);
  env()->close(users);
  return packed;
}

}  // namespace winnow
