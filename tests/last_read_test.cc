// The renumbering of the last-read files, through real files in a temporary
// board directory: the moves of the worked example, the directory lists of
// "XMSG" and "XXMSG" with their console lines, the length limits, locked
// files, failures at every step, and crashes at every step.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/last_read.h"
#include "platform/console.h"
#include "platform/env.h"
#include "testing/env_wrapper.h"
#include "testing/fault_env.h"
#include "support/env_testing.h"
#include "support/process.h"

namespace winnow {
namespace {

using testing::fileExists;
using testing::lastReadEntries;
using testing::listDir;
using testing::readFile;
using testing::writeFile;

// Little-endian 32-bit entries, as a last-read file holds them.
uint32_t keptIn(const std::vector<int32_t>& table) {
  uint32_t kept = 0;
  for (int32_t e : table) kept += e != -1 ? 1 : 0;
  return kept;
}

// The run's table and counts for a given OldNewIndex.
struct Pack {
  std::vector<int32_t> table;
  NewPositions positions;
  explicit Pack(std::vector<int32_t> t) : table(std::move(t)) {
    positions.oldNewIndex = table.empty() ? nullptr : table.data();
    positions.entries = static_cast<uint32_t>(table.size());
    positions.readCount = static_cast<uint32_t>(table.size());
    positions.keptCount = keptIn(table);
  }
};

// The worked example: five users read, three kept.
const std::vector<int32_t> kExampleTable = {0, -1, 1, -1, 2};

// Each test runs in a fresh board directory with a FaultEnv that captures
// the console and answers its own environment list.
class LastReadTest : public ::testing::Test {
 protected:
  LastReadTest() : chdir_(dir_.path()), installed_(&fault_) {
    fault_.captureConsole(true);
    fault_.setEnvironment({});
    resetConsoleColourDecision();  // the environment above decides, not the test's own
  }
  ~LastReadTest() override { resetConsoleColourDecision(); }

  static void makeDir(const std::string& path) { std::filesystem::create_directories(path); }

  // The two halves as a run drives them: every file prepared, then put in
  // place, or every replacement discarded when one could not be written.
  static LastReadResult run(const NewPositions& positions) {
    LastReadRenumbering renumbering(positions);
    renumbering.prepareMessageBases();
    if (renumbering.prepareFailed()) {
      renumbering.discard();
    } else {
      renumbering.putInPlace();
    }
    return renumbering.result();
  }
  static LastReadResult run(const std::vector<int32_t>& table) {
    return run(Pack(table).positions);
  }

  const std::string& console() const { return fault_.consoleText(); }

  // How often `operation` was called on exactly `path`.
  size_t callsOn(const std::string& operation, const std::string& path) const {
    size_t n = 0;
    for (const FaultEnv::Call& c : fault_.calls()) n += c.operation == operation && c.path == path;
    return n;
  }

