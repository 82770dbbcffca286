// The packing pass. Records are judged and written one at a time in file
// order, but "Users" is read and "Users.New" written a batch of records at
// a time through two fixed buffers: a system call per 3.5 KB record would
// cost several times the copy itself.
#include "pack/pack_pass.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "index/name_keys.h"
#include "pack/offline_tags.h"
#include "pack/retention.h"
#include "pack/user_judge.h"
#include "platform/ascii.h"
#include "platform/console.h"
#include "platform/crc32.h"
#include "platform/progress.h"
#include "platform/env.h"
#include "platform/scoped.h"
#include "platform/threaded_io.h"
#include "platform/whole_write.h"

namespace winnow {
namespace {

constexpr size_t kReadBufferBytes = kPackBatchRecords * kUserRecordSize;
constexpr size_t kWriteBufferBytes = kPackBatchRecords * kCompactUserRecordSize;
static_assert(kReadBufferBytes <= (4u << 20) && kWriteBufferBytes <= (4u << 20));

// "Users.New" is handed to the disk in pieces of this size as it is written.
constexpr uint64_t kWriteBackBytes = 8u << 20;

// And flushed whole each time this much more of it is written. The hint
// above starts the writes but leaves the disk's own cache to fill; the
// flush at the end of the pass then waits for all of it. Flushed on the
// way, by the thread that writes, the end finds little left to wait for.
constexpr uint64_t kFlushBytes = 64u << 20;

// Records one piece read ahead can complete: a whole buffer's worth, and
// the record carried over from the piece before.
constexpr size_t kBlockRecords = kPackBatchRecords + 1;

// One piece of "Users" on its way through the pass whose keys are filed on
// a thread of their own: judged by the rules and converted on the pass's
// thread, its keys filed on the key thread, then settled (lines, counters,
// the OldNewIndex, the writes) on the pass's thread again, in file order.
// Trivial, so that it lives in memory from the Env.
struct KeyedBlock {
  // One per user the rules keep, in file order: the compact record, and
  // how its keys went in.
  CompactUserRecord compact[kBlockRecords];
  KeyFiling filing[kBlockRecords];
  // One per record: whether the rules keep it; for one they drop, its
  // realName field as read (its line and its tag); for one they keep and
  // when lines are printed, its handle field as read (the alias a
  // refusal names) and whether it is exempt.
  bool kept[kBlockRecords];
  bool exempt[kBlockRecords];
  uint8_t shown[kBlockRecords][field::kNameSize];
  size_t records;      // records judged
  size_t keptByRules;  // of them, the rules keep
  size_t keyed;        // of those, filed (all but after a record past the offsets)
  bool changed;        // "Users" holds more records than it did when opened: ends after `records`
};

PackThreading packThreading;

bool keysOnThread() { return packThreading.keysOnThread; }

// The bytes of "Users" asked for at a time.
size_t readBytes() {
  const size_t asked = packThreading.readBytes;
  return asked == 0 || asked > kReadBufferBytes ? kReadBufferBytes : asked;
}

class PackPass {
 public:
  PackPass(const PackSettings& settings, const PackFiles& files, RunCounters& counters,
           uint8_t* readBuffer, uint8_t* writeBuffer, const OfflineTagDirectory& tags,
           uint8_t* aheadBuffer, uint8_t* behindBuffer, uint8_t* keyedBlocks)
      : settings_(settings),
        files_(files),
        judge_(settings.rules, *files.keys),
        counters_(counters),
        readBuffer_(readBuffer),
        writeBuffer_(reinterpret_cast<CompactUserRecord*>(writeBuffer)),
        tags_(tags),
        aheadBuffer_(aheadBuffer),
        behindBuffer_(reinterpret_cast<CompactUserRecord*>(behindBuffer)) {
    if (keyedBlocks != nullptr && aheadBuffer_ != nullptr) {
      blocks_[0] = reinterpret_cast<KeyedBlock*>(keyedBlocks);
      blocks_[1] = blocks_[0] + 1;
      // The key thread takes one block at a time; the "piece" it is handed
      // is the block itself.
      keyer_.emplace([this](const uint8_t* block, size_t) {
        fileBlockKeys(*reinterpret_cast<KeyedBlock*>(const_cast<uint8_t*>(block)));
        return 0;
      });
      if (!keyer_->start()) keyer_.reset();
    }
    if (behindBuffer_ != nullptr) {
      // The writer hands each flush on to a thread of its own and goes on
      // writing: a flush waits for the disk, and a writer held up by it
      // held up the pass behind it.
      flusher_.emplace([this](const uint8_t*, size_t) { return env()->flush(files_.newUsers); });
      if (!flusher_->start()) flusher_.reset();
      behind_.emplace(
          [this](const uint8_t* bytes, size_t length) { return writePiece(bytes, length); });
      if (!behind_->start()) behind_.reset();
    }
  }

