// winnow-sample-board: writes a realistic sample board into a directory.
//
//   winnow-sample-board DIR [--users N] [--bases M] [--seed S] [--now T] [--force]
//   winnow-sample-board --help       the usage line, on standard output
//   winnow-sample-board --version    "winnow-sample-board 0.10"
//
// The board holds "Users" (N records of the 3510-byte layout with plausible
// names, aliases, locations, security levels and last calls spread over the
// past years, and a few deleted, protected, exempt, unusable and duplicate
// users and aliases), "User.Name.Index" built with the index library,
// "Message_Bases" with M ".LMR" last-read files, and offline-tag files in
// "System/Offline_Tags" for some users. The same seed and the same --now
// (seconds since 1970; default: today 00:00 UTC) give the same bytes.
// The demo, the end-to-end tests and the benchmarks use it.
//
// A directory that already holds a "Users" is refused unless --force is
// given, so that a real board is never written over by a slip of the
// command line. Exit codes: 0 done; 1 a file could not be written; 2 a
// usage error (an unknown or malformed argument, a negative number, too
// many users, a board already there without --force), with the usage on
// standard error. "--help" or "--version" anywhere among the arguments is
// answered, the first of them, with 0 and nothing written.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "btree/bplus.h"
#include "index/name_keys.h"
#include "pack/user_record.h"
#include "platform/ascii.h"
#include "platform/console.h"

