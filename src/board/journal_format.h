// Every constant of the run journal's format, in one place.
//
// docs/journal-format.md describes the format field by field; this header
// is its single source of numbers, and journal.cc spells none of its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace winnow::journal_format {

constexpr uint32_t kMagic = 0x4C4A4E57;  // the bytes "WNJL"
// The version a run writes, and the oldest one it still completes. A
// journal of version 1 holds nothing of what version 2 added: the run's
// switches, the old pair's fingerprints, the state of "Users", each
// last-read entry's link, sizes and CRC, and the stale back-ups. Version 3
// fingerprints every file by a 64-bit hash instead of the CRC-32 (the
// pair's four in the header; each last-read file's original and
// replacement, each tag file set aside in sections of their own).
constexpr uint16_t kVersion = 3;
constexpr uint16_t kOldestVersion = 1;
constexpr uint16_t kFirstHashedVersion = 3;

// Bits of the header's `flags`; any other bit marks a damaged journal.
constexpr uint16_t kFlagKillBackups = 1;        // /K: the old pair is deleted
constexpr uint16_t kFlagUpdateLastRead = 2;     // the last-read files follow the users
constexpr uint16_t kFlagLastReadOutOfStep = 4;  // the run ends with last-read files out of step
constexpr uint16_t kKnownFlagsV1 = kFlagKillBackups | kFlagUpdateLastRead | kFlagLastReadOutOfStep;
// Since version 2.
constexpr uint16_t kFlagQuiet = 8;         // /Q
constexpr uint16_t kFlagRenumberIds = 16;  // /R
constexpr uint16_t kFlagStaleRecord = 32;  // the record of the run before is to go
constexpr uint16_t kKnownFlags = kKnownFlagsV1 | kFlagQuiet | kFlagRenumberIds | kFlagStaleRecord;

// The magic and the version: a shorter file is no journal at all.
constexpr size_t kMinimumSize = 8;
// The CRC-32 of every byte before it ends the journal.
constexpr size_t kChecksumSize = 4;

// A text longer than this never comes from the board (paths are at most
// 259 characters); a length beyond it marks a damaged journal.
constexpr uint32_t kMaxTextLength = 4096;

// The least number of bytes one item of a section takes, for the check
// that a count fits in what is left: a table entry (i32), a text (its
// length), a last-read pair (two lengths).
constexpr size_t kEntrySize = 4;
constexpr size_t kTextLengthSize = 4;
// Since version 2, what follows the two texts of a last-read pair: the
// link's name (a text), the original's size (u64), the replacement's size
// (u64) and CRC-32 (u32).
constexpr size_t kLastReadVersion2FieldsSize = kTextLengthSize + 20;
// Since version 3: one fingerprint of a tag file (size u64, hash u64) and
// the two hashes of a last-read entry (original's, replacement's u64).
constexpr size_t kTagPrintSize = 16;
constexpr size_t kLastReadHashesSize = 16;
// Since version 3: one dropped user (position u32, name hash u32), and the
// most a record keeps.
constexpr size_t kUserSampleSize = 8;
constexpr uint32_t kMostUserSamples = 64;

}  // namespace winnow::journal_format
