// winnow-undo through the real binaries: a pack that kept its back-ups is
// undone byte for byte (every file, owner and mode, with offline tags and
// message bases in "XMSG" and "XXMSG"), also after packs with other
// switches; an undo refuses, changing nothing, when the board ran since the
// pack, when the pack kept nothing (/K), when the record is not to be
// trusted or another run holds the board; and an undo stopped after it
// began is finished by the next one, while a pack refuses meanwhile.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "board/journal.h"
#include "pack/user_record.h"
#include "platform/env.h"
#include "support/process.h"
#include "support/skip_on_windows.h"
#include "support/sweep_run.h"
#include "tools/undo.h"

namespace winnow {
namespace {

namespace fs = std::filesystem;
using testing::BoardFiles;

const std::string kSampleBoard = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-sample-board";
const std::string kUndo = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-undo";
const std::map<std::string, std::string> kEnvironment = {{"XMSG", testing::kUnset},
                                                         {"XXMSG", ".\\Extra"},
                                                         {"NO_COLOR", testing::kUnset},
                                                         {"TZ", "UTC0"}};

// A sample board with tags, three bases in the default directory and one
// in "Extra", and files of several modes (and, as root, owners).
class UndoBoard {
 public:
  UndoBoard() {
    const testing::ProcessResult made = testing::runProgram(
        kSampleBoard, {board(), "--users", "300", "--bases", "3", "--seed", "11"}, dir_.path());
    EXPECT_EQ(made.exitCode, 0) << made.err;
    fs::create_directories(file("Extra"));
    testing::writeFile(file("Extra/More.LMR"), testing::lastReadEntries(7000, 320));
    ::chmod(file("Users").c_str(), 0640);
    ::chmod(file("Message_Bases/BASE002.LMR").c_str(), 0600);
#ifndef _WIN32  // owners: POSIX only
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown(file("Message_Bases/BASE003.LMR").c_str(), 65534, 65534), 0);
      EXPECT_EQ(::chown(file("System/Offline_Tags").c_str(), 65534, 65534), 0);
    }
#endif
    for (const auto& entry : fs::directory_iterator(file("System/Offline_Tags"))) {
      ::chmod(entry.path().string().c_str(), 0600);
    }
  }

  std::string board() const { return dir_.file("board"); }
  std::string file(const std::string& name) const { return board() + "/" + name; }

  // What the board does after a pack before it is packed again: "Users"
  // converted back to large records (here: the original file again, with
  // its index, and a caller's visit since, one byte changed) and the
  // last-read files `lastRead` with it.
  // What the board's own tools do after a pack: "Users" back in the large
  // layout, its users in the packed order, so that the last-read files the
  // pack renumbered still fit it.
  void convertBack() const {
    const std::string packed = testing::readFile(file("Users"));
    ASSERT_EQ(packed.size() % kCompactUserRecordSize, 0u);
    std::string large;
    for (size_t at = 0; at < packed.size(); at += kCompactUserRecordSize) {
      std::string record(kUserRecordSize, '\0');
      for (const RecordStretch& s : kConversionStretches) {
        record.replace(s.from, s.size, packed, at + s.to, s.size);
      }
      large += record;
    }
    testing::writeFile(file("Users"), large);
  }

  // One byte of `name` changed, its size kept.
  void changeLastByte(const std::string& name) const {
    std::string bytes = testing::readFile(file(name));
    ASSERT_FALSE(bytes.empty()) << name;
    bytes.back() = static_cast<char>(bytes.back() ^ 1);
    testing::writeFile(file(name), bytes);
  }

  testing::ProcessResult pack(const std::vector<std::string>& args) const {
    return testing::runProgram(WINNOW_BINARY, args, board(), kEnvironment);
  }
  testing::ProcessResult undo(const std::vector<std::string>& args = {}) const {
    return testing::runProgram(kUndo, args, board(), kEnvironment);
  }

  // Every byte, owner and mode of the board.
  struct State {
    BoardFiles files;
    std::map<std::string, std::string> shapes;
  };
  State state() const { return {testing::readBoard(board()), testing::boardShapes(board())}; }

  void expectState(const State& expected) const {
    const State now = state();
    EXPECT_EQ(testing::boardDifference(expected.files, now.files), "");
    EXPECT_EQ(now.shapes, expected.shapes);
  }

 private:
  testing::TempDir dir_;
};

