// Test support: the entries of a zip archive (an .xlsx file is one), read
// through its central directory and inflated with zlib.
#pragma once

#include <map>
#include <string>

namespace winnow::testing {

// Every entry of the archive `bytes` by name, with its uncompressed bytes.
// Stored and deflated entries are read; anything else (a damaged archive,
// another method) fails the calling test and leaves the entry out.
std::map<std::string, std::string> zipEntries(const std::string& bytes);

}  // namespace winnow::testing
