// The retention rules: whether a user read from "Users" goes on into the
// packed file or is dropped, and the name test shared with the name index.
//
// The rules read realName, lastCallTime, securityLevel and statusFlags of a
// UserRecord, the thresholds of RetentionRules and today's local date. They
// change nothing and print nothing.
#pragma once

#include <array>
#include <cstdint>

#include "pack/user_record.h"
#include "platform/env.h"

namespace winnow {

// The thresholds that decide who goes, as the command line set them: 0 is
// off, and every other value, negative ones included, is compared unsigned.
// The moment taken as now by the inactivity counts: kClockTime reads the
// system clock anew for every count, as a pack does; any other value is
// that calendar time, for a preview of a pack run on another day.
constexpr int64_t kClockTime = INT64_MIN;

struct RetentionRules {
  int32_t maxInactiveDays = 0;    // drop users inactive more days than this
  int32_t maxInactiveMonths = 0;  // the same in months (days win when both are set)
  int32_t exemptLevel = 0;        // levels at or above it escape the inactivity tests
  int64_t now = kClockTime;       // today, for the inactivity counts
};

// Verdicts of retentionVerdict. Every code but RV_KEEP drops the user.
constexpr int RV_KEEP = 0;             // the user stays
constexpr int RV_INACTIVE_DAYS = 1;    // more days since the last call than maxInactiveDays
constexpr int RV_INACTIVE_MONTHS = 2;  // more months since the last call than maxInactiveMonths
constexpr int RV_REJECT = 256;         // unusable realName, or UF_DELETED without UF_PROTECTED

// Lengths of January to December in days; February is always 28.
extern const int32_t monthLengths[12];

// The local dates of calendar times, remembered a local day at a time for
// one pass over a user file: a pass converts two times per judged user (the
// last call and today), and most fall on days it has converted before. A
// day is remembered only when its first and last second convert to it at
// 00:00:00 and 23:59:59, so a day with a change of the clock (daylight
// time, a leap second) is converted anew every time. Only the date (year,
// month, day) is given, the same as env()->localTime gives for the time.
// Meant for one run: the zone is taken to stay the same while it is used.
class LocalDates {
 public:
  // Fills year, month and day of *out as env()->localTime(time) would; the
  // other fields are 0. False when the time cannot be converted.
  bool dateOf(int64_t time, LocalTime* out);

 private:
  struct Day {
    int64_t from = 0;  // the day's first second
    int64_t to = 0;    // the next day's first second; from == to holds nothing
    int32_t year = 0;
    int32_t month = 0;
    int32_t day = 0;
  };
  size_t slotOf(int64_t time) const;

  static constexpr size_t kDays = 4096;
  std::array<Day, kDays> days_{};
  int64_t shift_ = 0;  // where the zone's days begin, in seconds after UTC midnight
  bool shiftKnown_ = false;
};

// Judges one record. The first test that applies decides:
//   1. first byte of realName (unsigned) below 'A' (65)      -> RV_REJECT
//   2. isInvalidName(realName)                                -> RV_REJECT
//   3. UF_PROTECTED                                           -> RV_KEEP
//   4. UF_DELETED                                             -> RV_REJECT
//   5. exemptLevel != 0, securityLevel >= exemptLevel (unsigned) -> RV_KEEP
//   6. maxInactiveDays != 0, daysSinceLastCall > it (unsigned)   -> RV_INACTIVE_DAYS
//   7. maxInactiveMonths != 0, monthsSinceLastCall > it (unsigned) -> RV_INACTIVE_MONTHS
//   8. otherwise                                              -> RV_KEEP
// Counts and thresholds are compared as unsigned 32-bit numbers, so a last
// call after today (a negative count) exceeds every positive threshold and
// a threshold of -1 drops nobody. lastCallTime is an unsigned count of
// seconds since 1970, turned into a local date by env()->localTime, as
// today (env()->now()) is. When either date cannot be converted the
// inactivity rules cannot judge and the user stays.
// With `dates`, the conversions go through it (the same verdicts, faster).
int retentionVerdict(const UserRecord& record, const RetentionRules& rules,
                     LocalDates* dates = nullptr);

// Which of the tests above decided, for callers that show why: each reason
// maps to exactly one verdict (kUnusableName and kDeleted to RV_REJECT, the
// two inactivity reasons to theirs, the three others to RV_KEEP), and
// retentionVerdict is that mapping.
enum class RetentionReason {
  kUnusableName,    // tests 1 and 2
  kProtected,       // test 3
  kDeleted,         // test 4
  kExempt,          // test 5
  kInactiveDays,    // test 6
  kInactiveMonths,  // test 7
  kActive,          // test 8, or a date that could not be converted
};
RetentionReason retentionReason(const UserRecord& record, const RetentionRules& rules,
                                LocalDates* dates = nullptr);

// Test 5 alone: exemptLevel is not 0 and securityLevel >= exemptLevel, both
// unsigned. The pack's " (Exempt)" suffix follows it whatever kept the user.
bool isExempt(const UserRecord& record, const RetentionRules& rules);

// True when the 36-byte field does not hold a usable zero-terminated text:
// a byte from 1 to 31 before the first zero byte, or no zero byte at all.
// An empty text (first byte zero) is usable. Reads exactly 36 bytes at
// most, and none after the first zero byte.
bool isInvalidName(const uint8_t* field36);

// Days from the last call's local date to today's: each date counts 365 for
// every year from 1980 up to (not including) its own, the lengths of the
// months before its month, and its day of the month; no leap days, no time
// of day. Today is env()->now() through env()->localTime, read anew on every
// call (or `now` when it is not kClockTime). Signed, negative for a last
// call after today; 0 when today cannot be converted. With `dates`, today
// is converted through it.
int32_t daysSinceLastCall(const LocalTime& lastCall, int64_t now = kClockTime,
                          LocalDates* dates = nullptr);

// Calendar months from the last call's local date to today's:
// (year * 12 + month) of today minus that of the last call. Today as for
// daysSinceLastCall.
int32_t monthsSinceLastCall(const LocalTime& lastCall, int64_t now = kClockTime,
                            LocalDates* dates = nullptr);

}  // namespace winnow