namespace winnow {
namespace {

// The board's texts are code page 437, as on the original machines: the
// accented letters below are its bytes ("\x82" is e acute, "\x81" u with
// diaeresis, "\xA4" n with tilde), so a sample shows them as a real board
// would.
constexpr const char* kFirstNames[] = {
    "James",   "Mary",     "Robert",    "Patricia", "John",         "Jennifer", "Michael",
    "Linda",   "David",    "Elizabeth", "William",  "Barbara",      "Richard",  "Susan",
    "Joseph",  "Jos\x82",  "Thomas",    "Sarah",    "Charles",      "Karen",    "Christopher",
    "Lisa",    "Daniel",   "Nancy",     "Matthew",  "Betty",        "Anthony",  "Margaret",
    "Mark",    "Sandra",   "Donald",    "Ashley",   "Steven",       "Kimberly", "Paul",
    "Emily",   "Andrew",   "Donna",     "Joshua",   "Michelle",     "Kenneth",  "Carol",
    "Kevin",   "Amanda",   "Brian",     "Dorothy",  "George",       "Melissa",  "Timothy",
    "Deborah", "Ronald",   "Stephanie", "Edward",   "Rebecca",      "Jason",    "Ren\202e",
    "Jeffrey", "Laura",    "Ryan",      "Cynthia",  "Jacob",        "Kathleen", "J\x81rgen",
    "Amy",     "Nicholas", "Angela",    "Eric",     "Fran\x87oise", "Jonathan", "Anna"};
constexpr const char* kLastNames[] = {
    "Smith",    "Johnson",   "Williams", "Brown",     "Jones",        "Garcia",     "Miller",
    "Davis",    "Rodriguez", "Martinez", "Hernandez", "Lopez",        "Gonzalez",   "Wilson",
    "Anderson", "Thomas",    "Taylor",   "Moore",     "Jackson",      "Martin",     "Lee",
    "Perez",    "Thompson",  "White",    "Harris",    "Sanchez",      "Clark",      "Ramirez",
    "Lewis",    "Robinson",  "Walker",   "Young",     "Allen",        "King",       "Wright",
    "Scott",    "Torres",    "Nguyen",   "Hill",      "Flores",       "Green",      "Adams",
    "Nelson",   "Baker",     "Hall",     "Rivera",    "Campbell",     "Mitchell",   "Carter",
    "Roberts",  "Quennet",   "Okafor",   "Kowalski",  "\x8Fstr\x94m", "Lef\x8Avre", "Tanaka",
    "Nov\xA0k", "Brennan",   "Mu\xA4oz", "M\x81ller"};
constexpr const char* kAliasWords[] = {"Shadow", "Byte",   "Phreak",  "Modem", "Baud",   "Zero",
                                       "Cyber",  "Night",  "Ghost",   "Pixel", "Ansi",   "Echo",
                                       "Turbo",  "Hacker", "Wizard",  "Rogue", "Packet", "Static",
                                       "Vector", "Nova",   "Comet",   "Raven", "Viper",  "Falcon",
                                       "Storm",  "Blade",  "Quantum", "Neon",  "Laser",  "Atom"};
constexpr const char* kPlaces[] = {
    "Springfield, IL", "Portland, OR", "Austin, TX",  "Boston, MA",      "Denver, CO",
    "Miami, FL",       "Seattle, WA",  "Atlanta, GA", "Detroit, MI",     "Phoenix, AZ",
    "Omaha, NE",       "Tulsa, OK",    "Reno, NV",    "Buffalo, NY",     "Raleigh, NC",
    "Toledo, OH",      "Boise, ID",    "Fargo, ND",   "Montr\202al, QC", "Z\x81rich"};

// A small, fast, seedable generator (splitmix64), so the board depends on
// nothing but the seed.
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

template <size_t N>
const char* pick(Random& rng, const char* const (&list)[N]) {
  return list[rng.below(N)];
}

// A text ended within its field, as every text of a sample board is.
void putText(uint8_t* field, size_t width, const std::string& text) {
  std::memset(field, 0, width);
  text.copy(reinterpret_cast<char*>(field), text.size() < width ? text.size() : width - 1);
}

struct Options {
  std::string dir;
  uint32_t users = 200;
  uint32_t bases = 4;
  uint64_t seed = 1;
  int64_t now = -1;
  bool force = false;
};

constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "usage: winnow-sample-board DIR [--users N] [--bases M] [--seed S] [--now T] [--force]\n";

int usage() {
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// A number argument that starts with a minus sign (after the blanks that
// the conversion would skip) is negative: strtoull would wrap it.
bool isNegative(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  return *text == '-';
}

// Whether `dir` holds a "Users" of any kind (a dangling link included).
bool holdsUserFile(const std::string& dir) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(std::filesystem::path(dir) / "Users", ec);
  return !ec && std::filesystem::exists(status);
}

bool parseNumber(const char* text, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  *out = v;
  return true;
}

class Writer {
 public:
  explicit Writer(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "wb")) {
    if (file_ != nullptr) std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
  }
  ~Writer() {
    if (file_ != nullptr) std::fclose(file_);
  }
  bool ok() const { return file_ != nullptr && !failed_; }
  void put(const void* data, size_t len) {
    // Nothing to write (an empty user file, say): fwrite must not be handed
    // the empty buffer's null pointer.
    if (len == 0) return;
    if (file_ == nullptr || std::fwrite(data, 1, len, file_) != len) failed_ = true;
  }
  bool close() {
    bool good = ok() && std::fclose(file_) == 0;
    file_ = nullptr;
    return good;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::FILE* file_;
  bool failed_ = false;
};

// One user's record, written in place into `r`.
void makeUser(Random& rng, uint32_t n, int64_t now, std::vector<std::string>& names,
              UserRecord& r) {
  std::memset(r.bytes, 0, sizeof r.bytes);
  // Every name is distinct, as on a real board, whatever its size: first
  // and last name, then a middle initial and a number once the pairs run
  // out. The few duplicates below are made on purpose.
  constexpr uint32_t kPairs = std::size(kFirstNames) * std::size(kLastNames);
  std::string name = kFirstNames[n % std::size(kFirstNames)];
  const uint32_t round = n / kPairs;
  if (round > 0) {
    name += ' ';
    name += static_cast<char>('A' + (round - 1) % 26);
    name += '.';
  }
  name += ' ';
  name += kLastNames[(n / std::size(kFirstNames)) % std::size(kLastNames)];
  if (round > 26) {
    name += ' ';
    name += std::to_string((round - 1) / 26 + 1);
  }
  std::string alias;
  if (!rng.chance(250)) alias = std::string(pick(rng, kAliasWords)) + std::to_string(n);

  // A few special cases, as a real board collects them over the years.
  uint32_t roll = rng.below(1000);
  if (roll < 5 && !names.empty()) {
    // The same person signed up twice, typed in other letter case.
    name = ascii::upperCopy(names[rng.below(static_cast<uint32_t>(names.size()))]);
  } else if (roll < 10 && !names.empty()) {
    alias = names[rng.below(static_cast<uint32_t>(names.size()))];  // an alias already taken
  } else if (roll < 13) {
    name = std::to_string(n) + " Numbers";  // unusable: begins below 'A'
  } else if (roll < 14) {
    name.clear();  // an empty slot
  }
  if (names.size() < 4096) names.push_back(name);

  putText(r.bytes + field::kRealName, field::kNameSize, name);
  putText(r.bytes + field::kHandle, field::kNameSize, alias);
  putText(r.bytes + field::kLocation, field::kLocationSize, pick(rng, kPlaces));
  // Carried blocks get recognisable contents (phone numbers, prompts).
  std::snprintf(reinterpret_cast<char*>(r.bytes + 287), 21, "(555) %03u-%04u", n % 1000,
                rng.below(10000));
  std::snprintf(reinterpret_cast<char*>(r.bytes + 2174), 128, "Signature of user %u", n);
  std::snprintf(reinterpret_cast<char*>(r.bytes + 1052), 64, "Left behind %u", n);
  storeLE32(r.bytes + field::kUserId, n + 1);

  // Last calls: half within the past year, the rest up to eight years back.
  uint32_t daysAgo = rng.chance(500) ? rng.below(365) : rng.below(8 * 365);
  int64_t last = now - static_cast<int64_t>(daysAgo) * 86400 - rng.below(86400);
  storeLE32(r.bytes + field::kLastCallTime, static_cast<uint32_t>(last < 0 ? 0 : last));

  uint32_t level = 10 + rng.below(21);
  if (rng.chance(80)) level = 50 + rng.below(50);
  if (rng.chance(5)) level = 255;
  storeLE32(r.bytes + field::kSecurityLevel, level);

  uint32_t flags = rng.below(256);  // other flag bits are the board's own
  if (rng.chance(20)) flags |= UF_DELETED;
  if (rng.chance(10)) flags |= UF_PROTECTED;
  storeLE32(r.bytes + field::kStatusFlags, flags);
  storeLE32(r.bytes + 3424, rng.below(100000));
}

// The most users a board may have: a pack that keeps every one of them
// writes the last at (kMostUsers - 1) * 1266, the last offset of a compact
// record that the new index's 32-bit offsets reach.
constexpr uint32_t kMostUsers = static_cast<uint32_t>(UINT32_MAX / kCompactUserRecordSize + 1);

// The board's own index points at records of "Users" by their 32-bit byte
// offsets; the records from this one on lie beyond them.
constexpr uint32_t kFirstUnindexedUser = static_cast<uint32_t>(UINT32_MAX / kUserRecordSize + 1);

bool fileKey(BHandle lib, BHandle key, BHandle index, std::string_view text, uint32_t offset) {
  char nameKey[kNameKeyLength + 1];
  formNameKey(text, nameKey);
  SETKEY(key, nameKey);
  SETRECORDOFFSET(key, offset);
  return ADDKEY(lib, key, index) == 1;
}

int generate(const Options& o) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(fs::path(o.dir) / "Message_Bases", ec);
  if (!ec) fs::create_directories(fs::path(o.dir) / "System" / "Offline_Tags", ec);
  if (ec) {
    std::fprintf(stderr, "winnow-sample-board: cannot create %s: %s\n", o.dir.c_str(),
                 ec.message().c_str());
    return 1;
  }
  fs::current_path(o.dir, ec);
  if (ec) {
    std::fprintf(stderr, "winnow-sample-board: cannot enter %s: %s\n", o.dir.c_str(),
                 ec.message().c_str());
    return 1;
  }

