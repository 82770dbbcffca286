// Random tests of the index against std::map: key sets of many sizes (empty,
// one key, one page, one page and one, several levels), of NameKeys and of
// keys of every length from 0 to 32, added in random order with duplicates
// mixed in. After the index is written, the checker, a full scan, FINDKEY of
// every key and LOCATEKEY of random texts must all agree with the model.
// Each case prints its seed; WINNOW_TEST_SEED replays one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "btree/bplus.h"
#include "support/board_fixture.h"
#include "support/btree_testing.h"

namespace winnow {
namespace {

using testing::Entries;

const char* kIndex = "User.New.Name.Index";

uint64_t seedFor(size_t caseNumber) {
  if (const char* s = std::getenv("WINNOW_TEST_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}() * 1000003ull + caseNumber;
}

enum class Keys { kNameKeys, kAnyLength };

std::string randomKey(std::mt19937_64& rng, Keys kind) {
  if (kind == Keys::kNameKeys) {
    char text[9];
    snprintf(text, sizeof text, "%08X", static_cast<unsigned>(rng()));
    return text;
  }
  // Lengths around the slot widths of the key set (8, 16, 32) come up often.
  static const size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32};
  size_t length = rng() % 2 ? lengths[rng() % 10] : rng() % 33;
  std::string key(length, 'x');
  // Few distinct bytes, so that keys share long prefixes.
  for (char& c : key) c = static_cast<char>(rng() % 4 ? 'A' + rng() % 3 : 1 + rng() % 255);
  return key;
}

struct Model {
  Entries entries;
  std::vector<std::string> order;  // additions in order, duplicates included
};

Model makeModel(std::mt19937_64& rng, size_t distinct, Keys kind) {
  Model m;
  while (m.entries.size() < distinct) {
    std::string k = randomKey(rng, kind);
    if (m.entries.emplace(k, static_cast<uint32_t>(rng())).second) m.order.push_back(k);
    // A duplicate of a key added before, now and then.
    if (!m.order.empty() && rng() % 8 == 0) m.order.push_back(m.order[rng() % m.order.size()]);
  }
  return m;
}

// Adds the model's keys in order; every duplicate must be refused at once.
void addAll(BHandle lib, BHandle index, const Model& m, std::map<std::string, bool>* added) {
  BHandle key = INITKEY(lib);
  for (const std::string& k : m.order) {
    SETKEY(key, k.c_str());
    SETRECORDOFFSET(key, m.entries.at(k));
    bool first = added->emplace(k, true).second;
    ASSERT_EQ(ADDKEY(lib, key, index), first ? 1 : 0) << "key of length " << k.size();
  }
  DEINITKEY(lib, key);
}

void verify(BHandle lib, BHandle index, const Entries& model, std::mt19937_64& rng, Keys kind) {
  int32_t end = 0;
  auto scanned = testing::scanIndex(lib, index, &end);
  ASSERT_EQ(end, 0);
  ASSERT_EQ(scanned.size(), model.size());
  std::vector<std::pair<std::string, uint32_t>> expected(model.begin(), model.end());
  ASSERT_TRUE(scanned == expected) << "scan differs from the model";

  BHandle key = INITKEY(lib);
  for (const auto& [k, offset] : model) {
    SETKEY(key, k.c_str());
    ASSERT_EQ(FINDKEY(lib, key, index), 1);
    ASSERT_EQ(testing::foundOffset(key), offset);
  }
  for (int i = 0; i < 200; ++i) {
    std::string probe = randomKey(rng, kind);
    SETKEY(key, probe.c_str());
    auto at = model.lower_bound(probe);
    ASSERT_EQ(LOCATEKEY(lib, key, index), at == model.end() ? 0 : 1);
    if (at != model.end()) {
      ASSERT_EQ(testing::foundText(key), at->first);
      ASSERT_EQ(testing::foundOffset(key), at->second);
    }
    ASSERT_EQ(FINDKEY(lib, key, index), model.count(probe) ? 1 : 0);
  }
  DEINITKEY(lib, key);
}

struct SizeCase {
  size_t distinct;
  Keys kind;
};

const SizeCase kSizes[] = {
    {0, Keys::kNameKeys},      {1, Keys::kNameKeys},     {313, Keys::kNameKeys},
    {314, Keys::kNameKeys},    {98283, Keys::kNameKeys}, {1, Keys::kAnyLength},
    {110, Keys::kAnyLength},   {111, Keys::kAnyLength},  {3000, Keys::kAnyLength},
    {30000, Keys::kAnyLength},
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.distinct << (c.kind == Keys::kNameKeys ? " NameKeys" : " keys of any length");
}

class BtreePropertyTest : public ::testing::TestWithParam<SizeCase> {
 protected:
  testing::ScratchBoard board_;
  testing::IndexCheckAtEnd check_;
};

TEST_P(BtreePropertyTest, MadeIndexAgreesWithTheModel) {
  uint64_t seed = seedFor(GetParam().distinct);
  SCOPED_TRACE("WINNOW_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  Model m = makeModel(rng, GetParam().distinct, GetParam().kind);

  testing::ScopedLibrary lib;
  BHandle index = MAKEINDEX(lib.handle(), kIndex, 0);
  std::map<std::string, bool> added;
  addAll(lib.handle(), index, m, &added);
  ASSERT_EQ(CLOSEINDEX(lib.handle(), index), 1);
  ASSERT_EQ(testing::checkIndex(kIndex, m.entries.size()), "");

  index = OPENINDEX(lib.handle(), kIndex, 0);
  verify(lib.handle(), index, m.entries, rng, GetParam().kind);
  ASSERT_EQ(CLOSEINDEX(lib.handle(), index), 1);
  ASSERT_EQ(testing::checkIndex(kIndex, m.entries.size()), "");
}

// The keys go in over two runs: the second adds to the written index and
// must refuse every key of the first.
TEST_P(BtreePropertyTest, ReopenedIndexAgreesWithTheModel) {
  uint64_t seed = seedFor(GetParam().distinct + 1);
  SCOPED_TRACE("WINNOW_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  Model m = makeModel(rng, GetParam().distinct, GetParam().kind);
  Model firstHalf = m, secondHalf = m;
  size_t half = m.order.size() / 2;
  firstHalf.order.assign(m.order.begin(), m.order.begin() + half);
  secondHalf.order.assign(m.order.begin() + half, m.order.end());

  testing::ScopedLibrary lib;
  std::map<std::string, bool> added;
  BHandle index = MAKEINDEX(lib.handle(), kIndex, 0);
  addAll(lib.handle(), index, firstHalf, &added);
  ASSERT_EQ(CLOSEINDEX(lib.handle(), index), 1);
  ASSERT_EQ(testing::checkIndex(kIndex, added.size()), "");

  index = OPENINDEX(lib.handle(), kIndex, 0);
  addAll(lib.handle(), index, secondHalf, &added);
  ASSERT_EQ(CLOSEINDEX(lib.handle(), index), 1);
  ASSERT_EQ(testing::checkIndex(kIndex, m.entries.size()), "");
  index = OPENINDEX(lib.handle(), kIndex, 0);
  verify(lib.handle(), index, m.entries, rng, GetParam().kind);
  ASSERT_EQ(CLOSEINDEX(lib.handle(), index), 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BtreePropertyTest, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                           return std::string(info.param.kind == Keys::kNameKeys ? "NameKeys"
                                                                                 : "AnyLength") +
                                  std::to_string(info.param.distinct);
                         });

}  // namespace
}  // namespace winnow