  int run() {
    int result = keyer_ ? readAheadKeyed() : aheadBuffer_ != nullptr ? readAhead() : readAll();
    if (result == kPackComplete) result = flushWrites();
    // Every piece handed on is written before the pass ends.
    if (result == kPackComplete || result == kPackStopped) result = failedWrite(result);
    counters_.readCount = static_cast<uint32_t>(recordNumber_);
    progressCount(recordNumber_);
    return result;
  }

 private:
  // Reads "Users" from its start and processes every whole record. A
  // piece shorter than a record is carried over to the front of the buffer
  // until more bytes complete it or the file ends under it.
  int readAll() {
    int err = env()->seek(files_.users, 0);
    if (err != 0) return readFailed(err);
    size_t held = 0;
    for (;;) {
      // A stop signal ends the pass between batches; nothing of the board
      // has changed yet.
      if (env()->stopRequested()) return kPackStopped;
      progressCount(recordNumber_);
      size_t got = 0;
      err = env()->read(files_.users, readBuffer_ + held,
                        std::min(readBytes(), kReadBufferBytes - held), &got);
      if (err != 0) return readFailed(err);
      if (got == 0) return endOfFile();  // a trailing piece, if any, is ignored
      if (files_.usersCrc != nullptr) {
        *files_.usersCrc = crc32Update(*files_.usersCrc, readBuffer_ + held, got);
      }
      if (files_.usersHash != nullptr) files_.usersHash->update(readBuffer_ + held, got);
      held += got;
      size_t whole = held / kUserRecordSize;
      for (size_t i = 0; i < whole; ++i) {
        int result =
            processRecord(*reinterpret_cast<const UserRecord*>(readBuffer_ + i * kUserRecordSize));
        if (result != kPackComplete) return result;
      }
      size_t rest = held - whole * kUserRecordSize;
      if (rest != 0 && whole != 0) {
        std::memmove(readBuffer_, readBuffer_ + whole * kUserRecordSize, rest);
      }
      held = rest;
    }
  }

  // The same pass with "Users" read one piece ahead on a thread of its own
  // (ReadAhead), into readBuffer_ and aheadBuffer_ in turn. The records,
  // the checks and the results are those of readAll; a record split
  // between two pieces is put together in carry_.
  int readAhead() {
    const int err = env()->seek(files_.users, 0);
    if (err != 0) return readFailed(err);
    // The hash is taken on the reading thread, as the CRC-32 is; the pass
    // reads it only once that thread is done.
    ReadAhead ahead = readAheadOf(files_.usersHash);
    if (!ahead.start()) return readAll();
    RecordJoiner records(kUserRecordSize, carry_.bytes);
    for (;;) {
      if (env()->stopRequested()) return kPackStopped;
      progressCount(recordNumber_);
      const ReadAhead::Piece piece = ahead.next();
      if (piece.err != 0) return readFailed(piece.err);
      if (piece.got == 0) return endOfFile();  // a trailing piece, if any, is ignored
      if (files_.usersCrc != nullptr) *files_.usersCrc = piece.crc;
      int result = kPackComplete;
      records.take(piece.bytes, piece.got, [&](const uint8_t* record) {
        result = processRecord(*reinterpret_cast<const UserRecord*>(record));
        return result == kPackComplete;
      });
      if (result != kPackComplete) return result;
    }
  }

