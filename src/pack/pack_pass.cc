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
#include <string>
#include <string_view>
#include <vector>

#include "index/name_keys.h"
#include "pack/retention.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/whole_write.h"

namespace winnow {
namespace {

constexpr size_t kReadBufferBytes = kPackBatchRecords * kUserRecordSize;
constexpr size_t kWriteBufferBytes = kPackBatchRecords * kCompactUserRecordSize;
static_assert(kReadBufferBytes <= (1u << 20) && kWriteBufferBytes <= (1u << 20));

constexpr char kTagDirectory[] = "System\\Offline_Tags\\";

// "Users.New" is handed to the disk in pieces of this size as it is written.
constexpr uint64_t kWriteBackBytes = 8u << 20;

// Memory from env()->allocZeroed, handed back when the pass ends however it
// ends.
class EnvBuffer {
 public:
  explicit EnvBuffer(size_t bytes) : env_(env()), data_(env_->allocZeroed(bytes)) {}
  ~EnvBuffer() {
    if (data_ != nullptr) env_->freeMemory(data_);
  }
  EnvBuffer(const EnvBuffer&) = delete;
  EnvBuffer& operator=(const EnvBuffer&) = delete;
  uint8_t* bytes() const { return static_cast<uint8_t*>(data_); }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  Env* env_;
  void* data_;
};

int len(std::string_view text) { return static_cast<int>(text.size()); }

// A name that can stand as one file name inside the tag directory: joined
// to the directory, anything else would name the directory itself, climb
// out of it, or reach into another one.
bool isSafeTagName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("\\/:") == std::string_view::npos;
}

// The names in the tag directory as the pass begins, kept as hashes. A
// dropped user whose name is not among them has no tag file, and asking the
// file system to delete it would cost a directory lookup that finds
// nothing: on a large board most dropped users never had tags. Two names of
// one hash cost at most a deletion that finds nothing. When the directory
// cannot be listed, every name is tried.
class TagNames {
 public:
  void list() {
    try {
      std::vector<uint64_t> hashes;
      int err = env()->listDirectory(
          kTagDirectory, [&hashes](std::string_view name) { hashes.push_back(hashOf(name)); });
      if (err != 0) return;
      std::sort(hashes.begin(), hashes.end());
      hashes_ = std::move(hashes);
      listed_ = true;
    } catch (const std::bad_alloc&) {
      hashes_.clear();
      listed_ = false;
    }
  }

  bool mayHold(std::string_view name) const {
    return !listed_ || std::binary_search(hashes_.begin(), hashes_.end(), hashOf(name));
  }

 private:
  static uint64_t hashOf(std::string_view name) { return std::hash<std::string_view>{}(name); }

  std::vector<uint64_t> hashes_;
  bool listed_ = false;
};

class PackPass {
 public:
  PackPass(const RunOptions& options, RunFiles& files, RunCounters& counters, uint8_t* readBuffer,
           uint8_t* writeBuffer, const TagNames& tagNames)
      : options_(options),
        files_(files),
        counters_(counters),
        readBuffer_(readBuffer),
        writeBuffer_(reinterpret_cast<CompactUserRecord*>(writeBuffer)),
        tagNames_(tagNames) {
    tagPath_.reserve(sizeof kTagDirectory + field::kNameSize);
  }

  int run() {
    int result = readAll();
    if (result == kPackComplete) result = flushWrites();
    counters_.readCount = static_cast<uint32_t>(recordNumber_);
    return result;
  }