  testing::TempDir dir_;
  testing::ScopedChdir chdir_;
  FaultEnv fault_;
  ScopedEnv installed_;
};

// ---- The moves ---------------------------------------------------------------

TEST_F(LastReadTest, WorkedExampleFileByFile) {
  struct Row {
    const char* name;
    std::string before;
    std::string after;
  };
  const std::vector<Row> rows = {
      {"A.LMR", lastReadEntries({10, 11, 12, 13, 14}), lastReadEntries({10, 12, 14})},
      {"B.LMR", lastReadEntries({10, 11, 12, 13, 14, 15, 16}), lastReadEntries({10, 12, 14})},
      {"C.LMR", lastReadEntries({10, 11, 12}), lastReadEntries({10, 12, 0})},
      {"D.LMR", lastReadEntries({10, 11}), lastReadEntries({10, 0, 0})},
      {"E.LMR", lastReadEntries({10}) + "\x7F\x7F", lastReadEntries({10, 0, 0})},
      {"F.LMR", "\x01\x02\x03", "\x01\x02\x03"},
      {"G.LMR", "", ""},
      // Every byte of an entry moves with it.
      {"H.LMR", lastReadEntries({0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00, 0x13579BDF}),
       lastReadEntries({0x11223344, 0x99AABBCC, 0x13579BDF})},
  };
  makeDir("Message_Bases");
  for (const Row& r : rows) writeFile(std::string("Message_Bases/") + r.name, r.before);
  const size_t descriptors = testing::openDescriptorCount();

  const LastReadResult result = run(kExampleTable);

  for (const Row& r : rows) {
    const std::string path = std::string("Message_Bases/") + r.name;
    EXPECT_EQ(readFile(path), r.after) << r.name;
    // One read of the original and one write of its replacement at most.
    const std::string systemName = std::string(".\\Message_Bases\\") + r.name;
    const size_t expected = r.before.size() >= 4 ? 1 : 0;
    EXPECT_EQ(callsOn("read", systemName), expected) << r.name;
    EXPECT_EQ(callsOn("write", systemName + ".new"), expected) << r.name;
  }
  EXPECT_EQ(result.filesRewritten, 6u);
  EXPECT_EQ(result.filesSkipped, 2u);
  EXPECT_FALSE(result.anyFailed());
  EXPECT_EQ(console(),
            "Searching .\\Message_Bases\\ ...\n"
            "A.LMR\nB.LMR\nC.LMR\nD.LMR\n"
            "E.LMR\nF.LMR\nG.LMR\nH.LMR\n");
  // No replacement file stays behind, no descriptor stays open, and the
  // directory was flushed twice: once for the replacements' names, before
  // any rename, and once for the renames.
  EXPECT_EQ(listDir("Message_Bases").size(), rows.size());
  EXPECT_EQ(testing::openDescriptorCount(), descriptors);
  EXPECT_EQ(callsOn("flushOpenDirectory", ".\\Message_Bases"), 2u);
}

TEST_F(LastReadTest, EveryUserDroppedEmptiesFilesOfAWholeEntry) {
  makeDir("Message_Bases");
  const std::vector<std::pair<std::string, std::string>> before = {
      {"Four.LMR", lastReadEntries({7})},
      {"Twelve.LMR", lastReadEntries({7, 8, 9})},
      {"Longer.LMR", lastReadEntries({7, 8, 9, 10, 11})},
      {"Three.LMR", "abc"},
  };
  for (const auto& [name, bytes] : before) writeFile("Message_Bases/" + name, bytes);

  const LastReadResult result = run({-1, -1, -1});

  EXPECT_EQ(readFile("Message_Bases/Four.LMR"), "");
  EXPECT_EQ(readFile("Message_Bases/Twelve.LMR"), "");
  EXPECT_EQ(readFile("Message_Bases/Longer.LMR"), "");
  EXPECT_EQ(readFile("Message_Bases/Three.LMR"), "abc");
  EXPECT_EQ(result.filesRewritten, 3u);
  EXPECT_FALSE(result.anyFailed());
}

TEST_F(LastReadTest, ModeOfTheFileIsKept) {
  makeDir("Message_Bases");
  for (const mode_t mode : {0640, 0604, 0600, 0666}) {
    writeFile("Message_Bases/M.LMR", lastReadEntries({1, 2, 3, 4, 5}));
    ASSERT_EQ(chmod("Message_Bases/M.LMR", mode), 0);
    run(kExampleTable);
    struct stat st;
    ASSERT_EQ(stat("Message_Bases/M.LMR", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
    EXPECT_EQ(readFile("Message_Bases/M.LMR"), lastReadEntries({1, 3, 5}));
  }
}

TEST_F(LastReadTest, StaleReplacementFromACrashIsReplaced) {
  makeDir("Message_Bases");
  writeFile("Message_Bases/A.LMR", lastReadEntries({1, 2, 3, 4, 5}));
  writeFile("Message_Bases/A.LMR.new", "left by a run that died");
  writeFile("Message_Bases/notes.txt", lastReadEntries({1, 2, 3, 4, 5}));

  const LastReadResult result = run(kExampleTable);

  EXPECT_EQ(readFile("Message_Bases/A.LMR"), lastReadEntries({1, 3, 5}));
  EXPECT_FALSE(fileExists("Message_Bases/A.LMR.new"));
  EXPECT_EQ(readFile("Message_Bases/notes.txt"), lastReadEntries({1, 2, 3, 4, 5}));
  EXPECT_EQ(result.filesRewritten, 1u);
  EXPECT_FALSE(result.anyFailed());
}

TEST_F(LastReadTest, NewBytesAreOnDiskBeforeTheyTakeTheName) {
  makeDir("Message_Bases");
  writeFile("Message_Bases/A.LMR", lastReadEntries({1, 2, 3, 4, 5}));
  writeFile("Message_Bases/B.LMR", lastReadEntries({1, 2, 3, 4, 5}));

  run(kExampleTable);

  // Where each step happened in the log of calls: the first and the last
  // call of an operation on a path.
  auto at = [&](const std::string& operation, const std::string& path) {
    for (const FaultEnv::Call& c : fault_.calls()) {
      if (c.operation == operation && c.path == path) return c.index;
    }
    ADD_FAILURE() << "no " << operation << " on " << path;
    return uint64_t{0};
  };
  auto lastAt = [&](const std::string& operation, const std::string& path) {
    uint64_t last = 0;
    for (const FaultEnv::Call& c : fault_.calls()) {
      if (c.operation == operation && c.path == path) last = c.index;
    }
    return last;
  };
  const std::string directory = ".\\Message_Bases";
  for (const std::string name : {"A.LMR", "B.LMR"}) {
    const std::string original = ".\\Message_Bases\\" + name;
    const std::string temp = original + ".new";
    const std::string rename = temp + " -> " + original;
    // The replacement is flushed and closed, and its name flushed with its
    // directory, before any replacement takes the place of its original:
    // a crash in between finds every replacement whole.
    EXPECT_LT(at("write", temp), at("flush", temp)) << name;
    EXPECT_LT(at("flush", temp), at("close", temp)) << name;
    EXPECT_LT(at("close", temp), at("flushOpenDirectory", directory)) << name;
    EXPECT_LT(at("flushOpenDirectory", directory), at("renameAt", rename)) << name;
    // The directory is flushed again after its last rename.
    EXPECT_LT(at("renameAt", rename), lastAt("flushOpenDirectory", directory)) << name;
  }
}

// ---- Buffer and table ----------------------------------------------------------

TEST_F(LastReadTest, NoBufferTouchesNothing) {
  makeDir("Message_Bases");
  writeFile("Message_Bases/A.LMR", lastReadEntries({1, 2, 3}));

  struct Case {
    const char* what;
    std::vector<int32_t> table;
    bool failAllocation;
  };
  for (const Case& c :
       {Case{"no records read", {}, false}, Case{"memory refused", {0, 1, 2}, true}}) {
    fault_.clearConsole();
    fault_.clearFaults();
    if (c.failAllocation) fault_.failOperation("allocZeroed", 1);
    const LastReadResult result = run(c.table);
    EXPECT_EQ(console(), "Error allocating Last Read Buffer. Not updating last read pointers\n")
        << c.what;
    EXPECT_TRUE(result.anyFailed()) << c.what;
    EXPECT_EQ(result.filesRewritten + result.filesSkipped, 0u) << c.what;
  }
  EXPECT_EQ(readFile("Message_Bases/A.LMR"), lastReadEntries({1, 2, 3}));
}

TEST_F(LastReadTest, TableThatBreaksTheOrderIsRefused) {
  makeDir("Message_Bases");
  writeFile("Message_Bases/A.LMR", lastReadEntries({1, 2, 3, 4}));

  struct Case {
    const char* what;
    std::vector<int32_t> table;
    uint32_t entries;  // of the table
    uint32_t readCount;
    uint32_t keptCount;
  };
  const std::vector<Case> cases = {
      {"no table", {}, 0, 4, 2},
      {"shorter than readCount", {0, 1, -1}, 3, 4, 2},
      {"keptCount above readCount", {0, 1, 2, 3}, 4, 4, 5},
      {"a position skipped", {0, -1, 2, -1}, 4, 4, 2},
      {"positions out of order", {1, 0, -1, -1}, 4, 4, 2},
      {"a position that moves up", {-1, 0, 1, 5}, 4, 4, 3},
      {"fewer kept than keptCount", {0, 1, -1, -1}, 4, 4, 3},
      {"a negative position", {0, -2, 1, -1}, 4, 4, 2},
  };
  for (const Case& c : cases) {
    fault_.clearConsole();
    std::vector<int32_t> table = c.table;
    NewPositions positions;
    positions.oldNewIndex = table.empty() ? nullptr : table.data();
    positions.entries = c.entries;
    positions.readCount = c.readCount;
    positions.keptCount = c.keptCount;
    const LastReadResult result = run(positions);
    EXPECT_EQ(console(),
              "Error: the table of new user positions does not fit the counts. Not updating last "
              "read pointers\n")
        << c.what;
    EXPECT_TRUE(result.anyFailed()) << c.what;
  }
  EXPECT_EQ(readFile("Message_Bases/A.LMR"), lastReadEntries({1, 2, 3, 4}));
}

// ---- Directories -----------------------------------------------------------------

TEST_F(LastReadTest, DirectoryListsInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    std::string console;
  };
  const std::vector<Case> cases = {
      {"neither set", {}, "Searching .\\Message_Bases\\ ...\nm.LMR\n"},
      {"separators around and between",
       {"XMSG=Bases", "XXMSG=;;E\\One;;F\\Two;"},
       "Searching Bases\\ ...\nb.LMR\n"
       "Searching E\\One\\ ...\n1.LMR\n"
       "Searching F\\Two\\ ...\n2.LMR\n"},
      {"one name",
       {"XMSG=Bases", "XXMSG=E\\One"},
       "Searching Bases\\ ...\nb.LMR\nSearching E\\One\\ ...\n1.LMR\n"},
      {"empty list", {"XMSG=Bases", "XXMSG="}, "Searching Bases\\ ...\nb.LMR\n"},
      {"separators only", {"XMSG=Bases", "XXMSG=;;;"}, "Searching Bases\\ ...\nb.LMR\n"},
      {"names in any case, first entry wins",
       {"xmsg=Bases", "XMSG=Nowhere", "xXmSg=F\\Two", "XXMSG=E\\One"},
       "Searching Bases\\ ...\nb.LMR\nSearching F\\Two\\ ...\n2.LMR\n"},
      {"empty XMSG counts as unset",
       {"XMSG=", "XXMSG=E\\One"},
       "Searching .\\Message_Bases\\ ...\nm.LMR\nSearching E\\One\\ ...\n1.LMR\n"},
      {"XMSG ending in a backslash", {"XMSG=Bases\\"}, "Searching Bases\\ ...\nb.LMR\n"},
      {"a slash is no separator", {"XMSG=Bases/"}, "Searching Bases/\\ ...\nb.LMR\n"},
  };
  for (const Case& c : cases) {
    const testing::TempDir board;
    const testing::ScopedChdir inBoard(board.path());
    const std::vector<std::pair<std::string, std::string>> files = {
        {"Message_Bases/m.LMR", lastReadEntries({1, 2, 3, 4, 5})},
        {"Bases/b.LMR", lastReadEntries({1, 2, 3, 4, 5})},
        {"E/One/1.LMR", lastReadEntries({1, 2, 3, 4, 5})},
        {"F/Two/2.LMR", lastReadEntries({1, 2, 3, 4, 5})},
    };
    for (const auto& [path, bytes] : files) {
      makeDir(std::filesystem::path(path).parent_path());
      writeFile(path, bytes);
    }
    fault_.clearConsole();
    fault_.setEnvironment(c.environment);

    const LastReadResult result = run(kExampleTable);

    EXPECT_EQ(console(), c.console) << c.what;
    EXPECT_FALSE(result.anyFailed()) << c.what;
    // A directory searched is a directory rewritten, once.
    for (const auto& [path, bytes] : files) {
      const std::string name = std::filesystem::path(path).filename();
      const bool searched = c.console.find("\n" + name + "\n") != std::string::npos;
      EXPECT_EQ(readFile(path), searched ? lastReadEntries({1, 3, 5}) : bytes)
          << c.what << ": " << path;
    }
  }
}

TEST_F(LastReadTest, SameDirectoryTwiceIsSearchedOnce) {
  makeDir("Bases");
  makeDir("Other");
  writeFile("Bases/A.LMR", lastReadEntries({10, 11, 12, 13, 14}));
  writeFile("Other/O.LMR", lastReadEntries({10, 11, 12, 13, 14}));
  ASSERT_EQ(symlink("Bases", "Linked"), 0);
  fault_.setEnvironment({"XMSG=Bases", "XXMSG=.\\Bases\\;Other;Linked;Other\\"});

  const LastReadResult result = run(kExampleTable);

  // A second pass would have moved the entries again: 10, 14, 0.
  EXPECT_EQ(readFile("Bases/A.LMR"), lastReadEntries({10, 12, 14}));
  EXPECT_EQ(readFile("Other/O.LMR"), lastReadEntries({10, 12, 14}));
  EXPECT_EQ(console(),
            "Searching Bases\\ ...\nA.LMR\n"
            "Searching .\\Bases\\ ...\nSearched already as Bases\\\n"
            "Searching Other\\ ...\nO.LMR\n"
            "Searching Linked\\ ...\nSearched already as Bases\\\n"
            "Searching Other\\ ...\nSearched already as Other\\\n");
  EXPECT_EQ(result.filesRewritten, 2u);
  EXPECT_FALSE(result.anyFailed());
}

TEST_F(LastReadTest, DirectoryThatCannotBeSearchedIsNamed) {
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    std::string console;
    uint32_t failures;
    bool fileForTheDefault = false;  // a plain file named "Message_Bases"
  };
  const std::string unsearchable = "; its last-read files are left unchanged\n";
  const std::vector<Case> cases = {
      {"named directories that are missing",
       {"XMSG=Nowhere", "XXMSG=Bases;Gone"},
       "Searching Nowhere\\ ...\nError 2 opening directory \"Nowhere\\\"" + unsearchable +
           "Searching Bases\\ ...\nb.LMR\n"
           "Searching Gone\\ ...\nError 2 opening directory \"Gone\\\"" +
           unsearchable,
       2},
      {"a file where a directory should be",
       {"XMSG=Bases", "XXMSG=Plain.LMR"},
       "Searching Bases\\ ...\nb.LMR\n"
       "Searching Plain.LMR\\ ...\nError 20 opening directory \"Plain.LMR\\\"" +
           unsearchable,
       1},
      {"a directory without last-read files",
       {"XMSG=Empty", "XXMSG=Bases"},
       "Searching Empty\\ ...\nSearching Bases\\ ...\nb.LMR\n",
       0},
      {"no default directory: a board without message bases",
       {"XXMSG=Bases"},
       "Searching .\\Message_Bases\\ ...\nSearching Bases\\ ...\nb.LMR\n",
       0},
      {"the default directory named explicitly",
       {"XMSG=.\\Message_Bases", "XXMSG=Bases"},
       "Searching .\\Message_Bases\\ ...\nError 2 opening directory \".\\Message_Bases\\\"" +
           unsearchable + "Searching Bases\\ ...\nb.LMR\n",
       1},
      {"a file where the default directory should be",
       {"XXMSG=Bases"},
       "Searching .\\Message_Bases\\ ...\nError 20 opening directory \".\\Message_Bases\\\"" +
           unsearchable + "Searching Bases\\ ...\nb.LMR\n",
       1,
       true},
  };
  for (const Case& c : cases) {
    const testing::TempDir board;
    const testing::ScopedChdir inBoard(board.path());
    makeDir("Bases");
    makeDir("Empty");
    writeFile("Bases/b.LMR", lastReadEntries({1, 2, 3, 4, 5}));
    writeFile("Empty/notes.txt", lastReadEntries({1, 2, 3, 4, 5}));
    writeFile("Plain.LMR", lastReadEntries({1, 2, 3, 4, 5}));
    if (c.fileForTheDefault) writeFile("Message_Bases", "x");
    fault_.clearConsole();
    fault_.setEnvironment(c.environment);

    const LastReadResult result = run(kExampleTable);

    EXPECT_EQ(console(), c.console) << c.what;
    EXPECT_EQ(result.failures, c.failures) << c.what;
    EXPECT_EQ(result.anyFailed(), c.failures != 0) << c.what;
    EXPECT_EQ(readFile("Bases/b.LMR"), lastReadEntries({1, 3, 5})) << c.what;
    EXPECT_EQ(readFile("Plain.LMR"), lastReadEntries({1, 2, 3, 4, 5})) << c.what;
    EXPECT_EQ(readFile("Empty/notes.txt"), lastReadEntries({1, 2, 3, 4, 5})) << c.what;
  }
}

TEST_F(LastReadTest, SearchThatCannotStartIsNamedWithItsError) {
  // An unreadable directory (which root would read anyway) and a search
  // refused outright: the same line, each with the error the system gave.
  struct Case {
    const char* operation;
    int error;
  };
  for (const Case& c : {Case{"openDirectory", EACCES}, Case{"findFirstAt", EACCES},
                        Case{"findFirstAt", EMFILE}, Case{"fileState", EIO}}) {
    const testing::TempDir board;
    const testing::ScopedChdir inBoard(board.path());
    makeDir("Empty");
    makeDir("Message_Bases");
    writeFile("Message_Bases/A.LMR", lastReadEntries({1, 2, 3, 4, 5}));
    // The check runs only for a search that found nothing, so it is made
    // on the directory without matches.
    const std::string dir = std::string(c.operation) == "openDirectory" ? "Empty" : "Message_Bases";
    fault_.clearConsole();
    fault_.clearFaults();
    fault_.setEnvironment({"XXMSG=Empty"});
    fault_.failOperation(c.operation, 1, c.error, dir);

    const LastReadResult result = run(kExampleTable);

    const std::string searched = dir == "Empty" ? "Empty\\" : ".\\Message_Bases\\";
    std::string expected = "Searching .\\Message_Bases\\ ...\n";
    if (dir == "Empty") expected += "A.LMR\n";
    expected += dir == "Empty" ? "Searching Empty\\ ...\n" : "";
    expected += "Error " + std::to_string(c.error) + " opening directory \"" + searched +
                "\"; its last-read files are left unchanged\n";
    if (dir != "Empty") expected += "Searching Empty\\ ...\n";
    EXPECT_EQ(console(), expected) << c.operation;
    EXPECT_EQ(result.failures, 1u) << c.operation;
    EXPECT_EQ(readFile("Message_Bases/A.LMR"),
              dir == "Empty" ? lastReadEntries({1, 3, 5}) : lastReadEntries({1, 2, 3, 4, 5}))
        << c.operation;
  }
}

// ---- Files reached through more than one name -------------------------------------

TEST_F(LastReadTest, FileReachedTwiceIsRenumberedOnce) {
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    // Links made before the run: name -> target (relative to the link).
    std::vector<std::pair<std::string, std::string>> links;
    std::string console;
    uint32_t rewritten;
    uint32_t skipped;
  };
  const std::string again = "\nRenumbered already as \".\\Message_Bases\\A.LMR\"\n";
  const std::vector<Case> cases = {
      {"a link after its target, same directory",
       {},
       {{"Message_Bases/Z.LMR", "A.LMR"}},
       "Searching .\\Message_Bases\\ ...\nA.LMR\nZ.LMR\n" + again,
       1,
       1},
      {"a link in a later directory",
       {"XXMSG=Bases"},
       {{"Bases/L.LMR", "../Message_Bases/A.LMR"}},
       "Searching .\\Message_Bases\\ ...\nA.LMR\n"
       "Searching Bases\\ ...\nL.LMR\n" +
           again,
       1,
       1},
      {"two links to one target, all in one run",
       {"XXMSG=Bases"},
       {{"Bases/L.LMR", "../Message_Bases/A.LMR"}, {"Bases/M.LMR", "L.LMR"}},
       "Searching .\\Message_Bases\\ ...\nA.LMR\n"
       "Searching Bases\\ ...\nL.LMR\n" +
           again + "M.LMR\n" + again,
       1,
       2},
  };
  for (const Case& c : cases) {
    const testing::TempDir board;
    const testing::ScopedChdir inBoard(board.path());
    makeDir("Message_Bases");
    makeDir("Bases");
    writeFile("Message_Bases/A.LMR", lastReadEntries({10, 11, 12, 13, 14}));
    for (const auto& [name, target] : c.links) ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
    fault_.clearConsole();
    fault_.setEnvironment(c.environment);

    const LastReadResult result = run(kExampleTable);

    // A second move would have given 10, 14, 0.
    EXPECT_EQ(readFile("Message_Bases/A.LMR"), lastReadEntries({10, 12, 14})) << c.what;
    EXPECT_EQ(console(), c.console) << c.what;
    EXPECT_EQ(result.filesRewritten, c.rewritten) << c.what;
    EXPECT_EQ(result.filesSkipped, c.skipped) << c.what;
    EXPECT_FALSE(result.anyFailed()) << c.what;
    // The links stay links to the renumbered file.
    for (const auto& [name, target] : c.links) {
      EXPECT_TRUE(std::filesystem::is_symlink(name)) << c.what << ": " << name;
      EXPECT_EQ(readFile(name), lastReadEntries({10, 12, 14})) << c.what << ": " << name;
    }
  }
}

TEST_F(LastReadTest, LinkReachedBeforeItsTargetRenumbersTheTargetWhereItIs) {
  // A link of the owner of what it leads to is followed and stays a link:
  // the file it leads to is renumbered once, in its own directory, and
  // reached later under its own name it is not renumbered again. A hard
  // link's second name holds the old bytes after the first name's rename,
  // and is renumbered from them.
  makeDir("Message_Bases");
  makeDir("Other");
  makeDir("Outside");
  writeFile("Other/O.LMR", lastReadEntries({10, 11, 12, 13, 14}));
  writeFile("Outside/target.dat", lastReadEntries({20, 21, 22, 23, 24}));
  writeFile("Message_Bases/H.LMR", lastReadEntries({30, 31, 32, 33, 34}));
  ASSERT_EQ(link("Message_Bases/H.LMR", "Message_Bases/I.LMR"), 0);
  ASSERT_EQ(symlink("../Other/O.LMR", "Message_Bases/A.LMR"), 0);
  ASSERT_EQ(symlink("../Outside/target.dat", "Message_Bases/T.LMR"), 0);
  fault_.setEnvironment({"XXMSG=Other"});

  const LastReadResult result = run(kExampleTable);

  EXPECT_TRUE(std::filesystem::is_symlink("Message_Bases/A.LMR"));
  EXPECT_EQ(readFile("Other/O.LMR"), lastReadEntries({10, 12, 14}));
  EXPECT_TRUE(std::filesystem::is_symlink("Message_Bases/T.LMR"));
  EXPECT_EQ(readFile("Outside/target.dat"), lastReadEntries({20, 22, 24}));
  EXPECT_FALSE(testing::fileExists("Outside/target.dat.new"));
  EXPECT_EQ(readFile("Message_Bases/H.LMR"), lastReadEntries({30, 32, 34}));
  EXPECT_EQ(readFile("Message_Bases/I.LMR"), lastReadEntries({30, 32, 34}));
  EXPECT_EQ(result.filesRewritten, 4u);
  EXPECT_EQ(result.filesSkipped, 1u);
  EXPECT_FALSE(result.anyFailed());
  EXPECT_EQ(console(),
            "Searching .\\Message_Bases\\ ...\nA.LMR\nH.LMR\nI.LMR\nT.LMR\n"
            "Searching Other\\ ...\nO.LMR\n\nRenumbered already as \".\\Message_Bases\\A.LMR\"\n");
}

TEST_F(LastReadTest, ReplacementIsNeverWrittenThroughALink) {
  // A link planted where the replacement goes: the name is removed and a
  // fresh file made, so what the link leads to keeps its bytes.
  makeDir("Message_Bases");
  writeFile("victim", "must stay");
  writeFile("Message_Bases/A.LMR", lastReadEntries({1, 2, 3, 4, 5}));
  ASSERT_EQ(symlink("../victim", "Message_Bases/A.LMR.new"), 0);

  const LastReadResult result = run(kExampleTable);

  EXPECT_EQ(readFile("victim"), "must stay");
  EXPECT_EQ(readFile("Message_Bases/A.LMR"), lastReadEntries({1, 3, 5}));
  EXPECT_FALSE(std::filesystem::is_symlink("Message_Bases/A.LMR"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status("Message_Bases/A.LMR.new")));
  EXPECT_EQ(result.filesRewritten, 1u);
}

// ---- Length limits ---------------------------------------------------------------

// A relative directory name of exactly `length` characters, made of
// components short enough for the file system, in the system's form.
std::string nestedName(size_t length) {
  std::string name;
  while (name.size() < length) {
    if (!name.empty()) name += '\\';
    name += std::string(std::min<size_t>(100, length - name.size()), 'd');
  }
  // A component never ends in the separator it follows.
  if (name.back() == '\\') name.back() = 'e';
  return name;
}

std::string onDisk(std::string systemName) {
  for (char& c : systemName) c = c == '\\' ? '/' : c;
  return systemName;
}

TEST_F(LastReadTest, OverLongNamesAreNamedAndSkipped) {
  // The working path (name plus backslash) with "*.LMR" must fit in 259
  // characters: a 253-character name fits exactly, 254 does not.
  const std::string fits = nestedName(253);
  const std::string tooLong = nestedName(254);
  makeDir(onDisk(fits));
  makeDir(onDisk(tooLong));
  // 254 + 5 = 259 characters: fits. 254 + 6 = 260: does not.
  writeFile(onDisk(fits) + "/A.LMR", lastReadEntries({1, 2, 3, 4, 5}));
  writeFile(onDisk(fits) + "/AB.LMR", lastReadEntries({1, 2, 3, 4, 5}));
  writeFile(onDisk(tooLong) + "/A.LMR", lastReadEntries({1, 2, 3, 4, 5}));
  fault_.setEnvironment({"XMSG=" + fits, "XXMSG=" + tooLong});

  LastReadResult result = run(kExampleTable);

  EXPECT_EQ(console(), "Searching " + fits + "\\ ...\nA.LMR\nAB.LMR\n\nNot updating \"" + fits +
                           "\\AB.LMR\": the full name is longer than 259 characters\n" +
                           "Not searching " + tooLong +
                           "\\: the name is longer than 254 characters\n");
  EXPECT_EQ(readFile(onDisk(fits) + "/A.LMR"), lastReadEntries({1, 3, 5}));
  EXPECT_EQ(readFile(onDisk(fits) + "/AB.LMR"), lastReadEntries({1, 2, 3, 4, 5}));
  EXPECT_EQ(readFile(onDisk(tooLong) + "/A.LMR"), lastReadEntries({1, 2, 3, 4, 5}));
  EXPECT_EQ(result.failures, 2u);
}

TEST_F(LastReadTest, OverLongVariablesAreNamedAndLeftOut) {
  makeDir("Message_Bases");
  makeDir("Bases");
  writeFile("Message_Bases/M.LMR", lastReadEntries({1, 2, 3, 4, 5}));
  writeFile("Bases/B.LMR", lastReadEntries({1, 2, 3, 4, 5}));
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    std::string console;
    uint32_t failures;
  };
  const std::string separators1034(1034, ';');
  const std::vector<Case> cases = {
      {"XMSG of 260",
       {"XMSG=" + std::string(260, 'x'), "XXMSG=Bases"},
       "XMSG is longer than 259 characters (260): the message base directory is not searched\n"
       "Searching Bases\\ ...\nB.LMR\n",
       1},
      {"XXMSG of 1040",
       {"XMSG=Bases", "XXMSG=" + separators1034 + "Bases;"},
       "XXMSG is longer than 1039 characters (1040): its directories are not searched\n"
       "Searching Bases\\ ...\nB.LMR\n",
       1},
      {"XXMSG of 1039",
       {"XXMSG=" + separators1034 + "Bases"},
       "Searching .\\Message_Bases\\ ...\nM.LMR\nSearching Bases\\ ...\nB.LMR\n",
       0},
  };
  for (const Case& c : cases) {
    fault_.clearConsole();
    fault_.setEnvironment(c.environment);
    EXPECT_EQ(run({0, 1, 2, 3, 4}).failures, c.failures) << c.what;
    EXPECT_EQ(console(), c.console) << c.what;
  }
}

