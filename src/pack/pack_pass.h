// The packing pass: every record of "Users" read in file order, converted,
// judged, filed in the new name index and, when kept, written to
// "Users.New" in the compact layout; the OldNewIndex and the RunCounters
// filled on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "index/name_keys.h"
#include "pack/retention.h"
#include "pack/user_judge.h"
#include "pack/user_record.h"
#include "platform/env.h"
#include "platform/hash64.h"

namespace winnow {

// Counts of a run, filled by the packing pass. Every whole record read is
// counted once in readCount and once in exactly one of keptCount,
// deletedCount and unfiledCount.
struct RunCounters {
  uint32_t deletedCount = 0;    // users dropped for any reason, duplicates included
  uint32_t duplicateCount = 0;  // users dropped because their name was taken
  uint32_t keptCount = 0;       // users written to "Users.New"
  uint32_t readCount = 0;       // whole records read from "Users"
  uint32_t unfiledCount = 0;    // users the new index could not take (a resource error)
};

// What the pass obeys, from the command line.
struct PackSettings {
  RetentionRules rules;
  bool quiet = false;        // no line per user
  bool renumberIds = false;  // kept users get IDs from 1
};

// What the pass reads and writes.
struct PackFiles {
  FileHandle users = kNoFile;     // "Users", read from its start
  FileHandle newUsers = kNoFile;  // "Users.New", written from its current position
  KeyStore* keys = nullptr;       // the new name index
  // The OldNewIndex: one entry per whole record of "Users" as the run found
  // it, or nullptr when there is none.
  int32_t* oldNewIndex = nullptr;
  uint32_t oldNewIndexEntries = 0;
  // Filled with the names of the dropped users whose offline-tag files the
  // tag directory holds, in file order, for deletion once the run commits;
  // nullptr collects nothing.
  std::vector<std::string>* tagsToDelete = nullptr;
  // When given: the CRC-32 of every byte written to "Users.New", carried on
  // from the value it holds (0 for an empty file).
  uint32_t* newUsersCrc = nullptr;
  // When given: the CRC-32 of every byte read from "Users", carried on the
  // same way.
  uint32_t* usersCrc = nullptr;
  // When given: the 64-bit hash of every byte written to "Users.New", and
  // of every byte read from "Users", carried on as the CRC-32s are.
  Hash64* newUsersHash = nullptr;
  Hash64* usersHash = nullptr;
  // When given: whether the tag directory finds its names without regard
  // to case (OfflineTagDirectory::namesIgnoreCase), set as the pass ends.
  bool* tagsIgnoreCase = nullptr;
};

// Results of packUserFile. Only kPackComplete lets the run go on to the
// swap; every other result means "Users.New" and the new index are not to
// be trusted, while "Users" itself was only ever read.
constexpr int kPackComplete = 0;      // "Users" read to its end, every kept user written
constexpr int kPackNoBuffers = -1;    // the record buffers could not be obtained; nothing done
constexpr int kPackReadFailed = -2;   // a read (or the rewind) of "Users" failed
constexpr int kPackWriteFailed = -3;  // a write to "Users.New" failed or was short
constexpr int kPackStopped = -4;      // a stop signal came (env()->stopRequested()); no line

// Records held by each of the pass's buffers: 1024 UserRecords
// (3,594,240 bytes) are read at a time and up to 1024 CompactUserRecords
// (1,296,384 bytes) gathered before one write. Memory stays the same
// whatever the size of "Users". (Where reads and writes go on threads of
// their own, each has a second buffer; fewer, larger pieces mean fewer
// hand-overs between the threads, and 1024 was faster than 256, 512 and
// 2048 on boards of 100,000 and 1,000,000 users.)
constexpr size_t kPackBatchRecords = 1024;

// How the pass may use threads where the Env takes calls from them, for
// tests that compare the ways: whether the keys are filed on a thread of
// their own, and the bytes read at a time (0: kPackBatchRecords records;
// at most that). Only a quiet pass that reads ahead files its keys on a
// thread; any other is the same whatever these say, but for the size of
// its reads.
struct PackThreading {
  bool keysOnThread = true;
  size_t readBytes = 0;
};
void setPackThreading(const PackThreading& threading);

// Runs the pass once: every whole 3510-byte record of files.users, in file
// order, is judged by a UserJudge (user_judge.h) and either dropped or
// converted, filed in files.keys (with its offset in "Users.New") and
// written to files.newUsers in the compact layout. A trailing piece shorter
// than a record is neither processed nor counted. The counters are expected
// at 0, as at the start of a run.
//
// Entry k of the OldNewIndex (when present and k is within it) ends as the
// record's position in "Users.New" counted from 0, or -1 when the record is
// not there. The pass deletes nothing: a dropped user whose offline-tag
// file the tag directory holds (offline_tags.h; names that could reach
// outside that directory are passed over) is added to files.tagsToDelete.
// The tag directory is reached component by component, never through a
// symbolic link; when a component is one, no tag is collected and a line,
// quiet or not, names it as the pass begins. The console lines are those of
// a pack: one per user unless quiet, the resource error even when quiet.
//
// Failures end the pass at once with one console line naming the file and
// the error: kPackNoBuffers ("Error allocating pCurrUser", or the list of
// tags could not grow), kPackReadFailed
// (a read of "Users", or a "Users" that holds more or fewer whole records
// than the OldNewIndex has entries: it changed since it was opened),
// kPackWriteFailed (a write to "Users.New", a short one
// reported as ENOSPC, a flush of it on the way (every 64 MiB written), or
// a record whose offset would not fit 32 bits, EFBIG).
// After kPackComplete every kept user has been handed to env()->write; the
// caller flushes.
int packUserFile(const PackSettings& settings, const PackFiles& files, RunCounters& counters);

}  // namespace winnow