// `from` renamed to `to`, replacing it, as a sysop puts a back-up back by
// hand. Windows' C runtime renames onto no existing name: there `to` goes
// first, as the sysop's "move" asks.
bool renameOver(const std::string& from, const std::string& to) {
#ifdef _WIN32
  std::error_code ec;
  fs::remove(to, ec);
  if (ec) return false;
#endif
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// `from` copied over `to`. The C++ library of the Windows build will not
// overwrite an existing file: there `to` goes first.
bool copyOver(const std::string& from, const std::string& to) {
  std::error_code ec;
#ifdef _WIN32
  fs::remove(to, ec);
  if (ec) return false;
#endif
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return !ec;
}

const std::vector<std::vector<std::string>> kSwitches = {
    {"/D365", "/E50"},
    {"/Q", "/D30", "/R"},
    {"/M12", "/E20"},
    {"/Q"},
};

TEST(Undo, PutsTheBoardBackByteForByte) {
  for (const std::vector<std::string>& args : kSwitches) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    UndoBoard b;
    const UndoBoard::State before = b.state();
    const testing::ProcessResult packed = b.pack(args);
    ASSERT_EQ(packed.exitCode, 0) << packed.out;
    EXPECT_TRUE(testing::fileExists(b.file("Winnow.Last")));
    EXPECT_TRUE(testing::fileExists(b.file("Extra/More.LMR.Old")));
    const UndoBoard::State after = b.state();

    const testing::ProcessResult checked = b.undo({"--check"});
    EXPECT_EQ(checked.exitCode, 0) << checked.out;
    EXPECT_NE(checked.out.find("It can be undone: run winnow-undo\n"), std::string::npos);
    b.expectState(after);

    const testing::ProcessResult undone = b.undo();
    EXPECT_EQ(undone.exitCode, 0) << undone.out;
    b.expectState(before);
  }
}

// Two dropped users of one name ("JOHN HARRIS" twice, among the 100,000
// users of this sample board) have one tag file: the pack sets it aside
// once and the undo puts it back once, with nothing reported gone.
TEST(Undo, ATagOfTwoDroppedUsersOfOneNameIsPutBackOnce) {
  // On Windows this board also drops "Eric Martinez" and "ERIC MARTINEZ",
  // whose names differ only in case and whose one tag file a Windows
  // directory finds for both: it is set aside, and put back, once.
  testing::TempDir dir;
  const std::string board = dir.file("board");
  const testing::ProcessResult made = testing::runProgram(
      kSampleBoard, {board, "--users", "100000", "--bases", "1", "--seed", "7"}, dir.path());
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const BoardFiles before = testing::readBoard(board);
  std::map<std::string, std::string> environment = kEnvironment;
  environment["XXMSG"] = testing::kUnset;
  const testing::ProcessResult packed =
      testing::runProgram(WINNOW_BINARY, {"/Q", "/D365", "/E50"}, board, environment);
  ASSERT_EQ(packed.exitCode, 0) << packed.out;
#ifndef _WIN32  // blind to case, Windows leaves this tag: a "John Harris" is kept
  ASSERT_TRUE(testing::fileExists(board + "/System/Offline_Tags.Old/JOHN HARRIS"));
#endif
  const testing::ProcessResult undone = testing::runProgram(kUndo, {}, board, environment);
  EXPECT_EQ(undone.exitCode, 0) << undone.out;
  EXPECT_EQ(undone.out.find("is gone"), std::string::npos) << undone.out;
  EXPECT_EQ(testing::boardDifference(before, testing::readBoard(board)), "");
}

// A last-read file that is a symbolic link the owner rule follows: the
// pack renumbers the file it leads to and keeps its original beside that
// file; the undo puts that file back, and only while the link still leads
// there.
#ifndef _WIN32  // symbolic links: POSIX only
TEST(Undo, PutsBackTheFileAFollowedLinkLeadsTo) {
  UndoBoard b;
  testing::TempDir outside;
  const std::string target = outside.file("more.dat");
  const std::string original = testing::readFile(b.file("Extra/More.LMR"));
  testing::writeFile(target, original);
  fs::remove(b.file("Extra/More.LMR"));
  fs::create_symlink(target, b.file("Extra/More.LMR"));
  const UndoBoard::State before = b.state();

  const testing::ProcessResult packed = b.pack({"/D365"});
  ASSERT_EQ(packed.exitCode, 0) << packed.out;
  EXPECT_TRUE(fs::is_symlink(b.file("Extra/More.LMR")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(b.file("Extra/More.LMR.Old"))));
  EXPECT_EQ(testing::readFile(target + ".Old"), original);
  EXPECT_NE(testing::readFile(target), original);

  // Led elsewhere since, the link is no longer the one the pack followed.
  const std::string elsewhere = outside.file("other.dat");
  testing::writeFile(elsewhere, testing::readFile(target));
  fs::remove(b.file("Extra/More.LMR"));
  fs::create_symlink(elsewhere, b.file("Extra/More.LMR"));
  const testing::ProcessResult refused = b.undo();
  EXPECT_EQ(refused.exitCode, 2) << refused.out;
  EXPECT_NE(refused.out.find("\"Winnow.Last\" cannot be trusted"), std::string::npos)
      << refused.out;
  EXPECT_EQ(testing::readFile(target + ".Old"), original);

  fs::remove(b.file("Extra/More.LMR"));
  fs::create_symlink(target, b.file("Extra/More.LMR"));
  const testing::ProcessResult undone = b.undo();
  EXPECT_EQ(undone.exitCode, 0) << undone.out;
  EXPECT_EQ(testing::readFile(target), original);
  EXPECT_FALSE(fs::exists(target + ".Old"));
  b.expectState(before);
}
#endif

