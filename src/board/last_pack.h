// The record of the last pack and the back-ups it keeps.
//
// A pack that keeps back-ups (no /K) keeps, besides "Users.Old" and
// "User.Old.Name.Index", each last-read file it replaces as "NAME.Old"
// beside it, each offline-tag file it removes in "System\Offline_Tags.Old",
// and its journal as "Winnow.Last": the record of what it did, which an
// undo checks and follows (winnow-undo). The next pack removes these
// back-ups once it has committed. What the record says of the board is
// judged by checkBoard (board_check.h); the undo's steps are in
// undo_steps.h.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "board/journal.h"

namespace winnow {

// The back-up name of a last-read file.
std::string lastReadBackupOf(const std::string& path);

// Fills what a journal needs for the back-ups of the run before it: the
// back-ups `previous` made that this run does not replace itself.
void noteStaleBackups(const RunJournal& previous, RunJournal* journal);

// The steps of a committed run for the back-ups, once its "Users" is in
// place, each done again without harm: the back-ups of the run before are
// removed (a failure is named), and the offline tags of the users the run
// dropped are set aside when it keeps back-ups, deleted otherwise. True
// when every back-up of the run before is gone.
bool settleBackups(const RunJournal& journal);

}  // namespace winnow