// ---- Locks, failures, crashes -----------------------------------------------------

// A file the run cannot renumber is found before the commit: its line is
// printed at once, the renumbering stops there (C is never opened), and
// every replacement made so far goes, so the board is as it was.
TEST_F(LastReadTest, FileLockedElsewhereIsRefusedBeforeAnythingChanges) {
  makeDir("Message_Bases");
  for (const char* name : {"A.LMR", "B.LMR", "C.LMR"}) {
    writeFile(std::string("Message_Bases/") + name, lastReadEntries({1, 2, 3, 4, 5}));
  }
  // A second open of the file holds the lock, as the board would.
  FileHandle held = kNoFile;
  ASSERT_EQ(defaultEnv()->openExisting(".\\Message_Bases\\B.LMR", true, &held), 0);

  const Pack pack(kExampleTable);
  LastReadRenumbering renumbering(pack.positions);
  renumbering.prepareMessageBases();
  defaultEnv()->close(held);
  EXPECT_TRUE(renumbering.prepareFailed());
  renumbering.discard();
  const LastReadResult result = renumbering.result();

  for (const char* name : {"A.LMR", "B.LMR", "C.LMR"}) {
    EXPECT_EQ(readFile(std::string("Message_Bases/") + name), lastReadEntries({1, 2, 3, 4, 5}))
        << name;
  }
  EXPECT_EQ(listDir("Message_Bases").size(), 3u) << "a replacement left behind";
  EXPECT_EQ(callsOn("openExistingAt", ".\\Message_Bases\\C.LMR"), 0u);
  EXPECT_EQ(console(), "\nError " + std::to_string(EWOULDBLOCK) +
                           " opening \".\\Message_Bases\\B.LMR\": another process holds it: stop "
                           "the board, or whatever holds it, and run winnow again\n");
  EXPECT_TRUE(renumbering.skippedFiles().empty());
  EXPECT_EQ(result.filesRewritten, 0u);
  EXPECT_EQ(result.filesSkipped, 0u);
  EXPECT_EQ(result.failures, 1u);
  EXPECT_TRUE(result.anyFailed());
}