  Random rng{o.seed};
  // With --force an earlier "Users" goes first, so a link of that name is
  // replaced, never written through.
  std::remove("Users");
  Writer users("Users");
  BHandle lib = INITBPLUS();
  std::remove("User.Name.Index");
  BHandle index = lib ? MAKEINDEX(lib, "User.Name.Index", 0) : 0;
  BHandle key = lib ? INITKEY(lib) : 0;
  if (!users.ok() || index == 0 || key == 0) {
    std::fprintf(stderr, "winnow-sample-board: cannot create the user file or its index\n");
    return 1;
  }

  std::vector<std::string> names;
  UserRecord record;
  uint32_t tags = 0;
  for (uint32_t n = 0; n < o.users; ++n) {
    makeUser(rng, n, o.now, names, record);
    users.put(record.bytes, sizeof record.bytes);
    std::string_view name = realNameOf(record);
    std::string_view alias = handleOf(record);
    // The board's own index holds every name it accepted once, of the
    // users whose records its offsets reach.
    if (n < kFirstUnindexedUser && !name.empty() &&
        fileKey(lib, key, index, name, n * static_cast<uint32_t>(kUserRecordSize)) &&
        !alias.empty()) {
      fileKey(lib, key, index, alias, n * static_cast<uint32_t>(kUserRecordSize));
    }
    if (!name.empty() && name.find_first_of("/\\:") == std::string_view::npos && name != "." &&
        name != ".." && rng.chance(50)) {
      Writer tag("System/Offline_Tags/" + std::string(name));
      const char text[] = "TAGGED BASES\n";
      tag.put(text, sizeof text - 1);
      tag.close();
      ++tags;
    }
  }
  DEINITKEY(lib, key);
  bool indexOk = CLOSEINDEX(lib, index) == 1;
  DEINITBPLUS(lib);
  if (!users.close() || !indexOk) {
    std::fprintf(stderr, "winnow-sample-board: writing the user file or its index failed\n");
    return 1;
  }

