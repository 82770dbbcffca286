// The files winnow-report writes (the CSV, the spreadsheet): each is
// created only where it cannot take the place of a file of the board, so
// that no name given on the command line, by mistake or by design, makes
// the report overwrite what a pack reads or keeps.
#pragma once

#include <string>

#include "platform/env.h"

namespace winnow::report {

// What the file `path` would be written over when it is one of the board's:
// a file a pack makes, uses or keeps in the board directory (or the file of
// such a name reached under another), a last-read file, its replacement or
// its back-up in a message-base directory a pack searches, or an
// offline-tag file or its back-up. "" when it is none.
std::string boardFileAt(const std::string& path);

// Creates (or empties) the file of an output, `what` naming it in the
// lines, readable and writable by its owner alone (0600), or with the
// mode of "Users" where that is narrower. 0 with *file open, or the exit
// code with its line printed (and nothing left behind).
int createOutput(const char* what, const std::string& path, FileHandle* file);

}  // namespace winnow::report
