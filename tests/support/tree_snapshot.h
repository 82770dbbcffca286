// Test support for runs that must not reach outside the board: a whole
// directory tree as the file system holds it (owners, groups and modes
// included, symbolic links as links), compared before and after a run, and
// files planted by another account.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace winnow::testing {

// One name of a tree, as lstat sees it: never through a symbolic link.
struct TreeEntry {
  char type = '?';    // 'f' regular file, 'd' directory, 'l' symbolic link, '?' other
  uint32_t mode = 0;  // permission bits with set-id and sticky bits (07777)
  uint32_t owner = 0;
  uint32_t group = 0;
  std::string content;  // a file's bytes, or a link's target
  bool operator==(const TreeEntry&) const = default;
};

// Every name below a root, by its path relative to the root ("" is the
// root itself), with "/" as separator.
using TreeSnapshot = std::map<std::string, TreeEntry>;

// The tree under `root`, the root included; links are recorded, never
// followed. An absent root gives an empty snapshot.
TreeSnapshot snapshotTree(const std::string& root);

// Every difference between two snapshots, one line each (a name added,
// removed, or changed in type, owner, group, mode or content), or "" when
// they are equal. Names `ignore` answers true for are left out on both
// sides.
std::string treeDifference(const TreeSnapshot& before, const TreeSnapshot& after,
                           const std::function<bool(const std::string&)>& ignore = {});

// The unprivileged account the tests plant files as.
inline constexpr uint32_t kNobody = 65534;

// Whether the tests run as root (they need it to act as another account).
bool runningAsRoot();

// Skips the test unless it runs as root.
#define SKIP_UNLESS_ROOT()                                                              \
  if (!::winnow::testing::runningAsRoot()) {                                            \
    GTEST_SKIP() << "needs root, to plant files as the account nobody and run as root"; \
  }

// Runs `plant` in a forked child that has dropped to the account `uid`
// (its group `gid`, no supplementary groups), in directory `dir`. True when
// the child got there and `plant` returned true.
bool asAccount(uint32_t uid, uint32_t gid, const std::string& dir,
               const std::function<bool()>& plant);

}  // namespace winnow::testing