// Neither offline tags nor the default message-base directory: nothing to
// set aside there, nothing to put back.
TEST(Undo, ABoardWithoutTagsOrTheDefaultBases) {
  UndoBoard b;
  fs::remove_all(b.file("System"));
  fs::remove_all(b.file("Message_Bases"));
  const UndoBoard::State before = b.state();
  ASSERT_EQ(b.pack({"/D365"}).exitCode, 0);
  const testing::ProcessResult undone = b.undo();
  EXPECT_EQ(undone.exitCode, 0) << undone.out;
  b.expectState(before);
}

TEST(Undo, CheckSaysWhatThePackDid) {
  UndoBoard b;
  ASSERT_EQ(b.pack({"/Q", "/D365", "/E50", "/R"}).exitCode, 0);
  RunJournal record;
  std::string why;
  ASSERT_TRUE(decodeJournal(testing::readFile(b.file("Winnow.Last")), &record, &why)) << why;
  const testing::ProcessResult checked = b.undo({"--check"});
  EXPECT_EQ(checked.exitCode, 0);
  ::setenv("TZ", "UTC0", 1);
  const std::string counts = "Users: " + std::to_string(record.readCount) + " read, " +
                             std::to_string(record.keptCount) + " kept, " +
                             std::to_string(record.deletedCount) + " deleted (" +
                             std::to_string(record.duplicateCount) + " duplicates)\n";
  EXPECT_EQ(
      checked.out,
      "The last pack (\"Winnow.Last\"): " + undo::describeTime(record.startedAt) + "\n" +
          "Switches: /Q /D365 /E50 /R\n" + counts +
          "Kept: \"Users.Old\", \"User.Old.Name.Index\", last-read files: 4, offline-tag files: " +
          std::to_string(record.tagNames.size()) + "\n" + "It can be undone: run winnow-undo\n");
  // The zone is part of the time: TZ=UTC0 is +0000.
  EXPECT_NE(checked.out.find("+0000\n"), std::string::npos);
}

TEST(Undo, PackUndoPackWithOtherSwitchesUndoGivesTheOriginal) {
  UndoBoard b;
  const UndoBoard::State before = b.state();
  ASSERT_EQ(b.pack({"/D365"}).exitCode, 0);
  ASSERT_EQ(b.undo().exitCode, 0);
  b.expectState(before);
  ASSERT_EQ(b.pack({"/D30", "/R", "/Q"}).exitCode, 0);
  const testing::ProcessResult undone = b.undo();
  EXPECT_EQ(undone.exitCode, 0) << undone.out;
  b.expectState(before);
}

// A pack after a pack: the back-ups of the first go once the second has
// committed (a last-read back-up of a base that is gone, the tags the first
// set aside), and the second is undone to the board between them.
TEST(Undo, TheNextPackRemovesTheBackupsOfThePackBefore) {
  UndoBoard b;
  ASSERT_EQ(b.pack({"/D365"}).exitCode, 0);
  // The board converts its files back; one base is given up.
  ASSERT_NO_FATAL_FAILURE(b.convertBack());
  fs::remove(b.file("Extra/More.LMR"));
  const std::vector<std::string> firstTags = testing::listDir(b.file("System/Offline_Tags.Old"));
  ASSERT_FALSE(firstTags.empty());
  UndoBoard::State between = b.state();

  const testing::ProcessResult second = b.pack({"/D30"});
  ASSERT_EQ(second.exitCode, 0) << second.out;
  EXPECT_FALSE(testing::fileExists(b.file("Extra/More.LMR.Old")));
  for (const std::string& name : firstTags) {
    EXPECT_FALSE(testing::fileExists(b.file("System/Offline_Tags.Old/" + name))) << name;
  }

  // Undone, the board is as between the packs but for those back-ups and
  // the record of the first pack, which the second removed.
  const testing::ProcessResult undone = b.undo();
  EXPECT_EQ(undone.exitCode, 0) << undone.out;
  // The first pack's back-up pair made way for the second's.
  auto removedBySecond = [&](const std::string& name) {
    return name == "Winnow.Last" || name == "Users.Old" || name == "User.Old.Name.Index" ||
           name == "System/Offline_Tags.Old" || name.rfind("System/Offline_Tags.Old/", 0) == 0 ||
           (name.size() > 8 && name.compare(name.size() - 8, 8, ".LMR.Old") == 0);
  };
  std::erase_if(between.files, [&](const auto& entry) { return removedBySecond(entry.first); });
  std::erase_if(between.shapes, [&](const auto& entry) { return removedBySecond(entry.first); });
  b.expectState(between);
}

