// The console of the real winnow binary: a console that goes away in the
// middle of a run, and texts of user records that hold control bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pack/user_record.h"
#include "support/board_fixture.h"
#include "support/sweep_run.h"
#include "support/process.h"
#include "support/run_output.h"

namespace winnow {
namespace {

using testing::lastReadEntries;
using testing::makeUser;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

using testing::kBanner;
using testing::kWorking;

uint32_t daysAgo(int days) {
  return static_cast<uint32_t>(std::time(nullptr) - static_cast<int64_t>(days) * 86400);
}

// Every file under `dir` (relative name, then contents), directories as
// names alone.
std::map<std::string, std::string> boardFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = std::filesystem::relative(e.path(), dir).string();
    files[name] = e.is_directory() ? "<directory>" : readFile(e.path().string());
  }
  // The record of a run says when it started and where "Users" lay.
  return testing::withTimelessRecord(files);
}

// The names whose contents differ between two boards, or "" when none do.
std::string differences(const std::map<std::string, std::string>& a,
                        const std::map<std::string, std::string>& b) {
  std::string names;
  for (const auto& [name, bytes] : a) {
    auto other = b.find(name);
    if (other == b.end() || other->second != bytes) names += name + " ";
  }
  for (const auto& entry : b) {
    if (a.count(entry.first) == 0) names += entry.first + " ";
  }
  return names;
}

// A board of `users` users: every third inactive, every seventh deleted,
// with a message base of one last-read file and an offline tag for each.
// `now` is the same for boards that are compared.
void makeBoard(const std::string& dir, int users, int64_t now) {
  std::vector<UserRecord> records;
  for (int i = 0; i < users; ++i) {
    const std::string name = "User " + std::to_string(i);
    const uint32_t flags = i % 7 == 6 ? UF_DELETED : 0;
    const int64_t days = i % 3 == 2 ? 500 : 5;
    records.push_back(makeUser(name, "", "Springfield", 10, flags,
                               static_cast<uint32_t>(now - days * 86400),
                               static_cast<uint32_t>(i + 1)));
    writeFile(dir + "/System/Offline_Tags/" + name, "tags");
  }
  writeFile(dir + "/Users", testing::usersFileBytes(records));
  writeFile(dir + "/User.Name.Index", "an index written by another program");
  writeFile(dir + "/Message_Bases/A.LMR", lastReadEntries(1000, static_cast<uint32_t>(users)));
}

const std::map<std::string, std::string> kRunEnvironment = {{"TZ", "UTC0"},
                                                            {"XMSG", testing::kUnset},
                                                            {"XXMSG", testing::kUnset},
                                                            {"NO_COLOR", testing::kUnset}};

TEST(ConsoleGone, ARunWithoutAReaderEndsAsARunWithOne) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/D365"}, std::vector<std::string>{"/D365", "/R", "/K"}}) {
    SCOPED_TRACE(args.size());
    TempDir read, gone;
    const int64_t now = std::time(nullptr);
    makeBoard(read.path(), 400, now);
    makeBoard(gone.path(), 400, now);
    const testing::ProcessResult withReader =
        testing::runProgram(WINNOW_BINARY, args, read.path(), kRunEnvironment);
    const testing::ProcessResult withoutReader =
        testing::runProgramWithClosedStdout(WINNOW_BINARY, args, gone.path(), kRunEnvironment);
    ASSERT_EQ(withReader.exitCode, 0) << withReader.out;
    EXPECT_EQ(withoutReader.exitCode, 0) << "killed by a signal when -1";
    EXPECT_EQ(withoutReader.err, "");
    EXPECT_GT(withReader.out.size(), 4096u);  // more than one write into the pipe
    const auto goneFiles = boardFiles(gone.path());
    const auto readFiles = boardFiles(read.path());
    EXPECT_EQ(goneFiles.size(), readFiles.size());
    EXPECT_EQ(differences(goneFiles, readFiles), "");
    EXPECT_EQ(goneFiles.count("Users.Old"), args.size() == 1 ? 1u : 0u);  // kept unless /K
  }
}

TEST(HostileText, ControlBytesOfRecordsAreShownHarmlessAndKeptInTheFiles) {
  TempDir dir;
  const std::vector<UserRecord> users = {
      makeUser("Kim Kole", "\33[2J", "\33[8m", 10, 0, daysAgo(5), 1),
      makeUser("Mal\rlory", "", "\33[H\33[2J", 10, 0, daysAgo(5), 2),
      makeUser("Zed\x7F", "", "Caf\xE9\a", 10, 0, daysAgo(5), 3),
  };
  writeFile(dir.file("Users"), testing::usersFileBytes(users));
  writeFile(dir.file("User.Name.Index"), "an index written by another program");
  writeFile(dir.file("Message_Bases/A.LMR"), lastReadEntries(10, 3));
  const testing::ProcessResult r =
      testing::runProgram(WINNOW_BINARY, {}, dir.path(), kRunEnvironment);
  EXPECT_EQ(r.exitCode, 0);
  std::string out = r.out;
  const std::string before = "Time used: \33[33m";
  const size_t at = out.find(before);
  ASSERT_NE(at, std::string::npos) << out;
  size_t end = at + before.size();
  while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
  out.replace(at + before.size(), end - at - before.size(), "N");
  EXPECT_EQ(out, kBanner + kWorking +
                     "\n\33[1;37m"
                     "Duplicate Handle? \"^[[2J\"  Alias Change to Real Name\n"
                     "Copied \"Kim Kole\" from ^[[8m\n"
                     "Deleted \"Mal^Mlory\"...\n"
                     "Copied \"Zed^?\" from Caf\xE9^G\n"
                     "\n"
                     "Searching .\\Message_Bases\\ ...\n"
                     "\rA.LMR\33[K"
                     "\n\33[34mTime used: \33[33mN \33[34mseconds..\n"
                     "\n\33[33m1 \33[31musers deleted (of 3)"
                     "\n\33[1;33m2 \33[32musers in file\n");

  // The records keep their bytes: only the unusable alias became the name.
  CompactUserRecord kim, zed;
  convertUserRecord(users[0], kim);
  std::memset(kim.bytes + field::kHandle, 0, field::kNameSize);
  std::memcpy(kim.bytes + field::kHandle, "Kim Kole", 8);
  convertUserRecord(users[2], zed);
  const std::string packed = readFile(dir.file("Users"));
  EXPECT_EQ(packed, std::string(reinterpret_cast<const char*>(kim.bytes), sizeof kim.bytes) +
                        std::string(reinterpret_cast<const char*>(zed.bytes), sizeof zed.bytes));
  EXPECT_EQ(locationOf(kim), "\33[8m");
  EXPECT_EQ(readFile(dir.file("Users.Old")), testing::usersFileBytes(users));
}

}  // namespace
}  // namespace winnow
