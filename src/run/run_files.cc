// Opening and closing the files and indexes of a run.
#include "run/run_files.h"

#include <cerrno>

#include "board/board_check.h"
#include "board/board_files.h"
#include "btree/bplus.h"
#include "pack/packed_users.h"
#include "pack/user_record.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/replacement_file.h"
#include "run/outcome.h"

namespace winnow {
namespace {

void fatalStop(int code) { consoleLine(fatalMessages[code]); }

// The OldNewIndex: one entry per whole record of "Users". Without it the
// last-read files cannot follow the users; the run says so here and ends
// with the last-read step incomplete.
// sizeRc and size: what the query of the size of "Users" answered.
void allocateOldNewIndex(RunFiles& files, int sizeRc, uint64_t size) {
  if (sizeRc != 0) {
    consolePrintf("Error %d sizing \"Users\". Not updating last read pointers\n",
                  shownError(sizeRc));
    return;
  }
  // A "Users" without a whole record asks for no entries, which fails like
  // any other refused allocation.
  const uint64_t entries = size / kUserRecordSize;
  if (entries == 0 || entries > UINT32_MAX ||
      !files.oldNewIndex.allocate(static_cast<uint32_t>(entries))) {
    consolePrintf("Error allocating Old/New index. Not updating last read pointers\n");
  }
}

// A device or a pipe as "Users" would never end the pass, or end it with
// bytes that are no user records: only a regular file is packed. False
// with the cause printed.
bool usersIsRegularFile(FileHandle users) {
  Env::FileType type = Env::FileType::kOther;
  if (const int rc = env()->fileType(users, &type); rc != 0) {
    consolePrintf("Error %d examining \"Users\"\n", shownError(rc));
    return false;
  }
  if (type == Env::FileType::kRegular) return true;
  consolePrintf("\"Users\" is not a regular file\n");
  return false;
}

// The line before the fatal text when "Users" cannot be opened, on a line
// of its own after "Working...": the file, the error, and what to do about
// the causes a sysop meets most.
void printUsersOpenFailure(int rc) {
  const char* hint = "";
  if (rc == ENOENT) {
    hint = ": run winnow in the board's directory (the one that holds \"Users\")";
  } else if (rc == EACCES || rc == EPERM) {
    hint = ": run winnow as a user who may read and write the board's files";
  }
  consolePrintf("\nError %d opening \"Users\"%s\n", shownError(rc), hint);
}

// Leaves the run after the index files could not be had; what is open is
// closed, and the new pair removed, when the run lets go of its files.
Outcome indexStop(RunFiles& files, const char* verb, const char* name) {
  int rc = BPLUSLASTERROR(files.indexLibrary);
  consolePrintf("\33[1;31mError %d %s \"%s\"\n", shownError(rc), verb, name);
  fatalStop(kExitIndexFile);
  return Outcome::kNoIndexFile;
}

// "Users.New" takes the owner, group and mode of "Users".
int takeAttributesOfUsers(RunFiles& files) {
  FileAttributes like;
  int rc = env()->fileAttributes(files.usersFile, &like);
  if (rc == 0) rc = giveAttributes(files.newUsersFile, like);
  return rc;
}

// The new index takes those of the index it replaces, or of "Users" where
// that name holds no file of its own (a symbolic link, or nothing). A
// failure is named with the file it concerns.
int giveNewIndexAttributes(RunFiles& files) {
  FileAttributes like;
  const char* failed = kIndexName;
  int rc = env()->pathAttributes(failed, &like);
  if (rc == ELOOP || rc == ENOENT) {
    failed = kUsersName;
    rc = env()->fileAttributes(files.usersFile, &like);
  }
  const char* verb = "reading";
  if (rc == 0) {
    failed = kNewIndexName;
    verb = "creating";
    like.mode &= kPermissionBits;
    rc = env()->setPathAttributes(failed, like);
  }
  if (rc != 0) consolePrintf("\33[1;31mError %d %s \"%s\"\n", shownError(rc), verb, failed);
  return rc;
}

}  // namespace

RunFiles::~RunFiles() {
  // A new index still open here belongs to a run that stopped before it
  // was closed: the library drops it unwritten.
  if (oldIndex != 0) CLOSEINDEX(indexLibrary, oldIndex);
  if (usersFile != kNoFile) env()->close(usersFile);
  if (newUsersFile != kNoFile) env()->close(newUsersFile);
  if (indexLibrary != 0) DEINITBPLUS(indexLibrary);
  // The table goes with its owner, and then the new pair with its own.
}

NewPair::~NewPair() {
  if (committed_) return;
  if (users_) env()->deleteFile(kNewUsersName);
  if (index_) env()->deleteFile(kNewIndexName);
}

Outcome openRunFiles(const RunOptions& /*options*/, RunFiles& files, bool lastPackRecorded) {
  Env* e = env();
  files.indexLibrary = INITBPLUS();
  if (files.indexLibrary == 0) {
    fatalStop(kExitIndexLibrary);
    return Outcome::kNoIndexLibrary;
  }

  int usersRc = e->openExisting(kUsersName, false, &files.usersFile);
  // Not a regular file: the run stops before anything is touched.
  if ((usersRc == 0 && !usersIsRegularFile(files.usersFile)) || usersRc == EISDIR) {
    if (usersRc == EISDIR) consolePrintf("\"Users\" is not a regular file\n");
    fatalStop(kExitUserFile);
    return Outcome::kUsersNotOpenable;
  }
  int newRc = 0;
  uint64_t size = 0;
  const int sizeRc = usersRc == 0 ? e->fileSize(files.usersFile, &size) : 0;
  // What the swap will check "Users" against: without it, no swap could
  // tell that the board wrote to it meanwhile, so the run does not start.
  if (usersRc == 0) {
    if (const int rc = e->fileState(files.usersFile, &files.usersState); rc != 0) {
      consolePrintf("Error %d reading \"Users\"\n", shownError(rc));
      fatalStop(kExitUserFile);
      return Outcome::kUsersNotOpenable;
    }
  }
  // A file a pack wrote already is refused before anything is touched: the
  // index beside it agrees, or its bytes read as compact records, which
  // still holds once the board added, removed or changed records. So is
  // the file the last pack wrote, whatever index was put beside it: known
  // by the record of that pack when there is one (the gate told it), and
  // otherwise by its records, each the packed form of one of "Users.Old".
  if (usersRc == 0 && sizeRc == 0) {
    const PackedLook look = lookForPackedUsers(files.usersFile, size, kIndexName,
                                               lastPackRecorded ? nullptr : kOldUsersName);
    if (look != PackedLook::kNotPacked) {
      printPackedRefusal(look == PackedLook::kPackOfPrevious, lastPackRecorded);
      fatalStop(kExitUserFile);
      return Outcome::kUsersPacked;
    }
  }
  if (usersRc == 0) {
    files.usersSize = size;
    allocateOldNewIndex(files, sizeRc, size);
    // Replaces a stale "Users.New"; its lock comes before its name goes, so
    // the file of a run that is still going is refused, never touched, and
    // a link under the name leaves what it leads to as it was.
    newRc = e->createOrReplace(kNewUsersName, &files.newUsersFile);
    if (newRc == 0) files.newPair.madeUsers();
    if (newRc == 0) newRc = takeAttributesOfUsers(files);
    if (newRc == 0) e->deleteFile(kNewIndexName);
  } else {
    // When the question cannot be answered, the new pair is kept as well:
    // deleting it could lose the only copy.
    bool exists = false;
    const int existsRc = e->pathExists(kNewUsersName, &exists);
    if (existsRc != 0 || exists) {
      // An absent "Users" beside "Users.New" is an interrupted swap, which
      // the line after the fatal text explains; any other failure is named
      // with its error.
      if (usersRc != ENOENT) consolePrintf("Error %d opening \"Users\"\n", shownError(usersRc));
      if (existsRc != 0)
        consolePrintf("Error %d looking for \"Users.New\"\n", shownError(existsRc));
      fatalStop(kExitUserFile);
      if (exists) {
        consolePrintf(
            "\"Users\" is missing but \"Users.New\" exists: keeping \"Users.New\" and "
            "\"User.New.Name.Index\", which may hold the only copy of the user base\n");
      }
      return Outcome::kUsersNotOpenable;
    }
    // Named with its error, and where the cause is a common one (the run
    // started outside the board's directory) with what to do.
    printUsersOpenFailure(usersRc);
    e->deleteFile(kNewIndexName);
  }

  if (usersRc != 0 || newRc != 0) {
    if (newRc != 0) consolePrintf("Error %d creating \"Users.New\"\n", shownError(newRc));
    fatalStop(kExitUserFile);
    return usersRc != 0 ? Outcome::kUsersNotOpenable : Outcome::kNewUsersNotCreatable;
  }

  files.oldIndex = OPENINDEX(files.indexLibrary, kIndexName, 0);
  if (files.oldIndex == 0) return indexStop(files, "opening", kIndexName);
  // A new index that could not be made may have left its file behind.
  files.newPair.madeIndex();
  files.newIndex = MAKEINDEX(files.indexLibrary, kNewIndexName, 0);
  if (files.newIndex == 0) return indexStop(files, "creating", kNewIndexName);
  if (giveNewIndexAttributes(files) != 0) {
    fatalStop(kExitIndexFile);
    return Outcome::kNoIndexFile;
  }
  return Outcome::kDone;
}

Outcome closeRunFiles(RunFiles& files) {
  Env* e = env();
  bool newUsersDurable = true;
  bool newIndexWritten = true;
  e->close(files.usersFile);
  files.usersFile = kNoFile;
  int rc = e->flush(files.newUsersFile);
  if (rc == 0) rc = e->fileState(files.newUsersFile, &files.newUsersState);
  if (rc != 0) {
    consolePrintf("\nError %d flushing \"Users.New\"\n", shownError(rc));
    newUsersDurable = false;
  }
  rc = e->close(files.newUsersFile);
  files.newUsersFile = kNoFile;
  if (rc != 0 && newUsersDurable) {
    consolePrintf("\nError %d closing \"Users.New\"\n", shownError(rc));
    newUsersDurable = false;
  }
  CLOSEINDEX(files.indexLibrary, files.oldIndex);
  files.oldIndex = 0;
  if (CLOSEINDEX(files.indexLibrary, files.newIndex) != 1) {
    consolePrintf("\nError %d writing \"User.New.Name.Index\"\n",
                  shownError(BPLUSLASTERROR(files.indexLibrary)));
    newIndexWritten = false;
  }
  files.newIndex = 0;
  DEINITBPLUS(files.indexLibrary);
  files.indexLibrary = 0;
  return newUsersDurable && newIndexWritten ? Outcome::kDone : Outcome::kPackFailed;
}

}  // namespace winnow
