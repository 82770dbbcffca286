// The gate before anything touches the board: what state the board
// directory is in, told from the journal, the record of the last pack, the
// record of an undo and "Users" itself. Every program that changes the
// board or reports on it asks here first, with the questions it needs
// answered, and maps the verdict to its own lines and exit code.
#pragma once

#include <cstdint>
#include <string>

#include "board/journal.h"
#include "platform/scoped.h"

namespace winnow {

// What the board directory was found to be, by the first finding that
// decides it (in the order of BoardQuestions).
enum class BoardState {
  kClean,             // nothing recorded: no journal, no undo, no record
  kJournalWaiting,    // a committed run waits to be completed ("Winnow.Journal")
  kJournalDamaged,    // the journal cannot be read or believed
  kJournalUntrusted,  // the journal is sound but must not be followed
  kUndoUnfinished,    // an undo has begun and is not finished ("Winnow.Undo")
  kRecordDamaged,     // a record ("Winnow.Last" or "Winnow.Undo") cannot be read or believed
  kRecordUntrusted,   // a record is sound but must not be followed
  kPackedByLastPack,  // "Users" is the file the last pack wrote
  kPutBackByHand,  // a last-read file is still in the packed order, "Users" is not the packed file
  kOldUsersBack,   // "Users" is the file the last pack replaced, put back by hand
  kLookUpFailed,   // whether `file` is there could not be told
  kReadFailed,     // `file` could not be read to compare it with the record
  kUsersNotOpenable,  // "Users" could not be opened for reading
  kUsersPacked,       // "Users" holds packed records that agree with "User.Name.Index"
  kRecorded,          // a sound record of the last pack; the board as a pack accepts it
};

// How far a name is looked into.
enum class Look {
  kSkip,      // not at all
  kPresence,  // whether anything is under it
  kRead,      // read and judged as a journal
};

// The questions a caller has answered, in this order; the first that
// decides the board's state ends the check. Each program asks what it
// always asked, so that the calls it makes on the board stay the same.
struct BoardQuestions {
  Look journal = Look::kRead;   // "Winnow.Journal"
  Look undo = Look::kPresence;  // "Winnow.Undo"
  bool record = true;           // "Winnow.Last", read and judged
  // With a sound record: whether "Users" is the file that pack wrote, or
  // the one it replaced, or whether a last-read file is still in the
  // packed order beside a "Users" that is not the packed file.
  bool usersAgainstRecord = true;
  // When given: "Users" is opened for reading into it, and a "Users" that
  // a pack wrote is told (isPackedUserFile; without an undoable record,
  // holdsPackOfPrevious too). The handle stays open for the caller
  // whatever the verdict.
  ScopedFile* users = nullptr;

  // What a pack asks.
  static BoardQuestions forPack() { return BoardQuestions{}; }
  // What an undo asks: an unfinished pack is refused unread, the undo's own
  // record read before the record of the last pack.
  static BoardQuestions forUndo() {
    return BoardQuestions{Look::kPresence, Look::kRead, true, false, nullptr};
  }
  // What the lines on the last pack ask: the two records alone.
  static BoardQuestions forLastPack() {
    return BoardQuestions{Look::kSkip, Look::kRead, true, false, nullptr};
  }
  // What a report on "Users" asks before it reads it: what a pack asks,
  // but an unfinished pack only by its presence (the report completes
  // nothing), and "Users" opened into *users and told when a pack wrote it.
  static BoardQuestions forReport(ScopedFile* users) {
    return BoardQuestions{Look::kPresence, Look::kPresence, true, true, users};
  }
};

// The state found, with what its callers need.
struct BoardVerdict {
  BoardState state = BoardState::kClean;
  // The journal (kJournalWaiting when read) or the record (kUndoUnfinished
  // when read, kRecordUntrusted, kPackedByLastPack, kPutBackByHand,
  // kOldUsersBack, kRecorded, and kReadFailed after a record) as it was
  // read.
  RunJournal journal;
  // The file the finding concerns: the journal or record for their states,
  // the file that could not be looked up or read, the last-read file still
  // in the packed order, "Users" for kUsersNotOpenable and kUsersPacked.
  std::string file;
  // The error of an open, read or look-up that failed, or 0.
  int error = 0;
  // What is wrong with a damaged journal or record (with error 0), or why
  // one cannot be trusted.
  std::string why;
  // kUsersPacked: the size of "Users", and whether it was told as the
  // packed records of "Users.Old" (the file the last pack wrote from it).
  uint64_t usersSize = 0;
  bool packOfPrevious = false;
  // A sound record of a pack that kept its back-ups was read: winnow-undo
  // can be offered.
  bool undoable = false;
};

// Finds the state of the board directory (the current directory) by
// `questions`. Changes nothing; prints nothing.
BoardVerdict checkBoard(const BoardQuestions& questions);

// For kJournalDamaged, kJournalUntrusted, kRecordDamaged and
// kRecordUntrusted: the line printDamagedJournal prints for the file.
void printUnsound(const BoardVerdict& verdict);

// The line with which a pack refuses the board in `verdict`'s state, and
// with which winnow-report says so: true when the state is a refusal and
// its line was printed, false (nothing printed) for a state a pack starts
// from (kClean, kRecorded, kJournalWaiting) and for kUsersNotOpenable,
// whose line each program prints its own way. kUsersPacked gets
// printPackedRefusal's line, with the undo offered where the record is one
// of a pack that kept its back-ups.
bool printRefusal(const BoardVerdict& verdict);

// The refusal of a "Users" a pack wrote already (lookForPackedUsers): for
// the packed records of "Users.Old" the line that says to put it back;
// otherwise the way back this board really offers: winnow-undo where
// `undoable` (a record of a pack that kept its back-ups is there), the
// back-up pair where "Users.Old" is, and only where neither is a
// conversion with the board's own tools.
void printPackedRefusal(bool packOfPrevious, bool undoable);

}  // namespace winnow
