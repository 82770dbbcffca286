// The order of "Users" told by the dropped users a record keeps (see
// user_order.h).
#include "board/user_order.h"

#include <cerrno>

#include "pack/user_record.h"
#include "platform/hash64.h"
#include "platform/scoped.h"

namespace winnow {
namespace {

// The hash of the whole record at `position` of the large-layout file
// `users` (the low 32 bits of its XXH64); *there false when the file ends
// before the record does.
int recordHashAt(FileHandle users, uint32_t position, uint32_t* hash, bool* there) {
  UserRecord record;
  size_t got = 0;
  const uint64_t offset = uint64_t{position} * kUserRecordSize;
  if (const int rc = env()->readAt(users, offset, record.bytes, sizeof record.bytes, &got)) {
    return rc;
  }
  *there = got == sizeof record.bytes;
  if (*there) *hash = static_cast<uint32_t>(hash64(record.bytes, sizeof record.bytes));
  return 0;
}

}  // namespace

int sampleDroppedUsers(FileHandle users, const OldNewIndex& table, std::vector<UserSample>* out) {
  out->clear();
  uint64_t dropped = 0;
  for (const int32_t entry : table) dropped += entry == -1 ? 1 : 0;
  if (dropped == 0) return 0;
  const uint64_t most = journal_format::kMostUserSamples;
  const uint64_t wanted = dropped < most ? dropped : most;
  // The k-th sample is the dropped user numbered k * dropped / wanted.
  uint64_t seen = 0;
  uint64_t next = 0;
  for (uint32_t position = 0; position < table.size() && out->size() < wanted; ++position) {
    if (table[position] != -1) continue;
    if (seen++ != next * dropped / wanted) continue;
    ++next;
    UserSample sample{position, 0};
    bool there = false;
    if (const int rc = recordHashAt(users, position, &sample.recordHash, &there); rc != 0)
      return rc;
    if (!there) return EIO;  // the file the pass read ends before its records
    out->push_back(sample);
  }
  return 0;
}

int sampleDroppedUsers(const std::string& path, const FileState& read, const OldNewIndex& table,
                       std::vector<UserSample>* out) {
  ScopedFile users;
  if (const int rc = env()->openReadOnly(path, users.out()); rc != 0) return rc;
  FileState now;
  if (const int rc = env()->fileState(users.get(), &now); rc != 0) return rc;
  if (!now.sameFileUnchanged(read)) return kStaleError;
  return sampleDroppedUsers(users.get(), table, out);
}

int inOldOrder(const std::string& path, const std::vector<UserSample>& samples, bool* oldOrder) {
  *oldOrder = false;
  if (samples.empty()) return 0;
  ScopedFile users;
  if (const int rc = env()->openReadOnly(path, users.out()); rc != 0) return rc == ENOENT ? 0 : rc;
  size_t matching = 0;
  for (const UserSample& sample : samples) {
    uint32_t hash = 0;
    bool there = false;
    if (const int rc = recordHashAt(users.get(), sample.position, &hash, &there); rc != 0)
      return rc;
    if (there && hash == sample.recordHash) ++matching;
  }
  *oldOrder = 2 * matching > samples.size();
  return 0;
}

}  // namespace winnow