// winnow-report ends with the last pack and whether it can be undone.
TEST(Undo, TheReportShowsTheLastPack) {
  UndoBoard b;
  const std::string report = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-report";
  // On the packed board the report shows no figures (exit 2), only that
  // the board was packed, and the last pack.
  int expectedExit = 0;
  std::map<std::string, std::string> plain = kEnvironment;
  plain["NO_COLOR"] = "1";
  auto tail = [&] {
    const testing::ProcessResult r = testing::runProgram(report, {"/D365"}, b.board(), plain);
    EXPECT_EQ(r.exitCode, expectedExit) << r.out;
    const size_t at = r.out.find("\nThe last pack");
    return at == std::string::npos ? std::string() : r.out.substr(at);
  };
  EXPECT_EQ(tail(), "");
  ASSERT_EQ(b.pack({"/Q", "/D365"}).exitCode, 0);
  expectedExit = 2;
  RunJournal record;
  std::string why;
  ASSERT_TRUE(decodeJournal(testing::readFile(b.file("Winnow.Last")), &record, &why)) << why;
  ::setenv("TZ", "UTC0", 1);
  const std::string head = "\nThe last pack (\"Winnow.Last\")\n" +
                           undo::describeTime(record.startedAt) +
                           ", switches /Q /D365: " + std::to_string(record.readCount) +
                           " users read, " + std::to_string(record.keptCount) + " kept, " +
                           std::to_string(record.deletedCount) + " deleted\n";
  EXPECT_EQ(tail(), head + "It can be undone with winnow-undo\n");
  testing::writeFile(b.file("Message_Bases/BASE001.LMR"), "read since");
  EXPECT_EQ(tail(), head +
                        "It cannot be undone: \".\\Message_Bases\\BASE001.LMR\" is not the file "
                        "the last pack left\n");
}

// The pair put back by hand, renamed or copied, while the last-read files
// are still in the packed order: a pack refuses and points to the undo,
// which finishes what the hand began.
TEST(Undo, FinishesAPairPutBackByHand) {
  for (const bool copied : {false, true}) {
    SCOPED_TRACE(copied ? "copied" : "renamed");
    UndoBoard b;
    const UndoBoard::State before = b.state();
    ASSERT_EQ(b.pack({"/D365"}).exitCode, 0);
    for (const auto& [backup, name] :
         {std::pair{"Users.Old", "Users"}, std::pair{"User.Old.Name.Index", "User.Name.Index"}}) {
      if (copied) {
        ASSERT_TRUE(copyOver(b.file(backup), b.file(name)));
      } else {
        ASSERT_TRUE(renameOver(b.file(backup), b.file(name)));
      }
    }
    const UndoBoard::State byHand = b.state();
    const testing::ProcessResult refused = b.pack({"/D365"});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.out.find("\"Users\" was put back by hand, but "), std::string::npos)
        << refused.out;
    b.expectState(byHand);
    const testing::ProcessResult undone = b.undo();
    EXPECT_EQ(undone.exitCode, 0) << undone.out;
    b.expectState(before);
  }
}

// A pack with /K after one that kept its back-ups: those back-ups of the
// last-read files and tags go, and the record with them (nothing could
// use them without it); there is nothing to undo then.
TEST(Undo, APackWithKRemovesTheBackupsOfThePackBeforeAndItsRecord) {
  UndoBoard b;
  ASSERT_EQ(b.pack({"/D365"}).exitCode, 0);
  ASSERT_NO_FATAL_FAILURE(b.convertBack());
  ASSERT_EQ(b.pack({"/D30", "/K"}).exitCode, 0);
  // The old pair the first pack kept is left as it was: /K deletes the pair
  // it replaces, and nothing of the board but that pack's back-ups.
  for (const auto& [name, bytes] : testing::readBoard(b.board())) {
    if (name == "Users.Old" || name == "User.Old.Name.Index") continue;
    EXPECT_EQ(name.find(".Old"), std::string::npos) << name;
  }
  // What is left is the record of what the pack wrote, which keeps nothing.
  RunJournal record;
  std::string why;
  ASSERT_TRUE(decodeJournal(testing::readFile(b.file("Winnow.Last")), &record, &why)) << why;
  EXPECT_TRUE(record.killBackups);
  EXPECT_TRUE(record.lastRead.empty());
  EXPECT_TRUE(record.tagNames.empty());
  EXPECT_TRUE(record.oldNewIndex.empty());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--check"}, std::vector<std::string>{}}) {
    const testing::ProcessResult refused = b.undo(args);
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.out.find("packed with /K: nothing to put back"), std::string::npos)
        << refused.out;
  }
}