  // "Users" read from its current position one piece ahead on a thread of
  // its own, `hash` (when given) taken over every byte on that thread.
  ReadAhead readAheadOf(Hash64* hash) {
    const FileHandle users = files_.users;
    return ReadAhead(
        [users, hash](uint8_t* into, size_t length, size_t* got) {
          const int err = env()->read(users, into, length, got);
          if (err == 0 && hash != nullptr) hash->update(into, *got);
          return err;
        },
        readBuffer_, aheadBuffer_, readBytes(), files_.usersCrc);
  }

  // The pass read ahead with its keys filed on a thread of their own. Each
  // piece is judged by the rules and converted into a block; the key
  // thread files the block's keys while the pass settles the block before
  // it and judges the next. The duplicate check decides what is written,
  // so a block is settled only once its keys are filed, and every block in
  // file order: the lines, counters, OldNewIndex, tags and writes are those
  // of readAll, one record after the other. Whatever ends the pass ends it
  // after the records before it are settled, as it would in turn.
  int readAheadKeyed() {
    const int err = env()->seek(files_.users, 0);
    if (err != 0) return readFailed(err);
    // The hash of "Users" is taken on a thread of its own, beside the
    // judging of the same piece: on the reading thread it cost almost as
    // much as the copy out of the page cache, and the reader came to be
    // what the pass waited for. It is done with a piece before the piece's
    // buffer goes back to the reader, so it is whole once the file ends.
    std::optional<WriteBehind> hasher;
    if (Hash64* const hash = files_.usersHash) {
      hasher.emplace([hash](const uint8_t* bytes, size_t length) {
        hash->update(bytes, length);
        return 0;
      });
      if (!hasher->start()) hasher.reset();
    }
    ReadAhead ahead = readAheadOf(hasher ? nullptr : files_.usersHash);
    if (!ahead.start()) {
      hasher.reset();
      return readAll();
    }
    RecordJoiner records(kUserRecordSize, carry_.bytes);
    KeyedBlock* pending = nullptr;  // handed to the key thread, not yet settled
    int next = 0;
    for (;;) {
      if (env()->stopRequested()) return endKeyed(pending, kPackStopped);
      progressCount(recordNumber_);
      if (hasher) hasher->settle();
      const ReadAhead::Piece piece = ahead.next();
      if (hasher && piece.err == 0 && piece.got != 0) hasher->hand(piece.bytes, piece.got);
      if (piece.err != 0) {
        const int result = settlePending(pending);
        return result != kPackComplete ? result : readFailed(piece.err);
      }
      if (piece.got == 0) return endKeyed(pending, kPackComplete);
      if (files_.usersCrc != nullptr) *files_.usersCrc = piece.crc;
      KeyedBlock& block = *blocks_[next];
      next ^= 1;
      block.records = 0;
      block.keptByRules = 0;
      block.keyed = 0;
      block.changed = false;
      records.take(piece.bytes, piece.got, [&](const uint8_t* record) {
        return judgeIntoBlock(*reinterpret_cast<const UserRecord*>(record), block);
      });
      // The key thread is done with the block before (its keys come first),
      // takes this one, and the block before is settled meanwhile.
      keyer_->settle();
      KeyedBlock* const previous = pending;
      keyer_->hand(reinterpret_cast<const uint8_t*>(&block), 0);
      pending = &block;
      if (previous != nullptr) {
        if (const int result = settleBlock(*previous); result != kPackComplete) {
          keyer_->settle();
          return result;
        }
      }
      if (block.changed) {
        const int result = settlePending(pending);
        return result != kPackComplete ? result : usersChanged();
      }
    }
  }

