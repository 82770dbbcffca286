// The checks winnow-report makes of the board before it reads: no run of
// Winnow under way in the directory, no interrupted run waiting to be
// completed, a "Users" that can be opened, and one that a pack would not
// refuse as packed already.
#pragma once

#include "platform/scoped.h"

namespace winnow::report {

// Makes the checks in that order, each failure printing its line (and,
// for a packed "Users", what the record of the last pack says) and
// ending them. 0 with the directory locked through *lock, to be held
// while the report reads the board and writes its files, and "Users" open
// for reading in *users; otherwise the exit code.
int openBoardForReport(ScopedFile* lock, ScopedFile* users);

}  // namespace winnow::report