// The first name in the tag back-up directory.
std::string firstTagBackup(const UndoBoard& b) {
  const std::vector<std::string> names = testing::listDir(b.file("System/Offline_Tags.Old"));
  EXPECT_FALSE(names.empty());
  return names.empty() ? std::string() : names.front();
}

// Page `page` of the index file `name` with one byte changed and its
// CRC-32 made right again: every page ends with its own CRC-32, so the
// CRC-32 of the whole file stays what it was.
void changeIndexPage(const UndoBoard& b, const std::string& name, size_t page) {
  std::string bytes = testing::readFile(b.file(name));
  ASSERT_GE(bytes.size(), (page + 1) * 4096);
  auto crcOf = [](const char* data, size_t n) {
    return static_cast<uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n)));
  };
  const uint32_t wholeBefore = crcOf(bytes.data(), bytes.size());
  char* at = bytes.data() + page * 4096;
  at[4000] = static_cast<char>(at[4000] ^ 0x40);
  const uint32_t crc = crcOf(at, 4092);
  for (int i = 0; i < 4; ++i) at[4092 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  ASSERT_EQ(crcOf(bytes.data(), bytes.size()), wholeBefore) << "pages end with their CRC-32";
  testing::writeFile(b.file(name), bytes);
}

struct Refusal {
  const char* what;
  std::vector<std::string> packArgs;
  // Changes the board after the pack; returns what the line must name.
  std::string (*change)(const UndoBoard& b);
};

const Refusal kRefusals[] = {
    {"the board ran: a user registered",
     {"/D365"},
     [](const UndoBoard& b) {
       testing::writeFile(b.file("Users"),
                          testing::readFile(b.file("Users")) + std::string(1266, 'x'));
       return std::string("\"Users\"");
     }},
    {"the board ran: a message was read",
     {"/D365"},
     [](const UndoBoard& b) {
       std::string lmr = testing::readFile(b.file("Message_Bases/BASE002.LMR"));
       lmr[0] = static_cast<char>(lmr[0] ^ 1);
       testing::writeFile(b.file("Message_Bases/BASE002.LMR"), lmr);
       return std::string("\".\\Message_Bases\\BASE002.LMR\"");
     }},
    {"a back-up is gone",
     {"/D365"},
     [](const UndoBoard& b) {
       fs::remove(b.file("Extra/More.LMR.Old"));
       return std::string("\".\\Extra\\More.LMR.Old\"");
     }},
    {"the pack kept no back-ups",
     {"/D365", "/K"},
     [](const UndoBoard&) { return std::string("\"Winnow.Last\""); }},
#ifndef _WIN32  // a mode others may write: POSIX only
    {"the record may be written by others",
     {"/D365"},
     [](const UndoBoard& b) {
       ::chmod(b.file("Winnow.Last").c_str(), 0666);
       return std::string("\"Winnow.Last\" cannot be trusted");
     }},
#endif
    {"the record names a file outside the board",
     {"/D365"},
     [](const UndoBoard& b) {
       RunJournal record;
       std::string why;
       decodeJournal(testing::readFile(b.file("Winnow.Last")), &record, &why);
       record.lastRead[0].path = "..\\elsewhere\\X.LMR";
       record.lastRead[0].temporary = "..\\elsewhere\\X.LMR.new";
       testing::writeFile(b.file("Winnow.Last"), encodeJournal(record));
       ::chmod(b.file("Winnow.Last").c_str(), 0600);
       return std::string("\"Winnow.Last\" cannot be trusted");
     }},
    // A back-up changed in place: its bytes, not only its size, are known.
    {"a last-read back-up changed at its size",
     {"/D365"},
     [](const UndoBoard& b) {
       std::string lmr = testing::readFile(b.file("Message_Bases/BASE001.LMR.Old"));
       lmr[lmr.size() / 2] = static_cast<char>(lmr[lmr.size() / 2] ^ 1);
       testing::writeFile(b.file("Message_Bases/BASE001.LMR.Old"), lmr);
       return std::string("\".\\Message_Bases\\BASE001.LMR.Old\"");
     }},
    {"a tag set aside changed",
     {"/D365"},
     [](const UndoBoard& b) {
       const std::string name = firstTagBackup(b);
       std::string tag = testing::readFile(b.file("System/Offline_Tags.Old/" + name));
       if (tag.empty()) {
         tag = "x";
       } else {
         tag[0] = static_cast<char>(tag[0] ^ 1);
       }
       testing::writeFile(b.file("System/Offline_Tags.Old/" + name), tag);
       return "\"System\\Offline_Tags.Old\\" + name + "\" is not the file the last pack set aside";
     }},
    {"a tag set aside deleted",
     {"/D365"},
     [](const UndoBoard& b) {
       const std::string name = firstTagBackup(b);
       fs::remove(b.file("System/Offline_Tags.Old/" + name));
       return "\"System\\Offline_Tags.Old\\" + name + "\" is gone";
     }},
    // A base made after the pack holds pointers into the packed order.
    {"a message base made since the pack",
     {"/D365"},
     [](const UndoBoard& b) {
       testing::writeFile(b.file("Message_Bases/BASE009.LMR"),
                          testing::readFile(b.file("Message_Bases/BASE001.LMR")));
       return std::string(
           "\".\\Message_Bases\\BASE009.LMR\" is a last-read file the last "
           "pack did not renumber");
     }},
    // Another index of the same size and the same CRC-32.
    {"the back-up index changed, its pages' checksums made right",
     {"/D365"},
     [](const UndoBoard& b) {
       changeIndexPage(b, "User.Old.Name.Index", 1);
       return std::string("\"User.Old.Name.Index\" is not the file the last pack replaced");
     }},
    {"the packed index changed, its pages' checksums made right",
     {"/D365"},
     [](const UndoBoard& b) {
       changeIndexPage(b, "User.Name.Index", 1);
       return std::string("\"User.Name.Index\" is not the file the last pack left");
     }},
#ifndef _WIN32  // owners: POSIX only
    {"the record belongs to another account",
     {"/D365"},
     [](const UndoBoard& b) {
       if (::geteuid() != 0) return std::string();
       EXPECT_EQ(::chown(b.file("Winnow.Last").c_str(), 65534, 65534), 0);
       return std::string("\"Winnow.Last\" cannot be trusted");
     }},
#endif
};

