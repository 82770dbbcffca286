// The run: banner, command line, settings echo, and the whole pack.
#pragma once

#include "run/outcome.h"

namespace winnow {

// Texts of the fatal stops, indexed by exit code (0 to 2).
extern const char* const fatalMessages[];

// The banner line, printed before anything else.
extern const char* const kBanner;

// From the commit on, a stop signal is held off until the run is complete:
// the lines a signal then prints say so (the first), and that the run ends
// at once and the next run completes it (the second).
void holdStopSignalsAfterCommit();

// Runs Winnow with the process's arguments and returns the exit code.
// Standard output must already be unbuffered.
int runWinnow(int argc, const char* const* argv);

}  // namespace winnow
