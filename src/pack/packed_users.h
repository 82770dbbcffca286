// Recognising a "Users" that a pack has written already.
//
// After a run the board's "Users" holds compact 1266-byte records and
// "User.Name.Index" is the index the same run wrote for them. Read again as
// 3510-byte records, such a file would lose nearly every user, so a run
// looks before it touches anything.
//
// No look at the bytes of "Users" alone can tell the layouts apart: every
// byte of a large record may be chosen by a user, so a large file can hold
// any bytes at all. The test therefore asks the name index too, which no
// user writes. A file is taken for compact only when all of this holds:
//
//  1. its size is N × 1266 with N >= 2;
//  2. "User.Name.Index" is an index of our format with between N and 2N
//     entries (a pack files every record's name, and at most its alias);
//  3. at each sampled position n (always 0, 1, N-2 and N-1, and up to a
//     dozen spread between them) the 1266 bytes at n × 1266 begin with a
//     name the pack would keep, and the index holds that name's key with
//     the value n × 1266, the offset at which the pack wrote that record.
//
// Why no large file ever passes (docs/record-layouts.md has the long form):
// the values of an index beside a large file come from the board, which
// files its users at multiples of 3510, or from an earlier pack, which
// wrote offsets below K × 1266 for the K records it wrote, and a large
// file holds at least as many records as the pack wrote from it. Position
// 1 needs the value 1266, never a multiple of 3510; positions N-2 and N-1
// lie 1266 apart, so at most one of them is a multiple of 3510 and the
// other must come from a pack with K >= N-1, which needs a file of at
// least (N-1) × 3510 bytes, more than N × 1266 for every N >= 2.
#pragma once

#include <cstdint>
#include <string>

#include "platform/env.h"

namespace winnow {

// The line a run prints before it refuses a "Users" that the last pack of
// this board wrote from "Users.Old", whatever index lies beside it.
constexpr const char* kPackOfPreviousLine =
    "\n\"Users\" holds the packed records of \"Users.Old\", as the last pack wrote them: "
    "put back \"Users.Old\" together with \"User.Old.Name.Index\" before packing again\n";

// Most records a look reads, whatever the size of the file.
constexpr uint32_t kPackedLookSamples = 16;

// True when `users` (open, of `usersSize` bytes) holds compact records
// written by a pack whose index is `indexPath`. Reads at most
// kPackedLookSamples records and the index pages of as many lookups; any
// failure to read or open answers false, and nothing is ever written.
bool holdsPackedRecords(FileHandle users, uint64_t usersSize, const std::string& indexPath);

// True when `users` (open, of `usersSize` bytes) holds, record for record,
// the compact form a pack writes of records of the large file
// `previousPath` ("Users.Old", what the last pack read), in their order,
// some records left out: the file the last pack wrote, whatever index lies
// beside it now. Each compact record must equal the conversion of a later
// record of the previous file, the alias field aside (a pack may have put
// the real name there), and begin with a name a pack keeps. A large file
// passes only if every 1266-byte piece of it, those of its first record
// included, is such a conversion, in order; a large file has 2.77 pieces
// per record, so the look stops at once unless the file has no more pieces
// than the previous file has records. It reads each file once at most, and
// stops at the first piece that matches nothing; nothing is written, and
// any failure answers false.
bool holdsPackOfPrevious(FileHandle users, uint64_t usersSize, const std::string& previousPath);

// The same for a file given by its path, for callers that have not opened
// it; false when it cannot be opened or sized.
bool fileHoldsPackedRecords(const std::string& usersPath, const std::string& indexPath);

// Most records of each layout that looksCompact reads.
constexpr uint32_t kLayoutLookSamples = 64;

// True when the bytes of `users` (open, of `usersSize` bytes), whatever
// its size and whatever lies beside it, read better as compact records
// than as large ones: the look that still knows a packed file after the
// board added, removed or changed records, or cut its tail.
//
// A record "reads well" when its real name is one a pack keeps, the one
// thing a pack makes sure of in every record it writes (an account may
// put any bytes in its own alias and location). The first record reads
// the same in both layouts, the named fields lying at the same offsets:
// it must read well, and decides alone only when the file holds no whole
// large record, which a pack as large records would turn into an empty
// user file. Otherwise up to kLayoutLookSamples of the compact records
// that do not begin where a large one does are read, spread over the
// file, and as many of the large records after the first. The file is
// compact when (compact records that read well - large ones that do) -
// 4 x (compact ones that read badly - large ones that do) is above 0, the
// size leaning the sum by 2 towards a layout in which the file is whole
// (by 8 towards the large one): a real user's record nearly always has a
// name a pack keeps, bytes that begin no record only now and then, so a
// bad reading says more than a good one.
//
// A large file is taken for compact only where most of its users have
// names no pack keeps while text that reads as names stands at nearly
// every compact position: no single account can bring that about, since
// it writes its own record alone. Reads at most 2 * kLayoutLookSamples + 1
// records; any failure to read answers false.
bool looksCompact(FileHandle users, uint64_t usersSize);

// Whether `users` is a file a pack wrote: its index agrees
// (holdsPackedRecords), or its bytes read as compact records (looksCompact).
bool isPackedUserFile(FileHandle users, uint64_t usersSize, const std::string& indexPath);

// What the look before a pack found "Users" to be.
enum class PackedLook {
  kNotPacked,
  kPacked,          // isPackedUserFile
  kPackOfPrevious,  // holdsPackOfPrevious against `previousPath`
};

// The look a pack and the report make of "Users" (open, of `usersSize`
// bytes): isPackedUserFile, then, where no record of the last pack tells
// its output by its fingerprint (`previousPath` not null: "Users.Old"),
// holdsPackOfPrevious.
PackedLook lookForPackedUsers(FileHandle users, uint64_t usersSize, const std::string& indexPath,
                              const char* previousPath);

}  // namespace winnow
