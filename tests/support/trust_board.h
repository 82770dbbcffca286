// Test support for runs as root on a board whose directories belong to an
// unprivileged account: the board, a directory of that account's own, a
// directory of root's beside them and one that only root may enter, all in
// one tree that is compared whole (owners and modes included) before and
// after a run.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/board_fixture.h"
#include "support/process.h"
#include "support/tree_snapshot.h"

namespace winnow::testing {

// Under one root-owned directory (0755):
//   board/    the board, every directory and file the account's (0755,
//             files 0664): "Users" with Alice Able, Bob Baker (marked
//             deleted) and Carol Clark, an index, Message_Bases/A.LMR
//             holding 10, 11, 12;
//   home/     the account's own directory (0755);
//   outside/  root's (0755);
//   private/  root's, for root alone (0700).
class TrustBoard {
 public:
  TrustBoard();

  std::string path(const std::string& relative) const { return top_.file(relative); }
  std::string board() const { return top_.file("board"); }

  // Writes a file owned by `owner` (its own group) with `mode`.
  void plantFile(const std::string& relative, const std::string& bytes, uint32_t mode,
                 uint32_t owner) const;
  // A directory owned by `owner` (its own group), mode 0755.
  void plantDirectory(const std::string& relative, uint32_t owner) const;
  // A symbolic link made by `owner` (as that account, so the link is its).
  void plantLink(const std::string& relative, const std::string& target, uint32_t owner) const;

  // Runs `program` (winnow by default) in the board with `args`, without
  // colours, "XMSG" and "XXMSG" unset unless `environment` sets them.
  // `shellLimits`, when not empty, is a shell "ulimit" command run first.
#ifdef WINNOW_BINARY  // defined for the end-to-end tests, not for this support library
  ProcessResult run(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& environment = {},
                    const std::string& shellLimits = "") const {
    return runIn(board(), WINNOW_BINARY, args, environment, shellLimits);
  }
#endif
  // The same for any program in any directory.
  static ProcessResult runIn(const std::string& dir, const std::string& program,
                             const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& environment = {},
                             const std::string& shellLimits = "");

  TreeSnapshot snapshot() const { return snapshotTree(top_.path()); }

  // What a run must have left: `before` with `changes` applied (an entry
  // replaced, or removed when nullopt), compared with `after`; the user
  // file, the index, their back-ups and the record of the run are left
  // out, as other tests check them. A replaced entry's back-up (NAME.Old,
  // the entry as it was) and a removed tag's (in "Offline_Tags.Old") are
  // expected beside it. "" when they agree, else every difference.
  static std::string unexpected(const TreeSnapshot& before,
                                const std::map<std::string, std::optional<TreeEntry>>& changes,
                                const TreeSnapshot& after);

  // A file entry as the snapshot records it.
  static TreeEntry file(const std::string& bytes, uint32_t mode, uint32_t owner);

 private:
  TempDir top_;
};

// The lines of a run of /Q over a TrustBoard before the last-read files are
// renumbered, and its report.
extern const std::string kTrustQuietStart;
extern const std::string kTrustReport;

}  // namespace winnow::testing
