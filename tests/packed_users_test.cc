// The look that tells a "Users" a pack wrote already from a large-layout
// one: never a large file, whatever its size, trailing piece, bytes or the
// index beside it (the board's own, the one a pack of that file writes, or
// both mixed); always the output of a pack with the index it wrote. And the
// look by the "Users.Old" the last pack kept, whatever index is beside.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "btree/bplus.h"
#include "index/name_keys.h"
#include "pack/packed_users.h"
#include "pack/retention.h"
#include "pack/user_record.h"
#include "support/board_fixture.h"
#include "support/process.h"

namespace winnow {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Many small indexes are written and flushed: in memory where the host
// has a memory file system, the test spends no time waiting for the disk.
std::string scratchBase() { return testing::fileExists("/dev/shm") ? "/dev/shm" : ""; }

const std::string kSampleBoard = std::string(WINNOW_BINARY_DIR) + "/src/tools/winnow-sample-board";

// One index entry: a NameKey and its value.
struct Entry {
  std::string key;
  uint32_t value;
};

std::string keyOf(std::string_view text) {
  char key[kNameKeyLength + 1];
  formNameKey(text, key);
  return key;
}

// Writes an index in our format holding `entries`; of two entries with the
// same key the first is filed, as the library refuses the second.
void writeIndex(const std::string& path, const std::vector<Entry>& entries) {
  BHandle lib = INITBPLUS();
  ASSERT_NE(lib, 0u);
  BHandle index = MAKEINDEX(lib, path.c_str(), 0);
  BHandle key = INITKEY(lib);
  ASSERT_NE(index, 0u);
  ASSERT_NE(key, 0u);
  for (const Entry& e : entries) {
    SETKEY(key, e.key.c_str());
    SETRECORDOFFSET(key, e.value);
    ADDKEY(lib, key, index);
  }
  DEINITKEY(lib, key);
  ASSERT_EQ(CLOSEINDEX(lib, index), 1);
  DEINITBPLUS(lib);
}

// The answer of the look for the "Users" in `dir` beside this index.
bool lookWith(const TempDir& dir, const std::vector<Entry>& index) {
  std::remove(dir.file("User.Name.Index").c_str());
  writeIndex(dir.file("User.Name.Index"), index);
  return fileHoldsPackedRecords(dir.file("Users"), dir.file("User.Name.Index"));
}

bool looksPacked(const TempDir& dir, const std::string& users, const std::vector<Entry>& index) {
  writeFile(dir.file("Users"), users);
  return lookWith(dir, index);
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

// The board's own index of a large file: every record's name and alias at
// the record's offset, the record after the last whole one included (the
// board may have filed a user whose record a crash cut short).
std::vector<Entry> boardIndex(const std::string& large) {
  std::vector<Entry> out;
  for (size_t at0 = 0; at0 < large.size(); at0 += kUserRecordSize) {
    UserRecord r{};
    std::memcpy(r.bytes, large.data() + at0, std::min(kUserRecordSize, large.size() - at0));
    if (!realNameOf(r).empty()) out.push_back({keyOf(realNameOf(r)), static_cast<uint32_t>(at0)});
    if (!handleOf(r).empty()) out.push_back({keyOf(handleOf(r)), static_cast<uint32_t>(at0)});
  }
  return out;
}

// What a pack that keeps every user it can writes from a large file: the
// compact records and the index, as the pass files them.
struct Packed {
  std::string users;
  std::vector<Entry> index;
};
Packed packKeepingAll(const std::string& large) {
  Packed out;
  std::set<std::string> held;
  auto holds = [&](const std::string& k) { return held.count(k) != 0; };
  for (size_t off = 0; off + kUserRecordSize <= large.size(); off += kUserRecordSize) {
    UserRecord r;
    std::memcpy(r.bytes, large.data() + off, kUserRecordSize);
    if (r.bytes[0] < 'A' || isInvalidName(r.bytes)) continue;
    const std::string name = keyOf(realNameOf(r));
    if (holds(name)) continue;
    CompactUserRecord c;
    convertUserRecord(r, c);
    const uint32_t offset = static_cast<uint32_t>(out.users.size());
    held.insert(name);
    out.index.push_back({name, offset});
    std::string_view alias = handleOf(c);
    if (!alias.empty() && !sameIgnoringCase(alias, realNameOf(c))) {
      const std::string k = keyOf(alias);
      if (isInvalidName(c.bytes + field::kHandle) || holds(k)) {
        std::memset(c.bytes + field::kHandle, 0, field::kNameSize);
        std::memcpy(c.bytes + field::kHandle, c.bytes, realNameOf(c).size());
      } else {
        held.insert(k);
        out.index.push_back({k, offset});
      }
    }
    out.users.append(reinterpret_cast<const char*>(c.bytes), kCompactUserRecordSize);
  }
  return out;
}

std::vector<Entry> joined(std::vector<Entry> a, const std::vector<Entry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The trailing pieces to try after `whole` records of a full file: none,
// the shortest and the longest, and every length that makes the size a
// multiple of 1266, the only sizes the look goes on with.
std::vector<size_t> trailingLengths(size_t whole) {
  std::vector<size_t> out = {0, 1, kUserRecordSize - 1};
  const size_t rest = whole * kUserRecordSize % kCompactUserRecordSize;
  for (size_t t = (kCompactUserRecordSize - rest) % kCompactUserRecordSize; t < kUserRecordSize;
       t += kCompactUserRecordSize) {
    out.push_back(t);
  }
  return out;
}

// The "Users" of a generated sample board.
std::string sampleUsers(const TempDir& dir, uint32_t users, uint64_t seed) {
  const std::string board = dir.file("sample-" + std::to_string(seed));
  auto r = testing::runProgram(kSampleBoard,
                               {board, "--users", std::to_string(users), "--bases", "1", "--seed",
                                std::to_string(seed), "--now", "1700000000"},
                               dir.path());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return readFile(board + "/Users");
}

TEST(PackedUsersLook, NoSampleBoardOfAnySizeIsTakenForPacked) {
  TempDir dir(scratchBase());
  // Every size up to 300 records, then around the sizes that are multiples
  // of both record sizes (211 large records, 585 compact ones).
  std::vector<uint32_t> sizes;
  for (uint32_t n = 0; n <= 300; ++n) sizes.push_back(n);
  for (uint32_t n : {421u, 422u, 423u, 632u, 633u, 634u}) sizes.push_back(n);
  int looked = 0;
  for (uint64_t seed : {1, 7, 42, 1999}) {
    const std::string full = sampleUsers(dir, sizes.back() + 1, seed);
    ASSERT_EQ(full.size(), (sizes.back() + 1) * kUserRecordSize);
    for (uint32_t whole : sizes) {
      const std::string records = full.substr(0, whole * kUserRecordSize);
      const Packed pack = packKeepingAll(records);
      for (size_t t : trailingLengths(whole)) {
        // The piece a crash leaves: the start of the next user's record.
        const std::string large = records + full.substr(whole * kUserRecordSize, t);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(whole) +
                     " records and " + std::to_string(t) + " bytes");
        if (large.size() % kCompactUserRecordSize != 0) {
          // Refused by its size alone, before any read.
          EXPECT_FALSE(holdsPackedRecords(kNoFile, large.size(), dir.file("User.Name.Index")));
          continue;
        }
        ++looked;
        const std::vector<Entry> board = boardIndex(large);
        writeFile(dir.file("Users"), large);
        EXPECT_FALSE(lookWith(dir, board));
        EXPECT_FALSE(lookWith(dir, pack.index));
        EXPECT_FALSE(lookWith(dir, joined(pack.index, board)));
        EXPECT_FALSE(lookWith(dir, joined(board, pack.index)));
      }
      // The control: what the pack wrote from the same records is packed.
      EXPECT_EQ(looksPacked(dir, pack.users, pack.index),
                pack.users.size() >= 2 * kCompactUserRecordSize)
          << "seed " << seed << ", " << whole << " records";
    }
  }
  EXPECT_GT(looked, 4 * 600);
}

// The worst a hostile hand can do to the bytes: a large file that is byte
// for byte a packed file, names at every compact position included. Only
// the index beside it can tell, and neither the board's index of those
// bytes nor the one a pack of them writes lets it pass.
TEST(PackedUsersLook, PackedBytesReadAsLargeFilePassOnlyWithTheirOwnIndex) {
  TempDir dir;
  const std::string full = sampleUsers(dir, 1800, 5);
  for (uint32_t whole : {2u, 3u, 10u, 211u, 212u, 500u, 585u, 586u, 1000u, 1800u}) {
    const Packed first = packKeepingAll(full.substr(0, whole * kUserRecordSize));
    const std::string& bytes = first.users;
    SCOPED_TRACE(std::to_string(bytes.size() / kCompactUserRecordSize) + " compact records");
    ASSERT_GE(bytes.size(), 2 * kCompactUserRecordSize);
    EXPECT_TRUE(looksPacked(dir, bytes, first.index));
    const std::vector<Entry> board = boardIndex(bytes);
    const Packed again = packKeepingAll(bytes);
    EXPECT_FALSE(looksPacked(dir, bytes, board));
    EXPECT_FALSE(looksPacked(dir, bytes, again.index));
    EXPECT_FALSE(looksPacked(dir, bytes, joined(again.index, board)));
    EXPECT_FALSE(looksPacked(dir, bytes, joined(board, again.index)));
  }
}

// A hostile large file that agrees with its own pack as far as it can: every
// user's name stands also at that user's compact position, so the index a
// pack of it writes sends each of those names to the right offset, and the
// board's index sends them to their large offsets. The file still holds
// fewer records than its size in compact records needs.
TEST(PackedUsersLook, LargeFileWithNamesPlantedAtCompactPositionsIsNotTakenForPacked) {
  TempDir dir(scratchBase());
  int forgedPasses = 0;
  for (uint32_t whole : {1u, 2u, 3u, 5u, 60u, 211u, 212u, 422u}) {
    for (size_t t : trailingLengths(whole)) {
      std::string large(whole * kUserRecordSize + t, '\0');
      auto plant = [&](size_t offset, const std::string& name) {
        if (offset + field::kNameSize > large.size()) return;
        std::memset(large.data() + offset, 0, field::kNameSize);
        std::memcpy(large.data() + offset, name.data(), name.size());
      };
      const size_t positions = large.size() / kCompactUserRecordSize;
      // Names at every compact position first, then the users' own names
      // at their record starts, and those again at the compact position of
      // the same number, where the pack files them.
      for (size_t n = 0; n < positions; ++n)
        plant(n * kCompactUserRecordSize, "Plant " + std::to_string(n));
      for (size_t m = 0; m <= whole; ++m) plant(m * kUserRecordSize, "User " + std::to_string(m));
      for (size_t m = 0; m <= whole; ++m)
        plant(m * kCompactUserRecordSize, "User " + std::to_string(m));
      SCOPED_TRACE(std::to_string(whole) + " records and " + std::to_string(t) + " bytes");
      const Packed pack = packKeepingAll(large);
      const std::vector<Entry> board = boardIndex(large);
      // Every name at a compact position, filed there: what no board and no
      // pack of this file writes, and the only index that lets it pass.
      std::vector<Entry> forged;
      for (size_t n = 0; n < positions; ++n) {
        UserRecord r{};
        std::memcpy(r.bytes, large.data() + n * kCompactUserRecordSize, field::kNameSize);
        forged.push_back({keyOf(realNameOf(r)), static_cast<uint32_t>(n * kCompactUserRecordSize)});
      }
      writeFile(dir.file("Users"), large);
      EXPECT_FALSE(lookWith(dir, board));
      EXPECT_FALSE(lookWith(dir, pack.index));
      EXPECT_FALSE(lookWith(dir, joined(pack.index, board)));
      EXPECT_FALSE(lookWith(dir, joined(board, pack.index)));
      std::set<std::string> keys;
      for (const Entry& e : forged) keys.insert(e.key);
      if (large.size() % kCompactUserRecordSize == 0 && positions >= 2 &&
          keys.size() == forged.size()) {
        ++forgedPasses;
        EXPECT_TRUE(lookWith(dir, forged));
      }
    }
  }
  EXPECT_GT(forgedPasses, 5);
}

// The parts of the test, each failing on its own: an index of another
// format, one the wrong size for the file, a record at a sampled position
// that no pack writes, and an index value one record off.
TEST(PackedUsersLook, EachConditionIsNeeded) {
  TempDir dir;
  const std::string full = sampleUsers(dir, 400, 3);
  const Packed p = packKeepingAll(full);
  const size_t records = p.users.size() / kCompactUserRecordSize;
  ASSERT_GT(records, 20u);
  ASSERT_TRUE(looksPacked(dir, p.users, p.index));

  // Too few entries for the records: the index of a smaller pack.
  std::vector<Entry> fewer;
  for (const Entry& e : p.index) {
    if (e.value < (records - 1) * kCompactUserRecordSize) fewer.push_back(e);
  }
  EXPECT_FALSE(looksPacked(dir,
                           p.users.substr(0, (records - 1) * kCompactUserRecordSize) +
                               std::string(kCompactUserRecordSize, 'Z'),
                           p.index));
  EXPECT_FALSE(looksPacked(dir, p.users, fewer));
  // Too many: more than a name and an alias per record.
  std::vector<Entry> more = p.index;
  for (size_t i = 0; more.size() <= 2 * records; ++i) {
    more.push_back({keyOf("Extra " + std::to_string(i)), 0});
  }
  EXPECT_FALSE(looksPacked(dir, p.users, more));
  // A trailing piece, or a file one byte short.
  EXPECT_FALSE(looksPacked(dir, p.users + "x", p.index));
  EXPECT_FALSE(looksPacked(dir, p.users.substr(0, p.users.size() - 1), p.index));
  // One record and none.
  const Packed one = packKeepingAll(full.substr(0, kUserRecordSize));
  ASSERT_EQ(one.users.size(), kCompactUserRecordSize);
  EXPECT_FALSE(looksPacked(dir, one.users, one.index));
  EXPECT_FALSE(looksPacked(dir, "", {}));

  // A name that no pack keeps at each of the always-sampled positions.
  for (size_t n : {size_t{0}, size_t{1}, records - 2, records - 1}) {
    for (const char* bad : {"", "9Lives", "Tab\tName"}) {
      std::string users = p.users;
      std::memset(users.data() + n * kCompactUserRecordSize, 0, field::kNameSize);
      std::memcpy(users.data() + n * kCompactUserRecordSize, bad, std::strlen(bad));
      EXPECT_FALSE(looksPacked(dir, users, p.index)) << "position " << n << " '" << bad << "'";
    }
    // The index sends the name one record further.
    std::vector<Entry> shifted = p.index;
    for (Entry& e : shifted) {
      if (e.value == n * kCompactUserRecordSize) e.value += kCompactUserRecordSize;
    }
    EXPECT_FALSE(looksPacked(dir, p.users, shifted)) << "position " << n;
  }

  // An index in another format, or none.
  writeFile(dir.file("Users"), p.users);
  writeFile(dir.file("User.Name.Index"), "an index written by another program");
  EXPECT_FALSE(fileHoldsPackedRecords(dir.file("Users"), dir.file("User.Name.Index")));
  EXPECT_FALSE(fileHoldsPackedRecords(dir.file("Users"), dir.file("No.Such.Index")));
}

// Real runs: the file and index every run leaves behind are recognised
// whenever it kept two users or more, whatever the options.
TEST(PackedUsersLook, EveryRunsOutputIsTakenForPacked) {
  TempDir dir;
  const std::vector<std::vector<std::string>> optionSets = {
      {"/D365", "/E50"}, {"/Q"}, {"/R", "/M6"}, {"/K", "/D30", "/Q"}};
  int recognised = 0;
  for (uint32_t users : {1u, 2u, 3u, 7u, 40u, 211u, 300u, 585u, 700u}) {
    for (size_t o = 0; o < optionSets.size(); ++o) {
      const std::string board = dir.file("run-" + std::to_string(users) + "-" + std::to_string(o));
      auto made = testing::runProgram(kSampleBoard,
                                      {board, "--users", std::to_string(users), "--bases", "2",
                                       "--seed", std::to_string(users + o)},
                                      dir.path());
      ASSERT_EQ(made.exitCode, 0) << made.err;
      auto run = testing::runProgram(WINNOW_BINARY, optionSets[o], board,
                                     {{"XMSG", testing::kUnset}, {"XXMSG", testing::kUnset}});
      ASSERT_EQ(run.exitCode, 0) << run.out;
      const uint64_t size = readFile(board + "/Users").size();
      ASSERT_EQ(size % kCompactUserRecordSize, 0u);
      const bool packed = fileHoldsPackedRecords(board + "/Users", board + "/User.Name.Index");
      EXPECT_EQ(packed, size >= 2 * kCompactUserRecordSize) << users << " users, options " << o;
      recognised += packed;
      // The back-up the run kept is large and never refused.
      if (testing::fileExists(board + "/Users.Old")) {
        EXPECT_FALSE(fileHoldsPackedRecords(board + "/Users.Old", board + "/User.Old.Name.Index"));
        EXPECT_FALSE(fileHoldsPackedRecords(board + "/Users.Old", board + "/User.Name.Index"));
      }
    }
  }
  EXPECT_GT(recognised, 20);
}

// The look at the bytes alone, for `bytes` written as the file at `path`.
bool compactLook(const std::string& path, const std::string& bytes) {
  writeFile(path, bytes);
  FileHandle file = kNoFile;
  if (env()->openReadOnly(path, &file) != 0) return false;
  uint64_t size = 0;
  const bool compact = env()->fileSize(file, &size) == 0 && looksCompact(file, size);
  env()->close(file);
  return compact;
}

std::string compactRecordOf(const UserRecord& large) {
  CompactUserRecord c;
  convertUserRecord(large, c);
  return std::string(reinterpret_cast<const char*>(c.bytes), kCompactUserRecordSize);
}

// A packed file the board went on using is still packed by its bytes:
// users appended (as the board writes them, compact), removed, changed,
// and a record torn by a crash at the end; any mix of these.
TEST(CompactLook, APackedFileTheBoardChangedIsPacked) {
  TempDir dir(scratchBase());
  const std::string path = dir.file("Users");
  const std::string newcomer =
      compactRecordOf(testing::makeUser("Newcomer Quill", "Quill", "Leeds, UK", 10));
  const std::string other = compactRecordOf(testing::makeUser("Olive Otter", "", "Oslo, NO", 20));
  int looked = 0;
  for (uint64_t seed : {2, 13}) {
    const std::string full = sampleUsers(dir, 2000, seed);
    for (uint32_t users : {3u, 8u, 40u, 211u, 212u, 585u, 700u, 2000u}) {
      const Packed p = packKeepingAll(full.substr(0, users * kUserRecordSize));
      const size_t n = p.users.size() / kCompactUserRecordSize;
      SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(n) + " compact records");
      ASSERT_GE(n, 2u);
      auto record = [&](size_t i) {
        return p.users.substr(i * kCompactUserRecordSize, kCompactUserRecordSize);
      };
      std::vector<std::pair<std::string, std::string>> variants = {
          {"as packed", p.users},
          {"one appended", p.users + newcomer},
          {"two appended", p.users + newcomer + other},
          {"the last removed", p.users.substr(0, (n - 1) * kCompactUserRecordSize)},
          {"the first removed", p.users.substr(kCompactUserRecordSize)},
          {"one in the middle removed", p.users.substr(0, n / 2 * kCompactUserRecordSize) +
                                            p.users.substr((n / 2 + 1) * kCompactUserRecordSize)},
          {"the last replaced", p.users.substr(0, (n - 1) * kCompactUserRecordSize) + other},
          {"the first two swapped",
           record(1) + record(0) + p.users.substr(2 * kCompactUserRecordSize)},
      };
      // A record changed in place: another name, location and level.
      std::string changed = p.users;
      std::memcpy(changed.data() + n / 3 * kCompactUserRecordSize, other.data(),
                  kCompactUserRecordSize);
      variants.push_back({"one changed", changed});
      for (size_t t : {size_t{1}, size_t{100}, kCompactUserRecordSize - 1}) {
        variants.push_back(
            {"a torn tail of " + std::to_string(t), p.users + newcomer.substr(0, t)});
        variants.push_back({"one appended and a torn tail of " + std::to_string(t),
                            p.users + other + newcomer.substr(0, t)});
      }
      for (const auto& [what, bytes] : variants) {
        if (bytes.size() < kCompactUserRecordSize) continue;
        ++looked;
        EXPECT_TRUE(compactLook(path, bytes)) << what;
      }
    }
  }
  EXPECT_GT(looked, 200);
}

// One compact record, the whole of a packed board of one user, is packed;
// with a torn second one too. A blank file or a piece of one is not.
TEST(CompactLook, OneCompactRecordAloneIsPacked) {
  TempDir dir;
  const std::string path = dir.file("Users");
  const std::string one = compactRecordOf(testing::makeUser("Gina Gray", "", "Boise, ID", 10));
  EXPECT_TRUE(compactLook(path, one));
  EXPECT_TRUE(compactLook(path, one + one.substr(0, 600)));
  const Packed p = packKeepingAll(sampleUsers(dir, 1, 3));
  ASSERT_EQ(p.users.size(), kCompactUserRecordSize);
  EXPECT_TRUE(compactLook(path, p.users));
  EXPECT_FALSE(compactLook(path, ""));
  EXPECT_FALSE(compactLook(path, one.substr(0, kCompactUserRecordSize - 1)));
  EXPECT_FALSE(compactLook(path, std::string(kCompactUserRecordSize, '\0')));
}

// No sample board is packed by its bytes, at any size, whole or with the
// piece of a record a crash leaves at its end, that holds a user.
TEST(CompactLook, NoSampleBoardOfAnySizeWithOrWithoutATornTailIsPacked) {
  TempDir dir(scratchBase());
  const std::string path = dir.file("Users");
  std::vector<uint32_t> sizes;
  for (uint32_t n = 0; n <= 240; ++n) sizes.push_back(n);
  for (uint32_t n : {421u, 422u, 423u, 585u, 586u, 632u, 633u, 634u, 1000u, 2000u})
    sizes.push_back(n);
  int looked = 0;
  for (uint64_t seed : {1, 42, 1999}) {
    const std::string full = sampleUsers(dir, sizes.back() + 1, seed);
    for (uint32_t whole : sizes) {
      const std::string records = full.substr(0, whole * kUserRecordSize);
      for (size_t t :
           {size_t{0}, size_t{1}, size_t{100}, kCompactUserRecordSize - 1, kCompactUserRecordSize,
            kCompactUserRecordSize + 1, 2 * kCompactUserRecordSize, kUserRecordSize - 1}) {
        const std::string large = records + full.substr(whole * kUserRecordSize, t);
        if (large.empty()) continue;
        // Without a whole record, the first 1266 bytes of one, torn or not
        // a byte further, are the very bytes of a board of one compact
        // user (above): no look can tell them apart, and a pack of them as
        // large records would keep nothing.
        if (whole == 0 && t >= kCompactUserRecordSize && t < 2 * kCompactUserRecordSize) continue;
        ++looked;
        EXPECT_FALSE(compactLook(path, large))
            << "seed " << seed << ", " << whole << " records and " << t << " bytes";
      }
    }
  }
  EXPECT_GT(looked, 3 * 250 * 7);
}

// The look for the file the last run wrote from "Users.Old", by paths.
bool packOfPrevious(const std::string& users, const std::string& previous) {
  FileHandle file = kNoFile;
  if (env()->openReadOnly(users, &file) != 0) return false;
  uint64_t size = 0;
  const bool packed =
      env()->fileSize(file, &size) == 0 && holdsPackOfPrevious(file, size, previous);
  env()->close(file);
  return packed;
}

// The file a run wrote is known by the "Users.Old" it kept, whatever index
// lies beside it; no large file is, not even one whose size is a whole
// number of compact records and which is much smaller than "Users.Old",
// nor a packed file with one byte changed.
TEST(PackOfPreviousLook, TheLastRunsOutputIsKnownByUsersOldAndNoLargeFileIs) {
  TempDir dir;
  for (uint32_t users : {1u, 3u, 211u, 700u}) {
    SCOPED_TRACE(std::to_string(users) + " users");
    const std::string board = dir.file("run-" + std::to_string(users));
    auto made = testing::runProgram(
        kSampleBoard,
        {board, "--users", std::to_string(users), "--bases", "1", "--seed", std::to_string(users)},
        dir.path());
    ASSERT_EQ(made.exitCode, 0) << made.err;
    auto run = testing::runProgram(WINNOW_BINARY, {"/D365", "/E50", "/Q"}, board,
                                   {{"XMSG", testing::kUnset}, {"XXMSG", testing::kUnset}});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    const std::string packed = readFile(board + "/Users");
    EXPECT_EQ(packOfPrevious(board + "/Users", board + "/Users.Old"), !packed.empty());
    EXPECT_FALSE(packOfPrevious(board + "/Users.Old", board + "/Users.Old"));
    if (packed.empty()) continue;
    std::string changed = packed;
    changed.back() = static_cast<char>(changed.back() ^ 1);
    writeFile(dir.file("changed"), changed);
    EXPECT_FALSE(packOfPrevious(dir.file("changed"), board + "/Users.Old"));
  }
  // 211 large records are 585 compact pieces, fewer than the 700 records of
  // the previous file: the look reads on, and finds no match, neither in
  // the first records of that very file nor in those of another board.
  const std::string previous = dir.file("run-700") + "/Users.Old";
  const std::string own = readFile(previous).substr(0, 211 * kUserRecordSize);
  ASSERT_EQ(own.size() % kCompactUserRecordSize, 0u);
  writeFile(dir.file("own"), own);
  EXPECT_FALSE(packOfPrevious(dir.file("own"), previous));
  const std::string large = sampleUsers(dir, 700, 9).substr(0, 211 * kUserRecordSize);
  ASSERT_EQ(large.size() % kCompactUserRecordSize, 0u);
  writeFile(dir.file("large"), large);
  EXPECT_FALSE(packOfPrevious(dir.file("large"), previous));
}

}  // namespace
}  // namespace winnow