// A file that reads as empty although it was sized: cut by someone else
// between the two calls.
class EmptyReadEnv : public EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  int read(FileHandle file, void* buffer, size_t len, size_t* got) override {
    (void)file;
    (void)buffer;
    (void)len;
    *got = 0;
    return 0;
  }
};

// Each way a file can fail to be opened, judged, sized, identified or read
// is a refusal before the commit, as a held file is: the line names the
// file, the cause and what to do, and nothing of the board changes.
TEST_F(LastReadTest, FileThatCannotBeOpenedSizedOrReadIsRefusedBeforeAnythingChanges) {
  struct Case {
    const char* operation;  // "" for a read that yields nothing
    std::string line;
  };
  const std::string b = ".\\Message_Bases\\B.LMR";
  const std::string todo = ": the run must be able to read and replace it\n";
  const std::vector<Case> cases = {
      {"openExistingAt", "\nError 13 opening \"" + b + "\"" + todo},
      {"judgeLinkAt", "\nError 5 reading \"" + b + "\"" + todo},
      {"fileSize", "\nError 5 reading the size of \"" + b + "\"" + todo},
      {"read", "\nError 5 reading \"" + b + "\"" + todo},
      {"fileAttributes", "\nError 5 reading \"" + b + "\"" + todo},
      {"", "\nNothing could be read from \"" + b +
               "\" (20 bytes): another process cut it short: stop the board, or whatever changed "
               "it, and run winnow again\n"},
  };
  for (const Case& c : cases) {
    const std::string what = *c.operation ? c.operation : "empty read";
    const testing::TempDir board;
    const testing::ScopedChdir inBoard(board.path());
    makeDir("Message_Bases");
    for (const char* name : {"A.LMR", "B.LMR", "C.LMR"}) {
      writeFile(std::string("Message_Bases/") + name, lastReadEntries({1, 2, 3, 4, 5}));
    }
    fault_.clearConsole();
    fault_.clearFaults();
    const Pack pack(kExampleTable);
    LastReadRenumbering renumbering(pack.positions);
    ASSERT_TRUE(renumbering.ready());
    if (*c.operation) {
      fault_.failOperation(c.operation, 1, 0, "B.LMR");
      renumbering.prepareMessageBases();
      EXPECT_EQ(callsOn("openExistingAt", ".\\Message_Bases\\C.LMR"), 0u) << what;
    } else {
      // Only B's read yields nothing; A is prepared before it with the
      // real Env.
      EXPECT_TRUE(renumbering.renumberLastReadFile(".\\Message_Bases\\A.LMR"));
      EmptyReadEnv empty(&fault_);
      const ScopedEnv installed(&empty);
      EXPECT_FALSE(renumbering.renumberLastReadFile(b));
    }
    EXPECT_TRUE(renumbering.prepareFailed()) << what;
    renumbering.discard();
    const LastReadResult result = renumbering.result();

    for (const char* name : {"A.LMR", "B.LMR", "C.LMR"}) {
      EXPECT_EQ(readFile(std::string("Message_Bases/") + name), lastReadEntries({1, 2, 3, 4, 5}))
          << what << ": " << name;
    }
    EXPECT_EQ(listDir("Message_Bases").size(), 3u) << what << ": a replacement left behind";
    EXPECT_EQ(console(), c.line) << what;
    EXPECT_TRUE(renumbering.skippedFiles().empty()) << what;
    EXPECT_EQ(result.filesRewritten, 0u) << what;
    EXPECT_EQ(result.filesSkipped, 0u) << what;
    EXPECT_EQ(result.failures, 1u) << what;
  }
}

