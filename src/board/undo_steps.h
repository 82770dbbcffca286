// The steps of an undo: putting the board back as it was before the last
// pack, from the back-ups that pack kept and its record "Winnow.Last"
// (last_pack.h). winnow-undo (tools/undo.h) checks the board with
// checkBoard, then asks whyNotUndoable, commits with beginUndo and ends
// with finishUndo; an undo stopped after its commit is finished by the
// next one, and until then no pack runs. The console texts of the undo are
// its program's; the steps here print only the line of a step that fails.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "board/held_file.h"
#include "board/journal.h"
#include "msgbase/last_read.h"
#include "platform/env.h"

namespace winnow {

// What the checks found still to be done, step by step: each back-up to
// be renamed into its file's place, as it was when it was judged, and each
// offline tag whose back-up was there. The steps do these alone, and only
// while each back-up is still the file the checks found.
// A last-read back-up is judged, and later renamed, through the handle of
// its directory, opened once when the steps are planned: a directory
// renamed or exchanged under its name after that is never the one worked
// in. The pair lies in the board's directory, the process's current one.
struct UndoPlan {
  struct Rename {
    std::string backup;
    std::string name;
    FileState judged;
    // For a last-read file: its directory, and the two names in it.
    FileHandle dir = kNoFile;
    std::string backupInDir;
    std::string nameInDir;
    // For the pair: the back-up and the file it replaces, held from before
    // the undo's commit (board/held_file.h), so that no other program can
    // refuse the renames after it; nothing held for the other files.
    std::shared_ptr<HeldFile> heldBackup;
    std::shared_ptr<HeldFile> heldName;
  };
  std::vector<Rename> renames;
  std::vector<std::string> tags;
  // The directories of the last-read renames, open while the plan lives.
  OpenDirectories directories;
};

// Whether the board is as the pack of `record` left it (or partly put back
// by hand as an undo would): "" when it is, else a line's text naming the
// first file that is not; *error is the error number of a read that failed
// (the text then says which file), or 0. Every file is judged by the
// fingerprint the record holds of it: the pair and its back-ups, each
// last-read file and its back-up, each tag set aside (a record before
// version 3 knows only the sizes of the last-read originals and nothing of
// the tags' bytes); a tag set aside that is gone, and a last-read file of
// a searched directory that the record does not list, are refused too.
// When it is, *plan (when given) receives the steps to do, the pair's
// files held for their renames: a file of the pair or its back-up that
// cannot be held (another program has it open, after a short retry) gives
// the text "opening <name> for the undo" with *error.
std::string whyNotUndoable(const RunJournal& record, int* error, UndoPlan* plan = nullptr);

// The same for an undo that has begun and was stopped, for each of its
// steps not done yet (the back-up still there): what the step would put
// back and what it would replace must be what the pack left, as the undo
// found them before it began. When it is, *plan receives the steps left.
std::string whyNotFinishable(const RunJournal& record, int* error, UndoPlan* plan);

// What the commit of an undo came to.
enum class UndoCommit {
  kBegun,      // the record is "Winnow.Undo" on the disk: the undo has begun
  kNotBegun,   // the record could not be renamed; nothing changed
  kTakenBack,  // the rename could not be flushed and was taken back; nothing changed
  kUnsure,     // the rename could not be flushed nor taken back: the next undo finishes it
};

// The commit of an undo: the record of the last pack takes the name of the
// undo's, and the directory is flushed. *error is the error of the step
// that failed, or 0.
UndoCommit beginUndo(int* error);

// What the rest of an undo came to.
enum class UndoFinish {
  kDone,         // the board is as before the pack; the undo's record is gone
  kStepsLeft,    // a step failed (its line printed); "Winnow.Undo" stays
  kRecordStays,  // every step is done, but "Winnow.Undo" could not be removed
  kFoundOther,   // a step found what the checks had not (its line printed): it
                 // was left as found, every other step done, the record gone
};

// The steps of an undo that has begun, those of `plan` alone: "Users" and
// "User.Name.Index" from their back-ups, each last-read file from its
// back-up, each offline tag into its directory; then the undo's record
// removed and the directory flushed. A step that fails prints a line
// naming the file and the error. A step that finds something else than
// the checks did (its back-up gone, or another file in its place, or a
// back-up the checks did not find) leaves it as found and names it: the
// board is then not known to be as it was (kFoundOther). *error is the
// error of the removal for kRecordStays, or 0.
UndoFinish finishUndo(const RunJournal& record, const UndoPlan& plan, int* error);

}  // namespace winnow
