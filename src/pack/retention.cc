// The retention rules: the order of the tests, the name test and the two
// inactivity counts.
#include "pack/retention.h"

namespace winnow {

const int32_t monthLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

namespace {

// Day number of a local date on the system's simplified calendar. Worked in
// unsigned arithmetic so that any input wraps as the signed 32-bit count
// would instead of overflowing.
uint32_t dayNumber(const LocalTime& t) {
  uint32_t days = 0;
  // Years are counted from 1900; 80 is 1980, which itself adds nothing.
  if (t.year > 80) days += static_cast<uint32_t>(t.year - 80) * 365u;
  // A month outside 0..11 never comes from the conversion; bound the table
  // walk all the same.
  int32_t monthsBefore = t.month < 0 ? 0 : (t.month > 12 ? 12 : t.month);
  for (int32_t m = 0; m < monthsBefore; ++m) days += static_cast<uint32_t>(monthLengths[m]);
  return days + static_cast<uint32_t>(t.day);
}

uint32_t monthNumber(const LocalTime& t) {
  return static_cast<uint32_t>(t.year) * 12u + static_cast<uint32_t>(t.month);
}

// Today's local date, converted exactly as a last call is.
bool today(int64_t now, LocalTime* out) {
  return env()->localTime(now == kClockTime ? env()->now() : now, out);
}

bool hasFlag(const UserRecord& r, uint32_t flag) { return (statusFlagsOf(r) & flag) != 0; }

// A count beyond a threshold, both taken as unsigned: a negative count (a
// last call after today) is huge, and a threshold of -1 is never exceeded.
bool exceeds(int32_t count, int32_t threshold) {
  return static_cast<uint32_t>(count) > static_cast<uint32_t>(threshold);
}

}  // namespace

bool isInvalidName(const uint8_t* field36) {
  for (size_t i = 0; i < field::kNameSize; ++i) {
    if (field36[i] == 0) return false;
    if (field36[i] < 32) return true;
  }
  return true;  // no terminator within the field
}

bool isExempt(const UserRecord& record, const RetentionRules& rules) {
  return rules.exemptLevel != 0 &&
         securityLevelOf(record) >= static_cast<uint32_t>(rules.exemptLevel);
}

int32_t daysSinceLastCall(const LocalTime& lastCall, int64_t now) {
  LocalTime t;
  if (!today(now, &t)) return 0;
  return static_cast<int32_t>(dayNumber(t) - dayNumber(lastCall));
}

int32_t monthsSinceLastCall(const LocalTime& lastCall, int64_t now) {
  LocalTime t;
  if (!today(now, &t)) return 0;
  return static_cast<int32_t>(monthNumber(t) - monthNumber(lastCall));
}

RetentionReason retentionReason(const UserRecord& record, const RetentionRules& rules) {
  const uint8_t* name = record.bytes + field::kRealName;
  if (name[0] < 'A') return RetentionReason::kUnusableName;
  if (isInvalidName(name)) return RetentionReason::kUnusableName;
  if (hasFlag(record, UF_PROTECTED)) return RetentionReason::kProtected;
  if (hasFlag(record, UF_DELETED)) return RetentionReason::kDeleted;
  if (isExempt(record, rules)) return RetentionReason::kExempt;
  // Without an inactivity rule the dates play no part; skipping their
  // conversion spares a large pass two calendar conversions per user.
  if (rules.maxInactiveDays == 0 && rules.maxInactiveMonths == 0) return RetentionReason::kActive;

  LocalTime lastCall;
  if (!env()->localTime(static_cast<int64_t>(lastCallTimeOf(record)), &lastCall)) {
    return RetentionReason::kActive;
  }
  if (rules.maxInactiveDays != 0 &&
      exceeds(daysSinceLastCall(lastCall, rules.now), rules.maxInactiveDays)) {
    return RetentionReason::kInactiveDays;
  }
  if (rules.maxInactiveMonths != 0 &&
      exceeds(monthsSinceLastCall(lastCall, rules.now), rules.maxInactiveMonths)) {
    return RetentionReason::kInactiveMonths;
  }
  return RetentionReason::kActive;
}

int retentionVerdict(const UserRecord& record, const RetentionRules& rules) {
  switch (retentionReason(record, rules)) {
    case RetentionReason::kUnusableName:
    case RetentionReason::kDeleted:
      return RV_REJECT;
    case RetentionReason::kInactiveDays:
      return RV_INACTIVE_DAYS;
    case RetentionReason::kInactiveMonths:
      return RV_INACTIVE_MONTHS;
    case RetentionReason::kProtected:
    case RetentionReason::kExempt:
    case RetentionReason::kActive:
      break;
  }
  return RV_KEEP;
}

}  // namespace winnow