// A rename that fails, after the commit, leaves that file whole and named,
// and the others are renumbered. A step that fails while a replacement is
// written (no room, a directory that cannot
// be written) abandons the whole renumbering at once: every replacement is
// removed, every file keeps its bytes, and the line is printed at once, as
// a run that cannot bring its last-read files along must not commit.
TEST_F(LastReadTest, FailedStepLeavesTheFileWholeAndNamesIt) {
  struct Case {
    const char* operation;
    const char* path;  // the call's path must contain this
    bool shortWrite;
    std::string line;
    bool abandons = false;
  };
  const std::string b = ".\\Message_Bases\\B.LMR";
  const std::string tmp = b + ".new";
  const std::vector<Case> cases = {
      {"createNewAt", "B.LMR", false,
       "\nError 13 creating \"" + tmp + "\"; \"" + b + "\" left unchanged\n", true},
      {"setFileMode", "B.LMR", false,
       "\nError 5 setting the mode of \"" + tmp + "\"; \"" + b + "\" left unchanged\n", true},
      {"write", "B.LMR", false,
       "\nError 28 writing \"" + tmp + "\"; \"" + b + "\" left unchanged\n", true},
      {"write", "B.LMR", true, "\nError 28 writing \"" + tmp + "\"; \"" + b + "\" left unchanged\n",
       true},
      {"flush", "B.LMR", false,
       "\nError 28 flushing \"" + tmp + "\"; \"" + b + "\" left unchanged\n", true},
      {"close", "B.LMR.new", false,
       "\nError 5 closing \"" + tmp + "\"; \"" + b + "\" left unchanged\n", true},
      {"renameAt", "B.LMR", false, "\nError 13 replacing \"" + b + "\"; left unchanged\n"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.operation) + (c.shortWrite ? " (short)" : "");
    const testing::TempDir board;
    const testing::ScopedChdir inBoard(board.path());
    makeDir("Message_Bases");
    for (const char* name : {"A.LMR", "B.LMR", "C.LMR"}) {
      writeFile(std::string("Message_Bases/") + name, lastReadEntries({1, 2, 3, 4, 5}));
    }
    fault_.clearConsole();
    fault_.clearFaults();
    if (c.shortWrite) {
      // Four bytes go to the disk, and the call claims success.
      fault_.shortWriteOperation(c.operation, 1, 4, 0, c.path);
    } else {
      fault_.failOperation(c.operation, 1, 0, c.path);
    }

    const LastReadResult result = run(kExampleTable);

    const std::string renumbered =
        c.abandons ? lastReadEntries({1, 2, 3, 4, 5}) : lastReadEntries({1, 3, 5});
    EXPECT_EQ(readFile("Message_Bases/A.LMR"), renumbered) << what;
    EXPECT_EQ(readFile("Message_Bases/B.LMR"), lastReadEntries({1, 2, 3, 4, 5})) << what;
    EXPECT_EQ(readFile("Message_Bases/C.LMR"),
              c.abandons ? lastReadEntries({1, 2, 3, 4, 5}) : renumbered)
        << what;
    // A replacement whose rename failed stays whole beside its file, for the
    // committed run's journal to complete; no other is left behind.
    const bool renameFailed = std::string(c.operation) == "renameAt";
    EXPECT_EQ(listDir("Message_Bases").size(), renameFailed ? 4u : 3u)
        << what << ": a replacement left behind";
    if (renameFailed) {
      EXPECT_EQ(readFile("Message_Bases/B.LMR.new"), lastReadEntries({1, 3, 5})) << what;
    }
    EXPECT_EQ(console(),
              c.abandons ? c.line
                         : "Searching .\\Message_Bases\\ ...\nA.LMR\nB.LMR\n" + c.line + "C.LMR\n")
        << what;
    EXPECT_EQ(result.filesRewritten, c.abandons ? 0u : 2u) << what;
    EXPECT_EQ(result.failures, 1u) << what;
  }
}

