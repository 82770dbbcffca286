// Test support: a file held open by the test process with no sharing at
// all, as a program that opens a file for itself alone holds it (on
// Windows a share mode of 0: no other open of the file, for any access,
// succeeds while it is held). The sharings that let others in are
// FileHolder's (file_holder.h).
#pragma once

#include <atomic>
#include <string>

namespace winnow::testing {

// The file at `path` (a real path), open for reading with no sharing until
// release() or the end of the object. On Linux an open file keeps nothing
// from being opened, renamed or deleted: there it is a plain reader.
// Throws std::runtime_error when it cannot be opened.
class SoleHolder {
 public:
  explicit SoleHolder(const std::string& path);
  ~SoleHolder();
  SoleHolder(const SoleHolder&) = delete;
  SoleHolder& operator=(const SoleHolder&) = delete;

  // Closes the file; nothing when closed already.
  void release();

 private:
  std::atomic<long long> handle_{-1};
};

}  // namespace winnow::testing
