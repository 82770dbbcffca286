// The journal on the disk: storing it at the commit, reading it back, and
// judging whether a journal read may be followed at all. The record of the
// last pack ("Winnow.Last") and of an undo ("Winnow.Undo") are journals
// too, read and judged here the same way.
//
// A run commits by storing the journal once its new files are complete on
// the disk; a run that finds one completes it instead of packing. Whoever
// can write the board directory can plant a journal, so one is followed
// only when it is sound and trusted.
#pragma once

#include <string>

#include "board/journal.h"

namespace winnow {

enum class JournalState {
  kAbsent,     // no journal: the run packs
  kPresent,    // a sound journal was read, one the run may trust
  kDamaged,    // a journal is there but cannot be read or believed
  kUntrusted,  // a sound journal that the run must not follow
};

// Reads the journal at `path` (the board's is kJournalName), for reading
// only. For kDamaged, *error is the error number of an open or read that
// failed (ENOMEM when the table could not be allocated), or 0 and *why
// says what is wrong with the journal's contents.
//
// kUntrusted, with *why naming the cause, for a journal that is not a
// regular file of its own name (a symbolic link), that belongs to neither
// the running user nor root, or that others than its owner may write, and
// for one holding a path this run would not make: a last-read entry that
// untrustedLastRead refuses (relative to the current directory, as the
// board's message-base directories are), a back-up of the run before that
// is not such a file's back-up, or a tag name that isSafeTagName refuses.
// Whoever can write the board could otherwise have a run with root's
// rights rename files anywhere. *journal holds what was decoded for
// kPresent and kUntrusted alike.
JournalState loadJournal(const std::string& path, RunJournal* journal, std::string* why,
                         int* error);

// The line for a journal or record at `path` that loadJournal found
// kDamaged or kUntrusted, with its *error and *why: the error of the read,
// the memory that could not be had, what is wrong with it, or why it
// cannot be trusted; "nothing was changed".
void printDamagedJournal(const char* path, JournalState state, int error, const std::string& why);

// Writes the journal beside its name, flushes it, renames it into place and
// flushes the directory. 0, or the error number of the step that failed,
// with nothing left behind.
int storeJournal(const RunJournal& journal);

// Removes the journal and flushes the directory. 0, or the error.
int removeJournal();

// The last step of a committed run: the journal becomes the record of the
// last pack when the run keeps back-ups; with /K the record of what the
// run wrote (keptNothingRecord) is stored in its place and the journal
// removed; a journal of the first version is removed. The directory is
// flushed. Done again without harm. 0, or the error of the step, with
// *step ("writing", "renaming" or "removing") and *name saying which.
int finishJournal(const RunJournal& journal, const char** step, const char** name);

// Whether the new pair the journal describes is the one on the disk, under
// its new names or under the board's own ones. When it is not, *why names
// the file that differs.
bool journalMatchesFiles(const RunJournal& journal, std::string* why);

}  // namespace winnow
