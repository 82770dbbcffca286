// winnow-report: the judging of every user with the pack's own steps, the
// terminal report, the CSV and the rows and tables of the spreadsheet (see
// report.h).
#include "tools/report.h"
#include "tools/undo.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/last_read.h"
#include "pack/pack_pass.h"
#include "pack/packed_users.h"
#include "platform/ascii.h"
#include "platform/code_page.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/local_time.h"
#include "platform/progress.h"
#include "platform/threaded_io.h"
#include "platform/scoped.h"
#include "board/board_files.h"
#include "board/journal.h"
#include "run/options.h"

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
  const RetentionReason reason = retentionReason(user, rules_, &dates_);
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

uint32_t cp437CodePoint(uint8_t byte) { return codePage437ToUnicode(byte); }

std::string cp437ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    char utf8[3];
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      out.append(utf8, codePage437ToUtf8(byte, utf8, sizeof utf8));
    }
  }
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

std::string csvDefused(std::string_view text) {
  if (text.empty() || std::string_view("=+-@\t\r").find(text.front()) == std::string_view::npos) {
    return std::string(text);
  }
  return "'" + std::string(text);
}

namespace {

bool allDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

int32_t number(std::string_view digits) {
  int32_t n = 0;
  for (const char c : digits) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

bool parseNow(std::string_view text, int64_t* now) {
  if (allDigits(text)) {
    if (text.size() > 12) return false;
    int64_t seconds = 0;
    for (const char c : text) seconds = seconds * 10 + (c - '0');
    *now = seconds;
    return true;
  }
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !allDigits(text.substr(0, 4)) ||
      !allDigits(text.substr(5, 2)) || !allDigits(text.substr(8, 2))) {
    return false;
  }
  const int32_t year = number(text.substr(0, 4));
  const int32_t month = number(text.substr(5, 2));
  const int32_t day = number(text.substr(8, 2));
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int32_t length = month == 2 && leap ? 29 : month >= 1 && month <= 12 ? monthLengths[month - 1] : 0;
  if (year < 1970 || day < 1 || day > length) return false;

  // The first second whose local date is that day or later: local dates
  // only grow with time, and no zone is more than a day from UTC, so it
  // lies within two days of the day's start in UTC.
  const int64_t wanted = (int64_t{year} * 12 + month) * 32 + day;
  bool converted = true;
  auto reached = [&](int64_t t) {
    LocalTime local;
    if (!env()->localTime(t, &local)) {
      converted = false;
      return false;
    }
    return (int64_t{local.year + 1900} * 12 + local.month + 1) * 32 + local.day >= wanted;
  };
  int64_t before = daysFromCivil(year, month, day) * 86400 - 2 * 86400;
  int64_t after = before + 4 * 86400;
  if (reached(before) || !reached(after) || !converted) return false;
  while (after - before > 1) {
    const int64_t middle = before + (after - before) / 2;
    (reached(middle) ? after : before) = middle;
  }
  LocalTime first;
  // A day that the zone skips altogether does not exist there.
  if (!converted || !env()->localTime(after, &first) || first.year + 1900 != year ||
      first.month + 1 != month || first.day != day) {
    return false;
  }
  *now = after;
  return true;
}

// ---- The program ------------------------------------------------------------

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // a read of "Users" or a write of the CSV failed
constexpr int kExitUsage = 2;   // a usage error, "Users" not to be had, or a board a pack would not pack

constexpr size_t kBatchRecords = kPackBatchRecords;
constexpr size_t kBatchBytes = kBatchRecords * kUserRecordSize;
constexpr size_t kFlushBytes = 64 * 1024;

constexpr int32_t kTableDays[] = {30, 90, 180, 365, 730};
constexpr int32_t kTableMonths[] = {6, 12, 24};

void showReportUsage() {
  consolePrintf(
      "\n\33[1;33mUsage:  \33[35mwinnow-report \33[31m[/Dxx or /Mxx] [/Exx] [/R] [--csv FILE] "
      "[--xlsx FILE] [--now T] [--all]\33[32m\n\n");
  consolePrintf("Shows who a pack with the same switches would drop, and why, changing nothing.\n\n");
  consolePrintf("/Dxx        xx=Maximum inactive days\n");
  consolePrintf("/Mxx        xx=Maximum inactive months\n");
  consolePrintf("/Exx        xx=Exempt security level\n");
  consolePrintf("/R /Q /K    accepted and ignored\n");
  consolePrintf("--csv FILE  one row per user to FILE (\"-\": standard output, instead of the report)\n");
  consolePrintf("--xlsx FILE the same as a spreadsheet, with the tables and a chart\n");
  consolePrintf("--now T     judge as on T: seconds since 1970, or a date YYYY-MM-DD\n");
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
  bool wantXlsx = false;
  std::string xlsxPath;
  bool hasNow = false;
  int64_t now = 0;
  bool all = false;
  bool help = false;
  std::string usageError;
};

bool isHelp(const char* arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0 ||
         std::strcmp(arg, "/h") == 0 || ((arg[0] == '-' || arg[0] == '/') && arg[1] == '?');
}

// "--name VALUE" or "--name=VALUE" at argv[*i]: 1 with *value set and *i
// on the last argument taken, 0 when it is another argument, -1 when the
// value is missing or empty.
int optionValue(const char* name, int argc, const char* const* argv, int* i, std::string* value) {
  const char* arg = argv[*i];
  const size_t length = std::strlen(name);
  if (std::strncmp(arg, name, length) != 0) return 0;
  if (arg[length] == '=') {
    *value = arg + length + 1;
  } else if (arg[length] != '\0') {
    return 0;
  } else if (*i + 1 < argc && argv[*i + 1] != nullptr) {
    *value = argv[++*i];
  } else {
    return -1;
  }
  return value->empty() ? -1 : 1;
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
    std::string value;
    int given = 0;
    if (std::strcmp(arg, "--all") == 0) {
      a.all = true;
    } else if ((given = optionValue("--csv", argc, argv, &i, &value)) != 0) {
      if (given < 0) {
        a.usageError = "--csv needs a file name";
        return a;
      }
      a.wantCsv = true;
      a.csvPath = value;
    } else if ((given = optionValue("--xlsx", argc, argv, &i, &value)) != 0) {
      if (given < 0) {
        a.usageError = "--xlsx needs a file name";
        return a;
      }
      a.wantXlsx = true;
      a.xlsxPath = value;
    } else if ((given = optionValue("--now", argc, argv, &i, &value)) != 0) {
      if (given < 0 || !parseNow(value, &a.now)) {
        a.usageError = "--now takes seconds since 1970 or a date YYYY-MM-DD, not \"" +
                       printableText(value) + "\"";
        return a;
      }
      a.hasNow = true;
    } else if (arg[0] == '-' && arg[1] == '-') {
      a.usageError = std::string("unknown option ") + printableText(arg);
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
// histograms.
struct Dates {
  bool converted = false;
  LocalTime lastCall;
  int32_t days = 0;
  int32_t months = 0;
};

// The last call's local time whole (the sheets show its time of day);
// today's date through `today`.
Dates datesOf(const UserRecord& user, int64_t now, LocalDates* today) {
  Dates d;
  d.converted = env()->localTime(static_cast<int64_t>(lastCallTimeOf(user)), &d.lastCall);
  if (d.converted) {
    d.days = daysSinceLastCall(d.lastCall, now, today);
    d.months = monthsSinceLastCall(d.lastCall, now, today);
  }
  return d;
}

bool exceeds(int32_t count, int32_t threshold) {
  return static_cast<uint32_t>(count) > static_cast<uint32_t>(threshold);
}

bool isInactive(RetentionReason reason) {
  return reason == RetentionReason::kInactiveDays || reason == RetentionReason::kInactiveMonths;
}

// How many users each threshold of the table would drop by the rules alone
// (duplicates left out), with the exempt level given.
struct ThresholdTally {
  uint32_t always = 0;  // unusable names and deleted users: dropped whatever the threshold
  uint32_t days[std::size(kTableDays)] = {};
  uint32_t months[std::size(kTableMonths)] = {};

  void add(const UserRecord& user, const Dates& dates, const RetentionRules& rules) {
    // Without thresholds the rules stop before the dates: what is left
    // after the name, flag and level tests is judged here by the rules' own
    // counts, compared as the rules compare them.
    const RetentionReason base =
        retentionReason(user, RetentionRules{0, 0, rules.exemptLevel, rules.now});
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

// The users of one security level.
struct LevelTally {
  uint32_t users = 0;
  uint32_t kept = 0;
  uint32_t saved = 0;  // kept by the exemption, dropped by the rules without it
};

// At most this many rows of the level table; the least populated levels
// beyond them share one row.
constexpr size_t kLevelRows = 40;
constexpr int kMonthRows = 24;

// "%04d-%02d-%02dT%02d:%02d:%02d" of the time, written out by hand: the CSV
// holds one per user, and the C library's formatting cost more than the
// rest of the row. A field out of its width (a year past 9999, say) is
// written as the C library would write it.
std::string isoTime(const LocalTime& t) {
  const int year = t.year + 1900;
  const int fields[] = {t.month + 1, t.day, t.hour, t.minute, t.second};
  bool plain = year >= 0 && year <= 9999;
  for (const int f : fields) plain = plain && f >= 0 && f <= 99;
  if (!plain) {
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", year, fields[0], fields[1],
                  fields[2], fields[3], fields[4]);
    return text;
  }
  char text[] = "0000-00-00T00:00:00";
  text[0] = static_cast<char>('0' + year / 1000);
  text[1] = static_cast<char>('0' + year / 100 % 10);
  text[2] = static_cast<char>('0' + year / 10 % 10);
  text[3] = static_cast<char>('0' + year % 10);
  for (size_t i = 0; i < std::size(fields); ++i) {
    text[5 + 3 * i] = static_cast<char>('0' + fields[i] / 10);
    text[6 + 3 * i] = static_cast<char>('0' + fields[i] % 10);
  }
  return text;
}

std::string isoDate(const LocalTime& t) { return isoTime(t).substr(0, 10); }

// The location, which only the spreadsheet shows, is decoded when `location`.
SheetRow sheetRow(const UserFate& f, const UserRecord& user, const CompactUserRecord& compact,
                  const Dates& dates, bool location) {
  SheetRow row;
  row.position = f.position;
  row.kept = isKept(f.fate);
  row.newPosition = row.kept ? f.newPosition : 0;
  row.reason = fateWord(f.fate);
  row.aliasReplaced = f.aliasReplaced;
  row.duplicateOf = f.duplicateOf;
  row.realName = cp437ToUtf8(realNameOf(user));
  row.handle = cp437ToUtf8(row.kept ? handleOf(compact) : handleOf(user));
  if (location) row.location = cp437ToUtf8(locationOf(user));
  row.securityLevel = securityLevelOf(user);
  row.dated = dates.converted;
  row.lastCall = dates.lastCall;
  row.inactiveDays = dates.days;
  row.inactiveMonths = dates.months;
  return row;
}

std::string csvRow(const SheetRow& r) {
  std::string row = std::to_string(r.position);
  row += ',';
  if (r.kept) row += std::to_string(r.newPosition);
  row += r.kept ? ",kept," : ",dropped,";
  row += r.reason;
  row += r.aliasReplaced ? ",1," : ",0,";
  if (r.duplicateOf != 0) row += std::to_string(r.duplicateOf);
  row += ',';
  row += csvQuote(csvDefused(r.realName));
  row += ',';
  row += csvQuote(csvDefused(r.handle));
  row += ',';
  row += std::to_string(r.securityLevel);
  row += ',';
  if (r.dated) row += isoTime(r.lastCall);
  row += ',';
  if (r.dated) row += std::to_string(r.inactiveDays);
  row += ',';
  if (r.dated) row += std::to_string(r.inactiveMonths);
  row += "\r\n";
  return row;
}

constexpr char kCsvHeader[] =
    "position,new_position,verdict,reason,alias_replaced,duplicate_of,real_name,handle,"
    "security_level,last_call,inactive_days,inactive_months\r\n";


// Reads up to `limit` whole records of `file` from its start, a batch at a
// time, handing each to `visit` with its 0-based index. 0, or the error.
// Where the Env takes calls from threads and a second buffer can be had,
// the next batch is read on a thread of its own while `visit` works.
template <typename Visit>
int forEachRecord(FileHandle file, uint8_t* buffer, uint64_t limit, Visit visit) {
  uint64_t offset = 0;
  uint64_t index = 0;
  if (uint64_t size = 0; env()->fileSize(file, &size) == 0) {
    progressTotal(std::min(limit, size / kUserRecordSize));
  }
  progressPhase("reading \"Users\"");
  auto readNext = [file, &offset](uint8_t* into, size_t length, size_t* got) {
    const int err = env()->readAt(file, offset, into, length, got);
    if (err == 0) offset += *got;
    return err;
  };
  UserRecord carry;
  RecordJoiner records(kUserRecordSize, carry.bytes);
  std::optional<EnvBuffer> ahead;
  if (env()->takesCallsFromThreads()) ahead.emplace(kBatchBytes);
  std::optional<ReadAhead> pieces;
  if (ahead && *ahead) {
    pieces.emplace(readNext, buffer, ahead->bytes(), kBatchBytes);
    if (!pieces->start()) pieces.reset();
  }
  for (;;) {
    progressCount(index);
    ReadAhead::Piece piece;
    if (pieces) {
      piece = pieces->next();
    } else {
      piece.bytes = buffer;
      piece.err = readNext(buffer, kBatchBytes, &piece.got);
    }
    if (piece.err != 0) return piece.err;
    if (piece.got == 0) return 0;
    // The batches, read ahead or in turn, are cut into records alike.
    const bool more = records.take(piece.bytes, piece.got, [&](const uint8_t* record) {
      if (index >= limit) return false;
      visit(*reinterpret_cast<const UserRecord*>(record), index++);
      return true;
    });
    if (!more) return 0;
  }
}

// ---- The board's files, which no output of the report may take the place of

// The names of the files a pack makes, uses or keeps in the board
// directory, matched exactly as the board's names are.
const std::string kJournalTemporaryName = std::string(kJournalName) + kJournalTemporarySuffix;
const char* const kBoardFileNames[] = {
    kUsersName,    kIndexName,    kNewUsersName, kNewIndexName,
    kOldUsersName, kOldIndexName, kJournalName,  kJournalTemporaryName.c_str(),
    kRecordName,   kUndoRecordName,
};

// What the file `path` would be written over when it is one of the board's:
// a name above in the board directory (or the file of such a name reached
// under another), a last-read file, its replacement or its back-up in a
// message-base directory a pack searches, or an offline-tag file or its
// back-up. "" when it is none.
std::string boardFileAt(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string directory =
      slash == std::string::npos ? "." : slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  FileIdentity pathId;
  const bool exists = env()->identity(path, &pathId) == 0;
  FileIdentity directoryId;
  FileIdentity boardId;
  const bool located = env()->identity(directory, &directoryId) == 0;
  const bool inBoard = located && env()->identity(".", &boardId) == 0 && directoryId == boardId;
  for (const char* board : kBoardFileNames) {
    if (inBoard && name == board) return std::string("\"") + board + "\", a file of the board";
    FileIdentity id;
    if (exists && env()->identity(board, &id) == 0 && id == pathId) {
      return std::string("the board's \"") + board + "\" under another name";
    }
  }
  if (!located) return "";
  uint32_t failures = 0;
  bool usesDefault = false;
  std::string held;  // a directory too long to search is no concern here
  for (const std::string& base : messageBaseDirectories(&failures, &usesDefault, &held)) {
    FileIdentity id;
    if (env()->identity(base, &id) == 0 && id == directoryId &&
        (ascii::endsWithIgnoringCase(name, kLastReadSuffix) ||
         ascii::endsWithIgnoringCase(name, std::string(kLastReadSuffix) + kLastReadTempSuffix) ||
         ascii::endsWithIgnoringCase(name, std::string(kLastReadSuffix) + kLastReadBackupSuffix))) {
      return "a last-read file of the board, its replacement or its back-up";
    }
  }
  FileIdentity tags;
  if (env()->identity("System\\Offline_Tags", &tags) == 0 && tags == directoryId) {
    return "an offline-tag file of the board";
  }
  if (env()->identity(std::string("System\\") + kTagBackupDirectory, &tags) == 0 &&
      tags == directoryId) {
    return "a back-up of an offline-tag file of the board";
  }
  return "";
}

// The per-user byte kept between the two reads of "Users".
constexpr uint8_t kFateMask = 0x0F;
constexpr uint8_t kAliasReplacedBit = 0x10;

class Report {
 public:
  Report(const Arguments& args, SpreadsheetMaker xlsx)
      : args_(args), rules_(retentionRulesOf(args.options)), xlsx_(xlsx) {
    rules_.now = args.hasNow ? args.now : env()->now();
  }

  int run() {
    // Held to the end, so that no pack starts while the report reads the
    // board and writes its files.
    ScopedFile lock;
    if (const int err = env()->lockDirectory(".", lock.out()); err == EWOULDBLOCK || err == EAGAIN) {
      consolePrintf("\33[1;31mA run of Winnow is under way in this directory:\33[0m run "
                    "winnow-report again when it has ended\n");
      return kExitUsage;
    }
    bool journal = false;
    if (env()->pathExists(kJournalName, &journal) == 0 && journal) {
      consolePrintf("\33[1;31mAn interrupted run is waiting to be completed:\33[0m \"%s\" is "
                    "present, and the next run of Winnow completes it instead of packing, whatever "
                    "its switches. Run winnow in this directory to complete it, then winnow-report "
                    "again; until then \"Users\" may be the old or the packed user file, so no "
                    "figures are shown.\n",
                    kJournalName);
      return kExitUsage;
    }
    ScopedFile users;
    if (const int err = env()->openReadOnly("Users", users.out()); err != 0) {
      if (err == EISDIR || err == EINVAL) {
        consolePrintf("\"Users\" is not a regular file\n");
      } else {
        consolePrintf("Error %d opening \"Users\": %s\n", err, std::strerror(err));
      }
      return kExitUsage;
    }
    uint64_t size = 0;
    if (env()->fileSize(users.get(), &size) == 0 &&
        holdsPackedRecords(users.get(), size, "User.Name.Index")) {
      consolePrintf("\33[1;31mA pack would be refused:\33[0m \"Users\" was packed already and holds "
                    "%llu users in 1266-byte records (they agree with \"User.Name.Index\"). Put the "
                    "board back as it was before that pack with winnow-undo, or convert the file "
                    "back with the board's own tools, then run winnow-report again; "
                    "read as 3510-byte records its figures would be wrong, so none are shown.\n",
                    static_cast<unsigned long long>(size / kCompactUserRecordSize));
      // The record of that pack says whether winnow-undo can put it back.
      undo::printLastPack();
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
      if (const int err = createOutput("CSV", args_.csvPath, csvFile.out()); err != 0) return err;
    }
    ScopedFile xlsxFile;
    std::unique_ptr<SpreadsheetWriter> sheet;
    if (args_.wantXlsx) {
      if (const int err = createOutput("spreadsheet", args_.xlsxPath, xlsxFile.out()); err != 0) {
        return err;
      }
      std::string error;
      sheet = xlsx_(&error);
      if (!sheet) {
        consolePrintf("Error starting the spreadsheet \"%s\": %s\n",
                      printableText(args_.xlsxPath).c_str(), error.c_str());
        return kExitFailed;
      }
    }
    CsvSink csv(csvFile.get());
    if (args_.wantCsv) csv.add(kCsvHeader);

    ReportKeyStore keys;
    Judge judge(rules_, keys);
    CompactUserRecord compact;
    bool sheetFailed = false;
    const int readError = forEachRecord(
        users.get(), buffer.bytes(), UINT64_MAX, [&](const UserRecord& user, uint64_t) {
          const UserFate f = judge.judge(user, compact);
          const Dates dates = datesOf(user, rules_.now, &dates_);
          tally_.add(user, dates, rules_);
          tallyLevel(user, f);
          if (dates.converted) {
            ++years_[dates.lastCall.year + 1900];
            ++months_[monthNumber(dates.lastCall)];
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
          if (args_.wantCsv || sheet) {
            const SheetRow row = sheetRow(f, user, compact, dates, sheet != nullptr);
            if (args_.wantCsv) csv.add(csvRow(row));
            if (sheet && !sheetFailed) sheetFailed = !sheet->addUser(row);
          }
        });
    if (readError != 0) {
      consolePrintf("Error %d reading \"Users\": %s\n", readError, std::strerror(readError));
      return kExitFailed;
    }
    if (args_.wantCsv) {
      int err = csv.flush();
      if (err == 0 && csvFile.get() != kNoFile) err = csvFile.close();
      if (err != 0) {
        consolePrintf("Error %d writing \"%s\": %s\n", err, printableText(args_.csvPath).c_str(),
                      std::strerror(err));
        return kExitFailed;
      }
    }
    const ReportCounts& counts = judge.counts();
    const SummaryTables tables = summarise(counts);
    if (sheet) {
      if (sheetFailed || !sheet->finish(tables, xlsxFile.get())) {
        consolePrintf("Error writing \"%s\": %s\n", printableText(args_.xlsxPath).c_str(),
                      sheet->error().c_str());
        return kExitFailed;
      }
      if (const int err = xlsxFile.close(); err != 0) {
        consolePrintf("Error %d writing \"%s\": %s\n", err, printableText(args_.xlsxPath).c_str(),
                      std::strerror(err));
        return kExitFailed;
      }
    }
    if (csvToConsole) return kExitOk;

    printSettings(tables);
    printCounts(counts);
    printAliasVictims(users.get());
    printMessageBases();
    if (const int err = printList(users.get(), buffer.bytes(), counts.readCount); err != 0) {
      out_.flush();
      consolePrintf("Error %d reading \"Users\": %s\n", err, std::strerror(err));
      return kExitFailed;
    }
    printThresholds(tables);
    printLevels(tables);
    printPeriods("\n\33[1;33mUsers by year of last call\33[0m\n", tables.years,
                 counts.readCount == 0);
    printPeriods("\n\33[1;33mUsers by month of last call, the last 24 months\33[0m\n",
                 tables.months, false);
    out_.flush();
    undo::printLastPack();
    return kExitOk;
  }

 private:
  static int32_t monthNumber(const LocalTime& t) { return (t.year + 1900) * 12 + t.month; }

  // Creates the file of an output, which must never take the place of a
  // file of the board. 0, or the exit code with its line printed.
  int createOutput(const char* what, const std::string& path, FileHandle* file) {
    if (const std::string board = boardFileAt(path); !board.empty()) {
      consolePrintf("Not writing the %s over \"%s\": %s\n", what, printableText(path).c_str(),
                    printableText(board).c_str());
      return kExitUsage;
    }
    if (const int err = env()->createOrReplace(path, file); err != 0) {
      consolePrintf("Error %d creating \"%s\": %s\n", err, printableText(path).c_str(),
                    std::strerror(err));
      return kExitUsage;
    }
    return 0;
  }

  void tallyLevel(const UserRecord& user, const UserFate& f) {
    LevelTally& level = levels_[securityLevelOf(user)];
    ++level.users;
    if (isKept(f.fate)) ++level.kept;
    if (f.fate == Fate::kKeptExempt &&
        isInactive(retentionReason(user,
                                   RetentionRules{rules_.maxInactiveDays,
                                                  rules_.maxInactiveMonths, 0, rules_.now},
                                   &dates_))) {
      ++level.saved;
    }
  }

  SummaryTables summarise(const ReportCounts& c) {
    SummaryTables t;
    t.exemptLevel = rules_.exemptLevel;
    LocalTime today;
    const bool dated = env()->localTime(rules_.now, &today);
    if (dated) t.asOf = isoDate(today);
    t.counts = {{"users read", c.readCount},
                {"users deleted", c.deletedCount},
                {"duplicates (among the deleted)", c.duplicateCount},
                {"users in file", c.keptCount},
                {"users the name index could not take", c.unfiledCount},
                {"aliases changed to the real name", c.aliasesReplaced}};
    auto threshold = [&](const char* sw, int32_t value, uint32_t inactive) {
      const uint32_t dropped = inactive + tally_.always;
      const double share = c.readCount == 0 ? 0.0 : 100.0 * dropped / c.readCount;
      t.thresholds.push_back({std::string("/") + sw + std::to_string(value), dropped, share});
    };
    for (size_t i = 0; i < std::size(kTableDays); ++i) threshold("D", kTableDays[i], tally_.days[i]);
    for (size_t i = 0; i < std::size(kTableMonths); ++i) {
      threshold("M", kTableMonths[i], tally_.months[i]);
    }

    // The most populated levels one by one, in the order of the levels.
    std::vector<std::pair<uint32_t, LevelTally>> levels(levels_.begin(), levels_.end());
    if (levels.size() > kLevelRows) {
      std::stable_sort(levels.begin(), levels.end(),
                       [](const auto& a, const auto& b) { return a.second.users > b.second.users; });
      std::sort(levels.begin(), levels.begin() + (kLevelRows - 1),
                [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    SummaryTables::Level other{.other = true};
    for (size_t i = 0; i < levels.size(); ++i) {
      const auto& [level, n] = levels[i];
      const bool exempt = isExempt(level);
      SummaryTables::Level row{false, level, n.users, n.kept, n.users - n.kept, exempt, n.saved};
      if (levels.size() > kLevelRows && i >= kLevelRows - 1) {
        other.users += row.users;
        other.kept += row.kept;
        other.dropped += row.dropped;
        other.saved += row.saved;
      } else {
        t.levels.push_back(row);
      }
    }
    if (other.users != 0) t.levels.push_back(other);

    for (const auto& [year, n] : years_) t.years.push_back({std::to_string(year), n});
    if (undatedUsers_ != 0) t.years.push_back({"unknown", undatedUsers_});
    if (dated) {
      const int32_t current = monthNumber(today);
      for (int32_t m = current - (kMonthRows - 1); m <= current; ++m) {
        char label[16];
        std::snprintf(label, sizeof label, "%04d-%02d", m / 12, m % 12 + 1);
        const auto found = months_.find(m);
        t.months.push_back({label, found == months_.end() ? 0 : found->second});
      }
      uint32_t later = 0;
      for (auto it = months_.upper_bound(current); it != months_.end(); ++it) later += it->second;
      if (later != 0) t.months.push_back({"later", later});
    }
    return t;
  }

  bool isExempt(uint32_t level) const {
    return rules_.exemptLevel != 0 && level >= static_cast<uint32_t>(rules_.exemptLevel);
  }

  void printSettings(const SummaryTables& t) {
    out_.print("\n\33[1;33mWhat a pack would do\33[0m (nothing is changed)\n");
    if (args_.hasNow) {
      out_.print("\33[36mJudging as on %s, as a pack run that day would\33[0m\n",
                 t.asOf.empty() ? "an unknown date" : t.asOf.c_str());
    }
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
    return printableForm(handle ? handleOf(r) : realNameOf(r));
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
                 printableForm(v.name).c_str(), why, nameAt(users, v.holder, true).c_str(), v.holder,
                 nameAt(users, v.holder, false).c_str());
    }
  }

  void printMessageBases() {
    out_.print("\n\33[1;33mMessage-base directories a pack would search\33[0m\n");
    const std::vector<BaseDirectory> bases = surveyMessageBases();
    if (bases.empty()) out_.print("  none\n");
    for (const BaseDirectory& d : bases) {
      const std::string name = printableText(d.name);
      if (!d.sameAs.empty()) {
        out_.print("  %s: the same directory as %s, searched once\n", name.c_str(),
                   printableText(d.sameAs).c_str());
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
                 printableForm(realNameOf(user)).c_str(), extra.c_str());
    });
    if (listed == 0) out_.print("  none\n");
    return err;
  }

  void printThresholds(const SummaryTables& t) {
    if (rules_.exemptLevel != 0) {
      out_.print("\n\33[1;33mUsers each limit would drop, levels %d and up exempt\33[0m "
                 "(duplicates not counted)\n", rules_.exemptLevel);
    } else {
      out_.print("\n\33[1;33mUsers each limit would drop\33[0m (duplicates not counted)\n");
    }
    for (const SummaryTables::Threshold& row : t.thresholds) {
      out_.print("  %-7s %10u  %5.1f%%\n", row.limit.c_str(), row.dropped, row.share);
    }
  }

  void printLevels(const SummaryTables& t) {
    out_.print("\n\33[1;33mUsers by security level\33[0m (saved: kept by the exemption, dropped "
               "without it)\n");
    out_.print("  %10s %10s %10s %10s %10s\n", "level", "users", "kept", "dropped", "saved");
    for (const SummaryTables::Level& row : t.levels) {
      char level[16] = "other";
      if (!row.other) std::snprintf(level, sizeof level, "%u", row.level);
      char saved[16] = "-";
      if (row.exempt || row.other) std::snprintf(saved, sizeof saved, "%u", row.saved);
      out_.print("  %10s %10u %10u %10u %10s\n", level, row.users, row.kept, row.dropped, saved);
    }
    if (t.levels.empty()) out_.print("  none\n");
  }

  void printPeriods(const char* title, const std::vector<SummaryTables::Period>& rows, bool none) {
    out_.print("%s", title);
    uint32_t most = 0;
    for (const SummaryTables::Period& row : rows) most = std::max(most, row.users);
    for (const SummaryTables::Period& row : rows) {
      const int width =
          most == 0 ? 0 : static_cast<int>((uint64_t{row.users} * 50 + most - 1) / most);
      out_.print("  %-7s %10u  %s\n", row.label.c_str(), row.users,
                 std::string(static_cast<size_t>(width), '#').c_str());
    }
    if (none) out_.print("  none\n");
  }

  const Arguments& args_;
  RetentionRules rules_;
  SpreadsheetMaker xlsx_;
  Terminal out_;
  ThresholdTally tally_;
  std::map<uint32_t, LevelTally> levels_;
  std::map<int32_t, uint32_t> years_;
  std::map<int32_t, uint32_t> months_;  // (year * 12 + month) of the last calls
  uint32_t undatedUsers_ = 0;
  LocalDates dates_;  // the local dates of the first pass's conversions
  std::vector<uint8_t> fates_;
  std::vector<std::pair<uint32_t, uint32_t>> holders_;  // position, holder; in file order
  std::vector<AliasVictim> victims_;
};

}  // namespace

int runReport(int argc, const char* const* argv, SpreadsheetMaker xlsx) {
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
  if (args.wantXlsx && xlsx == nullptr) {
    consolePrintf("winnow-report: --xlsx was left out of this build (it was built without "
                  "libxlsxwriter); --csv writes the same rows\n");
    return kExitUsage;
  }
  // Where the list of every user does not show how far the reading got.
  ProgressLine progress("users read", args.all);
  try {
    Report report(args, xlsx);
    return report.run();
  } catch (const std::bad_alloc&) {
    consolePrintf("Error: out of memory\n");
    return kExitFailed;
  }
}

}  // namespace winnow::report
