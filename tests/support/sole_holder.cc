// Test support on POSIX systems: a file held open by a plain reader (see
// sole_holder.h).
#include "support/sole_holder.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace winnow::testing {

SoleHolder::SoleHolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot hold " + path);
  handle_ = fd;
}

SoleHolder::~SoleHolder() { release(); }

void SoleHolder::release() {
  const long long fd = handle_.exchange(-1);
  if (fd >= 0) ::close(static_cast<int>(fd));
}

}  // namespace winnow::testing
