// Encoding and decoding of the run journal (see journal.h and
// docs/journal-format.md).
#include "board/journal.h"

#include <zlib.h>

#include <algorithm>

#include "board/journal_format.h"
#include "msgbase/last_read.h"

namespace winnow {
namespace {

using namespace journal_format;

// The running value is fed back into crc32, so the pieces give the same checksum as one call over
// the whole would. Empty input gives zlib's starting value, 0.
uint32_t crcOf(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most a uInt at a time.
  for (size_t at = 0; at < bytes.size();) {
    // The cap of 1 GiB fits a uInt: 2.5 GiB goes through as 1, 1 and 0.5 GiB.
    const size_t n = std::min<size_t>(bytes.size() - at, 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + at), static_cast<uInt>(n));
    at += n;
  }
  return static_cast<uint32_t>(crc);
}

// Collects the fields in call order, with no padding or names between them, so the order of the
// calls is the format. Reader takes the same widths back in the same order.
class Writer {
 public:
  void u16(uint16_t v) { bytes(v, 2); }
  void u32(uint32_t v) { bytes(v, 4); }
  void u64(uint64_t v) { bytes(v, 8); }
  void text(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    out_.append(s);
  }
  std::string finish() {
    // The checksum is worked out before u32 appends it, so it covers everything in front of it and
    // not itself. The string is then moved out, which makes finish the last call on a Writer.
    u32(crcOf(out_));
    return std::move(out_);
  }

 private:
  void bytes(uint64_t v, int n) {
    // Lowest byte first, whatever the byte order of the machine: u32(0x01020304) appends 04 03 02
    // 01.
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  std::string out_;
};

// Reads fields from a view it does not own, so the bytes must outlive it. `at_` never passes the
// end of `in_`, which is why `in_.size() - at_` cannot wrap below zero. Each read tests what is
// left before it moves, and a refused number leaves its target as it was.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool u16(uint16_t* v) { return bytes(v, 2); }
  bool u32(uint32_t* v) { return bytes(v, 4); }
  bool u64(uint64_t* v) { return bytes(v, 8); }
  bool text(std::string* s) {
    uint32_t n = 0;
    // The length is compared with what is left instead of adding it to `at_`, and before assign,
    // so a damaged length neither overflows nor asks for a huge string.
    if (!u32(&n) || n > kMaxTextLength || n > in_.size() - at_) return false;
    s->assign(in_.substr(at_, n));
    at_ += n;
    return true;
  }
  // A count of items of at least `itemBytes` each that the rest can hold.
  bool count(uint32_t* n, size_t itemBytes) {
    // The product is taken in 64 bits. With 4-byte items a count of 0x40000001 would wrap to 4 in
    // 32 bits and pass; here it is 0x100000004 and is refused. The resize calls that follow a
    // count are thereby bounded by the size of the journal itself.
    return u32(n) && uint64_t{*n} * itemBytes <= in_.size() - at_;
  }
  bool atEnd() const { return at_ == in_.size(); }

 private:
  template <typename T>
  bool bytes(T* v, int n) {
    if (in_.size() - at_ < static_cast<size_t>(n)) return false;
    uint64_t value = 0;
    // The cast to uint8_t comes first because char may be signed: a byte FF would otherwise widen
    // to all ones and spoil the higher bytes of the value.
    for (int i = 0; i < n; ++i) value |= uint64_t{static_cast<uint8_t>(in_[at_ + i])} << (8 * i);
    at_ += n;
    *v = static_cast<T>(value);
    return true;
  }
  std::string_view in_;
  size_t at_ = 0;
};

bool fail(std::string* why, const char* text) {
  *why = text;
  return false;
}

}  // namespace

// `i` must be an index of lastRead. The hash is 0 when the journal left the hashes out, as one
// with /K may; such a fingerprint describes the size but no known content.
FileFingerprint RunJournal::renumberedOf(size_t i) const {
  const LastReadReplacement& r = lastRead[i];
  if (!hashed()) return FileFingerprint{r.size, r.crc, 0, false};
  return FileFingerprint{r.size, 0, i < lastReadHashes.size() ? lastReadHashes[i].renumbered : 0,
                         true};
}

FileFingerprint RunJournal::originalOf(size_t i) const {
  const LastReadReplacement& r = lastRead[i];
  if (!hashed()) return FileFingerprint{r.originalSize, 0, 0, false};
  return FileFingerprint{r.originalSize, 0,
                         i < lastReadHashes.size() ? lastReadHashes[i].original : 0, true};
}

