// The command line: the option table and its parser, and the usage text.
#pragma once

#include <cstdint>

#include "run/run_state.h"

namespace winnow {

// What a matching row of optionTable does.
constexpr int32_t kOptionUsage = -1;   // print the usage text and stop
constexpr int32_t kOptionEnd = 0;      // the row without a name ends the table
constexpr int32_t kOptionInteger = 1;  // store the number that follows the name
constexpr int32_t kOptionFlag = 2;     // store 1

struct OptionEntry {
  const char* name;             // lower case; nullptr ends the table
  int32_t kind;                 // one of the kOption constants
  int32_t RunOptions::*target;  // the setting a match writes; none for usage
};

extern const OptionEntry optionTable[];

// Results of parseCommandLine.
constexpr int kParseContinue = 0;
constexpr int kParseUsageShown = -1;   // the caller ends the process with exit code -1
constexpr int kParseVersionAsked = 1;  // the banner says it all: the caller ends with 0

// Applies every switch of argv[1..argc) to `options`, in order. Arguments
// that do not start with "-" or "/", and switches that match no row, are
// ignored. The usage option (and the help aliases "-h", "--help", "/h")
// prints the usage text and returns kParseUsageShown at once: later
// arguments are never looked at.
//
// A word that begins with "--" is a long option, never one of the board's
// switches, and stops the walk where it stands, whatever its case:
// "--help" as above; "--version" prints nothing and returns
// kParseVersionAsked; any other ("--dry-run", "--days=365", "--") prints
// the usage text and returns kParseUsageShown. A long option that is not
// understood never lets a pack start: it would run with settings the user
// did not ask for.
int parseCommandLine(int argc, const char* const* argv, RunOptions& options);

// The integer conversion of an option's text: leading white space, one
// optional sign, decimal digits accumulated modulo 2^32; 0 without digits.
int32_t convertOptionNumber(const char* text);

// Prints the usage text.
void showUsage();

}  // namespace winnow
