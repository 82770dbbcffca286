// Test support: temporary board directories and running the real binaries.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/board_fixture.h"  // TempDir, ScopedChdir, whole-file helpers

namespace winnow::testing {

struct ProcessResult {
  int exitCode = -1;  // 0 to 255, or -1 when killed by a signal
  std::string out;    // everything written to standard output
  std::string err;    // everything written to standard error
};

// Runs `program` with `args` in directory `dir`, with the environment of
// the test process changed by `setEnv` (a value of nullptr-like "\x01UNSET"
// removes the variable). Before `setEnv` applies, the console's variables
// are set as applyConsoleDefaults sets them, so that the bytes compared do
// not depend on the shell the tests run from.
ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& dir,
                         const std::map<std::string, std::string>& setEnv = {});

inline const char* kUnset = "\x01UNSET";

// In the calling process (a forked child about to run a program): colour
// forced ("FORCE_COLOR=1"), so the output carries the texts' bytes exactly
// as they stand, colour sequences included, unless "NO_COLOR" says
// otherwise; "CLICOLOR_FORCE", "TERM" and the locale variables ("LC_ALL",
// "LC_CTYPE", "LANG") removed, so user texts are shown as their bytes.
void applyConsoleDefaults();

// Runs `program` as runProgram does, but with standard output a pipe whose
// reading end is closed before the program starts, as when the reader of
// `winnow | head` has gone; SIGPIPE has its default action in the child, so
// only the program itself can keep a write from ending it. `out` stays
// empty.
ProcessResult runProgramWithClosedStdout(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const std::string& dir,
                                         const std::map<std::string, std::string>& setEnv = {});

// A pseudo-terminal of 80 columns that passes every byte as it is written
// (no line-feed translation, no echo). A child gets slave() as its
// standard output or error; the test reads master().
class PseudoTerminal {
 public:
  PseudoTerminal();  // throws std::runtime_error when none can be had
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  int master() const { return master_; }
  int slave() const { return slave_; }
  // Closes this process's slave end (a forked child keeps its own).
  void closeSlave();
  // Everything written until every holder of the slave end has closed it.
  std::string readAll();

 private:
  int master_ = -1;
  int slave_ = -1;
};

// Where runProgramOnTerminal puts a pseudo-terminal of 80 columns that
// passes every byte as it is written.
enum class TerminalUse {
  kBoth,               // standard output and standard error: `out` gets both
  kStandardErrorOnly,  // standard error; standard output a pipe (`out`), `err` the terminal
};

// Runs `program` as runProgram does, in a session of its own whose
// controlling terminal is the pseudo-terminal.
ProcessResult runProgramOnTerminal(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& dir, TerminalUse use,
                                   const std::map<std::string, std::string>& setEnv = {});

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> listDir(const std::string& dir);

}  // namespace winnow::testing
