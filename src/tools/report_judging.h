// winnow-report's judging over the board: every record of "Users" judged in
// file order by the pack's own judge (pack/user_judge.h), with a store of
// name keys that remembers who filed each key, so that the report can name
// the user who holds a duplicate's name or a replaced alias; the fates and
// counts a pack would print; and the walk that reads "Users" a batch at a
// time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "index/name_keys.h"
#include "pack/pack_pass.h"
#include "pack/retention.h"
#include "pack/user_judge.h"
#include "pack/user_record.h"
#include "platform/env.h"
#include "platform/progress.h"
#include "platform/scoped.h"
#include "platform/threaded_io.h"

namespace winnow::report {

// What becomes of one user. The first three keep the user, the others drop
// it.
enum class Fate : uint8_t {
  kKept,           // kept by the rules' last test, or because no date could be judged
  kKeptProtected,  // kept because of the protected flag
  kKeptExempt,     // kept because of the exempt level
  kUnusableName,   // dropped: the real name is unusable
  kDeleted,        // dropped: the deleted flag
  kInactive,       // dropped: inactive longer than the days or months allowed
  kDuplicateName,  // dropped: the name's key is held by an earlier user's name or alias
  kNotFiled,       // dropped: the key store could not take the user
};
constexpr int kFateCount = 8;

bool isKept(Fate fate);
// The CSV's word for the fate: "", "protected", "exempt", "unusable-name",
// "deleted", "inactive", "duplicate-name", "not-filed".
const char* fateWord(Fate fate);

// The name keys filed so far, each with the 1-based position in "Users" of
// the user who filed it and whether it was that user's alias. A key is
// exactly the 32-bit hash its 8 hexadecimal digits spell.
//
// Built to stay small at millions of keys: a key is an 8-byte entry (its
// hash and its filer) in chunks of entries that never move, found through
// an open-addressing table of 4-byte places (an entry's number) with a tag
// byte per place beside them (8 bits of the hash), read first, so that an
// entry is read only where a tag matches. The table is kept between half
// and four fifths full; any size will do (the top bits of a hash scaled to
// it choose a key's home), so it grows by about half again, and to grow it
// is let go and built anew from the entries: two tables are never held at
// once, and the store holds 8 + 6.25 to 10 bytes a key. The memory comes
// from env()->allocZeroed; when it runs out, addKey fails like any store
// that cannot take a key (the table may be gone until a later key builds
// it again).
class ReportKeyStore : public KeyStore, public KeyHolders {
 public:
  ReportKeyStore() = default;
  ~ReportKeyStore() override;
  ReportKeyStore(const ReportKeyStore&) = delete;
  ReportKeyStore& operator=(const ReportKeyStore&) = delete;

  // The user whose keys the next beginUser files (1-based, below 2^31).
  void setPosition(uint32_t position) { position_ = position; }

  bool beginUser() override;
  int32_t addKey(const char* key, uint32_t recordOffset) override;
  void endUser() override;

  // After addKey refused a key it holds: who filed it, and whether as an
  // alias. 0 and false before any refusal of the current user.
  uint32_t refusedHolder() const override { return refusedHolder_; }
  bool refusedWasAlias() const override { return refusedWasAlias_; }

  size_t keyCount() const { return count_; }
  // Lets every key and all the memory go: once the board is judged, the
  // report needs them no more.
  void clear();
  // The places of the table (0 while there is none).
  size_t slotCount() const { return size_; }

  // Files the `count` hashes (at most 2: the name's, then the alias's) for
  // the user set by setPosition, as addKey would file them one after the
  // other, but only when every one would be filed: none held already, none
  // the same as another, the position usable and room for all of them.
  // Otherwise nothing is filed and false is returned (the table may have
  // been built anew), and the user is to be judged through addKey.
  bool fileAllOrNone(const uint32_t* hashes, int count);

  // Asks for the places where `hash` would be looked for to be fetched.
  void prefetch(uint32_t hash) const;

 protected:
  // Files the key's hash for the current user: 1 filed, 0 held already, -1
  // when the store cannot take it.
  int32_t addHash(uint32_t hash, bool asAlias);

 private:
  struct Entry {
    uint32_t hash;
    uint32_t value;  // the filer's position, with the alias bit
  };
  static constexpr uint32_t kChunkShift = 17;  // 1 MiB of entries a chunk
  static constexpr uint32_t kChunkEntries = uint32_t{1} << kChunkShift;

  const Entry& entryAt(uint32_t number) const {
    return chunks_[number >> kChunkShift][number & (kChunkEntries - 1)];
  }
  // The place holding `hash`, or the empty place where its search ended.
  size_t find(uint32_t hash, bool* found) const;
  // Room in the entries and the table for `more` keys beyond those filed.
  bool makeRoom(size_t more);
  bool rebuild(size_t keys);
  void freeTable();
  // Files `hash` as the next entry, at the empty place `at` or after it.
  void file(uint32_t hash, uint32_t value, size_t at);

  std::vector<Entry*> chunks_;  // each of kChunkEntries
  uint8_t* tags_ = nullptr;     // 0: an empty place
  uint32_t* places_ = nullptr;  // the number of the entry a tagged place holds
  size_t size_ = 0;             // places, or 0 without a table
  size_t count_ = 0;
  uint32_t position_ = 0;
  int keysOfUser_ = 0;  // keys offered for the current user: the first is the name
  uint32_t refusedHolder_ = 0;
  bool refusedWasAlias_ = false;
};

// The value of a NameKey's 8 hexadecimal digits; false when `key` is not
// exactly 8 such digits.
bool parseNameKey(const char* key, uint32_t* hash);

// A store for judging a user before the users ahead of it are judged: it
// takes every key it is offered and notes their hashes, so that the real
// store can be asked afterwards whether it would have taken them too.
class SpeculativeKeys : public KeyStore {
 public:
  bool beginUser() override {
    count_ = 0;
    return true;
  }
  // 1 for a key of 8 hexadecimal digits (noted while two fit), -1 for
  // anything else, as the real store answers it.
  int32_t addKey(const char* key, uint32_t recordOffset) override;
  void endUser() override {}

