// winnow-report: what a pack with the given switches would do to "Users",
// user for user, worked out with the pack's own rules and name keys and
// without changing anything on the board.
//
// The pieces are here so that they can be tested alone: the store of name
// keys that remembers who filed each key, the judging of one record (the
// same steps as the packing pass: verdict, conversion, filing of the keys),
// the CSV field coding. runReport is the whole program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "index/name_keys.h"
#include "pack/retention.h"
#include "pack/user_record.h"
#include "tools/report_sheet.h"

namespace winnow::report {

// What becomes of one user. The first three keep the user, the others drop
// it.
enum class Fate : uint8_t {
  kKept,           // kept by the rules' last test, or because no date could be judged
  kKeptProtected,  // kept because of the protected flag
  kKeptExempt,     // kept because of the exempt level
  kUnusableName,   // dropped: the real name is unusable
  kDeleted,        // dropped: the deleted flag
  kInactive,       // dropped: inactive longer than the days or months allowed
  kDuplicateName,  // dropped: the name's key is held by an earlier user's name or alias
  kNotFiled,       // dropped: the key store could not take the user
};
constexpr int kFateCount = 8;

bool isKept(Fate fate);
// The CSV's word for the fate: "", "protected", "exempt", "unusable-name",
// "deleted", "inactive", "duplicate-name", "not-filed".
const char* fateWord(Fate fate);

// The name keys filed so far, each with the 1-based position in "Users" of
// the user who filed it and whether it was that user's alias. An
// open-addressing table of 8 bytes per slot, at most half full: a key is
// exactly the 32-bit hash its 8 hexadecimal digits spell. The memory comes
// from env()->allocZeroed; when the table cannot grow, addKey fails like
// any store that cannot take a key.
class ReportKeyStore : public KeyStore {
 public:
  ReportKeyStore() = default;
  ~ReportKeyStore() override;
  ReportKeyStore(const ReportKeyStore&) = delete;
  ReportKeyStore& operator=(const ReportKeyStore&) = delete;

  // The user whose keys the next beginUser files (1-based, below 2^31).
  void setPosition(uint32_t position) { position_ = position; }

  bool beginUser() override;
  int32_t addKey(const char* key, uint32_t recordOffset) override;
  void endUser() override;

  // After addKey refused a key it holds: who filed it, and whether as an
  // alias. 0 and false before any refusal of the current user.
  uint32_t refusedHolder() const { return refusedHolder_; }
  bool refusedWasAlias() const { return refusedWasAlias_; }

  size_t keyCount() const { return count_; }
  size_t slotCount() const { return capacity_; }

 protected:
  // Files the key's hash for the current user: 1 filed, 0 held already, -1
  // when the table cannot grow.
  int32_t addHash(uint32_t hash, bool asAlias);

 private:
  bool grow();

  uint64_t* slots_ = nullptr;  // key << 32 | value; value 0 is an empty slot
  size_t capacity_ = 0;        // a power of two, or 0 before the first key
  size_t count_ = 0;
  uint32_t position_ = 0;
  int keysOfUser_ = 0;  // keys offered for the current user: the first is the name
  uint32_t refusedHolder_ = 0;
  bool refusedWasAlias_ = false;
};

// The value of a NameKey's 8 hexadecimal digits; false when `key` is not
// exactly 8 such digits.
bool parseNameKey(const char* key, uint32_t* hash);

// One judged user.
struct UserFate {
  uint32_t position = 0;     // 1-based in "Users"
  uint32_t newPosition = 0;  // 1-based in the packed file; 0 when dropped
  Fate fate = Fate::kKept;
  bool aliasReplaced = false;  // the alias becomes the real name
  uint32_t duplicateOf = 0;    // who holds the key, for a duplicate name or a replaced alias
  bool heldByAlias = false;    // that key was filed as the holder's alias
};

// The counts a pack would print, and the counts by fate.
struct ReportCounts {
  uint32_t readCount = 0;
  uint32_t deletedCount = 0;    // dropped, duplicates included, not-filed left out
  uint32_t duplicateCount = 0;
  uint32_t keptCount = 0;
  uint32_t unfiledCount = 0;
  uint32_t aliasesReplaced = 0;
  uint32_t byFate[kFateCount] = {};
  // A kept user whose record would start past 4 GB of the packed file: the
  // pack stops there and changes nothing.
  bool packTooLarge = false;
};

// Judges the records of "Users" one after the other, in file order, with
// the steps of the packing pass.
class Judge {
 public:
  Judge(const RetentionRules& rules, ReportKeyStore& keys) : rules_(rules), keys_(keys) {}

  // The next record's fate. `compact` receives the record as the pack would
  // write it when kept (the alias replaced where it would be).
  UserFate judge(const UserRecord& user, CompactUserRecord& compact);

  const ReportCounts& counts() const { return counts_; }

 private:
  RetentionRules rules_;
  ReportKeyStore& keys_;
  ReportCounts counts_;
  uint64_t written_ = 0;
  LocalDates dates_;  // the local dates of the judging's conversions
};

// The Unicode code point of a byte of code page 437 (bytes below 128 are
// ASCII, control characters included).
uint32_t cp437CodePoint(uint8_t byte);

// The bytes decoded as code page 437 and written as UTF-8.
std::string cp437ToUtf8(std::string_view bytes);

// One CSV field from UTF-8 text: quoted when it holds a comma, a quote, CR
// or LF, with its quotes doubled.
std::string csvQuote(std::string_view text);

// A text cell of the CSV that a spreadsheet could take for a formula (it
// begins with '=', '+', '-', '@', a tab or a carriage return) gets a
// leading apostrophe, so that a name or alias can never run as one; any
// other text is returned as it is.
std::string csvDefused(std::string_view text);

// The argument of --now: whole seconds since 1970-01-01 00:00 UTC, or a
// date YYYY-MM-DD, taken as the first second of that day in the zone the
// rules use (env()->localTime). False when it is neither, or the date does
// not exist or cannot be converted.
bool parseNow(std::string_view text, int64_t* now);

// The program: argv as given to main. Prints to the console through the
// console writer; returns the exit code. `xlsx` makes the writer of
// --xlsx; nullptr when the program was built without one.
int runReport(int argc, const char* const* argv, SpreadsheetMaker xlsx = nullptr);

}  // namespace winnow::report
