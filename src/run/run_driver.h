// The run: banner, command line, settings echo, and the whole pack.
#pragma once

namespace winnow {

// Exit codes of a run.
constexpr int kExitComplete = 0;        // the run reached its report
constexpr int kExitIndexLibrary = 1;    // INITBPLUS gave no library handle
constexpr int kExitUserFile = 2;        // "Users" not openable or "Users.New" not creatable
constexpr int kExitIndexFile = 3;       // a name index could not be opened or created
constexpr int kExitPackFailed = 4;      // the packing pass failed; nothing swapped
constexpr int kExitSwapIncomplete = 5;  // reached the report, but a swap or last-read step failed
constexpr int kExitUsage = -1;          // the usage text was asked for

// Texts of the fatal stops, indexed by exit code (0 to 2).
extern const char* const fatalMessages[];

// The banner line, printed before anything else.
extern const char* const kBanner;

// Runs Winnow with the process's arguments and returns the exit code.
// Standard output must already be unbuffered.
int runWinnow(int argc, const char* const* argv);

}  // namespace winnow
