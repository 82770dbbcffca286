// The console writer. Every line Winnow prints goes through consolePrintf
// or consoleLine, which hand the bytes to env()->writeConsole unbuffered.
//
// When the variable "NO_COLOR" is present and not empty, colour sequences
// (ESC "[" parameters "m") are left out; every other byte, the line-erasing
// ESC "[K" included, stays as it is.
#pragma once

#include <cstddef>

namespace winnow {

// printf-style output of one text of the system.
void consolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes a text as it stands, followed by one line feed (the banner and the
// fatal texts are printed this way).
void consoleLine(const char* text);

// Writes bytes as they stand (colour filtering applies).
void consoleWrite(const char* data, size_t len);

// Switches the colour sequences off (false) or back on for every later
// text, as "NO_COLOR" does; on by default.
void consoleSetColour(bool on);

// Removes the colour sequences from data[0..len) in place; returns the new
// length. Exposed for tests.
size_t stripColourSequences(char* data, size_t len);

}  // namespace winnow
