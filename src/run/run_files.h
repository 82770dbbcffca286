// The files and indexes of a run, and their owner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "btree/bplus.h"
#include "pack/pack_pass.h"
#include "platform/env.h"
#include "platform/hash64.h"
#include "board/old_new_index.h"
#include "run/outcome.h"
#include "run/run_state.h"

namespace winnow {

// The new pair of a run, "Users.New" and "User.New.Name.Index", as far as
// this run made them. Until the run commits, the new files are worth
// nothing beside the board's own pair: whatever ends the run, the owner
// removes the files it was told the run made when it goes. Once the run
// has committed (the journal is on the disk) they are the board's future,
// and stay whatever happens next.
class NewPair {
 public:
  NewPair() = default;
  ~NewPair();
  NewPair(const NewPair&) = delete;
  NewPair& operator=(const NewPair&) = delete;

  // "Users.New" is this run's: created, and locked, by it.
  void madeUsers() { users_ = true; }
  // "User.New.Name.Index" is this run's: the index library was asked to
  // make it, and may have left a file behind even when it failed.
  void madeIndex() { index_ = true; }
  // The journal is on the disk: nothing of the pair is removed any more.
  void committed() { committed_ = true; }

 private:
  bool users_ = false;
  bool index_ = false;
  bool committed_ = false;
};

// The open handles of a run, its new pair and the OldNewIndex table. The
// run driver holds one; whatever it still holds when it goes is closed and
// released there, the handles first, and the new pair then removed unless
// the run committed, however the run ends.
struct RunFiles {
  RunFiles() = default;
  ~RunFiles();
  RunFiles(const RunFiles&) = delete;
  RunFiles& operator=(const RunFiles&) = delete;

  // Declared first, so it goes last, once every handle is closed.
  NewPair newPair;
  FileHandle usersFile = kNoFile;     // "Users", deny none
  FileHandle newUsersFile = kNoFile;  // "Users.New", deny read and write
  BHandle indexLibrary = 0;           // INITBPLUS handle, 0 = none
  BHandle oldIndex = 0;               // "User.Name.Index", 0 = none
  BHandle newIndex = 0;               // "User.New.Name.Index", 0 = none
  // One entry per whole record of "Users" as it was opened; empty when it
  // could not be allocated. The run's commit takes it over for its journal.
  OldNewIndex oldNewIndex;
  // The offline-tag files of dropped users, deleted once the pass and the
  // new pair are complete.
  std::vector<std::string> tagsToDelete;
  // The CRC-32 of what the pass wrote to "Users.New", and the size and
  // CRC-32 of "Users" as the pass read it.
  uint32_t newUsersCrc = 0;
  uint64_t usersSize = 0;
  uint32_t usersCrc = 0;
  // The hashes of the same bytes, which the record of the run keeps.
  Hash64 newUsersHash;
  Hash64 usersHash;
  // "Users" as it was opened, and "Users.New" as the pass left it: the
  // swap replaces and renames only these very files, unchanged.
  FileState usersState;
  FileState newUsersState;

  // What the packing pass reads and writes, filing in `keys`.
  PackFiles forPack(KeyStore* keys) {
    return PackFiles{usersFile,          newUsersFile,  keys,         oldNewIndex.data(),
                     oldNewIndex.size(), &tagsToDelete, &newUsersCrc, &usersCrc};
  }
};

// Opens everything the packing pass needs, or stops the run.
//
// Inputs: the current directory's "Users", "Users.New", "User.Name.Index"
// and "User.New.Name.Index". On kDone: the library is started, "Users" is
// open (deny none), the OldNewIndex sized from its whole records (when that
// cannot be done a line says the last-read files will not follow; the run
// goes on without a table), an empty "Users.New" is open and locked, and
// the old index is open and a new one made. A stale "Users.New" is replaced
// only once its lock is had, so the file of a run that is still going is
// never touched.
//
// Otherwise the fatal text is printed, with a line naming the file and the
// error where there is one, and the outcome says why: kNoIndexLibrary
// (nothing touched); kUsersNotOpenable ("Users" missing, not openable or
// not a regular file: nothing touched; the line before the fatal text
// names the error and, for a missing file or one the user may not open,
// what to do; when "Users" is missing but "Users.New" exists, the new pair
// is kept and a line says it may be the only copy of the user base);
// kUsersPacked (one a pack wrote already, known by the index beside it or
// by its bytes alone, also after the board changed it: nothing touched;
// the line says what this board offers to go back: winnow-undo where
// the record of a pack that kept its back-ups is (lastPackRecorded),
// "Users.Old" where it is, else the board's own tools);
// kNewUsersNotCreatable; kNoIndexFile ("Users.New" removed when the run
// goes). "Users" and "User.Name.Index" are never changed. Without such a
// record (lastPackRecorded false: a pack with /K, or one of a version that
// kept none), a "Users"
// that holds the packed records of "Users.Old" is refused as well; with
// the record, checkBoard has told that file by its fingerprint.
Outcome openRunFiles(const RunOptions& options, RunFiles& files, bool lastPackRecorded);

// Closes "Users", flushes and closes "Users.New", closes both indexes and
// releases the library, in this order, everything closed whatever fails.
// kDone when "Users.New" is on the disk and the new index was written
// completely; kPackFailed (a line names the file and the error) otherwise.
Outcome closeRunFiles(RunFiles& files);

}  // namespace winnow