TEST(Undo, RefusesAndChangesNothing) {
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.what);
    UndoBoard b;
    ASSERT_EQ(b.pack(r.packArgs).exitCode, 0);
    const std::string named = r.change(b);
    if (named.empty()) continue;  // needs the superuser
    const UndoBoard::State changed = b.state();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--check"}, std::vector<std::string>{}}) {
      const testing::ProcessResult refused = b.undo(args);
      EXPECT_EQ(refused.exitCode, 2) << refused.out;
      EXPECT_NE(refused.out.find(named), std::string::npos) << refused.out;
      b.expectState(changed);
    }
  }
}

TEST(Undo, RefusesWhileAnotherRunHoldsTheBoard) {
  UndoBoard b;
  ASSERT_EQ(b.pack({"/D365"}).exitCode, 0);
  const UndoBoard::State packed = b.state();
  FileHandle lock = kNoFile;
  ASSERT_EQ(defaultEnv()->lockDirectory(b.board(), &lock), 0);
  const testing::ProcessResult refused = b.undo();
  defaultEnv()->close(lock);
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.out.find("Another run of Winnow is under way in this directory"),
            std::string::npos)
      << refused.out;
  b.expectState(packed);
}

// An undo stopped right after it began (its record renamed, nothing put
// back yet) and one stopped halfway: a pack refuses, the next undo
// finishes.
TEST(Undo, AnUnfinishedUndoIsFinishedByTheNextAndBlocksAPack) {
  for (const char* stopBefore : {"Users.Old", "BASE002.LMR.Old", "Offline_Tags.Old"}) {
    SCOPED_TRACE(stopBefore);
    UndoBoard b;
    const UndoBoard::State before = b.state();
    ASSERT_EQ(b.pack({"/D365"}).exitCode, 0);
    testing::ChildPlan plan;
    plan.program = &undo::runUndo;
    plan.environment = {"XXMSG=.\\Extra", "TZ=UTC0"};
    // The pair is renamed through its holds; the last-read back-ups and the
    // tags through their directories' handles.
    plan.crashOperation = std::string(stopBefore) == "Users.Old" ? "renameHeld" : "renameAt";
    plan.crashPathContains = stopBefore;
    const testing::ChildRun stopped = testing::runInChild(b.board(), plan);
    ASSERT_TRUE(stopped.crashed) << stopped.console;
    ASSERT_TRUE(testing::fileExists(b.file("Winnow.Undo")));
    fs::remove(b.board() + ".report");

    const UndoBoard::State halfway = b.state();
    const testing::ProcessResult refused = b.pack({"/D365"});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.out.find("run winnow-undo to finish it"), std::string::npos) << refused.out;
    b.expectState(halfway);

    const testing::ProcessResult finished = b.undo();
    EXPECT_EQ(finished.exitCode, 0) << finished.out;
    b.expectState(before);
  }
}

}  // namespace
}  // namespace winnow