  // Judges one record by the rules into the next place of `block`. False
  // (the piece is not taken further) for a record beyond the OldNewIndex.
  bool judgeIntoBlock(const UserRecord& user, KeyedBlock& block) {
    const uint64_t number = judgedNumber_;
    if (files_.oldNewIndex != nullptr && number >= files_.oldNewIndexEntries) {
      block.changed = true;
      return false;
    }
    const size_t at = block.records;
    CompactUserRecord& compact = block.compact[block.keptByRules];
    const bool kept = keptByRules(judge_.judgeRules(user, compact));
    block.kept[at] = kept;
    if (!kept) {
      std::memcpy(block.shown[at], user.bytes + field::kRealName, field::kNameSize);
    } else {
      ++block.keptByRules;
      if (!settings_.quiet) {
        std::memcpy(block.shown[at], user.bytes + field::kHandle, field::kNameSize);
        block.exempt[at] = isExempt(user, settings_.rules);
      }
    }
    ++block.records;
    ++judgedNumber_;
    return true;
  }

  // On the key thread: files the keys of the block's kept users in file
  // order, each with the offset its record will have in "Users.New" (the
  // users written before it: every one filed, or its alias replaced).
  void fileBlockKeys(KeyedBlock& block) {
    for (size_t i = 0; i < block.keptByRules; ++i) {
      Judgement judged;
      judge_.fileKeys(keyedWritten_ * kCompactUserRecordSize, block.compact[i], &judged);
      block.filing[i] = judged.filing;
      block.keyed = i + 1;
      if (judged.written()) ++keyedWritten_;
      // The pass ends at a record past the offsets: nothing after it is filed.
      if (judged.filing == KeyFiling::kPastOffsets) return;
    }
  }

  // Settles the records of a block whose keys are filed, as processRecord
  // would have one after the other.
  int settleBlock(KeyedBlock& block) {
    size_t kept = 0;
    for (size_t i = 0; i < block.records; ++i) {
      int result = kPackComplete;
      if (!block.kept[i]) {
        result = dropUser(fieldText(block.shown[i], field::kNameSize));
      } else {
        // Every kept user before a record past the offsets is filed, and
        // that record ends the pass.
        const CompactUserRecord& judged = block.compact[kept];
        const KeyFiling filing = block.filing[kept];
        ++kept;
        CompactUserRecord& compact = writeBuffer_[gathered_];
        std::memcpy(compact.bytes, judged.bytes, kCompactUserRecordSize);
        if (filing == KeyFiling::kFiled) {
          result = writeKept(compact, block.exempt[i]);
        } else {
          result = refusedUser(filing, fieldText(block.shown[i], field::kNameSize), compact,
                               block.exempt[i]);
        }
      }
      ++recordNumber_;
      if (result != kPackComplete) return result;
    }
    return kPackComplete;
  }

  // The block handed to the key thread, if any, settled once its keys are.
  int settlePending(KeyedBlock* pending) {
    if (pending == nullptr) return kPackComplete;
    keyer_->settle();
    return settleBlock(*pending);
  }

  int endKeyed(KeyedBlock* pending, int result) {
    const int settled = settlePending(pending);
    if (settled != kPackComplete) return settled;
    return result == kPackComplete ? endOfFile() : result;
  }

  // The OldNewIndex was sized from "Users" as the run opened it. A file
  // that has since grown or shrunk no longer matches the table, and the
  // last-read files could not follow its users: the pass fails before
  // anything is swapped.
  int endOfFile() {
    if (files_.oldNewIndex != nullptr && recordNumber_ != files_.oldNewIndexEntries) {
      return usersChanged();
    }
    return kPackComplete;
  }

  int usersChanged() {
    if (const int err = settleWrites()) return writeFailed(err);
    consolePrintf("\"Users\" changed during the run: it held %u whole records when it was opened\n",
                  files_.oldNewIndexEntries);
    return kPackReadFailed;
  }

  int processRecord(const UserRecord& user) {
    if (files_.oldNewIndex != nullptr && recordNumber_ >= files_.oldNewIndexEntries) {
      return usersChanged();
    }
    // The next free slot of the write buffer is the compact buffer: a
    // written record is already in place, a refused one is overwritten by
    // the next.
    CompactUserRecord& compact = writeBuffer_[gathered_];
    const Judgement judged = judge_.judge(user, written_ * kCompactUserRecordSize, compact);
    int result = kPackComplete;
    if (judged.filing == KeyFiling::kDroppedByRules) {
      result = dropUser(realNameOf(user));
    } else if (judged.filing == KeyFiling::kFiled) {
      result = writeKept(compact, !settings_.quiet && isExempt(user, settings_.rules));
    } else {
      result = refusedUser(judged.filing, handleOf(user), compact,
                           !settings_.quiet && isExempt(user, settings_.rules));
    }
    ++recordNumber_;
    return result;
  }

