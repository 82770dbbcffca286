// Bottom-up construction of an index file's tree (see tree_writer.h).
#include "btree/tree_writer.h"

#include <cstring>
#include <memory>
#include <vector>

#include "platform/whole_write.h"

namespace winnow::btree {

namespace {

// A node of the level being built, as its parent sees it: its page and its
// smallest key.
struct ChildRef {
  uint32_t page;
  uint8_t length;
  uint8_t key[kMaxKeyLength];
};

// Collects finished pages and writes them in batches at consecutive page
// numbers, so that the file sees few large writes.
class PageSink {
 public:
  static constexpr size_t kBatchPages = 64;

  PageSink(FileHandle file, uint32_t firstPage)
      : file_(file), nextPage_(firstPage), batch_(std::make_unique<Batch>()) {}
  uint32_t nextPage() const { return nextPage_; }
  // A page buffer to fill; it becomes page nextPage() at commit().
  uint8_t* page() { return batch_->bytes + pending_ * kPageSize; }
  Status commit() {
    ++pending_;
    ++nextPage_;
    return pending_ == kBatchPages ? drain() : Status::ok();
  }
  Status drain() {
    if (pending_ == 0) return Status::ok();
    uint64_t first = nextPage_ - pending_;
    Status s = writeFully(file_, first * kPageSize, batch_->bytes, pending_ * kPageSize);
    pending_ = 0;
    return s;
  }

 private:
  // The batch starts on a page: the kernel copies from a page-aligned
  // buffer into the page cache several times faster than from one that
  // is not.
  struct alignas(4096) Batch {
    uint8_t bytes[kBatchPages * kPageSize];
  };

  FileHandle file_;
  uint32_t nextPage_;
  std::unique_ptr<Batch> batch_;
  size_t pending_ = 0;
};

ChildRef makeRef(uint32_t page, const uint8_t* key, size_t length) {
  ChildRef r;
  r.page = page;
  r.length = static_cast<uint8_t>(length);
  if (length > 0) std::memcpy(r.key, key, length);
  return r;
}

// Writes the leaves and returns one ChildRef per leaf.
Status writeLeaves(EntrySource& source, PageSink& sink, std::vector<ChildRef>* leaves,
                   uint32_t* entryCount) {
  // Each leaf is built in the sink's next page buffer, which stays the same
  // until the leaf is committed.
  NodeBuilder builder;
  uint8_t previous[kMaxKeyLength];
  size_t previousLength = 0;
  uint64_t count = 0;
  for (;;) {
    const uint8_t* key = nullptr;
    size_t length = 0;
    uint32_t value = 0;
    bool have = false;
    Status s = source.next(&key, &length, &value, &have);
    if (!s.isOk()) return s;
    if (!have) break;
    if (length > kMaxKeyLength) return Status::error(EINVAL, "key too long");
    if (count > 0 && compareKeys(previous, previousLength, key, length) >= 0) {
      return Status::error(EINVAL, "entries not in increasing key order");
    }
    if (count == 0 || !builder.fits(length)) {
      if (count > 0) {
        // The page after this leaf is the next leaf: leaves are consecutive.
        builder.setLink(sink.nextPage() + 1);
        builder.finish();
        s = sink.commit();
        if (!s.isOk()) return s;
      }
      builder.start(sink.page(), kPageTypeLeaf, sink.nextPage(), kNoPage);
      leaves->push_back(makeRef(sink.nextPage(), key, length));
    }
    builder.add(key, length, value);
    if (length > 0) std::memcpy(previous, key, length);
    previousLength = length;
    if (++count > UINT32_MAX) return Status::error(EOVERFLOW, "too many entries for one index");
  }
  if (count > 0) {
    builder.finish();
    Status s = sink.commit();
    if (!s.isOk()) return s;
  }
  *entryCount = static_cast<uint32_t>(count);
  return Status::ok();
}

// Splits a level into nodes: node k takes children [starts[k], starts[k+1]).
// Each node is filled as far as its page allows; a last node that would get
// a single child takes one over from its neighbour, which had many.
std::vector<size_t> planNodes(const std::vector<ChildRef>& level) {
  std::vector<size_t> starts;
  size_t i = 0;
  while (i < level.size()) {
    starts.push_back(i);
    size_t used = node::kCells;
    ++i;  // child[0] needs no cell
    while (i < level.size() && used + cellSize(level[i].length) <= node::kCellsEnd) {
      used += cellSize(level[i].length);
      ++i;
    }
  }
  if (starts.size() >= 2 && level.size() - starts.back() == 1) --starts.back();
  starts.push_back(level.size());
  return starts;
}

Status writeInteriorLevel(const std::vector<ChildRef>& level, PageSink& sink,
                          std::vector<ChildRef>* parents) {
  std::vector<size_t> starts = planNodes(level);
  NodeBuilder builder;
  for (size_t k = 0; k + 1 < starts.size(); ++k) {
    uint32_t pageNo = sink.nextPage();
    const ChildRef& first = level[starts[k]];
    builder.start(sink.page(), kPageTypeInterior, pageNo, first.page);
    for (size_t c = starts[k] + 1; c < starts[k + 1]; ++c) {
      builder.add(level[c].key, level[c].length, level[c].page);
    }
    builder.finish();
    parents->push_back(makeRef(pageNo, first.key, first.length));
    Status s = sink.commit();
    if (!s.isOk()) return s;
  }
  return Status::ok();
}

}  // namespace

Status writeFully(FileHandle file, uint64_t offset, const uint8_t* data, size_t len) {
  const int err = writeWholeAt(file, offset, data, len);
  if (err != 0) return Status::error(err, "write to the index file failed");
  return Status::ok();
}

Status writeTree(FileHandle file, EntrySource& source, Header* out) {
  PageSink sink(file, kHeaderPage + 1);
  std::vector<ChildRef> level;
  Header h;
  Status s = writeLeaves(source, sink, &level, &h.entryCount);
  if (!s.isOk()) return s;
  if (h.entryCount > 0) {
    h.firstLeaf = level.front().page;
    h.height = 1;
    while (level.size() > 1) {
      std::vector<ChildRef> parents;
      s = writeInteriorLevel(level, sink, &parents);
      if (!s.isOk()) return s;
      level.swap(parents);
      if (++h.height > kMaxHeight) return Status::error(EOVERFLOW, "tree too high");
    }
    h.rootPage = level.front().page;
  }
  s = sink.drain();
  if (!s.isOk()) return s;
  h.pageCount = sink.nextPage();
  *out = h;
  return Status::ok();
}

Status writeHeader(FileHandle file, const Header& h) {
  uint8_t page[kPageSize];
  encodeHeader(h, page);
  return writeFully(file, 0, page, kPageSize);
}

}  // namespace winnow::btree
