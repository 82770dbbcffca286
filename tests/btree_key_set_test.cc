// The key set of an index against a std::map of the same keys: adding
// (duplicates refused), finding, sorting for writing and the Cursor's key
// order, adding again after a sort, and clearing.
#include "btree/key_set.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "btree/format.h"

namespace winnow::btree {
namespace {

using Model = std::map<std::string, uint32_t>;

// The same random operations go to a KeySet and to a std::map, and after each phase the two must
// agree on membership, values and order. Each KeyCase shapes the random keys by length and
// alphabet, so that one test body covers short, long, repeated and numerous keys. The phases build
// on one another: sorting gives up the lookup table, so reindex or an add has to rebuild it before
// keys are found again.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct KeyCase {
  const char* name;
  size_t adds;
  size_t minLength;  // key lengths, without zero bytes
  size_t maxLength;
  uint32_t alphabet;  // distinct byte values: few make many duplicates
};

// ShortWithManyDuplicates has only 1 + 3 + 9 + 27 = 40 possible keys, so at least 4960 of its 5000
// adds must be refused. Lengths from 0 put the empty key to the test too.
const KeyCase kCases[] = {
    {"NameKeys", 20000, 8, 8, 16},
    {"AnyLength", 20000, 0, kMaxKeyLength, 255},
    {"ShortWithManyDuplicates", 5000, 0, 3, 3},
    {"AcrossTheClasses", 6000, 7, 17, 4},
    {"LongOnly", 4000, 17, kMaxKeyLength, 255},
    {"MoreThanAChunk", 300000, 8, 8, 16},
};

std::string randomKey(std::mt19937& rng, const KeyCase& c) {
  // Both ends are included: lengths 7 to 17 come from a remainder of 0 to 10.
  const size_t length = c.minLength + rng() % (c.maxLength - c.minLength + 1);
  std::string key(length, '\0');
  // Adding 1 keeps zero bytes out, and an alphabet of 255 still fits, giving 1 to 255.
  for (char& ch : key) ch = static_cast<char>(1 + rng() % c.alphabet);
  return key;
}

// Adds `n` random keys to both, checking each answer.
void addRandom(KeySet& set, Model& model, std::mt19937& rng, const KeyCase& c, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const std::string key = randomKey(rng, c);
    const uint32_t value = static_cast<uint32_t>(rng());
    // emplace leaves the old value in place when the key is held, so the model demands that the
    // set also keeps the first value of a duplicate.
    const bool fresh = model.emplace(key, value).second;
    ASSERT_EQ(set.add(bytes(key), key.size(), value),
              fresh ? KeySet::Add::kAdded : KeySet::Add::kDuplicate)
        << "key of " << key.size() << " bytes, add " << i;
  }
  ASSERT_EQ(set.size(), model.size());
}

// Asks for each held key first, then for 2000 random ones of the same shape, which may be held or
// not; the map decides which answer is right.
void expectFinds(const KeySet& set, const Model& model, std::mt19937& rng, const KeyCase& c) {
  for (const auto& [key, value] : model) {
    uint32_t got = 0;
    ASSERT_TRUE(set.find(bytes(key), key.size(), &got)) << "held key of " << key.size() << " bytes";
    ASSERT_EQ(got, value);
  }
  for (int i = 0; i < 2000; ++i) {
    const std::string key = randomKey(rng, c);
    uint32_t got = 0;
    ASSERT_EQ(set.find(bytes(key), key.size(), &got), model.count(key) == 1);
  }
}

// std::string compares bytes as unsigned and puts a prefix before the longer key, so the map's
// order is the one the cursor must follow. The set is left sorted, and a caller that wants lookups
// again must reindex it.
void expectSortedOrder(KeySet& set, const Model& model) {
  set.sortForWriting();
  KeySet::Cursor cursor(set);
  auto expected = model.begin();
  const uint8_t* key = nullptr;
  size_t length = 0;
  uint32_t value = 0;
  size_t n = 0;
  while (cursor.next(&key, &length, &value)) {
    ASSERT_NE(expected, model.end()) << "the cursor runs on after " << n << " keys";
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(key), length), expected->first)
        << "key " << n;
    ASSERT_EQ(value, expected->second) << "key " << n;
    ++expected;
    ++n;
  }
  EXPECT_EQ(expected, model.end()) << "the cursor stopped after " << n << " of " << model.size();
}

class KeySetTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeySetTest, AgreesWithAMap) {
  const KeyCase& c = GetParam();
  // A fixed seed for each case makes a failure repeat with the same keys.
  std::mt19937 rng(static_cast<uint32_t>(c.adds + c.maxLength));
  KeySet set;
  Model model;
  // An ASSERT inside a helper only leaves that helper; the wrapper ends the test as well, so later
  // phases do not run on a set that already disagrees.
  ASSERT_NO_FATAL_FAILURE(addRandom(set, model, rng, c, c.adds));
  ASSERT_NO_FATAL_FAILURE(expectFinds(set, model, rng, c));
  ASSERT_NO_FATAL_FAILURE(expectSortedOrder(set, model));

  // After a sort (as after a failed write) the set takes keys again.
  ASSERT_TRUE(set.reindex());
  ASSERT_NO_FATAL_FAILURE(expectFinds(set, model, rng, c));
  ASSERT_NO_FATAL_FAILURE(addRandom(set, model, rng, c, c.adds / 4 + 1));
  ASSERT_NO_FATAL_FAILURE(expectSortedOrder(set, model));

  set.clear();
  EXPECT_EQ(set.size(), 0u);
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.bytesHeld(), 0u);
  const std::string some = model.begin()->first;
  uint32_t got = 0;
  EXPECT_FALSE(set.find(bytes(some), some.size(), &got));
  EXPECT_EQ(set.add(bytes(some), some.size(), 7), KeySet::Add::kAdded)
      << "a cleared set starts over";
}

TEST(KeySetSortTest, AddAfterASortWithoutReindexRebuildsFirst) {
  KeySet set;
  const std::string a = "ALPHA", b = "BRAVO";
  ASSERT_EQ(set.add(bytes(a), a.size(), 1), KeySet::Add::kAdded);
  set.sortForWriting();
  uint32_t got = 0;
  EXPECT_FALSE(set.find(bytes(a), a.size(), &got)) << "no table while sorted";
  // The duplicate can only be noticed if add has rebuilt the table first. The refused value 2 must
  // not replace the 1 stored before the sort.
  EXPECT_EQ(set.add(bytes(a), a.size(), 2), KeySet::Add::kDuplicate);
  EXPECT_EQ(set.add(bytes(b), b.size(), 3), KeySet::Add::kAdded);
  ASSERT_TRUE(set.find(bytes(a), a.size(), &got));
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(set.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Keys, KeySetTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<KeyCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace winnow::btree
