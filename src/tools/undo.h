// winnow-undo: puts the board back as it was before the last pack, from the
// back-ups that pack kept and its record "Winnow.Last" (board/last_pack.h),
// through the undo's steps (board/undo_steps.h).
//
//   winnow-undo           undo the last pack
//   winnow-undo --check   say what the last pack did and whether it can be
//                         undone, changing nothing
//
// The undo checks, before it changes anything, that every file of the board
// is the one the pack left (the user file, the index, each last-read file
// and its back-up, each tag back-up); anything else is refused with a line
// naming the file. It then commits by renaming the record to "Winnow.Undo"
// and puts back, each step only where it is not done yet: "Users" and
// "User.Name.Index" from their back-ups, each last-read file from its
// back-up, each offline tag into its directory; and removes the record. An
// undo stopped after its commit is finished by the next winnow-undo; until
// then winnow refuses to pack.
#pragma once

#include <string>

#include "board/journal.h"

namespace winnow::undo {

// Exit codes.
constexpr int kExitDone = 0;        // undone; or, with --check, it can be undone
constexpr int kExitRefused = 2;     // refused (or cannot be undone), nothing changed; usage
constexpr int kExitFailed = 4;      // a failure before the undo began; nothing changed
constexpr int kExitIncomplete = 5;  // a step after the commit failed: run winnow-undo again

// The local date and time of `time` with its offset from UTC
// ("2023-11-14 17:13:20 -0500").
std::string describeTime(int64_t time);

// The switches of the pack a record describes, as they were typed
// ("/D365 /E50 /R"), or "none".
std::string describeSwitches(const RunJournal& record);

// For winnow-report: the last pack from its record and whether it can be
// undone, as a few lines at the end of the report; nothing when there is
// no record. Changes nothing.
void printLastPack();

int runUndo(int argc, const char* const* argv);

}  // namespace winnow::undo
