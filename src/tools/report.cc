// winnow-report: the judging of every user with the pack's own steps, the
// terminal report and the CSV (see report.h).
#include "tools/report.h"
#include "tools/undo.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/last_read.h"
#include "pack/pack_pass.h"
#include "pack/packed_users.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/scoped.h"
#include "run/journal.h"
#include "run/options.h"
#include "run/run_state.h"

namespace winnow::report {

// ---- Fates --------------------------------------------------------------

bool isKept(Fate fate) {
  return fate == Fate::kKept || fate == Fate::kKeptProtected || fate == Fate::kKeptExempt;
}

const char* fateWord(Fate fate) {
  switch (fate) {
    case Fate::kKept: return "";
    case Fate::kKeptProtected: return "protected";
    case Fate::kKeptExempt: return "exempt";
    case Fate::kUnusableName: return "unusable-name";
    case Fate::kDeleted: return "deleted";
    case Fate::kInactive: return "inactive";
    case Fate::kDuplicateName: return "duplicate-name";
    case Fate::kNotFiled: return "not-filed";
  }
  return "";
}

// ---- The key store ------------------------------------------------------

namespace {

constexpr uint32_t kAliasBit = 0x80000000u;
constexpr size_t kFirstCapacity = 1024;

size_t slotOf(uint32_t hash, size_t capacity) {
  // The keys are CRCs already; a multiply spreads them over the high bits.
  return static_cast<size_t>((uint64_t{hash} * 0x9E3779B97F4A7C15ull) >> 32) & (capacity - 1);
}

}  // namespace

ReportKeyStore::~ReportKeyStore() {
  if (slots_ != nullptr) env()->freeMemory(slots_);
}

bool ReportKeyStore::beginUser() {
  keysOfUser_ = 0;
  refusedHolder_ = 0;
  refusedWasAlias_ = false;
  return true;
}

void ReportKeyStore::endUser() { keysOfUser_ = 0; }

bool parseNameKey(const char* key, uint32_t* hash) {
  uint32_t value = 0;
  for (size_t i = 0; i < kNameKeyLength; ++i) {
    const char c = key[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value << 4 | digit;
  }
  if (key[kNameKeyLength] != '\0') return false;
  *hash = value;
  return true;
}

int32_t ReportKeyStore::addKey(const char* key, uint32_t /*recordOffset*/) {
  // The name is always offered first, the alias after it.
  const bool asAlias = keysOfUser_++ > 0;
  uint32_t hash = 0;
  if (!parseNameKey(key, &hash)) return -1;
  return addHash(hash, asAlias);
}

int32_t ReportKeyStore::addHash(uint32_t hash, bool asAlias) {
  if (position_ == 0 || (position_ & kAliasBit) != 0) return -1;
  if ((count_ + 1) * 2 > capacity_ && !grow()) return -1;
  for (size_t slot = slotOf(hash, capacity_);; slot = (slot + 1) & (capacity_ - 1)) {
    const uint64_t entry = slots_[slot];
    const uint32_t value = static_cast<uint32_t>(entry);
    if (value == 0) {
      slots_[slot] = uint64_t{hash} << 32 | (position_ | (asAlias ? kAliasBit : 0));
      ++count_;
      return 1;
    }
    if (static_cast<uint32_t>(entry >> 32) == hash) {
      refusedHolder_ = value & ~kAliasBit;
      refusedWasAlias_ = (value & kAliasBit) != 0;
      return 0;
    }
  }
}

bool ReportKeyStore::grow() {
  const size_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
  if (capacity > SIZE_MAX / sizeof(uint64_t)) return false;
  auto* slots = static_cast<uint64_t*>(env()->allocZeroed(capacity * sizeof(uint64_t)));
  if (slots == nullptr) return false;
  for (size_t i = 0; i < capacity_; ++i) {
    const uint64_t entry = slots_[i];
    if (static_cast<uint32_t>(entry) == 0) continue;
    size_t slot = slotOf(static_cast<uint32_t>(entry >> 32), capacity);
    while (slots[slot] != 0) slot = (slot + 1) & (capacity - 1);
    slots[slot] = entry;
  }
  if (slots_ != nullptr) env()->freeMemory(slots_);
  slots_ = slots;
  capacity_ = capacity;
  return true;
}

// ---- Judging --------------------------------------------------------------

UserFate Judge::judge(const UserRecord& user, CompactUserRecord& compact) {
  UserFate out;
  out.position = ++counts_.readCount;
  const RetentionReason reason = retentionReason(user, rules_);
  switch (reason) {
    case RetentionReason::kUnusableName: out.fate = Fate::kUnusableName; break;
    case RetentionReason::kDeleted: out.fate = Fate::kDeleted; break;
    case RetentionReason::kInactiveDays:
    case RetentionReason::kInactiveMonths: out.fate = Fate::kInactive; break;
    case RetentionReason::kProtected: out.fate = Fate::kKeptProtected; break;
    case RetentionReason::kExempt: out.fate = Fate::kKeptExempt; break;
    case RetentionReason::kActive: out.fate = Fate::kKept; break;
  }

  if (isKept(out.fate)) {
    // The packing pass's steps for a kept user: convert, file the keys
    // with the record's offset in the packed file, and act on the result.
    convertUserRecord(user, compact);
    const uint64_t offset = written_ * kCompactUserRecordSize;
    if (offset > UINT32_MAX) counts_.packTooLarge = true;
    keys_.setPosition(out.position);
    switch (fileUserKeys(userKeysOf(compact), static_cast<uint32_t>(offset), keys_)) {
      case FK_OK:
        break;
      case FK_DUPLICATE_HANDLE: {
        out.aliasReplaced = true;
        out.duplicateOf = keys_.refusedHolder();
        out.heldByAlias = keys_.refusedWasAlias();
        const std::string_view name = realNameOf(compact);
        uint8_t* field = compact.bytes + field::kHandle;
        std::memset(field, 0, field::kNameSize);
        std::memcpy(field, name.data(), name.size());
        ++counts_.aliasesReplaced;
        break;
      }
      case FK_DUPLICATE_USER:
        out.fate = Fate::kDuplicateName;
        out.duplicateOf = keys_.refusedHolder();
        out.heldByAlias = keys_.refusedWasAlias();
        break;
      default:
        out.fate = Fate::kNotFiled;
        break;
    }
  }

  ++counts_.byFate[static_cast<int>(out.fate)];
  if (isKept(out.fate)) {
    ++written_;
    out.newPosition = ++counts_.keptCount;
  } else if (out.fate == Fate::kNotFiled) {
    ++counts_.unfiledCount;
  } else {
    ++counts_.deletedCount;
    if (out.fate == Fate::kDuplicateName) ++counts_.duplicateCount;
  }
  return out;
}

// ---- Text forms -------------------------------------------------------------

std::string caretForm(std::string_view bytes) {
  // The console's own harmless form; every byte becomes at most two.
  std::string out(bytes.size() * 2, '\0');
  out.resize(formatPrintable(bytes, out.data(), out.size()));
  return out;
}

namespace {

// Code page 437, bytes 128 to 255.
constexpr uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

uint32_t cp437CodePoint(uint8_t byte) { return byte < 0x80 ? byte : kCp437High[byte - 0x80]; }

std::string cp437ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) appendUtf8(out, cp437CodePoint(static_cast<uint8_t>(c)));
  return out;
}

std::string csvQuote(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// ---- The program ------------------------------------------------------------

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // a read of "Users" or a write of the CSV failed
constexpr int kExitUsage = 2;   // a usage error, or "Users" not to be had

constexpr size_t kBatchRecords = kPackBatchRecords;
constexpr size_t kBatchBytes = kBatchRecords * kUserRecordSize;
constexpr size_t kFlushBytes = 64 * 1024;

constexpr int32_t kTableDays[] = {30, 90, 180, 365, 730};
constexpr int32_t kTableMonths[] = {6, 12, 24};

void showReportUsage() {
  consolePrintf(
      "\n\33[1;33mUsage:  \33[35mwinnow-report \33[31m[/Dxx or /Mxx] [/Exx] [/R] [--csv FILE] "
      "[--all]\33[32m\n\n");
  consolePrintf("Shows who a pack with the same switches would drop, and why, changing nothing.\n\n");
  consolePrintf("/Dxx        xx=Maximum inactive days\n");
  consolePrintf("/Mxx        xx=Maximum inactive months\n");
  consolePrintf("/Exx        xx=Exempt security level\n");
  consolePrintf("/R /Q /K    accepted and ignored\n");
  consolePrintf("--csv FILE  one row per user to FILE (\"-\": standard output, instead of the report)\n");
  consolePrintf("--all       list every user, not only the dropped ones\n");
  consolePrintf("--help      this text\n\n");
}

// Terminal text gathered and handed to the console writer in large pieces:
// a line per user, one write each, would cost more than the judging. Every
// piece ends where a call of print ended, so no colour sequence is split.
class Terminal {
 public:
  ~Terminal() { flush(); }
  void print(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    appendFormatted(&text_, format, args);
    va_end(args);
    if (text_.size() >= kFlushBytes) flush();
  }
  void flush() {
    if (!text_.empty()) consoleWrite(text_.data(), text_.size());
    text_.clear();
  }

 private:
  std::string text_;
};

// The CSV, written a large piece at a time to a file or standard output.
class CsvSink {
 public:
  explicit CsvSink(FileHandle file) : file_(file) {}
  void add(const std::string& row) {
    text_ += row;
    if (text_.size() >= kFlushBytes) flush();
  }
  // 0, or the error of the first failed write.
  int flush() {
    if (text_.empty() || error_ != 0) {
      text_.clear();
      return error_;
    }
    if (file_ == kNoFile) {
      env()->writeConsole(text_.data(), text_.size());
    } else {
      size_t put = 0;
      error_ = env()->write(file_, text_.data(), text_.size(), &put);
      if (error_ == 0 && put < text_.size()) error_ = ENOSPC;
    }
    text_.clear();
    return error_;
  }

 private:
  FileHandle file_;
  std::string text_;
  int error_ = 0;
};

struct Arguments {
  RunOptions options;
  bool wantCsv = false;
  std::string csvPath;
  bool all = false;
  bool help = false;
  std::string usageError;
};

bool isHelp(const char* arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0 ||
         std::strcmp(arg, "/h") == 0 || ((arg[0] == '-' || arg[0] == '/') && arg[1] == '?');
}

// The report's own arguments are taken out; the rest goes to the pack's
// parser unchanged, in order.
Arguments parseArguments(int argc, const char* const* argv) {
  Arguments a;
  std::vector<const char*> rest = {argc > 0 && argv[0] != nullptr ? argv[0] : "winnow-report"};
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr) continue;
    if (isHelp(arg)) {
      a.help = true;
      return a;
    }
    if (std::strcmp(arg, "--all") == 0) {
      a.all = true;
    } else if (std::strcmp(arg, "--csv") == 0) {
      if (i + 1 >= argc || argv[i + 1] == nullptr || argv[i + 1][0] == '\0') {
        a.usageError = "--csv needs a file name";
        return a;
      }
      a.wantCsv = true;
      a.csvPath = argv[++i];
    } else if (std::strncmp(arg, "--csv=", 6) == 0 && arg[6] != '\0') {
      a.wantCsv = true;
      a.csvPath = arg + 6;
    } else if (arg[0] == '-' && arg[1] == '-') {
      a.usageError = std::string("unknown option ") + caretForm(arg);
      return a;
    } else {
      rest.push_back(arg);
    }
  }
  rest.push_back(nullptr);
  // No help alias is left in `rest`, so the parser never prints its usage.
  parseCommandLine(static_cast<int>(rest.size() - 1), rest.data(), a.options);
  return a;
}

