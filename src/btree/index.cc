// An open index and the writing of its pending keys (see index.h).
#include "btree/index.h"

#include <cstring>
#include <utility>

#include "btree/check.h"
#include "btree/format.h"
#include "btree/tree_writer.h"
#include "platform/replacement_file.h"

namespace winnow::btree {

namespace {

class PendingSource : public EntrySource {
 public:
  explicit PendingSource(const KeySet& keys) : cursor_(keys) {}
  Status next(const uint8_t** key, size_t* length, uint32_t* value, bool* have) override {
    *have = cursor_.next(key, length, value);
    return Status::ok();
  }

 private:
  KeySet::Cursor cursor_;
};

// The entries of the file's tree, in order, read through validated pages.
class FileSource : public EntrySource {
 public:
  explicit FileSource(TreeReader& reader) : reader_(reader) {}
  Status next(const uint8_t** key, size_t* length, uint32_t* value, bool* have) override {
    Status s = started_ ? advance(reader_, &cursor_, have) : seekFirst(reader_, &cursor_, have);
    started_ = true;
    if (!s.isOk() || !*have) return s;
    *key = cursor_.leaf.key(cursor_.index);
    *length = cursor_.leaf.keyLength(cursor_.index);
    *value = cursor_.leaf.value(cursor_.index);
    return Status::ok();
  }

 private:
  TreeReader& reader_;
  LeafCursor cursor_;
  bool started_ = false;
};

// Two sorted sources as one. Both hold distinct keys; a key in both means
// the file changed under the index, and is refused.
class MergeSource : public EntrySource {
 public:
  MergeSource(EntrySource& a, EntrySource& b) : a_(a), b_(b) {}
  Status next(const uint8_t** key, size_t* length, uint32_t* value, bool* have) override {
    if (!primed_) {
      Status s = a_.next(&aKey_, &aLength_, &aValue_, &aHave_);
      if (s.isOk()) s = b_.next(&bKey_, &bLength_, &bValue_, &bHave_);
      if (!s.isOk()) return s;
      primed_ = true;
    }
    *have = aHave_ || bHave_;
    if (!*have) return Status::ok();
    int c = !aHave_ ? 1 : (!bHave_ ? -1 : compareKeys(aKey_, aLength_, bKey_, bLength_));
    if (c == 0) return Status::error(EEXIST, "key both in the file and among the added keys");
    // The key handed out must stay valid until the next call, so the side
    // it came from moves on only then.
    if (c < 0) {
      emit(aKey_, aLength_, aValue_, key, length, value);
      return a_.next(&aKey_, &aLength_, &aValue_, &aHave_);
    }
    emit(bKey_, bLength_, bValue_, key, length, value);
    return b_.next(&bKey_, &bLength_, &bValue_, &bHave_);
  }

 private:
  void emit(const uint8_t* k, size_t l, uint32_t v, const uint8_t** key, size_t* length,
            uint32_t* value) {
    std::memcpy(held_, k, l);
    *key = held_;
    *length = l;
    *value = v;
  }