  const uint32_t* hashes() const { return hashes_; }
  // The keys offered since beginUser; above 2 when more were offered than
  // were noted.
  int count() const { return count_; }

 private:
  uint32_t hashes_[2] = {};
  int count_ = 0;
};

// One judged user.
struct UserFate {
  uint32_t position = 0;     // 1-based in "Users"
  uint32_t newPosition = 0;  // 1-based in the packed file; 0 when dropped
  Fate fate = Fate::kKept;
  bool aliasReplaced = false;  // the alias becomes the real name
  uint32_t duplicateOf = 0;    // who holds the key, for a duplicate name or a replaced alias
  bool heldByAlias = false;    // that key was filed as the holder's alias
};

// The counts a pack would print, and the counts by fate.
struct ReportCounts {
  uint32_t readCount = 0;
  uint32_t deletedCount = 0;  // dropped, duplicates included, not-filed left out
  uint32_t duplicateCount = 0;
  uint32_t keptCount = 0;
  uint32_t unfiledCount = 0;
  uint32_t aliasesReplaced = 0;
  uint32_t byFate[kFateCount] = {};
  // A kept user whose record would start past 4 GB of the packed file: the
  // pack stops there and changes nothing.
  bool packTooLarge = false;
};

// Judges the records of "Users" one after the other, in file order, with
// the packing pass's judge, and counts their fates as a pack would.
class Judge {
 public:
  Judge(const RetentionRules& rules, ReportKeyStore& keys)
      : keys_(keys), judge_(rules, keys, &keys) {}

  // The next record's fate. `compact` receives the record as the pack would
  // write it when kept (the alias replaced where it would be).
  UserFate judge(const UserRecord& user, CompactUserRecord& compact);

  // The next record's fate, given what a judge with a SpeculativeKeys store
  // made of it (`speculated`, and the `keyCount` hashes it noted). Where the
  // rules drop the user, or the store takes every key as the speculative
  // one did, that is the judgement; otherwise the record is judged anew
  // through the store, into `compact`, and *judgedAnew is set. The same
  // fate as judge() gives.
  UserFate judgeSpeculated(const UserRecord& user, const Judgement& speculated,
                           const uint32_t* hashes, int keyCount, CompactUserRecord& compact,
                           bool* judgedAnew);

  const ReportCounts& counts() const { return counts_; }

 private:
  // The offset of the next kept record in the packed file, cut to 32 bits
  // (see judge).
  uint32_t nextOffset() const;
  // Counts the judgement of the user at `position`.
  UserFate account(uint32_t position, const Judgement& judged);

  ReportKeyStore& keys_;
  UserJudge judge_;
  ReportCounts counts_;
  uint64_t written_ = 0;
};

// "Users" is read this many records at a time, as the pack reads it.
constexpr size_t kBatchRecords = kPackBatchRecords;
constexpr size_t kBatchBytes = kBatchRecords * kUserRecordSize;

// Reads up to `limit` whole records of `file` from its start, a batch at a
// time into `buffer` (kBatchBytes), handing each to `visit` with its
// 0-based index; a trailing piece shorter than a record is passed over.
// 0, or the error of the read that failed. Where the Env takes calls from
// threads and a second buffer can be had, the next batch is read on a
// thread of its own while `visit` works. The progress line follows the
// records handed on.
template <typename Visit>
int forEachRecord(FileHandle file, uint8_t* buffer, uint64_t limit, Visit visit) {
  uint64_t offset = 0;
  uint64_t index = 0;
  if (uint64_t size = 0; env()->fileSize(file, &size) == 0) {
    progressTotal(std::min(limit, size / kUserRecordSize));
  }
  progressPhase("reading \"Users\"");
  auto readNext = [file, &offset](uint8_t* into, size_t length, size_t* got) {
    const int err = env()->readAt(file, offset, into, length, got);
    if (err == 0) offset += *got;
    return err;
  };
  UserRecord carry;
  RecordJoiner records(kUserRecordSize, carry.bytes);
  std::optional<EnvBuffer> ahead;
  if (env()->takesCallsFromThreads()) ahead.emplace(kBatchBytes);
  std::optional<ReadAhead> pieces;
  if (ahead && *ahead) {
    pieces.emplace(readNext, buffer, ahead->bytes(), kBatchBytes);
    if (!pieces->start()) pieces.reset();
  }
  for (;;) {
    progressCount(index);
    ReadAhead::Piece piece;
    if (pieces) {
      piece = pieces->next();
    } else {
      piece.bytes = buffer;
      piece.err = readNext(buffer, kBatchBytes, &piece.got);
    }
    if (piece.err != 0) return piece.err;
    if (piece.got == 0) return 0;
    // The batches, read ahead or in turn, are cut into records alike.
    const bool more = records.take(piece.bytes, piece.got, [&](const uint8_t* record) {
      if (index >= limit) return false;
      visit(*reinterpret_cast<const UserRecord*>(record), index++);
      return true;
    });
    if (!more) return 0;
  }
}

}  // namespace winnow::report
