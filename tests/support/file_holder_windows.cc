// Test support on Windows: a file held open for reading with a chosen
// share mode (see file_holder.h).
#include <windows.h>

#include <atomic>
#include <stdexcept>

#include "support/file_holder.h"

namespace winnow::testing {
namespace {

// Opens an existing file for reading and keeps the handle until release() or destruction, so that
// other opens, renames and deletes meanwhile meet the chosen share mode. The constructor turns the
// mode into share flags and stores the handle as an integer, which release() takes out again.
DWORD shareMode(Sharing sharing) {
  switch (sharing) {
    case Sharing::kRead:
      return FILE_SHARE_READ;
    case Sharing::kReadWrite:
      return FILE_SHARE_READ | FILE_SHARE_WRITE;
    case Sharing::kReadWriteDelete:
      return FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  }
  return 0;
}

}  // namespace

bool renameAllowedWhileHeld(Sharing sharing) { return sharing == Sharing::kReadWriteDelete; }

FileHolder::FileHolder(const std::string& path, Sharing sharing) {
  const HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, shareMode(sharing), nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot hold " + path);
  handle_ = static_cast<long long>(reinterpret_cast<intptr_t>(h));
}

FileHolder::~FileHolder() { release(); }

void FileHolder::release() {
  // Swapping in -1 while taking the value lets one caller at most close the handle, so the
  // destructor after an explicit release() does nothing.
  const long long h = handle_.exchange(-1);
  if (h >= 0) ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)));
}

}  // namespace winnow::testing
