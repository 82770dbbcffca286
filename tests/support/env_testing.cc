// Test support for the platform layer: scoped variables, descriptor count.
#include "support/env_testing.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <filesystem>

namespace winnow::testing {

ScopedVariable::ScopedVariable(const std::string& name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name.c_str())) previous_ = old;
  if (value != nullptr) {
    setenv(name.c_str(), value, 1);
  } else {
    unsetenv(name.c_str());
  }
}

ScopedVariable::~ScopedVariable() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

size_t openDescriptorCount() {
#ifdef _WIN32
  // Every kind of handle counts, the files' among them.
  DWORD handles = 0;
  return ::GetProcessHandleCount(::GetCurrentProcess(), &handles) ? handles : 0;
#else
  size_t count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  // The iterator's own descriptor was counted while it was open.
  return count == 0 ? 0 : count - 1;
#endif
}

}  // namespace winnow::testing
