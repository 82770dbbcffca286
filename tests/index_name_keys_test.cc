// Name keys (nameHash, formNameKey) as a table of known answers, and
// fileUserKeys filing users through the real index library: each of its four
// results and the edge cases of names, handles and hash collisions.
#include "index/name_keys.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "btree/bplus.h"
#include "pack/pack_pass.h"
#include "testing/fault_env.h"
#include "support/board_fixture.h"
#include "support/btree_testing.h"

namespace winnow {
namespace {

using testing::Entries;

// The key is the hash written as eight upper-case hexadecimal digits, so one string serves to
// check both the text form and the number.
struct HashCase {
  std::string text;
  const char* key;
};

// The hash is the complement of the CRC-32 of the upper-cased text. The empty text has CRC-32 0,
// so its key is FFFFFFFF.
TEST(NameKeyTest, KnownAnswers) {
  const HashCase cases[] = {
      {"abc", "5C7CFCB7"},
      {"ABC", "5C7CFCB7"},
      {"aBc", "5C7CFCB7"},
      {"", "FFFFFFFF"},
      {"Jane Doe", "C34B50AC"},
      {"z", "A643A898"},
      {"Z", "A643A898"},
      // Only a to z fold: the bytes next to them, and 128 to 255, stay.
      {"`", "604F712A"},
      {"{", "EA2AB8C6"},
      {"\xE9", "F42B4AAE"},
      {"\xC9", "CF456A66"},
      {"Ren\xE9", "7EC290B6"},
      {"REN\xC9", "45ACB07E"},
  };
  for (const HashCase& c : cases) {
    // One byte more than the key, for the terminator that EXPECT_STREQ relies on.
    char key[kNameKeyLength + 1];
    formNameKey(c.text, key);
    EXPECT_STREQ(key, c.key) << "text \"" << c.text << "\"";
    EXPECT_EQ(nameHash(c.text), std::stoul(c.key, nullptr, 16)) << "text \"" << c.text << "\"";
  }
}

TEST(NameKeyTest, LongTextsHashWhole) {
  // Long texts are hashed whole, as zlib's crc32 of the upper-cased text.
  std::string lower(100, 'q');
  std::string upper(100, 'Q');
  EXPECT_EQ(nameHash(lower), nameHash(upper));
  EXPECT_EQ(nameHash(lower),
            ~static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(upper.data()),
                                         static_cast<uInt>(upper.size()))));
  // Only the last of the 100 bytes changes, so a hash that stopped short of the end would still be
  // equal here.
  upper[99] = 'R';
  EXPECT_NE(nameHash(lower), nameHash(upper));
}

// One user to file and the FK_ result it must give. Users are filed in list order, so a result
// depends on those before it.
struct User {
  std::string name;
  std::string handle;
  int expected;
};

struct FilingCase {
  const char* what;
  std::vector<User> users;
  Entries entries;  // what the index holds afterwards; offsets are 1266 * position
};

// 36 characters with no zero byte among them. Such a handle is refused, but the key of the user's
// name stays filed.
const std::string kNoTerminator(36, 'H');

// Members are destroyed in reverse order, so check_ ends while the scratch board still exists.
class FileUserKeysTest : public ::testing::Test {
 protected:
  testing::ScratchBoard board_;
  testing::IndexCheckAtEnd check_;
};

