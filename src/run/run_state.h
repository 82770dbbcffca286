// The program-wide records of a run: the settings (RunOptions), the counts
// (RunCounters) and the open files and indexes (RunFiles).
//
// The run driver owns one instance of each and hands them explicitly to the
// procedures that read or fill them, so each procedure can be tested alone.
#pragma once

#include <cstdint>

#include "platform/env.h"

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
  int32_t updateLastRead = 1;     // cleared when the OldNewIndex cannot be allocated
};

// Counts of a run, filled by the packing pass.
struct RunCounters {
  uint32_t deletedCount = 0;    // users dropped for any reason, duplicates included
  uint32_t duplicateCount = 0;  // users dropped because their name was taken
  uint32_t keptCount = 0;       // users written to "Users.New"
  uint32_t readCount = 0;       // whole records read from "Users"
};

// The open handles of a run and the OldNewIndex table.
struct RunFiles {
  FileHandle usersFile = kNoFile;     // "Users", deny none
  FileHandle newUsersFile = kNoFile;  // "Users.New", deny read and write
  uint32_t indexLibrary = 0;          // INITBPLUS handle, 0 = none
  uint32_t oldIndex = 0;              // "User.Name.Index", 0 = none
  uint32_t newIndex = 0;              // "User.New.Name.Index", 0 = none
  // One entry per whole record of "Users": its position in "Users.New"
  // counted from 0, or -1. nullptr when the table could not be allocated.
  int32_t* oldNewIndex = nullptr;
  uint32_t oldNewIndexEntries = 0;
};

}  // namespace winnow