// The directory is flushed twice: before any rename, so that the
// replacements survive a crash (a failure there abandons the renumbering),
// and after the renames (a failure there is reported; the files are in
// place).
TEST_F(LastReadTest, FailedDirectoryFlushIsReported) {
  for (uint64_t nth : {1, 2}) {
    SCOPED_TRACE(nth == 1 ? "before the renames" : "after the renames");
    const testing::TempDir board;
    const testing::ScopedChdir inBoard(board.path());
    makeDir("Message_Bases");
    writeFile("Message_Bases/A.LMR", lastReadEntries({1, 2, 3, 4, 5}));
    fault_.clearConsole();
    fault_.clearFaults();
    fault_.failOperation("flushOpenDirectory", nth);

    const LastReadResult result = run(kExampleTable);

    const std::string line = "\nError 28 flushing directory \".\\Message_Bases\\\"\n";
    EXPECT_EQ(console(), nth == 1 ? line : "Searching .\\Message_Bases\\ ...\nA.LMR\n" + line);
    EXPECT_EQ(readFile("Message_Bases/A.LMR"),
              nth == 1 ? lastReadEntries({1, 2, 3, 4, 5}) : lastReadEntries({1, 3, 5}));
    EXPECT_EQ(listDir("Message_Bases").size(), 1u);
    EXPECT_EQ(result.filesRewritten, nth == 1 ? 0u : 1u);
    EXPECT_TRUE(result.anyFailed());
  }
}