// Names and handles share one set of keys: once "Ace" is filed as a handle, a user named "ACE" is
// refused. A refused name files nothing, while a refused handle leaves its user's name key in the
// index. Both keys of a user carry the same offset.
TEST_F(FileUserKeysTest, Results) {
  const FilingCase cases[] = {
      {"name only", {{"Jane Doe", "", FK_OK}}, {{"C34B50AC", 0}}},
      {"handle equal to the name apart from case",
       {{"Jane Doe", "jANE dOE", FK_OK}},
       {{"C34B50AC", 0}}},
      {"separate handle", {{"Alice", "Ace", FK_OK}}, {{"2F258108", 0}, {"AC0468C3", 0}}},
      {"same name in another case",
       {{"abc", "", FK_OK}, {"ABC", "", FK_DUPLICATE_USER}, {"aBc", "", FK_DUPLICATE_USER}},
       {{"5C7CFCB7", 0}}},
      {"control character in the handle",
       {{"Alice",
         "A\x01"
         "ce",
         FK_DUPLICATE_HANDLE}},
       {{"2F258108", 0}}},
      {"handle without a terminator",
       {{"Alice", kNoTerminator, FK_DUPLICATE_HANDLE}},
       {{"2F258108", 0}}},
      {"handle taken as an earlier handle",
       {{"Alice", "Ace", FK_OK}, {"Jane Doe", "ace", FK_DUPLICATE_HANDLE}},
       {{"2F258108", 0}, {"AC0468C3", 0}, {"C34B50AC", 1266}}},
      {"handle taken as an earlier name",
       {{"Alice", "", FK_OK}, {"Jane Doe", "ALICE", FK_DUPLICATE_HANDLE}},
       {{"2F258108", 0}, {"C34B50AC", 1266}}},
      {"name taken as an earlier handle",
       {{"Alice", "Ace", FK_OK}, {"ACE", "", FK_DUPLICATE_USER}},
       {{"2F258108", 0}, {"AC0468C3", 0}}},
      {"different texts with the same hash",
       {{"Nidmovh", "", FK_OK}, {"Bubanxn", "", FK_DUPLICATE_USER}},
       {{"75DDF2E5", 0}}},
      {"letters above 127 are not folded",
       {{"Ren\xE9", "", FK_OK}, {"REN\xC9", "", FK_OK}},
       {{"7EC290B6", 0}, {"45ACB07E", 1266}}},
      {"handle differing from the name above 127 only",
       {{"Ren\xE9", "Ren\xC9", FK_OK}},
       {{"7EC290B6", 0}, {"45ACB07E", 0}}},
  };
  for (const FilingCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs an index that starts empty: the first two both file C34B50AC and expect
    // FK_OK.
    testing::ScopedLibrary lib;
    const BHandle newIndex = MAKEINDEX(lib.handle(), "User.New.Name.Index", 0);
    ASSERT_NE(newIndex, 0u);
    NameIndexStore store(lib.handle(), newIndex);
    uint32_t offset = 0;
    for (const User& u : c.users) {
      CompactUserRecord record;
      convertUserRecord(testing::makeUser(u.name, u.handle), record);
      CompactUserRecord before = record;
      EXPECT_EQ(fileUserKeys(userKeysOf(record), offset, store), u.expected) << u.name;
      EXPECT_EQ(0, memcmp(before.bytes, record.bytes, sizeof record.bytes)) << "record changed";
      // The offset moves on after a refused user too, so it follows the position in the list and
      // not the number filed: the second user is at 1266 either way.
      offset += kCompactUserRecordSize;
    }
    auto scanned = testing::scanIndex(lib.handle(), newIndex);
    EXPECT_EQ(Entries(scanned.begin(), scanned.end()), c.entries);
    // The sizes are compared as well, so that an entry scanned twice shows even where Entries
    // would merge the two.
    EXPECT_EQ(scanned.size(), c.entries.size());
    // The scan above needs the open handle; checkIndex goes by file name, once the index is
    // closed. An empty string from it means that it found no fault.
    ASSERT_EQ(CLOSEINDEX(lib.handle(), newIndex), 1);
    EXPECT_EQ(testing::checkIndex("User.New.Name.Index", c.entries.size()), "");
  }
}

TEST_F(FileUserKeysTest, ResourceErrorWhenNoKeyObject) {
  testing::ScopedLibrary lib;
  const BHandle newIndex = MAKEINDEX(lib.handle(), "User.New.Name.Index", 0);
  NameIndexStore store(lib.handle(), newIndex);
  CompactUserRecord record;
  convertUserRecord(testing::makeUser("Alice", "Ace"), record);
  const UserKeys keys = userKeysOf(record);

  // A library handle that is not one: INITKEY gives no key object.
  NameIndexStore noLibrary(0, newIndex);
  EXPECT_EQ(fileUserKeys(keys, 0, noLibrary), FK_RESOURCE_ERROR);

  // The memory for a key object cannot be had.
  {
    // The fault is planned before ScopedEnv puts it in place, and the block ends before the last
    // filing, which needs its allocation to succeed. Declared after the fault, ScopedEnv is also
    // gone before it.
    FaultEnv fault;
    fault.failOperation("allocZeroed", 1);
    ScopedEnv scoped(&fault);
    EXPECT_EQ(fileUserKeys(keys, 0, store), FK_RESOURCE_ERROR);
    ASSERT_EQ(fault.callCount(), 1u) << "no library call after INITKEY failed";
  }
  EXPECT_EQ(BPLUSLASTERROR(lib.handle()), ENOMEM);

  // Nothing was filed: the same user goes in afterwards.
  EXPECT_EQ(fileUserKeys(keys, 0, store), FK_OK);
  ASSERT_EQ(CLOSEINDEX(lib.handle(), newIndex), 1);
  // Two entries, the keys of "Alice" and "Ace". Had a failed try left the name's key behind, the
  // filing above would have given FK_DUPLICATE_USER.
  EXPECT_EQ(testing::checkIndex("User.New.Name.Index", 2), "");
}

}  // namespace
}  // namespace winnow
