// Test support on Windows: starting a program with chosen standard handles
// and environment, and waiting for it (CreateProcessW, WaitForSingleObject).
// Handles are carried as intptr_t so that no Windows header is needed here.
#pragma once

#ifdef _WIN32

#include <cstdint>
#include <string>
#include <vector>

namespace winnow::testing {

// Starts `program` with `args` in `dir`, with standard output and error
// the inheritable handles `out` and `err` (0: none) and the environment
// `environment` ("NAME=value" entries). Returns the process handle; throws
// std::runtime_error when the program cannot be started.
intptr_t startWindowsProgram(const std::string& program, const std::vector<std::string>& args,
                             const std::string& dir, const std::vector<std::string>& environment,
                             intptr_t out, intptr_t err);

// Waits for the process and closes its handle: its exit code, 0 to 255,
// or -1 when it ended other than by exit (TerminateProcess, a Ctrl-C, an
// exception of Windows).
int waitWindowsProgram(intptr_t process);

// The environment of this process, as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

// The directory of the running test program.
std::string testProgramDirectory();

}  // namespace winnow::testing

#endif  // _WIN32
