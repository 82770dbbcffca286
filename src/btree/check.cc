// The whole-file consistency check (see check.h).
//
// A walk from the root visits every page once, with the key bounds its
// ancestors give; a bitmap of visited pages catches shared pages and cycles
// before they are followed, so the walk ends on any file.
#include "btree/check.h"

#include <memory>
#include <vector>

#include "btree/page.h"
#include "btree/tree_reader.h"

namespace winnow::btree {

namespace {

// One end of a key range: the low end is inclusive, the high end exclusive. The null key marks
// "unbounded" because a length of 0 is a valid, empty key. The pointer leads into an ancestor's
// page buffer and owns nothing.
struct Bound {
  const uint8_t* key = nullptr;  // nullptr: unbounded
  size_t length = 0;
};

class Checker {
 public:
  explicit Checker(TreeReader& reader) : reader_(reader), h_(reader.header()) {
    visited_.assign(h_.pageCount, false);
    // One buffer per level, so that a parent's keys stay in place while its children are walked;
    // the bounds handed down point into them.
    for (uint32_t i = 0; i < h_.height; ++i) pages_.push_back(std::make_unique<NodePage>());
  }

  Status run() {
    Status s = walk(h_.rootPage, 1, Bound{}, Bound{});
    if (!s.isOk()) return s;
    // Starts at 1 because page 0 is not a node page: an empty tree consists of it alone.
    for (uint32_t p = 1; p < h_.pageCount; ++p) {
      if (!visited_[p]) return Status::corrupt(pageName(p) + ": not part of the tree");
    }
    if (entries_ != h_.entryCount) return Status::corrupt("entry count differs from the header");
    if (leaves_.front() != h_.firstLeaf)
      return Status::corrupt("first leaf is not the leftmost leaf");
    // The walk met the leaves in key order, so each link must name the next one met. For leaves 3,
    // 5, 4 the links must be 5, 4 and kNoPage.
    for (size_t i = 0; i < leaves_.size(); ++i) {
      uint32_t expected = i + 1 < leaves_.size() ? leaves_[i + 1] : kNoPage;
      if (nextLinks_[i] != expected) {
        return Status::corrupt(pageName(leaves_[i]) + ": next-leaf link out of tree order");
      }
    }
    return Status::ok();
  }

 private:
  Status walk(uint32_t pageNo, uint32_t level, Bound low, Bound high) {
    if (pageNo == kNoPage || pageNo >= h_.pageCount) {
      return Status::corrupt(pageName(pageNo) + ": outside the file");
    }
    // Marked before descending, so a child link back to an ancestor is caught as well as a page
    // shared by two parents.
    if (visited_[pageNo]) return Status::corrupt(pageName(pageNo) + ": reached twice");
    visited_[pageNo] = true;
    NodePage& page = *pages_[level - 1];
    Status s = reader_.readNode(pageNo, &page);
    if (!s.isOk()) return s;
    // Leaves must lie exactly at level `height`. This also stops the recursion there, which keeps
    // level - 1 within pages_.
    if (page.isLeaf() != (level == h_.height)) {
      return Status::corrupt(pageName(pageNo) + ": page at the wrong level of the tree");
    }
    size_t last = page.count - 1u;
    // With the keys of a page in ascending order, testing the first against low and the last
    // against high covers them all.
    if ((low.key && compareKeys(page.key(0), page.keyLength(0), low.key, low.length) < 0) ||
        (high.key &&
         compareKeys(page.key(last), page.keyLength(last), high.key, high.length) >= 0)) {
      return Status::corrupt(pageName(pageNo) + ": key outside the range of its parent");
    }
    if (page.isLeaf()) {
      entries_ += page.count;
      leaves_.push_back(pageNo);
      nextLinks_.push_back(page.link);
      return Status::ok();
    }
    // A page of n keys has n + 1 children. With keys "g" and "p" the ranges are low up to "g", "g"
    // up to "p", and "p" up to high, each without its upper end.
    for (size_t j = 0; j <= page.count; ++j) {
      Bound childLow = j == 0 ? low : Bound{page.key(j - 1), page.keyLength(j - 1)};
      Bound childHigh = j == page.count ? high : Bound{page.key(j), page.keyLength(j)};
      s = walk(page.child(j), level + 1, childLow, childHigh);
      if (!s.isOk()) return s;
    }
    return Status::ok();
  }

  TreeReader& reader_;
  const Header& h_;
  std::vector<bool> visited_;
  std::vector<std::unique_ptr<NodePage>> pages_;  // one per level, reused
  std::vector<uint32_t> leaves_;
  std::vector<uint32_t> nextLinks_;
  uint64_t entries_ = 0;
};

}  // namespace

Status btreeCheck(FileHandle file, CheckReport* report) {
  TreeReader reader(file);
  Status s = reader.loadHeader();
  if (!s.isOk()) return s;
  const Header& h = reader.header();
  uint64_t size = 0;
  int err = env()->fileSize(file, &size);
  if (err != 0) return Status::error(err, "size of the index file unknown");
  // Multiplied in 64 bits, as the product can exceed 32. Once the sizes agree, any page number
  // below pageCount lies inside the file.
  if (size != static_cast<uint64_t>(h.pageCount) * kPageSize) {
    return Status::corrupt("file size differs from its page count");
  }
  if (h.entryCount > 0) {
    Checker checker(reader);
    s = checker.run();
    if (!s.isOk()) return s;
  } else if (h.pageCount != 1) {
    return Status::corrupt("empty tree with node pages");
  }
  // Filled in only after every check has passed; on a fault the caller's report is left untouched.
  report->entries = h.entryCount;
  report->pages = h.pageCount;
  report->height = h.height;
  return Status::ok();
}

Status btreeCheckPath(const std::string& path, CheckReport* report) {
  FileHandle file = kNoFile;
  int err = env()->openReadOnly(path, &file);
  if (err != 0) return Status::error(err, "cannot open the index file");
  Status s = btreeCheck(file, report);
  env()->close(file);
  return s;
}

}  // namespace winnow::btree
