// winnow-undo (see undo.h).
#include "tools/undo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board/board_check.h"
#include "board/board_files.h"
#include "board/run_lock.h"
#include "board/undo_steps.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/local_time.h"
#include "platform/progress.h"

namespace winnow::undo {
namespace {

// Printed both for a help request, which exits 0, and for an unknown argument, which exits 2.
// Either way runUndo returns before it asks for the lock.
constexpr char kUsage[] =
    "usage: winnow-undo [--check]\n"
    "  run in the board directory: puts the board back as it was before the last pack;\n"
    "  --check says what the last pack did and whether it can be undone, changing nothing\n";

// The last line after the lock could not be taken at all: the one a pack
// prints then too.
constexpr char kLockFailedLastLine[] = "\33[1;5;31mUnable To Open User File";

// Runs the path through printableText before quoting it, so the result can be put into a reason
// that goes to the console.
std::string quoted(const std::string& path) {
  std::string q = "\"";
  q += printableText(path);
  q += '"';
  return q;
}

// `name` is the name the record bears at the moment: kRecordName before the commit,
// kUndoRecordName once an undo has begun. The caller passes it because the record itself does not
// tell.
void describe(const RunJournal& record, const char* name) {
  consolePrintf("The last pack (\"%s\"): %s\n", name, describeTime(record.startedAt).c_str());
  consolePrintf("Switches: %s\n", describeSwitches(record).c_str());
  consolePrintf("Users: %u read, %u kept, %u deleted (%u duplicates)\n", record.readCount,
                record.keptCount, record.deletedCount, record.duplicateCount);
  if (record.keepsBackups()) {
    // The record holds at most 2^32 - 1 of either (its counts are 32-bit).
    consolePrintf("Kept: \"%s\", \"%s\", last-read files: %u, offline-tag files: %u\n",
                  kOldUsersName, kOldIndexName, static_cast<unsigned>(record.lastRead.size()),
                  static_cast<unsigned>(record.tagNames.size()));
  }
}

// For use before the commit only, since the line promises that nothing was changed. `why` lands in
// mid-sentence, so it begins in lower case and has no full stop.
int refuse(const std::string& why) {
  consolePrintf("Cannot undo the last pack: %s; nothing was changed\n", why.c_str());
  return kExitRefused;
}

// The rest of an undo that has begun.
int finish(const RunJournal& record, const UndoPlan& plan) {
  int error = 0;
  // Reached both from a fresh undo and from one that an earlier run began. Only kDone leaves the
  // switch; the other outcomes return kExitIncomplete, so exit 0 means that the steps and the
  // removal of the record both succeeded.
  switch (finishUndo(record, plan, &error)) {
    case UndoFinish::kStepsLeft:
      consolePrintf("The undo is not finished (\"%s\" stays): run winnow-undo again\n",
                    kUndoRecordName);
      return kExitIncomplete;
    case UndoFinish::kRecordStays:
      consolePrintf("Error %d removing \"%s\": run winnow-undo again\n", shownError(error),
                    kUndoRecordName);
      return kExitIncomplete;
    // Unlike the two outcomes above, this one does not ask for another run.
    case UndoFinish::kFoundOther:
      consolePrintf(
          "The undo is finished, but not every step found what the board was checked "
          "with (named above): the board is not known to be as it was before the pack "
          "of %s\n",
          describeTime(record.startedAt).c_str());
      return kExitIncomplete;
    case UndoFinish::kDone:
      break;
  }
  consolePrintf("The board is as it was before the pack of %s\n",
                describeTime(record.startedAt).c_str());
  return kExitDone;
}

}  // namespace

// The offset comes from comparing the local reading, counted as seconds, with the true time. For
// 1700000000 read as 17:13:20 the difference is -18000 seconds, or -300 minutes, which prints as
// "-0500".
std::string describeTime(int64_t time) {
  LocalTime t;
  if (!env()->localTime(time, &t)) return "an unknown time";
  const int64_t offset = (secondsOfReading(t) - time) / 60;
  // The sign is printed on its own, because in C++ both the quotient and the remainder of a
  // negative number would carry a minus. An offset of -210 minutes gives 210, then 3 and 30:
  // "-0330".
  const int64_t magnitude = offset < 0 ? -offset : offset;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %c%02d%02d", t.year + 1900,
                t.month + 1, t.day, t.hour, t.minute, t.second, offset < 0 ? '-' : '+',
                static_cast<int>(magnitude / 60), static_cast<int>(magnitude % 60));
  return text;
}

