// Test support: a board owned by an unprivileged account (see trust_board.h).
#include "support/trust_board.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pack/user_record.h"

namespace winnow::testing {

const std::string kTrustQuietStart =
    "Winnow 0.10 -- User File Packing Program for Corvane\n"
    "Quiet Mode. FAST!\n"
    "\nWorking...\n";
// "N" takes the place of the seconds, so a run's output needs the same substitution before it is
// compared with this text. The counts follow from the board the constructor plants: three users,
// one of them marked UF_DELETED, which leaves two.
const std::string kTrustReport =
    "\nTime used: N seconds..\n"
    "\n1 users deleted (of 3)\n"
    "2 users in file\n";

namespace {

// The one number `owner` serves as both user and group. lchown acts on a symbolic link itself, not
// on its target.
void own(const std::string& path, uint32_t owner, uint32_t mode) {
  // Only root may give a file away; elsewhere the file keeps the running
  // user as its owner, and the tests that need another skip themselves.
  [[maybe_unused]] const int owned = ::lchown(path.c_str(), owner, owner);
  // The mode is set after the owner because a change of owner can clear set-id bits; chmod also
  // gives the exact mode whatever the umask. A mode of 0 leaves the permissions as they were.
  if (mode != 0) ::chmod(path.c_str(), mode);
}

}  // namespace

TrustBoard::TrustBoard() {
  own(top_.path(), 0, 0755);
  // Parents come before children, since create_directory makes one level only.
  for (const char* dir : {"board", "board/Message_Bases", "home"}) plantDirectory(dir, kNobody);
  std::filesystem::create_directory(top_.file("outside"));
  own(top_.file("outside"), 0, 0755);
  std::filesystem::create_directory(top_.file("private"));
  own(top_.file("private"), 0, 0700);
  plantFile("board/Users",
            usersFileBytes({makeUser("Alice Able", "", "Boston, MA", 10),
                            makeUser("Bob Baker", "", "Omaha, NE", 10, UF_DELETED),
                            makeUser("Carol Clark", "", "Denver, CO", 10)}),
            0664, kNobody);
  plantFile("board/User.Name.Index", "an index written by another program", 0664, kNobody);
  plantFile("board/Message_Bases/A.LMR", lastReadEntries({10, 11, 12}), 0664, kNobody);
}

void TrustBoard::plantFile(const std::string& relative, const std::string& bytes, uint32_t mode,
                           uint32_t owner) const {
  writeFile(top_.file(relative), bytes);
  own(top_.file(relative), owner, mode);
}

void TrustBoard::plantDirectory(const std::string& relative, uint32_t owner) const {
  std::filesystem::create_directory(top_.file(relative));
  own(top_.file(relative), owner, 0755);
}

void TrustBoard::plantLink(const std::string& relative, const std::string& target,
                           uint32_t owner) const {
  const std::string at = top_.file(relative);
  // The account needs write permission in the link's directory: kNobody can plant links under
  // board/ or home/, but not in outside/ or private/.
  asAccount(owner, owner, "/", [&] { return ::symlink(target.c_str(), at.c_str()) == 0; });
}

ProcessResult TrustBoard::runIn(const std::string& dir, const std::string& program,
                                const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& environment,
                                const std::string& shellLimits) {
  std::map<std::string, std::string> e = {
      {"TZ", "UTC0"}, {"XMSG", kUnset}, {"XXMSG", kUnset}, {"NO_COLOR", "1"}};
  // The caller's values go in last, so they replace the defaults of the same name.
  for (const auto& [name, value] : environment) e[name] = value;
  if (shellLimits.empty()) return runProgram(program, args, dir, e);
  // Descriptors the test process inherited (from ctest, say) are closed
  // first, so that a limit on descriptors means the same everywhere.
  const std::string closeInherited =
      "for fd in /proc/$$/fd/*; do n=${fd##*/}; if [ \"$n\" -gt 2 ]; then eval \"exec $n>&-\"; "
      "fi; done 2>/dev/null; ";
  // bash takes the word after the script as $0 and the rest as "$@", so program and arguments need
  // no quoting. With limits "ulimit -n 20" and the argument /Q, the script ends in: ulimit -n 20
  // && exec program /Q. A refused limit keeps the program from starting, and exec makes the exit
  // status the program's own.
  std::vector<std::string> shellArgs = {
      "-c", closeInherited + shellLimits + " && exec \"$0\" \"$@\"", program};
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  return runProgram("/bin/bash", shellArgs, dir, e);
}

TreeEntry TrustBoard::file(const std::string& bytes, uint32_t mode, uint32_t owner) {
  TreeEntry e;
  e.type = 'f';
  e.mode = mode;
  e.owner = owner;
  e.group = owner;
  e.content = bytes;
  return e;
}

std::string TrustBoard::unexpected(const TreeSnapshot& before,
                                   const std::map<std::string, std::optional<TreeEntry>>& changes,
                                   const TreeSnapshot& after) {
  TreeSnapshot expected = before;
  const std::string tags = "board/System/Offline_Tags/";
  for (const auto& [name, entry] : changes) {
    const auto was = before.find(name);
    if (entry) {
      // A file the run replaced is kept beside it as its back-up.
      if (was != before.end()) expected[name + ".Old"] = was->second;
      expected[name] = *entry;
    } else {
      // A tag file the run removed is set aside in the tag back-ups.
      if (was != before.end() && name.compare(0, tags.size(), tags) == 0) {
        // For example, "board/System/Offline_Tags/Bob Baker" is expected at
        // "board/System/Offline_Tags.Old/Bob Baker", with owner and mode unchanged.
        expected["board/System/Offline_Tags.Old/" + name.substr(tags.size())] = was->second;
      }
      expected.erase(name);
    }
  }
  // Names are matched whole: the directory Offline_Tags.Old is left out, but the tags inside it
  // are still compared.
  return treeDifference(expected, after, [](const std::string& name) {
    return name == "board/Users" || name == "board/User.Name.Index" || name == "board/Users.Old" ||
           name == "board/User.Old.Name.Index" || name == "board/Winnow.Last" ||
           name == "board/System/Offline_Tags.Old";
  });
}

}  // namespace winnow::testing
