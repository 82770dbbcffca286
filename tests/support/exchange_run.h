// Test support: a program run while another process exchanges two names
// under it. The program is started with an inotify watch on one directory;
// at the first event there that a test picks (the open of a last-read
// file, the creation of a replacement, a rename into a name), the program
// is stopped (SIGSTOP), the two names are exchanged atomically
// (renameat2 with RENAME_EXCHANGE) and the program goes on (SIGCONT), as
// an account that may write the board's directory could do at any moment.
// POSIX only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace winnow::testing {

// The moment the names are exchanged: the first event of `mask` (IN_OPEN,
// IN_CREATE, IN_MOVED_TO, ...) in the directory `watched` whose name
// `matches` answers true for.
struct ExchangePoint {
  std::string watched;
  uint32_t mask = 0;
  std::function<bool(std::string_view name)> matches;
};

struct ExchangeRun {
  ProcessResult result;
  bool exchanged = false;  // the event came and the names were exchanged
};

// Runs `program` in `dir` as runProgram does (with the console's defaults
// and `setEnv`), exchanging `first` and `second` at `point`.
ExchangeRun runExchanging(const std::string& program, const std::vector<std::string>& args,
                          const std::string& dir, const std::map<std::string, std::string>& setEnv,
                          const ExchangePoint& point, const std::string& first,
                          const std::string& second);

// Exchanges two names atomically; false when the system refused.
bool exchangeNames(const std::string& first, const std::string& second);

}  // namespace winnow::testing