// With killBackups set, keepsBackups() is false for the record. The empty table and updateLastRead
// left false let decodeJournal accept it by its early return although readCount may not be 0, and
// the empty hash and tag lists pass there because of killBackups.
RunJournal keptNothingRecord(const RunJournal& j) {
  RunJournal record;
  record.startedAt = j.startedAt;
  record.killBackups = true;
  record.lastReadOutOfStep = j.lastReadOutOfStep;
  record.readCount = j.readCount;
  record.keptCount = j.keptCount;
  record.deletedCount = j.deletedCount;
  record.duplicateCount = j.duplicateCount;
  record.newUsers = j.newUsers;
  record.newIndex = j.newIndex;
  record.switches = j.switches;
  return record;
}

// The order of sections here must match decodeJournal step by step. A field added on this side
// alone would shift the sections after it, or be refused there as bytes after the last section.
std::string encodeJournal(const RunJournal& j) {
  Writer w;
  w.u32(kMagic);
  w.u16(kVersion);
  w.u16(static_cast<uint16_t>(
      (j.killBackups ? kFlagKillBackups : 0) | (j.updateLastRead ? kFlagUpdateLastRead : 0) |
      (j.lastReadOutOfStep ? kFlagLastReadOutOfStep : 0) | (j.switches.quiet ? kFlagQuiet : 0) |
      (j.switches.renumberIds ? kFlagRenumberIds : 0) | (j.staleRecord ? kFlagStaleRecord : 0)));
  w.u64(static_cast<uint64_t>(j.startedAt));
  w.u32(j.readCount);
  w.u32(j.keptCount);
  w.u32(j.deletedCount);
  w.u32(j.duplicateCount);
  // Only size and hash are stored; the CRC-32 of these four is dropped and reads back as 0.
  // operator== does not compare it when `hashed` is true, so the fingerprints still come back
  // equal.
  for (const FileFingerprint* f : {&j.newUsers, &j.newIndex, &j.oldUsers, &j.oldIndex}) {
    w.u64(f->size);
    w.u64(f->hash);
  }
  w.u32(static_cast<uint32_t>(j.switches.maxInactiveDays));
  w.u32(static_cast<uint32_t>(j.switches.maxInactiveMonths));
  w.u32(static_cast<uint32_t>(j.switches.exemptLevel));
  w.u64(j.usersState.identity.device);
  w.u64(j.usersState.identity.inode);
  w.u64(j.usersState.size);
  w.u64(static_cast<uint64_t>(j.usersState.modifiedNs));
  w.u32(static_cast<uint32_t>(j.oldNewIndex.size()));
  // The cast keeps the bits: -1, a dropped user, is stored as FFFFFFFF and turns into -1 again on
  // reading.
  for (int32_t e : j.oldNewIndex) w.u32(static_cast<uint32_t>(e));
  w.u32(static_cast<uint32_t>(j.tagNames.size()));
  for (const std::string& name : j.tagNames) w.text(name);
  w.u32(static_cast<uint32_t>(j.lastRead.size()));
  for (const LastReadReplacement& f : j.lastRead) {
    w.text(f.path);
    w.text(f.temporary);
    w.text(f.link);
    w.u64(f.originalSize);
    w.u64(f.size);
    w.u32(f.crc);
  }
  w.u32(static_cast<uint32_t>(j.skippedLastRead.size()));
  for (const std::string& path : j.skippedLastRead) w.text(path);
  w.u32(static_cast<uint32_t>(j.staleLastReadBackups.size()));
  for (const std::string& path : j.staleLastReadBackups) w.text(path);
  w.u32(static_cast<uint32_t>(j.staleTagBackups.size()));
  for (const std::string& name : j.staleTagBackups) w.text(name);
  // The hashes are a section of their own, not part of each last-read entry, so the entries keep
  // the layout of version 2 and one loop in decodeJournal reads both. They belong to lastRead by
  // index, so the two lists must be kept in the same order.
  w.u32(static_cast<uint32_t>(j.lastReadHashes.size()));
  for (const LastReadHashes& h : j.lastReadHashes) {
    w.u64(h.original);
    w.u64(h.renumbered);
  }
  w.u32(static_cast<uint32_t>(j.tagPrints.size()));
  for (const FileFingerprint& f : j.tagPrints) {
    w.u64(f.size);
    w.u64(f.hash);
  }
  w.u32(static_cast<uint32_t>(j.droppedUsers.size()));
  for (const UserSample& u : j.droppedUsers) {
    w.u32(u.position);
    w.u32(u.recordHash);
  }
  return w.finish();
}

