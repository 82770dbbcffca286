// Test support on Windows: the few POSIX calls the tests make to set up
// their boards, in terms of the C runtime of Windows. Given to every test
// source of the Windows build ahead of its own lines (the compiler's
// -include), so the tests read the same on both systems. What has no
// Windows form (fork, symbolic links as a plain user, chown, FIFOs) is not
// here: the tests that need it are not built for Windows or skip.
#pragma once

#ifdef _WIN32

#include <direct.h>
#include <io.h>
#include <process.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <random>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (overwrite == 0 && std::getenv(name) != nullptr) return 0;
  // _putenv_s takes "" as "remove": an empty value cannot be kept.
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

inline char* mkdtemp(char* pattern) {
  const size_t length = std::strlen(pattern);
  if (length < 6 || std::strcmp(pattern + length - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937 random{std::random_device{}() ^ static_cast<unsigned>(_getpid())};
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (size_t i = length - 6; i < length; ++i) pattern[i] = letters[random() % 36];
    if (_mkdir(pattern) == 0) return pattern;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

#endif  // _WIN32

#ifdef _WIN32

// Windows has no symbolic links a plain user could make under wine, so a
// name is never one: lstat is stat.
#define lstat(path, st) stat(path, st)
#ifndef S_ISLNK
#define S_ISLNK(mode) 0
#endif

// Nobody runs the tests of the Windows build as root (uid 0).
inline unsigned geteuid() { return 1000; }

// mkdir with a mode: Windows has only the read-only attribute.
inline int winnowMkdir(const char* path, unsigned) { return _mkdir(path); }
inline int winnowMkdir(const char* path) { return _mkdir(path); }
#define mkdir(...) winnowMkdir(__VA_ARGS__)

#endif  // _WIN32