 private:
  // Reads "Users" from its start and processes every whole record. A
  // piece shorter than a record is carried over to the front of the buffer
  // until more bytes complete it or the file ends under it.
  int readAll() {
    int err = env()->seek(files_.usersFile, 0);
    if (err != 0) return readFailed(err);
    size_t held = 0;
    for (;;) {
      size_t got = 0;
      err = env()->read(files_.usersFile, readBuffer_ + held, kReadBufferBytes - held, &got);
      if (err != 0) return readFailed(err);
      if (got == 0) return kPackComplete;  // a trailing piece, if any, is ignored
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

  int processRecord(const UserRecord& user) {
    int result = kPackComplete;
    if (retentionVerdict(user, options_) != RV_KEEP) {
      // The verdict reads the record as read, and the name is the same
      // field in both layouts: a dropped record need not be converted.
      dropUser(realNameOf(user));
    } else {
      // The next free slot of the write buffer is the compact buffer: a
      // written record is already in place, a refused one is overwritten
      // by the next.
      CompactUserRecord& compact = writeBuffer_[gathered_];
      convertUserRecord(user, compact);
      result = keepUser(user, compact);
    }
    ++recordNumber_;
    return result;
  }

  void dropUser(std::string_view name) {
    setEntry(-1);
    ++counters_.deletedCount;
    if (!options_.quiet) consolePrintf("Deleted \"%.*s\"...\n", len(name), name.data());
    if (isSafeTagName(name) && tagNames_.mayHold(name)) {
      tagPath_.assign(kTagDirectory);
      tagPath_.append(name);
      // A user without a tag file is normal, and nothing is reported
      // either way, so the pass does not wait for the deletion.
      env()->deleteDetached(tagPath_);
    }
  }

  int keepUser(const UserRecord& user, CompactUserRecord& compact) {
    uint64_t offset = written_ * kCompactUserRecordSize;
    // The index stores 32-bit offsets; a record beyond them could not be
    // found again, so the file must not grow past them.
    if (offset > UINT32_MAX) return writeFailed(EFBIG);
    switch (fileUserKeys(compact, static_cast<uint32_t>(offset), files_)) {
      case FK_OK:
        break;
      case FK_DUPLICATE_HANDLE:
        replaceHandle(compact);
        break;
      case FK_DUPLICATE_USER:
        if (!options_.quiet) {
          std::string_view name = realNameOf(compact);
          consolePrintf("Duplicate User? \"%.*s\"  Not Added\n", len(name), name.data());
        }
        setEntry(-1);
        ++counters_.deletedCount;
        ++counters_.duplicateCount;
        return kPackComplete;
      default:  // FK_RESOURCE_ERROR: the operator must hear of it even when quiet
        consolePrintf("Resource Error  - Notify Quennet\n");
        setEntry(-1);
        return kPackComplete;
    }
    return writeKept(user, compact);
  }

  // The alias could not be filed; the user is known by the real name alone.
  void replaceHandle(CompactUserRecord& compact) {
    if (!options_.quiet) {
      std::string_view handle = handleOf(compact);
      consolePrintf("Duplicate Handle? \"%.*s\"  Alias Change to Real Name\n", len(handle),
                    handle.data());
    }
    std::string_view name = realNameOf(compact);
    uint8_t* field = compact.bytes + field::kHandle;
    std::memset(field, 0, field::kNameSize);
    // A kept name is terminated within its field; the zeros above supply
    // the terminator.
    std::memcpy(field, name.data(), name.size());
  }

  int writeKept(const UserRecord& user, CompactUserRecord& compact) {
    if (!options_.quiet) {
      std::string_view name = realNameOf(compact);
      std::string_view location = locationOf(compact);
      consolePrintf("Copied \"%.*s\" from %.*s%s\n", len(name), name.data(), len(location),
                    location.data(), isExempt(user, options_) ? " (Exempt)" : "");
    }
    setEntry(static_cast<int32_t>(written_));
    if (options_.renumberIds) setUserId(compact, static_cast<uint32_t>(written_ + 1));
    ++written_;
    ++counters_.keptCount;
    if (++gathered_ == kPackBatchRecords) return flushWrites();
    return kPackComplete;
  }

  int flushWrites() {
    if (gathered_ == 0) return kPackComplete;
    size_t bytes = gathered_ * kCompactUserRecordSize;
    gathered_ = 0;
    // A short write leaves records out: it fails as a full disk does.
    const int err = writeWhole(files_.newUsersFile, writeBuffer_, bytes);
    if (err != 0) return writeFailed(err);
    unhinted_ += bytes;
    if (unhinted_ >= kWriteBackBytes) {
      // The flush at the end of the run then finds most of the file on the
      // disk already, written while the pass went on.
      env()->startWriteBack(files_.newUsersFile, written_ * kCompactUserRecordSize - unhinted_,
                            unhinted_);
      unhinted_ = 0;
    }
    return kPackComplete;
  }

  void setEntry(int32_t value) {
    if (files_.oldNewIndex != nullptr && recordNumber_ < files_.oldNewIndexEntries) {
      files_.oldNewIndex[recordNumber_] = value;
    }
  }

  int readFailed(int err) {
    consolePrintf("Error %d reading \"Users\"\n", err);
    return kPackReadFailed;
  }

  int writeFailed(int err) {
    consolePrintf("Error %d writing \"Users.New\"\n", err);
    return kPackWriteFailed;
  }

  const RunOptions& options_;
  RunFiles& files_;
  RunCounters& counters_;
  uint8_t* readBuffer_;
  CompactUserRecord* writeBuffer_;
  const TagNames& tagNames_;
  uint64_t recordNumber_ = 0;  // k: whole records processed so far
  uint64_t written_ = 0;       // records gone to "Users.New", flushed or gathered
  size_t gathered_ = 0;        // records waiting in the write buffer
  uint64_t unhinted_ = 0;      // bytes written since the last startWriteBack
  std::string tagPath_;        // reused, so a dropped user costs no allocation
};

int noBuffers() {
  consolePrintf("Error allocating pCurrUser\n");
  return kPackNoBuffers;
}

}  // namespace

int packUserFile(const RunOptions& options, RunFiles& files, RunCounters& counters) {
  // One message for either buffer, as the board's operators know it.
  EnvBuffer readBuffer(kReadBufferBytes);
  if (!readBuffer) return noBuffers();
  EnvBuffer writeBuffer(kWriteBufferBytes);
  if (!writeBuffer) return noBuffers();
  if (!options.quiet) consolePrintf("\n\33[1;37m");
  // The offline tags of the dropped users are gone when the pass returns,
  // however it ends.
  struct AwaitDeletes {
    Env* e = env();
    ~AwaitDeletes() { e->awaitDetachedDeletes(); }
  } awaitDeletes;
  TagNames tagNames;
  tagNames.list();
  PackPass pass(options, files, counters, readBuffer.bytes(), writeBuffer.bytes(), tagNames);
  return pass.run();
}

}  // namespace winnow
