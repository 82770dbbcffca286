// The packing pass: every record of "Users" read in file order, converted,
// judged, filed in the new name index and, when kept, written to
// "Users.New" in the compact layout; the OldNewIndex and the RunCounters
// filled on the way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pack/user_record.h"
#include "run/run_state.h"

namespace winnow {

// Results of packUserFile. Only kPackComplete lets the run go on to the
// swap; every other result means "Users.New" and the new index are not to
// be trusted, while "Users" itself was only ever read.
constexpr int kPackComplete = 0;      // "Users" read to its end, every kept user written
constexpr int kPackNoBuffers = -1;    // the record buffers could not be obtained; nothing done
constexpr int kPackReadFailed = -2;   // a read (or the rewind) of "Users" failed
constexpr int kPackWriteFailed = -3;  // a write to "Users.New" failed or was short

// Records held by each of the pass's two buffers: 256 UserRecords
// (898,560 bytes) are read at a time and up to 256 CompactUserRecords
// (324,096 bytes) gathered before one write. Memory stays the same whatever
// the size of "Users".
constexpr size_t kPackBatchRecords = 256;

// Runs the pass once over files.usersFile (read from its start) into
// files.newUsersFile (written from its current position, empty at the
// start of a run), filing kept users in files.newIndex through
// files.indexLibrary. The counters are expected at 0, as at the start of a
// run: positions, offsets and renumbered IDs count the records this pass
// writes.
//
// For record k (from 0) of every whole 3510-byte record of "Users"; a
// trailing piece shorter than that is neither processed nor counted:
//   - retentionVerdict of the record as read (a kept record is then
//     converted with convertUserRecord);
//   - dropped: entry k = -1, deletedCount + 1, "Deleted \"<name>\"...\n"
//     unless quiet, and, quiet or not, the offline-tag file
//     "System\\Offline_Tags\\<realName>" deleted (outcome ignored) unless
//     the name is empty, "." or "..", or holds '\\', '/' or ':'. The tag
//     directory is opened once as the pass begins, component by component
//     with env()->openDirectoryAt, never through a symbolic link, and
//     listed; a name it did not hold is not tried (every name is, when it
//     cannot be listed). Deletions go through env()->deleteDetachedAt
//     relative to that directory and are all done when the pass returns.
//     When a component is a symbolic link, no tag is deleted and, quiet or
//     not, "\"System\\Offline_Tags\" is a symbolic link: no offline tags
//     deleted\n" (naming the component that is the link) is printed as the
//     pass begins; a directory that cannot be opened otherwise (absent, not
//     a directory) is passed over in silence;
//   - kept: fileUserKeys with recordOffset = records written so far * 1266:
//       FK_RESOURCE_ERROR  "Resource Error  - Notify Quennet\n" even when
//                          quiet; entry k = -1; no counter changes;
//       FK_DUPLICATE_USER  "Duplicate User? \"<name>\"  Not Added\n" unless
//                          quiet; entry k = -1; deletedCount and
//                          duplicateCount + 1;
//       FK_DUPLICATE_HANDLE "Duplicate Handle? \"<handle>\"  Alias Change to
//                          Real Name\n" unless quiet; the compact record's
//                          handle zeroed and realName copied into it; then
//                          as FK_OK;
//       FK_OK              "Copied \"<name>\" from <location><suffix>\n" unless
//                          quiet, suffix " (Exempt)" when exemptLevel != 0
//                          and securityLevel >= exemptLevel (unsigned);
//                          entry k = keptCount; userId = keptCount + 1 with
//                          renumberIds; the record written; keptCount + 1.
// Entries are stored only when files.oldNewIndex is present and
// k < files.oldNewIndexEntries. Names are printed as their text values,
// at most the 36 bytes of their field. readCount is set to the number of
// whole records processed. Unless quiet, "\n\33[1;37m" is printed first.
//
// Failures, each ending the pass at once with one console line:
//   kPackNoBuffers    "Error allocating pCurrUser\n"; nothing read, written,
//                     counted or recorded;
//   kPackReadFailed   "Error <errno> reading \"Users\"\n";
//   kPackWriteFailed  "Error <errno> writing \"Users.New\"\n"; a short write
//                     without an error number reports ENOSPC, and a record
//                     whose offset would not fit 32 bits reports EFBIG.
// Every gathered record has been handed to env()->write before
// kPackComplete is returned.
int packUserFile(const RunOptions& options, RunFiles& files, RunCounters& counters);

}  // namespace winnow
