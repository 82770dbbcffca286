// The run: banner, command line, settings echo, and the whole pack.
#pragma once

#include "run/outcome.h"

namespace winnow {

// The banner line, printed before anything else.
extern const char* const kBanner;

// Runs Winnow with the process's arguments and returns the exit code.
// Standard output must already be unbuffered.
int runWinnow(int argc, const char* const* argv);

}  // namespace winnow
