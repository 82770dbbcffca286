// The consistency check of a whole index file: every page, every checksum
// and every invariant of docs/index-format.md, section 5.
#pragma once

#include <cstdint>
#include <string>

#include "btree/status.h"
#include "platform/env.h"

namespace winnow::btree {

struct CheckReport {
  uint32_t entries = 0;
  uint32_t pages = 0;
  uint32_t height = 0;
};

// Checks the index in the open file. Status ok when sound; otherwise the
// first fault found, with its reason.
Status btreeCheck(FileHandle file, CheckReport* report);

// Opens `path` (deny none), checks it and closes it.
Status btreeCheckPath(const std::string& path, CheckReport* report);

}  // namespace winnow::btree
