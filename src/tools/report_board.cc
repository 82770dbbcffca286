// The board's checks before winnow-report reads it, made together before
// any figure is worked out: a board in the middle of a run, or with a
// "Users" that is not the one a pack would read, would give figures that
// are wrong.
#include "tools/report_board.h"

#include <cerrno>
#include <cstring>

#include "board/board_check.h"
#include "platform/console.h"
#include "platform/env.h"
#include "board/journal.h"
#include "tools/report_args.h"
#include "tools/undo.h"

namespace winnow::report {

int openBoardForReport(ScopedFile* lock, ScopedFile* users) {
  // Held to the end, so that no pack starts while the report reads the
  // board and writes its files.
  if (const int err = env()->lockDirectory(".", lock->out()); err == EWOULDBLOCK || err == EAGAIN) {
    consolePrintf(
        "\33[1;31mA run of Winnow is under way in this directory:\33[0m run "
        "winnow-report again when it has ended\n");
    return kExitUsage;
  }
  // The gate a pack passes, with the pack's own lines: the report refuses
  // wherever a pack would (and, for a waiting journal, because "Users" may
  // be either file).
  const BoardVerdict board = checkBoard(BoardQuestions::forReport(users));
  switch (board.state) {
    case BoardState::kClean:
    case BoardState::kRecorded:
      return 0;
    case BoardState::kJournalWaiting:
      consolePrintf(
          "\33[1;31mAn interrupted run is waiting to be completed:\33[0m \"%s\" is "
          "present, and the next run of Winnow completes it instead of packing, whatever "
          "its switches. Run winnow in this directory to complete it, then winnow-report "
          "again; until then \"Users\" may be the old or the packed user file, so no "
          "figures are shown.\n",
          kJournalName);
      return kExitUsage;
    case BoardState::kUsersNotOpenable:
      // Without an error, a link the owner rule does not follow: "Users",
      // or a file read to judge it; nothing of it is read.
      if (board.error == 0) {
        consolePrintf(
            "Not reading \"%s\": a symbolic link that belongs neither to root nor to "
            "the owner of what it leads to\n",
            printableText(board.file).c_str());
      } else if (board.error == EISDIR || board.error == EINVAL) {
        consolePrintf("\"%s\" is not a regular file\n", printableText(board.file).c_str());
      } else {
        consolePrintf("Error %d opening \"%s\": %s\n", shownError(board.error),
                      printableText(board.file).c_str(), std::strerror(board.error));
      }
      return kExitUsage;
    default:
      break;
  }
  // The pack's line begins a line of its own.
  consolePrintf("\33[1;31mA pack would be refused\33[0m, and no figures are shown; winnow says:");
  printRefusal(board);
  // The record of the last pack says whether winnow-undo can put it back.
  if (board.state == BoardState::kUsersPacked || board.state == BoardState::kPackedByLastPack ||
      board.state == BoardState::kPutBackByHand || board.state == BoardState::kOldUsersBack) {
    undo::printLastPack();
  }
  return kExitUsage;
}

}  // namespace winnow::report