  // A user the rules keep whose keys were not all filed. Out of the way of
  // the common case, which processRecord keeps small.
  // `refusedAlias` is the handle field as read; `exempt` matters only when
  // lines are printed.
  int refusedUser(KeyFiling filing, std::string_view refusedAlias, CompactUserRecord& compact,
                  bool exempt) {
    switch (filing) {
      case KeyFiling::kAliasReplaced:
        if (!settings_.quiet) {
          // The record as read still holds the alias that was refused.
          const PrintableText handle(refusedAlias);
          consolePrintf("Duplicate Handle? \"%.*s\"  Alias Change to Real Name\n", handle.length(),
                        handle.data());
        }
        return writeKept(compact, exempt);
      case KeyFiling::kDuplicateName:
        if (!settings_.quiet) {
          const PrintableText name(realNameOf(compact));
          consolePrintf("Duplicate User? \"%.*s\"  Not Added\n", name.length(), name.data());
        }
        setEntry(-1);
        ++counters_.deletedCount;
        ++counters_.duplicateCount;
        return kPackComplete;
      case KeyFiling::kPastOffsets: {
        // The file must not grow past what the index can find again.
        const int err = settleWrites();
        return writeFailed(err != 0 ? err : EFBIG);
      }
      default:  // KeyFiling::kStoreFailed: the operator must hear of it even when quiet
        if (const int err = settleWrites()) return writeFailed(err);
        consolePrintf("Resource Error  - Notify Quennet\n");
        setEntry(-1);
        ++counters_.unfiledCount;
        return kPackComplete;
    }
  }

  int dropUser(std::string_view name) {
    setEntry(-1);
    ++counters_.deletedCount;
    if (!settings_.quiet) {
      const PrintableText shown(name);
      consolePrintf("Deleted \"%.*s\"...\n", shown.length(), shown.data());
    }
    if (isSafeTagName(name)) {
      // Only collected: nothing of the board changes before the run
      // commits, and the tags go with the swap.
      if (files_.tagsToDelete != nullptr && tags_.mayHold(name)) {
        try {
          collectTag(name);
        } catch (const std::bad_alloc&) {
          if (const int err = settleWrites()) return writeFailed(err);
          consolePrintf("Error allocating the list of offline tags\n");
          return kPackNoBuffers;
        }
      }
    }
    return kPackComplete;
  }

  // In a directory blind to case, "Eric Martinez" and "ERIC MARTINEZ",
  // both dropped, have one tag file: it is collected once, under the name
  // the directory lists for it, so that it is set aside and put back once
  // and under its own name.
  void collectTag(std::string_view name) {
    std::vector<std::string>& tags = *files_.tagsToDelete;
    if (!tags_.namesIgnoreCase()) {
      tags.emplace_back(name);
      return;
    }
    if (!tagsFolded_.insert(ascii::upperCopy(name)).second) return;
    // The listed name differs from `name` in case only, so it is as safe.
    const std::string_view listed = tags_.listedName(name);
    tags.emplace_back(isSafeTagName(listed) ? listed : name);
  }

  // `compact` is the next place of the write buffer; `exempt` matters only
  // when lines are printed.
  int writeKept(CompactUserRecord& compact, bool exempt) {
    if (!settings_.quiet) {
      const PrintableText name(realNameOf(compact));
      const PrintableText location(locationOf(compact));
      consolePrintf("Copied \"%.*s\" from %.*s%s\n", name.length(), name.data(), location.length(),
                    location.data(), exempt ? " (Exempt)" : "");
    }
    setEntry(static_cast<int32_t>(written_));
    if (settings_.renumberIds) setUserId(compact, static_cast<uint32_t>(written_ + 1));
    ++written_;
    ++counters_.keptCount;
    if (++gathered_ == kPackBatchRecords) return flushWrites();
    return kPackComplete;
  }

