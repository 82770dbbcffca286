// The process-wide Env, the calls every Env shares, and the environment
// lookup that goes through it. defaultEnv() lives beside the implementation
// it returns: in env_posix.cc on Linux, in env_windows.cc on Windows.
#include <cstring>

#include "platform/ascii.h"
#include "platform/env.h"

namespace winnow {
namespace {

// Holds the override behind env(), null meaning defaultEnv(); the lookups below fetch their
// entries through env() on each call, so a replacement installed here also decides which variables
// they see.
Env* installed = nullptr;

}  // namespace

Env* env() { return installed != nullptr ? installed : defaultEnv(); }

void setEnv(Env* e) { installed = e; }

#ifndef _WIN32
// The error numbers of POSIX systems are the ones their sysops know; the
// Windows form, which has codes of its own to show, is in env_windows.cc.
int shownError(int error) { return error; }
#endif

const char* findEnvironmentVariable(const char* name) {
  const char* const* entries = env()->environment();
  if (entries == nullptr || name == nullptr) return nullptr;
  const size_t length = std::strlen(name);
  for (; *entries != nullptr; ++entries) {
    const char* entry = *entries;
    size_t i = 0;
    while (i < length && entry[i] != '\0' && ascii::toUpper(entry[i]) == ascii::toUpper(name[i]))
      ++i;
    if (i == length && entry[i] == '=') return entry + length + 1;
  }
  return nullptr;
}

const char* findExactEnvironmentVariable(const char* name) {
  const char* const* entries = env()->environment();
  if (entries == nullptr || name == nullptr) return nullptr;
  const size_t length = std::strlen(name);
  for (; *entries != nullptr; ++entries) {
    // The comparison must come first: equality over length characters proves the entry is at least
    // that long, so reading index length hits its terminator at worst.
    if (std::strncmp(*entries, name, length) == 0 && (*entries)[length] == '=') {
      return *entries + length + 1;
    }
  }
  return nullptr;
}

bool environmentFlagSet(const char* name) {
  const char* value = findExactEnvironmentVariable(name);
  return value != nullptr && *value != '\0';
}

}  // namespace winnow
