// Telling which order "Users" is in after a pack: the old order of the
// file that pack read (the old file put back by hand, whatever was changed
// in it since), or another (the packed file, converted back by the board's
// own tools and used since).
//
// The record of a pack keeps a few of the users it dropped: each one's
// position in the old "Users" and a hash of its whole record. In the old
// order those positions still hold those records (a dropped user seldom
// calls again); in the packed order they hold users that were kept, and
// the dropped ones are nowhere. The last-read
// files of the packed order must not be renumbered again beside a "Users"
// in the old order, nor the tag back-ups of users who are back removed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/journal.h"
#include "board/old_new_index.h"
#include "platform/env.h"

namespace winnow {

// Up to journal_format::kMostUserSamples of the users `table` drops, spread evenly over
// them, each with the hash of its whole record (the low 32 bits of its
// XXH64) as `users` (open, the large-layout file the pass read) holds it. Empty when the table
// drops nobody. 0, or the error of a read that failed.
int sampleDroppedUsers(FileHandle users, const OldNewIndex& table, std::vector<UserSample>* out);

// The same of the file at `path`, which must still be the one `read`
// describes, unchanged (kStaleError when it is not).
int sampleDroppedUsers(const std::string& path, const FileState& read, const OldNewIndex& table,
                       std::vector<UserSample>* out);

// Whether the large-layout file at `path` is in the old order of
// `samples`: more than half of their positions hold a record of the
// sampled hash. 0 with *oldOrder, or the error of an open or
// read that failed (an absent file is in no order: 0, false).
int inOldOrder(const std::string& path, const std::vector<UserSample>& samples, bool* oldOrder);

}  // namespace winnow
