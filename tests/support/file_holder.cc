// Test support on POSIX systems: a file held open for reading (see
// file_holder.h).
#include "support/file_holder.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace winnow::testing {

bool renameAllowedWhileHeld(Sharing sharing) {
  (void)sharing;
  return true;
}

FileHolder::FileHolder(const std::string& path, Sharing sharing) {
  (void)sharing;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot hold " + path);
  handle_ = fd;
}

FileHolder::~FileHolder() { release(); }

void FileHolder::release() {
  const long long fd = handle_.exchange(-1);
  if (fd >= 0) ::close(static_cast<int>(fd));
}

}  // namespace winnow::testing
