// The commit point of a run and the completion of a committed run.
//
// A run commits by writing the journal (journal.h) once its new files are
// complete on the disk. From then on every step that changes the board can
// be done again without harm: each step finds out from the names present
// whether it was done, so the next run finishes whatever an interrupted run
// left, in the same order, and leaves the board as one uninterrupted run
// would have.
#pragma once

#include <string>

#include "run/journal.h"
#include "run/outcome.h"

namespace winnow {

// The size and the CRC-32 of a whole file (read through a small buffer: it
// is meant for the index and the journal). 0, or the error number of the
// open or read that failed.
int fingerprintFile(const std::string& path, FileFingerprint* fingerprint);

enum class JournalState {
  kAbsent,   // no journal: the run packs
  kPresent,  // a sound journal was read
  kDamaged,  // a journal is there but cannot be read or believed
};

// Reads the journal at `path` (the board's is kJournalName), for reading
// only. For kDamaged, *error is the error number of an open or read that
// failed, or 0 and *why says what is wrong with the journal's contents.
JournalState loadJournal(const std::string& path, RunJournal* journal, std::string* why,
                         int* error);

// Writes the journal beside its name, flushes it, renames it into place and
// flushes the directory. 0, or the error number of the step that failed,
// with nothing left behind.
int storeJournal(const RunJournal& journal);

// Removes the journal and flushes the directory: the last step of a run.
int removeJournal();

// Whether the new pair the journal describes is the one on the disk, under
// its new names or under the board's own ones. When it is not, *why names
// the file that differs.
bool journalMatchesFiles(const RunJournal& journal, std::string* why);

// The steps of a committed run that change the board, each done only where
// it is not done yet: the swap (as the journal's /K says), the offline-tag
// deletions, the renames of the prepared last-read replacements, and the
// directory flushes. A step that fails prints a line naming the file and
// the error. kDone when every step is done; kIncomplete otherwise (the
// journal then stays for the next run).
Outcome completeCommittedRun(const RunJournal& journal);

}  // namespace winnow