  int flushWrites() {
    if (gathered_ == 0) return kPackComplete;
    size_t bytes = gathered_ * kCompactUserRecordSize;
    gathered_ = 0;
    if (!behind_) {
      const int err = writePiece(writeBuffer_->bytes, bytes);
      return err != 0 ? writeFailed(err) : kPackComplete;
    }
    // The piece before must be written (its buffer is the next one to fill);
    // a write that failed ends the pass here, as it would have when made.
    if (const int err = behind_->settle()) return writeFailed(err);
    behind_->hand(writeBuffer_->bytes, bytes);
    std::swap(writeBuffer_, behindBuffer_);
    return kPackComplete;
  }

  // Writes one piece of "Users.New", on the pass's thread or the writer's.
  int writePiece(const uint8_t* bytes, size_t length) {
    // A short write leaves records out: it fails as a full disk does.
    if (const int err = writeWhole(files_.newUsers, bytes, length)) return err;
    // The checksum of "Users.New" is had on the way: reading the file back
    // for it would cost a second pass over the disk.
    if (files_.newUsersCrc != nullptr) {
      *files_.newUsersCrc = crc32Update(*files_.newUsersCrc, bytes, length);
    }
    if (files_.newUsersHash != nullptr) files_.newUsersHash->update(bytes, length);
    writtenBytes_ += length;
    unhinted_ += length;
    unflushed_ += length;
    if (unflushed_ >= kFlushBytes) {
      // A failed flush loses written bytes as a failed write does; the
      // flush at the end would not report it again. One on the flusher's
      // thread fails the write after it, or the settling of the writes.
      if (flusher_) {
        if (const int err = flusher_->settle()) return err;
        flusher_->hand(reinterpret_cast<const uint8_t*>(this), 0);
      } else if (const int err = env()->flush(files_.newUsers)) {
        return err;
      }
      unflushed_ = 0;
      unhinted_ = 0;
    }
    if (unhinted_ >= kWriteBackBytes) {
      // The flush at the end of the run then finds most of the file on the
      // disk already, written while the pass went on.
      env()->startWriteBack(files_.newUsers, writtenBytes_ - unhinted_, unhinted_);
      unhinted_ = 0;
    }
    return 0;
  }

  // 0 once every piece handed to the writer is written, or the error of
  // the one that failed. A write fails before anything the pass does
  // after it, so its failure is reported before any later line or result.
  int settleWrites() {
    if (!behind_) return 0;
    if (const int err = behind_->settle()) return err;
    // The writer is idle: the flush it handed on is the last to wait for.
    return flusher_ ? flusher_->settle() : 0;
  }

  int failedWrite(int result) {
    const int err = settleWrites();
    return err != 0 ? writeFailed(err) : result;
  }

  void setEntry(int32_t value) {
    if (files_.oldNewIndex != nullptr && recordNumber_ < files_.oldNewIndexEntries) {
      files_.oldNewIndex[recordNumber_] = value;
    }
  }

  int readFailed(int err) {
    if (const int writeErr = settleWrites()) return writeFailed(writeErr);
    consolePrintf("Error %d reading \"Users\"\n", shownError(err));
    return kPackReadFailed;
  }

  int writeFailed(int err) {
    consolePrintf("Error %d writing \"Users.New\"\n", shownError(err));
    return kPackWriteFailed;
  }

