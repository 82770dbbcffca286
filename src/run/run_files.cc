// Opening and closing the files and indexes of a run.
#include "run/run_files.h"

#include <cerrno>

#include "index/bplus.h"
#include "pack/packed_users.h"
#include "pack/user_record.h"
#include "platform/console.h"
#include "platform/env.h"
#include "run/run_driver.h"

namespace winnow {
namespace {

void fatalStop(int code) { consoleLine(fatalMessages[code]); }

// The OldNewIndex: one entry per whole record of "Users".
void allocateOldNewIndex(RunOptions& options, RunFiles& files) {
  uint64_t size = 0;
  if (const int rc = env()->fileSize(files.usersFile, &size); rc != 0) {
    // Without the size there is no table, so the last-read files cannot
    // follow the users; the run says so and ends with kExitSwapIncomplete.
    options.updateLastRead = 0;
    consolePrintf("Error %d sizing \"Users\". Not updating last read pointers\n", rc);
    return;
  }
  uint64_t entries = size / kUserRecordSize;
  void* table = nullptr;
  if (entries > 0 && entries <= UINT32_MAX) table = env()->allocZeroed(entries * sizeof(int32_t));
  if (table == nullptr) {
    options.updateLastRead = 0;
    consolePrintf("Error allocating Old/New index. Not updating last read pointers\n");
    return;
  }
  files.oldNewIndex = static_cast<int32_t*>(table);
  files.oldNewIndexEntries = static_cast<uint32_t>(entries);
}

// Closes whatever openRunFiles had opened when the run stops before the
// pack, and releases the library and the table.
void abandonRunFiles(RunFiles& files) {
  if (files.oldIndex != 0) CLOSEINDEX(files.indexLibrary, files.oldIndex);
  files.oldIndex = 0;
  if (files.usersFile != kNoFile) env()->close(files.usersFile);
  if (files.newUsersFile != kNoFile) env()->close(files.newUsersFile);
  files.usersFile = files.newUsersFile = kNoFile;
  DEINITBPLUS(files.indexLibrary);
  files.indexLibrary = 0;
  releaseOldNewIndex(files);
}

// Leaves the run after the index files could not be had: what is open is
// closed and the new user file removed.
int indexStop(RunFiles& files, const char* verb, const char* name) {
  int rc = BPLUSLASTERROR(files.indexLibrary);
  consolePrintf("\33[1;31mError %d %s \"%s\"\n", rc, verb, name);
  abandonRunFiles(files);
  env()->deleteFile("Users.New");
  fatalStop(kExitIndexFile);
  return kExitIndexFile;
}

}  // namespace

int openRunFiles(RunOptions& options, RunFiles& files) {
  Env* e = env();
  files.indexLibrary = INITBPLUS();
  if (files.indexLibrary == 0) {
    fatalStop(kExitIndexLibrary);
    return kExitIndexLibrary;
  }

  int usersRc = e->openExisting("Users", false, &files.usersFile);
  int newRc = 0;
  // A file a pack wrote already is refused before anything is touched.
  if (uint64_t size = 0; usersRc == 0 && e->fileSize(files.usersFile, &size) == 0 &&
                         holdsPackedRecords(files.usersFile, size, "User.Name.Index")) {
    consolePrintf("%s", kPackedUsersLine);
    fatalStop(kExitUserFile);
    abandonRunFiles(files);
    return kExitUserFile;
  }
  if (usersRc == 0) {
    allocateOldNewIndex(options, files);
    // Replaces a stale "Users.New"; the lock comes before the cut, so the
    // file of a run that is still going is refused, never emptied.
    newRc = e->createOrReplace("Users.New", &files.newUsersFile);
    if (newRc == 0) e->deleteFile("User.New.Name.Index");
  } else {
    // An absent "Users" needs no more words than the fatal text; any other
    // failure is named with its error.
    if (usersRc != ENOENT) consolePrintf("Error %d opening \"Users\"\n", usersRc);
    // When the question cannot be answered, the new pair is kept as well:
    // deleting it could lose the only copy.
    bool exists = false;
    const int existsRc = e->pathExists("Users.New", &exists);
    if (existsRc != 0 || exists) {
      if (existsRc != 0) consolePrintf("Error %d looking for \"Users.New\"\n", existsRc);
      fatalStop(kExitUserFile);
      if (exists) {
        consolePrintf(
            "\"Users\" is missing but \"Users.New\" exists: keeping \"Users.New\" and "
            "\"User.New.Name.Index\", which may hold the only copy of the user base\n");
      }
      abandonRunFiles(files);
      return kExitUserFile;
    }
    e->deleteFile("User.New.Name.Index");
  }

  if (usersRc != 0 || newRc != 0) {
    if (newRc != 0) consolePrintf("Error %d creating \"Users.New\"\n", newRc);
    fatalStop(kExitUserFile);
    abandonRunFiles(files);
    return kExitUserFile;
  }

  files.oldIndex = OPENINDEX(files.indexLibrary, "User.Name.Index", 0);
  if (files.oldIndex == 0) return indexStop(files, "opening", "User.Name.Index");
  files.newIndex = MAKEINDEX(files.indexLibrary, "User.New.Name.Index", 0);
  if (files.newIndex == 0) return indexStop(files, "creating", "User.New.Name.Index");
  return 0;
}

CloseResult closeRunFiles(RunFiles& files) {
  Env* e = env();
  CloseResult result;
  e->close(files.usersFile);
  files.usersFile = kNoFile;
  int rc = e->flush(files.newUsersFile);
  if (rc != 0) {
    consolePrintf("\nError %d flushing \"Users.New\"\n", rc);
    result.newUsersDurable = false;
  }
  rc = e->close(files.newUsersFile);
  files.newUsersFile = kNoFile;
  if (rc != 0 && result.newUsersDurable) {
    consolePrintf("\nError %d closing \"Users.New\"\n", rc);
    result.newUsersDurable = false;
  }
  CLOSEINDEX(files.indexLibrary, files.oldIndex);
  files.oldIndex = 0;
  if (CLOSEINDEX(files.indexLibrary, files.newIndex) != 1) {
    consolePrintf("\nError %d writing \"User.New.Name.Index\"\n",
                  BPLUSLASTERROR(files.indexLibrary));
    result.newIndexWritten = false;
  }
  files.newIndex = 0;
  DEINITBPLUS(files.indexLibrary);
  files.indexLibrary = 0;
  return result;
}

void removeNewPair() {
  env()->deleteFile("Users.New");
  env()->deleteFile("User.New.Name.Index");
}

void releaseOldNewIndex(RunFiles& files) {
  if (files.oldNewIndex != nullptr) env()->freeMemory(files.oldNewIndex);
  files.oldNewIndex = nullptr;
  files.oldNewIndexEntries = 0;
}

}  // namespace winnow
