// Test support for the user files of a board: UserRecords built from the
// fields the system reads, "Users" files written from them, and a scratch
// board directory that a test runs in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pack/user_record.h"

namespace winnow::testing {

// A UserRecord with the given fields. Text fields take up to their width
// of bytes and are zero-filled after them, so a text of exactly the width
// has no terminator. Every byte outside the named fields holds a pattern
// of its offset (patternByte), so a converted record shows which bytes it
// carried.
UserRecord makeUser(std::string_view name, std::string_view handle = "",
                    std::string_view location = "", uint32_t level = 0, uint32_t flags = 0,
                    uint32_t lastCall = 0, uint32_t userId = 0);

// The filler of makeUser at UserRecord offset i; never 0.
uint8_t patternByte(size_t offset);

// Writes `text` into a fixed-width field at `offset`: at most `width`
// bytes, zeros after it.
void setTextField(uint8_t* record, size_t offset, size_t width, std::string_view text);

// The bytes of `users` one after the other, then `trailing`.
std::string usersFileBytes(const std::vector<UserRecord>& users, std::string_view trailing = "");

// Whole-file helpers on real paths (no path mapping). writeFile creates the
// parent directories.
void writeFile(const std::string& path, std::string_view bytes);
std::string readFile(const std::string& path);

// The bytes of a last-read file holding `values`, one little-endian 32-bit
// entry each; or the `count` entries from, from + 1, ...
std::string lastReadEntries(const std::vector<uint32_t>& values);
std::string lastReadEntries(uint32_t from, uint32_t count);
bool fileExists(const std::string& path);

// A fresh directory under `base` (default: the system's temporary
// directory), removed with everything in it when the object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& base = "", const std::string& prefix = "winnow-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs the current directory at `dir` for the lifetime of the object.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string previous_;
};

// A fresh directory under the system's temporary directory that the
// process works in for the lifetime of the object: the constructor enters
// it, the destructor goes back and removes it with everything inside.
class ScratchBoard {
 public:
  ScratchBoard() : dir_("", "winnow-board"), enter_(dir_.path()) {}

  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;        // removed last,
  ScopedChdir enter_;  // after the directory is left
};

}  // namespace winnow::testing
