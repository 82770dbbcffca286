// Test support: a file held open by the test process, as another program
// of the board's machine would hold it (a reader, a virus scanner, an
// indexer), with the sharing it grants others while it has it open.
#pragma once

#include <atomic>
#include <string>

namespace winnow::testing {

// What the holder lets others do while it has the file open: on Windows
// the share mode of its open (the C runtime's fopen shares reading and
// writing, never deletion). On Linux nothing a reader does keeps a name
// from being renamed or deleted, whatever it names.
enum class Sharing {
  kRead,             // FILE_SHARE_READ
  kReadWrite,        // FILE_SHARE_READ | FILE_SHARE_WRITE
  kReadWriteDelete,  // FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
};

// Whether the system lets a file held with `sharing` be renamed or deleted
// by another program: on Windows only with delete sharing; on Linux always.
bool renameAllowedWhileHeld(Sharing sharing);

// The file at `path` (a real path), open for reading until release() or
// the end of the object. Throws std::runtime_error when it cannot be
// opened.
class FileHolder {
 public:
  FileHolder(const std::string& path, Sharing sharing);
  ~FileHolder();
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

  // Closes the file; nothing when closed already. Safe from another
  // thread than the one that opened it.
  void release();

 private:
  std::atomic<long long> handle_{-1};
};

}  // namespace winnow::testing
