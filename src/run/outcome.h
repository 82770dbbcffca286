// What a step of a run came to, and the exit code that the run ends with.
#pragma once

namespace winnow {

// Exit codes of a run.
constexpr int kExitComplete = 0;        // the run reached its report
constexpr int kExitIndexLibrary = 1;    // INITBPLUS gave no library handle
constexpr int kExitUserFile = 2;        // refused: the board is not one to pack, or files changed
constexpr int kExitIndexFile = 3;       // a name index could not be opened or created
constexpr int kExitPackFailed = 4;      // the packing pass failed; nothing swapped
constexpr int kExitSwapIncomplete = 5;  // reached the report, but a swap or last-read step failed
constexpr int kExitUsage = -1;          // the usage text was asked for

// Every step of a run (lock, gate, open, pack, commit, swap, renumber)
// reports one of these: what it came to, and when it stops the run, why.
// A step prints its own lines; the driver only decides what comes next,
// and the exit code follows from the cause alone (exitCodeOf).
enum class Outcome {
  kDone,            // the step did everything it had to
  kNoIndexLibrary,  // the index library could not be started; nothing touched

  // Stops before anything of the board is touched, each with its line.
  kLockHeld,              // another run holds the board directory
  kLockFailed,            // the board directory could not be locked at all
  kJournalDamaged,        // "Winnow.Journal" cannot be read or believed
  kJournalUntrusted,      // "Winnow.Journal" is sound but must not be followed
  kUndoUnfinished,        // "Winnow.Undo": an undo has begun and is not finished
  kRecordDamaged,         // the record of the last pack cannot be read or believed
  kRecordUntrusted,       // the record of the last pack must not be followed
  kBoardUnreadable,       // a file the gate looks at could not be looked up or read
  kPackedByLastPack,      // "Users" is the file the last pack wrote
  kPutBackByHand,         // the old "Users" is back, a last-read file still in the packed order
  kUsersNotOpenable,      // "Users" missing, not openable, or not a regular file
  kUsersPacked,           // "Users" holds packed records already
  kNewUsersNotCreatable,  // "Users.New" could not be created
  kNoIndexFile,           // a name index could not be opened or created

  kPackFailed,  // the pass or the closing of the new pair failed; nothing swapped
  // A file the commit relies on is not the one the run or the journal
  // describes: nothing changed (a live run takes its commit back).
  kFilesChanged,
  kSwapRefused,      // the swap's first change was refused: the board is as it was
  kUsersNotSwapped,  // the swap failed before "Users.New" became "Users"
  kStepsLeft,        // a later step of the swap, or a last-read file, failed: the journal stays
  kIncomplete,       // every step done, but the journal stays or last-read files are out of step
};

// Texts of the fatal stops, indexed by exit code (0 to 4), each printed as
// it stands with a line break.
extern const char* const fatalMessages[];

// What a stop signal prints at once. Before the commit the first one is
// answered by the run where it can stop, and a second one ends the run with
// the board as it was. From the commit on a stop signal is held off until
// the run is complete: the first says so, the second ends the run at once
// and leaves the journal for the next run.
void announceStopSignalsBeforeCommit();
void holdStopSignalsAfterCommit();

// The exit code a run ends with when `outcome` is the last word on it.
int exitCodeOf(Outcome outcome);

// Whether a run that ends with `outcome` leaves the board half changed: the
// pair or a last-read file not done, its journal kept for the next run to
// finish. The board must not be started until then.
bool leavesStepsForTheNextRun(Outcome outcome);

}  // namespace winnow
