// The board's checks before winnow-report reads it, made together before
// any figure is worked out: a board in the middle of a run, or with a
// "Users" that is not the one a pack would read, would give figures that
// are wrong.
#include "tools/report_board.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "pack/packed_users.h"
#include "pack/user_record.h"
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
    consolePrintf("\33[1;31mA run of Winnow is under way in this directory:\33[0m run "
                  "winnow-report again when it has ended\n");
    return kExitUsage;
  }
  bool journal = false;
  if (env()->pathExists(kJournalName, &journal) == 0 && journal) {
    consolePrintf("\33[1;31mAn interrupted run is waiting to be completed:\33[0m \"%s\" is "
                  "present, and the next run of Winnow completes it instead of packing, whatever "
                  "its switches. Run winnow in this directory to complete it, then winnow-report "
                  "again; until then \"Users\" may be the old or the packed user file, so no "
                  "figures are shown.\n",
                  kJournalName);
    return kExitUsage;
  }
  if (const int err = env()->openReadOnly("Users", users->out()); err != 0) {
    if (err == EISDIR || err == EINVAL) {
      consolePrintf("\"Users\" is not a regular file\n");
    } else {
      consolePrintf("Error %d opening \"Users\": %s\n", err, std::strerror(err));
    }
    return kExitUsage;
  }
  uint64_t size = 0;
  if (env()->fileSize(users->get(), &size) == 0 &&
      holdsPackedRecords(users->get(), size, "User.Name.Index")) {
    consolePrintf("\33[1;31mA pack would be refused:\33[0m \"Users\" was packed already and holds "
                  "%llu users in 1266-byte records (they agree with \"User.Name.Index\"). Put the "
                  "board back as it was before that pack with winnow-undo, or convert the file "
                  "back with the board's own tools, then run winnow-report again; "
                  "read as 3510-byte records its figures would be wrong, so none are shown.\n",
                  static_cast<unsigned long long>(size / kCompactUserRecordSize));
    // The record of that pack says whether winnow-undo can put it back.
    undo::printLastPack();
    return kExitUsage;
  }
  return 0;
}

}  // namespace winnow::report
