// Test support for board files: record building, whole-file reads and
// writes, and the scratch board directory.
#include "support/board_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace winnow::testing {

// Builds user records and last-read entries as raw bytes, and gives tests real files and
// directories to hold them. A record starts as a pattern of its offsets, the fields are laid over
// it, and usersFileBytes joins records into contents that writeFile can store. The file helpers
// report trouble as non-fatal test failures, so the test goes on. A ScopedChdir into a TempDir
// must be destroyed first, so that the directory is left before it is removed.
uint8_t patternByte(size_t offset) { return static_cast<uint8_t>(offset * 7 % 251 + 1); }

void setTextField(uint8_t* record, size_t offset, size_t width, std::string_view text) {
  // Clearing the whole width first removes old bytes behind a short text: "abc" in a width of 5
  // gives a, b, c, 0, 0.
  std::memset(record + offset, 0, width);
  std::memcpy(record + offset, text.data(), text.size() < width ? text.size() : width);
}

UserRecord makeUser(std::string_view name, std::string_view handle, std::string_view location,
                    uint32_t level, uint32_t flags, uint32_t lastCall, uint32_t userId) {
  UserRecord r;
  // The pattern covers the whole record, so it must come before the fields or it would overwrite
  // them.
  for (size_t i = 0; i < kUserRecordSize; ++i) r.bytes[i] = patternByte(i);
  setTextField(r.bytes, field::kRealName, field::kNameSize, name);
  setTextField(r.bytes, field::kHandle, field::kNameSize, handle);
  setTextField(r.bytes, field::kLocation, field::kLocationSize, location);
  storeLE32(r.bytes + field::kSecurityLevel, level);
  storeLE32(r.bytes + field::kStatusFlags, flags);
  storeLE32(r.bytes + field::kLastCallTime, lastCall);
  storeLE32(r.bytes + field::kUserId, userId);
  return r;
}

std::string usersFileBytes(const std::vector<UserRecord>& users, std::string_view trailing) {
  std::string out;
  out.reserve(users.size() * kUserRecordSize + trailing.size());
  for (const UserRecord& u : users) {
    out.append(reinterpret_cast<const char*>(u.bytes), kUserRecordSize);
  }
  // Not padded to a whole record, so a test can make a file that ends in part of one.
  out.append(trailing);
  return out;
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is missing still counts as
  // existing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

TempDir::TempDir(const std::string& base, const std::string& prefix) {
  std::string pattern = (base.empty() ? std::filesystem::temp_directory_path().string() : base) +
                        "/" + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable first so that tests that took rights away
  // still clean up.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // A directory gets its rights back before the iterator steps into it, which it could not do
    // otherwise.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedChdir::ScopedChdir(const std::string& dir) {
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(dir);
}

ScopedChdir::~ScopedChdir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  // Going on would resolve every later relative path in the wrong directory.
  if (ec) std::abort();
}

std::string lastReadEntries(const std::vector<uint32_t>& values) {
  std::string bytes;
  for (uint32_t v : values) {
    // Low byte first: 0x01020304 is stored as 04 03 02 01.
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>(v >> (8 * b)));
  }
  return bytes;
}

std::string lastReadEntries(uint32_t from, uint32_t count) {
  std::vector<uint32_t> values;
  for (uint32_t v = from; v < from + count; ++v) values.push_back(v);
  return lastReadEntries(values);
}

}  // namespace winnow::testing
