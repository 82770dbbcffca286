// The run journal: what a run has committed to, written once the new user
// file, the new index and every last-read replacement are complete on the
// disk and before anything of the board changes. A run that finds a journal
// finishes the run it describes instead of packing. The format is described
// in docs/journal-format.md, its numbers in journal_format.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "board/board_files.h"
#include "board/file_checks.h"
#include "board/journal_format.h"
#include "board/old_new_index.h"
#include "msgbase/last_read.h"
#include "platform/env.h"

namespace winnow {

// The switches of the run a journal describes, as its command line set them
// (/K is RunJournal::killBackups).
struct JournalSwitches {
  int32_t maxInactiveDays = 0;
  int32_t maxInactiveMonths = 0;
  int32_t exemptLevel = 0;
  bool quiet = false;
  bool renumberIds = false;
  bool operator==(const JournalSwitches&) const = default;
};

// Since version 3, the hashes of one last-read entry: of the file as it was
// (what its back-up "NAME.Old" holds) and of its renumbered bytes.
struct LastReadHashes {
  uint64_t original = 0;
  uint64_t renumbered = 0;
  bool operator==(const LastReadHashes&) const = default;
};

// A user of the old "Users": its position there (from 0) and the low 32
// bits of the XXH64 of its whole record.
struct UserSample {
  uint32_t position = 0;
  uint32_t recordHash = 0;
  bool operator==(const UserSample&) const = default;
};

struct RunJournal {
  // The format version the journal was read in (written always in the
  // newest). A journal of version 1 holds nothing of what follows
  // `skippedLastRead`, and its run keeps no back-ups but the old pair.
  // Before version 3 every fingerprint is a CRC-32 (`hashed` false in each).
  uint16_t version = journal_format::kVersion;
  int64_t startedAt = 0;        // the clock when the committed run started
  bool killBackups = false;     // /K: the old pair is deleted, not kept
  bool updateLastRead = false;  // the last-read files follow the users
  // The committed run cannot bring every last-read file into step (no
  // table, or a file or directory it had to skip): it ends with 5.
  bool lastReadOutOfStep = false;
  uint32_t readCount = 0;
  uint32_t keptCount = 0;
  uint32_t deletedCount = 0;
  uint32_t duplicateCount = 0;
  FileFingerprint newUsers;  // "Users.New", to become "Users"
  FileFingerprint newIndex;  // "User.New.Name.Index", to become "User.Name.Index"
  // The OldNewIndex: readCount entries, each a position in the new file
  // counted from 0, or -1; empty when the last-read files do not follow.
  OldNewIndex oldNewIndex;
  std::vector<std::string> tagNames;          // offline-tag files still to delete
  std::vector<LastReadReplacement> lastRead;  // prepared, to be renamed into place
  std::vector<std::string> skippedLastRead;   // left out of step; not retried

  // Since version 2: what an undo of the run checks and puts back.
  JournalSwitches switches;
  FileFingerprint oldUsers;  // "Users" as the run read it, to become "Users.Old"
  FileFingerprint oldIndex;  // "User.Name.Index", to become "User.Old.Name.Index"
  // The back-ups of the run before, removed once this one has committed:
  // last-read back-ups by their full names, and tag names inside the
  // tag back-up directory.
  std::vector<std::string> staleLastReadBackups;
  std::vector<std::string> staleTagBackups;
  // Whether the record of the run before ("Winnow.Last") is to go.
  bool staleRecord = false;

  // Since version 3: one per entry of lastRead, and, for a run that keeps
  // back-ups, one fingerprint per tag of tagNames, of the tag file as the
  // run found it (what its back-up holds). With /K both may be empty.
  std::vector<LastReadHashes> lastReadHashes;
  std::vector<FileFingerprint> tagPrints;
  // Since version 3, for a run that keeps back-ups: a few of the users it
  // dropped, by their position in the old "Users" and a hash of their
  // record there, which tell a "Users" in the old order (user_order.h).
  std::vector<UserSample> droppedUsers;

  // Whether the fingerprints are hashes (version 3 on) or CRC-32s.
  bool hashed() const { return version >= journal_format::kFirstHashedVersion; }
  // What last-read entry i's replacement held, and what the file held
  // before (its size alone, with hash 0, when the journal has no hashes).
  FileFingerprint renumberedOf(size_t i) const;
  FileFingerprint originalOf(size_t i) const;

  // Whether the run keeps what it replaces, so that it can be undone.
  bool keepsBackups() const { return !killBackups && version >= 2; }
  // False for a journal of version 1, which has no trust record: then
  // usersState and the link, sizes and CRC of each last-read entry are
  // unknown, and the checks that need them are passed over.
  bool trustRecord = true;
  // "Users" as the run read it (identity, size, modification time): the
  // swap replaces only that very file, unchanged.
  FileState usersState;
  bool operator==(const RunJournal&) const = default;
};

// The journal's bytes, in the newest version.
std::string encodeJournal(const RunJournal& journal);

// What a pack with /K leaves of its journal as the record of the last
// pack: no table, no file to put back, only what the pack wrote (the new
// pair's fingerprints, its counts and switches), so that the next run
// knows its output.
RunJournal keptNothingRecord(const RunJournal& journal);

// Reads a journal's bytes. False when they are not a whole, sound journal
// of a version still read; *why then names the first fault found. When
// the bytes could not be judged for want of memory for the table, it is
// false too, with *noMemory (when given) set: the journal may be sound.
bool decodeJournal(std::string_view bytes, RunJournal* journal, std::string* why,
                   bool* noMemory = nullptr);

}  // namespace winnow