  const PackSettings& settings_;
  const PackFiles& files_;
  UserJudge judge_;
  RunCounters& counters_;
  uint8_t* readBuffer_;
  CompactUserRecord* writeBuffer_;
  const OfflineTagDirectory& tags_;
  // Blind to case: the names of the tags collected, in capitals.
  std::unordered_set<std::string> tagsFolded_;
  uint8_t* aheadBuffer_;             // the second read buffer, or nullptr to read in turn
  CompactUserRecord* behindBuffer_;  // the second write buffer, or nullptr to write in turn
  UserRecord carry_;                 // a record split between two pieces read ahead
  uint64_t recordNumber_ = 0;        // k: whole records processed so far
  uint64_t judgedNumber_ = 0;        // records judged by the rules, with keys filed on a thread
  uint64_t keyedWritten_ = 0;        // the key thread's count of the users to be written
  KeyedBlock* blocks_[2] = {nullptr, nullptr};
  uint64_t written_ = 0;       // records gone to "Users.New", flushed or gathered
  size_t gathered_ = 0;        // records waiting in the write buffer
  uint64_t writtenBytes_ = 0;  // bytes written to "Users.New" (by whichever thread writes)
  uint64_t unhinted_ = 0;      // bytes written since the last startWriteBack or flush
  uint64_t unflushed_ = 0;     // bytes written since the last flush
  // The writer's flusher; before the writer, so that it outlives it.
  std::optional<WriteBehind> flusher_;
  // The writer, with the second write buffer; late, so that it is stopped
  // before anything it writes through goes.
  std::optional<WriteBehind> behind_;
  // The key thread, when the keys are filed on one; after the writer, so
  // that it is stopped first.
  std::optional<WriteBehind> keyer_;
};

int noBuffers() {
  consolePrintf("Error allocating pCurrUser\n");
  return kPackNoBuffers;
}

}  // namespace

void setPackThreading(const PackThreading& threading) { packThreading = threading; }

int packUserFile(const PackSettings& settings, const PackFiles& files, RunCounters& counters) {
  // One message for either buffer, as the board's operators know it.
  EnvBuffer readBuffer(kReadBufferBytes);
  if (!readBuffer) return noBuffers();
  EnvBuffer writeBuffer(kWriteBufferBytes);
  if (!writeBuffer) return noBuffers();
  // Reading ahead needs an Env that takes calls from two threads, and a
  // second read buffer; without either, the pass reads in turn.
  // (An Env that counts calls is not even asked for the buffer.)
  std::optional<EnvBuffer> aheadBuffer;
  if (env()->takesCallsFromThreads()) aheadBuffer.emplace(kReadBufferBytes);
  // Writing behind the pass likewise, and only when quiet: a pass that
  // prints a line per user would otherwise print the lines of users after
  // one whose write failed before it could say so.
  std::optional<EnvBuffer> behindBuffer;
  if (settings.quiet && env()->takesCallsFromThreads()) behindBuffer.emplace(kWriteBufferBytes);
  // The keys filed on a thread of their own likewise, with two blocks of
  // judged records, and only when quiet: the lines of a block come out
  // once the next is judged, so a pass that prints them would read further
  // ahead of its console than it does in turn, and a "Users" that grows
  // under a pass held up by its console would be read to its new end.
  std::optional<EnvBuffer> keyedBlocks;
  if (settings.quiet && env()->takesCallsFromThreads() && aheadBuffer && *aheadBuffer &&
      keysOnThread()) {
    keyedBlocks.emplace(2 * sizeof(KeyedBlock));
  }
  if (!settings.quiet) consolePrintf("\n\33[1;37m");
  // The directory is listed as the pass begins, so that only the tags it
  // holds are collected for deletion after the commit.
  OfflineTagDirectory tags;
  // Quiet, "Working..." has no line break after it yet.
  tags.open(true, /*midLine=*/settings.quiet);
  PackPass pass(settings, files, counters, readBuffer.bytes(), writeBuffer.bytes(), tags,
                aheadBuffer && *aheadBuffer ? aheadBuffer->bytes() : nullptr,
                behindBuffer && *behindBuffer ? behindBuffer->bytes() : nullptr,
                keyedBlocks && *keyedBlocks ? keyedBlocks->bytes() : nullptr);
  progressTotal(files.oldNewIndexEntries);
  progressPhase("packing");
  const int result = pass.run();
  if (files.tagsIgnoreCase != nullptr) *files.tagsIgnoreCase = tags.namesIgnoreCase();
  return result;
}

}  // namespace winnow