// Rebuilds the text from the recorded values, in the fixed order below. A number of 0 counts as a
// switch not given: 365 days, exempt level 50 and renumbering give "/D365 /E50 /R".
std::string describeSwitches(const RunJournal& record) {
  const JournalSwitches& s = record.switches;
  std::string out;
  auto add = [&out](const std::string& one) { out += (out.empty() ? "" : " ") + one; };
  if (s.quiet) add("/Q");
  // Days take precedence: if both limits are set, only "/D" is shown.
  if (s.maxInactiveDays != 0) {
    add("/D" + std::to_string(s.maxInactiveDays));
  } else if (s.maxInactiveMonths != 0) {
    add("/M" + std::to_string(s.maxInactiveMonths));
  }
  if (s.exemptLevel != 0) add("/E" + std::to_string(s.exemptLevel));
  if (record.killBackups) add("/K");
  if (s.renumberIds) add("/R");
  return out.empty() ? "none" : out;
}

void printLastPack() {
  const BoardVerdict board = checkBoard(BoardQuestions::forLastPack());
  if (board.state == BoardState::kClean) return;
  const char* name = board.file.c_str();
  const RunJournal& record = board.journal;
  consolePrintf("\n\33[1;33mThe last pack\33[0m (\"%s\")\n", name);
  // Returns before the time, switches and counts are printed, as those come from the journal that
  // could not be read whole.
  if (board.state == BoardState::kRecordDamaged) {
    if (board.error != 0) {
      consolePrintf("Error %d reading \"%s\": it cannot be undone\n", shownError(board.error),
                    name);
    } else {
      consolePrintf("\"%s\" is damaged (%s): it cannot be undone\n", name, board.why.c_str());
    }
    return;
  }
  consolePrintf("%s, switches %s: %u users read, %u kept, %u deleted\n",
                describeTime(record.startedAt).c_str(), describeSwitches(record).c_str(),
                record.readCount, record.keptCount, record.deletedCount);
  // Filled by whyNotUndoable, which runs only if neither state below applies. The error is tested
  // before the text, because `why` then names the step that failed and not a ground for refusal;
  // an empty `why` with no error means the undo is possible.
  int error = 0;
  if (board.state == BoardState::kRecordUntrusted) {
    consolePrintf("It cannot be undone: \"%s\" cannot be trusted: %s\n", name, board.why.c_str());
  } else if (board.state == BoardState::kUndoUnfinished) {
    consolePrintf("An undo of it is not finished: run winnow-undo to finish it\n");
  } else if (const std::string why = whyNotUndoable(record, &error); error != 0) {
    consolePrintf("Error %d %s: it cannot be told whether it can be undone\n", shownError(error),
                  why.c_str());
  } else if (!why.empty()) {
    consolePrintf("It cannot be undone: %s\n", why.c_str());
  } else {
    consolePrintf("It can be undone with winnow-undo\n");
  }
}

