// The directory searches an Env has open: for each, the names findFirst
// found, handed out in sorted order by findNext until findClose. Every Env
// of the system keeps its searches here; only how the names are found
// differs from one system to the next.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "platform/env.h"

namespace winnow {

class SearchTable {
 public:
  // ENOENT when `names` is empty; otherwise 0, with the names sorted, the
  // first of them in *first and the search's handle in *search.
  int open(std::vector<std::string> names, SearchHandle* search, std::string* first);
  // The next name (ENOENT after the last; EBADF for a handle not open).
  int next(SearchHandle search, std::string* name);
  // 0, or EBADF for a handle not open.
  int close(SearchHandle search);
  // The number of searches opened and not yet closed.
  size_t openCount() const { return searches_.size(); }

 private:
  struct Search {
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::map<SearchHandle, Search> searches_;
  SearchHandle nextSearch_ = 1;
};

}  // namespace winnow