namespace winnow {
namespace {

// An undo stopped after its commit, then the board ran: the undo that
// finishes it checks each step still to do as the first one checked it,
// and refuses, naming the file, changing nothing more.
struct ChangedHalfway {
  const char* stopBefore;  // the rename the first undo did not reach
  const char* change;      // the file the board changed since
  const char* named;
};

const ChangedHalfway kChangedHalfway[] = {
    {"Users.Old", "Users", "\"Users\" is not the file the last pack left"},
    {"BASE002.LMR.Old", "Message_Bases/BASE003.LMR",
     "\".\\Message_Bases\\BASE003.LMR\" is not the file the last pack left"},
};

testing::ChildRun stopUndoBefore(const UndoBoard& b, const std::string& stopBefore) {
  testing::ChildPlan plan;
  plan.program = &undo::runUndo;
  plan.environment = {"XXMSG=.\\Extra", "TZ=UTC0"};
  // The pair is renamed through its holds, the other files through their
  // directories' handles.
  plan.crashOperation = stopBefore == "Users.Old" ? "renameHeld" : "renameAt";
  plan.crashPathContains = stopBefore;
  testing::ChildRun stopped = testing::runInChild(b.board(), plan);
  fs::remove(b.board() + ".report");
  return stopped;
}

TEST(Undo, AnUnfinishedUndoIsFinishedOnlyOverWhatThePackLeft) {
  for (const ChangedHalfway& c : kChangedHalfway) {
    SCOPED_TRACE(c.stopBefore);
    UndoBoard b;
    ASSERT_EQ(b.pack({"/D365"}).exitCode, 0);
    ASSERT_TRUE(stopUndoBefore(b, c.stopBefore).crashed);
    ASSERT_TRUE(testing::fileExists(b.file("Winnow.Undo")));
    b.changeLastByte(c.change);
    const UndoBoard::State changed = b.state();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--check"}, std::vector<std::string>{}}) {
      const testing::ProcessResult refused = b.undo(args);
      EXPECT_EQ(refused.exitCode, 2) << refused.out;
      EXPECT_NE(refused.out.find(c.named), std::string::npos) << refused.out;
      b.expectState(changed);
    }
  }
}

// A record of an undo kept from before and put back after the board was
// packed again is not followed over the new pack's files.
TEST(Undo, AReplayedUndoRecordIsRefused) {
  UndoBoard b;
  ASSERT_EQ(b.pack({"/D365"}).exitCode, 0);
  ASSERT_TRUE(stopUndoBefore(b, "Users.Old").crashed);
  const std::string undoRecord = testing::readFile(b.file("Winnow.Undo"));
  ASSERT_EQ(b.undo().exitCode, 0);
  ASSERT_EQ(b.pack({"/D30"}).exitCode, 0);
  testing::writeFile(b.file("Winnow.Undo"), undoRecord);
  ::chmod(b.file("Winnow.Undo").c_str(), 0600);
  const UndoBoard::State replayed = b.state();
  const testing::ProcessResult refused = b.undo();
  EXPECT_EQ(refused.exitCode, 2) << refused.out;
  EXPECT_NE(refused.out.find("\"Users\" is not the file the last pack left"), std::string::npos)
      << refused.out;
  b.expectState(replayed);
}

// The pair put back by hand, and then the board ran: a pack refuses while
// a last-read file is still in the packed order; and the old "Users" back
// is refused whatever the last-read files hold (here: a board with none),
// before the tag back-ups of users who are back could go.
struct HandRestore {
  const char* what;
  bool withBases;
  bool callerSince;
};

const HandRestore kHandRestores[] = {
    {"a caller since the hand restore", true, true},
    {"no last-read files renumbered", false, false},
};

TEST(Undo, APackRefusesABoardPutBackByHand) {
  for (const HandRestore& h : kHandRestores) {
    SCOPED_TRACE(h.what);
    UndoBoard b;
    if (!h.withBases) {
      fs::remove_all(b.file("Message_Bases"));
      fs::remove_all(b.file("Extra"));
      fs::create_directories(b.file("Extra"));  // named in XXMSG, holding no base
    }
    ASSERT_EQ(b.pack({"/D365"}).exitCode, 0);
    ASSERT_FALSE(testing::listDir(b.file("System/Offline_Tags.Old")).empty());
    ASSERT_TRUE(renameOver(b.file("Users.Old"), b.file("Users")));
    ASSERT_TRUE(renameOver(b.file("User.Old.Name.Index"), b.file("User.Name.Index")));
    if (h.callerSince) b.changeLastByte("Users");
    const UndoBoard::State byHand = b.state();
    const testing::ProcessResult refused = b.pack({"/D365"});
    EXPECT_EQ(refused.exitCode, 2) << refused.out;
    EXPECT_NE(refused.out.find("run winnow-undo"), std::string::npos) << refused.out;
    b.expectState(byHand);
  }
}

// A pack with /K leaves the record of what it wrote: the next run knows
// its output at any size, one record included, also after the pack was
// killed at its last step and completed.
TEST(Undo, APackWithKKnowsItsOutputOfOneUser) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed at its last step" : "whole");
    testing::TempDir dir;
    const std::string board = dir.file("board");
    ASSERT_EQ(testing::runProgram(
                  kSampleBoard, {board, "--users", "1", "--bases", "1", "--seed", "5"}, dir.path())
                  .exitCode,
              0);
    fs::create_directories(board + "/Extra");  // named in XXMSG
    const std::string original = testing::readFile(board + "/Users");
    ASSERT_EQ(original.size(), 3510u);
    if (killed) {
      testing::ChildPlan plan;
      plan.args = {"/K"};
      plan.crashOperation = "deleteFile";
      plan.crashPathContains = "Winnow.Journal";
      ASSERT_TRUE(testing::runInChild(board, plan).crashed);
      fs::remove(board + ".report");
      ASSERT_TRUE(testing::fileExists(board + "/Winnow.Journal"));
    }
    const testing::ProcessResult first =
        testing::runProgram(WINNOW_BINARY, {"/K"}, board, kEnvironment);
    ASSERT_EQ(first.exitCode, 0) << first.out;
    const std::string packed = testing::readFile(board + "/Users");
    ASSERT_EQ(packed.size(), 1266u);
    const testing::BoardFiles afterFirst = testing::readBoard(board);
    const testing::ProcessResult again =
        testing::runProgram(WINNOW_BINARY, {"/K"}, board, kEnvironment);
    EXPECT_EQ(again.exitCode, 2) << again.out;
    EXPECT_NE(again.out.find("which kept no back-ups (/K)"), std::string::npos) << again.out;
    EXPECT_EQ(testing::boardDifference(afterFirst, testing::readBoard(board)), "");
    const testing::ProcessResult checked =
        testing::runProgram(kUndo, {"--check"}, board, kEnvironment);
    EXPECT_EQ(checked.exitCode, 2) << checked.out;
    EXPECT_NE(checked.out.find("packed with /K: nothing to put back"), std::string::npos)
        << checked.out;
  }
}

