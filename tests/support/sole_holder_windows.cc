// Test support on Windows: a file held open for reading with a share mode
// of 0 (see sole_holder.h).
#include <windows.h>

#include <atomic>
#include <stdexcept>

#include "support/sole_holder.h"

namespace winnow::testing {

SoleHolder::SoleHolder(const std::string& path) {
  const HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot hold " + path);
  handle_ = static_cast<long long>(reinterpret_cast<intptr_t>(h));
}

SoleHolder::~SoleHolder() { release(); }

void SoleHolder::release() {
  const long long h = handle_.exchange(-1);
  if (h >= 0) ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)));
}

}  // namespace winnow::testing
