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
// version-1 journal lacks the trust record (see below).
constexpr uint16_t kVersion = 2;
constexpr uint16_t kOldestVersion = 1;

// Bits of the header's `flags`; any other bit marks a damaged journal.
constexpr uint16_t kFlagKillBackups = 1;        // /K: the old pair is deleted
constexpr uint16_t kFlagUpdateLastRead = 2;     // the last-read files follow the users
constexpr uint16_t kFlagLastReadOutOfStep = 4;  // the run ends with last-read files out of step
constexpr uint16_t kKnownFlags = kFlagKillBackups | kFlagUpdateLastRead | kFlagLastReadOutOfStep;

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

// ---- The trust record (version 2 on) ---------------------------------------
// Written after the skipped section, before the checksum: what "Users" was
// when the run read it, and for each last-read entry the name the run
// reached it under when that was a followed link, and the size and CRC-32
// of its replacement. Its fixed part: the state of "Users" (device, inode,
// size, modification time, a u64 each).
constexpr uint16_t kTrustRecordVersion = 2;

}  // namespace winnow::journal_format
