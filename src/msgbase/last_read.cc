// The last-read code's view of the board: the directory list from "XMSG"
// and "XXMSG", the check of a table of new positions, and the trust check
// of the last-read entries a journal holds. The replacements are written
// in last_read_prepare.cc and put in place in last_read_place.cc.
#include "msgbase/last_read.h"

#include <cstring>
#include <string_view>

#include "msgbase/last_read_internal.h"
#include "platform/ascii.h"
#include "platform/console.h"

namespace winnow {

using last_read_detail::shown;
using last_read_detail::workingPathOf;

namespace {

// The directory names of "XXMSG" in order: names run between ";"
// separators, and leading, trailing or repeated separators give no name.
void appendListedDirectories(const std::string& list, std::vector<std::string>* directories) {
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) directories->push_back(list.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

// The directories to search, the message-base directory first. An
// over-long value is never cut to fit: it is named and left out, and
// *failures counts the line. *usesDefault tells that the first is the
// default directory, which the sysop did not name.
std::vector<std::string> messageBaseDirectories(uint32_t* failures, bool* usesDefault,
                                                std::string* held) {
  auto say = [held](const char* format, size_t length) {
    if (held == nullptr) {
      consolePrintf(format, length);
    } else {
      appendFormat(held, format, length);
    }
  };
  std::vector<std::string> directories;
  // An empty "XMSG" names no directory, so it counts as unset.
  const char* base = findEnvironmentVariable("XMSG");
  *usesDefault = base == nullptr || base[0] == '\0';
  if (*usesDefault) {
    directories.emplace_back(kDefaultMessageBasePath);
  } else if (const size_t length = std::strlen(base); length > kMaxMessageBasePathLength) {
    say(last_read_text::kMessageBasePathTooLong, length);
    ++*failures;
  } else {
    directories.emplace_back(base);
  }

  if (const char* extra = findEnvironmentVariable("XXMSG")) {
    if (const size_t length = std::strlen(extra); length > kMaxExtraMessageBasesLength) {
      say(last_read_text::kExtraMessageBasesTooLong, length);
      ++*failures;
    } else {
      appendListedDirectories(extra, &directories);
    }
  }
  return directories;
}

PositionsCheck checkNewPositions(const NewPositions& table) {
  // The packing pass leaves the entries that are not -1 running 0, 1, 2,
  // ... in order, keptCount of them. The move in place relies on it (an
  // entry never moves above its own position, and none lands beyond
  // keptCount), so a table that breaks it could write outside the buffer.
  if (table.entries < table.readCount || table.keptCount > table.readCount) {
    return PositionsCheck::kUnfit;
  }
  if (table.readCount != 0 && table.oldNewIndex == nullptr) return PositionsCheck::kUnfit;
  uint32_t next = 0;
  for (uint32_t p = 0; p < table.readCount; ++p) {
    const int32_t position = table.oldNewIndex[p];
    if (position == -1) continue;
    if (position < 0 || static_cast<uint32_t>(position) != next) return PositionsCheck::kOutOfOrder;
    ++next;
  }
  return next == table.keptCount ? PositionsCheck::kFit : PositionsCheck::kUnfit;
}

namespace {

// Whether `name` is a last-read file directly inside one of the working
// paths: a name of its own after the path (no separator in it) that ends
// in ".LMR", as a search of that directory yields it. *in is that path.
bool isLastReadFileIn(const std::string& name, const std::vector<std::string>& workingPaths,
                      size_t* in) {
  for (size_t i = 0; i < workingPaths.size(); ++i) {
    const std::string& path = workingPaths[i];
    if (name.size() <= path.size() || name.compare(0, path.size(), path) != 0) continue;
    const std::string_view own = std::string_view(name).substr(path.size());
    // A zero byte would end the name early wherever the system reads it.
    if (own.find_first_of(std::string_view("\\/\0", 3)) != std::string_view::npos) continue;
    if (!ascii::endsWithIgnoringCase(own, kLastReadSuffix)) continue;
    *in = i;
    return true;
  }
  return false;
}

std::string quoted(const std::string& name) { return "\"" + shown(name) + "\""; }

}  // namespace

std::string untrustedLastRead(const std::vector<LastReadReplacement>& lastRead,
                              const std::vector<std::string>& skipped) {
  uint32_t failures = 0;
  bool usesDefault = false;
  std::string held;  // the lines about over-long variables belong to a renumbering
  std::vector<std::string> workingPaths = messageBaseDirectories(&failures, &usesDefault, &held);
  for (std::string& directory : workingPaths) directory = workingPathOf(directory);
  const std::string notOurs =
      " is not a last-read file of a message-base directory this run searches";
  // The default directory is not the sysop's choice: a link there counts
  // only as the owner rule lets it, as when the run searched it.
  auto directoryRefused = [&](size_t in) {
    if (in != 0 || !usesDefault) return false;
    Env::LinkVerdict verdict = Env::LinkVerdict::kNotALink;
    return env()->judgeLink(workingPaths[0], kNoFile, &verdict, nullptr) == 0 &&
           verdict == Env::LinkVerdict::kRefused;
  };
  for (const LastReadReplacement& r : lastRead) {
    const std::string& name = r.link.empty() ? r.path : r.link;
    size_t in = 0;
    if (!isLastReadFileIn(name, workingPaths, &in)) return quoted(name) + notOurs;
    if (directoryRefused(in)) return quoted(workingPaths[in]) + " is a link the run may not follow";
    if (r.temporary != r.path + kLastReadTempSuffix) {
      return quoted(r.temporary) + " is not the replacement of " + quoted(r.path);
    }
    if (r.link.empty()) continue;
    // The file a followed link leads to is named by its path as the system
    // gave it; handed back, a backslash in it would become a separator.
    if (!carriedAsIs(r.path)) {
      return quoted(r.path) + " holds a backslash, which would lead to another file";
    }
    // A followed link must still be one the owner rule follows, and still
    // lead to the file whose replacement waits beside it.
    Env::LinkVerdict verdict = Env::LinkVerdict::kNotALink;
    std::string target;
    if (env()->judgeLink(r.link, kNoFile, &verdict, &target) != 0 ||
        verdict != Env::LinkVerdict::kFollowed || target != r.path) {
      return quoted(r.link) + " is no longer a link the run follows to " + quoted(r.path);
    }
  }
  for (const std::string& name : skipped) {
    size_t in = 0;
    if (!isLastReadFileIn(name, workingPaths, &in)) return quoted(name) + notOurs;
  }
  return std::string();
}

}  // namespace winnow
