// The program-wide records of a run: the settings (RunOptions) and the counts
// (RunCounters, filled by the packing pass). The open files and indexes are
// held by RunFiles (run_files.h).
//
// The run driver owns one instance of each and hands the lower layers the
// narrow parts they use, so each can be tested alone.
#pragma once

#include <cstdint>

#include "pack/pack_pass.h"
#include "pack/retention.h"

namespace winnow {

// The run's settings, filled by parseCommandLine. Numbers hold the converted
// value as it came, negative values included; 0 means the setting is off.
struct RunOptions {
  int32_t maxInactiveDays = 0;    // /D: drop users inactive more days than this
  int32_t maxInactiveMonths = 0;  // /M: the same in months
  int32_t exemptLevel = 0;        // /E: levels at or above it escape inactivity (compared unsigned)
  int32_t quiet = 0;              // /Q: no per-user lines
  int32_t killBackups = 0;        // /K: delete the old pair instead of keeping it as back-up
  int32_t renumberIds = 0;        // /R: kept users get IDs from 1
  int32_t updateLastRead = 1;     // the last-read files follow the users; no switch clears it
};

// The thresholds of the retention rules, as the options set them.
inline RetentionRules retentionRulesOf(const RunOptions& options) {
  return RetentionRules{options.maxInactiveDays, options.maxInactiveMonths, options.exemptLevel};
}

// What the packing pass obeys.
inline PackSettings packSettingsOf(const RunOptions& options) {
  return PackSettings{retentionRulesOf(options), options.quiet != 0, options.renumberIds != 0};
}

}  // namespace winnow
