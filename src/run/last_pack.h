// The record of the last pack and the back-ups it keeps.
//
// A pack that keeps back-ups (no /K) keeps, besides "Users.Old" and
// "User.Old.Name.Index", each last-read file it replaces as "NAME.Old"
// beside it, each offline-tag file it removes in "System\Offline_Tags.Old",
// and its journal as "Winnow.Last": the record of what it did, which an
// undo checks and follows (winnow-undo). The next pack removes these
// back-ups once it has committed. An undo that has begun renames the
// record to "Winnow.Undo" and removes it when it is done; until then no
// pack runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "run/board_files.h"
#include "run/journal.h"
#include "run/outcome.h"

namespace winnow {

// The back-up name of a last-read file.
std::string lastReadBackupOf(const std::string& path);

// Calls `step` for each path in order and flushes each directory once its
// last path is done, naming a flush that fails. False when one failed.
bool stepsByDirectory(const std::vector<std::string>& paths,
                      const std::function<void(const std::string&)>& step);

// Loads and checks a record at `path` for a run or an undo, with the
// checks loadJournal makes of every journal. kDone with *found false when
// there is none; kDone with the record when it is sound and trusted; otherwise kNoUserFile with a line naming the file and what
// is wrong ("... nothing was changed").
Outcome loadRecord(const char* path, RunJournal* record, bool* found);

// What a pack looks at before it packs: an undo not finished, the record
// of the last pack, and whether the board was put back by hand from its
// back-ups while its last-read files are still in the packed order, or
// holds the "Users" it wrote. kDone, with *previous the record when there
// is one (*found); otherwise kNoUserFile with a line that says to run
// winnow-undo (or what is wrong with the record) and the fatal text;
// nothing is touched.
Outcome checkLastPack(RunJournal* previous, bool* found);

// Whether the file at `path` is the one `expected` describes: its size,
// and only when that matches its CRC-32. 0 with *same set, or the error of
// the open or read; an absent file is not the one (0, *same false).
int fileIs(const std::string& path, const FileFingerprint& expected, bool* same);

// Fills what a journal needs for the back-ups of the run before it: the
// back-ups `previous` made that this run does not replace itself.
void noteStaleBackups(const RunJournal& previous, RunJournal* journal);

// The steps of a committed run for the back-ups, each done again without
// harm: removing the back-ups of the run before (a failure is named);
// keeping or deleting the offline tags; and, as the last step, keeping the
// journal as the record (with back-ups) or removing it. True / 0 when done.
bool removeStaleBackups(const RunJournal& journal);
void settleOfflineTags(const RunJournal& journal);
int finishJournal(const RunJournal& journal);

}  // namespace winnow
