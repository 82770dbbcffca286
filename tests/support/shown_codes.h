// The numbers that "Error %d" lines show for the errors tests put in or
// meet, for tests shared by both systems: the errno value on Linux, the
// code of Windows on Windows (shownError, platform/env.h). Written out
// here, not asked of the system, so that a test checks the numbers.
#pragma once

#include <string>

namespace winnow::testing {

#ifdef _WIN32
inline constexpr int kShownIo = 1117;      // EIO that no Windows call gave: ERROR_IO_DEVICE
inline constexpr int kShownAccess = 5;     // EACCES: ERROR_ACCESS_DENIED
inline constexpr int kShownNoSpace = 112;  // ENOSPC: ERROR_DISK_FULL
// A rename onto a name that exists (MoveFileExW: ERROR_ALREADY_EXISTS).
inline constexpr int kShownRenameTargetExists = 183;
// A file another program holds open without the sharing a step needs.
inline constexpr int kShownHeldElsewhere = 32;  // ERROR_SHARING_VIOLATION
// A directory where a step would hold a file for its rename: Windows
// refuses the open itself for the right to delete (ERROR_ACCESS_DENIED).
inline constexpr int kShownHoldOfDirectory = 5;
#else
inline constexpr int kShownIo = 5;
inline constexpr int kShownAccess = 13;
inline constexpr int kShownNoSpace = 28;
inline constexpr int kShownRenameTargetExists = 17;
inline constexpr int kShownHeldElsewhere = 11;
inline constexpr int kShownHoldOfDirectory = 21;  // EISDIR
#endif

// "Error N " for one of the errors above (EIO, EACCES, ENOSPC), the start
// of the line that names it.
inline std::string errorPrefix(int shown) { return "Error " + std::to_string(shown) + " "; }

}  // namespace winnow::testing
