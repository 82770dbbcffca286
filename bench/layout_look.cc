// How often the look at the bytes of "Users" (looksCompact) is wrong, on
// generated boards:
//
//   false positives: large-layout files taken for packed. Boards of 1 to
//   3,000 users whose unnamed fields hold zeros, random bytes, or printable
//   text throughout (the worst case: text that reads as names wherever a
//   compact record could begin), each with a torn tail of random length
//   (a record cut short, or random bytes), and a few users with unusable
//   names, empty slots or control bytes, as a real board collects them.
//
//   false negatives: packed files not taken for packed. The compact form of
//   such a board's kept users, then changed as the board changes it after a
//   pack: records appended (new callers), removed, changed in place (a
//   name, an alias, a location, the flags, random bytes of the unnamed
//   fields), and a torn tail (an append cut short).
//
//   layout_look [BOARDS [SEED]]     (default 10000 boards of each kind, seed 1)
//
// Prints the counts and the rates; exits 1 when any board was misjudged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pack/packed_users.h"
#include "pack/retention.h"
#include "pack/user_record.h"
#include "platform/env.h"

namespace winnow {
namespace {

struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
  bool chance(uint32_t perThousand) { return below(1000) < perThousand; }
};

// How the fields that the board gives no meaning are filled.
enum class Filler { kZeros, kRandom, kText };

void putText(uint8_t* field, size_t width, const std::string& text) {
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

std::string randomName(Random& rng) {
  static const char* const kFirst[] = {"Alice",   "Bob",   "Carol", "Dave", "Eve",
                                       "Frank",   "Grace", "Heidi", "Ivan", "Judy",
                                       "Mallory", "Niaj",  "Olivia"};
  static const char* const kLast[] = {"Able", "Baker", "Clark", "Dunn", "Evans", "Ford", "Gray",
                                      "Hill", "Irwin", "Jones", "King", "Lopez", "Moore"};
  return std::string(kFirst[rng.below(13)]) + " " + kLast[rng.below(13)] + " " +
         std::to_string(rng.below(100000));
}

void fill(Random& rng, Filler filler, uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    switch (filler) {
      case Filler::kZeros:
        bytes[i] = 0;
        break;
      case Filler::kRandom:
        bytes[i] = static_cast<uint8_t>(rng.next());
        break;
      // Words of letters ended by a zero now and then: a name, an alias
      // and a location could be read from almost anywhere.
      case Filler::kText:
        bytes[i] = rng.chance(30) ? 0 : static_cast<uint8_t>('A' + rng.below(26));
        break;
    }
  }
}

void makeLargeUser(Random& rng, Filler filler, UserRecord& r) {
  fill(rng, filler, r.bytes, sizeof r.bytes);
  std::string name = randomName(rng);
  const uint32_t roll = rng.below(1000);
  if (roll < 20) name = std::to_string(rng.below(1000)) + " Numbers";  // unusable
  if (roll >= 20 && roll < 30) name.clear();                           // an empty slot
  putText(r.bytes + field::kRealName, field::kNameSize, name);
  putText(r.bytes + field::kHandle, field::kNameSize, rng.chance(300) ? "" : randomName(rng));
  putText(r.bytes + field::kLocation, field::kLocationSize, "Boston, MA");
  if (roll >= 30 && roll < 35) r.bytes[field::kHandle + 3] = 0x1B;  // a control byte
  storeLE32(r.bytes + field::kLastCallTime, 1600000000 + rng.below(100000000));
  storeLE32(r.bytes + field::kSecurityLevel, 10 + rng.below(100));
  storeLE32(r.bytes + field::kStatusFlags, rng.below(256) | (rng.chance(20) ? UF_DELETED : 0));
}

uint32_t boardSize(Random& rng) {
  // Spread over the orders of magnitude, small boards included.
  const uint32_t magnitude = rng.below(4);
  const uint32_t top[] = {3, 30, 300, 3000};
  return 1 + rng.below(top[magnitude]);
}

// Whether the look takes `bytes` for packed.
bool judgedPacked(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
      std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(2);
  }
  FileHandle file = kNoFile;
  if (env()->openReadOnly(path, &file) != 0) std::exit(2);
  const bool packed = looksCompact(file, bytes.size());
  env()->close(file);
  return packed;
}

std::string largeBoard(Random& rng, std::vector<UserRecord>* users, Filler* used) {
  const Filler filler = static_cast<Filler>(rng.below(3));
  *used = filler;
  users->resize(boardSize(rng));
  std::string bytes;
  for (UserRecord& u : *users) {
    makeLargeUser(rng, filler, u);
    bytes.append(reinterpret_cast<const char*>(u.bytes), sizeof u.bytes);
  }
  return bytes;
}