// The message-base directories a pack would search, each with its count
// of last-read files.
struct BaseDirectory {
  std::string name;         // with its trailing backslash
  int error = 0;            // listing it failed: ENOENT when absent
  uint32_t files = 0;
  std::string sameAs;       // a directory listed before it under another name
  bool isDefault = false;   // the default, which a board without message bases lacks
};

std::vector<BaseDirectory> surveyMessageBases() {
  std::vector<BaseDirectory> out;
  std::vector<std::pair<FileIdentity, std::string>> seen;
  uint32_t failures = 0;
  bool usesDefault = false;
  for (const std::string& directory : messageBaseDirectories(&failures, &usesDefault)) {
    BaseDirectory d;
    d.name = directory;
    d.isDefault = usesDefault && out.empty();
    if (d.name.empty() || d.name.back() != '\\') d.name += '\\';
    FileIdentity id;
    if (env()->identity(d.name, &id) == 0) {
      for (const auto& [earlier, name] : seen) {
        if (earlier == id) d.sameAs = name;
      }
      if (d.sameAs.empty()) seen.emplace_back(id, d.name);
    }
    if (d.sameAs.empty()) {
      d.error = env()->checkDirectory(d.name);
      if (d.error == 0) {
        SearchHandle search = kNoSearch;
        std::string name;
        if (env()->findFirst(d.name, kLastReadSuffix, &search, &name) == 0) {
          do {
            ++d.files;
          } while (env()->findNext(search, &name) == 0);
          env()->findClose(search);
        }
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

// A user dropped because an earlier user's alias holds the name's key.
struct AliasVictim {
  uint32_t position = 0;
  uint32_t holder = 0;
  RetentionReason kept = RetentionReason::kActive;  // why the rules would have kept it
  std::string name;
};

// The rules' counts of one user, for the CSV, the threshold table and the
// histogram.
struct Dates {
  bool converted = false;
  LocalTime lastCall;
  int32_t days = 0;
  int32_t months = 0;
};

Dates datesOf(const UserRecord& user) {
  Dates d;
  d.converted = env()->localTime(static_cast<int64_t>(lastCallTimeOf(user)), &d.lastCall);
  if (d.converted) {
    d.days = daysSinceLastCall(d.lastCall);
    d.months = monthsSinceLastCall(d.lastCall);
  }
  return d;
}

bool exceeds(int32_t count, int32_t threshold) {
  return static_cast<uint32_t>(count) > static_cast<uint32_t>(threshold);
}

// How many users each threshold of the table would drop by the rules alone
// (duplicates left out), with the exempt level given.
struct ThresholdTally {
  uint32_t always = 0;  // unusable names and deleted users: dropped whatever the threshold
  uint32_t days[std::size(kTableDays)] = {};
  uint32_t months[std::size(kTableMonths)] = {};

  void add(const UserRecord& user, const Dates& dates, int32_t exemptLevel) {
    // Without thresholds the rules stop before the dates: what is left
    // after the name, flag and level tests is judged here by the rules' own
    // counts, compared as the rules compare them.
    const RetentionReason base = retentionReason(user, RetentionRules{0, 0, exemptLevel});
    if (base == RetentionReason::kUnusableName || base == RetentionReason::kDeleted) {
      ++always;
      return;
    }
    if (base != RetentionReason::kActive || !dates.converted) return;
    for (size_t i = 0; i < std::size(kTableDays); ++i) days[i] += exceeds(dates.days, kTableDays[i]);
    for (size_t i = 0; i < std::size(kTableMonths); ++i) {
      months[i] += exceeds(dates.months, kTableMonths[i]);
    }
  }
};

std::string isoTime(const LocalTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.year + 1900, t.month + 1,
                t.day, t.hour, t.minute, t.second);
  return text;
}

std::string csvRow(const UserFate& f, const UserRecord& user, const CompactUserRecord& compact,
                   const Dates& dates) {
  const bool kept = isKept(f.fate);
  std::string row = std::to_string(f.position);
  row += ',';
  if (kept) row += std::to_string(f.newPosition);
  row += kept ? ",kept," : ",dropped,";
  row += fateWord(f.fate);
  row += f.aliasReplaced ? ",1," : ",0,";
  if (f.duplicateOf != 0) row += std::to_string(f.duplicateOf);
  row += ',';
  row += csvQuote(cp437ToUtf8(realNameOf(user)));
  row += ',';
  row += csvQuote(cp437ToUtf8(kept ? handleOf(compact) : handleOf(user)));
  row += ',';
  row += std::to_string(securityLevelOf(user));
  row += ',';
  if (dates.converted) row += isoTime(dates.lastCall);
  row += ',';
  if (dates.converted) row += std::to_string(dates.days);
  row += ',';
  if (dates.converted) row += std::to_string(dates.months);
  row += "\r\n";
  return row;
}

constexpr char kCsvHeader[] =
    "position,new_position,verdict,reason,alias_replaced,duplicate_of,real_name,handle,"
    "security_level,last_call,inactive_days,inactive_months\r\n";

// Reads up to `limit` whole records of `file` from its start, a batch at a
// time, handing each to `visit` with its 0-based index. 0, or the error.
template <typename Visit>
int forEachRecord(FileHandle file, uint8_t* buffer, uint64_t limit, Visit visit) {
  uint64_t offset = 0;
  uint64_t index = 0;
  size_t held = 0;
  for (;;) {
    size_t got = 0;
    const int err = env()->readAt(file, offset, buffer + held, kBatchBytes - held, &got);
    if (err != 0) return err;
    if (got == 0) return 0;
    offset += got;
    held += got;
    const size_t whole = held / kUserRecordSize;
    for (size_t i = 0; i < whole; ++i) {
      if (index >= limit) return 0;
      visit(*reinterpret_cast<const UserRecord*>(buffer + i * kUserRecordSize), index++);
    }
    const size_t rest = held - whole * kUserRecordSize;
    if (rest != 0 && whole != 0) std::memmove(buffer, buffer + whole * kUserRecordSize, rest);
    held = rest;
  }
}

// Where the findings about the board's state go: an already packed user
// file, or an interrupted run waiting to be completed. Nothing is looked
// for yet.
// What a pack would find before it packs: a "Users" packed already, which
// it refuses, and the journal of an interrupted run, which it completes
// instead of packing.
void noteBoardState(Terminal& out, FileHandle users) {
  uint64_t size = 0;
  if (env()->fileSize(users, &size) == 0 && holdsPackedRecords(users, size, "User.Name.Index")) {
    out.print("\n\33[1;31mA pack would be refused:\33[0m \"Users\" holds the 1266-byte records of an "
              "earlier pack (they agree with \"User.Name.Index\"); restore the large-layout user "
              "file before packing again. The figures below read it as 3510-byte records.\n");
  }
  bool journal = false;
  if (env()->pathExists(kJournalName, &journal) == 0 && journal) {
    out.print("\n\33[1;31mAn interrupted run is waiting to be completed:\33[0m \"%s\" is present; "
              "the next run of Winnow completes it instead of packing, whatever its switches.\n",
              kJournalName);
  }
}

// The per-user byte kept between the two reads of "Users".
constexpr uint8_t kFateMask = 0x0F;
constexpr uint8_t kAliasReplacedBit = 0x10;

class Report {
 public:
  explicit Report(const Arguments& args) : args_(args), rules_(retentionRulesOf(args.options)) {}

  int run() {
    ScopedFile users;
    if (const int err = env()->openReadOnly("Users", users.out()); err != 0) {
      if (err == EISDIR || err == EINVAL) {
        consolePrintf("\"Users\" is not a regular file\n");
      } else {
        consolePrintf("Error %d opening \"Users\": %s\n", err, std::strerror(err));
      }
      return kExitUsage;
    }
    EnvBuffer buffer(kBatchBytes);
    if (!buffer) {
      consolePrintf("Error allocating the record buffer\n");
      return kExitFailed;
    }

    ScopedFile csvFile;
    const bool csvToConsole = args_.wantCsv && args_.csvPath == "-";
    if (args_.wantCsv && !csvToConsole) {
      if (const int err = openCsv(csvFile.out()); err != 0) return err;
    }
    CsvSink csv(csvFile.get());
    if (args_.wantCsv) csv.add(kCsvHeader);

    ReportKeyStore keys;
    Judge judge(rules_, keys);
    CompactUserRecord compact;
    const int readError = forEachRecord(
        users.get(), buffer.bytes(), UINT64_MAX, [&](const UserRecord& user, uint64_t) {
          const UserFate f = judge.judge(user, compact);
          const Dates dates = datesOf(user);
          tally_.add(user, dates, rules_.exemptLevel);
          if (dates.converted) {
            ++years_[dates.lastCall.year + 1900];
          } else {
            ++undatedUsers_;
          }
          fates_.push_back(static_cast<uint8_t>(static_cast<uint8_t>(f.fate) |
                                                (f.aliasReplaced ? kAliasReplacedBit : 0)));
          if (f.duplicateOf != 0) holders_.emplace_back(f.position, f.duplicateOf);
          if (f.fate == Fate::kDuplicateName && f.heldByAlias) {
            victims_.push_back(AliasVictim{f.position, f.duplicateOf, retentionReason(user, rules_),
                                           std::string(realNameOf(user))});
          }
          if (args_.wantCsv) csv.add(csvRow(f, user, compact, dates));
        });
    if (readError != 0) {
      consolePrintf("Error %d reading \"Users\": %s\n", readError, std::strerror(readError));
      return kExitFailed;
    }
    if (args_.wantCsv) {
      if (const int err = csv.flush(); err != 0) {
        consolePrintf("Error %d writing \"%s\": %s\n", err, caretForm(args_.csvPath).c_str(),
                      std::strerror(err));
        return kExitFailed;
      }
      if (csvFile.get() != kNoFile) {
        if (const int err = csvFile.close(); err != 0) {
          consolePrintf("Error %d writing \"%s\": %s\n", err, caretForm(args_.csvPath).c_str(),
                        std::strerror(err));
          return kExitFailed;
        }
      }
    }
    if (csvToConsole) return kExitOk;

    const ReportCounts& counts = judge.counts();
    printSettings();
    printCounts(counts);
    noteBoardState(out_, users.get());
    printAliasVictims(users.get());
    printMessageBases();
    if (const int err = printList(users.get(), buffer.bytes(), counts.readCount); err != 0) {
      out_.flush();
      consolePrintf("Error %d reading \"Users\": %s\n", err, std::strerror(err));
      return kExitFailed;
    }
    printThresholds(counts.readCount);
    printHistogram(counts.readCount);
    out_.flush();
    undo::printLastPack();
    return kExitOk;
  }

 private:
  int openCsv(FileHandle* file) {
    // The CSV must never take the place of the user file itself.
    FileIdentity usersId;
    FileIdentity csvId;
    if (env()->identity("Users", &usersId) == 0 && env()->identity(args_.csvPath, &csvId) == 0 &&
        usersId == csvId) {
      consolePrintf("Not writing the CSV over \"Users\"\n");
      return kExitUsage;
    }
    if (const int err = env()->createOrReplace(args_.csvPath, file); err != 0) {
      consolePrintf("Error %d creating \"%s\": %s\n", err, caretForm(args_.csvPath).c_str(),
                    std::strerror(err));
      return kExitUsage;
    }
    return 0;
  }

  void printSettings() {
    out_.print("\n\33[1;33mWhat a pack would do\33[0m (nothing is changed)\n");
    const RunOptions& o = args_.options;
    if (o.maxInactiveDays != 0) {
      out_.print("\33[36mDeleting users not on in more than %d days\33[0m\n", o.maxInactiveDays);
    } else if (o.maxInactiveMonths != 0) {
      out_.print("\33[36mDeleting users not on in more than %d months\33[0m\n", o.maxInactiveMonths);
    }
    if (o.exemptLevel != 0) {
      out_.print("\33[35mUsers with security level %d or higher are exempt from packing\33[0m\n",
                 o.exemptLevel);
    }
  }

  void printCounts(const ReportCounts& c) {
    out_.print("\n%10u users read\n", c.readCount);
    out_.print("%10u users deleted\n", c.deletedCount);
    out_.print("%10u duplicates (among the deleted)\n", c.duplicateCount);
    out_.print("%10u users in file\n", c.keptCount);
    if (c.unfiledCount != 0) {
      out_.print("\33[1;31m%10u users the name index could not take\33[0m\n", c.unfiledCount);
    }
    out_.print("%10u aliases changed to the real name\n", c.aliasesReplaced);
    if (c.packTooLarge) {
      out_.print("\33[1;31mThe packed file would pass 4 GB: a pack would stop and change "
                 "nothing\33[0m\n");
    }
    out_.print("\n\33[1;33mBy reason\33[0m\n");
    static constexpr Fate kOrder[] = {Fate::kUnusableName, Fate::kDeleted, Fate::kInactive,
                                      Fate::kDuplicateName, Fate::kNotFiled, Fate::kKept,
                                      Fate::kKeptProtected, Fate::kKeptExempt};
    for (const Fate f : kOrder) {
      const char* word = fateWord(f);
      out_.print("  %-8s %-15s %10u\n", isKept(f) ? "kept" : "dropped", word[0] ? word : "active",
                 c.byFate[static_cast<int>(f)]);
    }
  }

  std::string nameAt(FileHandle users, uint32_t position, bool handle) {
    UserRecord r;
    size_t got = 0;
    const uint64_t offset = uint64_t{position - 1} * kUserRecordSize;
    if (env()->readAt(users, offset, r.bytes, sizeof r.bytes, &got) != 0 || got != sizeof r.bytes) {
      return "?";
    }
    return caretForm(handle ? handleOf(r) : realNameOf(r));
  }

  void printAliasVictims(FileHandle users) {
    out_.print("\n\33[1;33mUsers dropped because an earlier user's alias holds their name\33[0m\n");
    if (victims_.empty()) {
      out_.print("  none\n");
      return;
    }
    auto rank = [](const AliasVictim& v) {
      return v.kept == RetentionReason::kProtected ? 0 : v.kept == RetentionReason::kExempt ? 1 : 2;
    };
    std::stable_sort(victims_.begin(), victims_.end(),
                     [&](const AliasVictim& a, const AliasVictim& b) { return rank(a) < rank(b); });
    for (const AliasVictim& v : victims_) {
      const char* why = rank(v) == 0 ? " \33[1;31m(protected)\33[0m"
                                     : rank(v) == 1 ? " \33[1;31m(exempt)\33[0m" : "";
      out_.print("  %10u \"%s\"%s: the alias \"%s\" of user %u \"%s\"\n", v.position,
                 caretForm(v.name).c_str(), why, nameAt(users, v.holder, true).c_str(), v.holder,
                 nameAt(users, v.holder, false).c_str());
    }
  }

  void printMessageBases() {
    out_.print("\n\33[1;33mMessage-base directories a pack would search\33[0m\n");
    const std::vector<BaseDirectory> bases = surveyMessageBases();
    if (bases.empty()) out_.print("  none\n");
    for (const BaseDirectory& d : bases) {
      const std::string name = caretForm(d.name);
      if (!d.sameAs.empty()) {
        out_.print("  %s: the same directory as %s, searched once\n", name.c_str(),
                   caretForm(d.sameAs).c_str());
      } else if (d.error == ENOENT && d.isDefault) {
        out_.print("  %s: absent (a board without message bases)\n", name.c_str());
      } else if (d.error == ENOENT) {
        out_.print("  %s: \33[1;31mmissing\33[0m (its last-read files would not follow the users)\n",
                   name.c_str());
      } else if (d.error != 0) {
        out_.print("  %s: \33[1;31munreadable, error %d\33[0m (its last-read files would not "
                   "follow the users)\n",
                   name.c_str(), d.error);
      } else {
        out_.print("  %s: %u last-read files\n", name.c_str(), d.files);
      }
    }
  }

  int printList(FileHandle users, uint8_t* buffer, uint32_t readCount) {
    out_.print(args_.all ? "\n\33[1;33mEvery user\33[0m\n" : "\n\33[1;33mUsers a pack would drop\33[0m\n");
    out_.print("  %10s %10s  %-15s %s\n", "position", "new", "reason", "real name");
    size_t nextHolder = 0;
    uint32_t kept = 0;
    uint32_t listed = 0;
    const int err = forEachRecord(users, buffer, readCount, [&](const UserRecord& user, uint64_t i) {
      const uint32_t position = static_cast<uint32_t>(i + 1);
      const uint8_t code = fates_[i];
      const auto fate = static_cast<Fate>(code & kFateMask);
      uint32_t holder = 0;
      while (nextHolder < holders_.size() && holders_[nextHolder].first < position) ++nextHolder;
      if (nextHolder < holders_.size() && holders_[nextHolder].first == position) {
        holder = holders_[nextHolder].second;
      }
      const bool keptUser = isKept(fate);
      if (keptUser) ++kept;
      if (keptUser && !args_.all) return;
      ++listed;
      const char* word = fateWord(fate);
      char newPosition[16] = "-";
      if (keptUser) std::snprintf(newPosition, sizeof newPosition, "%u", kept);
      std::string extra;
      if (fate == Fate::kDuplicateName) {
        extra = " (the name of user " + std::to_string(holder) + " or its alias)";
      } else if ((code & kAliasReplacedBit) != 0) {
        extra = holder != 0 ? " (alias changed to the real name: held by user " +
                                  std::to_string(holder) + ")"
                            : " (alias changed to the real name: unusable)";
      }
      out_.print("  %10u %10s  %-15s \"%s\"%s\n", position, newPosition,
                 keptUser ? (word[0] ? word : "kept") : word,
                 caretForm(realNameOf(user)).c_str(), extra.c_str());
    });
    if (listed == 0) out_.print("  none\n");
    return err;
  }

  void printThresholds(uint32_t readCount) {
    if (rules_.exemptLevel != 0) {
      out_.print("\n\33[1;33mUsers each limit would drop, levels %d and up exempt\33[0m "
                 "(duplicates not counted)\n", rules_.exemptLevel);
    } else {
      out_.print("\n\33[1;33mUsers each limit would drop\33[0m (duplicates not counted)\n");
    }
    auto row = [&](const char* sw, int32_t value, uint32_t inactive) {
      const uint32_t dropped = inactive + tally_.always;
      const double share = readCount == 0 ? 0.0 : 100.0 * dropped / readCount;
      out_.print("  /%s%-5d %10u  %5.1f%%\n", sw, value, dropped, share);
    };
    for (size_t i = 0; i < std::size(kTableDays); ++i) row("D", kTableDays[i], tally_.days[i]);
    for (size_t i = 0; i < std::size(kTableMonths); ++i) row("M", kTableMonths[i], tally_.months[i]);
  }

  void printHistogram(uint32_t readCount) {
    out_.print("\n\33[1;33mUsers by year of last call\33[0m\n");
    uint32_t most = undatedUsers_;
    for (const auto& [year, n] : years_) most = std::max(most, n);
    auto bar = [&](const char* label, uint32_t n) {
      const int width = most == 0 ? 0 : static_cast<int>((uint64_t{n} * 50 + most - 1) / most);
      out_.print("  %-7s %10u  %s\n", label, n, std::string(static_cast<size_t>(width), '#').c_str());
    };
    for (const auto& [year, n] : years_) {
      char label[16];
      std::snprintf(label, sizeof label, "%d", year);
      bar(label, n);
    }
    if (undatedUsers_ != 0) bar("unknown", undatedUsers_);
    if (readCount == 0) out_.print("  none\n");
  }

  const Arguments& args_;
  RetentionRules rules_;
  Terminal out_;
  ThresholdTally tally_;
  std::map<int32_t, uint32_t> years_;
  uint32_t undatedUsers_ = 0;
  std::vector<uint8_t> fates_;
  std::vector<std::pair<uint32_t, uint32_t>> holders_;  // position, holder; in file order
  std::vector<AliasVictim> victims_;
};

}  // namespace

int runReport(int argc, const char* const* argv) {
  if (!env()->consoleIsTerminal()) consoleSetColour(false);
  const Arguments args = parseArguments(argc, argv);
  if (args.help) {
    showReportUsage();
    return kExitOk;
  }
  if (!args.usageError.empty()) {
    consolePrintf("winnow-report: %s\n", args.usageError.c_str());
    showReportUsage();
    return kExitUsage;
  }
  try {
    Report report(args);
    return report.run();
  } catch (const std::bad_alloc&) {
    consolePrintf("Error: out of memory\n");
    return kExitFailed;
  }
}

}  // namespace winnow::report
