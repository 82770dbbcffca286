// What the halves of the last-read code share (last_read.cc, which finds
// the directories and trusts a journal's entries; last_read_prepare.cc,
// which writes the replacements; last_read_place.cc, which puts them in
// place): the form of a searched directory's name, and of a name printed.
// Not for other callers; last_read.h is the interface.
#pragma once

#include <string>

#include "platform/console.h"

namespace winnow::last_read_detail {

// A name or path from the board's directories or its journal as printed.
inline std::string shown(const std::string& text) { return printableText(text); }

// A directory name as a search works in it: ending in one backslash.
inline std::string workingPathOf(const std::string& directory) {
  return directory.empty() || directory.back() != '\\' ? directory + '\\' : directory;
}

}  // namespace winnow::last_read_detail
