// Test support: snapshots of whole trees and files planted by another
// account (see tree_snapshot.h).
#include "support/tree_snapshot.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "support/board_fixture.h"

namespace winnow::testing {
namespace {

// `st` must come from lstat, or a link would be recorded as its target. Content is a file's bytes
// or a link's target, and for other kinds it is not set here.
TreeEntry entryOf(const std::string& path, const struct stat& st) {
  TreeEntry e;
  // Drops the type bits but keeps set-id and sticky bits: 0100644 becomes 0644.
  e.mode = static_cast<uint32_t>(st.st_mode) & 07777u;
  e.owner = static_cast<uint32_t>(st.st_uid);
  e.group = static_cast<uint32_t>(st.st_gid);
  if (S_ISREG(st.st_mode)) {
    e.type = 'f';
    e.content = readFile(path);
  } else if (S_ISDIR(st.st_mode)) {
    e.type = 'd';
  } else if (S_ISLNK(st.st_mode)) {
    e.type = 'l';
    std::error_code ec;
    e.content = std::filesystem::read_symlink(path, ec).string();
  }
  return e;
}

std::string describe(const TreeEntry& e) {
  char line[96];
  std::snprintf(line, sizeof line, "%c %04o %u:%u %zu bytes", e.type, e.mode, e.owner, e.group,
                e.content.size());
  std::string text = line;
  if (e.type == 'l') text += " -> " + e.content;
  return text;
}

}  // namespace

TreeSnapshot snapshotTree(const std::string& root) {
  TreeSnapshot snapshot;
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return snapshot;
  // The root goes in under the empty name, so a change to its own mode or owner shows too. A root
  // that does not exist gives an empty snapshot.
  snapshot[""] = entryOf(root, st);
  if (!S_ISDIR(st.st_mode)) return snapshot;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    if (::lstat(path.c_str(), &st) != 0) continue;
    snapshot[std::filesystem::relative(it->path(), root).generic_string()] = entryOf(path, st);
  }
  return snapshot;
}

// Gathers every difference, not just the first: removed and changed entries in name order, then
// the added ones.
std::string treeDifference(const TreeSnapshot& before, const TreeSnapshot& after,
                           const std::function<bool(const std::string&)>& ignore) {
  std::string out;
  auto skipped = [&](const std::string& name) { return ignore && ignore(name); };
  for (const auto& [name, entry] : before) {
    if (skipped(name)) continue;
    const auto found = after.find(name);
    if (found == after.end()) {
      out += "removed \"" + name + "\" (" + describe(entry) + ")\n";
    } else if (!(found->second == entry)) {
      // Sizes alone can hide a change, such as 5 bytes becoming 5 others, so different content is
      // named.
      out += "changed \"" + name + "\": " + describe(entry) + " became " + describe(found->second) +
             (entry.content != found->second.content ? " (other content)" : "") + "\n";
    }
  }
  for (const auto& [name, entry] : after) {
    if (!skipped(name) && before.count(name) == 0) {
      out += "added \"" + name + "\" (" + describe(entry) + ")\n";
    }
  }
  return out;
}

bool runningAsRoot() { return ::geteuid() == 0; }

// `plant` runs in a forked child, so the caller's own account stays as it is, and only the true or
// false result comes back, not changes to variables.
bool asAccount(uint32_t uid, uint32_t gid, const std::string& dir,
               const std::function<bool()>& plant) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const gid_t group = static_cast<gid_t>(gid);
    // The order matters: once setuid has given up root, the groups can no longer be changed. The
    // chdir comes last, so the account itself must be able to enter `dir`.
    const bool dropped = ::setgroups(1, &group) == 0 && ::setgid(group) == 0 &&
                         ::setuid(static_cast<uid_t>(uid)) == 0 && ::chdir(dir.c_str()) == 0;
    std::_Exit(dropped && plant() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  // A failed switch of account, a `plant` that returns false and a child killed by a signal all
  // give false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace winnow::testing
