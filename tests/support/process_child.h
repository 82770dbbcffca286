// Starting a program and waiting for it, the part of running programs that
// each system does its own way (process.cc, process_windows.cc); what is
// the same everywhere is in process_common.cc.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/process.h"

namespace winnow::testing {

// runProgram, or with closedStdout runProgramWithClosedStdout, as this
// system starts a program.
ProcessResult runChild(const std::string& program, const std::vector<std::string>& args,
                       const std::string& dir, const std::map<std::string, std::string>& setEnv,
                       bool closedStdout);

}  // namespace winnow::testing
