// The gate before a pack, an undo or a report, in process: each state of
// the board directory gives its verdict, with the file and the journal or
// record it concerns, and each program's questions stop where that
// program stops.
#include "board/board_check.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "board/board_files.h"
#include "board/file_checks.h"
#include "board/journal_store.h"
#include "platform/scoped.h"
#include "support/board_fixture.h"

namespace winnow {
namespace {

void writeFile(const std::string& name, const std::string& bytes) {
  std::ofstream(name, std::ios::binary) << bytes;
  std::filesystem::permissions(
      name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

FileFingerprint fingerprintOf(const std::string& name) {
  FileFingerprint f;
  EXPECT_EQ(fingerprintFile(name, &f), 0) << name;
  return f;
}

// A sound journal of a run that kept back-ups, stored as the board's.
RunJournal storedJournal() {
  RunJournal journal;
  journal.startedAt = 1700000000;
  journal.readCount = 3;
  journal.keptCount = 2;
  journal.deletedCount = 1;
  EXPECT_EQ(storeJournal(journal), 0);
  return journal;
}

// The same journal as the record of the last pack, whose "Users.New" was
// `packed` and whose "Users" was `original`.
RunJournal storedRecord(const std::string& packed, const std::string& original) {
  writeFile("packed", packed);
  writeFile("original", original);
  RunJournal record;
  record.startedAt = 1700000000;
  record.newUsers = fingerprintOf("packed");
  record.oldUsers = fingerprintOf("original");
  EXPECT_EQ(storeJournal(record), 0);
  std::filesystem::rename(kJournalName, kRecordName);
  return record;
}

TEST(CheckBoard, AnEmptyDirectoryIsClean) {
  testing::ScratchBoard board;
  for (const BoardQuestions& q :
       {BoardQuestions::forPack(), BoardQuestions::forUndo(), BoardQuestions::forLastPack()}) {
    const BoardVerdict v = checkBoard(q);
    EXPECT_EQ(v.state, BoardState::kClean);
    EXPECT_EQ(v.error, 0);
  }
}

TEST(CheckBoard, AWaitingJournalIsReadForThePackAndOnlySeenByTheUndo) {
  testing::ScratchBoard board;
  const RunJournal journal = storedJournal();
  const BoardVerdict pack = checkBoard(BoardQuestions::forPack());
  EXPECT_EQ(pack.state, BoardState::kJournalWaiting);
  EXPECT_EQ(pack.file, kJournalName);
  EXPECT_EQ(pack.journal, journal);
  const BoardVerdict undo = checkBoard(BoardQuestions::forUndo());
  EXPECT_EQ(undo.state, BoardState::kJournalWaiting);
  EXPECT_EQ(undo.journal, RunJournal{});
  // The lines on the last pack do not ask about a journal.
  EXPECT_EQ(checkBoard(BoardQuestions::forLastPack()).state, BoardState::kClean);
}

TEST(CheckBoard, ADamagedJournalIsNamedWithWhatIsWrong) {
  testing::ScratchBoard board;
  writeFile(kJournalName, "not a journal at all");
  const BoardVerdict v = checkBoard(BoardQuestions::forPack());
  EXPECT_EQ(v.state, BoardState::kJournalDamaged);
  EXPECT_EQ(v.file, kJournalName);
  EXPECT_EQ(v.error, 0);
  EXPECT_FALSE(v.why.empty());
}

TEST(CheckBoard, AnUnfinishedUndoStopsThePackUnreadAndIsReadByTheUndo) {
  testing::ScratchBoard board;
  writeFile(kUndoRecordName, "damaged");
  EXPECT_EQ(checkBoard(BoardQuestions::forPack()).state, BoardState::kUndoUnfinished);
  const BoardVerdict undo = checkBoard(BoardQuestions::forUndo());
  EXPECT_EQ(undo.state, BoardState::kRecordDamaged);
  EXPECT_EQ(undo.file, kUndoRecordName);
}

TEST(CheckBoard, TheUsersTheLastPackWroteAreTold) {
  testing::ScratchBoard board;
  const RunJournal record = storedRecord("packed users", "original users");
  writeFile(kUsersName, "packed users");
  const BoardVerdict pack = checkBoard(BoardQuestions::forPack());
  EXPECT_EQ(pack.state, BoardState::kPackedByLastPack);
  EXPECT_EQ(pack.journal, record);
  // The undo asks what the record says, not what "Users" is.
  const BoardVerdict undo = checkBoard(BoardQuestions::forUndo());
  EXPECT_EQ(undo.state, BoardState::kRecorded);
  EXPECT_EQ(undo.file, kRecordName);
}

TEST(CheckBoard, AUsersChangedSinceTheLastPackIsRecorded) {
  testing::ScratchBoard board;
  const RunJournal record = storedRecord("packed users", "original users");
  writeFile(kUsersName, "the users the board wrote since");
  const BoardVerdict v = checkBoard(BoardQuestions::forPack());
  EXPECT_EQ(v.state, BoardState::kRecorded);
  EXPECT_EQ(v.file, kRecordName);
  EXPECT_EQ(v.journal, record);
}

TEST(CheckBoard, TheReportGetsUsersOpenOrWhyNot) {
  testing::ScratchBoard board;
  {
    ScopedFile users;
    const BoardVerdict v = checkBoard(BoardQuestions::forReport(&users));
    EXPECT_EQ(v.state, BoardState::kUsersNotOpenable);
    EXPECT_EQ(v.error, ENOENT);
    EXPECT_EQ(v.file, kUsersName);
  }
  writeFile(kUsersName, std::string(3510, 'x'));
  {
    ScopedFile users;
    const BoardVerdict v = checkBoard(BoardQuestions::forReport(&users));
    EXPECT_EQ(v.state, BoardState::kClean);
    EXPECT_NE(users.get(), kNoFile);
  }
  storedJournal();
  {
    ScopedFile users;
    EXPECT_EQ(checkBoard(BoardQuestions::forReport(&users)).state, BoardState::kJournalWaiting);
    EXPECT_EQ(users.get(), kNoFile);
  }
}

}  // namespace
}  // namespace winnow
