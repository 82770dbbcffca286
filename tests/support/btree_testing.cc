// Test support for the name index (see btree_testing.h).
#include "support/btree_testing.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "btree/check.h"
#include "btree/format.h"

namespace winnow::testing {

// Wraps the index library's handle calls for tests, and reads or edits index files directly as
// pages. Indexes are built and scanned through the library, while checkIndex judges the file by
// its path with the separate checker. To damage a page on purpose, a test reads it, changes
// fields, reseals it if the checksum should still match, and writes it back; the setters leave the
// checksum alone.
ScopedLibrary::ScopedLibrary() : handle_(INITBPLUS()) {}
ScopedLibrary::~ScopedLibrary() { DEINITBPLUS(handle_); }

bool writeIndex(const std::string& path, const Entries& entries) {
  ScopedLibrary lib;
  BHandle index = MAKEINDEX(lib.handle(), path.c_str(), 0);
  BHandle key = INITKEY(lib.handle());
  if (index == 0 || key == 0) return false;
  bool ok = true;
  for (const auto& [text, offset] : entries) {
    SETKEY(key, text.c_str());
    SETRECORDOFFSET(key, offset);
    // After the first failure no more keys are added, but the loop runs out so that the key and
    // the index are still released below.
    ok = ok && ADDKEY(lib.handle(), key, index) == 1;
  }
  DEINITKEY(lib.handle(), key);
  // CLOSEINDEX stands first in the condition so that it is called even when an add has failed.
  return CLOSEINDEX(lib.handle(), index) == 1 && ok;
}

std::vector<std::pair<std::string, uint32_t>> scanIndex(BHandle library, BHandle index,
                                                        int32_t* result) {
  std::vector<std::pair<std::string, uint32_t>> out;
  BHandle key = INITKEY(library);
  int32_t r = FIRSTKEY(library, key, index);
  // A bound far above any test's size keeps a broken scan from running on.
  while (r == 1 && out.size() < 10'000'000) {
    out.emplace_back(foundText(key), foundOffset(key));
    r = NEXTKEY(library, key, index);
  }
  DEINITKEY(library, key);
  // A result of 1 means that the scan was cut off at the bound rather than ended by the library.
  if (result) *result = r;
  return out;
}

std::string foundText(BHandle key) {
  char text[kBplusMaxKeyText + 1];
  return GETKEYTEXT(key, text, sizeof text) == 1 ? std::string(text) : std::string("<none>");
}

uint32_t foundOffset(BHandle key) {
  // This value comes back if the call below leaves the offset unset.
  uint32_t offset = 0xFFFFFFFF;
  GETRECORDOFFSET(key, &offset);
  return offset;
}

std::string checkIndex(const std::string& path, uint32_t entries) {
  btree::CheckReport report;
  btree::Status s = btree::btreeCheckPath(path, &report);
  if (!s.isOk()) return s.reason();
  // The count is compared only after the check has passed; a failed check returns its own reason
  // first.
  if (report.entries != entries) {
    return "check found " + std::to_string(report.entries) + " entries, expected " +
           std::to_string(entries);
  }
  return "";
}

std::string checkIndex(const std::string& path) {
  btree::CheckReport report;
  btree::Status s = btree::btreeCheckPath(path, &report);
  return s.isOk() ? "" : s.reason();
}

IndexCheckAtEnd::~IndexCheckAtEnd() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, error)) {
    const std::string name = entry.path().filename().string();
    // The length test comes first because size() - 6 is unsigned and would wrap for a shorter
    // name.
    if (name.size() < 6 || name.compare(name.size() - 6, 6, ".Index") != 0) continue;
    if (exempt_.count(name) != 0 || !entry.is_regular_file()) continue;
    const std::string fault = checkIndex(entry.path().string());
    if (!fault.empty()) ADD_FAILURE() << name << " left by the test fails the check: " << fault;
  }
  // An iterator that fails to open equals the end, so the loop is skipped; without this test an
  // unreadable directory would pass unchecked.
  if (error) ADD_FAILURE() << "the test's directory cannot be listed: " << error.message();
}

std::string readPage(const std::string& path, uint32_t pageNo) {
  std::ifstream in(path, std::ios::binary);
  // The cast comes before the multiplication, so the position is not computed in 32 bits.
  in.seekg(static_cast<std::streamoff>(pageNo) * btree::kPageSize);
  std::string page(btree::kPageSize, '\0');
  in.read(page.data(), btree::kPageSize);
  if (in.gcount() != btree::kPageSize) throw std::runtime_error("no such page in " + path);
  return page;
}

void writePage(const std::string& path, uint32_t pageNo, const std::string& page) {
  // Opening for both reading and writing keeps the other pages; output mode alone would empty the
  // file.
  std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
  io.seekp(static_cast<std::streamoff>(pageNo) * btree::kPageSize);
  io.write(page.data(), static_cast<std::streamsize>(page.size()));
}

void resealPage(std::string* page) {
  // Must follow the last edit to the checksummed bytes, or the stored sum is stale again.
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(page->data()), btree::kChecksummedBytes);
  setPageU32(page, btree::kChecksumOffset, static_cast<uint32_t>(crc));
}

uint32_t pageU32(const std::string& page, size_t offset) {
  const auto* p = reinterpret_cast<const uint8_t*>(page.data() + offset);
  // Bytes 78 56 34 12 give 0x12345678. The top byte is widened to unsigned first, since shifting
  // 0x80 or more by 24 would not fit an int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void setPageU32(std::string* page, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*page)[offset + i] = static_cast<char>(value >> (8 * i));
}

void setPageU16(std::string* page, size_t offset, uint16_t value) {
  (*page)[offset] = static_cast<char>(value);
  (*page)[offset + 1] = static_cast<char>(value >> 8);
}

}  // namespace winnow::testing