// The journal is built in `j` and moved to *out only at the two successful ends, so a refusal
// leaves *out untouched. The tests go from the outside in: length, magic, version, checksum, then
// the sections, and last whether counts, dropped users and table agree with each other.
bool decodeJournal(std::string_view bytes, RunJournal* out, std::string* why, bool* noMemory) {
  if (noMemory != nullptr) *noMemory = false;
  // The unchecked reads of magic and version and the subtraction of kChecksumSize below rely on
  // this length.
  if (bytes.size() < kMinimumSize) return fail(why, "too short to be a journal");
  Reader r(bytes);
  uint32_t magic = 0;
  uint16_t version = 0;
  r.u32(&magic);
  r.u16(&version);
  if (magic != kMagic) return fail(why, "not a journal (bad magic)");
  // Tested ahead of the checksum, so a journal of a version not read here is reported as that and
  // not as damaged.
  if (version < kOldestVersion || version > kVersion) {
    return fail(why, "a journal of another version");
  }
  // The checksum covers everything before it; nothing else is believed
  // until it matches.
  const std::string_view body = bytes.substr(0, bytes.size() - kChecksumSize);
  Reader tail(bytes.substr(bytes.size() - kChecksumSize));
  uint32_t stored = 0;
  tail.u32(&stored);
  if (crcOf(body) != stored) return fail(why, "bad checksum");

  // A fresh reader over the body alone: the checksum can't be read as a field, and atEnd() means
  // the end of the last section. Magic and version are read again only to step over them.
  Reader b(body);
  RunJournal j;
  j.version = version;
  uint16_t flags = 0;
  uint64_t started = 0;
  b.u32(&magic);
  b.u16(&version);
  if (!b.u16(&flags) || !b.u64(&started) || !b.u32(&j.readCount) || !b.u32(&j.keptCount) ||
      !b.u32(&j.deletedCount) || !b.u32(&j.duplicateCount)) {
    return fail(why, "truncated header");
  }
  const bool second = version >= 2;
  const bool hashed = version >= kFirstHashedVersion;
  // A fingerprint of the header: size and CRC-32 before version 3, size
  // and hash since.
  auto fingerprint = [&b, hashed](FileFingerprint* f) {
    // The flag is set along with the value, so later comparisons pick the digest that was really
    // stored. The field takes 16 bytes with a hash and 12 with a CRC-32.
    f->hashed = hashed;
    return b.u64(&f->size) && (hashed ? b.u64(&f->hash) : b.u32(&f->crc));
  };
  if (!fingerprint(&j.newUsers) || !fingerprint(&j.newIndex)) {
    return fail(why, "truncated header");
  }
  // An unknown bit may stand for something the run must do, so the journal is refused rather than
  // followed without it. Version 1 is held to its own set of flags.
  if ((flags & ~(second ? kKnownFlags : kKnownFlagsV1)) != 0) return fail(why, "unknown flags");
  j.killBackups = (flags & kFlagKillBackups) != 0;
  j.updateLastRead = (flags & kFlagUpdateLastRead) != 0;
  j.lastReadOutOfStep = (flags & kFlagLastReadOutOfStep) != 0;
  j.switches.quiet = (flags & kFlagQuiet) != 0;
  j.switches.renumberIds = (flags & kFlagRenumberIds) != 0;
  j.staleRecord = (flags & kFlagStaleRecord) != 0;
  j.startedAt = static_cast<int64_t>(started);
  j.trustRecord = second;
  if (second) {
    uint32_t days = 0, months = 0, exempt = 0;
    uint64_t modified = 0;
    if (!fingerprint(&j.oldUsers) || !fingerprint(&j.oldIndex) || !b.u32(&days) ||
        !b.u32(&months) || !b.u32(&exempt) || !b.u64(&j.usersState.identity.device) ||
        !b.u64(&j.usersState.identity.inode) || !b.u64(&j.usersState.size) || !b.u64(&modified)) {
      return fail(why, "truncated header");
    }
    j.usersState.modifiedNs = static_cast<int64_t>(modified);
    j.switches.maxInactiveDays = static_cast<int32_t>(days);
    j.switches.maxInactiveMonths = static_cast<int32_t>(months);
    j.switches.exemptLevel = static_cast<int32_t>(exempt);
  }

  uint32_t n = 0;
  if (!b.count(&n, kEntrySize)) return fail(why, "truncated table");
  if (!j.oldNewIndex.allocate(n)) {
    if (noMemory != nullptr) *noMemory = true;
    return fail(why, "no memory for the table");
  }
  for (int32_t& e : j.oldNewIndex) {
    uint32_t v = 0;
    // The result needs no test: count() has made sure that all `n` entries are there.
    b.u32(&v);
    e = static_cast<int32_t>(v);
  }
  if (!b.count(&n, kTextLengthSize)) return fail(why, "truncated tag names");
  j.tagNames.resize(n);
  for (std::string& name : j.tagNames) {
    if (!b.text(&name)) return fail(why, "truncated tag names");
  }
  // The least an entry can take, with its texts empty: the length fields of path and temporary,
  // and from version 2 on the further fields.
  if (!b.count(&n, 2 * kTextLengthSize + (second ? kLastReadVersion2FieldsSize : 0))) {
    return fail(why, "truncated last-read files");
  }
  j.lastRead.resize(n);
  for (LastReadReplacement& f : j.lastRead) {
    if (!b.text(&f.path) || !b.text(&f.temporary)) return fail(why, "truncated last-read files");
    if (second &&
        (!b.text(&f.link) || !b.u64(&f.originalSize) || !b.u64(&f.size) || !b.u32(&f.crc))) {
      return fail(why, "truncated last-read files");
    }
  }
  if (!b.count(&n, kTextLengthSize)) return fail(why, "truncated skipped last-read files");
  j.skippedLastRead.resize(n);
  for (std::string& path : j.skippedLastRead) {
    if (!b.text(&path)) return fail(why, "truncated skipped last-read files");
  }
  if (second) {
    if (!b.count(&n, kTextLengthSize)) return fail(why, "truncated stale back-ups");
    j.staleLastReadBackups.resize(n);
    for (std::string& path : j.staleLastReadBackups) {
      if (!b.text(&path)) return fail(why, "truncated stale back-ups");
    }
    if (!b.count(&n, kTextLengthSize)) return fail(why, "truncated stale back-ups");
    j.staleTagBackups.resize(n);
    for (std::string& name : j.staleTagBackups) {
      if (!b.text(&name)) return fail(why, "truncated stale back-ups");
    }
  }
  if (hashed) {
    // Every file the undo puts back and every file the pack left has its
    // fingerprint; only a pack with /K, which keeps nothing, may leave
    // them out.
    if (!b.count(&n, kLastReadHashesSize)) return fail(why, "truncated fingerprints");
    // For 3 last-read files there must be 3 pairs of hashes, or none with /K; 2 are refused.
    // renumberedOf and originalOf look a pair up by the index of its file, so a shorter list would
    // leave files without a digest.
    if (n != j.lastRead.size() && !(n == 0 && j.killBackups)) {
      return fail(why, "fingerprints that do not fit the last-read files");
    }
    j.lastReadHashes.resize(n);
    for (LastReadHashes& h : j.lastReadHashes) {
      b.u64(&h.original);
      b.u64(&h.renumbered);
    }
    if (!b.count(&n, kTagPrintSize)) return fail(why, "truncated fingerprints");
    if (n != j.tagNames.size() && !(n == 0 && j.killBackups)) {
      return fail(why, "fingerprints that do not fit the tags");
    }
    j.tagPrints.resize(n);
    for (FileFingerprint& f : j.tagPrints) {
      b.u64(&f.size);
      b.u64(&f.hash);
    }
    if (!b.count(&n, kUserSampleSize) || n > kMostUserSamples) {
      return fail(why, "truncated dropped users");
    }
    j.droppedUsers.resize(n);
    for (UserSample& u : j.droppedUsers) {
      b.u32(&u.position);
      b.u32(&u.recordHash);
    }
  }
  // Leftover bytes mean that the sections were not laid out as read here, even though the checksum
  // matched.
  if (!b.atEnd()) return fail(why, "bytes after the last section");

  // The counts must describe the table, or the report of the completed run
  // and the renumbering would disagree with it. Without a table the
  // last-read files do not follow at all.
  if (uint64_t{j.keptCount} + j.deletedCount != j.readCount || j.duplicateCount > j.deletedCount) {
    return fail(why, "counts that do not add up");
  }
  // A dropped user lies among the records read, and the table, where
  // there is one, drops it.
  for (const UserSample& u : j.droppedUsers) {
    // With the table 0, -1, 1 a sample at position 1 passes and one at position 0 is refused. The
    // table's length has not been compared with readCount yet, so the position is tested against
    // it before it is used as an index.
    if (u.position >= j.readCount || (!j.oldNewIndex.empty() && u.position < j.oldNewIndex.size() &&
                                      j.oldNewIndex[u.position] != -1)) {
      return fail(why, "a dropped user that the table keeps");
    }
  }
  // A run whose last-read files do not follow has no table to check and ends here. An empty table
  // with updateLastRead set goes on, and passes the next test only when readCount is 0.
  if (j.oldNewIndex.empty() && !j.updateLastRead) {
    if (!j.lastRead.empty()) return fail(why, "last-read files without a table");
    *out = std::move(j);
    return true;
  }
  // The same check the renumbering makes of the run's own table; a
  // journal's table holds exactly one entry per record read.
  if (j.oldNewIndex.size() != j.readCount) return fail(why, "table does not fit the counts");
  switch (checkNewPositions(j.oldNewIndex.view(j.readCount, j.keptCount))) {
    case PositionsCheck::kFit:
      break;
    case PositionsCheck::kOutOfOrder:
      return fail(why, "table out of order");
    case PositionsCheck::kUnfit:
      return fail(why, "table does not fit the counts");
  }
  *out = std::move(j);
  return true;
}

}  // namespace winnow
