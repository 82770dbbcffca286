// Test support: a case that needs what the Windows build's tests lack
// (fork, a pseudo-terminal, POSIX signals) skips there, saying why.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#define WINNOW_SKIP_ON_WINDOWS(reason) GTEST_SKIP() << "not on Windows: " << (reason)
#else
#define WINNOW_SKIP_ON_WINDOWS(reason) static_cast<void>(0)
#endif