// A board for the sweeps: a full file, a short one, one with more entries
// than users, one too small to hold an entry, in two directories.
struct SweepFile {
  const char* path;
  std::string before;
  std::string after;
};
const std::vector<SweepFile>& sweepFiles() {
  static const std::vector<SweepFile> files = {
      {"Message_Bases/A.LMR", lastReadEntries({10, 11, 12, 13, 14}), lastReadEntries({10, 12, 14})},
      {"Message_Bases/B.LMR", lastReadEntries({10, 11}), lastReadEntries({10, 0, 0})},
      {"Message_Bases/C.LMR", "xy", "xy"},
      {"Extra/D.LMR", lastReadEntries({10, 11, 12, 13, 14, 15}), lastReadEntries({10, 12, 14})},
  };
  return files;
}
const std::vector<std::string> kSweepEnvironment = {"XXMSG=Extra"};

void makeSweepBoard() {
  std::filesystem::create_directories("Message_Bases");
  std::filesystem::create_directories("Extra");
  for (const SweepFile& f : sweepFiles()) writeFile(f.path, f.before);
}

TEST_F(LastReadTest, FailureAtAnyCallLeavesEveryFileOldOrNew) {
  makeSweepBoard();
  fault_.setEnvironment(kSweepEnvironment);
  run(kExampleTable);
  const uint64_t calls = fault_.callCount();
  ASSERT_GT(calls, 20u);

  for (uint64_t n = 1; n <= calls; ++n) {
    const testing::TempDir board;
    const testing::ScopedChdir inBoard(board.path());
    makeSweepBoard();
    FaultEnv faulty;
    faulty.captureConsole(true);
    faulty.setEnvironment(kSweepEnvironment);
    faulty.failCall(n);
    const ScopedEnv installed(&faulty);

    const LastReadResult result = run(kExampleTable);

    const std::string failed = faulty.calls()[n - 1].operation;
    uint32_t renumbered = 0;
    for (const SweepFile& f : sweepFiles()) {
      const std::string now = readFile(f.path);
      EXPECT_TRUE(now == f.before || now == f.after)
          << "call " << n << " " << failed << ": " << f.path;
      renumbered += now == f.after && f.after != f.before;
      // A replacement whose rename failed waits, whole, for the committed
      // run's completion; a failed delete may leave one too.
      const std::string replacement = std::string(f.path) + ".new";
      if (failed == "renameAt" && fileExists(replacement)) {
        EXPECT_EQ(readFile(replacement), f.after) << "call " << n << " " << failed;
      } else if (failed != "deleteFileAt") {
        EXPECT_FALSE(fileExists(replacement)) << "call " << n << " " << failed;
      }
    }
    // The counts tell what happened to the files.
    EXPECT_EQ(result.filesRewritten, renumbered) << "call " << n << " " << failed;
  }
}