  // Last-read files: most cover every user, some fall short (users who
  // joined after the base was last written), one ends in a partial entry.
  std::vector<uint32_t> entries;
  for (uint32_t b = 0; b < o.bases; ++b) {
    char fileName[64];
    std::snprintf(fileName, sizeof fileName, "Message_Bases/BASE%03u.LMR", b + 1);
    uint32_t count = o.users;
    if (b % 7 == 3) count = o.users - o.users / 10;
    entries.resize(count);
    for (uint32_t i = 0; i < count; ++i) entries[i] = rng.below(5000);
    Writer lmr(fileName);
    lmr.put(entries.data(), entries.size() * sizeof(uint32_t));  // little-endian hosts
    if (b % 11 == 5) lmr.put("\x01\x02", 2);
    if (!lmr.close()) {
      std::fprintf(stderr, "winnow-sample-board: cannot write %s\n", fileName);
      return 1;
    }
  }
  std::printf("Sample board in %s: %u users, %u message bases, %u offline tags\n", o.dir.c_str(),
              o.users, o.bases, tags);
  return 0;
}

}  // namespace
}  // namespace winnow

int main(int argc, char** argv) {
  if (winnow::answerHelpOrVersion(argc, argv, "winnow-sample-board", winnow::kUsage)) return 0;
  winnow::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    uint64_t v = 0;
    if ((a == "--users" || a == "--bases" || a == "--seed" || a == "--now") && i + 1 < argc) {
      const char* number = argv[++i];
      if (winnow::isNegative(number)) {
        std::fprintf(stderr, "winnow-sample-board: %s takes a number of 0 or more, not \"%s\"\n",
                     a.c_str(), number);
        return winnow::kExitUsage;
      }
      if (!winnow::parseNumber(number, &v)) return winnow::usage();
      if (a == "--users" && v > winnow::kMostUsers)
        v = UINT32_MAX;  // refused below, never cut to 32 bits
      if (a == "--users") o.users = static_cast<uint32_t>(v);
      if (a == "--bases") o.bases = static_cast<uint32_t>(v);
      if (a == "--seed") o.seed = v;
      if (a == "--now") o.now = static_cast<int64_t>(v);
    } else if (a == "--force") {
      o.force = true;
    } else if (!a.empty() && a[0] != '-' && o.dir.empty()) {
      o.dir = a;
    } else {
      return winnow::usage();
    }
  }
  if (o.dir.empty()) return winnow::usage();
  if (o.users > winnow::kMostUsers) {
    std::fprintf(stderr,
                 "winnow-sample-board: at most %" PRIu32 " users (record offsets are 32-bit)\n",
                 winnow::kMostUsers);
    return winnow::kExitUsage;
  }
  if (!o.force && winnow::holdsUserFile(o.dir)) {
    std::fprintf(stderr,
                 "winnow-sample-board: %s already holds a \"Users\"; give --force to write a "
                 "sample board over it\n",
                 o.dir.c_str());
    return winnow::kExitUsage;
  }
  if (o.now < 0) o.now = static_cast<int64_t>(std::time(nullptr)) / 86400 * 86400;
  return winnow::generate(o);
}