#ifndef _WIN32  // modes and owners of directories: POSIX only
// A pack stopped right after it made "System/Offline_Tags.Old", before
// that directory got the owner and mode of "Offline_Tags": the run that
// completes the pack gives them.
TEST(Undo, TheTagBackupDirectoryGetsItsModeWhateverStateItIsFoundIn) {
  UndoBoard b;
  ::chmod(b.file("System/Offline_Tags").c_str(), 0750);
  testing::ChildPlan plan;
  plan.args = {"/D365"};
  plan.environment = {"XXMSG=.\\Extra"};
  plan.crashOperation = "setFileOwner";
  plan.crashPathContains = "Offline_Tags.Old";
  ASSERT_TRUE(testing::runInChild(b.board(), plan).crashed);
  fs::remove(b.board() + ".report");
  struct stat made;
  ASSERT_EQ(::stat(b.file("System/Offline_Tags.Old").c_str(), &made), 0);
  ASSERT_EQ(made.st_mode & 07777, 0700u);
  const testing::ProcessResult completed = b.pack({"/D365"});
  ASSERT_EQ(completed.exitCode, 0) << completed.out;
  struct stat tags;
  struct stat backups;
  ASSERT_EQ(::stat(b.file("System/Offline_Tags").c_str(), &tags), 0);
  ASSERT_EQ(::stat(b.file("System/Offline_Tags.Old").c_str(), &backups), 0);
  EXPECT_EQ(backups.st_mode & 07777, tags.st_mode & 07777);
  EXPECT_EQ(backups.st_uid, tags.st_uid);
  EXPECT_EQ(backups.st_gid, tags.st_gid);
}
#endif

// An empty "Users" packed and put back by hand (the packed file is empty
// too): the pack points to the undo, and the undo finishes it.
TEST(Undo, AnEmptyUsersPutBackByHandIsFinishedByTheUndo) {
  UndoBoard b;
  testing::writeFile(b.file("Users"), "");
  const UndoBoard::State before = b.state();
  const testing::ProcessResult packed = b.pack({"/D365"});
  ASSERT_EQ(packed.exitCode, 0) << packed.out;
  ASSERT_TRUE(renameOver(b.file("Users.Old"), b.file("Users")));
  const testing::ProcessResult refused = b.pack({"/D365"});
  EXPECT_EQ(refused.exitCode, 2) << refused.out;
  EXPECT_NE(refused.out.find("run winnow-undo"), std::string::npos) << refused.out;
  const testing::ProcessResult undone = b.undo();
  EXPECT_EQ(undone.exitCode, 0) << undone.out;
  b.expectState(before);
}

}  // namespace
}  // namespace winnow
