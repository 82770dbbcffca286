// The directory searches an Env has open (see search_table.h).
#include "platform/search_table.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace winnow {

int SearchTable::open(std::vector<std::string> names, SearchHandle* search, std::string* first) {
  if (names.empty()) return ENOENT;
  std::sort(names.begin(), names.end());
  *first = names[0];
  // Numbers count up and are not reused after close(), so a stale handle gets EBADF instead of
  // reaching a later search.
  const SearchHandle handle = nextSearch_++;
  // The position starts at 1 because names[0] has already gone out through *first; a search of one
  // name gives ENOENT at the first next().
  searches_.emplace(handle, Search{std::move(names), 1});
  *search = handle;
  return 0;
}

int SearchTable::next(SearchHandle search, std::string* name) {
  auto it = searches_.find(search);
  if (it == searches_.end()) return EBADF;
  Search& s = it->second;
  if (s.next >= s.names.size()) return ENOENT;
  *name = s.names[s.next++];
  return 0;
}

int SearchTable::close(SearchHandle search) { return searches_.erase(search) == 1 ? 0 : EBADF; }

}  // namespace winnow