TEST_F(LastReadTest, CrashAtAnyCallLeavesEveryFileOldOrNew) {
  makeSweepBoard();
  fault_.setEnvironment(kSweepEnvironment);
  run(kExampleTable);
  const uint64_t calls = fault_.callCount();

  for (uint64_t n = 1; n <= calls + 1; ++n) {
    const testing::TempDir board;
    const testing::ScopedChdir inBoard(board.path());
    makeSweepBoard();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FaultEnv faulty;
      faulty.captureConsole(true);
      faulty.setEnvironment(kSweepEnvironment);
      faulty.crashBeforeCall(n);
      setEnv(&faulty);
      run(kExampleTable);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), n <= calls ? 99 : 0) << "call " << n;
    for (const SweepFile& f : sweepFiles()) {
      const std::string now = readFile(f.path);
      EXPECT_TRUE(now == f.before || now == f.after) << "crash before call " << n << ": " << f.path;
    }
  }
}

}  // namespace
}  // namespace winnow

// ---- Replacements written side by side ---------------------------------------

namespace winnow {
namespace {

// The system's own Env, which takes calls from threads, with the console
// captured and the environment of the fixture's FaultEnv: the replacements
// of a batch of files are then written on threads of their own.
class ThreadedEnv : public EnvWrapper {
 public:
  explicit ThreadedEnv(Env* environmentFrom) : environmentFrom_(environmentFrom) {}
  bool takesCallsFromThreads() const override { return true; }
  const char* const* environment() override { return environmentFrom_->environment(); }
  void writeConsole(const char* data, size_t len) override { console_.append(data, len); }
  const std::string& console() const { return console_; }

 private:
  Env* environmentFrom_;
  std::string console_;
};

// Whatever the batches, the files end as when each is done in turn, and
// the console says the same: links to files of the same batch or of an
// earlier one, a link before its target, a replacement that cannot be
// created in the middle of a batch, and a file another process holds in
// the middle of one (each abandons them all).
TEST_F(LastReadTest, FilesWrittenSideBySideEndAsOneAtATime) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // plain files, each with its own entries
    std::vector<std::pair<std::string, std::string>> links;
    const char* blocked = nullptr;  // a directory where this replacement goes
    const char* held = nullptr;     // a file another open holds locked
  };
  const std::vector<Case> cases = {
      {"nine files and three links",
       {"A", "B", "C", "D", "E", "H", "I", "K", "L"},
       {{"F", "E.LMR"}, {"G", "H.LMR"}, {"J", "B.LMR"}}},
      {"a replacement that cannot be created", {"A", "B", "C", "D", "E", "F"}, {}, "C"},
      {"the last of a batch cannot be created", {"A", "B", "C", "D", "E"}, {}, "D"},
      {"a file held in the middle of a batch", {"A", "B", "C", "D", "E", "F"}, {}, nullptr, "C"},
  };
  for (const Case& c : cases) {
    struct Outcome {
      std::vector<std::pair<std::string, std::string>> files;
      std::string console;
      uint32_t rewritten = 0, skipped = 0, failures = 0;
    };
    auto runIn = [&](bool threaded) {
      const testing::TempDir board;
      const testing::ScopedChdir inBoard(board.path());
      makeDir("Message_Bases");
      uint32_t first = 10;
      for (const std::string& name : c.files) {
        writeFile("Message_Bases/" + name + ".LMR",
                  lastReadEntries({first, first + 1, first + 2, first + 3, first + 4}));
        first += 10;
      }
      for (const auto& [name, target] : c.links) {
        EXPECT_EQ(symlink(target.c_str(), ("Message_Bases/" + name + ".LMR").c_str()), 0);
      }
      if (c.blocked != nullptr) {
        makeDir(std::string("Message_Bases/") + c.blocked + ".LMR.new/in-the-way");
      }
      FileHandle held = kNoFile;
      if (c.held != nullptr) {
        EXPECT_EQ(defaultEnv()->openExisting(std::string(".\\Message_Bases\\") + c.held + ".LMR",
                                             true, &held),
                  0);
      }
      fault_.clearConsole();
      ThreadedEnv threads(&fault_);
      Outcome out;
      {
        std::optional<ScopedEnv> installed;
        if (threaded) installed.emplace(&threads);
        const LastReadResult result = run(kExampleTable);
        out.rewritten = result.filesRewritten;
        out.skipped = result.filesSkipped;
        out.failures = result.failures;
      }
      if (held != kNoFile) defaultEnv()->close(held);
      out.console = threaded ? threads.console() : console();
      for (const std::string& name : listDir("Message_Bases")) {
        const std::string path = "Message_Bases/" + name;
        out.files.emplace_back(
            name, std::filesystem::is_directory(path) ? "(directory)" : readFile(path));
      }
      return out;
    };
    const Outcome inTurn = runIn(false);
    const Outcome sideBySide = runIn(true);
    EXPECT_EQ(sideBySide.files, inTurn.files) << c.what;
    EXPECT_EQ(sideBySide.console, inTurn.console) << c.what;
    EXPECT_EQ(sideBySide.rewritten, inTurn.rewritten) << c.what;
    EXPECT_EQ(sideBySide.skipped, inTurn.skipped) << c.what;
    EXPECT_EQ(sideBySide.failures, inTurn.failures) << c.what;
    if (c.blocked != nullptr) {
      EXPECT_EQ(inTurn.rewritten, 0u) << c.what;
      EXPECT_NE(inTurn.console.find("creating"), std::string::npos) << c.what;
    } else if (c.held != nullptr) {
      EXPECT_EQ(inTurn.rewritten, 0u) << c.what;
      EXPECT_EQ(inTurn.files.size(), c.files.size()) << c.what << ": a replacement left behind";
      EXPECT_EQ(inTurn.console.find("Searching"), std::string::npos) << c.what;
      EXPECT_NE(inTurn.console.find("another process holds it"), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(inTurn.failures, 0u) << c.what;
      EXPECT_EQ(inTurn.rewritten, 9u) << c.what;  // a link followed, its target reached again
    }
  }
}

}  // namespace
}  // namespace winnow
