// Test support for the platform layer: setting a process environment
// variable for a scope, and counting the process's open descriptors to show
// that nothing was left open.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace winnow::testing {

// Sets (or, with nullptr, removes) a variable of the real process
// environment for the lifetime of the object, then restores it.
class ScopedVariable {
 public:
  ScopedVariable(const std::string& name, const char* value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// The number of file descriptors the process has open.
size_t openDescriptorCount();

}  // namespace winnow::testing