  EntrySource& a_;
  EntrySource& b_;
  bool primed_ = false;
  const uint8_t* aKey_ = nullptr;
  const uint8_t* bKey_ = nullptr;
  size_t aLength_ = 0, bLength_ = 0;
  uint32_t aValue_ = 0, bValue_ = 0;
  bool aHave_ = false, bHave_ = false;
  uint8_t held_[kMaxKeyLength] = {};
};

}  // namespace

Index::Index(std::string path, FileHandle file, bool made)
    : path_(std::move(path)), file_(file), made_(made), reader_(file) {}

Index::~Index() {
  if (file_ != kNoFile) env()->close(file_);
}

Status Index::make(const std::string& path, std::unique_ptr<Index>* out) {
  FileHandle file = kNoFile;
  int err = env()->createOrReplace(path, &file);
  if (err != 0) return Status::error(err, "cannot create the index file");
  std::unique_ptr<Index> index(new Index(path, file, true));
  Header empty;
  Status s = writeHeader(file, empty);
  if (!s.isOk()) return s;
  index->reader_.setHeader(empty);
  index->unsynced_ = true;
  *out = std::move(index);
  return Status::ok();
}

Status Index::open(const std::string& path, std::unique_ptr<Index>* out, bool readOnly) {
  FileHandle file = kNoFile;
  int err = readOnly ? env()->openReadOnly(path, &file) : env()->openExisting(path, false, &file);
  if (err != 0) return Status::error(err, "cannot open the index file");
  out->reset(new Index(path, file, false));
  (*out)->readOnly_ = readOnly;
  return Status::ok();
}

bool Index::fileEntries(uint32_t* entries) const {
  if (!reader_.headerLoaded()) return false;
  *entries = reader_.header().entryCount;
  return true;
}

Status Index::add(const uint8_t* key, size_t length, uint32_t value, bool* duplicate) {
  *duplicate = false;
  if (readOnly_) return Status::error(EBADF, "the index is open for reading only");
  Status s = reader_.headerLoaded() ? Status::ok() : reader_.loadHeader();
  if (!s.isOk()) return s;
  if (reader_.header().entryCount != 0) {
    bool found = false;
    uint32_t ignored = 0;
    s = reader_.find(key, length, &found, &ignored);
    if (!s.isOk()) return s;
    if (found) {
      *duplicate = true;
      return Status::ok();
    }
  }
  switch (keys_.add(key, length, value)) {
    case KeySet::Add::kAdded:
      return Status::ok();
    case KeySet::Add::kDuplicate:
      *duplicate = true;
      return Status::ok();
    case KeySet::Add::kNoMemory:
      break;
  }
  return Status::error(ENOMEM, "out of memory for the added keys");
}

Status Index::find(const uint8_t* key, size_t length, bool* found, uint32_t* value) {
  *found = false;
  if (!keys_.empty()) {
    if (!keys_.reindex()) return Status::error(ENOMEM, "out of memory for the added keys");
    if (keys_.find(key, length, value)) {
      *found = true;
      return Status::ok();
    }
  }
  Status s = reader_.loadHeader();
  if (!s.isOk()) return s;
  return reader_.find(key, length, found, value);
}

Status Index::flushPending() {
  if (keys_.empty()) return Status::ok();
  return flush();
}

Status Index::seekFirst(LeafCursor* cursor, bool* found) {
  Status s = flushPending();
  if (s.isOk()) s = reader_.loadHeader();
  if (!s.isOk()) return s;
  return btree::seekFirst(reader_, cursor, found);
}

Status Index::seekKey(const uint8_t* key, size_t length, bool after, LeafCursor* cursor,
                      bool* found) {
  Status s = flushPending();
  if (s.isOk()) s = reader_.loadHeader();
  if (!s.isOk()) return s;
  return btree::seekKey(reader_, key, length, after, cursor, found);
}

Status Index::advance(LeafCursor* cursor, bool* found) {
  return btree::advance(reader_, cursor, found);
}

Status Index::flush() {
  if (file_ == kNoFile) return Status::error(EBADF, "index already closed");
  if (keys_.empty()) {
    if (!unsynced_) return Status::ok();
    int err = env()->flush(file_);
    if (err != 0) return Status::error(err, "flush of the index file failed");
    unsynced_ = false;
    return Status::ok();
  }
  Status s = reader_.loadHeader();
  if (!s.isOk()) return s;
  bool committed = false;
  s = made_ && reader_.header().entryCount == 0 ? writeInPlace(&committed)
                                                : writeReplacement(&committed);
  if (committed) {
    keys_.clear();
    ++generation_;
  } else {
    // The pending keys are intact, only sorted; make them findable again.
    keys_.reindex();
  }
  return s;
}

// The file holds nothing a reader could want yet, so the tree goes straight
// into it: pages first, header last, one flush.
Status Index::writeInPlace(bool* committed) {
  keys_.sortForWriting();
  PendingSource source(keys_);
  Header h;
  Status s = writeTree(file_, source, &h);
  if (s.isOk()) s = writeHeader(file_, h);
  if (!s.isOk()) return s;
  int err = env()->setFileSize(file_, static_cast<uint64_t>(h.pageCount) * kPageSize);
  if (err == 0) err = env()->flush(file_);
  if (err != 0) return Status::error(err, "flush of the index file failed");
  reader_.setHeader(h);
  unsynced_ = false;
  *committed = true;
  return Status::ok();
}

// The file holds a tree: the merged tree goes to a temporary file, which is
// flushed and renamed over the index. Until the rename the index is as it
// was; after it, the new one.
Status Index::writeReplacement(bool* committed) {
  // The old tree is read whole into the new one; a fault the scan alone
  // would not see (a leaf left out of the chain) must not lose its entries.
  CheckReport report;
  Status s = btreeCheck(file_, &report);
  if (!s.isOk()) return s;
  // The new file takes the index file's owner and mode.
  FileAttributes like;
  int err = env()->fileAttributes(file_, &like);
  if (err != 0) return Status::error(err, "cannot read the index file's owner and mode");
  ReplacementFile replacement(path_, kTemporarySuffix);
  if ((err = replacement.create(like)) != 0) {
    return Status::error(err, "cannot create the temporary index file");
  }

  keys_.sortForWriting();
  PendingSource pending(keys_);
  FileSource existing(reader_);
  MergeSource merged(existing, pending);
  Header h;
  s = writeTree(replacement.handle(), merged, &h);
  if (s.isOk()) s = writeHeader(replacement.handle(), h);
  if (!s.isOk()) return s;
  FileHandle file = kNoFile;
  err = replacement.commitKeepingOpen(/*flushDirectory=*/true, &file);
  if (!replacement.renamed()) {
    return Status::error(err, replacement.failedStep() == ReplacementFile::Step::kFlush
                                  ? "flush of the temporary index file failed"
                                  : "cannot rename the temporary index file");
  }
  // From here on the new file is the index, whatever else fails.
  env()->close(file_);
  file_ = file;
  reader_.setFile(file);
  reader_.setHeader(h);
  unsynced_ = false;
  *committed = true;
  if (err != 0) return Status::error(err, "flush of the index directory failed");
  return Status::ok();
}

Status Index::close() {
  Status s = flush();
  if (file_ != kNoFile) {
    int err = env()->close(file_);
    file_ = kNoFile;
    if (s.isOk() && err != 0) s = Status::error(err, "close of the index file failed");
  }
  return s;
}

}  // namespace winnow::btree
