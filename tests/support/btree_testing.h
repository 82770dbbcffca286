// Test support for the name index: a library started for one test, an
// index's whole contents read through the library's own scan, the checker
// as a test assertion, and page-level surgery on index files (read a page,
// break it, put its checksum right again).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "btree/bplus.h"

namespace winnow::testing {

// INITBPLUS for the lifetime of the object; DEINITBPLUS after it.
class ScopedLibrary {
 public:
  ScopedLibrary();
  ~ScopedLibrary();
  ScopedLibrary(const ScopedLibrary&) = delete;
  ScopedLibrary& operator=(const ScopedLibrary&) = delete;
  BHandle handle() const { return handle_; }

 private:
  BHandle handle_;
};

using Entries = std::map<std::string, uint32_t>;

// Makes an index at `path` holding `entries` (added in map order) and closes
// it; false when any step failed.
bool writeIndex(const std::string& path, const Entries& entries);

// Every entry of an open index by FIRSTKEY and NEXTKEY, in scan order.
// *result is the last scan result (0 at a clean end, -1 on a failure).
std::vector<std::pair<std::string, uint32_t>> scanIndex(BHandle library, BHandle index,
                                                        int32_t* result = nullptr);

// The text and offset of the key an operation found last.
std::string foundText(BHandle key);
uint32_t foundOffset(BHandle key);

// "" when the index at `path` passes the whole check with `entries`
// entries; otherwise what is wrong.
std::string checkIndex(const std::string& path, uint32_t entries);
// The same, whatever the number of entries.
std::string checkIndex(const std::string& path);

// The whole check over every index a test leaves behind, as the last step
// of the test: when the object goes, each file of `dir` (by default the
// current directory) whose name ends in ".Index" must pass, unless the test exempted it (a
// file it made foreign or broke on purpose). A fixture declares it after
// its ScratchBoard and before its ScopedLibrary, so that it runs once the
// library is gone and while the test's directory is still entered.
class IndexCheckAtEnd {
 public:
  explicit IndexCheckAtEnd(std::string dir = ".") : dir_(std::move(dir)) {}
  ~IndexCheckAtEnd();
  IndexCheckAtEnd(const IndexCheckAtEnd&) = delete;
  IndexCheckAtEnd& operator=(const IndexCheckAtEnd&) = delete;
  void exempt(const std::string& fileName) { exempt_.insert(fileName); }

 private:
  std::string dir_;
  std::set<std::string> exempt_;
};

// Whole pages of an index file on disk.
std::string readPage(const std::string& path, uint32_t pageNo);
void writePage(const std::string& path, uint32_t pageNo, const std::string& page);
// Recomputes the page's CRC-32 after a test broke it on purpose.
void resealPage(std::string* page);

// Little-endian fields inside a page held as a string.
uint32_t pageU32(const std::string& page, size_t offset);
void setPageU32(std::string* page, size_t offset, uint32_t value);
void setPageU16(std::string* page, size_t offset, uint16_t value);

}  // namespace winnow::testing
