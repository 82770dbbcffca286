// Running programs, the part that is the same on every system (see
// process.h; starting one is in process_child.h).
#include <cstdlib>

#include "support/process.h"
#include "support/process_child.h"

namespace winnow::testing {

void applyConsoleDefaults() {
  ::setenv("FORCE_COLOR", "1", 1);
  for (const char* name : {"CLICOLOR_FORCE", "LC_ALL", "LC_CTYPE", "LANG", "TERM"}) unsetenv(name);
}

ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& dir, const std::map<std::string, std::string>& setEnv) {
  return runChild(program, args, dir, setEnv, false);
}

ProcessResult runProgramWithClosedStdout(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const std::string& dir,
                                         const std::map<std::string, std::string>& setEnv) {
  return runChild(program, args, dir, setEnv, true);
}

}  // namespace winnow::testing