void appendTornTail(Random& rng, std::string* bytes, size_t recordSize) {
  const size_t tail = rng.below(static_cast<uint32_t>(recordSize));
  if (rng.chance(500) && bytes->size() >= recordSize) {
    bytes->append(bytes->substr(bytes->size() - recordSize, tail));  // a record cut short
  } else {
    for (size_t i = 0; i < tail; ++i) bytes->push_back(static_cast<char>(rng.next()));
  }
}

// The packed form of the board, then changed as the board changes it.
std::string changedPack(Random& rng, const std::vector<UserRecord>& users) {
  std::vector<CompactUserRecord> packed;
  for (const UserRecord& u : users) {
    if (isInvalidName(u.bytes + field::kRealName) || u.bytes[field::kRealName] < 'A') continue;
    CompactUserRecord c;
    convertUserRecord(u, c);
    packed.push_back(c);
  }
  if (packed.empty()) {
    UserRecord u;
    makeLargeUser(rng, Filler::kZeros, u);
    putText(u.bytes, field::kNameSize, randomName(rng));
    CompactUserRecord c;
    convertUserRecord(u, c);
    packed.push_back(c);
  }
  const uint32_t changes = rng.below(6);
  for (uint32_t k = 0; k < changes; ++k) {
    const uint32_t what = rng.below(4);
    if (what == 0) {  // new callers
      for (uint32_t n = 1 + rng.below(5); n > 0; --n) {
        UserRecord u;
        makeLargeUser(rng, Filler::kZeros, u);
        putText(u.bytes, field::kNameSize, randomName(rng));
        CompactUserRecord c;
        convertUserRecord(u, c);
        packed.push_back(c);
      }
    } else if (what == 1 && packed.size() > 1) {  // a user removed
      packed.erase(packed.begin() + rng.below(static_cast<uint32_t>(packed.size())));
    } else if (what == 2) {  // a user changed: alias, location, flags
      CompactUserRecord& c = packed[rng.below(static_cast<uint32_t>(packed.size()))];
      putText(c.bytes + field::kHandle, field::kNameSize, randomName(rng));
      putText(c.bytes + field::kLocation, field::kLocationSize, "Denver, CO");
      storeLE32(c.bytes + field::kStatusFlags, rng.below(0x10000));
    } else {  // unnamed fields rewritten
      CompactUserRecord& c = packed[rng.below(static_cast<uint32_t>(packed.size()))];
      fill(rng, Filler::kRandom, c.bytes + 300, 200);
      fill(rng, Filler::kRandom, c.bytes + 700, 500);
    }
  }
  std::string bytes;
  for (const CompactUserRecord& c : packed) {
    bytes.append(reinterpret_cast<const char*>(c.bytes), sizeof c.bytes);
  }
  if (rng.chance(300)) appendTornTail(rng, &bytes, kCompactUserRecordSize);
  return bytes;
}

int run(int argc, char** argv) {
  const uint32_t boards =
      argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 10000;
  Random rng{argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1};
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/layout_look." +
                           std::to_string(env()->now()) + ".users";
  uint32_t falsePositives = 0;
  uint32_t falseNegatives = 0;
  for (uint32_t i = 0; i < boards; ++i) {
    std::vector<UserRecord> users;
    Filler filler = Filler::kZeros;
    std::string large = largeBoard(rng, &users, &filler);
    // Half the boards with a torn tail, half whole.
    if (i % 2 == 0) appendTornTail(rng, &large, kUserRecordSize);
    if (judgedPacked(path, large)) {
      ++falsePositives;
      std::printf("false positive: board %u (filler %d), %zu users, %zu bytes\n", i,
                  static_cast<int>(filler), users.size(), large.size());
    }
    const std::string packed = changedPack(rng, users);
    if (!judgedPacked(path, packed)) {
      ++falseNegatives;
      std::printf("false negative: board %u (filler %d), %zu bytes\n", i, static_cast<int>(filler),
                  packed.size());
    }
  }
  std::remove(path.c_str());
  std::printf("large-layout boards taken for packed: %u of %u (%.4f%%)\n", falsePositives, boards,
              100.0 * falsePositives / boards);
  std::printf("changed packed boards not taken for packed: %u of %u (%.4f%%)\n", falseNegatives,
              boards, 100.0 * falseNegatives / boards);
  return falsePositives == 0 && falseNegatives == 0 ? 0 : 1;
}

}  // namespace
}  // namespace winnow

int main(int argc, char** argv) { return winnow::run(argc, argv); }