// The order matters: arguments, signals, lock, checks, commit, steps. Everything up to beginUndo
// may return with the board untouched; after it the only way out is through finish or a failed
// commit.
int runUndo(int argc, const char* const* argv) {
  bool check = false;
  // Taken from left to right, and the first argument that ends the run decides: "--help x" exits
  // 0, "x --help" exits 2.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--check") {
      check = true;
    } else if (a == "-h" || a == "--help") {
      consolePrintf("%s", kUsage);
      return kExitDone;
    } else if (a == "--version") {
      consolePrintf("winnow-undo %s\n", WINNOW_VERSION);
      return kExitDone;
    } else {
      consolePrintf("%s", kUsage);
      return kExitRefused;
    }
  }
  // A Ctrl-C, a hang-up or a termination request before the commit ends
  // the undo with nothing changed; after it, it is held off to the end.
  env()->catchStopSignals();

  // Lives until runUndo returns, so the checks and the steps that rely on them fall under one
  // lock. "--check" takes it too.
  RunLock lock;
  int lockError = 0;
  if (const LockState state = lock.acquire(&lockError); state != LockState::kHeld) {
    printLockRefusal(state, lockError);
    if (state == LockState::kNotTaken) consoleLine(kLockFailedLastLine);
    return kExitRefused;
  }
  // On a terminal that the lines below do not reach (standard output
  // redirected), one line says what the undo is doing on a large board.
  ProgressLine progress("files", /*detailOnConsole=*/true);
  BoardVerdict board = checkBoard(BoardQuestions::forUndo());
  RunJournal& record = board.journal;
  // Only kRecorded goes on below the switch; each other state returns from inside it.
  switch (board.state) {
    case BoardState::kLookUpFailed:
      consolePrintf("Error %d looking for \"%s\"; nothing was changed\n", shownError(board.error),
                    board.file.c_str());
      return kExitFailed;
    case BoardState::kJournalWaiting:
      return refuse(quoted(kJournalName) +
                    " shows a pack that is not finished: run winnow to finish it first");
    case BoardState::kUndoUnfinished: {
      // An undo that began and was stopped: each step still to do is
      // checked again, as the undo checked it before it began; the board
      // may have run since.
      describe(record, kUndoRecordName);
      progressPhase("checking the board");
      int error = 0;
      UndoPlan plan;
      const std::string why = whyNotFinishable(record, &error, &plan);
      // Tested before `why`, which is also filled when a check could not be made. "Nothing more"
      // is said because the earlier run may already have put some files back.
      if (error != 0) {
        consolePrintf("Error %d %s; nothing more was changed\n", shownError(error), why.c_str());
        return kExitFailed;
      }
      if (!why.empty()) {
        consolePrintf("The undo of it cannot be finished: %s; nothing more was changed\n",
                      why.c_str());
        return kExitRefused;
      }
      // Comes after whyNotFinishable, so "--check" exits 0 here only if the remaining steps passed
      // their checks.
      if (check) {
        consolePrintf(
            "An undo of it was begun and is not finished: run winnow-undo to finish it\n");
        return kExitDone;
      }
      progressPhase("putting the board back");
      // No beginUndo on this path: the commit was made by the run that began the undo.
      return finish(record, plan);
    }
    case BoardState::kClean: {
      std::string why = "there is no record of a pack that kept its back-ups (";
      why += quoted(kRecordName);
      why += "; a pack with /K keeps none)";
      return refuse(why);
    }
    case BoardState::kRecorded:
      break;
    default:
      // A record that is damaged or cannot be trusted (nothing else is
      // asked by an undo).
      printUnsound(board);
      return kExitRefused;
  }
  describe(record, kRecordName);
  progressPhase("checking the board");
  int error = 0;
  UndoPlan plan;
  const std::string why = whyNotUndoable(record, &error, &plan);
  if (!why.empty()) {
    if (error != 0) {
      consolePrintf("Error %d %s; nothing was changed\n", shownError(error), why.c_str());
      return kExitFailed;
    }
    // The exit code is the same as for a refused undo; only the wording differs, as nothing was
    // attempted.
    if (check) {
      consolePrintf("It cannot be undone: %s\n", why.c_str());
      return kExitRefused;
    }
    return refuse(why);
  }
  if (check) {
    consolePrintf("It can be undone: run winnow-undo\n");
    return kExitDone;
  }
  // The last point at which a stop request is heeded. Past it the record is renamed, and stopping
  // would leave an undo half done.
  if (env()->stopRequested()) {
    consolePrintf("Stopped by a signal; nothing was changed\n");
    return kExitFailed;
  }
  // The commit: from here on, the undo is finished by the next one.
  switch (beginUndo(&error)) {
    case UndoCommit::kNotBegun:
      consolePrintf("Error %d renaming \"%s\"; nothing was changed\n", shownError(error),
                    kRecordName);
      return kExitFailed;
    // It is not known whether the rename will last, so this exits 5 and not 4. The next run's
    // checkBoard goes by whichever record it finds.
    case UndoCommit::kUnsure:
      consolePrintf("Error %d flushing the board directory: run winnow-undo again\n",
                    shownError(error));
      return kExitIncomplete;
    case UndoCommit::kTakenBack:
      consolePrintf("Error %d flushing the board directory; nothing was changed\n",
                    shownError(error));
      return kExitFailed;
    case UndoCommit::kBegun:
      break;
  }
  progressPhase("putting the board back");
  // Uses the plan that whyNotUndoable filled before the commit; it is not worked out again from a
  // board that is already changing.
  return finish(record, plan);
}

}  // namespace winnow::undo
