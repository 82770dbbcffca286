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
#include "msgbase/last_read.h"
#include "platform/env.h"

namespace winnow {

// The back-up name of a last-read file.
std::string lastReadBackupOf(const std::string& path);

// Fills what a journal needs for the back-ups of the run before it: the
// back-ups `previous` made that this run does not replace itself.
void noteStaleBackups(const RunJournal& previous, RunJournal* journal);

// The last-read back-ups of the pack before that a run removes, each held
// (Env::openForRenameAt) from before the run commits to its deletion, so
// that no other program can refuse a deletion after the commit: those the
// run no longer keeps (RunJournal::staleLastReadBackups) and, when it
// keeps back-ups, those its own take the place of (the back-up name of
// each file it replaces, but for a file reached through a followed link,
// whose back-up its renaming deletes in the directory it was found in). On Linux a hold is a look
// at the file, and the deletion checks that the name still leads there (Env::deleteHeldAt).
class HeldLastReadBackups {
 public:
  HeldLastReadBackups() = default;
  ~HeldLastReadBackups() { release(); }
  HeldLastReadBackups(const HeldLastReadBackups&) = delete;
  HeldLastReadBackups& operator=(const HeldLastReadBackups&) = delete;

  // Holds the back-ups `journal`'s run removes, each directory opened once
  // and kept open (the default message-base directory only where the
  // owner rule lets the run follow it, as the removal works in it), a
  // sharing violation tried again as HeldFile::hold does. "" when each is
  // held or absent, or lies in a directory that cannot be worked in now
  // (its step after the commit names it); otherwise the line that refuses
  // the run, naming the file and the error (for a sharing violation, that
  // another program has it open), and nothing is held. Nothing of the
  // board changes either way.
  std::string hold(const RunJournal& journal);

  // Deletes the back-ups `paths` names (a journal's
  // staleLastReadBackups), through their holds where held, and every other
  // held back-up, then flushes each directory of `paths` (see last_pack.cc).
  // False, with a line, when one of `paths` could not go.
  bool remove(const std::vector<std::string>& paths);

  // Closes every hold that is left, and the directories.
  void release();

 private:
  struct Held {
    std::string path;  // as the journal names it
    FileHandle dir = kNoFile;
    FileHandle file = kNoFile;
  };
  OpenDirectories directories_;
  std::vector<Held> held_;
};

// The steps of a committed run for the back-ups, once its "Users" is in
// place, each done again without harm: the back-ups of the run before are
// removed (a failure is named), through their holds when `held` has them
// (the run that has just committed), and the offline tags of the users
// the run dropped are set aside when it keeps back-ups, deleted
// otherwise. True when every back-up of the run before is gone. A held
// back-up that one of the run's own takes the place of goes here too, and
// a failure there is left to the step that puts the run's own in place.
bool settleBackups(const RunJournal& journal, HeldLastReadBackups* held = nullptr);

}  // namespace winnow
